// Presets on the page: walking the list, the "*" of a changed or deleted preset, and the rules a
// plug-in screen's save and delete go through before anything is stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const presets = await import(PAGE + 'services/presets.js');
const { screenPresetSave, screenPresetDelete } = await import(PAGE + 'features/screenpresets/screenpresets.js');
const H = (c) => c.repeat(64);

// A bridge that records calls and answers from a table (a function of the arguments, or a value).
function fakeBridge(answers) {
    const calls = [];
    return { calls, call(name, ...args) { calls.push([name, ...args]); const a = answers[name]; return Promise.resolve(typeof a === 'function' ? a(...args) : a); } };
}
const LIST = { plugin: 'p1', canSave: true, factory: [{ id: 'f:Warm', name: 'Warm' }], yours: [{ id: 'u1', name: 'Mine' }, { id: 'u2', name: 'Last' }], max: 100 };
function setUp({ loaded = null, norm = [0.5, 0.5], answers = {} } = {}) {
    const bridge = fakeBridge({ presetsList: LIST, presetLoad: '', presetSave: '', presetDelete: '', screenClick: false, ...answers });
    S.setBridge(bridge);
    S.setState({
        plugin: { sha: H('a'), name: 'P', params: [{ id: 'a', slot: 0, norm: norm[0] }, { id: 'b', slot: 1, norm: norm[1] }] },
        presets: loaded, rack: { sel: 0 }, library: [], status: {}, settings: {}, account: {},
    });
    return bridge;
}
const frame = { getBoundingClientRect: () => ({ left: 10, top: 20, width: 300, height: 200 }), isConnected: true };

test('walking the list wraps around: forward from the last of the person\'s own lands on init', async () => {
    let b = setUp({ loaded: { id: 'u2', name: 'Last', kind: 'user', norm: [0.5, 0.5] } });
    await presets.loadPresetList();
    assert.deepEqual(presets.presetItems().map((i) => i.id), ['init', 'f:Warm', 'u1', 'u2']);
    await presets.stepPreset(1);
    assert.deepEqual(b.calls.at(-1), ['presetLoad', 0, 'init']);
    await presets.stepPreset(-1);
    assert.deepEqual(b.calls.at(-1), ['presetLoad', 0, 'u1']);
    b = setUp({ loaded: { id: 'gone', name: 'Gone', kind: 'user', norm: [] } });
    await presets.loadPresetList();
    await presets.stepPreset(-1);
    assert.deepEqual(b.calls.at(-1), ['presetLoad', 0, 'u2'], 'a preset not in the list steps backwards to the last');
});

test('the changed mark: a value off by more than 0.0001, or a deleted preset that keeps its sound', async () => {
    setUp({ loaded: { id: 'u1', name: 'Mine', kind: 'user', norm: [0.5, 0.50005] } });
    await presets.loadPresetList();
    assert.equal(presets.presetDirty(), false);
    setUp({ loaded: { id: 'u1', name: 'Mine', kind: 'user', norm: [0.5, 0.6] } });
    assert.equal(presets.presetDirty(), true);
    setUp({ loaded: { id: 'u1', name: 'Mine', kind: 'user', norm: [0.5, 0.5], missing: true } });
    await presets.loadPresetList();
    assert.deepEqual(presets.presetsForScreen().current, { id: 'u1', name: 'Mine', factory: false, dirty: true, missing: true });
});

test('a screen\'s save: the name rules first, then the native proof of a click, and eight refusals a second stop asking', async () => {
    const b = setUp({ loaded: { id: 'f:Warm', name: 'Warm', kind: 'factory', norm: [0.5, 0.5] } });
    await presets.loadPresetList();
    const answers = [];
    const post = (m) => answers.push(m);
    const mounted = () => true;
    for (const [name, error] of [[' Init ', 'That name is taken by a preset that comes with the plugin.'], ['warm', 'That name is taken by a preset that comes with the plugin.'],
        ['MINE', 'You already have a preset with that name.'], ['\u200b ', 'Give it a name.']]) {
        await screenPresetSave({ req: 1, name }, post, frame, mounted);
        assert.equal(answers.at(-1).error, error, name);
    }
    await screenPresetSave({ req: 2, over: true }, post, frame, mounted);
    assert.equal(answers.at(-1).error, 'Only a preset of yours can be saved over. Save it as a new one.');
    assert.equal(b.calls.filter((c) => c[0] === 'screenClick').length, 0, 'no proof asked for a name that is refused');
    for (let i = 0; i < 9; i++) await screenPresetSave({ req: 10 + i, name: 'New <b>one</b>' }, post, frame, mounted);
    assert.ok(answers.slice(-9).every((a) => a.error === 'Saving works with a click or Enter on the screen.'));
    assert.equal(b.calls.filter((c) => c[0] === 'screenClick').length, 8, 'the ninth in a second is refused without asking');
    assert.deepEqual(b.calls.find((c) => c[0] === 'screenClick'), ['screenClick', 10, 20, 300, 200]);
    assert.equal(b.calls.filter((c) => c[0] === 'presetSave').length, 0);
});

test('a screen\'s save with a click saves the cleaned name; one that cannot keep presets says why', async () => {
    await new Promise((r) => setTimeout(r, 1050));
    const b = setUp({ loaded: null, answers: { screenClick: true } });
    await presets.loadPresetList();
    const answers = [];
    await screenPresetSave({ req: 4, name: '  New\u202e <one> ' }, (m) => answers.push(m), frame, () => true);
    assert.deepEqual(b.calls.find((c) => c[0] === 'presetSave'), ['presetSave', 0, null, 'New one']);
    assert.deepEqual(answers.at(-1), { type: 'presetSaved', req: 4, saved: true, id: '', name: 'New one' });
    setUp({ loaded: { id: 'init', name: 'init', kind: 'init', canSave: false, why: 'Finish it once first.' }, answers: { presetsList: { ...LIST, canSave: false, why: 'Finish it once first.' } } });
    await presets.loadPresetList();
    await screenPresetSave({ req: 5, name: 'x' }, (m) => answers.push(m), frame, () => true);
    assert.equal(answers.at(-1).error, 'Finish it once first.');
});

test('a screen\'s delete: only the person\'s own, and only with a click', async () => {
    const b = setUp({ loaded: { id: 'u1', name: 'Mine', kind: 'user', norm: [0.5, 0.5] }, answers: { screenClick: true } });
    await presets.loadPresetList();
    const answers = [];
    await screenPresetDelete({ req: 1, id: 'f:Warm' }, (m) => answers.push(m), frame, () => true);
    assert.equal(answers.at(-1).error, 'Only a preset of yours can be deleted.');
    await screenPresetDelete({ req: 2, id: 'u1' }, (m) => answers.push(m), frame, () => true);
    assert.deepEqual(answers.at(-1), { type: 'presetDeleted', req: 2, deleted: true, id: 'u1' });
    assert.deepEqual(b.calls.find((c) => c[0] === 'presetDelete'), ['presetDelete', 'u1', 0]);
});
