// The server's built-in pages in headless Chromium, used as a person would use them.
//   node browser-pages.mjs JSON
// JSON: {"mode": "demo" | "foreign", "url": ..., "screenshot": PNG path, "texts": [...],
//        "noWebSocket": bool, "cert": PEM path}
// demo: opens the demo page at url, clicks Connect, sends each text (the first with the Send
// button, the others with Enter), waits until the page shows the server's "echo <text>" for
// each, clicks Disconnect and waits for the close.
// foreign: serves a page of its own (another origin: this script's port) that loads the
// server's qzvWebSockets.js from url (the server's base URL, ending in "/") and opens the
// script's default connection, sends the first text once open, and shows every event.
// noWebSocket: the page's WebSocket is deleted before any of its scripts run.
// cert: the server's certificate; Chromium trusts it by its public key's SHA-256.
// Prints one JSON line: {"websocket": typeof WebSocket in the page, "log": [event lines as the
// page shows them, without their times], "error": ... when a wait ran out}.
// Exits 3 when Chromium is not installed.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const cfg = JSON.parse(process.argv[2]);
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!chromium) {
  console.log(JSON.stringify({ skipped: 'chromium is not installed' }));
  process.exit(3);
}

const args = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-proxy-server'];
if (cfg.cert) {
  const spki = new crypto.X509Certificate(fs.readFileSync(cfg.cert)).publicKey.export({
    type: 'spki', format: 'der',
  });
  args.push(`--ignore-certificate-errors-spki-list=${crypto.createHash('sha256').update(spki).digest('base64')}`);
}

let foreign = null;
if (cfg.mode === 'foreign') {
  const texts = JSON.stringify(cfg.texts || []);
  foreign = http.createServer((req, res) => {
    if (req.url !== '/') {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>another site</title>
<h1>another site</h1><pre id="log"></pre>
<script src="${cfg.url}qzvWebSockets.js"></script>
<script>
  var log = function (line) { document.getElementById('log').textContent += 'x  ' + line + '\\n'; };
  var texts = ${texts};
  var ws = new qzvWebSocket();
  ws.on('open', function () { log('open'); texts.forEach(function (t) { ws.send(t); log('> ' + t); }); });
  ws.on('message', function (t) { log('< ' + t); });
  ws.on('error', function () { log('error'); });
  ws.on('close', function (code) { log('close ' + code); });
  try { ws.open(); } catch (e) { log(e.message); }
</script>`);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
}

const pageLog = (tab) =>
  tab.evaluate(() => (document.getElementById('log') || { textContent: '' }).textContent
    .split('\n').filter((l) => l).map((l) => l.slice(l.indexOf('  ') + 2)));
const logHas = (tab, pattern, timeout = 20000) =>
  tab.waitForFunction(
    (p) => new RegExp(p, 'm').test((document.getElementById('log') || { textContent: '' }).textContent),
    { timeout, polling: 'mutation' }, pattern);
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
const result = {};
let tab;
try {
  tab = await browser.newPage();
  if (cfg.noWebSocket) await tab.evaluateOnNewDocument(() => { delete window.WebSocket; });
  if (cfg.mode === 'demo') {
    await tab.goto(cfg.url, { waitUntil: 'load' });
    result.websocket = await tab.evaluate(() => typeof window.WebSocket);
    await tab.click('#connect');
    // The page shows "open", or why it could not open.
    await logHas(tab, '  (open|close|error|qzvWebSockets: )');
    const opened = (await pageLog(tab)).includes('open');
    let first = true;
    for (const t of opened ? cfg.texts || [] : []) {
      await tab.waitForSelector('#text:not([disabled])', { timeout: 20000 });
      await tab.type('#text', t);
      if (first) await tab.click('#send');
      else await tab.keyboard.press('Enter');
      first = false;
      await logHas(tab, `  < echo ${escape(t)}$`);
    }
    if (opened) {
      await tab.click('#disconnect');
      await logHas(tab, '  close');
    }
  } else {
    await tab.goto(`http://127.0.0.1:${foreign.address().port}/`, { waitUntil: 'load' });
    result.websocket = await tab.evaluate(() => typeof window.WebSocket);
    const texts = cfg.texts || [];
    await logHas(tab, texts.length ? `  (< echo ${escape(texts[texts.length - 1])}|close)` : '  close');
  }
} catch (e) {
  result.error = e.message;
} finally {
  if (tab) {
    try {
      result.log = await pageLog(tab);
      if (cfg.screenshot) await tab.screenshot({ path: cfg.screenshot, fullPage: true });
    } catch (e) {
      result.error = (result.error ? result.error + '; ' : '') + e.message;
    }
  }
  await browser.close();
  if (foreign) foreign.close();
}
console.log(JSON.stringify(result));
