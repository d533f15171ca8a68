// A WebSocket server on loopback that checks the client authentication methods and issues
// session tickets. Prints "LISTENING <port>" once it accepts connections.
//   node auth-peer.js [--user U] [--password P] [--token T] [--session-lines N] [--redirects R]
// HTTP GET /qzv/req/auth/session/<user>/<password> (percent-decoded): with the right
// credentials answers a new ticket, "permessage-deflate" and "chat" on three lines (only the
// first N lines with --session-lines N); otherwise 401. Every such request prints
// "SESSION <target as received>". With --redirects R the session request is first sent on
// R times with 302 to the same path, a query "?hop=<n>" counting the hops.
// Upgrade: accepted whatever the credentials; the server's first message says what it found:
//   "AUTH url=<ok|bad|-> session=<ok|bad|-> basic=<ok|bad|-> token=<ok|bad|-> auths=<n> path=<path>"
// where "-" means the method was not used and auths counts the Authorization lines.
'use strict';
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { user: 'user', password: 'password', token: 'token', sessionLines: 3, redirects: 0 };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--user') opt.user = args[++i];
  else if (args[i] === '--password') opt.password = args[++i];
  else if (args[i] === '--token') opt.token = args[++i];
  else if (args[i] === '--session-lines') opt.sessionLines = Number(args[++i]);
  else if (args[i] === '--redirects') opt.redirects = Number(args[++i]);
}

const tickets = new Set();

function decodeSegments(rest) {
  const parts = rest.split('/');
  if (parts.length !== 2) return null;
  try {
    return parts.map(decodeURIComponent);
  } catch (e) {
    return null;
  }
}

const server = http.createServer((req, res) => {
  const prefix = '/qzv/req/auth/session/';
  process.stdout.write(`SESSION ${req.url}\n`);
  let path = req.url;
  if (path.startsWith('http://')) path = path.substring(path.indexOf('/', 7));
  if (req.method !== 'GET' || !path.startsWith(prefix)) { res.writeHead(404); res.end(); return; }
  const q = path.indexOf('?');
  const hop = q < 0 ? 0 : Number(new URLSearchParams(path.substring(q + 1)).get('hop') || 0);
  if (q >= 0) path = path.substring(0, q);
  if (hop < opt.redirects) {
    res.writeHead(302, { Location: `${path}?hop=${hop + 1}` });
    res.end();
    return;
  }
  const creds = decodeSegments(path.substring(prefix.length));
  if (!creds || creds[0] !== opt.user || creds[1] !== opt.password) {
    res.writeHead(401, { 'Content-Type': 'text/plain' });
    res.end('no');
    return;
  }
  const ticket = crypto.randomBytes(12).toString('hex');
  tickets.add(ticket);
  const lines = [ticket, 'permessage-deflate', 'chat'].slice(0, opt.sessionLines);
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end(lines.join('\r\n') + '\r\n');
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const path = req.url;
  let url = '-';
  let session = '-';
  if (path.startsWith('/qzv/auth/url/')) {
    const creds = decodeSegments(path.substring('/qzv/auth/url/'.length));
    url = creds && creds[0] === opt.user && creds[1] === opt.password ? 'ok' : 'bad';
  } else if (path.startsWith('/qzv/auth/session/')) {
    session = tickets.has(decodeURIComponent(path.substring('/qzv/auth/session/'.length))) ? 'ok' : 'bad';
  }
  let basic = '-';
  let token = '-';
  let auths = 0;
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() !== 'authorization') continue;
    auths++;
    const v = req.rawHeaders[i + 1];
    if (v.startsWith('Basic ')) {
      const want = Buffer.from(`${opt.user}:${opt.password}`, 'latin1').toString('base64');
      basic = v.substring(6) === want ? 'ok' : 'bad';
    } else {
      token = v === `Bearer ${opt.token}` ? 'ok' : 'bad';
    }
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.send(`AUTH url=${url} session=${session} basic=${basic} token=${token} auths=${auths} path=${path}`);
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
