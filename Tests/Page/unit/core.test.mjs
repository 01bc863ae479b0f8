import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const { answerOf, answered, textAnswerOf, flagAnswerOf, textAnswer, flagAnswer, FAILED } = await import(PAGE + 'core/acts.js');
const { act, busyBtn } = await import(PAGE + 'core/acts.js');
const { isHash, pubId, catalogueId } = await import(PAGE + 'core/store.js');

test('an answer is success only as an object that does not say ok: false', () => {
    const cases = [
        [undefined, { ok: false, error: FAILED, missing: true }],
        [null, { ok: false, error: FAILED, missing: true }],
        ['', { ok: false, error: FAILED, missing: true }],
        ['done', { ok: false, error: FAILED, missing: true }],
        [true, { ok: false, error: FAILED, missing: true }],
        [0, { ok: false, error: FAILED, missing: true }],
        [[{ ok: true }], { ok: false, error: FAILED, missing: true }],
        [{}, { ok: true }],
        [{ ok: true, v: 2 }, { ok: true, v: 2 }],
        [{ v: 3 }, { ok: true, v: 3 }],
        [{ ok: false }, { ok: false, error: FAILED }],
        [{ ok: false, error: 'no room' }, { ok: false, error: 'no room' }],
        [{ ok: false, status: 409, data: { error: 'taken' } }, { ok: false, status: 409, data: { error: 'taken' }, error: 'taken' }],
        [{ ok: false, error: 42 }, { ok: false, error: FAILED }],
    ];
    for (const [given, want] of cases) {
        assert.deepEqual(answerOf(given), want, JSON.stringify(given));
        assert.equal(answered(given), want.ok, JSON.stringify(given));
    }
    assert.equal(answerOf(undefined, 'could not save it').error, 'could not save it');
});

// Commands that answer a text (empty words: done) or true/false; their object refusals read as above.
test('a text or flag answer is success only as empty words or true', async () => {
    const refusal = { ok: false, error: 'sign in first', signedOut: true };
    const notHere = { ok: false, error: 'not in this version', code: 'not_here' };
    const missing = { ok: false, error: FAILED, missing: true };
    const cases = [
        // given, as a text answer, as a flag answer
        ['', { ok: true }, missing],
        ['no such plugin', { ok: false, error: 'no such plugin' }, missing],
        [true, missing, { ok: true }],
        [false, missing, { ok: false, error: FAILED, missing: false }],
        [undefined, missing, missing],
        [null, missing, missing],
        [0, missing, missing],
        [1, missing, missing],
        [[], missing, missing],
        [{}, missing, missing],
        [{ ok: true }, missing, missing],
        [refusal, refusal, refusal],
        [notHere, notHere, notHere],
        [{ ok: false }, { ok: false, error: FAILED }, { ok: false, error: FAILED }],
    ];
    for (const [given, text, flag] of cases) {
        assert.deepEqual(textAnswerOf(given), text, 'text ' + JSON.stringify(given));
        assert.deepEqual(flagAnswerOf(given), flag, 'flag ' + JSON.stringify(given));
    }
    assert.equal(textAnswerOf(undefined, 'could not add it').error, 'could not add it');
    assert.deepEqual(await textAnswer(Promise.resolve('')), { ok: true });
    assert.deepEqual(await textAnswer(Promise.reject(new Error('unknown native: rackAdd'))), { ok: false, error: 'unknown native: rackAdd' });
    assert.deepEqual(await flagAnswer(Promise.reject(null), 'could not open it'), { ok: false, error: 'could not open it' });
    assert.deepEqual(await flagAnswer(Promise.resolve(undefined)), missing);
});

