// Files dropped on the window of a draft are attached to its next message: the real page in headless
// Chromium, its drop relay, the real page host, editor and Bridge. The page hears "assetDrag" while the files
// are dragged over it and "refs" once they are attached; the drop's copy is gone afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, until, dropWavs } from '../account/session.mjs';

let browser, program, win, page, home, temp;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-attach-home-'));
    temp = mkdtempSync(join(tmpdir(), 'orvek-attach-tmp-'));
    const env = { ...process.env, HOME: home, TMPDIR: temp };
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) delete env[name];
    program = startProgram({ env });
    // A window with its editor (so its drops reach the Bridge) and no web view: Chromium shows its page.
    win = await program.ask({ op: 'dropWindow', page: '' });
    assert.equal(win.error, '');
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 700 }));
});
after(async () => {
    await browser?.close();
    await program?.close();
    for (const folder of [home, temp]) if (folder) rmSync(folder, { recursive: true, force: true });
});

test('ten WAVs dropped on a draft\'s window: eight attached, two refused, the page told, the copy gone', async () => {
    const { session, folder } = await program.ask({ op: 'assetDraft', root: win.root });
    await page.evaluate(() => {
        window.__heard = [];
        for (const name of ['assetDrag', 'refs']) window.__JUCE__.backend.addEventListener(name, (payload) => window.__heard.push({ name, payload }));
    });

    await dropWavs(page, 120, 40, 10);
    await until('the refs event', () => page.evaluate(() => window.__heard.some((e) => e.name === 'refs')), 30000);
    const heard = await page.evaluate(() => window.__heard);
    const drag = heard.find((e) => e.name === 'assetDrag').payload;
    assert.deepEqual(drag, { over: true, count: 10, ready: true, armed: true, session });
    const refs = heard.filter((e) => e.name === 'refs');
    assert.equal(refs.length, 1);
    const got = refs[0].payload;
    assert.equal(got.from, 'drop');
    assert.equal(got.session, session);
    assert.deepEqual(got.at, { x: 120, y: 40 });
    assert.equal(got.ok, true);
    assert.deepEqual(got.added.map((f) => f.name), [0, 1, 2, 3, 4, 5, 6, 7].map((i) => `hit-${i}.wav`));
    assert.deepEqual(got.refused, ['Hit 8.wav was not attached. A message can carry 8 files.', 'Hit 9.wav was not attached. A message can carry 8 files.']);
    assert.deepEqual(got.files[0], { name: 'hit-0.wav', kind: 'audio', format: 'wav', size: 44 + 2 * 441, channels: 1, seconds: 0.01 });

    const refsFolder = join(folder, '.refs');
    assert.equal(statSync(refsFolder).mode & 0o777, 0o700);
    const stored = readdirSync(refsFolder).filter((n) => n.endsWith('.wav')).sort();
    assert.equal(stored.length, 8);
    for (const name of stored) assert.equal(statSync(join(refsFolder, name)).mode & 0o777, 0o600, name);
    assert.equal(JSON.parse(readFileSync(join(refsFolder, 'index.json'), 'utf8')).items.length, 8);
    await until('the drop\'s copy to go', () => readdirSync(join(temp, 'orvek-drops')).length === 0);

    // What the page lists now: the eight, in order.
    const list = await nativeCall(page, win, 'refList', session);
    assert.equal(list.ok, true);
    assert.equal(list.files.length, 8);
    assert.equal(list.max, 8);
});
