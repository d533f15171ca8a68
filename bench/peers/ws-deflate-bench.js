// Peer figure for the compression benchmark: Node `ws`'s permessage-deflate compressing the
// messages of one corpus file, at level 1 with context takeover, one message after another as
// `ws` does for one connection. Prints one line:
// "node-ws kind=<K> size=<S> n=<N> bytes_out=<B> mb_per_sec=<r> cpu_ms=<c>".
//   node ws-deflate-bench.js FILE KIND SIZE N
'use strict';
const fs = require('fs');
const path = require('path');
const PerMessageDeflate = require(path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules',
                                            'ws', 'lib', 'permessage-deflate'));
const [file, kind, sizeArg, nArg] = process.argv.slice(2);
const size = Number(sizeArg), n = Number(nArg);
const corpus = fs.readFileSync(file);
const pmd = new PerMessageDeflate({ zlibDeflateOptions: { level: 1 }, threshold: 0 }, true, 0);
pmd.accept([{}]);
let out = 0, i = 0;
const cpu0 = process.cpuUsage();
const t0 = process.hrtime.bigint();
const next = () => {
  if (i === n) {
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    process.stdout.write(`node-ws kind=${kind} size=${size} n=${n} bytes_out=${out} ` +
                         `mb_per_sec=${(size * n / secs / 1e6).toFixed(1)} ` +
                         `cpu_ms=${((cpu.user + cpu.system) / 1000).toFixed(0)}\n`);
    pmd.cleanup();
    return;
  }
  const off = (i * size) % (corpus.length - size + 1);
  pmd.compress(corpus.subarray(off, off + size), true, (err, data) => {
    if (err) throw err;
    out += data.length;
    i++;
    next();
  });
};
next();
