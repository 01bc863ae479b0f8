import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const { answerOf, answered, FAILED } = await import(PAGE + 'core/answer.js');
const { act, busyBtn } = await import(PAGE + 'core/acts.js');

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
