// Peer figure for the client echo benchmark: the Node `ws` client sends N messages of SIZE
// bytes one at a time to an echo server and waits for each echo. Prints one line:
// "node-ws size=<SIZE> n=<N> msgs_per_sec=<r> median_rtt_us=<m>".
//   node ws-client-bench.js URL SIZE N [binary]
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules', 'ws'));
const [url, sizeArg, nArg, mode] = process.argv.slice(2);
const size = Number(sizeArg || 64), n = Number(nArg || 1000);
const binary = mode === 'binary';
const payload = binary ? Buffer.alloc(size, 0x61) : 'a'.repeat(size);
const ws = new WebSocket(url, { perMessageDeflate: false });
const rtts = [];
ws.on('open', () => {
  let i = 0, sent = 0n;
  const t0 = process.hrtime.bigint();
  const next = () => { sent = process.hrtime.bigint(); ws.send(payload, { binary }); };
  ws.on('message', () => {
    rtts.push(Number(process.hrtime.bigint() - sent) / 1000);
    if (++i === n) {
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;
      rtts.sort((a, b) => a - b);
      console.log(`node-ws size=${size} n=${n} msgs_per_sec=${(n / secs).toFixed(0)} median_rtt_us=${rtts[n >> 1].toFixed(1)}`);
      ws.close(); process.exit(0);
    } else next();
  });
  next();
});
ws.on('error', (e) => { console.error(e.message); process.exit(1); });
