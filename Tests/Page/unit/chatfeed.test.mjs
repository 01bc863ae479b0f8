// The chat feed without the chat: orvek AI's codes with their lines and actions, every line type drawn as
// text, the merge of the kept conversation with this computer's lines, a deleted conversation's place,
// the keyed redraw and the credits from the balance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom('<!doctype html><html><body><div id="feed"></div><div id="cred"></div></body></html>');
const S = await import(PAGE + 'core/store.js');
const D = await import(PAGE + 'kit/dom.js');
const R = await import(PAGE + 'core/registry.js');
const W = await import(PAGE + 'features/chatfeed/words.js');
const F = await import(PAGE + 'features/chatfeed/feed.js');

S.setState({ library: [], status: {}, settings: { marketplace: 'https://orvek.example' }, account: { signedIn: true, tag: '0a1b2c3d4e5f' } });
S.setModel({ v: 1, mode: 'sync', plugins: [], workingCopies: [] });
D.store.useAccount('0a1b2c3d4e5f');

// The conversation part, as the chat sees it through invoke.
const conv = { state: null, entries: [], clearedAt: 0, reads: [] };
R.provide('convState', () => conv.state);
R.provide('convEntries', () => conv.entries);
R.provide('convClearedAt', () => conv.clearedAt);
R.provide('convFollow', () => null);
R.provide('convRead', (...a) => { conv.reads.push(a); return null; });
let activity = null;
R.provide('aiDraftActivity', () => activity);
const saved = [];
R.provide('saveLog', (id) => saved.push(id));
const calls = [];
const answers = {};
S.setBridge({ call: async (name, ...args) => { calls.push([name, ...args]); return answers[name] ? answers[name](...args) : { ok: true }; } });

const host = () => { const el = document.createElement('div'); document.body.append(el); return el; };
// The shown pieces of a line in order: paragraphs, list items, chips, folds and buttons.
const words = (el) => [...el.querySelectorAll('p, li, .chip, summary, button')].map((n) => n.textContent.trim()).join(' | ');
const acts = (el) => [...el.querySelectorAll('[data-act]')].map((b) => b.getAttribute('data-act'));
const line = (l, all = [l]) => F.chatLine(l, all.indexOf(l), all);
const NOW = Date.now();

