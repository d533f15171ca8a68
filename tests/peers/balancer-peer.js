// A scripted load balancer: answers every GET with the given body.
//   node balancer-peer.js --answer TEXT [--status N]
// Prints "LISTENING <port>" when ready and "QUERY <path>" for every request.
'use strict';
const http = require('http');
const args = process.argv.slice(2);
let answer = '', status = 200;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--answer') answer = args[++i];
  else if (args[i] === '--status') status = Number(args[++i]);
}
const server = http.createServer((req, res) => {
  process.stdout.write(`QUERY ${req.method} ${req.url}\n`);
  res.statusCode = status;
  res.setHeader('Content-Type', 'text/plain');
  res.end(answer);
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));
