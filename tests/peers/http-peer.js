// A scripted HTTP/upgrade test peer on loopback. Prints "LISTENING <port>" when ready.
//   node http-peer.js [--port N] [--host 127.0.0.1] [--tls CERT KEY]
// The request path chooses the answer:
//   /ok                    200 with a small body (no upgrade)
//   /301?to=URL, /302?to=URL, /307?to=URL   redirect with Location: URL
//   /silent                accepts the connection and never answers
//   /bad-accept            101 with a wrong Sec-WebSocket-Accept
//   /proto?name=P          101 with the right key and Sec-WebSocket-Protocol: P
//   /no-proto              101 with the right key and no subprotocol
//   /ext?value=V           101 with the right key and Sec-WebSocket-Extensions: V
//   /huge                  101 status line, then header lines without end
//   /echo                  a correct 101 upgrade, then raw bytes echoed back (no framing check)
//   /loop                  302 with Location: this same URL (a redirect that never ends)
'use strict';
const http = require('http');
const crypto = require('crypto');
const args = process.argv.slice(2);
let port = 0, host = '127.0.0.1', tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--host') host = args[++i];
  else if (args[i] === '--tls') tls = { cert: args[++i], key: args[++i] };
}
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const accept = (key) => crypto.createHash('sha1').update(key + GUID).digest('base64');

function answer(req, socket) {
  socket.on('error', () => {});  // a client that hangs up mid-answer (e.g. /huge) is expected
  const url = new URL(req.url, 'http://x');
  const path = url.pathname;
  const key = req.headers['sec-websocket-key'] || '';
  const m = /^\/(301|302|307)$/.exec(path);
  if (path === '/ok') {
    socket.end('HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
  } else if (m) {
    socket.end(`HTTP/1.1 ${m[1]} Moved\r\nLocation: ${url.searchParams.get('to')}\r\nContent-Length: 0\r\n\r\n`);
  } else if (path === '/loop') {
    const scheme = tls ? 'wss' : 'ws';
    socket.end(`HTTP/1.1 302 Found\r\nLocation: ${scheme}://${req.headers.host}${req.url}\r\nContent-Length: 0\r\n\r\n`);
  } else if (path === '/silent') {
    // never answer
  } else if (path === '/bad-accept') {
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 'Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n');
  } else if (path === '/proto' || path === '/no-proto') {
    let h = 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
            `Sec-WebSocket-Accept: ${accept(key)}\r\n`;
    if (path === '/proto') h += `Sec-WebSocket-Protocol: ${url.searchParams.get('name')}\r\n`;
    socket.write(h + '\r\n');
  } else if (path === '/ext') {
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept(key)}\r\n` +
                 `Sec-WebSocket-Extensions: ${url.searchParams.get('value')}\r\n\r\n`);
  } else if (path === '/huge') {
    socket.write('HTTP/1.1 101 Switching Protocols\r\n');
    const line = 'X-Filler: ' + 'a'.repeat(1000) + '\r\n';
    let sent = 0;
    const pump = () => {
      while (sent < 3000 && socket.write(line)) sent++;
      if (sent < 3000) socket.once('drain', pump);
    };
    pump();
  } else if (path === '/echo') {
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept(key)}\r\n\r\n`);
    socket.on('data', (d) => socket.write(d));
  } else {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  }
}

const handler = (req, res) => answer(req, res.socket);
const server = tls
  ? require('https').createServer({ cert: require('fs').readFileSync(tls.cert),
                                     key: require('fs').readFileSync(tls.key) }, handler)
  : http.createServer(handler);
server.on('upgrade', (req, socket) => answer(req, socket));
server.on('clientError', (err, socket) => socket.destroy());
server.listen(port, host, () => process.stdout.write(`LISTENING ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