test('every code of orvek AI: its line and its actions, on the last line only; unknown codes show the service words as text', () => {
    const own = 'use your own AI app';
    const cases = [
        ['no_credits', 'Not enough credits for a message. Add credits, or build free with your own AI app.', ['add credits']],
        ['daily_cap', "You used today's credits. More tomorrow. Your own AI app still works.", [own]],
        ['uncharged_cap', 'orvek AI is paused on this account until tomorrow. Your own AI app still works.', [own]],
        ['uncharged_many', 'orvek AI is paused on this account until tomorrow. Your own AI app still works.', [own]],
        ['uncharged_global', 'orvek AI is paused on this account until tomorrow. Your own AI app still works.', [own]],
        ['welcome_cap', 'Free credits are used up for today. Buy credits, or use your own AI app.', ['add credits', own]],
        ['off', 'orvek AI is paused right now. Your own AI app still works.', [own]],
        ['ceiling', 'orvek AI is paused until tomorrow. Your own AI app still works.', [own]],
        ['no_key', 'orvek AI is not ready yet.', []],
        ['no_runner', 'orvek AI is not ready yet.', []],
        ['signin', 'Sign in to use orvek AI.', ['sign in']],
        ['not_this_key', 'Sign in again on this computer.', ['sign in']],
        ['rate', 'Too many messages. Wait a little.', []],
        ['running', 'A message is still running. Wait for it, or stop it.', []],
        ['full', 'This chat is full. Start fresh to go on.', ['start fresh']],
        ['too_long', 'That message is too long. Make it shorter.', []],
        ['no_draft', 'orvek AI cannot open this plugin yet.', []],
        ['no_conversation', 'This chat is gone. Start fresh.', ['start fresh']],
        ['elsewhere', 'Could not reach orvek AI.', []],
        ['lost', 'orvek AI stopped. Your work is saved.', []],
        ['ours', 'orvek AI stopped. Your work is saved.', []],
        ['gone', 'This message is no longer on the server.', []],
        ['refused', 'The AI said no to this. Nothing was charged.', []],
        ['provider', 'The AI is not answering. Nothing was charged. Try again soon.', []],
        ['stopped', 'Stopped.', []],
        ['server', 'Something went wrong on our side. Nothing was charged. Try again.', []],
        ['bad_effort', 'Pick quick, balanced or thorough.', []],
        ['made_up', 'The service <b>said</b> this', []],
        ['<img src=x>', 'The service <b>said</b> this', []],
    ];
    for (const [code, text, actions] of cases) {
        assert.deepEqual(W.orvekWords(code, 'The service <b>said</b> this'), { text, actions }, code);
        const you = { type: 'you', text: 'make it warm' };
        // A refusal for credits shows the service's words when it wrote its own.
        const failed = { type: 'failed', via: 'orvek', code, text: W.ORVEK_LINES[code] ? '' : 'The service <b>said</b> this' };
        const el = line(failed, [you, failed]);
        assert.equal(el.querySelector('p').textContent, text, code);
        assert.deepEqual(acts(el), actions, code);
        assert.equal(el.querySelector('b'), null, code + ': markup stays text');
        assert.deepEqual(acts(line(failed, [you, failed, { type: 'you', text: 'again' }])), [], code + ': not the last line');
    }
    // Outcomes without a code, and the service's own words where they hold.
    const end = (over) => words(line({ type: 'failed', via: 'orvek', ...over }));
    assert.equal(end({ outcome: 'failed_provider' }), 'The AI is not answering. Nothing was charged. Try again soon.');
    assert.equal(end({ outcome: 'failed_ours', credits: 2 }), 'orvek AI stopped. Your work is saved. | Used 2.');
    assert.equal(end({ code: 'rate', text: 'Slow down for 20 seconds' }), 'Slow down for 20 seconds.');
    assert.equal(end({ code: 'burst', text: 'x'.repeat(300) }), 'x'.repeat(240) + '.');
    assert.equal(end({ code: 'no_credits', text: 'You have 2 credits; this needs 5.' }), 'You have 2 credits; this needs 5. | add credits');
    assert.equal(end({ code: 'no_credits', text: 'We could not take that message.' }), W.ORVEK_LINES.no_credits[0] + ' | add credits');
    assert.equal(line({ type: 'failed', via: 'orvek', code: 'weird', text: '' }), null, 'an unknown code without words draws nothing');
});

test('agent words by code name the program; unknown codes fall back to their text, then to the saved line', () => {
    const cases = [
        ['signin', 'codex', '', 'Codex is not signed in. Open a terminal, type codex login and sign in.'],
        ['notsigned', 'claude', '', 'Claude Code is not signed in. Open a terminal, type claude and sign in.'],
        ['limit', 'Codex', '', "Codex reached your plan's limit."],
        ['busy', 'claude', '', 'Two AIs are already working on this computer. Wait for one to finish.'],
        ['forbidden', 'codex', '', 'orvek stopped Codex: it reached for something it is not allowed. What was built is saved.'],
        ['what', 'codex', 'it fell over\u202e', 'it fell over'],
        ['what', 'codex', '', 'Codex stopped. What was built is saved.'],
    ];
    for (const [code, who, text, want] of cases) assert.equal(W.agentWords(code, who, text), want, code);
});

