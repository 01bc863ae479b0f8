import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const { lowerFirst, ownForLink, applyState } = await import(PAGE + 'main.js');
const { uiSnapshot, V } = await import(PAGE + 'core/nav.js');
// The lists are a lazy part the ready page loads; the recent list is theirs.
await (await import(PAGE + 'core/registry.js')).invoke('loadLists');
const H = (c) => c.repeat(64);

test('service words read as lowercase notices; a plug-in name keeps its capitals', () => {
    S.setState({ library: [{ sha: H('a'), name: 'Reverb Deluxe' }], status: {}, settings: {}, account: {} });
    const cases = [
        ['Saved the rack', 'saved the rack'], ['Error: it broke', 'error: it broke'], ['Reverb Deluxe is ready', 'Reverb Deluxe is ready'],
        ['USB device gone', 'USB device gone'], ['orvek is ready', 'orvek is ready'], ['', ''],
    ];
    for (const [text, want] of cases) assert.equal(lowerFirst(text), want, text);
});

test('a marketplace link names the person\'s own published plug-in by id, by handle and slug, or by release', () => {
    S.setModel({ v: 9, mode: 'sync', plugins: [
        { publicId: 'p123', origin: 'mine', stage: 'published', name: 'Mine', key: 'mira/mine', release: { current: { hash: H('b'), version: '2.0.0' } }, allHashes: [H('a'), H('b')] },
        { publicId: 'other', origin: 'shared', name: 'Theirs' },
    ] });
    const base = 'https://orvek.example';
    assert.equal(ownForLink(base + '/l/p123').publicId, 'p123');
    assert.equal(ownForLink(base + '/l/mira/mine').publicId, 'p123');
    assert.equal(ownForLink(base + '/l/mira%2Fmine'), null);
    assert.equal(ownForLink(base + '/p/' + H('a')).publicId, 'p123', 'an earlier release');
    assert.equal(ownForLink(base + '/l/other'), null);
    assert.equal(ownForLink('not a link'), null);
});

test('the saved view names the plug-in tab for the library, edit and AI-wait tabs', () => {
    V.tab = 'aiwait';
    S.setState({ plugin: { sha: H('a') }, rack: { sel: 2 }, library: [], status: {}, settings: {}, account: {} });
    const snap = uiSnapshot();
    assert.equal(snap.tab, 'plugin');
    assert.equal(snap.session, null);
    assert.equal(snap.slot, 2);
});

// The fresh container plays its example without the person having opened it.
test('the recent list: a plug-in that plays counts once opened, not the example of a fresh container', () => {
    S.setState({ library: [], status: {}, settings: { recent: [] }, account: {} });
    const recent = () => S.state.settings.recent;
    const cases = [
        [{ plugin: { sha: H('e'), params: [] }, fresh: true }, []],
        [{ plugin: { sha: H('f'), params: [] }, fresh: false }, [H('f')]],
        [{ plugin: { sha: H('e'), params: [] }, fresh: true }, [H('f')]],
    ];
    for (const [given, want] of cases) {
        applyState({ library: [], status: {}, settings: { recent: recent() }, account: {}, ...given });
        assert.deepEqual(recent(), want, JSON.stringify(given));
    }
});
