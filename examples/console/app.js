// tarnwick-bridge console: a live view of what flows through a bridge.
//
// The MAVLink part below reads only what the frame headers say (versions,
// lengths, ids) and checks the checksum of the messages it knows; the page
// never decodes payloads, apart from building the one HEARTBEAT it sends.

export const MAVLINK1_STX = 0xfe;
export const MAVLINK2_STX = 0xfd;
const MAVLINK1_HEADER = 6;
const MAVLINK2_HEADER = 10;
const CHECKSUM_LEN = 2;
const SIGNATURE_LEN = 13;
const INCOMPAT_SIGNED = 0x01;

// Name and CRC_EXTRA of the messages a vehicle or ground station sends most.
// Frames of other ids are counted too, only their checksum cannot be checked.
export const MESSAGES = new Map([
  [0, ['HEARTBEAT', 50]],
  [1, ['SYS_STATUS', 124]],
  [2, ['SYSTEM_TIME', 137]],
  [22, ['PARAM_VALUE', 220]],
  [24, ['GPS_RAW_INT', 24]],
  [30, ['ATTITUDE', 39]],
  [33, ['GLOBAL_POSITION_INT', 104]],
  [42, ['MISSION_CURRENT', 28]],
  [65, ['RC_CHANNELS', 118]],
  [74, ['VFR_HUD', 20]],
  [76, ['COMMAND_LONG', 152]],
  [77, ['COMMAND_ACK', 143]],
  [111, ['TIMESYNC', 34]],
  [147, ['BATTERY_STATUS', 154]],
  [253, ['STATUSTEXT', 83]],
]);

export const HEARTBEAT_ID = 0;
export const GCS_SYSTEM_ID = 255;
export const GCS_COMPONENT_ID = 190;
const MAV_TYPE_GCS = 6;
const MAV_AUTOPILOT_INVALID = 8;
const MAV_STATE_ACTIVE = 4;
const MAVLINK_VERSION = 3;

// CRC-16/MCRF4XX, the checksum of MAVLink frames.
export function crc16(bytes, crc = 0xffff) {
  for (const byte of bytes) {
    let tmp = (byte ^ crc) & 0xff;
    tmp = (tmp ^ (tmp << 4)) & 0xff;
    crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xffff;
  }
  return crc;
}

function frameChecksum(bytes, start, checkedEnd, crcExtra) {
  const crc = crc16(bytes.subarray(start + 1, checkedEnd));
  return crc16([crcExtra], crc);
}

// Splits a byte stream into MAVLink 1 and 2 frames. A WebSocket message may
// hold several frames, and a frame may continue in the next message (a TCP
// link hands over whatever one read returned), so the unfinished tail is kept.
export class FrameParser {
  #pending = new Uint8Array(0);
  crcErrors = 0;
  skippedBytes = 0;