test('each line type drawn as text: bold only for double-asterisk runs, long words cut, endings worded', () => {
    const nasty = '**Warm** <a href="https://x.example">link</a> <script>x()</script> \u202eevil\u2066 ** not bold';
    const big = 'a'.repeat(40000);
    const built = { type: 'loaded', text: 'Warm Drive', version: '1.0.2', status: { stage: 'screen', summary: 'A **soft** clip.', changes: ['more drive'], look: 'brass' } };
    const cases = [
        // line, the log around it, words, bold runs
        [{ type: 'text', text: nasty }, null, 'Warm <a href="https://x.example">link</a> <script>x()</script>  evil  ** not bold', ['Warm']],
        [{ type: 'text', text: big }, null, 'a'.repeat(30000), []],
        [{ type: 'done', via: 'claude', text: 'All **done**.' }, null, 'All done.', ['done']],
        [{ type: 'you', text: 'make it <b>warm</b>', files: ['tape.wav', 'x'.repeat(100)], pending: true }, null, 'make it <b>warm</b> | sending… | tape.wav | ' + 'x'.repeat(80), []],
        [{ type: 'tool', text: 'Writing the sound engine:' }, null, 'Writing the sound engine', []],
        [{ type: 'divider', text: 'continued on this computer (from Studio)' }, null, 'Picked up from your other computer.', []],
        [{ type: 'failed', via: 'codex', text: 'STOPPED' }, null, 'Stopped.', []],
        [built, null, 'Warm Drive v1.0.2 is ready: try it on the left | A soft clip. | more drive | look: brass', ['Warm Drive', 'soft']],
        [{ ...built, version: '1.0.20000', status: { stage: 'engine' } }, null, 'Warm Drive engine is ready: try it on the left', ['Warm Drive']],
        [{ ...built, kind: 'instrument' }, null, 'Warm Drive is an instrument. Open it in orvek instrument.', []],
        [{ ...built, error: 'the module did not load' }, null, 'the module did not load', []],
        [{ type: 'agentend', who: 'claude', code: 'stopped', detail: 'killed' }, null, 'Stopped.', []],
        [{ type: 'agentend', who: 'codex', code: 'ended', detail: 'exit 3' }, null, 'exit 3', []],
        [{ type: 'done', via: 'orvek', outcome: 'capped', credits: 1 }, null, 'It ran out of credits partway. 1 was used. Nothing in the plugin changed yet. Add credits, then send continue. | add credits', []],
        [{ type: 'done', via: 'orvek', outcome: 'capped', credits: 3 }, null, 'It ran out of credits partway. 3 were used. Nothing in the plugin changed yet. Add credits, then send continue. | add credits', []],
        [{ type: 'done', via: 'orvek', outcome: 'done', credits: 2, available: 1240 }, null, 'Used 2. 1,240 left.', []],
        [{ type: 'done', via: 'orvek', outcome: 'cancelled', credits: 0 }, null, 'Stopped. | Nothing was charged.', []],
        [{ type: 'done', via: 'orvek', outcome: 'done', credits: 'two', available: '5' }, null, 'Nothing was charged.', []],
    ];
    for (const [l, around, want, bolds] of cases) {
        const el = line(l, around || [l]);
        assert.equal(words(el), want, JSON.stringify(l).slice(0, 80));
        assert.deepEqual([...el.querySelectorAll('b')].map((b) => b.textContent), bolds, JSON.stringify(l).slice(0, 80));
        assert.equal(el.querySelectorAll('a,script,img').length, 0);
    }
    for (const l of [{ type: 'cost', credits: 1 }, { type: 'who', who: 'orvek' }, { type: 'cleared', at: 1, seq: 2 }]) assert.equal(line(l), null, l.type);

    // The waiting line goes once anything later came; the limit offers who builds again on the last line.
    const wait = { type: 'tool', code: 'waiting_line', text: 'waiting for a free slot' };
    assert.equal(words(line(wait, [{ type: 'you', text: 'x' }, wait])), 'waiting for a free slot');
    assert.equal(line(wait, [wait, { type: 'text', text: 'ok' }]), null);
    const limit = { type: 'agentend', who: 'codex', code: 'limit', detail: 'resets at 5' };
    assert.deepEqual(acts(line(limit, [limit])), ['continue with…']);
    assert.equal(words(line(limit, [limit])), "Codex reached your plan's limit. | resets at 5 | continue with…");

    // A failed agent build: fixing while the turn goes on, else what the person can do.
    const bad = { type: 'agentbad', who: 'claude', failed: ['dsp.cpp:3: error: x', 'b', 'c', 'd'] };
    F.paintFeed(host(), { id: 's1', log: [] }, { name: 'Claude Code', running: true });
    assert.match(words(line(bad, [{ type: 'you', text: 'x' }, bad])), /^Build failed\. Claude Code is fixing it\. \| what the build said/);
    assert.equal(line(bad, [bad]).querySelectorAll('li').length, 3);
    F.paintFeed(host(), { id: 's1', log: [] }, { name: 'Claude Code', running: false });
    assert.match(words(line(bad, [{ type: 'you', text: 'x' }, bad])), /^Build failed\. Send a message to try again\./);
    assert.match(words(line(bad, [built, { type: 'you', text: 'x' }, bad])), /^Build failed\. The last good build keeps playing\./);

    // Held by the server: where the other message runs, from the working copy's presence.
    S.setModel({ v: 2, mode: 'sync', plugins: [], workingCopies: [{ plugin: 'plugA', presence: { by: 'orvek-ai', where: { kind: 'computer', label: 'Studio <PC>' } } }] });
    const held = { type: 'failed', via: 'orvek', code: 'running_free', text: 'busy' };
    F.paintFeed(host(), { id: 's2', plugin: 'plugA', log: [], heldByServer: true }, {});
    assert.equal(words(line(held, [held])), 'A message is running on Studio <PC>. Yours goes right after it.');
});

