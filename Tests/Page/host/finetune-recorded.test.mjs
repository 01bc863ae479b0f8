// Fine-tune and attached files on recorded answers (finetune-recorded.json), served by the page host
// program's config op: a build landing while editing ("newer:") is saved onto 1.2 s later, the unsaved
// manifest goes to editPending at once, an oversized draft is refused, a picture chip and a drop with no
// draft. The same file's calls are replayed on a real Bridge, so the recordings cannot drift.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, recordToasts, toastsOf, until } from '../account/session.mjs';
import { baseState, plugin, param } from '../states.mjs';
import { SCREEN, MANIFEST, mountTune } from './tunescreen.mjs';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
const RECORDED = JSON.parse(readFileSync(new URL('./finetune-recorded.json', import.meta.url), 'utf8'));
const SESSION = 'abcdef123456';
const SHA = 'd'.repeat(64);
let program, home;

before(() => {
    home = mkdtempSync(join(tmpdir(), 'orvek-tune-rec-'));
    const env = { ...process.env, HOME: home, TMPDIR: home };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
});
after(async () => {
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const fill = (v, subs) => (typeof v === 'string' && v in subs ? subs[v] : Array.isArray(v) ? v.map((x) => fill(x, subs))
    : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x, subs)])) : v);
const kindOf = (v) => (v === null || v === undefined ? 'nothing' : Array.isArray(v) ? 'list' : typeof v);
// Every key the recording has, with the same kind of value, in the real answer.
function sameShape(recorded, real, at) {
    assert.equal(kindOf(real), kindOf(recorded), at);
    if (kindOf(recorded) === 'list' && recorded.length && real.length) sameShape(recorded[0], real[0], at + '[0]');
    if (kindOf(recorded) === 'object') for (const k of Object.keys(recorded)) sameShape(recorded[k], real[k], at + '.' + k);
}

test('the recorded answers are the real Bridge\'s: each call replayed, keys and kinds compared', async () => {
    const win = await program.ask({ op: 'dropWindow', page: '', screen: SCREEN, manifest: MANIFEST });
    assert.equal(win.error, '');
    const { session } = await program.ask({ op: 'assetDraft', root: win.root });
    const { browser, page } = await openWindowPage(win, { width: 1000, height: 700 }, 20000);
    try {
        const st = await nativeCall(page, win, 'getState');
        const manifest = JSON.stringify({ ...st.plugin.manifest, uiedit: { v: 2, vars: {}, kinds: {}, parts: { cutoff: { x: 1 } }, items: {} } });
        const subs = { $screen: SCREEN, $manifest: manifest, $sha: st.plugin.sha, $session: session };
        await program.ask({ op: 'picker', file: '' });
        for (const c of RECORDED.calls) {
            const real = await nativeCall(page, win, c.name, ...fill(c.args, subs));
            sameShape(fill(c.answer, subs), real, c.name);
        }
    } finally { await browser.close(); }
});

// A page of the host program on recorded answers, its plug-in's screen the test screen.
async function recordedPage(answers = {}) {
    const win = await program.ask({ op: 'window' });
    const manifest = JSON.parse(MANIFEST);
    const p = plugin({ name: 'Tune', hasUi: true, sha: SHA, params: [param(0, 'Cutoff', { id: 0 }), param(1, 'Resonance', { id: 1 }), param(2, 'Drive', { id: 2 })] });
    p.manifest = manifest;
    const recorded = Object.fromEntries(RECORDED.calls.map((c) => [c.name, fill(c.answer, { $screen: SCREEN, $session: SESSION })]));
    const config = (more) => ({ state: baseState({ plugin: p }), answers: { ...recorded, editInput: true, ...more }, storage: {} });
    await program.ask({ op: 'config', root: win.root, config: config(answers) });
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    await recordToasts(page);
    const calls = async (name) => (await program.ask({ op: 'calls', root: win.root })).calls.filter((c) => c.name === name).sort((a, b) => a.t - b.t);
    const emit = (name, payload) => program.ask({ op: 'emit', root: win.root, name, payload: fill(payload, { $session: SESSION }) });
    return { win, browser, page, calls, emit, answer: (more) => program.ask({ op: 'config', root: win.root, config: config(more) }) };
}

