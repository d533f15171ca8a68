// GET round trips on one keep-alive connection with Node's http client; prints "RATE <per second>".
//   node http-get-bench.js URL COUNT
'use strict';
const http = require('http');
const [url, count] = [process.argv[2], Number(process.argv[3])];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let done = 0;
const start = process.hrtime.bigint();
function one() {
  http.get(url, { agent }, (res) => {
    res.resume();
    res.on('end', () => {
      if (++done < count) return one();
      const s = Number(process.hrtime.bigint() - start) / 1e9;
      process.stdout.write(`RATE ${(count / s).toFixed(0)}\n`);
      agent.destroy();
    });
  });
}
one();
