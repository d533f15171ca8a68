// A Node `ws` test peer on loopback. Prints "LISTENING <port>" once it accepts connections.
//   node ws-peer.js [--port N] [--host 127.0.0.1] [--protocols a,b] [--deflate] [--no-pong]
//                   [--close-on-connect CODE[:reason]] [--tls CERT KEY] [--client-ca CA]
//                   [--report-close] [--report-messages] [--stomp-connected]
//                   [--deflate-opts JSON]
// --report-close prints "CLOSED <code>" when a connection ends: the code of the close frame the
// client sent (1005 for one without a code), or 1006 when the client sent none.
// --report-messages prints "MESSAGE <octets>" for every message received. --stomp-connected
// answers a text message that is a STOMP CONNECT (or STOMP) frame with CONNECTED (version 1.2,
// no heart-beats) instead of echoing it, so that a STOMP client's login ends at once.
// Behaviour: echoes every text and binary message as it came. A text message that starts with
// "!" is a command instead: "!close CODE REASON", "!terminate", "!ping TEXT", "!send TEXT",
// "!sendfrag A|B|C" (one message in fragments), "!count" (answers with messages received),
// "!ext" (answers with the negotiated extensions), "!repeat N" (sends N letters "a"),
// "!stall" (prints "STALLED", stops reading from the socket for good and pings every 20 ms: a
// peer whose receive window fills while it still expects answers). --deflate-opts enables permessage-deflate with
// the given `ws` options (e.g. {"serverMaxWindowBits":10,"threshold":0}).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { port: 0, host: '127.0.0.1', protocols: null, deflate: false, pong: true,
              closeOnConnect: null, tls: null, clientCa: null, reportClose: false,
              reportMessages: false, stompConnected: false };
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--port') opt.port = Number(args[++i]);
  else if (a === '--host') opt.host = args[++i];
  else if (a === '--protocols') opt.protocols = args[++i].split(',');
  else if (a === '--deflate') opt.deflate = true;
  else if (a === '--no-pong') opt.pong = false;
  else if (a === '--close-on-connect') opt.closeOnConnect = args[++i];
  else if (a === '--tls') opt.tls = { cert: args[++i], key: args[++i] };
  else if (a === '--client-ca') opt.clientCa = args[++i];
  else if (a === '--report-close') opt.reportClose = true;
  else if (a === '--report-messages') opt.reportMessages = true;
  else if (a === '--stomp-connected') opt.stompConnected = true;
  else if (a === '--deflate-opts') opt.deflate = JSON.parse(args[++i]);
}

let server;
if (opt.tls) {
  const tlsOpts = { cert: fs.readFileSync(opt.tls.cert), key: fs.readFileSync(opt.tls.key) };
  if (opt.clientCa) { tlsOpts.ca = fs.readFileSync(opt.clientCa); tlsOpts.requestCert = true; tlsOpts.rejectUnauthorized = true; }
  server = https.createServer(tlsOpts);
} else {
  server = http.createServer((req, res) => { res.writeHead(426); res.end('upgrade required'); });
}

const wss = new WebSocketServer({
  server,
  autoPong: opt.pong,
  perMessageDeflate: opt.deflate,
  maxPayload: 512 * 1024 * 1024,
  handleProtocols: opt.protocols
    ? (offered) => { for (const p of offered) if (opt.protocols.includes(p)) return p; return false; }
    : undefined,
});

wss.on('connection', (ws, req) => {
  let count = 0;
  if (opt.reportClose) ws.on('close', (code) => process.stdout.write(`CLOSED ${code}\n`));
  if (opt.closeOnConnect) {
    const [code, reason] = opt.closeOnConnect.split(':');
    ws.close(Number(code), reason || '');
    return;
  }
  ws.on('message', (data, isBinary) => {
    count++;
    if (opt.reportMessages) process.stdout.write(`MESSAGE ${data.length}\n`);
    if (!isBinary) {
      const text = data.toString('utf8');
      if (opt.stompConnected && /^(CONNECT|STOMP)\r?\n/.test(text)) {
        ws.send('CONNECTED\nversion:1.2\nheart-beat:0,0\n\n\0');
        return;
      }
      if (text.startsWith('!')) {
        const sp = text.indexOf(' ');
        const cmd = sp < 0 ? text : text.slice(0, sp);
        const rest = sp < 0 ? '' : text.slice(sp + 1);
        if (cmd === '!close') {
          const sp2 = rest.indexOf(' ');
          const code = Number(sp2 < 0 ? rest : rest.slice(0, sp2));
          ws.close(code, sp2 < 0 ? '' : rest.slice(sp2 + 1));
        } else if (cmd === '!terminate') ws.terminate();
        else if (cmd === '!ping') ws.ping(rest);
        else if (cmd === '!send') ws.send(rest);
        else if (cmd === '!sendfrag') {
          const parts = rest.split('|');
          parts.forEach((p, idx) => ws.send(p, { fin: idx === parts.length - 1 }));
        } else if (cmd === '!count') ws.send(String(count - 1));
        else if (cmd === '!headers') ws.send(JSON.stringify(req.headers));
        else if (cmd === '!ext') ws.send(ws.extensions || 'none');
        else if (cmd === '!repeat') ws.send('a'.repeat(Number(rest)));
        else if (cmd === '!stall') {
          process.stdout.write('STALLED\n');
          ws._socket.pause();
          const timer = setInterval(() => { try { ws.ping('stall'); } catch (e) {} }, 20);
          ws._socket.on('close', () => clearInterval(timer));
        }
        return;
      }
    }
    ws.send(data, { binary: isBinary });
  });
  ws.on('error', () => {});
});

server.listen(opt.port, opt.host, () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
