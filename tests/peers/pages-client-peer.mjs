// Runs the browser client script a server serves (qzvWebSockets.js, with whatever the server
// put in front of it) in Node, the way a page would: fetched over HTTP and run as a classic
// script, with the npm packages standing in for the browser's transports.
//   node pages-client-peer.mjs SCRIPT_URL MODE [TEXT]
// MODE: ws (the `ws` package as WebSocket), es (the `eventsource` package as EventSource and no
// WebSocket), both (both present), none (neither).
// It opens the default URL the script carries, sends TEXT (default "hello") once open, and
// prints one JSON line per event: {"kind":"open","protocol":...}, {"kind":"message","data":...},
// {"kind":"close","code":...}, {"kind":"error"}, {"kind":"thrown","message":...}. After the
// first message it closes; it exits after the close.
import vm from 'node:vm';
import WebSocket from 'ws';
import { EventSource } from 'eventsource';

const [scriptURL, mode, text = 'hello'] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

if (mode === 'ws' || mode === 'both') globalThis.WebSocket = WebSocket;
else delete globalThis.WebSocket;
if (mode === 'es' || mode === 'both') globalThis.EventSource = EventSource;
else delete globalThis.EventSource;

const response = await fetch(scriptURL);
if (response.status !== 200) {
  out({ kind: 'fetch', status: response.status });
  process.exit(1);
}
vm.runInThisContext(await response.text(), { filename: 'qzvWebSockets.js' });

const client = new globalThis.qzvWebSocket();
out({ kind: 'url', url: client.url });
client.on('open', (protocol) => {
  out({ kind: 'open', protocol });
  client.send(text);
});
client.on('message', (data) => {
  out({ kind: 'message', data });
  client.close();
});
client.on('error', () => out({ kind: 'error' }));
client.on('close', (code) => {
  out({ kind: 'close', code });
  process.exit(0);
});
try {
  client.open();
} catch (e) {
  out({ kind: 'thrown', message: e.message });
  process.exit(0);
}
