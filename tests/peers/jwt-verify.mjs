// Verifies JSON Web Tokens with the independent `jose` library. Prints "LISTENING 0" when
// ready, then reads one JSON request per line on stdin:
//   {"alg":"RS256","key":"<PEM public key, or the HMAC secret>","token":"..."}
// and answers one line: "OK <protected header JSON> <payload JSON>" or "FAIL <reason>".
import { jwtVerify, importSPKI } from 'jose';
import readline from 'node:readline';

const rl = readline.createInterface({ input: process.stdin });
const queue = [];
let busy = false;
async function handle(line) {
  try {
    const req = JSON.parse(line);
    const key = req.alg.startsWith('HS') ? new TextEncoder().encode(req.key)
                                         : await importSPKI(req.key, req.alg);
    const { payload, protectedHeader } = await jwtVerify(req.token, key, { algorithms: [req.alg] });
    return `OK ${JSON.stringify(protectedHeader)} ${JSON.stringify(payload)}`;
  } catch (e) {
    return `FAIL ${String(e && e.message || e).replace(/\s+/g, ' ')}`;
  }
}
async function pump() {
  if (busy) return;
  busy = true;
  while (queue.length) process.stdout.write((await handle(queue.shift())) + '\n');
  busy = false;
}
rl.on('line', (l) => { queue.push(l); pump(); });
rl.on('close', () => { const t = setInterval(() => { if (!busy && !queue.length) { clearInterval(t); process.exit(0); } }, 10); });
process.stdout.write('LISTENING 0\n');
