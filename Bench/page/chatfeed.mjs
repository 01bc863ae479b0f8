// The chat feed in headless Chromium against the recorded stand-in host: a chat of 1,000 lines drawn into
// an empty feed (goal under 50 ms), one new line patched into it (goal under 4 ms), and 1,000 server
// entries merged with 1,000 lines of this computer (goal under 30 ms). Each figure includes the layout
// the browser does for it.
// Run from the repository root after `npm ci`: node Bench/page/chatfeed.mjs [runs=30]
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const runs = Number(process.argv[2]) || 30;
const line = (name, a, goal) => console.log(`${name.padEnd(44)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
host.setConfig({ state: baseState(), model: { v: 1, mode: 'sync', plugins: [] } });
const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');

const figures = await page.evaluate(async (n) => {
    const F = await import('./features/chatfeed/feed.js');
    const now = Date.now();
    const chat = (count) => Array.from({ length: count }, (_, i) => {
        switch (i % 5) {
            case 0: return { type: 'you', text: 'make it warmer, take ' + i, at: now - 1000 };
            case 1: return { type: 'tool', text: 'Writing the sound engine:', stage: 'engine' };
            case 2: return { type: 'text', text: 'A **warmer** low end with a softer top, line ' + i };
            case 3: return { type: 'loaded', text: 'Warm Drive', version: '1.0.' + i, status: { stage: 'screen', summary: 'A soft clipper.', changes: ['more drive', 'a darker tone'], look: 'brass' } };
            default: return { type: 'done', via: 'orvek', outcome: 'done', credits: 2, available: 1200 - i };
        }
    });
    const box = () => {
        const wrap = document.createElement('div');
        wrap.style.cssText = 'position:fixed;right:0;top:0;width:420px;height:600px;overflow:auto';
        const feed = document.createElement('div');
        wrap.append(feed);
        document.body.append(wrap);
        return { wrap, feed };
    };
    const settle = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const drawn = [], patched = [], merged = [];
    for (let i = 0; i < n + 3; i++) {
        const { wrap, feed } = box();
        const session = { id: 'bench' + i, log: chat(1000) };
        const t0 = performance.now();
        F.paintFeed(feed, session, { running: false });
        void wrap.scrollHeight;
        const t1 = performance.now();
        if (i >= 3) drawn.push(t1 - t0);
        await settle();
        for (let k = 0; k < 5; k++) {
            session.log.push({ type: 'text', text: 'one more line ' + k });
            const p0 = performance.now();
            F.paintFeed(feed, session, { running: false });
            void wrap.scrollHeight;
            if (i >= 3) patched.push(performance.now() - p0);
            await settle();
        }
        wrap.remove();
    }
    // 1,000 server entries and 1,000 lines here: half the messages the server holds, half only here.
    const log = [];
    const entries = [];
    for (let i = 0; i < 500; i++) {
        log.push({ type: 'you', text: 'message ' + i, at: now - 1000, cid: 'c' + i });
        log.push({ type: 'text', text: 'reply ' + i });
        entries.push({ seq: 2 * i + 1, ver: 2 * i + 1, kind: 'turn', who: 'orvek-ai', text: '', at: 1, turn: { id: 'j' + i, you: i < 250 ? 'message ' + i : 'elsewhere ' + i, ai: [{ text: 'done ' + i }], running: false, end: { outcome: 'done', credits: 1 } } });
        entries.push({ seq: 2 * i + 2, ver: 2 * i + 2, kind: 'step', who: 'app:Cursor', text: 'step ' + i, at: 1 });
    }
    for (let i = 0; i < n + 3; i++) {
        const m0 = performance.now();
        const rows = F.feedPlan({ id: 'm', plugin: 'plugM', log }, { running: false }, { mode: 'on' }, entries, now);
        if (i >= 3) merged.push(performance.now() - m0);
        if (!rows.length) throw new Error('nothing merged');
    }
    return { drawn, patched, merged };
}, runs);

line('1,000 chat lines drawn', figures.drawn, 50);
line('one new line patched into 1,000', figures.patched, 4);
line('1,000 entries merged with 1,000 lines', figures.merged, 30);
await browser.close();
await host.close();