  push(chunk) {
    let data = chunk;
    if (this.#pending.length) {
      data = new Uint8Array(this.#pending.length + chunk.length);
      data.set(this.#pending);
      data.set(chunk, this.#pending.length);
    }
    const frames = [];
    let at = 0;
    while (at < data.length) {
      const stx = data[at];
      if (stx !== MAVLINK1_STX && stx !== MAVLINK2_STX) {
        this.skippedBytes++;
        at++;
        continue;
      }
      const v2 = stx === MAVLINK2_STX;
      const headerLen = v2 ? MAVLINK2_HEADER : MAVLINK1_HEADER;
      if (data.length - at < headerLen) break;
      const payloadLen = data[at + 1];
      const signed = v2 && (data[at + 2] & INCOMPAT_SIGNED) !== 0;
      const checkedEnd = at + headerLen + payloadLen;
      const total = headerLen + payloadLen + CHECKSUM_LEN + (signed ? SIGNATURE_LEN : 0);
      if (data.length - at < total) break;
      const msgid = v2 ? data[at + 7] | (data[at + 8] << 8) | (data[at + 9] << 16) : data[at + 5];
      const known = MESSAGES.get(msgid);
      let checked = false;
      if (known) {
        const wire = data[checkedEnd] | (data[checkedEnd + 1] << 8);
        if (frameChecksum(data, at, checkedEnd, known[1]) !== wire) {
          // Not a frame after all, or a damaged one: look for the next start byte.
          this.crcErrors++;
          this.skippedBytes++;
          at++;
          continue;
        }
        checked = true;
      }
      frames.push({
        version: v2 ? 2 : 1,
        seq: data[at + (v2 ? 4 : 2)],
        sysid: data[at + (v2 ? 5 : 3)],
        compid: data[at + (v2 ? 6 : 4)],
        msgid,
        payloadLength: payloadLen,
        length: total,
        signed,
        checked,
      });
      at += total;
    }
    this.#pending = data.slice(at);
    return frames;
  }
}

// Builds one unsigned MAVLink 2 frame. Trailing zero bytes of the payload are
// cut, as MAVLink 2 senders do (one byte always stays).
export function encodeFrameV2({ msgid, payload, crcExtra, seq, sysid, compid }) {
  let len = payload.length;
  while (len > 1 && payload[len - 1] === 0) len--;
  const frame = new Uint8Array(MAVLINK2_HEADER + len + CHECKSUM_LEN);
  frame.set([MAVLINK2_STX, len, 0, 0, seq & 0xff, sysid, compid, msgid & 0xff, (msgid >> 8) & 0xff, (msgid >> 16) & 0xff]);
  frame.set(payload.subarray(0, len), MAVLINK2_HEADER);
  const crc = frameChecksum(frame, 0, MAVLINK2_HEADER + len, crcExtra);
  frame[MAVLINK2_HEADER + len] = crc & 0xff;
  frame[MAVLINK2_HEADER + len + 1] = crc >> 8;
  return frame;
}

// The HEARTBEAT of a ground station: type GCS, no autopilot, active.
export function gcsHeartbeat(seq) {
  const payload = new Uint8Array(9);
  const view = new DataView(payload.buffer);
  view.setUint32(0, 0, true); // custom_mode
  payload[4] = MAV_TYPE_GCS;
  payload[5] = MAV_AUTOPILOT_INVALID;
  payload[6] = 0; // base_mode
  payload[7] = MAV_STATE_ACTIVE;
  payload[8] = MAVLINK_VERSION;
  return encodeFrameV2({
    msgid: HEARTBEAT_ID, payload, crcExtra: MESSAGES.get(HEARTBEAT_ID)[1],
    seq, sysid: GCS_SYSTEM_ID, compid: GCS_COMPONENT_ID,
  });
}

// Rate of a growing counter over the last few seconds.
export class RateMeter {
  #samples = [];
  static WINDOW_MS = 3000;

  sample(now, total) {
    this.#samples.push([now, total]);
    while (this.#samples.length > 2 && now - this.#samples[1][0] >= RateMeter.WINDOW_MS) this.#samples.shift();
  }

  perSecond() {
    if (this.#samples.length < 2) return 0;
    const [t0, c0] = this.#samples[0];
    const [t1, c1] = this.#samples[this.#samples.length - 1];
    return t1 > t0 ? ((c1 - c0) * 1000) / (t1 - t0) : 0;
  }
}

// The HTTP base of the bridge whose WebSocket URL is given (ws → http).
export function bridgeHttpBase(wsUrl) {
  const url = new URL(wsUrl);
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') throw new Error('the bridge URL must start with ws:// or wss://');
  return `${url.protocol === 'wss:' ? 'https:' : 'http:'}//${url.host}`;
}

const COMPONENT_NAMES = new Map([
  [1, 'autopilot'], [100, 'camera'], [154, 'gimbal'], [190, 'ground station'], [191, 'onboard computer'],
]);

function formatRate(perSecond) {
  if (perSecond === 0) return '0 Hz';
  return `${perSecond < 10 ? perSecond.toFixed(1) : Math.round(perSecond)} Hz`;
}

function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const TICK_MS = 500;

class ConsoleApp {
  constructor() {
    this.ws = null;
    this.parser = new FrameParser();
    this.seq = 0;
    this.totals = { messages: 0, frames: 0, bytesIn: 0, bytesOut: 0, heartbeats: 0 };
    this.meters = { messages: new RateMeter(), frames: new RateMeter(), bytesIn: new RateMeter() };
    // "sysid/compid" → { sysid, compid, messages: Map msgid → { count, version, meter } }
    this.streams = new Map();
    this.$ = (id) => document.getElementById(id);

    const params = new URLSearchParams(location.search);
    if (params.get('bridge')) this.$('bridge-url').value = params.get('bridge');
    this.$('connect-form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (this.ws) this.disconnect();
      else this.connect();
    });
    this.$('send-heartbeat').addEventListener('click', () => this.sendHeartbeat());
    this.$('agents-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.findAgents();
    });
    setInterval(() => this.tick(), TICK_MS);
  }

  setStatus(text, kind) {
    const status = this.$('status');
    status.textContent = text;
    status.dataset.state = kind;
  }

  connect() {
    const url = this.$('bridge-url').value.trim();
    let ws;
    try {
      bridgeHttpBase(url);
      ws = new WebSocket(url);
    } catch (error) {
      this.setStatus(`Invalid bridge URL: ${error.message}`, 'error');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.parser = new FrameParser();
    this.setStatus(`Connecting to ${url}…`, 'pending');
    this.$('connect').textContent = 'Disconnect';
    ws.addEventListener('open', () => {
      this.setStatus(`Connected to ${url}`, 'ok');
      this.$('send-heartbeat').disabled = false;
    });
    ws.addEventListener('message', (event) => this.onMessage(event.data));
    ws.addEventListener('close', (event) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.$('send-heartbeat').disabled = true;
      this.$('connect').textContent = 'Connect';
      this.setStatus(`Closed (code ${event.code}). Is the bridge running at ${url}?`, 'error');
    });
  }

  disconnect() {
    const ws = this.ws;
    this.ws = null;
    ws.close();
    this.$('send-heartbeat').disabled = true;
    this.$('connect').textContent = 'Connect';
    this.setStatus('Disconnected', 'idle');
  }

  onMessage(data) {
    if (!(data instanceof ArrayBuffer)) return;
    const bytes = new Uint8Array(data);
    this.totals.messages++;
    this.totals.bytesIn += bytes.length;
    for (const frame of this.parser.push(bytes)) {
      this.totals.frames++;
      const key = `${frame.sysid}/${frame.compid}`;
      let stream = this.streams.get(key);
      if (!stream) {
        stream = { sysid: frame.sysid, compid: frame.compid, messages: new Map() };
        this.streams.set(key, stream);
      }
      let entry = stream.messages.get(frame.msgid);
      if (!entry) {
        entry = { count: 0, version: frame.version, meter: new RateMeter() };
        stream.messages.set(frame.msgid, entry);
      }
      entry.count++;
      entry.version = frame.version;
    }
  }

  sendHeartbeat() {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    const frame = gcsHeartbeat(this.seq);
    this.seq = (this.seq + 1) & 0xff;
    this.ws.send(frame);
    this.totals.bytesOut += frame.length;
    this.totals.heartbeats++;
    this.renderStats();
  }

  tick() {
    const now = performance.now();
    for (const name of Object.keys(this.meters)) this.meters[name].sample(now, this.totals[name]);
    for (const stream of this.streams.values()) {
      for (const entry of stream.messages.values()) entry.meter.sample(now, entry.count);
    }
    this.renderStats();
    this.renderStreams();
  }

  renderStats() {
    const set = (id, text) => { this.$(id).textContent = text; };
    set('stat-messages', `${this.meters.messages.perSecond().toFixed(1)}/s`);
    set('stat-frames', `${this.meters.frames.perSecond().toFixed(1)}/s`);
    set('stat-bytes-in', formatBytes(this.totals.bytesIn));
    set('stat-rate-in', `${formatBytes(Math.round(this.meters.bytesIn.perSecond()))}/s`);
    set('stat-bytes-out', formatBytes(this.totals.bytesOut));
    set('stat-crc', String(this.parser.crcErrors));
    set('heartbeats-sent', this.totals.heartbeats ? `${this.totals.heartbeats} sent` : '');
  }

  renderStreams() {
    const container = this.$('systems');
    if (this.streams.size === 0) return;
    const streams = [...this.streams.values()].sort((a, b) => a.sysid - b.sysid || a.compid - b.compid);
    const blocks = streams.map((stream) => {
      const component = COMPONENT_NAMES.get(stream.compid);
      const title = `System ${stream.sysid} · Component ${stream.compid}${component ? ` (${component})` : ''}`;
      const rows = [...stream.messages.entries()].sort((a, b) => a[0] - b[0]).map(([msgid, entry]) => {
        const name = MESSAGES.get(msgid)?.[0] ?? 'unknown';
        return el('tr', { 'data-msgid': String(msgid) }, [
          el('td', { class: 'name', text: name }),
          el('td', { class: 'num', text: String(msgid) }),
          el('td', { class: 'num', text: `v${entry.version}` }),
          el('td', { class: 'num', text: String(entry.count) }),
          el('td', { class: 'num rate', text: formatRate(entry.meter.perSecond()) }),
        ]);
      });
      const head = el('tr', {}, ['Message', 'ID', 'MAVLink', 'Count', 'Rate'].map((h, i) =>
        el('th', { scope: 'col', class: i ? 'num' : '', text: h })));
      return el('section', { class: 'stream', 'data-stream': `${stream.sysid}/${stream.compid}` }, [
        el('h3', { text: title }),
        el('table', {}, [el('thead', {}, [head]), el('tbody', {}, rows)]),
      ]);
    });
    container.replaceChildren(...blocks);
  }

  agentHeaders() {
    const key = this.$('agent-key').value;
    return key ? { 'x-tarnwick-key': key } : {};
  }

  async findAgents() {
    const list = this.$('agents');
    const note = this.$('agents-note');
    let base;
    try {
      base = bridgeHttpBase(this.$('bridge-url').value.trim());
    } catch (error) {
      note.textContent = `Invalid bridge URL: ${error.message}`;
      return;
    }
    note.textContent = 'Searching the local network…';
    list.replaceChildren();
    let body;
    try {
      const response = await fetch(`${base}/agents`);
      body = await response.json();
    } catch {
      note.textContent = 'Could not read the agent list from the bridge. Is it running, and is this page served from an allowed origin?';
      return;
    }
    const agents = Array.isArray(body.agents) ? body.agents : [];
    if (body.error) note.textContent = `The bridge found no network to search (${body.error}).`;
    else if (agents.length === 0) note.textContent = 'No agent answered on the local network.';
    else note.textContent = `${agents.length} agent${agents.length === 1 ? '' : 's'} found.`;
    list.replaceChildren(...agents.map((agent) => {
      const button = el('button', { type: 'button', class: 'secondary', text: 'Pairing info' });
      button.addEventListener('click', () => this.showPairing(base, String(agent.ip)));
      const label = [agent.name, agent.device_id].filter((v) => v !== undefined && v !== null).map(String).join(' · ');
      return el('li', { 'data-ip': String(agent.ip) }, [
        el('span', { class: 'ip', text: String(agent.ip) }),
        el('span', { class: 'device', text: label }),
        button,
      ]);
    }));
  }

  async showPairing(base, ip) {
    const title = this.$('pairing-title');
    const out = this.$('pairing');
    title.textContent = `Pairing info of ${ip}`;
    out.textContent = 'Loading…';
    try {
      const response = await fetch(`${base}/agent/${encodeURIComponent(ip)}/api/pairing/info`, { headers: this.agentHeaders() });
      const text = await response.text();
      let shown = text;
      try {
        shown = JSON.stringify(JSON.parse(text), null, 2);
      } catch {
        // Not JSON: show the agent's answer as it came.
      }
      out.textContent = response.ok ? shown : `HTTP ${response.status}\n${shown}`;
    } catch {
      out.textContent = 'The request failed: the bridge refused it or could not reach the agent.';
    }
  }
}

if (typeof document !== 'undefined') {
  window.tarnwickConsole = new ConsoleApp();
}
