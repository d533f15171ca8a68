// A server-sent-events client test peer (npm `eventsource`, the browser EventSource API for
// Node). Connects to URL and prints one JSON line per event:
//   {"kind":"open"}, {"kind":"message","data":...,"id":...}, {"kind":"Ping","data":...},
//   {"kind":"error","code":<HTTP status or null>}
// After an error it closes (no reconnect) and exits.
//   node sse-client-peer.mjs URL [--basic user:password]
import { EventSource } from 'eventsource';

const args = process.argv.slice(2);
const url = args[0];
let authorization;
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--basic') authorization = 'Basic ' + Buffer.from(args[++i]).toString('base64');
}
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const init = {};
if (authorization) {
  init.fetch = (input, options) =>
    fetch(input, { ...options, headers: { ...options.headers, Authorization: authorization } });
}
const es = new EventSource(url, init);
es.onopen = () => out({ kind: 'open' });
es.onmessage = (e) => out({ kind: 'message', data: e.data, id: e.lastEventId });
es.addEventListener('Ping', (e) => out({ kind: 'Ping', data: e.data }));
es.onerror = (e) => {
  out({ kind: 'error', code: e.code ?? null });
  es.close();
  process.exit(0);
};
process.stdin.on('end', () => {
  es.close();
  process.exit(0);
});
process.stdin.resume();
