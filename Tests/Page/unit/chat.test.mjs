// The build chat's rules without a page: which refusals hold a message, the words of a program's
// endings, and the log a session keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const C = await import(PAGE + 'features/chat/chat.js');
const W = await import(PAGE + 'features/chatfeed/words.js');

test('a refusal holds the message only for "running" and its underscore forms', () => {
    const cases = [['running', true], ['running_free', true], ['running_other', true], ['running_many', true],
        ['full', false], ['running_', false], ['running_Free', false], ['running-free', false], ['not_running', false], ['', false], [null, false], [7, false]];
    for (const [code, holds] of cases) assert.equal(W.isHoldCode(code), holds, String(code));
});

test("a program's refusals and endings in its words; unknown codes keep the program's own words, cut", () => {
    const cases = [
        ['signin', 'codex', '', 'Codex is not signed in. Open a terminal, type codex login and sign in.'],
        ['notsigned', 'claude', '', 'Claude Code is not signed in. Open a terminal, type claude and sign in.'],
        ['limit', 'claude', '', "Claude Code reached your plan's limit."],
        ['busy', 'codex', 'x', 'Two AIs are already working on this computer. Wait for one to finish.'],
        ['window', 'claude', '', 'Stopped: the window closed.'],
        ['forbidden', 'codex', '', 'orvek stopped Codex: it reached for something it is not allowed. What was built is saved.'],
        ['start', 'claude', '', 'Could not start Claude Code.'],
        ['weird', 'claude', '<b>no</b>\u202e' + 'w'.repeat(300), '<b>no</b> ' + 'w'.repeat(190)],
        ['weird', 'codex', '', 'Codex stopped. What was built is saved.'],
        ['constructor', 'codex', '', 'Codex stopped. What was built is saved.'],
    ];
    for (const [code, key, own, words] of cases) assert.equal(W.agentWords(code, key, own), words, code);
});

test('the log kept: the newest 1000 lines, the oldest tenth dropped while over 500 KB, never the last line', () => {
    const lines = (n, size) => Array.from({ length: n }, (_, i) => ({ type: 'text', text: 'x'.repeat(size), n: i, pending: i === n - 1 }));
    const kept = (log) => JSON.parse(C.logText(log));
    const many = kept(lines(1200, 10));
    assert.deepEqual([many.length, many[0].n, many.at(-1).n], [1000, 200, 1199]);
    assert.equal(many.some((l) => 'pending' in l), false, 'the pending mark is not kept');
    const big = kept(lines(900, 1000));
    assert.ok(JSON.stringify(big).length <= 500 * 1024 && big.length < 900, String(big.length));
    assert.equal(big.at(-1).n, 899);
    const huge = kept(lines(3, 400 * 1024));
    assert.deepEqual(huge.map((l) => l.n), [2], 'one line stays however long');
});
