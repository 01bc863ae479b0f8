// A native call's round trip in headless Chromium against the real page host: from the page's call
// to the native handler and back on the page's stream (the "heartbeat" command of a real Bridge).
// Goal: under 1 ms median. Run from the repository root after scripts/bench has built the optimised
// page host program:
//   ORVEK_PAGE_HOST_PROGRAM=<bench build>/Bench/page-host-run node Bench/page/roundtrip.mjs [calls=2000]
import { chromium } from 'playwright-core';
import { startProgram } from '../../Tests/Page/realhost.mjs';

const calls = Number(process.argv[2]) || 2000;
const program = startProgram();
const win = await program.ask({ op: 'bridgeWindow' });
const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const page = await (await browser.newContext()).newPage();
await page.goto(win.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20000 });
const times = await page.evaluate(async ([root, key, n]) => {
    const { getNativeFunction } = await import(root + 'juce/index.js');
    const beat = getNativeFunction('heartbeat');
    const out = [], fetched = [], posted = [];
    for (let i = 0; i < n + 100; i++) {
        const t = performance.now();
        await beat(key, '', '');
        if (i >= 100) out.push(performance.now() - t);
    }
    // For scale: the browser's own cost of one small request to the same server.
    for (let i = 0; i < n / 4 + 25; i++) {
        const t = performance.now();
        await (await fetch(root + 'look.js', { cache: 'no-store' })).text();
        if (i >= 25) fetched.push(performance.now() - t);
    }
    // And of one bare POST the server refuses at once (no handler, no answer on the stream).
    for (let i = 0; i < n / 4 + 25; i++) {
        const t = performance.now();
        await fetch(root + 'native/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        if (i >= 25) posted.push(performance.now() - t);
    }
    return { out, fetched, posted };
}, [win.root, win.key, calls]);
const at = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))].toFixed(3); };
console.log(`round trip over ${calls} calls: median ${at(times.out, 0.5)} ms, p99 ${at(times.out, 0.99)} ms   goal < 1 ms median`);
console.log(`one fetch of a page file, for scale: median ${at(times.fetched, 0.5)} ms, p99 ${at(times.fetched, 0.99)} ms`);
console.log(`one bare refused POST, for scale: median ${at(times.posted, 0.5)} ms, p99 ${at(times.posted, 0.99)} ms`);
await browser.close();
await program.close();
