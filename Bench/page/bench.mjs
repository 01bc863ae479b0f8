// The page in headless Chromium: time from navigation to first paint and to ready, and the cost of one
// `patch` of a 1,000-row keyed list with one row changed. Goals: ready under 300 ms, the patch under 8 ms.
// Run from the repository root after `npm ci`: node Bench/page/bench.mjs [loads=20] [patches=200]
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';

const loads = Number(process.argv[2]) || 20;
const patches = Number(process.argv[3]) || 200;
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
const fmt = (v) => v.toFixed(2).padStart(8) + ' ms';

const host = await startHost();
host.setConfig({ state: baseState() });
const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
const page = await context.newPage();

const paint = [], ready = [];
for (let i = 0; i < loads + 2; i++) {
    await page.goto(host.url + '?load=' + i);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const t = await page.evaluate(() => ({
        paint: (performance.getEntriesByName('first-paint')[0] || {}).startTime,
        ready: (performance.getEntriesByName('orvek-ready')[0] || {}).startTime,
    }));
    if (i < 2) continue; // the first loads warm the server and the browser's caches
    paint.push(t.paint);
    ready.push(t.ready);
}

const patchTimes = await page.evaluate(async (n) => {
    const { h, patch } = await import('./dom.js');
    const rows = (changed) => Array.from({ length: 1000 }, (_, i) => h('div', { class: 'lrow', 'data-key': 'r' + i },
        h('span', { class: 'lname', text: 'Plugin ' + i + (i === changed ? ' (new)' : '') }), h('span', { class: 'lver', text: 'v1.' + i + '.0' }), h('span', { class: 'ltype', text: i % 3 ? 'effect' : 'instrument' })));
    const box = h('div', { class: 'ledger' });
    document.body.appendChild(box);
    patch(box, rows(-1));
    const out = [];
    for (let k = 0; k < n; k++) {
        const next = rows(k % 1000);
        const t0 = performance.now();
        patch(box, next);
        out.push(performance.now() - t0);
    }
    box.remove();
    return out;
}, patches);

await browser.close();
await host.close();
console.log(`page load (${loads} loads, recorded state):`);
console.log(`  navigation to first paint  median ${fmt(median(paint))}   p90 ${fmt(pct(paint, 0.9))}`);
console.log(`  navigation to ready        median ${fmt(median(ready))}   p90 ${fmt(pct(ready, 0.9))}   goal < 300 ms`);
console.log(`patch of a 1,000-row keyed list, one row changed (${patches} runs):`);
console.log(`  patch                      median ${fmt(median(patchTimes))}   p99 ${fmt(pct(patchTimes, 0.99))}   goal < 8 ms`);
