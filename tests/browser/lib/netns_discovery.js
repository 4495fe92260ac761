// Runs inside the network namespace that discovery.test.js makes (never on
// the host's network): the bridge, the console page, a vehicle, agents on the
// namespace's /24 and Chromium. Prints what the page saw as one JSON line.
import {
  Vehicle, artifactPath, launchChromium, startAgent, startBridge, startStaticServer, waitFor,
} from './harness.js';

const [agentOptions, notAgent] = [JSON.parse(process.env.TW_AGENTS), process.env.TW_NOT_AGENT];
const owned = [];
let chromium;

try {
  const bridge = await startBridge();
  owned.push(() => bridge.stop());
  const site = await startStaticServer();
  owned.push(() => site.close());
  const agents = [];
  for (const options of agentOptions) {
    const agent = await startAgent({ ...options, ws: false });
    owned.push(() => agent.close());
    agents.push(agent);
  }
  const impostor = await startAgent({ host: notAgent, pairingStatus: 404, ws: false });
  owned.push(() => impostor.close());
  const vehicle = await new Vehicle().start(bridge.udpPort);
  owned.push(() => vehicle.close());
  vehicle.stream();

  chromium = await launchChromium();
  const page = await chromium.browser.newPage({ viewport: { width: 1100, height: 1200 } });
  await page.goto(`http://localhost:3000/?bridge=${encodeURIComponent(bridge.wsUrl)}`);
  await page.click('#connect');
  await page.waitForSelector('#status[data-state="ok"]');

  const base = bridge.httpBase;
  const raw = await page.evaluate((url) => fetch(`${url}/agents`)
    .then(async (r) => ({ status: r.status, text: await r.text() }), (error) => ({ failed: error.name })), base);

  await page.click('#find-agents');
  await waitFor(async () => !(await page.textContent('#agents-note')).startsWith('Searching'), { what: 'the agent search to end' });
  const note = await page.textContent('#agents-note');
  const listed = await page.$$eval('#agents li', (items) => items.map((li) => [li.dataset.ip, li.querySelector('.device').textContent]));
  const probed = Object.fromEntries([...agents, impostor].map((a) => [a.host, a.requests.map((r) => `${r.method} ${r.url}`)]));

  // The pairing info of the last agent: from its button when the list shows
  // it, and through the console's own call in any case.
  const chosen = agentOptions.at(-1).host;
  const pairingOf = async (show) => {
    await page.evaluate(() => { document.getElementById('pairing').textContent = ''; });
    await show();
    await waitFor(async () => /device_id|failed|HTTP/.test(await page.textContent('#pairing')), { what: 'pairing info on the page' });
    return { title: await page.textContent('#pairing-title'), body: await page.textContent('#pairing') };
  };
  const direct = await pairingOf(() => page.evaluate(([url, ip]) => window.tarnwickConsole.showPairing(url, ip), [base, chosen]));
  const fromList = listed.some(([ip]) => ip === chosen)
    ? await pairingOf(() => page.click(`#agents li[data-ip="${chosen}"] button`)) : null;

  // A settled view for the screenshot: rates need a few seconds of traffic.
  await waitFor(async () => {
    const text = await page.locator('[data-stream="1/1"] tr[data-msgid="30"] td.rate').textContent().catch(() => '');
    return Number.parseFloat(text) > 8;
  }, { timeout: 15_000, what: 'ATTITUDE rate' });
  const screenshot = artifactPath('console-discovery.png');
  await page.screenshot({ path: screenshot, fullPage: true });

  process.stdout.write(`${JSON.stringify({ raw, note, listed, probed, direct, fromList, screenshot })}\n`);
} catch (error) {
  process.stdout.write(`${JSON.stringify({ error: String(error.stack ?? error) })}\n`);
  process.exitCode = 1;
} finally {
  await chromium?.close();
  for (const stop of owned.reverse()) await stop();
}
