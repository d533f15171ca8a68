// A page of another origin, in headless Chromium, tries to drive a remote console on loopback.
//   node browser-foreign-page.mjs <console port> <screenshot path>
// The page is served by this script on its own port (so its origin is not the console's). It
// tries, as a hostile site would:
//   - a WebSocket to the console (the browser sends the page's Origin);
//   - a no-cors fetch POST of text/plain whose request line is about 1.2 MB and whose body is
//     blanks and then JSON commands; the command opens a TCP connection to a port this script
//     listens on, so a command that ran shows as a connection there.
// Prints one JSON line: {"websocket": "...", "fetch": "...", "commandRan": bool}.
// Exits 3 when Chromium is not installed.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

const [consolePort, screenshot] = process.argv.slice(2);
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!chromium) {
  console.log(JSON.stringify({ skipped: 'chromium is not installed' }));
  process.exit(3);
}

// The attacker's target: a command that ran connects here.
let commandRan = false;
const trap = net.createServer((s) => {
  commandRan = true;

  s.destroy();
});
await new Promise((r) => trap.listen(0, '127.0.0.1', r));
const trapPort = trap.address().port;

const page = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><title>another site</title><p id="out">attacking</p>');
});
await new Promise((r) => page.listen(0, '127.0.0.1', r));
const pagePort = page.address().port;

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-proxy-server'],
});
let result = {};
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${pagePort}/`);
  const command = JSON.stringify({ message: 'open', params: { url: `ws://127.0.0.1:${trapPort}/x` } });
  const fromPage = await tab.evaluate(
    async (port, command) => {
      const ws = await new Promise((resolve) => {
        const s = new WebSocket(`ws://127.0.0.1:${port}/`);
        s.onopen = () => { s.close(); resolve('open'); };
        s.onerror = () => resolve('refused');
      });
      const path = '/' + 'a'.repeat(1200000);
      // Blanks and commands over and over: whichever block of it a raw reader takes as one
      // command text, it starts with blanks and holds a whole command.
      const body = (' '.repeat(1500) + command + '\n').repeat(300);
      let fetched;
      try {
        const r = await Promise.race([
          fetch(`http://127.0.0.1:${port}${path}`, {
            method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body,
          }).then(() => 'answered'),
          new Promise((resolve) => setTimeout(() => resolve('no answer'), 15000)),
        ]);
        fetched = r;
      } catch (e) {
        fetched = 'failed';  // the server refused and closed: the network error of no-cors
      }
      document.getElementById('out').textContent = `websocket: ${ws}, fetch: ${fetched}`;
      return { websocket: ws, fetch: fetched };
    },
    consolePort,
    command,
  );
  // A command that ran before the server's answer has connected already; one more round trip
  // of the console (a plain request it refuses) passes any command still being read.
  await new Promise((resolve) => {
    const s = net.connect(Number(consolePort), '127.0.0.1', () => s.end('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    s.on('data', () => {});
    s.on('close', resolve);
    s.on('error', resolve);
  });
  if (screenshot) await tab.screenshot({ path: screenshot });
  result = { ...fromPage, commandRan };
} finally {
  await browser.close();
  trap.close();
  page.close();
}
console.log(JSON.stringify(result));
