// Fine-tune in headless Chromium: one pointer move while dragging a part on a screen of 400 parts (the
// screen's main-thread time: the editing layer's handler, then the style and layout it causes; goal
// under 4 ms), the inspector drawn for 50 selected parts (goal under 8 ms; also its fields refreshed in
// place, as after a change), and sanitize and css of edits at every limit (goal under 5 ms each). The
// page runs against the recorded stand-in host.
// Run from the repository root after `npm ci`: node Bench/page/finetune.mjs [moves=300] [draws=100] [cleans=200]
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState, plugin, param } from '../../Tests/Page/states.mjs';
import { mountTune } from '../../Tests/Page/host/tunescreen.mjs';
import { median, pct, fmt as fmtMs } from './stats.mjs';

const moves = Number(process.argv[2]) || 300;
const draws = Number(process.argv[3]) || 100;
const cleans = Number(process.argv[4]) || 200;
const fmt = (v) => fmtMs(v, 3);
const line = (name, a, goal) => console.log(`${name.padEnd(46)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

// 400 named parts in a grid (20 x 20 knobs with a label each), one of them the one dragged.
function bigScreen() {
    const cells = [];
    for (let i = 0; i < 400; i++) {
        cells.push(`<div data-part="k${i}" data-kind="knob" data-param="${i}" style="position:absolute;left:${(i % 20) * 52 + 4}px;top:${Math.floor(i / 20) * 34 + 4}px;width:44px;height:28px;background:#234;border-radius:6px"><span data-text>K${i}</span></div>`);
    }
    return `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;background:#111;color:#ddd;font:10px sans-serif}</style></head><body>${cells.join('')}
<script>parent.postMessage({type:'ready'},'*')</script></body></html>`;
}

const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
const host = await startHost({});
const p = plugin({ name: 'Big Screen', hasUi: true, params: Array.from({ length: 16 }, (_, i) => param(i, 'K' + i, { id: i })) });
p.manifest = { id: 'big.screen', type: 'effect', params: Array.from({ length: 16 }, (_, i) => ({ id: i, name: 'K' + i })) };
host.setConfig({ state: baseState({ plugin: p }), answers: { getPluginUi: bigScreen(), editInput: true, savePluginEdit: '' } });
const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
await mountTune(page, './', { id: 'abcdef123456', running: false });
const screen = page.frames().find((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame());

// A drag on k210: a press, then moves as the pointer sends them; each move timed with the style and
// layout it needs (forced at once, as the next frame would).
const moveTimes = await screen.evaluate(async (n) => {
    const el = document.querySelector('[data-part="k210"]');
    const r = el.getBoundingClientRect();
    const at = (type, x, y, buttons) => el.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons, pointerId: 1, isPrimary: true }));
    const out = [];
    for (let round = 0; round < Math.ceil(n / 100); round++) {
        const x0 = r.left + 10, y0 = r.top + 10;
        at('pointerdown', x0, y0, 1);
        for (let i = 1; i <= 100 && out.length < n; i++) {
            const t0 = performance.now();
            at('pointermove', x0 + i * 0.7, y0 + (i % 9), 1);
            const t1 = performance.now();
            void document.documentElement.getBoundingClientRect();
            out.push([performance.now() - t0, t1 - t0]);
        }
        at('pointerup', x0 + 70, y0 + 1, 0);
        await new Promise((res) => setTimeout(res, 800));
    }
    return out;
}, moves);
line('pointer move while dragging, 400 parts', moveTimes.slice(5).map((m) => m[0]), 4);
line('  of which the layer\'s handler', moveTimes.slice(5).map((m) => m[1]), 4);

// The inspector for 50 selected parts, as the layer describes them.
const drawTimes = await page.evaluate(async (n) => {
    const m = await import('./features/finetune/finetune.js');
    const item = (i) => ({ key: 'p:k' + i, name: 'k' + i, kind: 'knob', kindLabel: '', param: String(i), label: 'k' + i, leaf: false, inner: false, text: 'K' + i, textKind: 'param', textEditable: true,
        box: { x: i * 3, y: 10, w: 44, h: 28 }, vw: 1000, vh: 700, computed: { color: '#dddddd', bg: '#223344', fill: '#000000', stroke: '#000000', opacity: 1, fs: 10, fw: 400, fi: false, ls: 0, scale: 1, rotate: 0, hidden: false },
        painted: false, props: [{ name: 'ring', label: 'Ring', type: 'color', value: '#ff8800', unit: '', options: [] }] });
    m.tune.items = Array.from({ length: 50 }, (_, i) => item(i));
    m.tune.keys = m.tune.items.map((i) => i.key);
    const box = document.querySelector('#tuneHost .tune-inspector');
    const out = [];
    for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        box.replaceChildren(...m.renderTuneInspector());
        void box.getBoundingClientRect();
        out.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 5));
    }
    return out;
}, draws);
line('inspector redraw, 50 parts selected', drawTimes.slice(3), 8);

// The same 50 parts described again after a change: the fields take the new values in place.
const refreshTimes = await page.evaluate(async (n) => {
    const m = await import('./features/finetune/finetune.js');
    const box = document.querySelector('#tuneHost .tune-inspector');
    m.tune.drawnKeys = '';
    m.tune.drawnAt = 0;
    m.renderInspector();
    const out = [];
    for (let i = 0; i < n; i++) {
        m.tune.items = m.tune.items.map((it) => ({ ...it, box: { ...it.box, x: it.box.x + 1 } }));
        m.tune.drawnAt = 0;
        const t0 = performance.now();
        m.renderInspector();
        void box.getBoundingClientRect();
        out.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 5));
    }
    return out;
}, draws);
line('inspector fields refreshed in place, 50 parts', refreshTimes.slice(3), 8);

// Edits at every limit: 200 parts with 24 values each, 200 selectors, 32 kinds of 24 values, 64 colours,
// 64 renamed controls, and as many more entries past each limit.
const cleanTimes = await page.evaluate((n) => {
    const E = window.OrvekEdit;
    const vals = (k) => Object.fromEntries(Array.from({ length: 30 }, (_, i) => ['v' + i, i % 3 ? '#abc' : i + 'px']));
    const raw = {
        vars: Object.fromEntries(Array.from({ length: 80 }, (_, i) => ['--c' + i, '#ABCDEF'])),
        kinds: Object.fromEntries(Array.from({ length: 40 }, (_, i) => ['k' + i, vals(i)])),
        parts: Object.fromEntries(Array.from({ length: 250 }, (_, i) => ['p' + i, { x: 1e9, y: -3.333, s: 2, r: 45, o: 0.5, fs: 200, fw: 450, font: 'mono', anim: 'spin', speed: 3, text: 'a<b>'.repeat(30), props: vals(i) }])),
        items: Object.fromEntries(Array.from({ length: 250 }, (_, i) => [`body > div:nth-child(${i}) > span`, { color: '#ABC', hide: true, z: 5 }])),
        names: Object.fromEntries(Array.from({ length: 80 }, (_, i) => ['p' + i, { n: 'Name ' + i, l: ['a', 'b'] }])),
    };
    const s = [], c = [];
    for (let i = 0; i < n; i++) {
        let t0 = performance.now();
        const clean = E.sanitize(raw);
        s.push(performance.now() - t0);
        t0 = performance.now();
        E.css(clean);
        c.push(performance.now() - t0);
    }
    return { s, c, size: E.css(E.sanitize(raw)).length };
}, cleans);
line('sanitize, edits at every limit', cleanTimes.s.slice(5), 5);
line(`css, edits at every limit (${Math.round(cleanTimes.size / 1024)} KB)`, cleanTimes.c.slice(5), 5);

await browser.close();
await host.close();
