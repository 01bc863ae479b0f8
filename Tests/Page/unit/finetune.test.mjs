// Fine-tune's rules without a page: renames of controls at their limits, moves and resizes reported by
// the editing layer, the list of changes and its reset, and the manifest a save writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { PAGE } from './env.mjs';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { runScripts: 'outside-only' });
dom.window.eval(readFileSync(new URL('../../../Resources/Page/uiedit.js', import.meta.url), 'utf8'));
const E = dom.window.OrvekEdit;
const M = await import(PAGE + 'features/finetune/model.js');
const plain = (v) => JSON.parse(JSON.stringify(v));
const draft = () => M.draftOf(E, { sha: 'a'.repeat(64), manifest: { id: 'x', params: [{ id: 0, name: 'Cutoff' }, { id: 1, name: 'Mode', labels: ['Low', 'High'] }] } });

test('renaming a control: names up to 24 characters, choices up to 16, renamed back forgets the record', () => {
    const cases = [
        ['cutoff', 'Tone', '', 'Tone', ['Low', 'High']],
        [' CUTOFF ', 'x'.repeat(24), '', 'x'.repeat(24), ['Low', 'High']],
        ['Cutoff', 'x'.repeat(25), 'Names can be up to 24 characters (choices 16).', 'Cutoff', ['Low', 'High']],
        ['High', 'Bright', '', 'Cutoff', ['Low', 'Bright']],
        ['High', 'y'.repeat(17), 'Names can be up to 24 characters (choices 16).', 'Cutoff', ['Low', 'High']],
        ['Volume', 'Loud', 'That name is not one of the plugin\'s own names.', 'Cutoff', ['Low', 'High']],
        ['Cutoff', 'To<b>ne\n', '', 'To b ne', ['Low', 'High']],
    ];
    for (const [from, to, why, name, labels] of cases) {
        const d = draft();
        assert.equal(M.applyRename(d, from, to), why, from + ' → ' + to);
        assert.deepEqual([d.params[0].name, d.params[1].labels], [name, labels], from + ' → ' + to);
    }
    const d = draft();
    M.applyRename(d, 'Cutoff', 'Tone');
    assert.deepEqual(plain(d.edits.names), { 0: { n: 'Cutoff' } });
    M.applyRename(d, 'Tone', 'Cutoff');
    assert.equal(d.edits.names, undefined, 'renamed back: nothing to reset');
});

test('moves and resizes as the layer reports them: percent of the viewport, clamped, bad reports refused', () => {
    const e = E.sanitize({});
    M.applyMove(e, ['p:knob'], 40, -20, 800, 400);
    assert.deepEqual(e.parts.knob, { x: 5, y: -5 });
    M.applyMove(e, ['p:knob'], 1e4, 0, 800, 400);
    assert.equal(e.parts.knob.x, 100);
    M.applyResize(e, 's:#title', 10, 0.01, false, 0, 0, 800, 400);
    assert.deepEqual([e.items['#title'].sx, e.items['#title'].sy], [4, 0.2]);
    M.applyResize(e, 's:#title', 1.5, 1, true, 8, 0, 800, 400);
    assert.deepEqual([e.items['#title'].s, e.items['#title'].x], [1.5, 1]);
    const ok = { keys: ['p:a'], dx: 1, dy: 1, w: 800, h: 400 };
    for (const [bad, why] of [[{ dx: 1e9 }, 'a move of 1e9 px'], [{ dx: NaN }, 'NaN'], [{ w: 0 }, 'no viewport'], [{ keys: [] }, 'no key']]) assert.equal(M.moveOk({ ...ok, ...bad }), false, why);
    assert.equal(M.resizeOk({ ...ok, fx: NaN, fy: 1 }), false, 'a NaN factor');
    assert.equal(M.resizeOk({ ...ok, fx: 21, fy: 1 }), false);
    assert.equal(M.resizeOk({ ...ok, keys: ['p:a', 'p:b'], fx: 1, fy: 1 }), false, 'one part at a time');
    assert.equal(M.keyOk(E, 'p:Knob'), false);
    assert.equal(M.keyOk(E, 's:div}x'), false);
    assert.equal(M.keyOk(E, 's:' + 'a'.repeat(319)), false, 'at most 320 characters');
});

