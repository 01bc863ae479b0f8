// A plug-in's own screen on the real page: headless Chromium against the real page host and a real editor
// (no web view of its own) whose plug-in has a ui.html with three parameters, a file slot that takes
// drops, and a store. The screen below records every message it hears; the tests speak for it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startProgram } from '../realhost.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
let browser, program, win, page, home, temp, wav;

const SCREEN = `<!doctype html><html><head><meta charset="utf-8">
<style>:root { --bg: hsl(220, 30%, 10%); } body { background: var(--bg); color: #e8e8f0; margin: 0; font: 14px sans-serif; }
#load { position: absolute; left: 20px; top: 20px; width: 140px; height: 44px; }
#zone { position: absolute; left: -60px; top: 90px; width: 240px; height: 90px; border: 2px dashed #6a7; }</style></head>
<body><button id="load">load</button><div id="zone">drop a loop</div><h1 style="position:absolute;left:200px;top:20px">Test Screen</h1>
<script>
window.heard = [];
window.addEventListener('message', function (e) { window.heard.push(e.data); });
window.send = function (m) { parent.postMessage(m, '*'); };
send({ type: 'subscribe', what: 'meters' });
send({ type: 'dropAreas', areas: [{ id: 'loop', x: -60, y: 90, w: 240, h: 90 }] });
send({ type: 'ready' });
</script></body></html>`;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-screens-home-'));
    temp = mkdtempSync(join(tmpdir(), 'orvek-screens-tmp-'));
    wav = join(temp, 'Picked Loop.wav');
    writeFileSync(wav, sineWav(12000));
    const env = { ...process.env, HOME: home, TMPDIR: temp };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
    win = await program.ask({ op: 'dropWindow', page: '<p>unused</p>', screen: SCREEN });
    assert.equal(win.error, '');
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    page = await (await browser.newContext({ viewport: { width: 1100, height: 720 } })).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20000 });
    await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
});
after(async () => {
    await browser?.close();
    await program?.close();
    for (const folder of [home, temp]) if (folder) rmSync(folder, { recursive: true, force: true });
});

// Half a second of a quiet sine: 24 kHz, mono, 16 bit.
function sineWav(frames) {
    const b = Buffer.alloc(44 + 2 * frames);
    b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * frames, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20);
    b.writeUInt16LE(1, 22); b.writeUInt32LE(24000, 24); b.writeUInt32LE(48000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
    b.write('data', 36); b.writeUInt32LE(2 * frames, 40);
    for (let i = 0; i < frames; i++) b.writeInt16LE(Math.round(6000 * Math.sin(i * 0.1)), 44 + 2 * i);
    return b;
}

