// A SOCKS 4 / 4A proxy on loopback (Node `net`), for the tunnel tests. Prints "LISTENING <port>"
// once it accepts connections, then "CONNECT <user id> <host>:<port>" for every tunnel it opens
// (the host as the client sent it: a name for SOCKS 4A, a dotted address for SOCKS 4).
//   node socks4a-peer.js [--port N] [--user ID]
// --user: refuse (reply 0x5D) a request whose user id is not ID.
'use strict';
const net = require('net');

const args = process.argv.slice(2);
const opt = { port: 0, user: null };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') opt.port = Number(args[++i]);
  else if (args[i] === '--user') opt.user = args[++i];
}

function reply(sock, code) {
  sock.write(Buffer.from([0, code, 0, 0, 0, 0, 0, 0]));
}

const server = net.createServer((client) => {
  let buf = Buffer.alloc(0);
  const onData = (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    if (buf.length > 1024) { client.destroy(); return; }
    if (buf.length < 9) return;
    if (buf[0] !== 4 || buf[1] !== 1) { reply(client, 0x5B); client.end(); return; }
    const port = buf.readUInt16BE(2);
    const ip = buf.subarray(4, 8);
    const userEnd = buf.indexOf(0, 8);
    if (userEnd < 0) return;
    const user = buf.subarray(8, userEnd).toString('latin1');
    let host;
    let rest;
    if (ip[0] === 0 && ip[1] === 0 && ip[2] === 0 && ip[3] !== 0) {
      const hostEnd = buf.indexOf(0, userEnd + 1);
      if (hostEnd < 0) return;
      host = buf.subarray(userEnd + 1, hostEnd).toString('latin1');
      rest = buf.subarray(hostEnd + 1);
    } else {
      host = Array.from(ip).join('.');
      rest = buf.subarray(userEnd + 1);
    }
    client.removeListener('data', onData);
    if (opt.user !== null && user !== opt.user) { reply(client, 0x5D); client.end(); return; }
    const target = net.connect({ host, port }, () => {
      process.stdout.write(`CONNECT ${user} ${host}:${port}\n`);
      reply(client, 0x5A);
      if (rest.length) target.write(rest);
      client.pipe(target);
      target.pipe(client);
    });
    target.on('error', () => { reply(client, 0x5B); client.end(); });
    client.on('error', () => target.destroy());
    client.on('close', () => target.destroy());
  };
  client.on('data', onData);
  client.on('error', () => {});
});

server.listen(opt.port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