test('"newer:" is saved onto 1.2 s later; the unsaved manifest is handed to editPending at once and follows the version that plays; an oversized draft is refused', async () => {
    const { win, browser, page, calls, answer, emit } = await recordedPage({ savePluginEdit: 'newer: a newer version is loading' });
    try {
        await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
        await mountTune(page, win.root, { id: 'abcdef123456', running: false });
        await page.locator('#tuneHost .tune-row', { hasText: 'drive' }).locator('.tune-eye').click();
        await until('editPending', async () => (await calls('editPending')).some((c) => typeof c.args[0] === 'string' && c.args[0].includes('"hide":true')));
        const pending = (await calls('editPending')).find((c) => c.args[0].includes('"hide":true'));
        assert.equal(JSON.parse(pending.args[0]).uiedit.parts.drive.hide, true);
        assert.deepEqual(pending.args.slice(1), [true, SHA]);
        await until('two saves', async () => (await calls('savePluginEdit')).length >= 2, 10000);
        const [first, second] = await calls('savePluginEdit');
        assert.ok(pending.t < first.t, 'handed over before the save');
        assert.ok(second.t - first.t >= 1150 && second.t - first.t < 2500, 'again ' + (second.t - first.t) + ' ms later');
        assert.deepEqual(await toastsOf(page), [], 'a newer version loading is not an error');
        // The newer version plays: what the native side keeps names it.
        const newer = plugin({ name: 'Tune', hasUi: true, sha: 'f'.repeat(64), params: [param(0, 'Cutoff', { id: 0 }), param(1, 'Resonance', { id: 1 }), param(2, 'Drive', { id: 2 })] });
        newer.manifest = JSON.parse(MANIFEST);
        await emit('state', baseState({ plugin: newer }));
        await until('kept for the newer version', async () => (await calls('editPending')).at(-1).args[2] === 'f'.repeat(64));
        assert.equal(JSON.parse((await calls('editPending')).at(-1).args[0]).uiedit.parts.drive.hide, true);
        await answer({ savePluginEdit: '' });
        await until('saved', () => page.evaluate(async (root) => (await import(root + 'features/finetune/finetune.js')).tune.state === 'saved', win.root), 10000);
        // The empty hand-over goes after the save's answer; under load it may still be on its way.
        await until('nothing pending once saved', async () => (await calls('editPending')).at(-1).args[0] === '', 5000);

        const refused = await page.evaluate(async (root) => {
            const m = await import(root + 'features/finetune/finetune.js');
            const before = JSON.stringify(m.uiDraft.edits);
            const ok = m.tuneCommit((d) => { for (let i = 0; i < 200; i++) d.edits.items['#p' + i] = d.edits.parts['p' + i] = { text: 'x'.repeat(60), color: '#123456', bg: '#abcdef', fs: 20 + (i % 100) }; });
            return { ok, same: JSON.stringify(m.uiDraft.edits) === before, size: JSON.stringify(window.OrvekEdit.sanitize({ items: Object.fromEntries(Array.from({ length: 200 }, (_, i) => ['#p' + i, { text: 'x'.repeat(60), color: '#123456', bg: '#abcdef', fs: 20 }])) })).length };
        }, win.root);
        assert.deepEqual([refused.ok, refused.same], [false, true]);
        assert.ok(refused.size < 30000, 'each half alone keeps: ' + refused.size);
        await until('the notice', async () => (await toastsOf(page)).includes('That is more than a plugin can keep. Undo something first.'));
    } finally { await browser.close(); }
});

test('a picture chip shows the draft\'s file; a drop with no draft open says so', async () => {
    const { win, browser, page, emit, calls } = await recordedPage();
    try {
        await page.evaluate(async ([root, s]) => {
            const { V } = await import(root + 'core/nav.js');
            Object.assign(V, { tab: 'build', session: s, panelClosed: false });
            const host = document.createElement('div');
            host.id = 'attachHost';
            document.body.appendChild(host);
            await (await import(root + 'core/registry.js')).invoke('mountAttached', host, s);
        }, [win.root, SESSION]);
        await until('the list read', async () => (await calls('refList')).length >= 1);
        await page.waitForTimeout(200);
        await emit('refs', RECORDED.events.refs);
        await page.waitForSelector('#attachHost .attchip img.chipthumb');
        const src = await page.getAttribute('#attachHost .chipthumb', 'src');
        assert.match(src, /\/draftasset\/[^/]+\/look\.png\?v=5120$/);
        assert.equal(await page.getAttribute('#attachHost .attchip', 'title'), 'png picture, 40 x 30, 5 KB. for this message');
        assert.match(await page.textContent('#attachHost .notattached'), /^Not attached: Huge Noise\.wav is 3 minutes long/);
        await emit('refs', RECORDED.events.refsNone);
        await until('the notice', async () => (await toastsOf(page)).includes('open a plugin you are making to attach files'));
    } finally { await browser.close(); }
});

