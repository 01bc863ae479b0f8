// Files dropped on the window reach the program through the page's drop relay: in headless Chromium,
// against the real page host and a real editor whose plug-in takes dropped sounds. The drops are
// synthetic drag events carrying a File, dispatched where the page would receive them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readdirSync, watch } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startProgram } from '../realhost.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
let browser, program, win, page, home, temp;

// A plug-in screen's box at (100, 80), 300 by 200, with a frame of its own over it, as the plug-in
// view shows one; the page records the "screenDrop" events.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>drops</title>
<style>html,body{margin:0;width:800px;height:500px}#box{position:absolute;left:100px;top:80px;width:300px;height:200px;background:#eee}
#box iframe{display:block;width:100%;height:100%;border:0}</style></head>
<body><div id="box"><iframe sandbox="allow-scripts" srcdoc="<p>screen</p>"></iframe></div>
<script type="module">
import './juce/index.js';
window.__drops = [];
window.__JUCE__.backend.addEventListener('screenDrop', (p) => window.__drops.push(p));
window.__ready = true;
</script></body></html>`;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-drops-home-'));
    temp = mkdtempSync(join(tmpdir(), 'orvek-drops-tmp-'));
    const env = { ...process.env, HOME: home, TMPDIR: temp };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
    win = await program.ask({ op: 'dropWindow', page: PAGE });
    assert.equal(win.error, '');
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    page = await (await browser.newContext({ viewport: { width: 800, height: 500 } })).newPage();
    await page.goto(win.page);
    await page.waitForFunction(() => window.__ready === true, null, { timeout: 15000 });
});
after(async () => {
    await browser?.close();
    await program?.close();
    for (const folder of [home, temp]) if (folder) rmSync(folder, { recursive: true, force: true });
});

function call(name, ...args) {
    return page.evaluate(async ([root, n, k, a]) => (await import(root + 'juce/index.js')).getNativeFunction(n)(k, ...a), [win.root, name, win.key, args]);
}

// Drags one file onto the point and drops it there: dragenter, dragover and drop, each at the element
// under the point at that moment. Answers the tag names of the elements that took the enter and the drop.
function dropFile(x, y, name, type, sound) {
    return page.evaluate(([px, py, fileName, mime, wav]) => {
        let bytes = new TextEncoder().encode('some notes');
        if (wav) {
            // Half a second of a quiet sine: 48 kHz, mono, 16 bit.
            const frames = 24000;
            const v = new DataView(new ArrayBuffer(44 + 2 * frames));
            const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
            text(0, 'RIFF'); v.setUint32(4, 36 + 2 * frames, true); text(8, 'WAVE'); text(12, 'fmt ');
            v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 48000, true);
            v.setUint32(28, 96000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, 2 * frames, true);
            for (let i = 0; i < frames; i++) v.setInt16(44 + 2 * i, Math.round(8000 * Math.sin(i * 0.05)), true);
            bytes = new Uint8Array(v.buffer);
        }
        const data = new DataTransfer();
        data.items.add(new File([bytes], fileName, { type: mime }));
        const at = (kind) => {
            const target = document.elementFromPoint(px, py) || document.body;
            target.dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, composed: true, clientX: px, clientY: py, dataTransfer: data }));
            return target.tagName;
        };
        const entered = at('dragenter');
        at('dragover');
        return { entered, dropped: at('drop') };
    }, [x, y, name, type, sound]);
}

test('a sound dropped on the screen\'s drop area reaches its file slot: the page hears over, busy, then done', async () => {
    assert.equal(await call('dropAreas', 0, 100, 80, 300, 200, [{ id: 'loop', x: 150, y: 100, w: 120, h: 120 }]), 1);
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/native/drop'));
    const where = await dropFile(200, 150, 'Loop.WAV', 'audio/wav', true);
    // The screen's frame lets the drag through to the page once the drag is over it.
    assert.deepEqual(where, { entered: 'IFRAME', dropped: 'DIV' });
    assert.equal((await uploaded).status(), 204);
    await page.waitForFunction(() => window.__drops.some((d) => d.state === 'done' || d.state === 'refused'), null, { timeout: 20000 });
    assert.deepEqual(await page.evaluate(() => window.__drops), [
        { id: 'loop', state: 'over' },
        { id: 'loop', state: 'busy' },
        { id: 'loop', state: 'done', info: { name: 'Loop.WAV', seconds: 0.5, channels: 1, sampleRate: 48000 } },
    ]);
    assert.equal(await page.evaluate(() => document.querySelector('#box iframe').style.pointerEvents), '', 'the frame takes the pointer again');
    const state = await call('getState');
    assert.equal(state.caps.slots[0].file.name, 'Loop.WAV');
    assert.deepEqual(readdirSync(join(temp, 'orvek-drops')), [], 'the copy of the dropped files is gone');
});

test('a drop beside every area, while the page takes no files, deletes the copy it came in', async () => {
    const drops = join(temp, 'orvek-drops');
    const seen = [];
    const watcher = watch(drops, (kind, name) => seen.push(name));
    const before = await page.evaluate(() => window.__drops.length);
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/native/drop'));
    await dropFile(30, 30, 'notes.txt', 'text/plain', false);
    assert.equal((await uploaded).status(), 204);
    for (let i = 0; i < 100 && (seen.length === 0 || readdirSync(drops).length > 0); i++) await new Promise((r) => setTimeout(r, 50));
    watcher.close();
    assert.ok(seen.length > 0, 'the drop was copied into a folder of its own');
    assert.deepEqual(readdirSync(drops), [], 'and that folder was deleted');
    assert.equal(await page.evaluate(() => window.__drops.length), before, 'no screen heard of it');
});

test('the screen\'s wrapper hands the window\'s guard on to the screen, which then opens no file chooser', async () => {
    const screen = '<!doctype html><html><head></head><body><script>let picker = "opened";'
        + 'try { const i = document.createElement("input"); i.type = "file"; i.showPicker(); } catch (e) { picker = e.message; }'
        + 'parent.postMessage({ type: "probe", picker }, "*");</' + 'script></body></html>';
    const got = await page.evaluate(async (html) => {
        const f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.src = 'frame.html';
        const seen = [];
        let ready = false;
        window.addEventListener('message', (e) => { if (e.source !== f.contentWindow) return; if (e.data && e.data.type === 'wrapper-ready') ready = true; else seen.push(e.data); });
        document.body.appendChild(f);
        for (let i = 0; i < 200 && !ready; i++) await new Promise((r) => setTimeout(r, 10));
        f.contentWindow.postMessage({ type: 'load', html }, '*');
        for (let i = 0; i < 200 && !seen.length; i++) await new Promise((r) => setTimeout(r, 10));
        f.remove();
        return seen;
    }, screen);
    assert.deepEqual(got, [{ type: 'probe', picker: 'no file chooser in this window' }]);
});
