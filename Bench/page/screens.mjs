// A plug-in's own screen on the page, in headless Chromium against the recorded stand-in host: the time
// from mounting a 200 KB ui.html to its reveal (goal under 150 ms; the reveal comes with the first frame
// painted after the screen's ready and init, at most 60 ms after its ready), from an arrow key on a knob
// to its setParam (goal under 16 ms), and the page's main-thread time for a burst of 400 screen messages
// (goal under 16 ms). Screenshots of a mounted screen and of the preset list in both looks go to the
// folder ORVEK_SHOTS names (default /tmp/orvek-screen-shots).
// Run from the repository root after `npm ci`: node Bench/page/screens.mjs [mounts=20] [keys=200] [bursts=30]
// With ORVEK_SAME_PROCESS_FRAMES=1 Chromium keeps sandboxed frames in the page's process, as WebKitGTK
// does; by default each sandboxed frame gets a process of its own, whose start is part of the mount.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startHost } from '../../Tests/Page/fakehost.mjs';
import { baseState, plugin, param } from '../../Tests/Page/states.mjs';
import { median, pct, fmt } from './stats.mjs';

const mounts = Number(process.argv[2]) || 20;
const keys = Number(process.argv[3]) || 200;
const bursts = Number(process.argv[4]) || 30;
const shots = process.env.ORVEK_SHOTS || '/tmp/orvek-screen-shots';
const line = (name, a, goal) => console.log(`${name.padEnd(34)} median ${fmt(median(a))}  p90 ${fmt(pct(a, 0.9))}  max ${fmt(Math.max(...a))}  (goal < ${goal} ms, n=${a.length})`);

// An empty screen (what the two frames cost by themselves) and two screens of about 200 KB that say
// ready at their end: one of markup (3,400 rows of styled text, what costs a browser most to lay out)
// and one as AI-written screens mostly are, a script of 190 KB that builds a few dozen controls and
// draws a canvas.
function markupScreen() {
    const rows = [];
    for (let i = 0; rows.join('').length < 190000; i++) rows.push(`<div class="r" data-i="${i}"><span class="k">knob ${i}</span><span class="v">${(i * 0.37).toFixed(2)}</span></div>\n`);
    return `<!doctype html><html><head><meta charset="utf-8"><style>:root{--bg:hsl(230,25%,12%)}body{background:var(--bg);color:#dde;font:12px sans-serif;margin:0}.r{display:flex;gap:8px}</style></head><body>${rows.join('')}
<h1 id="title" style="position:fixed;left:24px;top:16px">Big Screen</h1>
<script>window.heard=[];addEventListener('message',function(e){heard.push(e.data&&e.data.type)});parent.postMessage({type:'subscribe',what:'meters'},'*');parent.postMessage({type:'ready'},'*');</script></body></html>`;
}
function scriptScreen() {
    const fns = [];
    for (let i = 0; fns.join('').length < 186000; i++)
        fns.push(`function curve${i}(x,k){var y=x*${(i % 17) + 1}/17;for(var j=0;j<3;j++){y=y*(1-k)+Math.sin(y+${i % 7})*k}return Math.max(0,Math.min(1,y))}\n`);
    return `<!doctype html><html><head><meta charset="utf-8"><style>:root{--bg:hsl(200,30%,14%)}body{background:var(--bg);color:#e6eef2;font:13px system-ui,sans-serif;margin:0;padding:16px}
.grid{display:grid;grid-template-columns:repeat(8,1fr);gap:12px}.knob{height:72px;border-radius:50%;background:radial-gradient(#456,#234);position:relative}
.knob i{position:absolute;left:50%;top:8px;width:3px;height:24px;background:#fc6;transform-origin:50% 28px}label{display:block;text-align:center;margin-top:4px}canvas{width:100%;height:160px;display:block;margin-top:16px}</style></head>
<body><h1>Script Screen</h1><div class="grid" id="g"></div><canvas id="c"></canvas><script>
${fns.join('')}
var g=document.getElementById('g');
for(var i=0;i<48;i++){var d=document.createElement('div');d.innerHTML='<div class="knob"><i style="transform:rotate('+(i*7)+'deg)"></i></div><label>p'+i+'</label>';g.appendChild(d)}
var c=document.getElementById('c');c.width=c.clientWidth;c.height=160;var x=c.getContext('2d');x.strokeStyle='#fc6';x.beginPath();
for(var p=0;p<c.width;p++){var v=curve${fns.length - 1}(p/c.width,0.3);x.lineTo(p,160-v*150)}x.stroke();
parent.postMessage({type:'subscribe',what:'meters'},'*');parent.postMessage({type:'ready'},'*');</script></body></html>`;
}

