// The console page's own MAVLink framing, held against node-mavlink: frames
// written by node-mavlink must be found exactly, and frames the page writes
// must decode in node-mavlink.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { describe, it } from 'node:test';

import { MSG_ID_MAGIC_NUMBER, MavLinkProtocolV1, MavLinkProtocolV2, common, minimal } from 'node-mavlink';

import {
  FrameParser, GCS_COMPONENT_ID, GCS_SYSTEM_ID, MESSAGES, RateMeter, bridgeHttpBase, encodeFrameV2, gcsHeartbeat,
} from '../../examples/console/app.js';
import { REGISTRY, attitude, decodeFrames, statusText, sysStatus, vehicleHeartbeat } from './lib/harness.js';

const v2 = new MavLinkProtocolV2(1, 1);
const v1gimbal = new MavLinkProtocolV1(1, 154);
const heartbeat = v2.serialize(vehicleHeartbeat(), 0);
// A fixed boot time: the damaged-frame case below must see the same bytes in
// every run (a time byte that happens to look like a start byte changes what
// resynchronising finds).
const att = v2.serialize(Object.assign(attitude(), { timeBootMs: 120_000 }), 1);
const text = v2.serialize(statusText('PreArm: Good to go'), 2);
const v1beat = v1gimbal.serialize(vehicleHeartbeat(), 9);
const pressure = v2.serialize(Object.assign(new common.ScaledPressure(), { pressAbs: 1013.2 }), 3);
const signed = v2.sign(Buffer.from(v2.serialize(sysStatus(), 4)), 1,
  createHash('sha256').update('secret').digest(), 1_700_000_000_000);

const summary = (f) => [f.version, f.sysid, f.compid, f.msgid, f.checked];

describe('console frame parser', () => {
  it('names and checksums known messages exactly as MAVLink defines them', () => {
    for (const [msgid, [name, crcExtra]] of MESSAGES) {
      assert.equal(REGISTRY[msgid]?.MSG_NAME, name, `name of ${msgid}`);
      assert.equal(crcExtra, MSG_ID_MAGIC_NUMBER[msgid], `CRC_EXTRA of ${name}`);
    }
  });

  const cases = [
    ['one MAVLink 2 frame', [heartbeat], [[2, 1, 1, 0, true]], 0],
    ['several frames of both versions in one message', [Buffer.concat([att, v1beat, text])],
      [[2, 1, 1, 30, true], [1, 1, 154, 0, true], [2, 1, 1, 253, true]], 0],
    ['a signed frame, then another', [Buffer.concat([signed, heartbeat])], [[2, 1, 1, 1, true], [2, 1, 1, 0, true]], 0],
    ['a message id without a known checksum', [pressure], [[2, 1, 1, 29, false]], 0],
    ['noise and a false start byte before a frame', [Buffer.concat([Buffer.from([0x00, 0x55, 0xfd, 0x01, 0, 0, 0, 1, 1, 0, 0, 0, 7, 0xaa, 0xbb]), att])],
      [[2, 1, 1, 30, true]], 1],
    ['a frame with a damaged checksum is dropped, the next one kept',
      [Buffer.concat([Buffer.from(att).fill(0x11, att.length - 1), heartbeat])], [[2, 1, 1, 0, true]], 1],
  ];
  for (const [name, chunks, expected, crcErrors] of cases) {
    it(name, () => {
      const parser = new FrameParser();
      const frames = chunks.flatMap((c) => parser.push(new Uint8Array(c)));
      assert.deepEqual(frames.map(summary), expected);
      assert.equal(parser.crcErrors, crcErrors);
    });
  }

  it('finds the same frames wherever the stream is cut between messages', () => {
    const stream = Buffer.concat([att, v1beat, signed, text]);
    const whole = new FrameParser().push(new Uint8Array(stream)).map(summary);
    for (let cut = 1; cut < stream.length; cut++) {
      const parser = new FrameParser();
      const frames = [...parser.push(new Uint8Array(stream.subarray(0, cut))), ...parser.push(new Uint8Array(stream.subarray(cut)))];
      assert.deepEqual(frames.map(summary), whole, `cut at ${cut}`);
      assert.equal(parser.crcErrors, 0);
    }
  });
});

describe('frames written by the console', () => {
  it('the HEARTBEAT button frame is the one node-mavlink writes for a ground station', async () => {
    const expected = new minimal.Heartbeat();
    Object.assign(expected, {
      type: minimal.MavType.GCS, autopilot: minimal.MavAutopilot.INVALID, baseMode: 0, customMode: 0,
      systemStatus: minimal.MavState.ACTIVE, mavlinkVersion: 3,
    });
    const frame = gcsHeartbeat(42);
    assert.deepEqual(Buffer.from(frame), new MavLinkProtocolV2(GCS_SYSTEM_ID, GCS_COMPONENT_ID).serialize(expected, 42));
    const { packets, crcErrors } = await decodeFrames(frame);
    assert.equal(crcErrors, 0);
    assert.deepEqual([packets[0].header.sysid, packets[0].header.compid, packets[0].header.seq], [255, 190, 42]);
  });

  it('a COMMAND_LONG payload with trailing zeros is cut like node-mavlink cuts it', () => {
    const payload = new Uint8Array(33);
    const view = new DataView(payload.buffer);
    view.setFloat32(0, 1, true); // param1: arm
    view.setUint16(28, common.MavCmd.COMPONENT_ARM_DISARM, true);
    payload[30] = 1; // target_system
    payload[31] = 1; // target_component
    const frame = encodeFrameV2({ msgid: 76, payload, crcExtra: 152, seq: 7, sysid: 255, compid: 190 });
    const cmd = Object.assign(new common.CommandLong(), {
      _param1: 1, command: common.MavCmd.COMPONENT_ARM_DISARM, targetSystem: 1, targetComponent: 1, confirmation: 0,
    });
    assert.deepEqual(Buffer.from(frame), new MavLinkProtocolV2(255, 190).serialize(cmd, 7));
  });
});

describe('console helpers', () => {
  it('measures a rate over the last few seconds', () => {
    const meter = new RateMeter();
    for (let t = 0; t <= 10_000; t += 500) meter.sample(t, t / 100); // 10 per second
    assert.equal(meter.perSecond(), 10);
    for (let t = 10_500; t <= 14_000; t += 500) meter.sample(t, 100); // stopped
    assert.equal(meter.perSecond(), 0);
  });

  for (const [url, base] of [
    ['ws://127.0.0.1:14551/', 'http://127.0.0.1:14551'],
    ['wss://bridge.local:9000/x', 'https://bridge.local:9000'],
    ['http://127.0.0.1:14551/', null],
    ['127.0.0.1:14551', null],
  ]) {
    it(`HTTP base of ${url}`, () => {
      if (base) assert.equal(bridgeHttpBase(url), base);
      else assert.throws(() => bridgeHttpBase(url));
    });
  }
});
