import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE, fakeClock } from './env.mjs';

useDom('<!doctype html><html><body><div id="modal" hidden></div><div id="toast" hidden></div></body></html>');
const S = await import(PAGE + 'core/store.js');
const D = await import(PAGE + 'kit/dom.js');
const A = await import(PAGE + 'features/account/view.js');
const X = await import(PAGE + 'services/sharing.js');
const H = (c) => c.repeat(64);
S.setState({ library: [], status: {}, settings: { marketplace: 'https://orvek.example', recent: [] }, account: { signedIn: true, tag: '0a1b2c3d4e5f' } });
D.store.useAccount('0a1b2c3d4e5f');

const own = (listing = {}, over = {}) => ({ publicId: 'pubmine1', origin: 'mine', stage: 'published', name: 'My Verb', visibility: 'private', release: { current: { hash: H('d'), version: '1.2.0' } }, listing, ...over });
const planFor = (raw) => { S.setModel({ v: Math.random(), mode: 'sync', plugins: [raw] }); return X.planOf(S.ownPublished()[0]); };
const future = Math.floor(Date.now() / 1000) + 86400;

test('what needs the person, the row chip and the in-progress row follow the listing', () => {
    D.store.set('bounces', {});
    const cases = [
        // listing, need word, chip word, in-progress chip and main action
        [{ state: 'none' }, null, null, null],
        [{ state: 'submitted' }, null, 'in review', ['in review', 'open']],
        [{ state: 'submitted', live: true }, null, 'update in review', ['update in review', 'open']],
        [{ state: 'changes_requested', note: 'Too loud.' }, 'changes requested', 'changes requested', ['changes requested', 'fix it']],
        [{ state: 'changes_requested', newRelease: true, latestVersion: '1.3.0' }, 'changes requested', 'changes requested', ['changes requested', 'resubmit']],
        [{ state: 'declined' }, 'declined', 'declined', ['declined', 'submit again']],
        [{ state: 'declined', cooldownUntil: future }, 'declined', 'declined', ['declined', '']],
        [{ state: 'approved', live: true, newRelease: true, liveVersion: '1.1.0' }, null, 'update not submitted', ['update not submitted', 'submit update']],
        [{ state: 'hacked<script>' }, null, null, null],
        [{ state: 'none', bounce: { reasons: [{ id: 'audio', message: 'It clips.' }] } }, 'not sent: checks failed', 'not sent: checks failed', ['not submitted', 'try again']],
        [{ state: 'submitted', bounce: { reasons: [{ id: 'audio', message: 'It clips.' }] } }, null, 'in review', ['in review', 'open']],
    ];
    for (const [listing, need, chip, row] of cases) {
        const p = planFor(own(listing));
        const label = JSON.stringify(listing);
        assert.equal(X.needOf(p)?.word ?? null, need, label);
        assert.equal(X.marketState(p)?.word ?? null, chip, label);
        const r = X.reviewItem(p);
        assert.deepEqual(r ? [r.chip.word, r.main] : null, row, label);
    }
    const declined = X.needOf(planFor(own({ state: 'declined', cooldownUntil: future })));
    assert.match(declined.help, /^Two submissions in a row were declined: you can submit again on .+\.$/);
    assert.equal(X.needOf(planFor(own({ state: 'changes_requested' }))).note, 'The reviewer did not leave a note.');
    assert.equal(X.needOf(planFor(own({ state: 'changes_requested', newRelease: true, latestVersion: '1.3.0' }))).help, '1.3.0 is sent: resubmit it.');
});

test('a bounce noted here lasts until a submission goes through or a newer release is made; form-only checks are fixed in the form', () => {
    D.store.set('bounces', {});
    const p = planFor(own());
    X.noteBounce('pubmine1', { error: 'stopped', reasons: [{ id: 'audio', message: 'It clips.' }], hash: H('d') });
    assert.equal(X.needOf(p).word, 'not sent: checks failed');
    assert.equal(X.needOf(p).formOnly, false);
    assert.equal(X.bounceOf(planFor(own({ state: 'submitted' }))), null, 'a submission that went through clears it');
    assert.equal(X.bounceOf(planFor(own())), null, 'and it stays gone');

    X.noteBounce('pubmine1', { error: 'stopped', reasons: [{ id: 'audio', message: 'It clips.' }], hash: H('d') });
    assert.equal(X.bounceOf(planFor(own({}, { release: { current: { hash: H('e'), version: '1.3.0' } } }))), null, 'a newer release clears it');

    X.noteBounce('pubmine1', { reasons: [{ id: 'description', message: 'Too short.' }, { id: 'priced', message: 'No price.' }], hash: H('d') });
    assert.equal(X.needOf(planFor(own())).formOnly, true);
    X.noteBounce('../evil', { reasons: [] });
    assert.equal(Object.keys(D.store.get('bounces')).includes('../evil'), false, 'only plug-in ids are kept');
    X.noteBounce('pubmine1', null);
});