// A conversation whose reads have answered.
const onConv = (entries, more = false) => { conv.state = { on: true, more, retry: 0 }; conv.entries = entries; };
const turn = (seq, you, running, ai = [{ text: 'Done: a **warm** drive.' }], end = { outcome: 'done', credits: 1 }) =>
    ({ seq, ver: seq, kind: 'turn', who: 'orvek-ai', text: '', at: NOW / 1000, turn: { id: 'j' + seq, you, ai, running, end: running ? null : end } });
const count = (el, text) => el.textContent.split(text).length - 1;

test('a turn sent here shows from this computer until the server holds it finished, then only from the server', () => {
    const el = host();
    const you = { type: 'you', text: 'a warm  tape saturator', at: NOW - 1000, cid: 'c1' };
    const session = { id: 's3', plugin: 'plugB', log: [{ type: 'who', who: 'orvek' }, you, { type: 'tool', text: 'Writing the sound engine' }], running: true };
    onConv([turn(1, 'an older message', false), turn(2, 'a warm tape saturator', true, [{ step: 'Writing the sound engine' }])]);
    F.paintFeed(el, session, { running: true });
    assert.equal(count(el, 'a warm  tape saturator'), 1, 'from here');
    assert.equal(count(el, 'a warm tape saturator'), 0, "the server's running turn is left out");
    assert.equal(count(el, 'an older message'), 1);
    assert.equal(count(el, 'orvek AI is working on this in another window'), 0);

    // The turn ends here, but the server does not hold it finished yet: still from here, once.
    session.running = false;
    session.log.push({ type: 'done', via: 'orvek', outcome: 'done', credits: 1, available: 97 });
    F.paintFeed(el, session, { running: false });
    assert.equal(count(el, 'tape saturator'), 1);
    assert.equal(count(el, 'Used 1. 97 left.'), 1);

    // The server holds it finished: from the server only.
    onConv([turn(1, 'an older message', false), turn(2, 'a warm tape saturator', false)]);
    F.paintFeed(el, session, { running: false });
    assert.equal(count(el, 'tape saturator'), 1);
    assert.equal(count(el, 'a warm tape saturator'), 1, 'the server copy');
    assert.equal(count(el, 'Writing the sound engine'), 0, 'this computer\'s lines of that turn are gone');
    assert.deepEqual([...el.querySelectorAll('b')].map((b) => b.textContent), ['warm', 'warm']);

    // A message sent more than 10 minutes ago that the server never held is not shown from here.
    const old = { id: 's4', plugin: 'plugB', log: [{ type: 'you', text: 'long ago', at: NOW - 700000 }] };
    F.paintFeed(el, old, {});
    assert.equal(count(el, 'long ago'), 0);
    // A running turn of another window while nothing runs here.
    onConv([turn(3, 'from the website', true)]);
    F.paintFeed(el, old, {});
    assert.equal(count(el, 'orvek AI is working on this in another window'), 1);
    assert.equal(F.convRunning(old), true);
    assert.equal(F.convRunning({ ...old, running: true }), false);
});