// The screen inside the shown frame (the wrapper's own frame holds it).
const screenOf = (page) => page.frames().find((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame() && !f.isDetached());
const tuneOf = (page, root) => page.evaluate(async (r) => {
    const m = await import(r + 'features/finetune/finetune.js');
    return { edits: JSON.parse(JSON.stringify(m.uiDraft.edits)), state: m.tune.state, head: document.querySelector('#tuneHost .tune-state')?.textContent || '' };
}, root);

test('a build: the edits from its start go onto its new screen, are written back once it is over, and the gone part is said, then dropped after a newer version', async () => {
    const { win, browser, page, calls, answer, emit } = await recordedPage();
    try {
        await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
        await mountTune(page, win.root, { id: 'abcdef123456', running: false });
        await page.waitForSelector('#tuneHost .tune-row', { timeout: 10000 });
        await page.evaluate(async (root) => (await import(root + 'features/finetune/finetune.js')).tuneCommit((d) => { d.edits.parts.cutoff = { x: 4 }; d.edits.parts.drive = { hide: true }; }), win.root);
        await until('saved', async () => (await tuneOf(page, win.root)).state === 'saved', 10000);
        // The save's own new version is taken as the same screen for 5 s: the build comes later.
        await page.waitForTimeout(5200);
        const started = await page.evaluate(async (root) => {
            const { invoke } = await import(root + 'core/registry.js');
            const r = await invoke('tuneBeforeAi', window.__session);
            window.__session.running = true;
            invoke('tuneAiStarted', r.ok, r.note);
            invoke('syncTuneLock');
            return r.ok;
        }, win.root);
        assert.equal(started, true);
        const saves = (await calls('savePluginEdit')).length;

        // The build lands: its screen has no "drive" any more and its manifest lost the edits.
        await answer({ getPluginUi: SCREEN.replace('data-part="drive"', 'data-part="gain"') });
        const built = plugin({ name: 'Tune', hasUi: true, sha: 'e'.repeat(64), params: [param(0, 'Cutoff', { id: 0 }), param(1, 'Resonance', { id: 1 }), param(2, 'Drive', { id: 2 })] });
        built.manifest = JSON.parse(MANIFEST);
        await emit('state', baseState({ plugin: built }));
        await until('the new screen with the edits from the build\'s start', async () => {
            const f = screenOf(page);
            return !!f && await f.evaluate(() => !!document.querySelector('[data-part="gain"]') && /\[data-part="cutoff"\]\{translate:4vw/.test(document.getElementById('orvek-edit-style')?.textContent || '')).catch(() => false);
        });
        await page.waitForTimeout(1500);
        assert.equal((await calls('savePluginEdit')).length, saves, 'nothing is written while the build runs');

        // The turn ends: written back once, onto the new version.
        await page.evaluate(async (root) => { window.__session.running = false; (await import(root + 'core/registry.js')).invoke('syncTuneLock'); }, win.root);
        await until('written back', async () => (await calls('savePluginEdit')).length === saves + 1, 10000);
        assert.deepEqual(JSON.parse((await calls('savePluginEdit')).at(-1).args[0]).uiedit.parts, { cutoff: { x: 4 }, drive: { hide: true } });
        await until('the gone edit said once', async () => (await tuneOf(page, win.root)).head === '1 edit no longer applies');
        await page.waitForTimeout(1200);
        assert.equal((await calls('savePluginEdit')).length, saves + 1, 'once');

        // A newer version came with the work on top: the part it no longer has is dropped and named.
        await page.evaluate(async (root) => (await import(root + 'core/registry.js')).invoke('noteRebased'), win.root);
        await until('named', async () => (await toastsOf(page)).includes('not put back: your changes to drive: that part is gone'), 8000);
        assert.deepEqual((await tuneOf(page, win.root)).edits.parts, { cutoff: { x: 4 } });
        await until('saved without it', async () => {
            const last = (await calls('savePluginEdit')).at(-1);
            return JSON.stringify(JSON.parse(last.args[0]).uiedit.parts) === '{"cutoff":{"x":4}}';
        }, 10000);
    } finally { await browser.close(); }
});
