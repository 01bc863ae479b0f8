// The build workspace in headless Chromium against the recorded stand-in host: the time from the native
// answer of sessionOpen to the drawn build tab when a draft opens (goal under 50 ms), for a draft with an
// empty log and one with 300 chat lines. Each open is followed by a leave, so every open draws anew.
// Run from the repository root after `npm ci`: node Bench/page/workspace.mjs [opens=40]
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const opens = Number(process.argv[2]) || 40;
const FIX = JSON.parse(readFileSync(new URL('../../Tests/Page/fixtures/workspace.json', import.meta.url), 'utf8'));
const line = (name, a, goal) => console.log(`${name.padEnd(34)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
const base = FIX.calls.sessionOpen.answer;

async function measure(log) {
    const id = base.id;
    host.setConfig({
        state: baseState(),
        model: { v: 1, mode: 'sync', plugins: [], local: { sessions: [{ id, title: 'Warm Pad', kind: 'new' }], sync: {}, remote: [], running: 0, max: 2 } },
        answers: { sessionOpen: { ...base, log }, sessionLeave: null, model: { v: 1, mode: 'sync', plugins: [], local: { sessions: [{ id, title: 'Warm Pad', kind: 'new' }] } } },
    });
    const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const out = [];
    for (let i = 0; i < opens + 3; i++) {
        const ms = await page.evaluate(async (sid) => {
            const { bridge } = await import('./core/store.js');
            const { invoke } = await import('./core/registry.js');
            const call = bridge.call;
            let answered = 0;
            bridge.call = (name, ...args) => { const p = call.call(bridge, name, ...args); if (name === 'sessionOpen') p.then(() => { answered = performance.now(); }); return p; };
            await invoke('resumeSession', sid);
            await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
            const drawn = performance.now();
            bridge.call = call;
            if (document.querySelector('#view-build').hidden || !document.querySelector('#wsHead')) throw new Error('no build tab');
            await invoke('leaveSession');
            return drawn - answered;
        }, id);
        if (i >= 3) out.push(ms);
    }
    await page.close();
    return out;
}

const chat = Array.from({ length: 300 }, (_, i) => (i % 2 ? { type: 'text', text: 'A warmer low end with a softer top, line ' + i } : { type: 'you', text: 'make it warmer ' + i }));
line('draft opened, empty log', await measure([]), 50);
line('draft opened, 300 chat lines', await measure(chat), 50);
await browser.close();
await host.close();