test('the changes in reading order: colours, kinds, parts with their renamed control, then loose renames; reset puts everything back', () => {
    const d = draft();
    d.edits = E.sanitize({ vars: { '--bg': '#000' }, kinds: { knob: { ring: 'red' } }, parts: { cutoff: { x: 3, hide: true } }, items: { '#gone': { color: '#fff' } } });
    M.applyRename(d, 'Cutoff', 'Tone');
    M.applyRename(d, 'High', 'Bright');
    const layers = [{ key: 'p:cutoff', label: 'Cutoff knob', param: '0' }];
    const rows = M.tuneChanges(d, layers, { kinds: { knob: { label: 'Knobs' } }, parts: {} }, {});
    assert.deepEqual(rows.map((r) => [r.label, r.words.join(', ')]), [
        ['colours', 'colours'], ['every Knob', 'ring'], ['Cutoff knob', 'position, hidden, name'], ['a part no longer on the screen', 'text colour'], ['Mode', 'choices'],
    ]);
    for (const r of rows) r.reset(d);
    assert.deepEqual(plain(E.sanitize(d.edits)), { v: 2, vars: {}, kinds: {}, parts: {}, items: {} });
    assert.deepEqual(d.params.map((p) => [p.name, p.labels]), [['Cutoff', []], ['Mode', ['Low', 'High']]]);
    assert.equal(M.changesWord(1), '1 change');
    assert.equal(M.changesWord(3), '3 changes');
});

test('the manifest saved: the cleaned edits (none when empty) and the renames; nothing else changes', () => {
    const d = draft();
    const manifest = { id: 'x', name: 'Filter', layout: { a: 1 }, params: [{ id: 0, name: 'Cutoff', unit: 'Hz' }, { id: 1, name: 'Mode', labels: ['Low', 'High'] }], uiedit: { v: 2, parts: { old: { x: 1 } } } };
    const own = M.draftOf(E, { sha: 'b'.repeat(64), manifest });
    assert.deepEqual(plain(M.manifestOf(E, manifest, own).uiedit.parts), { old: { x: 1 } }, 'a draft of the manifest keeps its edits');
    assert.equal('uiedit' in M.manifestOf(E, manifest, d), false);
    d.edits.parts.knob = { fs: 200, color: '#ABC', text: '</style>' };
    M.applyRename(d, 'Low', 'Deep');
    const out = M.manifestOf(E, manifest, d);
    assert.deepEqual(plain(out.uiedit.parts), { knob: { fs: 160, color: '#abc', text: '/style' } });
    assert.deepEqual(out.params, [{ id: 0, name: 'Cutoff', unit: 'Hz' }, { id: 1, name: 'Mode', labels: ['Deep', 'High'] }]);
    assert.deepEqual([out.name, out.layout], ['Filter', { a: 1 }]);
    assert.deepEqual(manifest.params[1].labels, ['Low', 'High'], 'the plug-in\'s own manifest is not changed');
    const item = { text: 'x'.repeat(60), color: '#123456', bg: '#abcdef' };
    const items = Object.fromEntries(Array.from({ length: 200 }, (_, i) => ['#a' + i, item]));
    assert.equal(M.overLimit(E.sanitize({ items })), '', 'each half alone fits');
    assert.equal(M.overLimit(E.sanitize({ items, parts: Object.fromEntries(Array.from({ length: 200 }, (_, i) => ['a' + i, item])) })), M.LIMIT_WORDS, 'over 30000 characters');
});