const sameProcess = process.env.ORVEK_SAME_PROCESS_FRAMES === '1' ? ['--disable-features=IsolateSandboxedIframes'] : [];
const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run', ...sameProcess] });
const host = await startHost({});
mkdirSync(shots, { recursive: true });

// Mount to reveal. ORVEK_COMPARE_PAGE names another copy of Resources/Page (an older one, say): its
// mounts are timed in turn with this page's, so that a busy machine weighs on both alike.
const screenState = baseState({ plugin: plugin({ name: 'Big Screen', hasUi: true }) });
const compare = process.env.ORVEK_COMPARE_PAGE ? await startHost({ pageDir: resolve(process.env.ORVEK_COMPARE_PAGE) + '/' }) : null;
let page;
const emptyScreen = '<!doctype html><html><head></head><body><script>parent.postMessage({type:"ready"},"*")</' + 'script></body></html>';
const mountOnce = (p) => p.evaluate(async () => {
    const { renderPlugin } = await import('./features/plugin/view.js');
    await new Promise((r) => setTimeout(r, 200));
    let shownAt = 0;
    const seen = () => { shownAt = performance.now(); };
    window.addEventListener('orvek-screen-shown', seen, { once: true });
    const t0 = performance.now();
    renderPlugin(true);
    while (!shownAt && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 5));
    window.removeEventListener('orvek-screen-shown', seen);
    return (shownAt || performance.now()) - t0;
});
for (const [kind, html] of [['empty', emptyScreen], ['markup', markupScreen()], ['script', scriptScreen()]]) {
    const pages = [];
    for (const h of compare ? [host, compare] : [host]) {
        h.setConfig({ state: screenState, answers: { getPluginUi: html } });
        const p = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
        await p.goto(h.url);
        await p.waitForFunction(() => document.documentElement.dataset.ready === '1');
        await p.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 10000 });
        pages.push(p);
    }
    const times = pages.map(() => []);
    for (let i = 0; i < mounts + 2; i++) {
        for (const [k, p] of pages.entries()) { const t = await mountOnce(p); if (i >= 2) times[k].push(t); }
    }
    const name = `mount to reveal, ${kind} ${kind === 'empty' ? '' : Math.round(html.length / 1024) + ' KB'}`;
    line(name, times[0], 150);
    if (compare) line(name.replace('mount', 'compared: mount'), times[1], 150);
    page = pages[0];
    for (const p of pages.slice(1)) await p.context().close();
}
if (sameProcess.length) console.log('(sandboxed frames in the page\'s process)');
await page.screenshot({ path: join(shots, 'screen-mounted-light.png') });
await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
await page.waitForTimeout(400);
await page.screenshot({ path: join(shots, 'screen-mounted-dark.png') });

