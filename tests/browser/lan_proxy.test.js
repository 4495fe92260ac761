// The LAN proxy as a page in Chromium uses it: CORS preflights and answers of
// the agent HTTP proxy, the WebSocket relay, and what a page from a foreign
// origin cannot do. The agent listens on 127.0.0.1 (HTTP 8080, WebSocket 8765).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import WebSocket from 'ws';

import {
  bounded, freeTcpPort, httpHeads, launchChromium, startAgent, startBridge, startStaticServer, startTap,
} from './lib/harness.js';

const CONSOLE = 'http://localhost:3000/';
const WAIT_MS = 15_000;

let bridge; let site; let foreign; let foreignOrigin; let agent; let tap; let chromium; let context;

before(async () => {
  bridge = await startBridge();
  site = await startStaticServer();
  const foreignPort = await freeTcpPort();
  foreign = await startStaticServer({ port: foreignPort });
  foreignOrigin = `http://127.0.0.1:${foreignPort}`;
  agent = await startAgent();
  tap = await startTap(bridge.port);
  chromium = await launchChromium();
  context = await chromium.browser.newContext();
});

after(async () => {
  await chromium?.close();
  await tap?.close();
  await agent?.close();
  await foreign?.close();
  await site?.close();
  await bridge?.stop();
});

