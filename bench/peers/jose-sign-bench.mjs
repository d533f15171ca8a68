// Signs JSON Web Tokens with npm jose for a time and prints "RATE <alg> <tokens per second>".
//   node jose-sign-bench.mjs KEYFILE SECONDS     KEYFILE: JSON {"HS":"secret","RS":"pem",...}
// Run with the working folder tests/peers, whose node_modules holds jose.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
const { SignJWT, importPKCS8 } = await import(
  pathToFileURL(path.join(process.cwd(), 'node_modules/jose/dist/webapi/index.js')).href);
const keys = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const seconds = Number(process.argv[3] || '1');
const algs = ['HS256', 'HS384', 'HS512', 'RS256', 'RS384', 'RS512', 'ES256', 'ES384', 'ES512'];
for (const alg of algs) {
  const fam = alg.slice(0, 2);
  const key = fam === 'HS' ? new TextEncoder().encode(keys.HS) : await importPKCS8(keys[alg], alg);
  const end = performance.now() + seconds * 1000;
  let n = 0;
  while (performance.now() < end) {
    await new SignJWT({ iss: 'qzv', sub: 'bench' }).setProtectedHeader({ alg, typ: 'JWT' })
      .setIssuedAt().setExpirationTime('1h').sign(key);
    n++;
  }
  process.stdout.write(`RATE ${alg} ${(n / seconds).toFixed(0)}\n`);
}