// The burst: 400 messages as the wrapper hands them on, dispatched where the page receives them.
const burstTimes = await page.evaluate(async (n) => {
    const frame = document.querySelector('#screenBox iframe.screenframe');
    const kinds = (i) => (i % 4 === 0 ? { type: 'set', id: 'cutoff', value: (i % 100) / 100 } : i % 4 === 1 ? { type: 'gesture', id: 'drive', begin: i % 8 === 1 }
        : i % 4 === 2 ? { type: 'subscribe', what: 'meters' } : { type: 'noop', n: i, text: 'x'.repeat(200) });
    const out = [];
    for (let k = 0; k < n; k++) {
        await new Promise((r) => setTimeout(r, 1700));
        const events = Array.from({ length: 400 }, (_, i) => new MessageEvent('message', { data: kinds(i), source: frame.contentWindow }));
        const t0 = performance.now();
        for (const e of events) window.dispatchEvent(e);
        out.push(performance.now() - t0);
    }
    return out;
}, Math.min(bursts, 12));
line('400-message burst, main thread', burstTimes, 16);

// Arrow key to setParam, on the plain view's knob.
host.setConfig({ state: baseState({ plugin: plugin({ params: [param(0, 'Cutoff'), param(1, 'Resonance'), param(2, 'Drive')] }),
    presets: { id: 'init', name: 'init', kind: 'init', norm: [0.5, 0.5, 0.5], canSave: true } }),
answers: { presetsList: { plugin: 'p', canSave: true, factory: [{ id: 'f:Warm', name: 'Warm' }, { id: 'f:Dark', name: 'Dark' }], yours: [{ id: 'u1', name: 'Mine' }, { id: 'u2', name: 'Bright lead' }, { id: 'u3', name: 'Soft pad' }], max: 100 } } });
page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.waitForSelector('.knob');
const keyTimes = await page.evaluate(async (n) => {
    const store = await import('./core/store.js');
    const real = store.bridge.call.bind(store.bridge);
    let sentAt = 0;
    store.bridge.call = (name, ...args) => { if (name === 'setParam' && !sentAt) sentAt = performance.now(); return real(name, ...args); };
    const knob = document.querySelector('.knob');
    knob.focus();
    const out = [];
    for (let i = 0; i < n; i++) {
        await new Promise((r) => setTimeout(r, 40));
        sentAt = 0;
        const t0 = performance.now();
        const key = i % 2 ? 'ArrowDown' : 'ArrowUp';
        knob.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        for (let w = 0; w < 100 && !sentAt; w++) await new Promise((r) => setTimeout(r, 1));
        knob.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true }));
        out.push((sentAt || performance.now()) - t0);
    }
    return out;
}, keys);
line('arrow key to setParam', keyTimes, 16);

// The preset list in both looks.
for (const look of ['light', 'dark']) {
    await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
    await page.waitForSelector('.kvpresets .opc-name');
    await page.click('.kvpresets .opc-name');
    await page.waitForSelector('.orvek-presets-list');
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(shots, `preset-list-${look}.png`) });
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 690);
}
// The audio settings in both looks (the standalone program's, opened with Ctrl and comma).
const audio = { outputs: ['Built-in Audio', 'USB Interface'], output: 'USB Interface', inputs: [{ name: 'USB Interface' }, { name: 'Built-in Microphone' }], input: 'USB Interface',
    inputChannels: 2, channels: '1 and 2', rates: [44100, 48000, 96000], rate: 48000, buffers: [64, 128, 256, 512], buffer: 256, sounds: ['drums', 'pad', 'vocal', 'full-mix'],
    patterns: ['chords'], source: { kind: 'sound', id: 'vocal' }, playing: false, volume: 0.8, bpm: 120, live: false, mic: 'granted', problem: '', midi: [], midiIn: 'all', midiChannel: 0, titleBar: 'plain' };
host.setConfig({ state: baseState(), answers: { audioState: audio } });
page = await (await browser.newContext({ viewport: { width: 1100, height: 700 } })).newPage();
await page.goto(host.url);
await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
await page.waitForSelector('#soundLine');
for (const look of ['light', 'dark']) {
    await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('.slsettings #asBuffer');
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `audio-settings-${look}.png`) });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.slsettings', { state: 'detached' });
}
console.log('screenshots in ' + shots);
await browser.close();
await host.close();
await compare?.close();
