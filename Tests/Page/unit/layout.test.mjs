import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const { defaultLayout, sanitizeLayout, compat, checkParams, isColor } = await import(PAGE + 'features/plugin/layout.js');
const { kindOf, nextVersion, isVersion, kindWords, KINDS } = await import(PAGE + 'services/releasekind.js');
const { plainGrid, controlKind } = await import(PAGE + 'features/plugin/view.js');

const params = (n) => Array.from({ length: n }, (_, i) => ({ id: 'p' + i, name: 'P' + i }));
const near = (a, b) => Math.abs(a - b) < 1e-9;

test('default layout: columns and rows by count, a short last row centred', () => {
    const cases = [[1, 1, 1], [4, 4, 1], [5, 3, 2], [8, 4, 2], [9, 3, 3], [13, 5, 3]];
    for (const [n, columns, rows] of cases) {
        const L = defaultLayout(params(n));
        const ys = new Set(Object.values(L.knobs).map((k) => k.y.toFixed(6)));
        const xsFirstRow = Object.values(L.knobs).slice(0, columns).map((k) => k.x);
        assert.equal(ys.size, rows, `${n} knobs: rows`);
        assert.equal(xsFirstRow.length, columns, `${n} knobs: columns`);
    }
    const L = defaultLayout(params(5));
    const k = Object.values(L.knobs);
    assert.ok(near(k[3].x, 1 / 3) && near(k[4].x, 2 / 3), 'the second row of two sits centred');
    assert.ok(near(k[0].y, 0.2 + 0.75 * 0.5 / 2));
    const s = Math.min(0.16, 0.8 / 3, Math.max(0.06, (0.75 / 2) / (16 / 9) - 0.052));
    assert.ok(near(k[0].s, s));
    assert.deepEqual([L.bg, L.fg, L.accent, L.title.show, L.title.x, L.title.y], ['#ffffff', '#000000', '#000000', false, 0.05, 0.08]);
});

test('a stranger\'s layout is cleaned: colours, clamps, known ids only', () => {
    const raw = {
        bg: ' #ABC ', fg: 'red', accent: '#12345g',
        title: { show: true, text: 'x'.repeat(80), x: 4, y: -1 },
        knobs: { p0: { x: -3, y: 9, s: 2, color: '#FF0000', label: 'L'.repeat(40) }, p1: { x: 0.5, color: 'url(x)' }, evil: { x: 0.5 } },
    };
    const L = sanitizeLayout(raw, params(2));
    assert.equal(L.bg, '#abc');
    assert.equal(L.fg, '#000000');
    assert.equal(L.accent, '#000000');
    assert.deepEqual([L.title.show, L.title.text.length, L.title.x, L.title.y], [true, 60, 1, 0]);
    assert.deepEqual([L.knobs.p0.x, L.knobs.p0.y, L.knobs.p0.s, L.knobs.p0.color, L.knobs.p0.label.length], [0.02, 0.98, 0.4, '#ff0000', 24]);
    assert.equal(L.knobs.p1.color, null);
    assert.equal(L.knobs.evil, undefined);
    assert.deepEqual(sanitizeLayout('nope', params(1)), defaultLayout(params(1)));
    assert.equal(isColor('#abcd'), false);
});

const P = (id, name, extra = {}) => ({ id, name, min: 0, max: 1, default: 0.5, ...extra });