test("an own program's lines: after the confirmed tail, never beside the server's copy; waiting to send after 15 s", () => {
    const el = host();
    const log = [
        { type: 'who', who: 'claude' },
        { type: 'you', text: 'first', cid: 'c1', at: NOW - 60000 },
        { type: 'text', text: 'I read it.', cid: 'c2', at: NOW - 59000 },
        { type: 'you', text: 'second', cid: 'c3', at: NOW - 30000 },
        { type: 'text', text: 'On it.', cid: 'c4', at: NOW - 29000 },
        { type: 'you', text: 'third', cid: 'c5', at: NOW - 1000 },
    ];
    onConv([
        { seq: 1, ver: 1, kind: 'message', who: 'person', text: 'first', at: 1 },
        { seq: 2, ver: 2, kind: 'reply', who: 'own-ai:Claude Code', text: 'I read it.', at: 1 },
        { seq: 3, ver: 3, kind: 'message', who: 'person', text: 'second', at: 1 },
    ]);
    F.paintFeed(el, { id: 's5', plugin: 'plugC', log, tail: 'c2' }, {});
    const texts = [...el.querySelectorAll('.chattext')].map((p) => p.textContent);
    assert.deepEqual(texts, ['first', 'I read it.', 'second', 'On it.', 'third']);
    assert.equal(count(el, 'waiting to send'), 0, 'the second is held by the server; the third is new');
    log[5].at = NOW - 20000;
    F.paintFeed(el, { id: 's5', plugin: 'plugC', log, tail: 'c2' }, {});
    assert.equal(count(el, 'waiting to send'), 1);
});

test('the conversation modes: signed out, loading, failed with try again, more with show older', () => {
    const session = { id: 's6', plugin: 'plugD', log: [{ type: 'you', text: 'here only', at: NOW }] };
    const cases = [
        [() => { S.setState({ ...S.state, account: { signedIn: false } }); }, 'You are signed out. This shows only what is on this computer.', []],
        [() => { conv.state = { on: null }; }, 'loading the conversation…', []],
        [() => { conv.state = { on: false, retry: 30000 }; }, "Could not load this plugin's conversation. | try again", ['try again']],
        [() => { conv.state = { on: false, retry: 600000 }; }, '', []],
        [() => onConv([], true), 'show older messages', ['show older messages']],
    ];
    for (const [set, head, actions] of cases) {
        S.setState({ ...S.state, account: { signedIn: true, tag: '0a1b2c3d4e5f' } });
        set();
        const el = host();
        F.paintFeed(el, session, { running: true });
        assert.equal(words(el), (head ? head + ' | ' : '') + 'here only', head);
        assert.deepEqual(acts(el), actions, head);
    }
    S.setState({ ...S.state, account: { signedIn: true, tag: '0a1b2c3d4e5f' } });
});

test("a deleted conversation: this computer's lines up to the clear time go, the last who line stays, a cleared line takes their place", () => {
    onConv([]);
    const log = [
        { type: 'who', who: 'claude', at: 100 },
        { type: 'you', text: 'one', at: 200, seq: 3 },
        { type: 'who', who: 'orvek', at: 300 },
        { type: 'text', text: 'two', at: 400, seq: 7 },
        { type: 'you', text: 'after the delete', at: 900 },
    ];
    const session = { id: 's7', plugin: 'plugE', log, convCleared: 0 };
    conv.clearedAt = 500;
    saved.length = 0;
    F.paintFeed(host(), session, {});
    assert.deepEqual(session.log, [{ type: 'who', who: 'orvek', at: 300 }, { type: 'cleared', at: 500, seq: 7 }, { type: 'you', text: 'after the delete', at: 900 }]);
    assert.deepEqual(saved, ['s7']);
    // Painted again, or reopened with its own clear time: nothing more goes.
    F.paintFeed(host(), session, {});
    assert.deepEqual(saved, ['s7']);
    conv.clearedAt = 0;
});

