// MAVLink through the bridge between a simulated vehicle (node-mavlink over
// UDP) and a page in Chromium served from http://localhost:3000.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { MavLinkProtocolV1, common, minimal } from 'node-mavlink';

import {
  Vehicle, attitude, bounded, decodeFrames, globalPosition, launchChromium, startBridge, startStaticServer, statusText,
  sysStatus, vehicleHeartbeat, waitFor,
} from './lib/harness.js';

const CONSOLE = 'http://localhost:3000/';

// Opens a raw bridge WebSocket in the page that keeps every message it gets.
function openBridgeSocket(page, url) {
  return bounded(page.evaluate(async (wsUrl) => {
    window.received = [];
    const ws = new WebSocket(wsUrl);
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (event) => window.received.push(Array.from(new Uint8Array(event.data)));
    window.bridge = ws;
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onclose = (event) => reject(new Error(`bridge WebSocket closed with ${event.code}`));
    });
  }, url), 15_000, 'the bridge WebSocket to open');
}

const receivedCount = (page) => page.evaluate(() => window.received.length);

// Link bytes go to the newest bridge client only once the bridge has
// registered it, a moment after the page sees the socket open; and the bridge
// answers the most recent UDP sender. Heartbeats until one reaches the page
// settle both; they are returned so that a test can tell them apart.
async function settle(page, vehicle) {
  const primers = [];
  await waitFor(async () => {
    primers.push(await vehicle.send(vehicle.frame(vehicleHeartbeat())));
    return (await receivedCount(page)) > 0;
  }, { interval: 100, what: 'a first heartbeat in the page' });
  return primers;
}

