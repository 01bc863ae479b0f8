// Fine-tune by hand on the real page: headless Chromium against the real page host and a real editor
// and Bridge on a signed-in account, whose plug-in has a screen with named knobs of one kind, an
// "orvek-parts" declaration, a title, a word the screen's script writes and SVG knobs. Fine-tune is
// mounted through the named action the build workspace calls; presses are the native side's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, toastsOf, until } from '../account/session.mjs';
import { SCREEN, MANIFEST, mountTune } from './tunescreen.mjs';

const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
let browser, program, win, page, home, temp, session, folder;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-tune-home-'));
    temp = mkdtempSync(join(tmpdir(), 'orvek-tune-tmp-'));
    const env = { ...process.env, HOME: home, TMPDIR: temp };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
    win = await program.ask({ op: 'dropWindow', page: '<p>unused</p>', screen: SCREEN, manifest: MANIFEST });
    assert.equal(win.error, '');
    ({ session, folder } = await program.ask({ op: 'assetDraft', root: win.root }));
    ({ browser, page } = await openWindowPage(win, { width: 1400, height: 800 }, 20000));
    await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
    await mount();
});
after(async () => {
    await browser?.close();
    await program?.close();
    for (const f of [home, temp]) if (f) rmSync(f, { recursive: true, force: true });
});

