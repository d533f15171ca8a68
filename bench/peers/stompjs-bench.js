// Peer figure for the STOMP throughput benchmark: a STOMP-over-WebSocket client (@stomp/stompjs
// on Node `ws`) publishes N messages of SIZE bytes to a topic it is subscribed to, through the
// broker, and counts them back. Prints one line: "stompjs size=<SIZE> n=<N> secs=<s> msgs_per_sec=<r>".
//   node stompjs-bench.js URL SIZE N
'use strict';
const path = require('path');
const modules = path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules');
const { Client } = require(path.join(modules, '@stomp/stompjs'));
const WebSocket = require(path.join(modules, 'ws'));
Object.assign(global, { WebSocket });

const [url, sizeArg, nArg] = process.argv.slice(2);
const size = Number(sizeArg || 100), n = Number(nArg || 10000);
const body = 'x'.repeat(size);
const dest = '/topic/bench.' + process.pid;
const client = new Client({ brokerURL: url, connectHeaders: { login: 'guest', passcode: 'guest' },
                            heartbeatIncoming: 0, heartbeatOutgoing: 0, reconnectDelay: 0,
                            webSocketFactory: () => new WebSocket(url, ['v12.stomp']) });
client.onConnect = () => {
  let got = 0, t0 = 0;
  client.subscribe(dest, () => {
    if (++got === n) {
      const secs = (process.hrtime.bigint() - t0) / 1000000n;
      const s = Number(secs) / 1000;
      console.log(`stompjs size=${size} n=${n} secs=${s.toFixed(3)} msgs_per_sec=${(n / s).toFixed(0)}`);
      client.deactivate().then(() => process.exit(0));
    }
  });
  // A receipt on the subscription makes sure it is in place before publishing starts.
  const rid = 'sub-ready';
  client.watchForReceipt(rid, () => {
    t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) client.publish({ destination: dest, body });
  });
  client.publish({ destination: dest + '.none', body: '', headers: { receipt: rid } });
};
client.onStompError = (f) => { console.error('stomp error', f.headers.message); process.exit(1); };
setTimeout(() => { console.error('timeout'); process.exit(2); }, 120000);
client.activate();
