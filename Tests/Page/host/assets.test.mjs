// A draft's asset files from the page with the real Bridge behind the real page host, signed in, in
// headless Chromium: the list with its facts, a rename to a safe name with manifest.json kept in step
// (CR LF), and a removal into the trash with its .trashinfo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall } from '../account/session.mjs';

let browser, program, win, page, home;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-assets-page-'));
    const env = { ...process.env, HOME: home };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    program = startProgram({ env });
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win));
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

test('the page lists, renames and removes the edited draft\'s sounds', async () => {
    const { sha, error } = await program.ask({ op: 'rackAccount' });
    assert.ok(sha, error);
    const { session, folder } = await program.ask({ op: 'assetDraft', root: win.root });
    assert.match(session, /^[a-z0-9]{12}$/);

    assert.deepEqual(await nativeCall(page, win, 'assetList', 'someoneelse1'), { ok: false, error: 'open a plugin you are making to add files' });
    const list = await nativeCall(page, win, 'assetList', session);
    assert.deepEqual(list.files, [
        { name: 'kick.wav', kind: 'audio', format: 'wav', size: 44 + 44100 * 4, channels: 2, seconds: 1, large: false },
        { name: 'hat.wav', kind: 'audio', format: 'wav', size: 44 + 22050 * 2, channels: 1, seconds: 0.5, large: false },
    ]);
    assert.equal(list.ready, true);
    assert.deepEqual(list.limits, { file: 16777216, plugin: 26214400, files: 64, used: 44 + 44100 * 4 + 44 + 22050 * 2 });

    assert.deepEqual(await nativeCall(page, win, 'assetRename', session, 'kick.wav', 'Kick Drum.WAV'), { ok: true, name: 'kick-drum.wav' });
    const manifest = readFileSync(join(folder, 'manifest.json'), 'utf8');
    assert.ok(manifest.includes('\r\n') && !/[^\r]\n/.test(manifest), 'CR LF line ends');
    assert.deepEqual(JSON.parse(manifest).capabilities.assets.audio, ['kick-drum.wav', 'hat.wav']);
    assert.ok(existsSync(join(folder, 'assets', 'kick-drum.wav')));

    assert.deepEqual(await nativeCall(page, win, 'assetRemove', session, 'hat.wav'), { ok: true });
    assert.deepEqual(JSON.parse(readFileSync(join(folder, 'manifest.json'), 'utf8')).capabilities.assets.audio, ['kick-drum.wav']);
    const trash = join(home, '.local', 'share', 'Trash');
    assert.ok(existsSync(join(trash, 'files', 'hat.wav')));
    assert.match(readFileSync(join(trash, 'info', 'hat.wav.trashinfo'), 'utf8'), /^\[Trash Info\]\nPath=.*hat\.wav\nDeletionDate=/);

    const after = await nativeCall(page, win, 'assetList', session);
    assert.deepEqual(after.files.map((f) => f.name), ['kick-drum.wav']);
    assert.equal(after.pending, true, 'two notes wait for the AI');
});
