// Processes and peers for the browser suite: the bridge, a static server for
// the console page, a simulated vehicle, agents, a recording TCP tap and
// Chromium. Everything listens on 127.0.0.0/8, or inside a network namespace
// that the suite created, and everything started here is ended by its owner.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import {
  MavLinkPacketParser, MavLinkPacketSplitter, MavLinkProtocolV1, MavLinkProtocolV2, common, minimal,
} from 'node-mavlink';
import { WebSocketServer } from 'ws';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const CONSOLE_DIR = path.join(ROOT, 'examples/console');
export const ARTIFACTS_DIR = path.join(ROOT, 'test-artifacts');
export const CONSOLE_PORT = 3000;
export const AGENT_HTTP_PORT = 8080;
export const AGENT_WS_PORT = 8765;
export const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY };

const BANNER_TIMEOUT_MS = 10_000;

export function bridgeBin() {
  const bin = process.env.TARNWICK_BRIDGE_BIN || path.join(ROOT, 'build/tarnwick-bridge');
  if (!fs.existsSync(bin)) {
    throw new Error(`bridge executable not found: ${bin} (build it, or set TARNWICK_BRIDGE_BIN)`);
  }
  return path.resolve(bin);
}

export async function waitFor(check, { timeout = 10_000, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Settles like `promise`, or fails after `ms`: for waits on what a page or a
// peer does, which have no time limit of their own.
export function bounded(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export async function freeTcpPort(host = '127.0.0.1') {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.once('error', reject).listen(0, host, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function freeUdpPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => socket.once('error', reject).bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

async function listen(server, port, host, purpose) {
  try {
    await new Promise((resolve, reject) => server.once('error', reject).listen(port, host, resolve));
  } catch (error) {
    if (error.code === 'EADDRINUSE') {
      throw new Error(`${host}:${port} is already in use, but ${purpose} must listen there; ` +
        `stop whatever holds it (ss -ltnp 'sport = :${port}') and run the suite again`);
    }
    throw error;
  }
}

// Children still running when the test process ends, or is told to end, are
// killed by pid.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

export function spawnTracked(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
}

// Starts the bridge with a UDP link on free ports and waits for its banner.
export async function startBridge(extraArgs = []) {
  const port = await freeTcpPort();
  const udpPort = await freeUdpPort();
  const args = ['--udp', String(udpPort), '--port', String(port), ...extraArgs];
  const child = spawnTracked(bridgeBin(), args);
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`bridge printed no banner within ${BANNER_TIMEOUT_MS} ms: ${stderr}`)), BANNER_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('\n')) { clearTimeout(timer); resolve(); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`bridge exited with ${code} before its banner: ${stderr}`)); });
  });
  child.stdout.resume();
  return {
    port, udpPort, banner: stdout,
    httpBase: `http://127.0.0.1:${port}`,
    wsUrl: `ws://127.0.0.1:${port}/`,
    // The bridge never exits by itself: if it did, that is a fault of its own.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`the bridge died during the tests (${child.signalCode ?? `exit ${child.exitCode}`}): ${stderr}`);
      }
      await stopChild(child);
    },
  };
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.png': 'image/png' };

// A static file server for the console page. Port 3000 on localhost is an
// origin the bridge allows without options; other ports give origins it refuses.
export async function startStaticServer({ port = CONSOLE_PORT, root = CONSOLE_DIR } = {}) {
  const handler = (req, res) => {
    const url = new URL(req.url, 'http://static');
    const name = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(root, name);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  };
  const servers = [http.createServer(handler)];
  await listen(servers[0], port, '127.0.0.1', 'the console page server');
  // Chromium may try ::1 first for "localhost"; serve there too when the host has it.
  const v6 = http.createServer(handler);
  try {
    await new Promise((resolve, reject) => v6.once('error', reject).listen(servers[0].address().port, '::1', resolve));
    servers.push(v6);
  } catch { /* no IPv6 loopback */ }
  const actual = servers[0].address().port;
  return {
    port: actual,
    close: () => Promise.all(servers.map((s) => new Promise((resolve) => { s.closeAllConnections(); s.close(resolve); }))),
  };
}

