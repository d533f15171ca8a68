// Node `ws` clients presenting bearer JWTs signed by the independent `jose` library: one
// upgrade per case, each printed as one line
//   CASE <name> <token> open <first message>    (the peer sent "who" and got its answer)
//   CASE <name> <token> refused <HTTP status>
// then "DONE".
//   node jwt-client-peer.mjs --url ws://127.0.0.1:PORT/ --alg HS256|RS256|ES256|... --key FILE
//        --other FILE --public FILE --rsa FILE [--iss ISS] [--aud AUD]
// --key: the right signing key (HS: the secret's text; else a PKCS#8 PEM private key);
// --other: another key of the same kind; --public: the right key's public PEM (the HMAC secret
// of the algorithm-confusion case); --rsa: an RSA PKCS#8 key (an RS256 token for an HS server).
import WebSocket from 'ws';
import { SignJWT, UnsecuredJWT, importPKCS8 } from 'jose';
import fs from 'node:fs';

const opt = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];
const alg = opt.alg;
const hs = alg.startsWith('HS');
const keyOf = async (file, a) => {
  const text = fs.readFileSync(file, 'utf8');
  return a.startsWith('HS') ? new TextEncoder().encode(text) : importPKCS8(text, a);
};
const right = await keyOf(opt.key, alg);
const other = await keyOf(opt.other, alg);
const now = Math.floor(Date.now() / 1000);

function claims(extra = {}) {
  const c = { sub: 'alice', exp: now + 300, iat: now, ...extra };
  if (opt.iss && !('iss' in extra)) c.iss = opt.iss;
  if (opt.aud && !('aud' in extra)) c.aud = opt.aud;
  for (const k of Object.keys(c)) if (c[k] === undefined) delete c[k];
  return c;
}
const sign = (c, key, a = alg) => new SignJWT(c).setProtectedHeader({ alg: a, typ: 'JWT' }).sign(key);

const cases = [
  ['good', () => sign(claims(), right)],
  ['within-leeway', () => sign(claims({ exp: now - 5 }), right)],
  ['audience-list', () => sign(claims(opt.aud ? { aud: ['someone-else', opt.aud] } : {}), right)],
  ['wrong-key', () => sign(claims(), other)],
  ['expired', () => sign(claims({ exp: now - 120 }), right)],
  ['not-yet-valid', () => sign(claims({ nbf: now + 120 }), right)],
  ['no-expiry', () => sign(claims({ exp: undefined }), right)],
  ['alg-none', async () => new UnsecuredJWT(claims()).encode()],
  ['wrong-issuer', () => sign(claims({ iss: 'https://intruder.example' }), right)],
  ['wrong-audience', () => sign(claims({ aud: 'another-service' }), right)],
  // Algorithm confusion: an HS server given an RS token, an RS/ES server given an HS token
  // whose HMAC key is the public key text the server holds.
  ['alg-switched', async () => hs
    ? sign(claims(), await importPKCS8(fs.readFileSync(opt.rsa, 'utf8'), 'RS256'), 'RS256')
    : sign(claims(), new TextEncoder().encode(fs.readFileSync(opt.public, 'utf8')), 'HS256')],
];

function attempt(token) {
  return new Promise((resolve) => {
    const ws = new WebSocket(opt.url, { headers: { Authorization: `Bearer ${token}` } });
    ws.on('unexpected-response', (req, res) => { resolve(`refused ${res.statusCode}`); req.destroy(); });
    ws.on('open', () => ws.send('who'));
    ws.on('message', (d) => { resolve(`open ${d}`); ws.close(); });
    ws.on('error', (e) => resolve(`refused ${String(e.message).replace(/\s+/g, '_')}`));
  });
}

for (const [name, make] of cases) {
  const token = await make();
  process.stdout.write(`CASE ${name} ${token} ${await attempt(token)}\n`);
}
process.stdout.write('DONE\n');
