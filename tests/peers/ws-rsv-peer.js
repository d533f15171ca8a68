// A Node `ws` peer with permessage-deflate that also reads the raw frames arriving on its
// socket, to tell which messages the other side sent compressed (RSV1 of a message's first
// frame).
//   node ws-rsv-peer.js server JSON
//     A server with the `ws` perMessageDeflate options JSON. Prints "LISTENING <port>". Echoes
//     every message; "!ext" answers with the agreed extensions, "!rsv" with one letter per data
//     message received so far, "!rsv" included ("1": RSV1 set, "0": clear).
//   node ws-rsv-peer.js client URL JSON
//     A client offering the options JSON. Prints "OPEN <extensions or ->", then sends text and
//     binary messages of several sizes, each after the echo of the one before, and prints
//     "RESULT {"ok": n, "bad": n, "rsv": "..."}" (rsv: the RSV1 letters of the data messages
//     it received) and closes with 1000.
'use strict';
const http = require('http');
const WebSocket = require('ws');
const { WebSocketServer } = WebSocket;

const [mode, ...rest] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

// Feeds the octets a socket receives after the opening handshake; calls onData(firstOctet) for
// the first frame of each text or binary message.
function frameTap(socket, onData) {
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const b0 = buf[0];
      const b1 = buf[1];
      let len = b1 & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      if (b1 & 0x80) at += 4;
      if (buf.length < at + len) return;
      const opcode = b0 & 0x0f;
      if (opcode === 1 || opcode === 2) onData(b0);
      buf = buf.subarray(at + len);
    }
  });
}

function payload(size, text) {
  const words = ['broker ', 'queue ', '{"id": 42} ', 'message ', 'window '];
  if (!text) {
    const b = Buffer.alloc(size);
    for (let i = 0; i < size; i++) b[i] = (i * 7 + (i >> 9)) % 251;
    return b;
  }
  let s = '';
  let i = 0;
  while (s.length < size) s += words[(i++ * 3) % 5] + (i % 97);
  return s.slice(0, size);
}

if (mode === 'server') {
  const server = http.createServer((req, res) => { res.writeHead(426); res.end(); });
  const wss = new WebSocketServer({
    server, perMessageDeflate: JSON.parse(rest[0]), maxPayload: 64 * 1024 * 1024,
  });
  wss.on('connection', (ws) => {
    let rsv = '';
    frameTap(ws._socket, (b0) => { rsv += b0 & 0x40 ? '1' : '0'; });
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? null : data.toString('utf8');
      if (text === '!ext') ws.send(ws.extensions || 'none');
      // After this chunk has also passed the tap (it listens after `ws`): "!rsv" counts too.
      else if (text === '!rsv') setImmediate(() => ws.send(rsv));
      else ws.send(data, { binary: isBinary });
    });
    ws.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => out(`LISTENING ${server.address().port}`));
  process.on('SIGTERM', () => process.exit(0));
} else if (mode === 'client') {
  const [url, options] = rest;
  const ws = new WebSocket(url, { perMessageDeflate: JSON.parse(options), maxPayload: 64 * 1024 * 1024 });
  let rsv = '';
  const sizes = [0, 1, 300, 5000, 70000, 1 << 20];
  const queue = [];
  for (const size of sizes) for (const text of [true, false]) queue.push(payload(size, text));
  let ok = 0;
  let bad = 0;
  let expected = null;
  const next = () => {
    expected = queue.shift();
    if (expected === undefined) {
      out(`RESULT ${JSON.stringify({ ok, bad, rsv })}`);
      ws.close(1000);
      return;
    }
    ws.send(expected, { binary: typeof expected !== 'string' });
  };
  ws.on('upgrade', (res) => frameTap(res.socket, (b0) => { rsv += b0 & 0x40 ? '1' : '0'; }));
  ws.on('open', () => {
    out(`OPEN ${ws.extensions || '-'}`);
    next();
  });
  ws.on('message', (data, isBinary) => {
    const same = typeof expected === 'string'
      ? !isBinary && data.toString('utf8') === expected
      : isBinary && Buffer.compare(data, expected) === 0;
    if (same) ok++; else bad++;
    next();
  });
  ws.on('close', (code) => { out(`CLOSE ${code}`); process.exit(0); });
  ws.on('error', (e) => { out(`ERROR ${e.message}`); process.exit(1); });
} else {
  out('usage: ws-rsv-peer.js server JSON | client URL JSON');
  process.exit(2);
}