test('compat tells breaking changes from safe ones', () => {
    const before = [P('cut', 'Cutoff'), P('res', 'Resonance'), P('mode', 'Mode', { labels: ['LP', 'HP'] })];
    const cases = [
        ['same', before, 0, 0],
        ['id of the second changed', [before[0], P('q', 'Q'), before[2]], 1, 0],
        ['renamed', [P('cut', 'Freq'), before[1], before[2]], 0, 1],
        ['range', [P('cut', 'Cutoff', { max: 2 }), before[1], before[2]], 1, 0],
        ['curve', [P('cut', 'Cutoff', { skew: 0.3 }), before[1], before[2]], 1, 0],
        ['choices added at the end', [before[0], before[1], P('mode', 'Mode', { labels: ['LP', 'HP', 'BP'] })], 0, 1],
        ['choices renamed', [before[0], before[1], P('mode', 'Mode', { labels: ['low', 'high'] })], 0, 1],
        ['choices reordered', [before[0], before[1], P('mode', 'Mode', { labels: ['HP', 'LP'] })], 1, 0],
        ['removed', [before[0], before[1]], 1, 0],
        ['added at the end', [...before, P('mix', 'Mix')], 0, 1],
        ['default and unit', [P('cut', 'Cutoff', { default: 0.2, unit: 'Hz' }), before[1], before[2]], 0, 2],
    ];
    for (const [what, after, nb, nn] of cases) {
        const r = compat(before, after);
        assert.equal(r.breaking.length, nb, what + ': ' + JSON.stringify(r));
        assert.equal(r.notes.length, nn, what + ': ' + JSON.stringify(r));
    }
    assert.match(compat(before, [before[0], P('q', 'Q'), before[2]]).breaking[0], /^slot 2 changed from "Resonance" to "Q"/);
    assert.match(compat(before, [before[0], before[1]]).breaking[0], /^"Mode" was removed/);
});

test('checkParams names every problem', () => {
    const got = checkParams([P('a', ''), P('b', 'B', { labels: ['one'] }), P('c', 'C', { min: 1, max: 1 }), P('d', 'D', { default: 3 }), P('e', 'E', { max: 'x' })]);
    assert.deepEqual(got, ['parameter 1 needs a name', '"B" needs at least 2 choices', '"C": min must be below max', '"D": default must be between min and max', '"E": min, max and default must be numbers']);
});

test('release kinds and version numbers', () => {
    const pr = (sound, controls) => ({ sound, controls });
    assert.deepEqual(KINDS, ['first', 'look', 'sound', 'controls']);
    const kinds = [[null, pr('a', 'b'), 'first'], [pr('a', 'b'), { controls: 'b' }, 'sound'], [pr('a', 'b'), pr('x', 'y'), 'controls'],
        [pr('a', 'b'), pr('x', 'b'), 'sound'], [pr('a', 'b'), pr('a', 'b'), 'look']];
    for (const [a, b, want] of kinds) assert.equal(kindOf(a, b), want);
    const versions = [['1.9.9', 'sound', true, '1.10.0'], ['2.3.4', 'controls', false, '2.4.0'], ['2.3.4', 'controls', undefined, '3.0.0'],
        ['2.3.4', 'look', true, '2.3.5'], ['1.2', 'look', true, '1.0.0'], ['1.2.3.4', 'sound', true, '1.0.0'], ['1000.0.0', 'look', true, '1.0.0'],
        ['999.999.999', 'look', true, '999.999.1000'], ['3.1.4', 'first', true, '1.0.0']];
    for (const [prev, kind, breaking, want] of versions) assert.equal(nextVersion(prev, kind, breaking), want, `${prev} ${kind}`);
    assert.equal(isVersion('999.999.999'), true);
    assert.equal(isVersion(' 1.2.3'), false);
    assert.equal(kindWords('controls', true), 'Controls changed. Saved values and automation may sound different.');
    assert.equal(kindWords('controls'), 'Controls changed.');
    assert.equal(kindWords('other'), '');
});

test('plain view: the grid fits nine knobs in a wide space as 5 and 4', () => {
    const g = plainGrid(900, 400, 9);
    assert.equal(g.columns, 5);
    assert.equal(g.rows, 2);
    assert.ok(g.diameter >= 56 && g.diameter <= 184);
    assert.equal(plainGrid(300, 600, 4).columns <= 2, true, 'a tall narrow space stacks');
    assert.equal(plainGrid(800, 300, 1).columns, 1);
});

test('plain view: which control a parameter gets', () => {
    const cases = [[['Off', 'On'], 'switch'], [[' no ', 'YES'], 'switch'], [['bypassed', 'active'], 'switch'], [['On', 'Off'], 'choice'],
        [['LP', 'HP', 'BP'], 'choice'], [null, 'knob'], [['only'], 'knob']];
    for (const [labels, want] of cases) assert.equal(controlKind({ labels }), want, JSON.stringify(labels));
});