test('the keyed redraw: a new line is added beside the nodes already shown, a changed line is patched in place', () => {
    const el = host();
    const log = Array.from({ length: 40 }, (_, i) => (i % 2 ? { type: 'text', text: 'reply ' + i } : { type: 'you', text: 'ask ' + i }));
    const session = { id: 's8', log };
    F.paintFeed(el, session, {});
    const before = [...el.children];
    assert.equal(before.length, 40);
    log.push({ type: 'you', text: 'one more', pending: true });
    F.paintFeed(el, session, {});
    assert.equal(el.children.length, 41);
    assert.ok(before.every((n, i) => el.children[i] === n), 'the old rows are the same nodes');
    const pending = el.children[40];
    assert.match(words(pending), /sending…/);
    delete log[40].pending;
    F.paintFeed(el, session, {});
    assert.equal(el.children[40], pending, 'patched in place');
    assert.doesNotMatch(words(pending), /sending…/);
    assert.equal(el.children[40].getAttribute('data-key'), 's8:40');
});

test('the credits line from the balance: texts for numbers are none, paused, estimates with pictures', () => {
    const est = { quick: { new: { low: 1, high: 2 }, change: { low: 1, high: 1 } }, balanced: { new: { low: 2, high: 4 }, change: { low: 1, high: 2 } } };
    const cases = [
        [{ on: true, available: 1240, credits: 2000, estimateBy: est }, {}, ['1,240 credits left.', 'A change is about 1 to 2.']],
        [{ on: true, available: 1, estimateBy: est }, { fresh: true, effort: 'quick' }, ['1 credit left.', 'A new plugin is about 1 to 2.']],
        [{ on: true, available: 'lots', credits: 12, estimateBy: est, picture: { new: { low: 1, high: 2 }, change: 1 } }, { pictures: 2 }, ['12 credits left.', 'A change is about 3 to 4.']],
        [{ on: true, available: '12', credits: '12', estimateBy: { balanced: { change: { low: 'a', high: 2 } } } }, {}, ['', '']],
        [{ on: true, available: 5, estimateBy: est }, { running: true, effort: 'nonsense' }, ['5 credits left.', '']],
        [{ on: true, available: 5, estimateBy: est }, { effort: 'nonsense' }, ['5 credits left.', 'A change is about 1 to 2.']],
        [{ on: false, code: 'ceiling', available: 5 }, {}, ['orvek AI is paused until tomorrow. Your own AI app still works.', '']],
        [{ on: false, code: '<b>new</b>' }, {}, ['orvek AI is paused right now.', '']],
        ['nonsense', {}, null],
    ];
    for (const [b, ctx, want] of cases) assert.deepEqual(F.creditWords(b, ctx), want, JSON.stringify(b));
});

test('the balance is read at most every 30 s unless forced; a failure leaves no line; add credits opens the service page', async () => {
    const el = document.querySelector('#cred');
    F.forgetBalance();
    let answer = { ok: true, data: { on: true, available: 42, estimateBy: {} } };
    answers.siteApi = () => answer;
    calls.length = 0;
    F.paintCredits(el, { id: 's9' }, {});
    assert.equal(words(el), 'loading credits…');
    await new Promise((r) => setTimeout(r, 0));
    F.paintCredits(el, { id: 's9' }, {});
    assert.equal(words(el), '42 credits left. | add credits');
    await F.loadAiBalance(false);
    assert.equal(calls.filter((c) => c[0] === 'siteApi').length, 1, 'within 30 s: not asked again');
    answer = { ok: false, status: 500, error: 'down' };
    await F.loadAiBalance(true);
    assert.deepEqual(calls.filter((c) => c[0] === 'siteApi').map((c) => c.slice(1)), [['GET', '/api/ai/balance', ''], ['GET', '/api/ai/balance', '']]);
    F.paintCredits(el, { id: 's9' }, {});
    assert.equal(words(el), '');

    calls.length = 0;
    await F.runAction('add credits', { id: 's9' });
    assert.deepEqual(calls, [['openUrl', 'https://orvek.example/account/credits#add']]);
});

