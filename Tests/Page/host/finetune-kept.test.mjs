// Fine-tune's unsaved edits across a quit, on the real page host with a real editor and Bridge: an edit
// made just before the program ends (while the next save still waits out its 5 s) is written as the
// window goes, and the next start on the same home plays the package that holds it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, until } from '../account/session.mjs';
import { SCREEN, MANIFEST, mountTune } from './tunescreen.mjs';

const home = mkdtempSync(join(tmpdir(), 'orvek-tune-kept-'));
const temp = mkdtempSync(join(tmpdir(), 'orvek-tune-kept-tmp-'));
const env = { ...process.env, HOME: home, TMPDIR: temp };
for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
after(() => { for (const f of [home, temp]) rmSync(f, { recursive: true, force: true }); });

const screenOf = (page) => page.frames().find((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame());
const hiddenOn = (page, part) => screenOf(page).evaluate((p) => getComputedStyle(document.querySelector(`[data-part="${p}"]`)).visibility, part);

test('quitting 1 s after an edit, before its save, keeps it: the next start on the same home shows it', async () => {
    let program = startProgram({ env });
    const win = await program.ask({ op: 'dropWindow', page: '<p>unused</p>', screen: SCREEN, manifest: MANIFEST });
    assert.equal(win.error, '');
    const { session, folder } = await program.ask({ op: 'assetDraft', root: win.root });
    const file = join(folder, 'edited.orvek');
    let { browser, page } = await openWindowPage(win, { width: 1400, height: 800 }, 20000);
    try {
        await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
        await mountTune(page, win.root, { id: session, running: false });
        const tuned = () => page.evaluate(async (root) => { const m = await import(root + 'features/finetune/finetune.js'); return { state: m.tune.state, dirty: m.tuneDirty() }; }, win.root);
        // A first edit is saved at once; the next one then waits until 5 s after that save began.
        await page.locator('#tuneHost .tune-row', { hasText: 'reso' }).locator('.tune-eye').click();
        await until('the first save', async () => existsSync(file) && (await tuned()).state === 'saved', 10000);
        await page.locator('#tuneHost .tune-row', { hasText: 'drive' }).locator('.tune-eye').click();
        await page.waitForTimeout(1000);
        assert.equal((await tuned()).dirty, true, 'the second edit is not saved by the page yet');
        const first = JSON.parse(execFileSync('unzip', ['-p', file, 'manifest.json']).toString()).uiedit.parts;
        assert.deepEqual(first, { reso: { hide: true } });
        await program.close();
        program = null;
    } finally {
        await browser.close();
        await program?.close();
    }
    const kept = JSON.parse(execFileSync('unzip', ['-p', file, 'manifest.json']).toString()).uiedit.parts;
    assert.deepEqual(kept, { reso: { hide: true }, drive: { hide: true } }, 'written as the window went');

    // The next start on the same home plays that package: its screen shows both edits.
    program = startProgram({ env });
    try {
        const again = await program.ask({ op: 'dropWindow', page: '<p>unused</p>', package: file });
        assert.equal(again.error, '');
        ({ browser, page } = await openWindowPage(again, { width: 1400, height: 800 }, 20000));
        await page.waitForSelector('#screenBox iframe.screenframe.shown', { timeout: 15000 });
        await until('the edits on the screen', async () => (await hiddenOn(page, 'drive')) === 'hidden');
        assert.equal(await hiddenOn(page, 'reso'), 'hidden');
        assert.equal(await hiddenOn(page, 'cutoff'), 'visible');
    } finally {
        await browser?.close();
        await program.close();
    }
});
