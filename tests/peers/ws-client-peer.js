// A Node `ws` client test peer. Connects to URL and prints one line per event:
//   "OPEN <protocol or -> <extensions or ->", "MESSAGE <text>", "BINARY <length>", "PONG <text>",
//   "CLOSE <code>", "REFUSED <status>" (the server answered the upgrade with an HTTP status),
//   "ECHO ok|bad <length>", "ERROR <message>".
// Reads commands from standard input, one per line:
//   "send TEXT", "ping TEXT", "close CODE", "terminate",
//   "echo N text|binary [FRAG]": sends N octets (in fragments of FRAG octets when given), waits
//   for the next message and says whether it came back the same.
//   node ws-client-peer.js URL [--protocols a,b] [--origin O] [--deflate JSON] [--no-pong]
//   [--show-pings] [--header "Name: value"]... [--ca FILE]
// --ca: the CA certificate (PEM) a wss:// server's certificate must chain to.
// --no-pong: pings are never answered (a client that hangs without closing).
// --show-pings: a received ping prints "PING <text>".
'use strict';
const readline = require('readline');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const url = args[0];
const opts = { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 };
let protocols;
let showPings = false;
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--protocols') protocols = args[++i].split(',');
  else if (args[i] === '--origin') opts.origin = args[++i];
  else if (args[i] === '--deflate') opts.perMessageDeflate = JSON.parse(args[++i]);
  else if (args[i] === '--no-pong') opts.autoPong = false;
  else if (args[i] === '--show-pings') showPings = true;
  else if (args[i] === '--ca') opts.ca = require('fs').readFileSync(args[++i]);
  else if (args[i] === '--header') {
    const h = args[++i];
    const colon = h.indexOf(':');
    opts.headers = opts.headers || {};
    opts.headers[h.slice(0, colon).trim()] = h.slice(colon + 1).trim();
  }
}
const out = (line) => process.stdout.write(line + '\n');
const ws = protocols ? new WebSocket(url, protocols, opts) : new WebSocket(url, opts);
let waiting = null;  // an echo being checked

function payload(n, text) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = text ? 97 + ((i * 7) % 26) : (i * 31 + 7) & 0xff;
  return b;
}

ws.on('unexpected-response', (req, res) => { out(`REFUSED ${res.statusCode}`); process.exit(0); });
ws.on('open', () => out(`OPEN ${ws.protocol || '-'} ${ws.extensions || '-'}`));
ws.on('message', (data, isBinary) => {
  if (waiting) {
    const w = waiting;
    waiting = null;
    out(`ECHO ${Buffer.compare(Buffer.from(data), w) === 0 ? 'ok' : 'bad'} ${w.length}`);
    return;
  }
  if (isBinary) out(`BINARY ${data.length}`);
  else out(`MESSAGE ${data.toString('utf8')}`);
});
ws.on('pong', (data) => out(`PONG ${data.toString('utf8')}`));
ws.on('ping', (data) => { if (showPings) out(`PING ${data.toString('utf8')}`); });
ws.on('close', (code) => { out(`CLOSE ${code}`); process.exit(0); });
ws.on('error', (e) => out(`ERROR ${e.message}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, ...rest] = line.split(' ');
  if (cmd === 'send') ws.send(rest.join(' '));
  else if (cmd === 'ping') ws.ping(rest.join(' '));
  else if (cmd === 'close') ws.close(Number(rest[0]));
  else if (cmd === 'terminate') ws.terminate();
  else if (cmd === 'echo') {
    const n = Number(rest[0]), text = rest[1] === 'text', frag = Number(rest[2] || 0);
    const data = payload(n, text);
    waiting = data;
    if (!frag || n <= frag) ws.send(data, { binary: !text });
    else for (let off = 0; off < n; off += frag)
      ws.send(data.subarray(off, Math.min(n, off + frag)), { binary: !text, fin: off + frag >= n });
  }
});
process.stdin.on('end', () => {});