async function openPage(url) {
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

describe('agent HTTP proxy from an allowed page', () => {
  it('a keyed fetch is preflighted on the wire, answered 204, and the page reads the agent JSON', async () => {
    const page = await openPage(CONSOLE);
    const before = agent.requests.length;
    const path = '/agent/127.0.0.1/api/pairing/info?from=page';
    const answer = await bounded(page.evaluate(async (url) => {
      const response = await fetch(url, { headers: { 'x-tarnwick-key': 'k-7f3a' } });
      return { status: response.status, type: response.headers.get('content-type'), body: await response.json() };
    }, `http://127.0.0.1:${tap.port}${path}`), WAIT_MS, 'the proxied fetch');
    assert.deepEqual(answer, {
      status: 200, type: 'application/json', body: { name: 'Simulated agent', ip: '0.0.0.0', device_id: 'sim-agent-1' },
    });

    // What Chromium sent to the bridge, and the bridge's answer to the preflight.
    const exchanges = tap.connections.flatMap((c) => {
      const requests = httpHeads(c.up);
      const responses = httpHeads(c.down);
      return requests.map((request, i) => ({ request, response: responses[i] }));
    });
    const preflight = exchanges.find((e) => e.request.startLine === `OPTIONS ${path} HTTP/1.1`);
    assert.ok(preflight, `no preflight among ${exchanges.map((e) => e.request.startLine)}`);
    assert.equal(preflight.request.headers.origin, 'http://localhost:3000');
    assert.equal(preflight.request.headers['access-control-request-method'], 'GET');
    assert.match(preflight.request.headers['access-control-request-headers'], /x-tarnwick-key/);
    assert.match(preflight.response.startLine, /^HTTP\/1\.1 204 /);
    assert.equal(preflight.response.headers['access-control-allow-origin'], 'http://localhost:3000');
    assert.equal(preflight.response.headers['access-control-allow-headers'], 'x-tarnwick-key, content-type');
    const actual = exchanges.find((e) => e.request.startLine === `GET ${path} HTTP/1.1`);
    assert.match(actual.response.startLine, /^HTTP\/1\.1 200 /);

    // Only the real request reaches the agent, with the key and without the page's origin.
    const reached = agent.requests.slice(before);
    assert.deepEqual(reached.map((r) => `${r.method} ${r.url}`), ['GET /api/pairing/info?from=page']);
    assert.equal(reached[0].headers['x-tarnwick-key'], 'k-7f3a');
    assert.equal(reached[0].headers.origin, undefined);
    await page.close();
  });

  it("the page reads the agent's own errors, but not the bridge's refusals", async () => {
    const page = await openPage(CONSOLE);
    const outcomes = await bounded(page.evaluate(async (base) => {
      const attempt = async (path) => {
        try {
          const response = await fetch(base + path);
          return { status: response.status, body: await response.text() };
        } catch (error) {
          return { failed: error.name };
        }
      };
      // "localhost" is no IPv4 literal: the bridge refuses it as a target.
      return [await attempt('/agent/127.0.0.1/api/missing'), await attempt('/agent/localhost/api/pairing/info')];
    }, bridge.httpBase), WAIT_MS, 'the proxied fetches');
    assert.deepEqual(outcomes, [{ status: 404, body: '{"error":"no such endpoint"}' }, { failed: 'TypeError' }]);
    await page.close();
  });
});

describe('a page from an origin the bridge does not allow', () => {
  it('can neither read proxy answers nor open a bridge or relay WebSocket, and nothing reaches the agent', async () => {
    const page = await openPage(`${foreignOrigin}/`);
    const requestsBefore = agent.requests.length;
    const handshakesBefore = agent.wsHandshakes.length;
    const outcomes = await bounded(page.evaluate(async ({ base, ws }) => {
      const tryFetch = (init) => fetch(`${base}/agent/127.0.0.1/api/pairing/info`, init)
        .then((r) => `read ${r.status}`, (error) => `failed: ${error.name}`);
      const trySocket = (url) => new Promise((resolve) => {
        const events = [];
        const socket = new WebSocket(url);
        socket.onopen = () => events.push('open');
        socket.onerror = () => events.push('error');
        socket.onclose = (event) => { events.push(`close ${event.code}`); resolve(events.join(', ')); };
      });
      return {
        simple: await tryFetch({}),
        keyed: await tryFetch({ headers: { 'x-tarnwick-key': 'k-7f3a' } }),
        bridge: await trySocket(ws),
        relay: await trySocket(`${ws}agent-ws/127.0.0.1`),
      };
    }, { base: bridge.httpBase, ws: bridge.wsUrl }), WAIT_MS, 'the refusals in the page');
    assert.deepEqual(outcomes, {
      simple: 'failed: TypeError', keyed: 'failed: TypeError', bridge: 'error, close 1006', relay: 'error, close 1006',
    });
    assert.equal(agent.requests.length, requestsBefore);
    assert.equal(agent.wsHandshakes.length, handshakesBefore);
    await page.close();

    // The same upgrade is refused with 403 by origin; a program that sends no origin is served.
    const status = await bounded(new Promise((resolve) => {
      const socket = new WebSocket(bridge.wsUrl, { origin: foreignOrigin });
      socket.on('unexpected-response', (_req, res) => resolve(res.statusCode));
      socket.on('open', () => { socket.close(); resolve(101); });
      socket.on('error', (error) => resolve(error.message));
    }), WAIT_MS, 'the upgrade answer');
    assert.equal(status, 403);
    const plain = new WebSocket(bridge.wsUrl);
    await bounded(new Promise((resolve, reject) => { plain.on('open', resolve); plain.on('error', reject); }), WAIT_MS, 'an upgrade without origin');
    plain.close();
  });
});

describe('WebSocket relay to an agent', () => {
  const LARGE = 70_000;

  it('carries Text and Binary both ways, unchanged', async () => {
    const page = await openPage(CONSOLE);
    const before = agent.wsMessages.length;
    const received = await bounded(page.evaluate(async ({ url, large }) => {
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      const messages = [];
      const pattern = Uint8Array.from({ length: large }, (_, i) => (i * 7) & 0xff);
      await new Promise((resolve, reject) => {
        socket.onmessage = (event) => {
          messages.push(event.data);
          if (messages.length === 6) resolve();
        };
        socket.onclose = (event) => reject(new Error(`closed with ${event.code}`));
        socket.onopen = () => {
          socket.send('hello');
          socket.send('héllo ⇄ wörld');
          socket.send(new Uint8Array([0, 1, 2, 255]));
          socket.send(new Uint8Array(0));
          socket.send(pattern);
        };
      });
      socket.onclose = null;
      socket.close();
      return messages.map((m) => {
        if (typeof m === 'string') return m;
        const bytes = new Uint8Array(m);
        if (bytes.length === large + 1) {
          return bytes[0] === 0xec && bytes.subarray(1).every((b, i) => b === pattern[i]) ? 'binary: 0xec + pattern' : 'binary: damaged';
        }
        return `binary: ${Array.from(bytes).join(',')}`;
      });
    }, { url: `${bridge.wsUrl}agent-ws/127.0.0.1`, large: LARGE }), WAIT_MS, 'the relayed messages');

    assert.deepEqual(received, [
      'agent ready', 'echo:hello', 'echo:héllo ⇄ wörld', 'binary: 236,0,1,2,255', 'binary: 236', 'binary: 0xec + pattern',
    ]);
    const atAgent = agent.wsMessages.slice(before);
    assert.deepEqual(atAgent.slice(0, 4).map((m) => [m.binary, m.binary ? Array.from(m.data) : m.data.toString('utf8')]),
      [[false, 'hello'], [false, 'héllo ⇄ wörld'], [true, [0, 1, 2, 255]], [true, []]]);
    assert.equal(atAgent[4].binary, true);
    assert.ok(atAgent[4].data.equals(Buffer.from(Array.from({ length: LARGE }, (_, i) => (i * 7) & 0xff))));
    // Nothing of the page's request travels to the agent but the address.
    const handshake = agent.wsHandshakes.at(-1);
    assert.equal(handshake.url, '/');
    assert.equal(handshake.headers.origin, undefined);
    await page.close();
  });

  it('with the agent down, the page sees the socket open and then close with 1005', async () => {
    await agent.stopWs();
    try {
      const page = await openPage(CONSOLE);
      const events = await bounded(page.evaluate((url) => new Promise((resolve) => {
        const events = [];
        const socket = new WebSocket(url);
        socket.onopen = () => events.push('open');
        socket.onerror = () => events.push('error');
        socket.onclose = (event) => { events.push(`close ${event.code}`); resolve(events); };
      }), `${bridge.wsUrl}agent-ws/127.0.0.1`), WAIT_MS, 'the relay to close');
      assert.deepEqual(events, ['open', 'close 1005']);
      await page.close();
    } finally {
      await agent.startWs();
    }
  });
});

