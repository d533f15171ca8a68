// Static files over Node's `http` module, the peer of bench_server_static: each request reads
// its file from the folder (as a plain static handler does) and answers it with its length, on
// kept-alive connections. With --cache every file is read once at start and answered from memory
// (Node's HTTP layer alone, an upper bound for it). Prints "PORT <n>" once listening on
// 127.0.0.1.
//   node static-http-server.js FOLDER [--cache]
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2]);
const cache = new Map();
if (process.argv[3] === '--cache') {
  for (const name of fs.readdirSync(root)) cache.set(name, fs.readFileSync(path.join(root, name)));
}
const read = (name, done) => {
  if (cache.size) {
    const data = cache.get(name);
    done(data ? null : new Error('missing'), data);
  } else {
    fs.readFile(path.join(root, name), done);
  }
};
const server = http.createServer((req, res) => {
  const name = path.basename(decodeURIComponent(req.url.split('?')[0]));
  read(name, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Length': '0' });
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(data.length),
      'Cache-Control': 'no-cache',
    });
    res.end(data);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
