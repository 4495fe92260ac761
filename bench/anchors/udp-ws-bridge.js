// The bridge a user would otherwise write with the `ws` package: MAVLink
// datagrams on a UDP port to the newest WebSocket page, every page's Binary
// messages to whoever sent the most recent datagram.
'use strict';
const dgram = require('node:dgram');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const udpPort = option('--udp', 14550);
const wsPort = option('--port', 14551);

const udp = dgram.createSocket('udp4');
let peer = null;
let newest = null;

udp.on('message', (msg, rinfo) => {
  peer = rinfo;
  if (newest && newest.readyState === 1) newest.send(msg, { binary: true });
});

function serve() {
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port: wsPort,
    maxPayload: 64 * 1024 * 1024,
    perMessageDeflate: false,
  });
  wss.on('listening', () => console.log(`node ws bridge: udp ${udpPort} <-> ws://127.0.0.1:${wsPort}/`));
  wss.on('connection', onPage);
}

function onPage(ws) {
  newest = ws;
  ws.on('message', (data, isBinary) => {
    if (isBinary && peer) udp.send(data, peer.port, peer.address);
  });
  ws.on('close', () => {
    if (newest === ws) newest = null;
  });
  ws.on('error', () => {});
}

// The page port opens only once the link is bound.
udp.bind(udpPort, '0.0.0.0', serve);
