// The console page with a vehicle streaming telemetry through the bridge:
// what a user sees, kept as a screenshot under test-artifacts/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { Vehicle, artifactPath, launchChromium, startBridge, startStaticServer, waitFor } from './lib/harness.js';

describe('console page with live traffic', () => {
  let bridge; let site; let vehicle; let chromium;

  before(async () => {
    bridge = await startBridge();
    site = await startStaticServer();
    vehicle = await new Vehicle().start(bridge.udpPort);
    vehicle.stream();
    chromium = await launchChromium();
  });

  after(async () => {
    await chromium?.close();
    await vehicle?.close();
    await site?.close();
    await bridge?.stop();
  });

  it('lists every system and component with message names, ids and rates', async () => {
    const page = await chromium.browser.newPage({ viewport: { width: 1100, height: 1000 } });
    await page.goto(`http://localhost:3000/?bridge=${encodeURIComponent(bridge.wsUrl)}`);
    assert.equal(await page.inputValue('#bridge-url'), bridge.wsUrl);
    await page.click('#connect');
    await page.waitForSelector('#status[data-state="ok"]');

    const rate = async (stream, msgid) => {
      const text = await page.locator(`[data-stream="${stream}"] tr[data-msgid="${msgid}"] td.rate`).textContent().catch(() => '');
      return Number.parseFloat(text) || 0;
    };
    // Rates settle once a few seconds of traffic have been seen.
    await waitFor(async () => (await rate('1/1', 0)) > 0 && (await rate('1/154', 0)) > 0 && (await rate('1/1', 30)) > 5,
      { timeout: 15_000, what: 'rates on the console page' });

    const rows = await page.$$eval('section.stream', (sections) => sections.map((s) => ({
      title: s.querySelector('h3').textContent,
      rows: [...s.querySelectorAll('tbody tr')].map((tr) => [...tr.children].slice(0, 3).map((td) => td.textContent)),
    })));
    assert.deepEqual(rows, [
      {
        title: 'System 1 · Component 1 (autopilot)',
        rows: [['HEARTBEAT', '0', 'v2'], ['SYS_STATUS', '1', 'v2'], ['ATTITUDE', '30', 'v2'],
          ['GLOBAL_POSITION_INT', '33', 'v2'], ['VFR_HUD', '74', 'v2']],
      },
      { title: 'System 1 · Component 154 (gimbal)', rows: [['HEARTBEAT', '0', 'v1']] },
    ]);
    // The vehicle sends ATTITUDE ten times and HEARTBEAT once a second.
    const attitudeHz = await rate('1/1', 30);
    const heartbeatHz = await rate('1/1', 0);
    assert.ok(attitudeHz > 5 && attitudeHz < 15, `ATTITUDE at ${attitudeHz} Hz`);
    assert.ok(heartbeatHz > 0.4 && heartbeatHz < 2, `HEARTBEAT at ${heartbeatHz} Hz`);
    assert.match(await page.textContent('#stat-messages'), /^\d+\.\d\/s$/);
    assert.notEqual(await page.textContent('#stat-messages'), '0.0/s');
    assert.equal(await page.textContent('#stat-crc'), '0');

    const file = artifactPath('console-live.png');
    await page.screenshot({ path: file, fullPage: true });
    assert.deepEqual([...fs.readFileSync(file).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    await page.close();
  });
});
