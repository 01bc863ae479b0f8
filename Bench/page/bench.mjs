// The page in headless Chromium: time from navigation to first paint and to ready, the cost of one
// `patch` of a 1,000-row keyed list with one row changed, and a full draw of my plugins with 2,000
// items and of the marketplace with 500 entries. Goals: ready under 300 ms, the patch under 8 ms,
// each list draw under 50 ms.
// Run from the repository root after `npm ci`: node Bench/page/bench.mjs [loads=20] [patches=200] [draws=30]
// With ORVEK_PAGE_BEFORE naming another copy of Resources/Page (say the page before a change), both
// are measured in the same run (their loads taking turns) and printed side by side.
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const loads = Number(process.argv[2]) || 20;
const patches = Number(process.argv[3]) || 200;
const draws = Number(process.argv[4]) || 30;

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });

async function open(pageDir) {
    const host = await startHost(pageDir ? { pageDir } : {});
    host.setConfig({ state: baseState() });
    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    return { host, context, page: await context.newPage(), paint: [], ready: [] };
}

// One load of each copy in turn, so that a machine whose load changes weighs on both alike.
async function measureLoads(runs) {
    for (let i = 0; i < loads + 2; i++) {
        for (const r of runs) {
            await r.page.goto(r.host.url + '?load=' + i);
            await r.page.waitForFunction(() => document.documentElement.dataset.ready === '1');
            const t = await r.page.evaluate(() => ({
                paint: (performance.getEntriesByName('first-paint')[0] || {}).startTime,
                ready: (performance.getEntriesByName('orvek-ready')[0] || {}).startTime,
            }));
            if (i < 2) continue; // the first loads warm the server and the browser's caches
            if (t.paint !== undefined) r.paint.push(t.paint); // under load the first paint may come after ready
            r.ready.push(t.ready);
        }
    }
}

async function measure({ host, context, page, paint, ready }) {
    const patchTimes = await page.evaluate(async (n) => {
        const { h, patch } = await import('./kit/dom.js').catch(() => import('./dom.js'));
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

    // The lists: every draw starts from an empty view, so nothing is kept from the run before.
    const bigState = baseState({
        fresh: true, plugin: null,
        library: Array.from({ length: 2000 }, (_, i) => ({
            sha: i.toString(16).padStart(64, '0'), name: 'Plugin ' + i, author: 'maker' + (i % 40), version: '1.' + (i % 9) + '.0', type: i % 3 ? 'effect' : 'instrument',
            id: 'bench.' + (i % 1700), tags: ['tag' + (i % 25), 'tag' + (i % 7)], params: [], mtime: i,
        })),
    });
    host.setConfig({
        state: bigState,
        answers: { marketList: { ok: true, base: 'http://127.0.0.1:9', plugins: Array.from({ length: 500 }, (_, i) => ({
            hash: (i + 5000).toString(16).padStart(64, '0'), publicId: 'pub' + i, key: 'maker/p' + i, name: 'Market ' + i, author: 'Maker', handle: 'maker' + (i % 30),
            type: i % 4 ? 'effect' : 'instrument', version: '1.0.' + i, tags: ['tag' + (i % 20)], params: [{ name: 'Mix' }], priceCents: i % 5 ? 0 : 299,
            stars: i * 7, canStar: true, people: (i * 37) % 500, people7: i % 11,
        })) } },
    });
    await page.goto(host.url + '?lists');
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const listTimes = await page.evaluate(async (n) => {
        const L = await import('./features/lists/view.js').catch(() => import('./lists.js'));
        await L.loadMarket(true);
        const time = (view, draw) => {
            const out = [];
            for (let k = 0; k < n; k++) {
                document.getElementById(view).replaceChildren();
                const t0 = performance.now();
                draw();
                document.body.offsetHeight; // the layout the draw causes counts too
                out.push(performance.now() - t0);
            }
            return out;
        };
        const library = time('view-library', L.renderLibrary);
        const rows = document.querySelectorAll('#libRows .lrow.item').length;
        const market = time('view-market', L.renderMarket);
        return { library, market, rows, mrows: document.querySelectorAll('#marketRows .lgroup').length };
    }, draws);
    await context.close();
    await host.close();
    return { paint, ready, patchTimes, listTimes };
}

const opened = [];
if (process.env.ORVEK_PAGE_BEFORE) opened.push(['before', await open(process.env.ORVEK_PAGE_BEFORE.replace(/\/?$/, '/'))]);
opened.push([process.env.ORVEK_PAGE_BEFORE ? 'after' : 'this page', await open(null)]);
await measureLoads(opened.map(([, r]) => r));
const runs = [];
for (const [label, r] of opened) runs.push([label, await measure(r)]);
await browser.close();
for (const [label, { paint, ready, patchTimes, listTimes }] of runs) {
    if (runs.length > 1) console.log(`== ${label}`);
    console.log(`page load (${loads} loads, recorded state):`);
    console.log(`  navigation to first paint  median ${fmt(median(paint))}   p90 ${fmt(pct(paint, 0.9))}`);
    console.log(`  navigation to ready        median ${fmt(median(ready))}   p90 ${fmt(pct(ready, 0.9))}   goal < 300 ms`);
    console.log(`patch of a 1,000-row keyed list, one row changed (${patches} runs):`);
    console.log(`  patch                      median ${fmt(median(patchTimes))}   p99 ${fmt(pct(patchTimes, 0.99))}   goal < 8 ms`);
    console.log(`draw of the lists from an empty view, first rows at once, the rest on scrolling (${draws} draws each):`);
    console.log(`  my plugins, 2,000 items (${listTimes.rows} rows)   median ${fmt(median(listTimes.library))}   p90 ${fmt(pct(listTimes.library, 0.9))}   goal < 50 ms`);
    console.log(`  marketplace, 500 entries (${listTimes.mrows} rows)  median ${fmt(median(listTimes.market))}   p90 ${fmt(pct(listTimes.market, 0.9))}   goal < 50 ms`);
}