describe('MAVLink between a vehicle and a page', () => {
  let bridge; let site; let chromium; let context; let vehicle;

  before(async () => {
    bridge = await startBridge();
    site = await startStaticServer();
    vehicle = await new Vehicle().start(bridge.udpPort);
    chromium = await launchChromium();
    context = await chromium.browser.newContext();
  });

  after(async () => {
    await chromium?.close();
    await vehicle?.close();
    await site?.close();
    await bridge?.stop();
  });

  it('vehicle frames reach the page byte for byte, one message per datagram, with valid checksums', async () => {
    const page = await context.newPage();
    await page.goto(CONSOLE);
    await openBridgeSocket(page, bridge.wsUrl);
    const primers = await settle(page, vehicle);

    const gimbal = new MavLinkProtocolV1(1, 154);
    const first = vehicle.sent.length;
    await vehicle.send(vehicle.frame(vehicleHeartbeat()));
    await vehicle.send(vehicle.frame(attitude(0.25)), vehicle.frame(globalPosition()), vehicle.frame(sysStatus()));
    await vehicle.send(vehicle.frame(statusText('Flight plan received')));
    await vehicle.send(vehicle.frame(vehicleHeartbeat(), { protocol: gimbal }));
    const sent = vehicle.sent.slice(first);

    const received = await waitFor(async () => {
      const all = (await page.evaluate(() => window.received)).map((m) => Buffer.from(m));
      const tail = all.filter((m) => !primers.some((p) => p.equals(m)));
      return tail.length >= sent.length && tail;
    }, { what: 'the vehicle frames in the page' });
    assert.deepEqual(received, sent);

    const { packets, crcErrors } = await decodeFrames(Buffer.concat(received));
    assert.equal(crcErrors, 0);
    assert.deepEqual(packets.map((p) => [p.header.sysid, p.header.compid, p.header.msgid]),
      [[1, 1, 0], [1, 1, 30], [1, 1, 33], [1, 1, 1], [1, 1, 253], [1, 154, 0]]);
    assert.equal(Math.fround(packets[1].message.roll), Math.fround(0.25));
    assert.equal(packets[4].message.text, 'Flight plan received');

    // The console's own parser, in the page, sees the same frames and their checksums hold.
    const inPage = await page.evaluate(async (messages) => {
      const { FrameParser } = await import('/app.js');
      const parser = new FrameParser();
      const frames = messages.flatMap((m) => parser.push(new Uint8Array(m)));
      return { frames: frames.map((f) => [f.sysid, f.compid, f.msgid, f.version, f.checked]), crcErrors: parser.crcErrors };
    }, received.map((b) => Array.from(b)));
    assert.deepEqual(inPage, {
      frames: [[1, 1, 0, 2, true], [1, 1, 30, 2, true], [1, 1, 33, 2, true], [1, 1, 1, 2, true], [1, 1, 253, 2, true], [1, 154, 0, 1, true]],
      crcErrors: 0,
    });
    await page.close();
  });

  it('a COMMAND_LONG written by the page decodes in the vehicle, and its COMMAND_ACK comes back', async () => {
    const page = await context.newPage();
    await page.goto(CONSOLE);
    await openBridgeSocket(page, bridge.wsUrl);
    await settle(page, vehicle);

    const before = vehicle.received.length;
    await page.evaluate(async () => {
      const { encodeFrameV2 } = await import('/app.js');
      const payload = new Uint8Array(33);
      const view = new DataView(payload.buffer);
      view.setFloat32(0, 1, true); // param1: arm
      view.setFloat32(4, 21196, true); // param2: force
      view.setUint16(28, 400, true); // MAV_CMD_COMPONENT_ARM_DISARM
      payload[30] = 1; // target_system
      payload[31] = 1; // target_component
      window.bridge.send(encodeFrameV2({ msgid: 76, payload, crcExtra: 152, seq: 17, sysid: 255, compid: 190 }));
    });

    const { header, message } = await waitFor(() => vehicle.received.slice(before).find((r) => r.header.msgid === 76),
      { what: 'the COMMAND_LONG at the vehicle' });
    assert.equal(vehicle.crcErrors, 0);
    assert.deepEqual([header.sysid, header.compid, header.seq], [255, 190, 17]);
    assert.ok(message instanceof common.CommandLong);
    assert.deepEqual([message.command, message._param1, message._param2, message.targetSystem, message.targetComponent],
      [common.MavCmd.COMPONENT_ARM_DISARM, 1, 21196, 1, 1]);

    const ack = await waitFor(async () => {
      const { packets } = await decodeFrames(Buffer.concat((await page.evaluate(() => window.received)).map((m) => Buffer.from(m))));
      return packets.find((p) => p.header.msgid === 77);
    }, { what: 'the COMMAND_ACK in the page' });
    assert.equal(ack.message.command, common.MavCmd.COMPONENT_ARM_DISARM);
    assert.equal(ack.message.result, common.MavResult.ACCEPTED);
    await page.close();
  });

  it('the console connects, counts the traffic and sends a ground-station HEARTBEAT', async () => {
    const page = await context.newPage();
    await page.goto(CONSOLE);
    await page.fill('#bridge-url', bridge.wsUrl);
    await page.click('#connect');
    await page.waitForSelector('#status[data-state="ok"]');
    // Sent until the console shows it: the first datagrams may come before the bridge has registered the page.
    await waitFor(async () => {
      await vehicle.send(vehicle.frame(vehicleHeartbeat()), vehicle.frame(attitude()));
      return page.$('[data-stream="1/1"] tr[data-msgid="30"]');
    }, { interval: 200, what: 'ATTITUDE on the console' });

    const before = vehicle.received.length;
    await page.click('#send-heartbeat');
    await page.click('#send-heartbeat');
    const beats = await waitFor(() => {
      const got = vehicle.received.slice(before).filter((r) => r.header.msgid === 0);
      return got.length === 2 && got;
    }, { what: 'two HEARTBEATs at the vehicle' });
    assert.equal(vehicle.crcErrors, 0);
    assert.deepEqual(beats.map((b) => [b.header.sysid, b.header.compid, b.header.seq]), [[255, 190, 0], [255, 190, 1]]);
    for (const { message } of beats) {
      assert.equal(message.type, minimal.MavType.GCS);
      assert.equal(message.autopilot, minimal.MavAutopilot.INVALID);
    }
    assert.equal(await page.textContent('#heartbeats-sent'), '2 sent');
    assert.equal(await page.textContent('#stat-bytes-out'), '42 B');
    assert.equal(await page.textContent('#stat-crc'), '0');
    await page.close();
  });
});