test('start fresh: a new conversation natively, the divider, the log saved, the next message starts anew', async () => {
    const session = { id: 's10', log: [{ type: 'you', text: 'x' }], started: true };
    calls.length = 0;
    saved.length = 0;
    await F.runAction('start fresh', session);
    assert.deepEqual(calls, [['buildFresh', 's10']]);
    assert.equal(session.started, false);
    assert.equal(session.log[1].type, 'divider');
    assert.equal(session.log[1].text, 'new conversation');
    assert.match(session.log[1].cid, /^c[0-9a-z]+$/);
    assert.deepEqual(saved, ['s10']);
});

test("an AI app's draft: the app's name, its history instead of the conversation, and the line to paste there", async () => {
    const names = [
        // plug-in's madeWith, log, live activity, visit fixed: the app's name
        ['Cursor', [], null, false, 'Cursor'],
        ['Cur<sor>\u0007', [], null, false, 'Cursor'],
        ['orvek AI', [], null, false, ''],
        ['Claude Code', [], null, false, ''],
        ['app', [], null, false, ''],
        ['Codex', [{ type: 'who', who: 'codex' }], null, false, ''],
        ['Codex', [], null, false, 'Codex'],
        ['Cursor', [], null, true, ''],
        ['', [], { list: [{ kind: 'building', inapp: false }], working: { who: 'Windsurf' } }, false, 'Windsurf'],
        ['', [], { list: [{ kind: 'building', inapp: true }], working: { who: 'orvek AI' } }, false, ''],
        ['', [{ type: 'who', who: 'own', name: 'Zed' }], null, false, 'Zed'],
        ['', [{ type: 'who', who: 'own' }], null, false, 'your AI'],
    ];
    for (const [made, log, act, sat, want] of names) {
        S.setModel({ v: 3, mode: 'sync', plugins: [{ publicId: 'plugF', origin: 'mine', madeWith: made }], workingCopies: [] });
        assert.equal(F.appDraftOf({ id: 's11', plugin: 'plugF', log, sat }, act), want, JSON.stringify([made, log, act, sat]));
    }

    const prompts = [
        ['Warm "Tape" `Drive`', 'AbC-12_x', 'continue my orvek plugin "Warm Tape Drive" (id abc12x).'],
        ['  <b>  </b> ', 'p1', 'continue my orvek plugin "b /b" (id p1).'],
        ['', 'p1', 'continue my orvek plugin "untitled" (id p1).'],
        ['x'.repeat(50), 'y'.repeat(30), 'continue my orvek plugin "' + 'x'.repeat(40) + '" (id ' + 'y'.repeat(20) + ').'],
    ];
    for (const [name, id, want] of prompts) assert.equal(F.continuePrompt(name, id), want, name);

    // Its history: the newest step only, the newest build in full, what works now.
    S.setModel({ v: 4, mode: 'sync', plugins: [{ publicId: 'plugF', origin: 'mine', madeWith: 'Cursor' }], workingCopies: [] });
    const line = (e, o) => ({ text: e.kind + (o.quiet ? ' quiet' : ''), bold: e.kind === 'built' && !o.quiet ? 'Gain' : '' });
    const el = host();
    const session = { id: 's12', plugin: 'plugF', log: [{ type: 'you', text: 'from an old visit', at: NOW }] };
    activity = { list: [], working: null, line };
    F.paintFeed(el, session, {});
    assert.equal(words(el), 'made with Cursor | Nothing to show yet. What your AI does next shows here.');
    activity = { line, working: { who: 'Cursor' }, list: [
        { id: 1, kind: 'started', who: 'Cursor' }, { id: 2, kind: 'building' }, { id: 3, kind: 'built' }, { id: 4, kind: 'building' }, { id: 5, kind: 'built' },
    ] };
    F.paintFeed(el, session, {});
    assert.equal(words(el), 'started | built quiet | building | Gainbuilt | Cursor is working on it now.');
    assert.equal(count(el, 'from an old visit'), 0);
    activity = null;

    calls.length = 0;
    await F.copyContinue({ id: 's12', plugin: 'plugF', title: 'Gain' }, 'Cursor');
    assert.deepEqual(calls, [['copyText', 'continue my orvek plugin "Gain" (id plugf).']]);
    assert.equal(document.querySelector('#toast').textContent.startsWith('Copied. Paste it into Cursor'), true);
});