test('"bounced" notifications newer than the last seen become bounces once', () => {
    D.store.set('bounces', {});
    D.store.set('bounceSeen', 4);
    planFor(own());
    const byId = (id) => S.ownPublished().find((o) => o.publicId === id) || null;
    X.bouncesFrom([{ id: 3, plugin: 'pubmine1', error: 'old', reasons: ['x'] }], byId);
    assert.deepEqual(D.store.get('bounces'), {}, 'seen already');
    X.bouncesFrom([{ id: 5, plugin: 'pubmine1', error: 'It was refused', reasons: ['It clips.', 'No sound.'] }, { id: 6, plugin: 'someone', error: 'x', reasons: [] }], byId);
    const b = D.store.get('bounces').pubmine1;
    assert.equal(b.error, 'It was refused');
    assert.deepEqual(b.reasons.map((r) => r.message), ['It clips.', 'No sound.']);
    assert.equal(D.store.get('bounceSeen'), 6);
    X.noteBounce('pubmine1', null);
});

test('prices are free or $2 to $200, read with "$", "," and spaces removed, in whole cents', () => {
    const cases = [['2', 200], ['$4.99', 499], [' 1,99.5 ', 19950], ['200', 20000], ['200.01', null], ['1.99', null], ['abc', null], ['', null], ['-5', null]];
    for (const [text, want] of cases) assert.equal(X.readPrice(text), want, text);
    assert.equal(X.PRICE_WORDS, 'A plugin is free or costs $2 to $200.');
});

test('"fix it" places the reviewer\'s note or the checks\' reasons quoted line by line', () => {
    assert.equal(X.fixMessage({ fix: 'review', note: 'Too loud.\nNo presets.' }),
        'the marketplace reviewer asked for changes before this plugin can be listed. their note, quoted:\n\n> Too loud.\n> No presets.\n\nplease make these changes.');
    assert.equal(X.fixMessage({ fix: 'review', note: 'The reviewer did not leave a note.' }),
        'the marketplace reviewer asked for changes before this plugin can be listed, without a note.\n\nplease look over the plugin and improve what a reviewer would ask about.');
    assert.equal(X.fixMessage({ fix: 'bounce', reasons: [{ id: 'a', message: 'It clips.' }] }),
        'the marketplace\'s automatic checks stopped this plugin before review. what they found, quoted:\n\n> It clips.\n\nplease fix what can be fixed in the plugin.');
});

test('a submission in sync mode follows its job: "rejected" is a bounce, no state within 30 s carries on by itself', async () => {
    D.store.set('bounces', {});
    const p = planFor(own());
    const asked = [];
    let job = { state: 'checking' };
    S.setBridge({ call: async (name, ...args) => { asked.push([name, ...args]); return name === 'submitPlugin' ? { ok: true, data: { job: { id: 'j1', state: 'queued' } } } : { ok: true, data: { job } }; } });
    const clock = fakeClock(Date.now());
    try {
        let done = null;
        X.listingAction(p, 'update').then((a) => { done = a; });
        await clock.run(5000);
        assert.equal(done, null, 'still checking after 5 s');
        job = { state: 'rejected', reasons: [{ id: 'audio', message: 'It clips.' }] };
        await clock.run(1000);
        assert.equal(done && done.ok, false);
        assert.deepEqual(asked[0], ['submitPlugin', 'pubmine1', 'update', '{}']);
        assert.equal(asked.filter((c) => c[0] === 'siteApi').every((c) => c[1] === 'GET' && c[2] === '/api/plugins/pubmine1/submission'), true);
        assert.deepEqual(X.bounceOf(planFor(own())).reasons.map((r) => r.message), ['It clips.']);

        X.noteBounce('pubmine1', null);
        job = {};
        done = null;
        X.listingAction(planFor(own()), 'update').then((a) => { done = a; });
        await clock.run(29000);
        assert.equal(done, null);
        await clock.run(2000);
        assert.deepEqual(done, { ok: false, error: 'still checking: it carries on by itself' });
    } finally { clock.reset(); }
});

test('the notification history is read once when the model says notifications are supported', async () => {
    const asked = [];
    S.setBridge({ call: async (name, ...args) => { asked.push([name, ...args]); return name === 'notifications' ? { items: [{ id: 3, kind: 'alert', subject: 'hi' }] } : undefined; } });
    A.accountChanged();
    asked.length = 0;
    const m = { v: 7, mode: 'sync', plugins: [], notifications: { supported: false, unread: 0, items: [] } };
    A.notifFromModel(m);
    A.notifFromModel({ ...m, notifications: { supported: true, unread: 1, items: [] } });
    A.notifFromModel({ ...m, notifications: { supported: true, unread: 1, items: [] } });
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(asked.filter((c) => c[0] === 'notifications'), [['notifications', 0, 30]]);
    assert.deepEqual(A.notifState().items.map((x) => x.id), [3]);
});
