// The AI flow on the page, in headless Chromium against the recorded stand-in host: the waiting view's
// activity list of 300 events drawn from nothing (goal under 30 ms) and patched again unchanged, and a
// burst of 100 "aiActivity" events taken with the redraw they ask for (goal under 10 ms). Screenshots of
// the waiting view and of a notice over my plugins with live rows, in both looks, go to the folder
// ORVEK_SHOTS names (default /tmp/orvek-aiflow-shots).
// Run from the repository root after `npm ci`: node Bench/page/aiflow.mjs [draws=40] [bursts=40]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { answers, event, flowModel, flowState } from '../../Tests/Page/host/aiflow.fixture.mjs';
import { median, pct, fmt } from './stats.mjs';

const draws = Number(process.argv[2]) || 40;
const bursts = Number(process.argv[3]) || 40;
const shots = process.env.ORVEK_SHOTS || '/tmp/orvek-aiflow-shots';
const line = (name, a, goal) => console.log(`${name.padEnd(34)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
mkdirSync(shots, { recursive: true });

// 300 events of one draft as an AI app makes them: notes, steps, builds that pass and fail.
const KINDS = ['note', 'building', 'note', 'building', 'built', 'note', 'failed', 'building'];
const list = Array.from({ length: 300 }, (_, i) => event(KINDS[i % KINDS.length], {
    id: i + 1, draft: 'benchdraft1', plugin: 'p_bench', name: 'Bench Pad', text: 'step ' + i + ': tuning the **filter** and the envelope',
    note: { summary: 'A warm pad with a slow filter.', version: '1.0.' + i, changes: ['slower attack', 'wider stereo'], look: 'dark blue' },
    failed: ['dsp.cpp:12: expected ;'],
}));
host.setConfig({ state: flowState(), model: flowModel(), answers: { ...answers, aiOpen: { ok: false, error: 'held for the bench' }, siteApi: { ok: true, status: 200, data: { events: list } } } });
const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.waitForFunction(async () => (await import('./features/aiflow/flow.js')).FLOW.started);

const drawn = await page.evaluate(async (n) => {
    const flow = await import('./features/aiflow/flow.js');
    const wait = await import('./features/aiflow/wait.js');
    wait.hookFlow();
    flow.onAiActivity({ events: [{ id: 9999, draft: 'benchdraft1', plugin: 'p_bench', name: 'Bench Pad', kind: 'built', who: 'Claude', at: Date.now() / 1000 }] });
    wait.openAiWait('benchdraft1');
    await flow.loadList('benchdraft1');
    const fresh = [], again = [];
    for (let i = 0; i < n + 3; i++) {
        await new Promise((r) => setTimeout(r, 30));
        document.querySelector('#view-build').replaceChildren();
        let t0 = performance.now();
        wait.renderAiWait();
        const a = performance.now() - t0;
        t0 = performance.now();
        wait.renderAiWait();
        const b = performance.now() - t0;
        if (i >= 3) { fresh.push(a); again.push(b); }
    }
    return { fresh, again, lines: document.querySelectorAll('#waitFeed .actline').length };
}, draws);
line('300 events drawn from nothing', drawn.fresh, 30);
line('300 events patched unchanged', drawn.again, 30);
console.log(`(${drawn.lines} lines drawn of 300 events after the list's rules)`);
for (const look of ['light', 'dark']) {
    await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
    await page.screenshot({ path: join(shots, `waiting-list-${look}.png`) });
}

const taken = await page.evaluate(async (n) => {
    const flow = await import('./features/aiflow/flow.js');
    const wait = await import('./features/aiflow/wait.js');
    wait.closeAiWait();
    const out = [];
    let id = 100000;
    for (let i = 0; i < n + 3; i++) {
        await new Promise((r) => setTimeout(r, 30));
        const events = Array.from({ length: 100 }, (_, k) => ({ id: id++, draft: 'burst' + String(k % 5).padStart(5, '0'), plugin: 'p_b' + (k % 5), name: 'Burst ' + (k % 5), kind: k % 7 ? 'building' : 'note', who: 'Codex', text: 'step ' + k, at: Date.now() / 1000 }));
        const t0 = performance.now();
        flow.onAiActivity({ events, holds: [] });
        await Promise.resolve();
        if (i >= 3) out.push(performance.now() - t0);
    }
    return out;
}, bursts);
line('a burst of 100 events taken', taken, 10);

// A notice over my plugins with the live rows of drafts an AI app works on.
await page.evaluate(async () => {
    const { go } = await import('./core/nav.js');
    const flow = await import('./features/aiflow/flow.js');
    go({ tab: 'home', section: 'plugins' });
    const at = Date.now() / 1000;
    flow.onAiActivity({ events: [
        { id: 500001, draft: 'livedraft01', plugin: 'p_live1', name: 'Night Verb', kind: 'building', who: 'Claude', at },
        { id: 500002, draft: 'livedraft02', plugin: 'p_live2', name: 'Tape Wobble', kind: 'built', who: 'Codex', at: at - 120 },
        { id: 500003, draft: 'livedraft03', plugin: '', name: 'Soft Keys', type: 'instrument', kind: 'started', who: 'Claude', at },
    ] });
});
await page.waitForSelector('#liveRows');
for (const look of ['light', 'dark']) {
    await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
    await page.screenshot({ path: join(shots, `notice-live-rows-${look}.png`) });
}
console.log('screenshots in ' + shots);
await browser.close();
await host.close();
