// Agent discovery from the console page. GET /agents probes the whole /24 of
// the outgoing interface, so browser, bridge and agents run inside a network
// namespace made here: a veth pair on 10.231.9.0/24 with its default route via
// the peer, and agents on addresses of that /24. Nothing reaches the host's
// network; where namespaces are not permitted the test is skipped.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ROOT, bridgeBin, spawnTracked, stopChild } from './lib/harness.js';

const NS = `tw-browser-${process.pid}`;
const SCENARIO_TIMEOUT_MS = 120_000;
const AGENTS = [
  { host: '10.231.9.5', deviceId: 'agent-5', name: 'Field station' },
  { host: '10.231.9.20', deviceId: 'agent-20', name: 'Hangar camera' },
];
const NOT_AGENT = '10.231.9.7';

function ip(...args) {
  const result = spawnSync('ip', args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`ip ${args.join(' ')}: ${(result.stderr || result.error?.message || '').trim()}`);
}

function makeNamespace() {
  try {
    ip('netns', 'add', NS);
  } catch (error) {
    return error.message;
  }
  ip('-n', NS, 'link', 'set', 'lo', 'up');
  ip('-n', NS, 'link', 'add', 'twa', 'type', 'veth', 'peer', 'name', 'twb');
  ip('-n', NS, 'addr', 'add', '10.231.9.1/24', 'dev', 'twa');
  ip('-n', NS, 'addr', 'add', '10.231.9.2/24', 'dev', 'twb');
  for (const host of [...AGENTS.map((a) => a.host), NOT_AGENT]) ip('-n', NS, 'addr', 'add', `${host}/24`, 'dev', 'twb');
  ip('-n', NS, 'link', 'set', 'twa', 'up');
  ip('-n', NS, 'link', 'set', 'twb', 'up');
  ip('-n', NS, 'route', 'add', 'default', 'via', '10.231.9.2', 'dev', 'twa');
  return null;
}

async function runScenario() {
  const child = spawnTracked('ip', ['netns', 'exec', NS, process.execPath, path.join(ROOT, 'tests/browser/lib/netns_discovery.js')], {
    env: { ...process.env, TARNWICK_BRIDGE_BIN: bridgeBin(), TW_AGENTS: JSON.stringify(AGENTS), TW_NOT_AGENT: NOT_AGENT },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => stopChild(child), SCENARIO_TIMEOUT_MS);
  const code = await new Promise((resolve) => child.once('exit', resolve));
  clearTimeout(timer);
  const result = JSON.parse(stdout.trim().split('\n').at(-1) || '{}');
  if (code !== 0) throw new Error(`the scenario in the namespace failed (${code}): ${result.error ?? ''}\n${stderr}`);
  return result;
}

describe('agent discovery from the page, inside a network namespace', () => {
  let refused;
  try {
    refused = makeNamespace();
  } catch (error) {
    refused = error.message;
  }
  const skip = refused ? `network namespaces are not permitted here (${refused})` : false;
  let result;

  before(async () => {
    if (!skip) result = await runScenario();
  });
  after(() => {
    spawnSync('ip', ['netns', 'del', NS]);
  });

  it("the page's request makes the bridge probe every agent of the /24, and pairing info comes through the proxy", { skip }, () => {
    // Two scans, the page's own fetch and the console's button; the host that
    // answers 404 is asked too.
    const scans = ['GET /api/pairing/info', 'GET /api/pairing/info'];
    assert.deepEqual(result.probed, { '10.231.9.5': scans, '10.231.9.20': scans, [NOT_AGENT]: scans });
    assert.equal(result.direct.title, 'Pairing info of 10.231.9.20');
    assert.deepEqual(JSON.parse(result.direct.body), { name: 'Hangar camera', ip: '0.0.0.0', device_id: 'agent-20' });
  });

  it('the page reads the agent list in address order and opens pairing info from it', { skip }, () => {
    // Keys in byte order, the probed address in "ip", agents by last octet.
    assert.deepEqual(result.raw, {
      status: 200,
      text: '{"agents":[{"device_id":"agent-5","ip":"10.231.9.5","name":"Field station"},'
        + '{"device_id":"agent-20","ip":"10.231.9.20","name":"Hangar camera"}]}',
    });
    assert.equal(result.note, '2 agents found.');
    assert.deepEqual(result.listed, [['10.231.9.5', 'Field station · agent-5'], ['10.231.9.20', 'Hangar camera · agent-20']]);
    assert.deepEqual(result.fromList, result.direct);
  });
});
