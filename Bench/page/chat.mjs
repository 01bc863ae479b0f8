// The build chat in headless Chromium against the recorded stand-in host: typing in the message box
// while a turn's "build" events arrive ten a second, on a session with 300 chat lines. Each keypress
// is timed from its event to the next frame after the box took it (goal under 16 ms, one frame).
// Run from the repository root after `npm ci`: node Bench/page/chat.mjs [keys=200]
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const keys = Number(process.argv[2]) || 200;
const FIX = JSON.parse(readFileSync(new URL('../../Tests/Page/fixtures/chat.json', import.meta.url), 'utf8'));
const line = (name, a, goal) => console.log(`${name.padEnd(40)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
const base = FIX.calls.sessionOpen;
const id = base.id;
const log = Array.from({ length: 300 }, (_, i) => (i % 2 ? { type: 'text', text: 'A warmer low end with a softer top, line ' + i, cid: 'cbench' + i } : { type: 'you', text: 'make it warmer ' + i, cid: 'cbench' + i }));
host.setConfig({
    state: baseState(),
    model: { v: 1, mode: 'sync', plugins: [], local: { sessions: [{ id, title: 'Warm Pad', kind: 'new' }], sync: {}, remote: [], running: 0, max: 2 } },
    answers: { sessionOpen: { ...base, log }, buildStart: FIX.calls.buildStarted, buildSaveLog: true },
});
const page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.evaluate(async (sid) => (await import('./core/registry.js')).invoke('resumeSession', sid), id);
await page.waitForSelector('#chatBox');

// The stream: a step or words ten times a second, each with the next sequence number.
await page.evaluate((sid) => {
    let seq = 0;
    window.__benchStream = setInterval(() => {
        seq++;
        const e = seq % 3 ? { type: 'tool', seq, via: 'orvek', stage: 'engine', text: 'step ' + seq } : { type: 'text', seq, via: 'orvek', text: 'Some words of the AI, number ' + seq };
        window.__fake.emit('build', { id: sid, events: [e] });
    }, 100);
    window.__benchKeys = [];
    const box = document.querySelector('#chatBox');
    box.addEventListener('input', (ev) => {
        const t0 = ev.timeStamp;
        requestAnimationFrame(() => window.__benchKeys.push(performance.now() - t0));
    });
}, id);
await page.locator('#chatBox').click();
for (let i = 0; i < keys + 10; i++) {
    await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
    await page.waitForTimeout(30);
}
const out = (await page.evaluate(() => { clearInterval(window.__benchStream); return window.__benchKeys; })).slice(10);
const lines = await page.evaluate(async () => (await import('./core/registry.js')).invoke('chatRecord').log.length);
line('keypress to frame, build events 10/s', out, 16);
console.log(`(the chat held ${lines} lines at the end)`);
await browser.close();
await host.close();
