// My plugins in headless Chromium with 2,000 plug-ins and 200 rows in progress (150 drafts here, 50 of
// the account not here yet): the draw from an empty view with the group and without it, and the group's
// rows all drawn. Goals: the draw under 50 ms, the group adding under 10 ms.
// Run from the repository root after `npm ci`: node Bench/page/progress.mjs [draws=40]
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const draws = Number(process.argv[2]) || 40;
const line = (name, a, goal) => console.log(`${name.padEnd(44)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}${goal ? `  (goal < ${goal} ms)` : ''}  n=${a.length}`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
const sessions = Array.from({ length: 150 }, (_, i) => ({
    id: 'bench' + i, kind: 'new', title: 'Draft ' + i, plugin: 'p_bench' + i, changes: true, running: i % 30 === 0, interrupted: i % 7 === 0,
    hasPlugin: i % 3 !== 0, said: true, onAccount: true, created: 1700000000 + i, updated: 1700000000 + i * 60, type: i % 4 ? 'effect' : 'instrument',
}));
const remote = Array.from({ length: 50 }, (_, i) => ({ id: 1000 + i, plugin: 'p_remote' + i, name: 'Remote ' + i, type: 'effect', rev: 3, snapshotBytes: 40000, snapshotAt: 1700000000, device: 'studio' }));
host.setConfig({
    state: baseState({
        fresh: true, plugin: null,
        library: Array.from({ length: 2000 }, (_, i) => ({
            sha: i.toString(16).padStart(64, '0'), name: 'Plugin ' + i, author: 'maker' + (i % 40), version: '1.' + (i % 9) + '.0', type: i % 3 ? 'effect' : 'instrument',
            id: 'bench.' + (i % 1700), tags: ['tag' + (i % 25), 'tag' + (i % 7)], params: [], mtime: i,
        })),
    }),
    model: { v: 1, mode: 'sync', plugins: [], local: { sessions, sync: Object.fromEntries(sessions.map((s, i) => [s.id, { state: i % 2 ? 'synced' : 'pending' }])), remote, running: 0, max: 2 } },
    answers: { draftPull: { conflict: true } },
});
const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url + '?progress');
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
const out = await page.evaluate(async ({ n, sessions, remote }) => {
    const L = await import('./features/lists/view.js');
    const P = await import('./features/lists/progress.js');
    const { setView } = await import('./core/nav.js');
    // Every account draft's pull waits for the person, so the rows hold still while they are timed.
    for (const d of remote) P.pullView().fails.set(d.id, { count: 1, next: Infinity, conflict: true, error: '' });
    const time = () => {
        const t = [];
        for (let k = 0; k < n; k++) {
            document.getElementById('view-library').replaceChildren();
            const t0 = performance.now();
            L.renderLibrary();
            document.body.offsetHeight; // the layout the draw causes counts too
            t.push(performance.now() - t0);
        }
        return t;
    };
    const withGroup = [], without = [];
    let rows = 0, total = 0;
    // The two take turns, so that a machine whose load changes weighs on both alike.
    for (let round = 0; round < 4; round++) {
        setView({ sessionsInfo: { sessions, running: 0, max: 2 }, remoteDrafts: remote });
        withGroup.push(...time());
        rows = document.querySelectorAll('#progressRows .lrow.item').length;
        total = L.progressItems().length;
        setView({ sessionsInfo: { sessions: [], running: 0, max: 2 }, remoteDrafts: [] });
        without.push(...time());
    }
    // All 200 rows of the group at once, as after scrolling to its end.
    const all = [];
    setView({ sessionsInfo: { sessions, running: 0, max: 2 }, remoteDrafts: remote });
    for (let k = 0; k < n; k++) {
        const t0 = performance.now();
        const g = L.progressGroup(P.draftItems(), Infinity);
        document.getElementById('view-library').replaceChildren(g);
        document.body.offsetHeight;
        all.push(performance.now() - t0);
    }
    return { withGroup, without, rows, total, all };
}, { n: Math.ceil(draws / 4), sessions, remote });
await browser.close();
await host.close();
console.log(`my plugins, 2,000 plug-ins, draw from an empty view (${out.total} rows in progress, the first ${out.rows} drawn at once, the rest on scrolling):`);
line('  with "in progress"', out.withGroup, 50);
line('  without it', out.without);
const added = median(out.withGroup) - median(out.without);
console.log(`  the group adds (median difference)          ${fmt(added)}  (goal < 10 ms)`);
line(`  the group alone, all ${out.total} rows`, out.all);