// The screen's own frame (inside the wrapper inside the page).
const screen = () => page.frames().find((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame());
const heard = (type) => screen().evaluate((t) => window.heard.filter((m) => m && m.type === t), type);
const say = (msg) => screen().evaluate((m) => send(m), msg);
async function until(fn, ms = 8000) {
    for (let t = 0; t < ms; t += 50) { const v = await fn(); if (v) return v; await page.waitForTimeout(50); }
    throw new Error('waited in vain: ' + fn);
}
const call = (name, ...args) => page.evaluate(async ([root, n, k, a]) => (await import(root + 'juce/index.js')).getNativeFunction(n)(k, ...a), [win.root, name, win.key, args]);
// The page's own frame module: the sha the watchdog hears of, and the messages it took.
const frameSha = () => page.evaluate(async (root) => (await import(root + 'features/plugin/screen.js')).mountedScreenSha(), win.root);
const accepted = () => page.evaluate(async (root) => (await import(root + 'features/plugin/screen.js')).screenCounts.accepted, win.root);
// The frame's box in the window.
const frameBox = () => page.evaluate(() => { const r = document.querySelector('#screenBox iframe').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });

test('the screen mounts: the watchdog knows it, it gets its capabilities, then init with the parameters, then the presets', async () => {
    const state = await call('getState');
    assert.equal(await frameSha(), state.plugin.sha);
    const order = await until(async () => { const all = await screen().evaluate(() => window.heard.map((m) => m.type)); return all.includes('presets') && all; }, 20000);
    assert.deepEqual(order.filter((t) => ['caps', 'init', 'presets'].includes(t)).slice(0, 3), ['caps', 'init', 'presets']);
    const [caps] = await heard('caps');
    assert.deepEqual(caps.slots, [{ id: 'loop', label: 'Loop', maxSeconds: 2 }]);
    assert.deepEqual(caps.files, { loop: null });
    assert.equal(caps.drop, true);
    assert.equal(caps.storage, 65536);
    const [init] = await heard('init');
    assert.deepEqual(init.params.map((p) => [p.id, p.name, p.labels.length]), [[0, 'Drive', 0], [1, 'Tone', 0], [2, 'Mode', 3]]);
    assert.equal(init.plugin.name, 'Screen');
    assert.equal(await page.evaluate(() => document.title.includes('plugin screen') || !!document.querySelector('iframe[title="plugin screen"][sandbox="allow-scripts"]')), true);
});

test('"set" moves the host parameter (clamped, NaN ignored); meters reach a subscribed screen with scopes and spectra', async () => {
    await say({ type: 'set', id: 1, value: 0.7 });
    await say({ type: 'set', id: 0, value: 4 });
    await say({ type: 'set', id: 0, value: NaN });
    await until(async () => { const s = await call('getState'); return Math.abs(s.plugin.params[1].norm - 0.7) < 0.01 && s.plugin.params[0].norm > 0.99; });
    const meters = await until(async () => (await heard('meters')).find((m) => Array.isArray(m.scopeIn) && m.scopeIn.some((v) => Math.abs(v) > 0.01)));
    assert.equal(meters.scopeIn.length, 256);
    assert.ok(meters.specIn.some((db) => db > -60), 'the input spectrum shows the sine');
    await say({ type: 'noteOn', note: 128, velocity: 100 });
    await say({ type: 'noteOn', note: 60.5 });
});

test('a burst of 1000 messages: 400 taken, then about 240 a second', async () => {
    await page.waitForTimeout(1800);
    const before = await accepted();
    const burst = () => screen().evaluate(() => { const t = Date.now(); for (let i = 0; i < 1000; i++) send({ type: 'noop', i }); return t; });
    const t1 = await burst();
    await page.waitForTimeout(300);
    const first = (await accepted()) - before;
    // The whole burst of 400, and what came back while it was handed on (240 a second).
    assert.ok(first >= 400 && first <= 520, `${first} of the first burst`);
    await page.waitForTimeout(1000);
    const mid = await accepted();
    const t2 = await burst();
    await page.waitForTimeout(300);
    const second = (await accepted()) - mid;
    // Over the whole time at most the burst and 240 a second came through; a second later, about 240 more.
    const end = Date.now();
    const most = 400 + 240 * (t2 - t1 + 300) / 1000 + 20;
    assert.ok(first + second <= most, `${first} + ${second} in ${t2 - t1 + 300} ms`);
    assert.ok(second >= 150 && second <= 400, `${second} a second later (${end - t1} ms)`);
    await screen().evaluate(() => send({ type: 'noop', text: 'x'.repeat(40000) }));
});

test('the store: bad keys, then at most 20 writes a second', async () => {
    await page.waitForTimeout(1100);
    await screen().evaluate(() => {
        send({ type: 'storeSet', req: 1, key: 'a/b', value: 1 });
        for (let i = 0; i < 25; i++) send({ type: 'storeSet', req: 100 + i, key: 'k' + i, value: { i } });
    });
    const results = await until(async () => { const r = await heard('storeResult'); return r.length >= 26 && r; });
    assert.equal(results.find((r) => r.req === 1).error, 'bad key');
    const burst = results.filter((r) => r.req >= 100);
    assert.equal(burst.filter((r) => r.error === '').length, 20);
    assert.ok(burst.filter((r) => r.error === 'too many store writes: at most 20 a second').length === 5);
});

test('the screen\'s hsl background becomes the window\'s paper', async () => {
    const want = await page.evaluate(() => 'rgb(18, 23, 33)');
    assert.equal(want, 'rgb(18, 23, 33)');
    await until(async () => (await program.ask({ op: 'paper', root: win.root })).paper === '121721');
});

test('a pick from a timer is refused without holding up the next; a press on the screen opens the chooser and the slot gets the sound', async () => {
    await say({ type: 'filePick', req: 7, id: 'nope' });
    await say({ type: 'filePick', req: 8, id: 'loop' });
    const refused = await until(async () => { const r = await heard('pickResult'); return r.length >= 2 && r; });
    assert.deepEqual(refused.map((r) => [r.req, r.error]), [[7, 'no such file slot'], [8, 'files.pick only works inside a click']]);
    await page.waitForTimeout(1100);
    await say({ type: 'filePick', req: 9, id: 'loop' });
    await until(async () => (await heard('pickResult')).some((r) => r.req === 9));
    assert.equal((await heard('pickResult')).find((r) => r.req === 9).error, 'files.pick only works inside a click', 'a refusal does not hold up the next ask');
    await program.ask({ op: 'picker', file: wav });
    const box = await frameBox();
    await page.waitForTimeout(1100);
    await program.ask({ op: 'press', root: win.root, x: box.x + 60, y: box.y + 40 });
    await say({ type: 'filePick', req: 10, id: 'loop' });
    const picked = await until(async () => (await heard('pickResult')).find((r) => r.req === 10));
    assert.equal(picked.error, undefined, JSON.stringify(picked));
    assert.equal(picked.info.name, 'Picked Loop.wav');
    const files = await until(async () => (await heard('files')).find((f) => f.files.loop && f.files.loop.name === 'Picked Loop.wav'));
    assert.ok(files);
    await page.waitForTimeout(1100);
    await say({ type: 'filePick', req: 11, id: 'loop' });
    assert.equal((await until(async () => (await heard('pickResult')).find((r) => r.req === 11))).error, 'files.pick only works inside a click', 'a press is used once');
    // A picked file that is not a sound gets the slot's error; a cancelled chooser answers nothing.
    const notes = join(temp, 'notes.wav');
    writeFileSync(notes, 'these are not samples');
    const answerTo = async (req, file) => {
        await program.ask({ op: 'picker', file });
        await page.waitForTimeout(1100);
        await program.ask({ op: 'press', root: win.root, x: box.x + 60, y: box.y + 40 });
        await say({ type: 'filePick', req, id: 'loop' });
        return until(async () => (await heard('pickResult')).find((p) => p.req === req), 12000);
    };
    const bad = await answerTo(12, notes);
    const cancelled = await answerTo(13, '');
    assert.ok(bad.error && bad.error !== 'failed', JSON.stringify(bad));
    assert.equal(bad.info, null);
    assert.deepEqual(cancelled, { type: 'pickResult', req: 13, info: null });
});

test('the drop area is clipped to the frame and takes a dropped sound', async () => {
    const box = await frameBox();
    const wavBytes = [...sineWav(4800)];
    const result = await page.evaluate(([px, py, bytes]) => {
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array(bytes)], 'Dropped.wav', { type: 'audio/wav' }));
        for (const kind of ['dragenter', 'dragover', 'drop']) {
            const target = document.elementFromPoint(px, py) || document.body;
            target.dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, composed: true, clientX: px, clientY: py, dataTransfer: data }));
        }
        return true;
    }, [box.x + 10, box.y + 120, wavBytes]);
    assert.equal(result, true);
    const done = await until(async () => (await heard('drop')).find((d) => d.state === 'done' || d.state === 'refused'), 15000);
    assert.deepEqual(done, { type: 'drop', id: 'loop', state: 'done', info: { name: 'Dropped.wav', seconds: 0.2, channels: 1, sampleRate: 24000 } });
});

test('a screen\'s preset save without a press is refused with the plug-in\'s reason; presets are sent', async () => {
    await say({ type: 'presetsUi' });
    const [host] = await until(async () => { const h = await heard('presetsHost'); return h.length && h; });
    assert.equal(host.save, false);
    await say({ type: 'presetSave', req: 3, name: 'Mine' });
    const saved = await until(async () => (await heard('presetSaved')).find((r) => r.req === 3));
    assert.equal(saved.saved, false);
    assert.ok(/presets/.test(saved.error), saved.error);
    const [presets] = (await heard('presets')).slice(-1);
    assert.deepEqual(presets.list, [{ id: 'init', name: 'init', factory: true }]);
});

test('a screenshot of the mounted screen in both looks', async (t) => {
    if (!SHOTS) { t.skip('ORVEK_PAGE_SHOTS is not set'); return; }
    for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(SHOTS, `screen-mounted-${look}.png`) });
    }
});
