import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const { act, errWords, acts } = await import(PAGE + 'core/acts.js');

const H = (c) => c.repeat(64);

test('one running action per key and group; a refusal in words, offline words for a lost server', async () => {
    S.setState({ account: { signedIn: true }, library: [], status: {}, settings: {} });
    let calls = 0;
    let finish;
    const run = () => { calls++; return new Promise((r) => { finish = r; }); };
    const first = act('rack:save', 'rack', run, 'saving…');
    assert.equal(await act('rack:save', 'rack', run), undefined, 'the same key does not start twice');
    assert.equal(await act('rack:rename', 'rack', run), undefined, 'another action of the group waits');
    assert.equal(calls, 1);
    assert.equal(acts.get('rack:save').verb, 'saving…');
    finish({ ok: false, error: 'could not reach the server' });
    assert.deepEqual(await first, { ok: false, error: 'could not reach the server' });
    assert.equal(acts.size, 0);
    assert.equal(document.querySelector('#toast').textContent.startsWith("You're offline. This needs a connection."), true);
    const thrown = await act('x:y', 'x', () => { throw new Error('boom'); });
    assert.deepEqual(thrown, { ok: false, error: 'boom' });
});

test('refusal words', () => {
    S.setState({ account: { signedIn: true }, library: [], status: {}, settings: {} });
    assert.equal(errWords('could not connect to the server'), "You're offline. This needs a connection.");
    assert.equal(errWords('could not connect to Claude Code'), 'could not connect to Claude Code');
    assert.equal(errWords('bad\u0000word'), 'bad word');
    S.setState({ account: { signedIn: false }, library: [], status: {}, settings: {} });
    assert.equal(errWords('This plugin did not come signed from the marketplace'), 'sign in to get plugins from the marketplace');
});

test('versions a person sees: own finished, own never finished, someone else\'s', () => {
    S.setModel({ v: 2, mode: 'sync', plugins: [
        { publicId: 'mine1', origin: 'mine', stage: 'published', name: 'Mine', release: { current: { hash: H('a'), version: '1.2.0' } } },
        { publicId: 'mine2', origin: 'mine', stage: 'draft', name: 'Draft' },
        { publicId: 'their1', origin: 'shared', name: 'Theirs', handle: 'lin' },
    ] });
    S.setState({ account: { signedIn: true }, status: {}, settings: {}, library: [
        { sha: H('a'), name: 'Mine', plugin: 'mine1', version: '1.2.0' },
        { sha: H('b'), name: 'Draft', plugin: 'mine2', version: '0.0.1' },
        { sha: H('c'), name: 'Theirs', plugin: 'their1', version: '3.0.1' },
    ] });
    assert.equal(S.versionOfSha(H('a')), 'v1.2.0');
    assert.equal(S.versionOfPid('mine2'), 'draft');
    assert.equal(S.versionOfSha(H('c')), 'v3.0.1');
    assert.deepEqual(S.theirsOf(H('c')), { plugin: 'their1', name: 'Theirs', by: 'lin' });
    assert.equal(S.theirsOf(H('a')), null);
    assert.deepEqual(['1', '2', '3', '4', '11', '12', '13', '21', '112'].map(S.ordinal), ['1st', '2nd', '3rd', '4th', '11th', '12th', '13th', '21st', '112th']);
    assert.equal(S.updateWords(true).action, 'submit update');
    assert.equal(S.updateWords(false).notice('X'), 'X is finished');
});
