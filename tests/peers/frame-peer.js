// A scripted RFC 6455 server on loopback, for what no real server does (masked frames, a close
// without a code). Prints "LISTENING <port>" when ready.
//   node frame-peer.js [--port N] [--host 127.0.0.1]
// The request path chooses the answer:
//   /send?hex=HEX   a correct 101 answer, then the octets HEX written as they are
// Every frame the client sends afterwards is reported on standard output, one line each:
//   "FRAME <opcode> <masked 0|1> <payload hex>", then for a close frame also
//   "CLOSE <code>" or "CLOSE none" (no code in it); "END" when the client closes TCP.
'use strict';
const http = require('http');
const crypto = require('crypto');
const args = process.argv.slice(2);
let port = 0, host = '127.0.0.1';
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--host') host = args[++i];
}
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const accept = (key) => crypto.createHash('sha1').update(key + GUID).digest('base64');
const report = (line) => process.stdout.write(line + '\n');

// Reports the client's frames as they complete (they may arrive in any pieces).
function readFrames(socket) {
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      const op = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f;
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
      const keyAt = at;
      if (masked) at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[keyAt + (i & 3)];
      buf = buf.subarray(at + len);
      report(`FRAME ${op} ${masked ? 1 : 0} ${payload.toString('hex')}`);
      if (op === 8) report(len >= 2 ? `CLOSE ${payload.readUInt16BE(0)}` : 'CLOSE none');
    }
  });
  socket.on('end', () => { report('END'); socket.end(); });
  socket.on('close', () => {});
}

function answer(req, socket) {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://x');
  const key = req.headers['sec-websocket-key'] || '';
  if (url.pathname !== '/send') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  let h = 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept(key)}\r\n`;
  readFrames(socket);
  socket.write(h + '\r\n');
  const hex = url.searchParams.get('hex') || '';
  if (hex) socket.write(Buffer.from(hex, 'hex'));
}

const server = http.createServer((req, res) => answer(req, res.socket));
server.on('upgrade', (req, socket) => answer(req, socket));
server.on('clientError', (err, socket) => socket.destroy());
server.listen(port, host, () => report(`LISTENING ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
