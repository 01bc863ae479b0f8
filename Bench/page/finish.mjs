// Finishing in headless Chromium against the recorded stand-in host: a repaint of the banner with 20
// publish job lines (running, failed, published and bounced ones; goal under 4 ms), and the finish sheet
// from the press of the head's button to its first frame (goal under 50 ms).
// Run from the repository root after `npm ci`: node Bench/page/finish.mjs [rounds=60]
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState, plugin } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const rounds = Number(process.argv[2]) || 60;
const FIX = JSON.parse(readFileSync(new URL('../../Tests/Page/fixtures/workspace.json', import.meta.url), 'utf8'));
const line = (name, a, goal) => console.log(`${name.padEnd(34)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
const id = FIX.calls.sessionOpen.answer.id;
const sha = (c) => c.repeat(64);
const STATES = ['uploading', 'checking', 'offline', 'failed', 'published'];
const jobs = Array.from({ length: 20 }, (_, i) => ({
    id: 'job' + i, session: 'sess' + i, plugin: 'pub' + i, hash: '', name: 'Plugin ' + i, version: '1.' + i + '.0', created: 1000 + i,
    state: STATES[i % 5], error: i % 5 === 3 ? 'the checks did not pass' : '', opts: { visibility: 'link' }, link: 'https://orvek.example/p/' + i,
    submission: i % 10 === 4 ? { state: 'bounced', reasons: [{ id: 'audio', message: 'It clips.' }] } : null,
}));
const model = { v: 1, mode: 'sync', plugins: [], myJobs: jobs, local: { sessions: [{ id, title: 'Warm Pad', kind: 'new' }], sync: {}, remote: [], running: 0, max: 2 } };
host.setConfig({
    state: baseState({ plugin: plugin({ name: 'Warm Pad', canEdit: true }) }), model,
    answers: { sessionOpen: { ...FIX.calls.sessionOpen.answer, hasPlugin: true, log: [{ type: 'you', text: 'warmer' }] }, sessionLeave: null },
});
const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.waitForFunction(() => document.querySelectorAll('#banner .jobline').length === 20, null, { timeout: 30000 });

// The banner as the render pass draws it: the lines built anew and patched into the banner.
const repaint = await page.evaluate(async (n) => {
    const { renderBanner } = await import('./features/account/view.js');
    const out = [];
    for (let i = 0; i < n + 5; i++) {
        const t = performance.now();
        renderBanner();
        const ms = performance.now() - t;
        if (i >= 5) out.push(ms);
        await new Promise((r) => setTimeout(r, 0));
    }
    if (document.querySelectorAll('#banner .jobline').length !== 20) throw new Error('not 20 lines');
    return out;
}, rounds);
line('banner repaint, 20 job lines', repaint, 4);

// The finish sheet: the press of "finish" to the first frame that shows it.
await page.evaluate(async (sid) => (await import('./core/registry.js')).invoke('resumeSession', sid), id);
await page.waitForSelector('#wsHead #wsFinish');
const sheet = [];
for (let i = 0; i < rounds + 3; i++) {
    const ms = await page.evaluate(async () => {
        const t = performance.now();
        document.querySelector('#wsFinish').click();
        await new Promise((r) => { const seen = () => (document.querySelector('#pubSheet.open') ? requestAnimationFrame(() => r()) : setTimeout(seen, 0)); seen(); });
        const drawn = performance.now() - t;
        (await import('./core/registry.js')).invoke('closeFinish');
        await new Promise((r) => setTimeout(r, 250));
        return drawn;
    });
    if (i >= 3) sheet.push(ms);
}
line('finish sheet, press to first frame', sheet, 50);
await browser.close();
await host.close();