test("the server's entries drawn as text: turns with their parts, messages, steps of an app, builds and folded runs", () => {
    const note = { outcome: 'passed', name: 'Tape <Drive>', version: '2.0.1', stage: 'screen', summary: 'Warmer.', changes: ['drive'], look: '' };
    const at = Date.UTC(2026, 0, 5, 12, 0, 0) / 1000;
    const said = new Date((at - 600) * 1000);
    const hhmm = String(said.getHours()).padStart(2, '0') + ':' + String(said.getMinutes()).padStart(2, '0');
    const cases = [
        [{ kind: 'turn', turn: { you: 'make it **warm**', ai: [{ step: 'Writing the engine' }, { step: 'build passed' }, { note }, { step: 'Tape is ready' }, { text: 'Done: **warmer** now.' }], running: false, end: { outcome: 'done', credits: 3, available: 10 } }, files: [{ name: 'ref.wav', size: 2048 }] },
            'make it **warm** | ref.wav · 2 KB | Writing the engine | Tape <Drive> v2.0.1 is ready: try it on the left | Warmer. | drive | Done: warmer now. | Used 3. 10 left.', ['Tape <Drive>', 'warmer']],
        [{ kind: 'turn', turn: { you: 'y', ai: [{ step: 'build passed' }, { text: 'x'.repeat(31000) }], running: true } }, 'y | build passed | ' + 'x'.repeat(30000) + ' | orvek AI is working on this in another window', []],
        [{ kind: 'turn', turn: { you: 'y', ai: [], running: false, end: { outcome: 'refused' } } }, 'y | The AI said no to this. Nothing was charged.', []],
        [{ kind: 'turn', turn: { you: 'y', ai: [], running: false, end: { outcome: 'capped', credits: 1 } } }, 'y | It ran out of credits partway. 1 was used. Nothing in the plugin changed yet. Add credits, then send continue.', []],
        [{ kind: 'message', who: 'person', text: 'from the <i>website</i>', at, said_at: at - 600, refs: ['a.png', { name: 'b.ttf' }] }, 'from the <i>website</i> | said ' + hhmm + ' | attached: a.png | attached: b.ttf', []],
        [{ kind: 'message', who: 'person', text: 'on time', at, said_at: at - 60 }, 'on time', []],
        [{ kind: 'reply', who: 'own-ai:Codex', text: 'A **b** c' }, 'A b c', ['b']],
        [{ kind: 'step', who: 'app:Cursor', text: 'editing dsp.cpp' }, 'Cursor: editing dsp.cpp', []],
        [{ kind: 'step', who: 'own-ai:Codex', text: 's'.repeat(400) }, 's'.repeat(300), []],
        [{ kind: 'build', text: 'build failed\nerror one\nerror two\nerror three\nerror four' }, 'build failed | what the build said | error one | error two | error three', []],
        [{ kind: 'build', text: 'Gain is ready\nmore' }, 'Gain is ready', ['Gain is ready']],
        [{ kind: 'build', note: { outcome: 'failed', changes: ['e1', 'e2', 'e3', 'e4'] } }, 'build failed | what the build said | e1 | e2 | e3', []],
        [{ kind: 'folded', folded: { count: 1234, what: 'steps', from: at, to: at + 86400 * 40 } }, '1,234 earlier steps, 5 jan 2026 to 14 feb 2026', []],
        [{ kind: 'folded', folded: { count: 'many', what: '<x>', from: 'a', to: null } }, /^0 earlier messages, /, []],
    ];
    cases.forEach(([e, want, bolds], i) => {
        const el = F.entryRow({ seq: i + 1, ver: 1, who: 'orvek-ai', at: 0, ...e });
        if (want instanceof RegExp) assert.match(words(el), want); else assert.equal(words(el), want, JSON.stringify(e).slice(0, 80));
        assert.deepEqual([...el.querySelectorAll('b')].map((b) => b.textContent), bolds, JSON.stringify(e).slice(0, 80));
        assert.equal(el.querySelectorAll('a,i,script,img').length, 0);
    });
});
