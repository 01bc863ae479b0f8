// A draft's asset files from the page with the real Bridge behind the real page host, signed in, in
// headless Chromium: the list with its facts (a picture over 2048 pixels is large), a rename to a safe
// name with manifest.json kept in step (CR LF), and a removal into the trash with its .trashinfo; the
// fine-tune save of the edited draft's plug-in into its project, and as a library copy without one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { nativeCall, windowInHome } from '../account/session.mjs';

let browser, program, win, page, home, close;

before(async () => {
    ({ home, program, win, browser, page, close } = await windowInHome('orvek-assets-page-'));
});
after(async () => { await close?.(); });

test('the page lists, renames and removes the edited draft\'s sounds', async () => {
    const { sha, error } = await program.ask({ op: 'rackAccount' });
    assert.ok(sha, error);
    const { session, folder } = await program.ask({ op: 'assetDraft', root: win.root });
    assert.match(session, /^[a-z0-9]{12}$/);

    assert.deepEqual(await nativeCall(page, win, 'assetList', 'someoneelse1'), { ok: false, error: 'open a plugin you are making to add files' });
    const list = await nativeCall(page, win, 'assetList', session);
    const pictureSize = statSync(join(folder, 'assets', 'wide.png')).size;
    assert.deepEqual(list.files, [
        { name: 'kick.wav', kind: 'audio', format: 'wav', size: 44 + 44100 * 4, channels: 2, seconds: 1, large: false },
        { name: 'hat.wav', kind: 'audio', format: 'wav', size: 44 + 22050 * 2, channels: 1, seconds: 0.5, large: false },
        { name: 'wide.png', kind: 'image', format: 'png', size: pictureSize, width: 2100, height: 3, large: true },
    ]);
    assert.equal(list.ready, true);
    assert.deepEqual(list.limits, { file: 16777216, plugin: 26214400, files: 64, used: 44 + 44100 * 4 + 44 + 22050 * 2 + pictureSize });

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
    assert.deepEqual(after.files.map((f) => f.name), ['kick-drum.wav', 'wide.png']);
    assert.equal(after.pending, true, 'two notes wait for the AI');
});

test('the page saves a fine-tuned manifest into the edited draft, then as a library copy', async () => {
    const { folder } = await program.ask({ op: 'assetDraft', root: win.root });
    const own = await program.ask({ op: 'ownPlugin', root: win.root });
    assert.equal(own.error, '');
    const manifest = JSON.parse(own.manifest);

    assert.equal(await nativeCall(page, win, 'savePluginEdit'), 'missing manifest');
    assert.equal(await nativeCall(page, win, 'savePluginEdit', JSON.stringify(manifest), false, true), 'nothing changed');
    assert.ok(!existsSync(join(folder, 'edited.orvek')));

    const tuned = { ...manifest, name: 'Night Poly', params: manifest.params.map((p, i) => (i === 0 ? { ...p, default: p.max } : p)) };
    assert.equal(await nativeCall(page, win, 'savePluginEdit', JSON.stringify(tuned), false, true), '');
    assert.ok(existsSync(join(folder, 'edited.orvek')));
    assert.deepEqual(readdirSync(folder).filter((n) => n.endsWith('.tmp')), []);
    const written = readFileSync(join(folder, 'manifest.json'), 'utf8');
    assert.ok(!/[^\r]\n/.test(written), 'CR LF line ends');
    assert.equal(JSON.parse(written).name, 'Night Poly');
    assert.equal(JSON.parse(written).params[0].default, manifest.params[0].max);
    const state = await nativeCall(page, win, 'getState');
    assert.equal(state.status.info, 'saved: Night Poly');
    assert.equal(await nativeCall(page, win, 'savePluginEdit', JSON.stringify(tuned), false, true), 'nothing changed');

    const plugins = join(home, '.local', 'share', 'orvek');
    const before = new Set(libraryFiles(plugins));
    assert.equal(await nativeCall(page, win, 'savePluginEdit', JSON.stringify({ ...tuned, name: 'Copy Poly' }), false, false), '');
    assert.equal((await nativeCall(page, win, 'getState')).status.info, 'saved a copy: Copy Poly');
    assert.deepEqual(libraryFiles(plugins).filter((f) => !before.has(f)).map((f) => f.replace(/.*\//, '').replace(/ \([0-9a-f]{8}\)\.orvek$/, '')), ['Copy Poly']);
});

// Every package file under the app-data folder's account Plugins folders.
function libraryFiles(root) {
    const found = [];
    const walk = (dir) => {
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
            const path = join(dir, entry.name);
            if (entry.isDirectory()) walk(path);
            else if (entry.name.endsWith('.orvek') && dir.endsWith('Plugins')) found.push(path);
        }
    };
    if (existsSync(root)) walk(root);
    return found;
}
