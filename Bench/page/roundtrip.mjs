// A native call's round trip in headless Chromium against the real page host: from the page's call
// to the native handler and back on the page's stream (the "heartbeat" command of a real Bridge).
// Goal: under 1 ms median. Run from the repository root after building the page host program:
//   ORVEK_PAGE_HOST_PROGRAM=<build>/Tests/page-host-run node Bench/page/roundtrip.mjs [calls=2000]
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
    const out = [];
    for (let i = 0; i < n + 100; i++) {
        const t = performance.now();
        await beat(key, '', '');
        if (i >= 100) out.push(performance.now() - t);
    }
    return out;
}, [win.root, win.key, calls]);
times.sort((a, b) => a - b);
const at = (p) => times[Math.min(times.length - 1, Math.floor(times.length * p))];
console.log(`round trip over ${calls} calls: median ${at(0.5).toFixed(3)} ms, p99 ${at(0.99).toFixed(3)} ms`);
await browser.close();
await program.close();