// An agent: HTTP with /api/pairing/info on port 8080 and a WebSocket on 8765
// that answers every Text with "echo:" + text and every Binary with 0xEC and
// the same bytes. It records what reaches it.
export async function startAgent({ host = '127.0.0.1', deviceId = 'sim-agent-1', name = 'Simulated agent', pairingStatus = 200, ws = true } = {}) {
  const requests = [];
  const httpServer = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      if (req.url.split('?')[0] === '/api/pairing/info' && pairingStatus === 200) {
        // The bridge must replace this "ip" with the address it probed.
        res.writeHead(200, { 'content-type': 'application/json' })
          .end(JSON.stringify({ name, ip: '0.0.0.0', device_id: deviceId }));
      } else {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"no such endpoint"}');
      }
    });
  });
  await listen(httpServer, AGENT_HTTP_PORT, host, 'the simulated agent');
  const agent = {
    host, deviceId, requests, wsMessages: [], wsHandshakes: [], wss: null,
    async startWs() {
      const wss = new WebSocketServer({ host, port: AGENT_WS_PORT });
      await new Promise((resolve, reject) => wss.once('error', (error) => reject(error.code === 'EADDRINUSE'
        ? new Error(`${host}:${AGENT_WS_PORT} is already in use, but the simulated agent must listen there`) : error))
        .once('listening', resolve));
      wss.on('connection', (socket, req) => {
        agent.wsHandshakes.push({ url: req.url, headers: req.headers });
        socket.send('agent ready');
        socket.on('message', (data, isBinary) => {
          agent.wsMessages.push({ binary: isBinary, data: Buffer.from(data) });
          if (isBinary) socket.send(Buffer.concat([Buffer.from([0xec]), data]), { binary: true });
          else socket.send(`echo:${data.toString('utf8')}`);
        });
      });
      agent.wss = wss;
    },
    async stopWs() {
      if (!agent.wss) return;
      for (const client of agent.wss.clients) client.terminate();
      await new Promise((resolve) => agent.wss.close(resolve));
      agent.wss = null;
    },
    async close() {
      await agent.stopWs();
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
  if (ws) {
    try {
      await agent.startWs();
    } catch (error) {
      await agent.close();
      throw error;
    }
  }
  return agent;
}

// A transparent TCP tap in front of the bridge that keeps both directions of
// every connection, to see on the wire what Chromium sends and gets.
export async function startTap(targetPort) {
  const connections = [];
  const sockets = new Set();
  const server = net.createServer((client) => {
    const record = { up: '', down: '' };
    connections.push(record);
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client).add(upstream);
    client.on('data', (d) => { record.up += d.toString('latin1'); upstream.write(d); });
    upstream.on('data', (d) => { record.down += d.toString('latin1'); client.write(d); });
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    for (const s of [client, upstream]) s.on('error', () => { client.destroy(); upstream.destroy(); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connections,
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
  };
}

// Splits one recorded direction of an HTTP/1.1 connection into message heads
// (start line and header fields, names lower-cased). Bodies are skipped by
// their content-length.
export function httpHeads(stream) {
  const heads = [];
  let at = 0;
  while (at < stream.length) {
    const end = stream.indexOf('\r\n\r\n', at);
    if (end < 0) break;
    const [startLine, ...lines] = stream.slice(at, end).split('\r\n');
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    heads.push({ startLine, headers });
    at = end + 4 + Number(headers['content-length'] ?? 0);
  }
  return heads;
}

// A vehicle on a UDP link: frames are encoded and decoded with node-mavlink,
// one datagram per send (several frames may share one).
export class Vehicle {
  constructor({ sysid = 1, compid = 1 } = {}) {
    this.sysid = sysid;
    this.compid = compid;
    this.protocol = new MavLinkProtocolV2(sysid, compid);
    this.seq = 0;
    this.sent = [];
    this.received = [];
    this.crcErrors = 0;
    this.timers = [];
    this.splitter = new MavLinkPacketSplitter({}, { onCrcError: () => { this.crcErrors++; } });
    this.splitter.pipe(new MavLinkPacketParser()).on('data', (packet) => this.onPacket(packet));
  }

  async start(bridgeUdpPort, host = '127.0.0.1') {
    this.target = { port: bridgeUdpPort, host };
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (datagram) => this.splitter.write(datagram));
    await new Promise((resolve) => this.socket.bind(0, host, resolve));
    return this;
  }

  frame(message, { protocol = this.protocol } = {}) {
    const bytes = protocol.serialize(message, this.seq);
    this.seq = (this.seq + 1) & 0xff;
    return bytes;
  }

  send(...frames) {
    const datagram = Buffer.concat(frames);
    this.sent.push(datagram);
    return new Promise((resolve, reject) => this.socket.send(datagram, this.target.port, this.target.host, (e) => (e ? reject(e) : resolve(datagram))));
  }

  onPacket(packet) {
    const clazz = REGISTRY[packet.header.msgid];
    const message = clazz ? packet.protocol.data(packet.payload, clazz) : null;
    this.received.push({ header: packet.header, message });
    if (message instanceof common.CommandLong) {
      const ack = new common.CommandAck();
      ack.command = message.command;
      ack.result = common.MavResult.ACCEPTED;
      ack.targetSystem = packet.header.sysid;
      ack.targetComponent = packet.header.compid;
      this.send(this.frame(ack)).catch(() => {});
    }
  }

  // Sends the telemetry a small copter sends, at its usual rates, until
  // stopStreaming() or `maxMs` (so a forgotten stream ends by itself).
  stream({ maxMs = 60_000 } = {}) {
    const gimbal = new MavLinkProtocolV1(this.sysid, 154);
    const every = (hz, make) => this.timers.push(setInterval(() => this.send(...make()).catch(() => {}), 1000 / hz));
    every(1, () => [this.frame(vehicleHeartbeat())]);
    every(10, () => [this.frame(attitude())]);
    every(5, () => [this.frame(globalPosition()), this.frame(vfrHud())]);
    every(2, () => [this.frame(sysStatus())]);
    every(1, () => [this.frame(gimbalHeartbeat(), { protocol: gimbal })]);
    this.timers.push(setTimeout(() => this.stopStreaming(), maxMs));
  }

  stopStreaming() {
    for (const timer of this.timers) { clearInterval(timer); clearTimeout(timer); }
    this.timers = [];
  }

  close() {
    this.stopStreaming();
    return new Promise((resolve) => (this.socket ? this.socket.close(resolve) : resolve()));
  }
}

// Decodes a byte stream with node-mavlink: every frame whose checksum holds.
export function decodeFrames(bytes) {
  return new Promise((resolve) => {
    const packets = [];
    let crcErrors = 0;
    const splitter = new MavLinkPacketSplitter({}, { onCrcError: () => { crcErrors++; } });
    const parser = splitter.pipe(new MavLinkPacketParser());
    parser.on('data', (packet) => {
      const clazz = REGISTRY[packet.header.msgid];
      packets.push({ header: packet.header, message: clazz ? packet.protocol.data(packet.payload, clazz) : null });
    });
    parser.on('end', () => resolve({ packets, crcErrors }));
    splitter.end(Buffer.from(bytes));
  });
}

export function vehicleHeartbeat() {
  const m = new minimal.Heartbeat();
  m.type = minimal.MavType.QUADROTOR;
  m.autopilot = minimal.MavAutopilot.ARDUPILOTMEGA;
  m.baseMode = minimal.MavModeFlag.CUSTOM_MODE_ENABLED;
  m.systemStatus = minimal.MavState.STANDBY;
  m.mavlinkVersion = 3;
  return m;
}

function gimbalHeartbeat() {
  const m = new minimal.Heartbeat();
  m.type = minimal.MavType.GIMBAL;
  m.autopilot = minimal.MavAutopilot.INVALID;
  m.systemStatus = minimal.MavState.ACTIVE;
  m.mavlinkVersion = 3;
  return m;
}

export function attitude(roll = 0.05) {
  const m = new common.Attitude();
  m.timeBootMs = Math.floor(performance.now()) >>> 0;
  m.roll = roll;
  m.pitch = -0.02;
  m.yaw = 1.57;
  return m;
}

export function globalPosition() {
  const m = new common.GlobalPositionInt();
  m.timeBootMs = Math.floor(performance.now()) >>> 0;
  m.lat = 473977420;
  m.lon = 85455940;
  m.alt = 488000;
  m.relativeAlt = 12000;
  m.hdg = 9000;
  return m;
}

function vfrHud() {
  const m = new common.VfrHud();
  m.airspeed = 4.2;
  m.groundspeed = 4.0;
  m.heading = 90;
  m.throttle = 38;
  m.alt = 12.0;
  return m;
}

export function sysStatus() {
  const m = new common.SysStatus();
  m.voltageBattery = 15800;
  m.currentBattery = 920;
  m.batteryRemaining = 76;
  return m;
}

export function statusText(text) {
  const m = new common.StatusText();
  m.severity = common.MavSeverity.INFO;
  m.text = text;
  return m;
}

// Chromium from Debian, headless, with a fresh profile per launch.
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    timeout: 60_000,
    // Only our flags: playwright's defaults are left out, and it is given the
    // pipe it drives the browser through.
    ignoreDefaultArgs: true,
    args: [...CHROMIUM_ARGS, `--user-data-dir=${profile}`, '--remote-debugging-pipe'],
  });
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return path.join(ARTIFACTS_DIR, name);
}
