// A tiny STOMP-over-WebSocket server (Node `ws`) on loopback, for the paths a real broker does
// not show (RabbitMQ sends no RECEIPT for DISCONNECT). Prints "LISTENING <port>" once it
// accepts connections, then one line "FRAME <json text>" per frame it receives.
//   node stomp-peer.js [--port N] [--host 127.0.0.1] [--stomp-version 1.2]
// Behaviour: accepts v12.stomp, v11.stomp or v10.stomp (the first offered); answers CONNECT or
// STOMP with CONNECTED (naming the --stomp-version given, 1.2 by default); answers every frame carrying "receipt" with RECEIPT; SUBSCRIBE and
// UNSUBSCRIBE keep subscriptions; SEND is delivered as MESSAGE to every subscription of its
// destination (any connection); DISCONNECT is answered with its RECEIPT, then the connection
// is closed with 1000. A lone LF is a heart-beat and is ignored. A SEND whose destination
// begins with "/raw/" is not delivered: its body, followed by NUL and LF, goes back to the
// sender as one text message (a frame no broker would send, scripted by the test). When a
// connection ends it prints "CLOSED <code>": the code of the client's close frame (1005 for one
// without a code, 1006 when the client sent none).
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { port: 0, host: '127.0.0.1', stompVersion: '1.2' };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') opt.port = Number(args[++i]);
  else if (args[i] === '--host') opt.host = args[++i];
  else if (args[i] === '--stomp-version') opt.stompVersion = args[++i];
}

const names = ['v12.stomp', 'v11.stomp', 'v10.stomp'];
const server = http.createServer((req, res) => { res.writeHead(426); res.end(); });
const wss = new WebSocketServer({
  server,
  perMessageDeflate: false,
  handleProtocols: (offered) => { for (const p of offered) if (names.includes(p)) return p; return false; },
});

let sessions = 0, messages = 0;
const subscriptions = []; // { ws, id, destination }

function frame(command, headers, body = '') {
  let text = command + '\n';
  for (const [k, v] of Object.entries(headers)) text += `${k}:${v}\n`;
  return text + '\n' + body + '\0\n';
}

// Splits one text message into frames: { command, headers, body }.
function parseFrames(text) {
  const frames = [];
  let pos = 0;
  while (pos < text.length) {
    while (pos < text.length && (text[pos] === '\n' || text[pos] === '\r')) pos++;  // heart-beats
    if (pos >= text.length) break;
    const end = text.indexOf('\0', pos);
    if (end < 0) break;
    const raw = text.slice(pos, end);
    pos = end + 1;
    const sep = raw.search(/\r?\n\r?\n/);
    const head = sep < 0 ? raw : raw.slice(0, sep);
    const body = sep < 0 ? '' : raw.slice(raw.indexOf('\n', raw.indexOf('\n', sep) + 1) + 1);
    const lines = head.split(/\r?\n/);
    const headers = {};
    for (const l of lines.slice(1)) {
      const c = l.indexOf(':');
      if (c > 0 && !(l.slice(0, c) in headers)) headers[l.slice(0, c)] = l.slice(c + 1);
    }
    frames.push({ command: lines[0], headers, body, raw: text.slice(pos - raw.length - 1, pos) });
  }
  return frames;
}

wss.on('connection', (ws) => {
  const session = `peer-session-${++sessions}`;
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    for (const f of parseFrames(text)) {
      process.stdout.write(`FRAME ${JSON.stringify(f.raw)}\n`);
      const receipt = f.headers.receipt;
      switch (f.command) {
        case 'CONNECT':
        case 'STOMP':
          ws.send(frame('CONNECTED', { version: opt.stompVersion, server: 'stomp-peer/1.0', session,
                                       'heart-beat': '0,0' }));
          break;
        case 'SUBSCRIBE':
          subscriptions.push({ ws, id: f.headers.id, destination: f.headers.destination });
          break;
        case 'UNSUBSCRIBE': {
          const i = subscriptions.findIndex((s) => s.ws === ws && s.id === f.headers.id);
          if (i >= 0) subscriptions.splice(i, 1);
          break;
        }
        case 'SEND':
          if ((f.headers.destination || '').startsWith('/raw/')) {
            ws.send(f.body + '\0\n');
            break;
          }
          for (const s of subscriptions) {
            if (s.destination !== f.headers.destination || s.ws.readyState !== 1) continue;
            s.ws.send(frame('MESSAGE', {
              destination: s.destination, 'message-id': `m-${++messages}`, subscription: s.id,
              'content-type': f.headers['content-type'] || 'text/plain',
              'content-length': Buffer.byteLength(f.body, 'utf8') }, f.body));
          }
          break;
      }
      if (receipt !== undefined) ws.send(frame('RECEIPT', { 'receipt-id': receipt }));
      if (f.command === 'DISCONNECT') {
        ws.close(1000, 'bye');
        return;
      }
    }
  });
  ws.on('close', (code) => {
    process.stdout.write(`CLOSED ${code}\n`);
    for (let i = subscriptions.length - 1; i >= 0; i--) if (subscriptions[i].ws === ws) subscriptions.splice(i, 1);
  });
  ws.on('error', () => {});
});

server.listen(opt.port, opt.host, () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
