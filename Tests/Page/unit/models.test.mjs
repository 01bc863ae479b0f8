// The features' models and the core selectors: plain data in, plain data out, no page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE } from './env.mjs';

const L = await import(PAGE + 'features/lists/model.js');
const R = await import(PAGE + 'features/rack/model.js');
const S = await import(PAGE + 'core/store.js');

test('my plugins: the scopes offered and their counts', () => {
    const rows = (...origins) => origins.map((origin) => ({ origin }));
    const words = (r) => r.scopes.map(([s]) => s).join(',');
    const cases = [
        // rows, account count, rack count, asked scope → scopes, scope
        [rows(), 0, 0, 'mine', 'all', 'all'],
        [rows('mine', 'mine'), 0, 0, 'mine', 'all', 'all'],
        [rows('mine', 'shared', 'link'), 0, 0, 'shared', 'all,mine,shared', 'shared'],
        [rows('mine', 'shared', 'bought'), 2, 1, 'racks', 'all,mine,shared,bought,account,racks', 'racks'],
        [rows('bought'), 3, 0, 'account', 'all,account', 'account'],
        [rows('bought'), 0, 0, 'racks', 'all', 'all'],
    ];
    for (const [given, acc, racks, asked, scopes, scope] of cases) {
        const r = L.scopesOf(given, acc, racks, asked);
        assert.equal(words(r), scopes, JSON.stringify([given, acc, racks]));
        assert.equal(r.scope, scope);
        assert.equal(r.counts.all, given.length);
    }
    assert.deepEqual(L.scopesOf(rows('mine', 'shared', 'shared'), 0, 0, 'all').counts, { all: 3, mine: 1, shared: 2, bought: 0, account: 0, racks: 0 });
});

test('my plugins: type filter, search, tag order and row order', () => {
    for (const [appMode, filter, type, want] of [[false, 'effect', 'instrument', true], [true, 'all', 'effect', true], [true, 'instrument', 'instrument', true],
        [true, 'instrument', 'effect', false], [true, 'effect', 'instrument', false], [true, 'effect', 'effect', true]]) {
        assert.equal(L.typeFits(appMode, filter, type), want, JSON.stringify([appMode, filter, type]));
    }
    assert.equal(L.matchesText(['Tone Filter', null, 5], 'filt'), true);
    assert.equal(L.matchesText(['Tone Filter', null, 5], 'echo'), false);
    assert.equal(L.matchesText([], ''), true);
    const tagged = [{ tags: ['warm', 'delay'] }, { tags: ['warm', 'warm'] }, { tags: ['bass'] }, { tags: ['delay', 'amp'] }];
    assert.deepEqual(L.tagOrder(tagged, []), ['delay', 'warm', 'amp', 'bass'], 'by count (a row counts a tag once), then by name');
    assert.deepEqual(L.tagOrder(tagged, ['zz', 'bass']), ['zz', 'delay', 'warm', 'amp', 'bass'], 'a picked tag always shows');
    const many = [{ tags: Array.from({ length: 30 }, (_, i) => 't' + String(i).padStart(2, '0')) }];
    assert.equal(L.tagOrder(many, []).length, 18);
    const row = (name, needs) => ({ g: { name }, needs });
    assert.deepEqual(L.sortRows([row('b', false), row('c', true), row('a', false)]).map((r) => r.g.name), ['c', 'a', 'b']);
});

test('the marketplace: what is listed, what a search finds, the orders and the star words', () => {
    for (const [e, want] of [[{}, true], [{ access: 'public' }, true], [{ access: 'mine', visibility: 'public' }, true], [{ access: 'mine', visibility: 'invite' }, false], [{ access: 'shared' }, false]]) {
        assert.equal(L.listed(e), want, JSON.stringify(e));
    }
    const e = { name: 'Glass Verb', author: 'Lin', handle: 'lin', tags: ['space'], params: ['Mix'] };
    for (const [text, want] of [['glass', true], ['lin', true], ['spa', true], ['mix', true], ['drive', false]]) assert.equal(L.marketMatches(e, text), want, text);
    const rows = [{ n: 'a', people: 5, people7: 1, stars: 9 }, { n: 'b', people: 9, people7: 1, stars: 1 }, { n: 'c', people: 1, people7: 4, stars: 5 }];
    const order = (o) => L.sortMarket(rows, o).map((r) => r.n).join('');
    assert.deepEqual([order('popular'), order('hot'), order('stars'), order('newest')], ['bac', 'cba', 'acb', 'abc']);
    assert.equal(rows.map((r) => r.n).join(''), 'abc', 'the catalogue keeps its order');
    for (const [n, want] of [[0, '0'], [999, '999'], [1000, '1k'], [1150, '1.1k'], [99999, '99.9k'], [100000, '100k'], [-3, '0'], ['many', '0']]) assert.equal(L.starWord(n), want, String(n));
});

test('the rack: where a dragged chip lands, a slot\'s word, the next slot\'s kind', () => {
    const mids = [50, 150, 250, 350];
    const cases = [
        // x, from, instrument first → to
        [140, 0, false, 0], [160, 0, false, 1], [260, 0, false, 2], [400, 0, false, 3], [10, 3, false, 0], [140, 3, false, 1], [340, 3, false, 3],
        [10, 2, true, 1], [10, 2, false, 0], [400, 1, true, 3],
    ];
    for (const [x, from, inst, to] of cases) assert.equal(R.dropSlot(mids, x, from, inst), to, JSON.stringify([x, from, inst]));
    for (const [s, want] of [[{ state: 'ok' }, ''], [{ state: 'stopped' }, 'stopped'], [{}, ''], [null, ''], [{ state: 7 }, ''], [{ state: 'x'.repeat(40) }, 'x'.repeat(20)]]) {
        assert.equal(R.slotWord(s), want, JSON.stringify(s));
    }
    assert.equal(R.kindNext(), 'effect');
});

test('core selectors: the rack as read, the kind a pick must be, what a window takes', () => {
    assert.deepEqual(S.rackOf(null), { count: 1, max: 4, sel: 0, name: '', saved: '', slots: [] });
    assert.deepEqual(S.rackOf({ slots: [{}, {}], count: -1, max: 0, sel: 1.5, name: 'n', saved: 5 }), { count: 2, max: 4, sel: 0, name: 'n', saved: '', slots: [{}, {}] });
    assert.equal(S.rackOf({ slots: 'no' }).count, 1);
    const cases = [
        // type, appMode, addMode, instrument → fits, window takes
        ['instrument', true, false, false, true, true],
        ['instrument', true, true, false, false, true],
        ['sampler', false, false, true, true, true],
        ['effect', false, false, true, false, false],
        ['effect', false, true, true, true, false],
        ['effect', false, false, false, true, true],
        ['sampler', false, false, false, false, false],
    ];
    for (const [t, appMode, addMode, instrument, fits, takes] of cases) {
        assert.equal(S.fitsKind(t, { appMode, addMode, instrument }), fits, 'fits ' + JSON.stringify([t, appMode, addMode, instrument]));
        assert.equal(S.windowTakesKind(t, { appMode, instrument }), takes, 'takes ' + JSON.stringify([t, appMode, instrument]));
    }
    assert.deepEqual(['instrument', 'sampler', 'effect', '', undefined].map(S.kindOf), ['instrument', 'instrument', 'effect', 'effect', 'effect']);
});
