// Peer figure for the STOMP throughput benchmark: a STOMP-over-WebSocket client (@stomp/stompjs
// on Node `ws`) publishes N messages of SIZE bytes to a topic it is subscribed to, through the
// broker, and counts them back, with at most WINDOW messages published and not yet received
// (the same bound as the other side of the benchmark). Prints one line:
//   "stompjs size=<SIZE> n=<N> window=<W> secs=<s> msgs_per_sec=<r> cpu_secs=<c> cpu_us_per_msg=<u>"
// where cpu is this process's user+system time over the measured period. The WebSocket does not
// offer compression (Node `ws` offers permessage-deflate unless told not to, and the broker takes
// it): the other side of the benchmark sends uncompressed, so both do the same work.
//   node stompjs-bench.js URL SIZE N [WINDOW]
'use strict';
const path = require('path');
const modules = path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules');
const { Client } = require(path.join(modules, '@stomp/stompjs'));
const WebSocket = require(path.join(modules, 'ws'));
Object.assign(global, { WebSocket });

const [url, sizeArg, nArg, windowArg] = process.argv.slice(2);
const size = Number(sizeArg || 100), n = Number(nArg || 10000);
const window = Math.max(1, Number(windowArg || 200));
const body = 'x'.repeat(size);
const dest = '/topic/bench.' + process.pid;
const client = new Client({ brokerURL: url, connectHeaders: { login: 'guest', passcode: 'guest' },
                            heartbeatIncoming: 0, heartbeatOutgoing: 0, reconnectDelay: 0,
                            webSocketFactory: () => new WebSocket(url, ['v12.stomp'], { perMessageDeflate: false }) });
client.onConnect = () => {
  let got = 0, sent = 0, t0 = 0, cpu0 = null;
  // Publishes while fewer than `window` messages are on their way.
  const pump = () => {
    while (sent < n && sent - got < window) {
      client.publish({ destination: dest, body });
      sent++;
    }
  };
  client.subscribe(dest, () => {
    if (++got === n) {
      const s = Number(process.hrtime.bigint() - t0) / 1e9;
      const c = process.cpuUsage(cpu0);
      const cpu = (c.user + c.system) / 1e6;
      console.log(`stompjs size=${size} n=${n} window=${window} secs=${s.toFixed(3)} ` +
                  `msgs_per_sec=${(n / s).toFixed(0)} cpu_secs=${cpu.toFixed(3)} ` +
                  `cpu_us_per_msg=${(cpu * 1e6 / n).toFixed(2)}`);
      client.deactivate().then(() => process.exit(0));
      return;
    }
    pump();
  });
  // A receipt on the subscription makes sure it is in place before publishing starts.
  const rid = 'sub-ready';
  client.watchForReceipt(rid, () => {
    t0 = process.hrtime.bigint();
    cpu0 = process.cpuUsage();
    pump();
  });
  client.publish({ destination: dest + '.none', body: '', headers: { receipt: rid } });
};
client.onStompError = (f) => { console.error('stomp error', f.headers.message); process.exit(1); };
setTimeout(() => { console.error('timeout'); process.exit(2); }, 120000);
client.activate();
