// A scripted HTTP/1.1 server for the HTTP client's tests. Prints "LISTENING <port>" when ready.
//   node http-server-peer.js [--tls CERT KEY]
// Every answer carries X-Conn: <number of the TCP connection>, so a test sees reuse.
//   /hello                 200 "hello" (Content-Length, keep-alive)
//   /hello-then-close      200 "hello" announced as keep-alive, then the server closes the socket
//   /chunked               200 chunked in pieces, with a trailer
//   /until-close           200 without length, the body ends when the server closes
//   /redirect?code=N&to=U  N with Location: U
//   /loop                  302 to itself
//   /echo                  200 JSON {method, url, authorization, extra, body, contentType}
//   /big?n=N               200 with N bytes (Content-Length)
//   /big-chunked?n=N       200 with N bytes, chunked
//   /big-header            200 with 100 KiB of header lines
//   /status?code=N         N with body "error body N"
//   /silent                never answers
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const args = process.argv.slice(2);
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}
let connections = 0;
function handler(req, res) {
  const url = new URL(req.url, 'http://x');
  const conn = req.socket.qzvConn;
  const raw = (text) => { req.socket.write(text); };
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const p = url.pathname;
    res.setHeader('X-Conn', String(conn));
    if (p === '/hello') {
      res.setHeader('Content-Length', '5');
      res.end('hello');
    } else if (p === '/hello-then-close') {
      raw(`HTTP/1.1 200 OK\r\nX-Conn: ${conn}\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello`);
      req.socket.end();
    } else if (p === '/chunked') {
      // Node frames the pieces as chunks itself (no length given), with a trailer at the end.
      res.setHeader('Trailer', 'X-Trailer');
      res.write('hello');
      setTimeout(() => { res.write(' '); res.addTrailers({ 'X-Trailer': 't' }); res.end('chunks'); }, 5);
    } else if (p === '/until-close') {
      raw(`HTTP/1.1 200 OK\r\nX-Conn: ${conn}\r\n\r\nuntil `);
      setTimeout(() => { req.socket.end('the close'); }, 5);
    } else if (p === '/redirect') {
      res.statusCode = Number(url.searchParams.get('code'));
      res.setHeader('Location', url.searchParams.get('to'));
      res.end();
    } else if (p === '/loop') {
      res.statusCode = 302;
      res.setHeader('Location', '/loop');
      res.end();
    } else if (p === '/echo') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ method: req.method, url: req.url,
        authorization: req.headers['authorization'] || '', extra: req.headers['authorization-extra'] || '',
        contentType: req.headers['content-type'] || '', userAgent: req.headers['user-agent'] || '',
        forwardedFor: req.headers['x-forwarded-for'] || '', forwardedHost: req.headers['x-forwarded-host'] || '',
        custom: req.headers['x-custom'] || '', body }));
    } else if (p === '/big') {
      const n = Number(url.searchParams.get('n'));
      res.setHeader('Content-Length', String(n));
      res.end(Buffer.alloc(n, 'b'));
    } else if (p === '/big-chunked') {
      const n = Number(url.searchParams.get('n'));
      let sent = 0;
      const pump = () => {
        while (sent < n) {
          const k = Math.min(16384, n - sent);
          sent += k;
          if (!res.write(Buffer.alloc(k, 'c'))) { res.once('drain', pump); return; }
        }
        res.end();
      };
      pump();
    } else if (p === '/big-header') {
      let h = `HTTP/1.1 200 OK\r\nX-Conn: ${conn}\r\n`;
      for (let i = 0; i < 100; i++) h += `X-Filler-${i}: ${'a'.repeat(1024)}\r\n`;
      req.socket.on('error', () => {});
      raw(h + 'Content-Length: 0\r\n\r\n');
    } else if (p === '/status') {
      res.statusCode = Number(url.searchParams.get('code'));
      res.end(`error body ${res.statusCode}`);
    } else if (p === '/silent') {
      // never answer
    } else {
      res.statusCode = 404;
      res.end('no such path');
    }
  });
}
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
server.maxHeaderSize = 64 * 1024;
server.on(tls ? 'secureConnection' : 'connection', (s) => { s.qzvConn = ++connections; s.on('error', () => {}); });
server.listen(0, '127.0.0.1', () => { process.stdout.write(`LISTENING ${server.address().port}\n`); });