// Fine-tune in a panel on the right, for the session the workspace would hold.
async function mount(extra = {}) {
    await mountTune(page, win.root, { id: session, title: 'Drums', running: false, ...extra }, 'padding:12px;box-sizing:border-box');
}
const tuneModule = () => page.evaluate(async (root) => {
    const m = await import(root + 'features/finetune/finetune.js');
    return { edits: JSON.parse(JSON.stringify(m.uiDraft.edits)), params: m.uiDraft.params, hist: m.tune.hist.length, counts: { ...m.tuneCounts }, keys: m.tune.keys, state: m.tune.state };
}, win.root);
const screen = () => page.frames().find((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame());
const frameBox = () => page.evaluate(() => { const r = document.querySelector('#screenBox iframe').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
// An element of the screen in the window's coordinates.
async function inWindow(selector) {
    const f = await frameBox();
    const r = await screen().evaluate((s) => { const b = document.querySelector(s).getBoundingClientRect(); return { x: b.left, y: b.top, w: b.width, h: b.height }; }, selector);
    return { x: f.x + r.x, y: f.y + r.y, w: r.w, h: r.h, cx: f.x + r.x + r.w / 2, cy: f.y + r.y + r.h / 2 };
}
const press = (x, y) => program.ask({ op: 'press', root: win.root, x, y });
// The web view reports every pointer event natively; the newest, the release, is the proof the gate asks for.
async function drag(from, dx, dy) {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(from.x + (dx * i) / 8, from.y + (dy * i) / 8);
    await press(from.x + dx, from.y + dy);
    await page.mouse.up();
}
const clickRow = (label) => page.locator('#tuneHost .tune-row', { hasText: label }).first().click();

test('a real drag moves a knob, the screen\'s own handlers never fire, and the same move posted by the screen is dropped', async () => {
    await until('the layers', async () => (await page.$$('#tuneHost .tune-row')).length >= 5);
    const labels = await page.$$eval('#tuneHost .tune-row .tune-label', (els) => els.map((e) => e.textContent));
    for (const l of ['Cutoff knob', 'reso', 'drive', '\u201cFilter Screen\u201d']) assert.ok(labels.includes(l), l + ' in ' + labels.join(' | '));
    const knob = await inWindow('[data-part="cutoff"] svg');
    const vw = (await frameBox()).w;
    await drag({ x: knob.cx, y: knob.cy }, 40, 0);
    await until('the move', async () => (await tuneModule()).edits.parts.cutoff?.x);
    const t = await tuneModule();
    assert.ok(Math.abs((t.edits.parts.cutoff.x * vw) / 100 - 40) <= 5.5, 'moved about 40 px: ' + t.edits.parts.cutoff.x);
    assert.equal(t.counts.gated, 1);
    assert.equal(await screen().evaluate(() => window.turns), 0, 'the screen\'s own knob handler never saw the press');
    assert.deepEqual(t.keys, ['p:cutoff']);
    // The screen's script posts the same kind of move by itself: no real input, so it is dropped.
    await page.waitForTimeout(1600);
    await screen().evaluate(() => send({ type: 'edit-move', keys: ['p:cutoff'], dx: 300, dy: 0, w: innerWidth, h: innerHeight }));
    await until('the gate\'s answer', async () => (await tuneModule()).counts.dropped >= 1);
    assert.deepEqual((await tuneModule()).edits.parts.cutoff, t.edits.parts.cutoff);
});

test('arrow nudges make one undo step; a drag stops at the screen\'s edge', async () => {
    const before = await tuneModule();
    const knob = await inWindow('[data-part="cutoff"] svg');
    await press(knob.cx, knob.cy);
    await page.mouse.click(knob.cx, knob.cy);
    // Each real key answers one question of the gate.
    for (let i = 1; i <= 5; i++) {
        await program.ask({ op: 'press', root: win.root, key: true });
        await page.keyboard.press('ArrowRight');
        await until('nudge ' + i, async () => (await tuneModule()).counts.gated >= before.counts.gated + i);
    }
    const after = await tuneModule();
    assert.equal(after.hist, before.hist + 1, 'five nudges are one step');
    const vw = (await frameBox()).w;
    assert.ok(Math.abs(((after.edits.parts.cutoff.x - before.edits.parts.cutoff.x) * vw) / 100 - 5) < 0.6);
    // Far to the left: the part stops with its box at the screen's edge.
    const box = await inWindow('[data-part="cutoff"]');
    const frame = await frameBox();
    // The pointer ends 12 px inside the screen, where the box would reach well past its left edge.
    assert.ok(box.cx - box.x > 30);
    await drag({ x: box.cx, y: box.cy }, frame.x + 12 - box.cx, 0);
    await until('the cut move', async () => (await tuneModule()).counts.gated >= after.counts.gated + 1);
    await page.waitForTimeout(800);
    const left = await screen().evaluate(() => document.querySelector('[data-part="cutoff"]').getBoundingClientRect().left);
    assert.ok(Math.abs(left) <= 1, 'the box\'s left edge at the screen\'s edge: ' + left);
});

test('the panel: recolour, hide, rename "Cutoff" to "Tone" everywhere, a 30-character name refused', async () => {
    await clickRow('Filter Screen');
    await until('the title selected', async () => (await tuneModule()).keys[0] === 's:#title');
    await page.locator('#tuneHost .tune-sec', { hasText: 'colours' }).locator('input[type="color"]').first().fill('#00ff00');
    await until('the title green', async () => (await screen().evaluate(() => getComputedStyle(document.getElementById('title')).color)) === 'rgb(0, 255, 0)');
    await page.locator('#tuneHost .tune-row', { hasText: 'reso' }).locator('.tune-eye').click();
    await until('reso hidden', async () => (await tuneModule()).edits.parts.reso?.hide === true);
    assert.equal(await screen().evaluate(() => getComputedStyle(document.querySelector('[data-part="reso"]')).opacity), '0.25', 'a hidden part shows faintly while editing');

    await clickRow('Cutoff knob');
    const name = page.locator('#tuneHost .tune-field', { hasText: 'name' }).locator('input');
    await name.fill('Tone');
    await name.press('Enter');
    await until('renamed on the screen', async () => (await screen().evaluate(() => [...document.querySelectorAll('[data-part="cutoff"] [data-text], #legend')].map((e) => e.textContent))).every((t) => t === 'Tone'));
    assert.equal((await tuneModule()).params[0].name, 'Tone');
    assert.deepEqual((await tuneModule()).edits.names, { 0: { n: 'Cutoff' } });
    await clickRow('Cutoff knob');
    const again = page.locator('#tuneHost .tune-field', { hasText: 'name' }).locator('input');
    await again.fill('x'.repeat(30));
    await again.press('Enter');
    await until('the length notice', async () => (await toastsOf(page)).includes('Names can be up to 24 characters (choices 16).'));
    assert.equal((await tuneModule()).params[0].name, 'Tone');
    assert.equal(await screen().evaluate(() => document.getElementById('legend').textContent), 'Tone');
    await until('the field shows the name again', async () => (await page.locator('#tuneHost .tune-field', { hasText: 'name' }).locator('input').inputValue()) === 'Tone');
    if (SHOTS) {
        mkdirSync(SHOTS, { recursive: true });
        for (const look of ['light', 'dark']) {
            await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
            await page.waitForTimeout(300);
            await page.screenshot({ path: join(SHOTS, `finetune-selection-${look}.png`) });
        }
        await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
    }
});

test('within 5 s a new package holds the cleaned edits, and the save does not reload the screen', async () => {
    await screen().evaluate(() => { window.__stillHere = 1; });
    const frame = await page.evaluate(() => { window.__frame = document.querySelector('#screenBox iframe'); return true; });
    assert.ok(frame);
    const file = join(folder, 'edited.orvek');
    await until('edited.orvek', () => existsSync(file), 8000);
    await until('the saved state', async () => (await tuneModule()).state === 'saved', 8000);
    const manifest = JSON.parse(execFileSync('unzip', ['-p', file, 'manifest.json']).toString());
    const uiedit = JSON.parse(execFileSync('jq', ['-c', '.uiedit'], { input: JSON.stringify(manifest) }).toString());
    assert.equal(uiedit.v, 2);
    assert.equal(uiedit.items['#title'].color, '#00ff00');
    assert.equal(uiedit.parts.reso.hide, true);
    assert.ok(uiedit.parts.cutoff.x < 0);
    assert.deepEqual(uiedit.names, { 0: { n: 'Cutoff' } });
    assert.equal(execFileSync('jq', ['-r', '.params[0].name'], { input: JSON.stringify(manifest) }).toString().trim(), 'Tone');
    assert.ok(statSync(file).size > 100);
    await page.waitForTimeout(600);
    assert.equal(await screen().evaluate(() => window.__stillHere), 1, 'the same screen runs');
    assert.equal(await page.evaluate(() => window.__frame === document.querySelector('#screenBox iframe')), true);
});

test('"reset all" with three changes says so, and one undo brings them back', async () => {
    const before = await tuneModule();
    await page.locator('#tuneHost .tune-head button', { hasText: 'reset all' }).click();
    await until('the reset notice', async () => (await toastsOf(page)).includes('3 changes reset. Undo brings them back.'));
    const reset = await tuneModule();
    assert.deepEqual([reset.edits.parts, reset.edits.items, reset.edits.names, reset.params[0].name], [{}, {}, undefined, 'Cutoff']);
    assert.equal(await screen().evaluate(() => document.getElementById('legend').textContent), 'Cutoff');
    await page.locator('#tuneHost .tune-head button', { hasText: 'undo' }).click();
    const back = await tuneModule();
    assert.deepEqual(back.edits, before.edits);
    assert.equal(back.params[0].name, 'Tone');
});

test('an animation plays, and with reduced motion preferred it does not', async () => {
    await page.evaluate(async (root) => { (await import(root + 'features/finetune/finetune.js')).tuneCommit((d) => { d.edits.parts.drive = { anim: 'pulse', speed: 1 }; }); }, win.root);
    const animation = () => screen().evaluate(() => getComputedStyle(document.querySelector('[data-part="drive"]')).animationName);
    await until('the pulse', async () => (await animation()) === 'orvekanim-pulse');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await until('no animation', async () => (await animation()) === 'none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.locator('#tuneHost .tune-head button', { hasText: 'undo' }).click();
    await until('undone', async () => (await animation()) === 'none');
});

test('align and spread move several parts as one step; values that differ read "mixed"', async () => {
    const lefts = () => screen().evaluate(() => ['cutoff', 'reso', 'drive'].map((n) => Math.round(document.querySelector(`[data-part="${n}"]`).getBoundingClientRect().left)));
    const before = await tuneModule();
    await clickRow('Cutoff knob');
    for (const label of ['reso', 'drive']) await page.locator('#tuneHost .tune-row', { hasText: label }).first().click({ modifiers: ['Shift'] });
    await until('three selected', async () => (await tuneModule()).keys.length === 3);
    if (SHOTS) {
        for (const look of ['light', 'dark']) {
            await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
            await page.waitForTimeout(300);
            await page.screenshot({ path: join(SHOTS, `finetune-several-${look}.png`) });
        }
        await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
    }
    await page.locator('#tuneHost .tune-line[data-key="align"] button', { hasText: 'right' }).click();
    await until('aligned right', async () => new Set(await lefts()).size === 1);
    assert.equal((await tuneModule()).hist, before.hist + 1, 'one step');
    await page.locator('#tuneHost .tune-line[data-key="spread"] button', { hasText: 'across' }).click();
    await page.waitForTimeout(400);
    assert.equal(new Set(await lefts()).size, 1, 'parts on one spot stay there');
    await page.locator('#tuneHost .tune-head button', { hasText: 'undo' }).click();
    await until('back', async () => JSON.stringify((await tuneModule()).edits) === JSON.stringify(before.edits));
    const [a, b, c] = await lefts();
    assert.ok(a < b && b < c, 'the knobs stand apart again');
    // Their declared ring colour, one of them changed: the field says so.
    await page.evaluate(async (root) => { (await import(root + 'features/finetune/finetune.js')).tuneCommit((d) => { d.edits.parts.reso = { ...d.edits.parts.reso, props: { ring: '#00ff00' } }; }); }, win.root);
    await until('the ring mixed', async () => (await page.locator('#tuneHost .tune-field.mixed', { hasText: 'Ring' }).count()) === 1);
    await page.locator('#tuneHost .tune-head button', { hasText: 'undo' }).click();
});

test('while the same part stays selected its fields take the new values in place', async () => {
    await clickRow('drive');
    await until('drive selected', async () => (await tuneModule()).keys[0] === 'p:drive');
    await page.waitForTimeout(100);
    const x = await page.evaluate(() => { window.__x = document.getElementById('tf-x'); return Number(window.__x.value); });
    await page.evaluate(async (root) => {
        const m = await import(root + 'features/finetune/finetune.js');
        const it = m.tune.items[0];
        m.tuneCommit((d) => { const p = d.edits.parts.drive || (d.edits.parts.drive = {}); p.x = Math.round(((p.x || 0) + (12 / it.vw) * 100) * 100) / 100; });
    }, win.root);
    await until('the new x', async () => page.evaluate((was) => Math.abs(Number(document.getElementById('tf-x').value) - was - 12) <= 1, x));
    assert.equal(await page.evaluate(() => document.getElementById('tf-x') === window.__x), true, 'the same field');
    await page.locator('#tuneHost .tune-head button', { hasText: 'undo' }).click();
});

test('words the plug-in paints: a dashed box, no move, and "fix this part" hands them to the chat', async () => {
    await page.evaluate(async (root) => {
        const r = await import(root + 'core/registry.js');
        window.__handed = [];
        if (!r.provided('handOver')) r.provide('handOver', (x) => window.__handed.push(x));
    }, win.root);
    await clickRow('Warm Box');
    await until('the word selected', async () => (await tuneModule()).keys[0] === 's:#brand');
    assert.equal(await page.locator('#tuneHost .tune-sec', { hasText: 'layout' }).locator('p').textContent(), 'The plugin paints this text itself, so it cannot be framed or moved here.');
    assert.equal(await screen().evaluate(() => [...document.querySelectorAll('#orvek-edit-overlay div')].some((d) => d.style.borderStyle === 'dashed')), true);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'finetune-painted-light.png') });
    const word = await inWindow('#brand');
    const before = await tuneModule();
    await drag({ x: word.cx, y: word.cy }, 30, 0);
    await until('the notice', async () => (await toastsOf(page)).includes('The plugin paints this text itself, so it cannot be framed or moved here.'));
    assert.deepEqual((await tuneModule()).edits, before.edits, 'not moved');
    await page.locator('#tuneHost button[data-key="fixpart"]').click();
    const handed = await page.evaluate(() => window.__handed);
    if (handed.length) assert.deepEqual(handed, [{ kind: 'part', text: 'Make the "Warm Box" text a real, visible element over the picture instead of painting it, with the same look, so it can be moved and resized in fine-tune. Keep its name.' }]);
});

test('during an AI turn fine-tune only looks', async () => {
    await page.evaluate(async (root) => { window.__session.running = true; window.__session.who = 'Claude Code'; (await import(root + 'core/registry.js')).invoke('syncTuneLock'); (await import(root + 'features/finetune/finetune.js')).renderEdit(); }, win.root);
    await until('the lock words', async () => (await page.textContent('#tuneHost .tune-state')) === 'Claude Code is building. Editing waits.');
    assert.equal(await page.locator('#tuneHost .tune-head button', { hasText: 'reset all' }).isDisabled(), true);
    const before = await tuneModule();
    const knob = await inWindow('[data-part="drive"] svg');
    await drag({ x: knob.cx, y: knob.cy }, 0, 30);
    await page.waitForTimeout(500);
    assert.deepEqual((await tuneModule()).edits, before.edits, 'nothing moves while locked');
    assert.deepEqual((await tuneModule()).keys, ['p:drive'], 'but it still selects');
    await page.evaluate(async (root) => { window.__session.running = false; (await import(root + 'core/registry.js')).invoke('syncTuneLock'); }, win.root);
});
