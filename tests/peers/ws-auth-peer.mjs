// A Node `ws` server that admits only upgrade requests with a valid bearer token, checked by
// the independent `jose` library. Prints "LISTENING <port>" when ready, then "AUTH OK <sub>" or
// "AUTH FAIL <reason>" per upgrade request. An admitted client gets "sub:<sub>" as its first
// message.
//   node ws-auth-peer.mjs --hs256 SECRET
//   node ws-auth-peer.mjs --jwks URL --ca CAFILE      (keys of an authorization server)
import { WebSocketServer } from 'ws';
import { jwtVerify, importJWK } from 'jose';
import https from 'node:https';
import fs from 'node:fs';

const args = process.argv.slice(2);
let secret = null, jwks = null, ca = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--hs256') secret = new TextEncoder().encode(args[++i]);
  else if (args[i] === '--jwks') jwks = args[++i];
  else if (args[i] === '--ca') ca = fs.readFileSync(args[++i]);
}
function fetchJSON(url) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      let d = '';
      res.on('data', (c) => { d += c; });
      res.on('end', () => { try { resolve(JSON.parse(d)); } catch (e) { reject(e); } });
    }).on('error', reject);
  });
}
async function verify(token) {
  if (secret) return (await jwtVerify(token, secret, { algorithms: ['HS256'] })).payload;
  const { keys } = await fetchJSON(jwks);
  const { protectedHeader } = await import('jose').then((j) => ({ protectedHeader: j.decodeProtectedHeader(token) }));
  const jwk = keys.find((k) => k.kid === protectedHeader.kid) || keys[0];
  return (await jwtVerify(token, await importJWK(jwk, protectedHeader.alg))).payload;
}
const wss = new WebSocketServer({
  host: '127.0.0.1', port: 0,
  verifyClient: (info, done) => {
    const h = info.req.headers['authorization'] || '';
    const m = /^Bearer (.+)$/.exec(h);
    if (!m) { process.stdout.write('AUTH FAIL no bearer token\n'); done(false, 401); return; }
    verify(m[1]).then((p) => {
      info.req.qzvSub = String(p.sub);
      process.stdout.write(`AUTH OK ${p.sub}\n`);
      done(true);
    }, (e) => { process.stdout.write(`AUTH FAIL ${String(e.message).replace(/\s+/g, ' ')}\n`); done(false, 401); });
  },
});
wss.on('connection', (ws, req) => { ws.send(`sub:${req.qzvSub}`); ws.on('message', (d) => ws.send(d)); });
wss.on('listening', () => process.stdout.write(`LISTENING ${wss.address().port}\n`));