test('the hand-edit note names parts, kinds and fields only, never a value or a selector', () => {
    const base = { parts: { cutoff: { x: 2, props: { ring: '#ff0000' } } }, items: { '#title': { color: '#fff' } }, vars: { '--bg': '#000' } };
    const now = { parts: { cutoff: { x: 7, hide: true, props: { ring: '#00ff00', size: '4px' } }, drive: { fs: 20 } }, items: { '#title': { color: '#000' }, 'body > h2:nth-child(3)': { o: 0.5 } },
        kinds: { knob: { face: 'font:mono' } }, vars: { '--bg': '#000' }, names: { 0: { n: 'Cutoff' } } };
    const note = plain(M.handEdits(E, base, now));
    assert.deepEqual(note, { kinds: [['knob', ['face']]], parts: [['cutoff', ['x', 'hide', 'ring', 'size']], ['drive', ['fs']]], unnamed: 2, vars: 0, renamed: ['0'] });
    assert.equal(/#|px|title|Cutoff|mono/.test(JSON.stringify(note)), false, 'no value, selector or label goes');
    assert.equal(M.handEdits(E, base, base), null);
});

test('a new screen: the edits whose part, kind or selector it lacks; after a newer version, gone parts are dropped', () => {
    const edits = E.sanitize({ parts: { cutoff: { x: 1 }, drive: { hide: true }, gone: { o: 0.5 } }, kinds: { knob: { ring: 'red' }, fader: { cap: '#fff' } },
        items: { '#title': { color: '#fff' }, '#old': { fs: 12 }, '#unasked': { fs: 14 } } });
    const answer = M.partsAnswer(E, { names: ['cutoff', 'drive', 'Bad Name', 3], kinds: ['knob'], sels: { '#title': true, '#old': false, 'div}': false } });
    assert.deepEqual(plain(answer), { names: ['cutoff', 'drive'], kinds: ['knob'], sels: { '#title': true, '#old': false } });
    assert.deepEqual(M.goneEdits(edits, answer), ['p:gone', 'k:fader', 's:#old'], 'a selector not asked about is not counted');
    assert.deepEqual([M.goneWords(1), M.goneWords(3)], ['1 edit no longer applies', '3 edits no longer apply']);
    const cases = [
        [answer, ['gone'], ['cutoff', 'drive']],
        [M.partsAnswer(E, { names: [], kinds: ['knob'] }), [], ['cutoff', 'drive', 'gone']],
        [M.partsAnswer(E, null), [], ['cutoff', 'drive', 'gone']],
    ];
    for (const [a, dropped, kept] of cases) {
        const e = plain(edits);
        assert.deepEqual(M.dropGoneParts(e, a), dropped);
        assert.deepEqual(Object.keys(e.parts), kept, 'a screen that names no part drops nothing');
        assert.deepEqual(Object.keys(e.items), ['#title', '#old', '#unasked'], 'only parts are dropped');
    }
    assert.equal(M.notPutBack('cutoff'), 'not put back: your changes to cutoff: that part is gone');
});

test('the carry: the edits from a build\'s start put on its new screen by part name and parameter id', () => {
    const built = { sha: 'c'.repeat(64), manifest: { id: 'x', params: [{ id: 0, name: 'Cutoff' }, { id: 2, name: 'Drive' }], uiedit: { parts: { cutoff: { x: 5 } } } } };
    const start = draft();
    start.edits = E.sanitize({ parts: { cutoff: { x: 5 } } });
    const cases = [
        ['the build kept them', { parts: { cutoff: { x: 5 } } }, [], false, { cutoff: { x: 5 } }, 'Cutoff'],
        ['the build dropped them', { parts: { cutoff: { x: 9, hide: 'no' }, knob: { fs: 200 } } }, [], true, { cutoff: { x: 9 }, knob: { fs: 160 } }, 'Cutoff'],
        ['a renamed control', { parts: { cutoff: { x: 5 } }, names: { 0: { n: 'Cutoff' } } }, [{ id: '0', name: 'Tone', labels: [] }, { id: '1', name: 'Mode', labels: [] }], true, { cutoff: { x: 5 } }, 'Tone'],
    ];
    for (const [why, edits, params, differs, parts, name] of cases) {
        const d = M.draftOf(E, built);
        assert.equal(M.carryOnto(E, d, edits, params), differs, why);
        assert.deepEqual([plain(d.edits.parts), d.params.map((p) => p.name)], [parts, [name, 'Drive']], why);
        assert.equal(M.snapshot(d) !== d.saved, differs, why + ': written back only when it differs');
    }
});

test('align and spread: moves from the boxes as the screen draws them', () => {
    const at = (key, x, y, w, h) => ({ key, box: { x, y, w, h } });
    const three = [at('p:a', 10, 0, 20, 10), at('p:b', 50, 30, 40, 20), at('p:c', 200, 5, 10, 40)];
    const cases = [
        ['left', [['p:a', 0, 0], ['p:b', -40, 0], ['p:c', -190, 0]]],
        ['right', [['p:a', 180, 0], ['p:b', 120, 0], ['p:c', 0, 0]]],
        ['centre', [['p:a', 90, 0], ['p:b', 40, 0], ['p:c', -95, 0]]],
        ['top', [['p:a', 0, 0], ['p:b', 0, -30], ['p:c', 0, -5]]],
        ['middle', [['p:a', 0, 20], ['p:b', 0, -15], ['p:c', 0, 0]]],
        ['bottom', [['p:a', 0, 40], ['p:b', 0, 0], ['p:c', 0, 5]]],
    ];
    for (const [how, want] of cases) assert.deepEqual(M.alignMoves(three, how), want, how);
    // From the first edge, equal gaps: 200 wide, 70 of it parts, two gaps of 65.
    assert.deepEqual(M.spreadMoves([three[2], three[0], three[1]], true), [['p:a', 0, 0], ['p:b', 45, 0], ['p:c', 0, 0]]);
    const column = [at('s:#c', 0, 100, 30, 10), at('s:#a', 0, 0, 30, 10), at('s:#b', 5, 15, 30, 10)];
    assert.deepEqual(M.spreadMoves(column, false), [['s:#a', 0, 0], ['s:#b', 0, 35], ['s:#c', 0, 0]]);
});
