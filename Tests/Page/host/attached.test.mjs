// Files attached to a message on the real page: headless Chromium against the real page host, editor and
// Bridge on a signed-in account with a draft open. Files are dropped through the page's drop relay and
// chosen through the file chooser seam; the chips, what was not attached and the drop zone are the
// page's own. (Pictures are refused natively on this platform; their chips are checked on recorded events.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, until } from '../account/session.mjs';

const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
let browser, program, win, page, home, temp, session;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-attached-home-'));
    temp = mkdtempSync(join(tmpdir(), 'orvek-attached-tmp-'));
    const env = { ...process.env, HOME: home, TMPDIR: temp };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
    win = await program.ask({ op: 'dropWindow', page: '' });
    assert.equal(win.error, '');
    ({ session } = await program.ask({ op: 'assetDraft', root: win.root }));
    ({ browser, page } = await openWindowPage(win, { width: 1200, height: 760 }));
    // The build tab of that draft, its message box's files in a panel on the right.
    await page.evaluate(async ([root, s]) => {
        const { V } = await import(root + 'core/nav.js');
        Object.assign(V, { tab: 'build', session: s, panelClosed: false });
        const host = document.createElement('div');
        host.id = 'attachHost';
        host.setAttribute('data-asset-panel', '');
        host.style.cssText = 'position:fixed;right:0;top:0;bottom:0;width:380px;background:var(--paper);padding:16px;box-sizing:border-box;z-index:50';
        document.body.appendChild(host);
        const { invoke } = await import(root + 'core/registry.js');
        await invoke('mountAttached', host, s);
        (await import(root + 'features/assets/assets.js')).syncAssetTarget();
    }, [win.root, session]);
});
after(async () => {
    await browser?.close();
    await program?.close();
    for (const f of [home, temp]) if (f) rmSync(f, { recursive: true, force: true });
});

// Files made in the page and dropped on it as the web view hands a desktop drop to the page.
const dropFiles = (files, at = { x: 900, y: 300 }, land = true, on = page) => on.evaluate(async ([list, p, doDrop]) => {
    const data = new DataTransfer();
    const wav = (frames, noise) => {
        const v = new DataView(new ArrayBuffer(44 + 2 * frames));
        const text = (o, s) => { for (let k = 0; k < s.length; k++) v.setUint8(o + k, s.charCodeAt(k)); };
        text(0, 'RIFF'); v.setUint32(4, 36 + 2 * frames, true); text(8, 'WAVE'); text(12, 'fmt ');
        v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 44100, true);
        v.setUint32(28, 88200, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, 2 * frames, true);
        for (let k = 0; k < frames; k++) v.setInt16(44 + 2 * k, noise ? (Math.random() * 65535 - 32768) | 0 : Math.round(3000 * Math.sin(k * 0.05)), true);
        return v.buffer;
    };
    for (const f of list) {
        const bytes = f.b64 ? Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0)) : wav(f.frames, f.noise);
        data.items.add(new File([bytes], f.name, { type: f.type || 'audio/wav' }));
    }
    const at = (kind) => (document.elementFromPoint(p.x, p.y) || document.body)
        .dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, composed: true, clientX: p.x, clientY: p.y, dataTransfer: data }));
    at('dragenter');
    at('dragover');
    await new Promise((r) => setTimeout(r, 400));
    if (doDrop) at('drop');
}, [files, at, land]);

const chips = () => page.$$eval('#attachHost .attchip .chipname', (els) => els.map((e) => e.textContent));

test('three files dropped with one too big: two chips, and the last line names the third', async () => {
    await dropFiles([{ name: 'Kick.wav', frames: 4410 }, { name: 'Huge Noise.wav', frames: 8_700_000, noise: true }, { name: 'Snare.wav', frames: 2205 }]);
    await until('two chips', async () => (await chips()).length === 2, 60000);
    assert.deepEqual(await chips(), ['kick.wav', 'snare.wav']);
    const lines = await page.$$eval('#attachHost .notattached p', (els) => els.map((e) => e.textContent));
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^Not attached: Huge Noise\.wav is .*17 MB even after cleaning\. A file can be 16 MB/);
    const tip = await page.getAttribute('#attachHost .attchip', 'title');
    assert.match(tip, /^wav sound, mono, 0\.1 s, \d+ KB\. for this message$/);
});

test('a chosen file joins through the chooser seam; the drop zone while files are over the window; a chip is removed', async () => {
    const chosen = join(temp, 'Chosen Hat.wav');
    const frames = 2000;
    const b = Buffer.alloc(44 + 2 * frames);
    b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * frames, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
    b.writeUInt32LE(44100, 24); b.writeUInt32LE(88200, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(2 * frames, 40);
    writeFileSync(chosen, b);
    await program.ask({ op: 'picker', file: chosen });
    await page.click('#attachHost .attachbtn button');
    await until('the chosen chip', async () => (await chips()).includes('chosen-hat.wav'), 20000);
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
    for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await dropFiles([{ name: 'Later.wav', frames: 100 }], { x: 900, y: 300 }, false);
        await until('the drop zone', () => page.$eval('#assetZone', (z) => !z.hidden && z.textContent.startsWith('drop to attach it to your message')));
        await page.waitForTimeout(300);
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `attached-zone-${look}.png`) });
        await page.evaluate(() => document.body.dispatchEvent(new DragEvent('dragleave', { bubbles: true, clientX: 0, clientY: 0 })));
    }
    await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
    await page.click('#attachHost .attchip:has-text("kick.wav") [aria-label="remove kick.wav"]');
    await until('the chip gone', async () => !(await chips()).includes('kick.wav'));
    assert.deepEqual(await chips(), ['snare.wav', 'chosen-hat.wav']);
});
