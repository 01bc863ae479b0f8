import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const P = await import(PAGE + 'features/lists/progress.js');
S.setState({ library: [], status: {}, settings: {}, account: { signedIn: true } });

test('one row per draft: sessions joined by plug-in id or draft number, through chains; the running one, else the open one, else the newest', () => {
    const s = (id, over) => ({ id, plugin: '', updated: 0, running: false, ...over });
    const cases = [
        ['a plug-in id joins', [s('a', { plugin: 'p1', updated: 2 }), s('b', { plugin: 'p1', updated: 1 })], '', ['a']],
        ['the running one wins over the newest', [s('a', { plugin: 'p1', updated: 9 }), s('b', { plugin: 'p1', running: true })], '', ['b']],
        ['the open one wins over the newest', [s('a', { plugin: 'p1', updated: 9 }), s('b', { plugin: 'p1' })], 'b', ['b']],
        ['a chain of links is one draft', [s('a', { plugin: 'p1', updated: 1 }), s('b', { plugin: 'p1', serverDraft: 4 }), s('c', { serverDraft: 4, updated: 5 })], '', ['c']],
        ['no links, no joining', [s('a'), s('b'), s('c', { plugin: 'bad id!' }), s('d', { plugin: 'bad id!' })], '', ['a', 'b', 'c', 'd']],
        ['two drafts stay two', [s('a', { plugin: 'p1' }), s('b', { plugin: 'p2' }), s('c', { plugin: 'p2', running: true })], '', ['a', 'c']],
    ];
    for (const [what, rows, open, want] of cases) assert.deepEqual(P.oneRowPerDraft(rows, open).map((r) => r.id), want, what);
});

test('sync words and their tones, the service\'s message cut', () => {
    const cases = [
        [undefined, 'this computer only', ''],
        [{ state: 'drafts' }, 'this computer only', 'warn'],
        [{ state: 'synced' }, 'saved to your account', ''],
        [{ state: 'pending' }, 'saving…', ''],
        [{ state: 'signin' }, 'sign in to save it to your account', 'warn'],
        [{ state: 'remote', device: '' }, 'changed on another computer', ''],
        [{ state: 'remote', device: 'Claude (connector)' }, 'changed by Claude', 'warn'],
        [{ state: 'conflict', device: 'studio' }, 'changed on studio: open it to choose', 'bad'],
        [{ state: 'error', message: 'x'.repeat(500) }, 'x'.repeat(200), 'warn'],
        [{ state: 'error', message: 7 }, 'could not sync', 'warn'],
        [{ state: 'what' }, 'this computer only', ''],
    ];
    for (const [st, text, tone] of cases) assert.deepEqual(P.syncWords(st), { text, tone }, JSON.stringify(st));
});

test('the pull\'s next try: 30 s doubling per failure, at most 10 minutes', () => {
    assert.deepEqual([1, 2, 3, 4, 5, 6, 10].map(P.retryMs), [30000, 60000, 120000, 240000, 480000, 600000, 600000]);
});

test('draft names: an edit keeps its title, a new plug-in reads "new plugin" for an empty or placeholder title', () => {
    const cases = [
        [{ kind: 'edit', title: '' }, 'untitled plugin'],
        [{ kind: 'edit', title: 'Tone Filter' }, 'Tone Filter'],
        [{ kind: 'new', title: 'Untitled plugin' }, 'new plugin'],
        [{ kind: 'new', title: '' }, 'new plugin'],
        [{ kind: 'new', title: 'A'.repeat(80) }, 'A'.repeat(60)],
        [{ kind: 'new', title: '<b>Pad</b>' }, '<b>Pad</b>'],
    ];
    for (const [r, want] of cases) assert.equal(P.draftName(r), want, JSON.stringify(r));
});

test('one redraw timer keeps the soonest moment a row\'s "changed … ago" runs out', async () => {
    const { setView } = await import(PAGE + 'core/nav.js');
    const now = Date.now();
    const row = (id, agoMs) => ({ id, kind: 'new', title: id, hasPlugin: false, said: true, updated: now - agoMs });
    setView({ sessionsInfo: { sessions: [row('late', 90000)] } });
    P.draftItems();
    assert.equal(P.redrawView().at, now - 90000 + 120000, 'at the next whole minute');
    setView({ sessionsInfo: { sessions: [row('late', 90000), row('soon', 30000), row('old', 7200000)] } });
    P.draftItems();
    assert.equal(P.redrawView().at, now - 30000 + 60000, 'the soonest one wins');
    clearTimeout(P.redrawView().t);
});

test('a draft removed from the account keeps its row only while it is open or plays here', async () => {
    const { setView } = await import(PAGE + 'core/nav.js');
    const row = { id: 'gone1', kind: 'new', title: 'Gone Pad', hasPlugin: true, sync: { state: 'gone' } };
    const cases = [[{}, null, false], [{ session: 'gone1' }, null, true], [{}, 'gone1', true]];
    for (const [over, open, shown] of cases) {
        S.setState({ library: [], status: {}, settings: {}, account: { signedIn: true }, ...over });
        setView({ sessionsInfo: { sessions: [row] }, session: open });
        assert.equal(P.draftItems().some((r) => r.id === 'gone1'), shown, JSON.stringify([over, open]));
    }
    setView({ session: null });
});