test('the identifier rules: a release hash, a public id (1 to 40) and a catalogue id (4 to 40)', () => {
    const cases = [
        // given, public id, catalogue id
        ['a', 'a', ''],
        ['abc', 'abc', ''],
        ['ab_-', 'ab_-', 'ab_-'],
        ['Z'.repeat(40), 'Z'.repeat(40), 'Z'.repeat(40)],
        ['Z'.repeat(41), '', ''],
        ['', '', ''],
        ['ab.cd', '', ''],
        ['../x', '', ''],
        ['abcd\n', '', ''],
        [1234, '', ''],
        [null, '', ''],
    ];
    for (const [given, pub, cat] of cases) {
        assert.equal(pubId(given), pub, 'public ' + JSON.stringify(given));
        assert.equal(catalogueId(given), cat, 'catalogue ' + JSON.stringify(given));
    }
    assert.equal(isHash('a'.repeat(64)), true);
    for (const bad of ['a'.repeat(63), 'a'.repeat(65), 'A'.repeat(64), 'g'.repeat(64), 'a'.repeat(64) + '\n', null]) assert.equal(isHash(bad), false, JSON.stringify(bad));
});

test('an action or a busy button whose run answers nothing reports a failure', async () => {
    S.setState({ account: { signedIn: true }, library: [], status: {}, settings: {} });
    const toast = () => document.querySelector('#toast') || { textContent: '' };
    assert.deepEqual(await act('a:nothing', 'a', async () => undefined), { ok: false, error: FAILED, missing: true });
    assert.equal(toast().textContent.startsWith(FAILED), true);
    toast().textContent = '';
    assert.deepEqual(await act('a:fine', 'a', async () => ({ ok: true })), { ok: true });
    assert.equal(toast().textContent, '');
    const box = document.createElement('div');
    document.body.append(box);
    let done;
    const b = busyBtn({ text: 'go', run: () => new Promise((r) => { done = r; }) });
    box.append(b);
    b.onclick();
    done(null);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(toast().textContent.startsWith(FAILED), true);
    assert.equal(b.disabled, false);
});

test('a store subscriber hears each replaced store, until it leaves', () => {
    const heard = [];
    const leave = S.subscribe((name) => heard.push(name));
    const broken = S.subscribe(() => { throw new Error('no'); });
    S.setState({ library: [], status: {}, settings: {} });
    S.setModel({ v: 1 });
    S.setMarket({ ...S.market, loaded: true });
    S.setAcct({ loaded: true, loading: false, items: [] });
    leave();
    broken();
    S.setModel({ v: 2 });
    assert.deepEqual(heard, ['state', 'model', 'market', 'acct']);
});

test('a lazy part loads once; calls made before it loads run afterwards in their order, later ones at once', async () => {
    const { lazyPart } = await import(PAGE + 'core/registry.js');
    const heard = [];
    let loads = 0;
    let release;
    const gate = new Promise((r) => { release = r; });
    const part = lazyPart(async () => { loads++; await gate; return { note: (x) => { heard.push(x); return x * 2; } }; });
    assert.equal(part.now, null);
    const early = [part.run('note', 1), part.run('note', 2)];
    heard.push('before');
    part.load();
    release();
    assert.deepEqual(await Promise.all(early), [2, 4]);
    assert.equal(part.run('note', 3), 6, 'a loaded part answers at once');
    assert.deepEqual(heard, ['before', 1, 2, 3]);
    assert.equal(loads, 1);
    assert.equal(await part.load(), part.now);
});

test('a lazy part used before the page is ready does not load until it is; a view shown first loads at once', async () => {
    const { lazyPart, openLazyParts } = await import(PAGE + 'core/registry.js');
    const tick = () => new Promise((r) => setTimeout(r, 5));
    const loads = { used: 0, view: 0, late: 0 };
    const make = (name) => lazyPart(async () => { loads[name]++; return { twice: (x) => x * 2 }; });
    const used = make('used'), view = make('view');
    const early = [used.run('twice', 1), used.ready(), used.run('twice', 2)];
    await view.load();
    await tick();
    assert.deepEqual(loads, { used: 0, view: 1, late: 0 }, 'only the view loads before the page is ready');
    assert.equal(view.run('twice', 4), 8);
    openLazyParts();
    const [one, mod, two] = await Promise.all(early);
    assert.deepEqual([one, two, mod], [2, 4, used.now]);
    assert.equal(loads.used, 1);
    // After the page is ready a first use loads at once.
    const late = make('late');
    assert.equal(await late.run('twice', 3), 6);
    assert.equal(loads.late, 1);
});
