// A TCP relay on loopback that puts faults between clients and their servers, on command.
//   node fault-relay.js TARGET_PORT [TARGET_PORT ...]
// For each target it listens on 127.0.0.1, port 0, and prints "LISTENING <index> <port>"; every
// accepted connection is joined to 127.0.0.1:TARGET_PORT of its listener. When all are ready it
// prints "READY".
// Commands, one per line on standard input; each applies to every open connection and is
// answered with "OK <command>" once in force:
//   drop            closes both sides of every connection at once (RST to both)
//   stall MS        forwards nothing in either direction for MS ms, then goes on with what waited
//   slow BPS MS     forwards at most BPS octets per second in each direction for MS ms
//   cut             ends every connection in the middle of what it carries next: the first half
//                   of the next chunk in either direction is forwarded, then both sides are reset
//   count           answers "COUNT <open connections>"
// A connection that ends on either side is closed on the other. Stop it by closing stdin or
// by its PID.
'use strict';
const net = require('net');
const readline = require('readline');

const targets = process.argv.slice(2).map(Number);
if (!targets.length || targets.some((p) => !(p > 0 && p < 65536))) {
  process.stderr.write('usage: node fault-relay.js TARGET_PORT [TARGET_PORT ...]\n');
  process.exit(2);
}
const say = (line) => process.stdout.write(line + '\n');
const pairs = new Set();
let stallUntil = 0;   // Date.now() before which nothing moves
let slowUntil = 0;    // Date.now() before which the rate below holds
let slowRate = 0;     // octets per second while slowed
let cutArmed = false; // the next chunk of any connection is cut in half

function now() { return Date.now(); }

// One direction of a pair: a queue of chunks let out under the current fault.
class Pipe {
  constructor(pair, from, to) {
    this.pair = pair; this.from = from; this.to = to;
    this.queue = []; this.timer = null; this.budgetAt = now(); this.budget = 0;
    from.on('data', (d) => { this.queue.push(d); this.pump(); });
  }
  schedule(ms) {
    if (this.timer) return;
    this.timer = setTimeout(() => { this.timer = null; this.pump(); }, Math.max(1, ms));
  }
  pump() {
    if (this.pair.closed) return;
    while (this.queue.length) {
      const t = now();
      if (t < stallUntil) { this.schedule(stallUntil - t); break; }
      let chunk = this.queue[0];
      if (cutArmed) {
        cutArmed = false;
        const half = Math.max(1, chunk.length >> 1);
        this.to.write(chunk.subarray(0, half), () => this.pair.reset());
        this.queue = [];
        say('CUT ' + half + '/' + chunk.length);
        return;
      }
      if (t < slowUntil) {
        // Token bucket of at most 1/20 s of the rate, refilled by elapsed time.
        const cap = Math.max(1, Math.floor(slowRate / 20));
        this.budget = Math.min(cap, this.budget + ((t - this.budgetAt) * slowRate) / 1000);
        this.budgetAt = t;
        if (this.budget < 1) { this.schedule(Math.ceil((1000 * (1 - this.budget)) / slowRate)); break; }
        const n = Math.min(chunk.length, Math.floor(this.budget));
        this.budget -= n;
        if (n < chunk.length) { this.queue[0] = chunk.subarray(n); chunk = chunk.subarray(0, n); }
        else this.queue.shift();
      } else {
        this.queue.shift();
        this.budgetAt = t; this.budget = 0;
      }
      // Back-pressure: while the receiving side does not take more, stop reading the sender.
      if (!this.to.write(chunk)) {
        this.from.pause();
        this.to.once('drain', () => { this.from.resume(); this.pump(); });
      }
    }
  }
}

class Pair {
  constructor(client, target) {
    this.closed = false;
    this.client = client;
    this.server = net.connect({ host: '127.0.0.1', port: target });
    for (const s of [client, this.server]) {
      s.setNoDelay(true);
      s.on('error', () => this.reset());
      s.on('end', () => this.end());
      s.on('close', () => this.reset());
    }
    this.up = new Pipe(this, client, this.server);
    this.down = new Pipe(this, this.server, client);
    pairs.add(this);
  }
  end() {
    if (this.closed) return;
    this.closed = true;
    pairs.delete(this);
    this.client.end(); this.server.end();
    setTimeout(() => this.reset(), 2000).unref();
  }
  reset() {
    this.closed = true;
    pairs.delete(this);
    for (const s of [this.client, this.server]) {
      if (!s.destroyed) {
        if (typeof s.resetAndDestroy === 'function' && s.readyState === 'open') s.resetAndDestroy();
        else s.destroy();
      }
    }
  }
  pump() { this.up.pump(); this.down.pump(); }
}

let ready = 0;
targets.forEach((target, index) => {
  const server = net.createServer((client) => new Pair(client, target));
  server.listen(0, '127.0.0.1', () => {
    say(`LISTENING ${index} ${server.address().port}`);
    if (++ready === targets.length) say('READY');
  });
});

const wakeAll = () => { for (const p of pairs) p.pump(); };
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, a, b] = line.trim().split(/\s+/);
  const t = now();
  switch (cmd) {
    case 'drop': for (const p of [...pairs]) p.reset(); break;
    case 'stall': stallUntil = t + Number(a); setTimeout(wakeAll, Number(a) + 1); break;
    case 'slow':
      slowRate = Math.max(1, Number(a)); slowUntil = t + Number(b);
      setTimeout(wakeAll, Number(b) + 1);
      break;
    case 'cut': cutArmed = true; break;
    case 'count': say('COUNT ' + pairs.size); return;
    case '': return;
    default: say('UNKNOWN ' + line); return;
  }
  say('OK ' + line.trim());
}).on('close', () => process.exit(0));
