// A broker-envelope peer on loopback (Node `ws`): accepts only the broker subprotocol token and
// speaks both envelope forms. Prints "LISTENING <port>" once it accepts connections.
//   node broker-peer.js --token TOKEN --names a,b [--port N]
// On a connection it sends, in this order: a text envelope with an empty name ("000" then
// "to the broker"), a text envelope for each name written in capitals ("to <name>"), and a
// binary envelope for each name ("bin <name>").
// Every envelope received is printed as "TEXT <raw text>" or "BINARY <name> <payload>" and
// answered in the same form and with the same name, the payload prefixed by "echo ". An
// envelope whose name is not one of --names is answered with "000unknown <name>"; a text that
// is no envelope with "000bad envelope".
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { port: 0, token: null, names: [] };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') opt.port = Number(args[++i]);
  else if (args[i] === '--token') opt.token = args[++i];
  else if (args[i] === '--names') opt.names = args[++i].split(',');
}

function textEnvelope(name, payload) {
  return String(name.length).padStart(3, '0') + name + payload;
}
function binaryEnvelope(name, payload) {
  const n = Buffer.from(name, 'latin1');
  return Buffer.concat([Buffer.from(String(n.length).padStart(10, '0')), n, Buffer.from(payload)]);
}
const known = (name) => opt.names.some((n) => n.toLowerCase() === name.toLowerCase());

const server = http.createServer((req, res) => { res.writeHead(426); res.end(); });
const wss = new WebSocketServer({
  server,
  handleProtocols: (offered) => (offered.has(opt.token) ? opt.token : false),
});

wss.on('connection', (ws) => {
  ws.send(textEnvelope('', 'to the broker'));
  for (const name of opt.names) ws.send(textEnvelope(name.toUpperCase(), 'to ' + name));
  for (const name of opt.names) ws.send(binaryEnvelope(name, 'bin ' + name), { binary: true });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString('utf8');
      process.stdout.write(`TEXT ${text}\n`);
      const m = /^(\d{3})/.exec(text);
      if (!m) { ws.send(textEnvelope('', 'bad envelope')); return; }
      const n = Number(m[1]);
      const name = text.slice(3, 3 + n);
      const payload = text.slice(3 + n);
      ws.send(known(name) ? textEnvelope(name, 'echo ' + payload) : textEnvelope('', 'unknown ' + name));
      return;
    }
    const head = data.subarray(0, 10).toString('latin1');
    if (!/^\d{10}$/.test(head)) { ws.send(textEnvelope('', 'bad envelope')); return; }
    const n = Number(head);
    const name = data.subarray(10, 10 + n).toString('latin1');
    const payload = data.subarray(10 + n).toString('latin1');
    process.stdout.write(`BINARY ${name} ${payload}\n`);
    ws.send(known(name) ? binaryEnvelope(name, 'echo ' + payload) : textEnvelope('', 'unknown ' + name),
            { binary: known(name) });
  });
});

server.listen(opt.port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
