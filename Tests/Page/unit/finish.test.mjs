// The finish feature's rules in jsdom: tags, typed prices, a job's error words, which failed lines are
// stale, what the banner draws of strangers' words and addresses, and the kept follow-ups read back from
// a damaged page storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom('<!doctype html><html><body><div id="modal" hidden></div><div id="toast" hidden></div><div id="banner" hidden></div></body></html>');
const S = await import(PAGE + 'core/store.js');
const D = await import(PAGE + 'kit/dom.js');
const R = await import(PAGE + 'core/registry.js');
const F = await import(PAGE + 'features/finish/sheet.js');
const J = await import(PAGE + 'features/finish/jobs.js');
const H = (c) => c.repeat(64);
const calls = [];
S.setBridge({ call: async (name, ...args) => { calls.push([name, ...args]); return null; } });
S.setState({ library: [], status: {}, settings: { marketplace: 'https://orvek.example', recent: [] }, account: { signedIn: true, handle: 'mira', tag: '0a1b2c3d4e5f' } });
D.store.useAccount('0a1b2c3d4e5f');
const job = (over = {}) => ({ id: 'j1', session: 's1', plugin: 'pubwarm1', hash: H('e'), name: 'Warm Pad', version: '1.0.0', state: 'checking', created: 10, opts: { visibility: 'link' }, ...over });
const model = (jobs, plugins = []) => S.setModel({ v: Math.random(), mode: 'sync', plugins, myJobs: jobs, local: { sessions: [], sync: {} } });

test('a typed tag is cleaned, kept once and only up to eight', () => {
    const cases = [['Vocal FX!!', 'vocal-fx'], ['  lo_fi  tape ', 'lo-fi-tape'], ['--eq--', 'eq'], ['x', null], ['a'.repeat(25), null], ['!!!', null], ['Delay', 'delay']];
    for (const [typed, want] of cases) assert.deepEqual(F.addTag([], typed), want ? [want] : [], typed);
    assert.deepEqual(F.addTag(['delay'], 'DELAY'), ['delay'], 'a tag is new once');
    const eight = ['a1', 'b2', 'c3', 'd4', 'e5', 'f6', 'g7', 'h8'];
    assert.equal(F.addTag(eight, 'ninth'), eight, 'a ninth tag is not added');
});

test('typed dollars become cents only as a plain amount', () => {
    const cases = [['1.50', 150], ['2', 200], ['$2,000', 200000], ['1e9', NaN], ['-5', NaN], ['5.', NaN], ['4.999', NaN], ['$ 12.5', 1250], ['', NaN], ['abc', NaN], ['1,00', NaN]];
    for (const [typed, want] of cases) assert.deepEqual(F.centsOf(typed), want, typed);
    assert.deepEqual(F.peopleOf('a@b.c, @lin  x,,' + 'y'.repeat(121)), ['a@b.c', '@lin'], 'people of 2 to 120 characters');
    assert.equal(F.peopleOf(Array.from({ length: 30 }, (_, i) => 'p' + i).join(',')).length, 20);
});

test('a job\'s error words', () => {
    const long = 'x'.repeat(10000);
    const cases = [
        [{ error: 'No such plugin here' }, J.DELETED_ELSEWHERE],
        [{ error: 'the server answered 503' }, 'Something went wrong on our side. Try again.'],
        [{ error: 'Internal Server Error' }, 'Something went wrong on our side. Try again.'],
        [{ error: 'the server answered 404' }, 'the server answered 404'],
        [{ error: long }, 'x'.repeat(300)],
        [{ error: '', reasons: [{ message: 'It clips.' }, { message: 'y'.repeat(500) }] }, 'It clips.; ' + 'y'.repeat(240)],
        [{ error: null, reasons: 'nope' }, 'could not finish it'],
    ];
    for (const [over, want] of cases) assert.equal(J.jobError(job({ state: 'failed', ...over })), want, JSON.stringify(over).slice(0, 60));
});

test('a failed line is stale once a newer job of its session or plug-in exists', () => {
    const failed = job({ id: 'f1', state: 'failed', created: 10 });
    const cases = [
        [[failed], false],
        [[failed, job({ id: 'n1', session: 's9', plugin: 'pubwarm1', created: 20 })], true],
        [[failed, job({ id: 'n1', session: 's1', plugin: '', created: 20 })], true],
        [[failed, job({ id: 'n1', session: 's9', plugin: 'pubother', created: 20 })], false],
        [[failed, job({ id: 'n1', created: 5 })], false],
    ];
    for (const [jobs, want] of cases) { model(jobs); assert.equal(J.staleJob(failed), want, JSON.stringify(jobs.map((j) => [j.id, j.session, j.plugin, j.created]))); }
});

test('the banner draws strangers\' words as text, no link from a bad address, nothing for unknown states', async () => {
    J.J.sawRunning.clear();
    const evil = '<img src=x onerror="window.__hit=1">';
    model([
        job({ id: 'a1', state: 'mystery', created: 1 }),
        job({ id: 'a2', state: 'failed', error: evil + 'z'.repeat(10000), created: 2, session: 'sa' , plugin: 'pa' }),
        job({ id: 'a3', state: 'published', link: 'javascript:alert(1)', created: 3, session: 'sb', plugin: 'pb', hash: 'not-hex' }),
        job({ id: 'a4', state: 'published', link: 'https://orvek.example/p/x', created: 4, session: 'sc', plugin: 'pc', opts: { visibility: 'private' } }),
        job({ id: 'a5', state: 'published', link: 'https://orvek.example/p/y', created: 5, session: 'sd', plugin: 'pd', submission: { state: 'bounced', reasons: Array.from({ length: 500 }, (_, i) => ({ id: 'r' + i, message: 'reason ' + i })) } }),
    ]);
    const lines = J.bannerLines();
    assert.deepEqual(lines.map((l) => l.getAttribute('data-job')), ['a2', 'a3', 'a4', 'a5']);
    const [failed, bad, priv, bounced] = lines;
    assert.equal(failed.querySelector('img'), null);
    assert.ok(failed.textContent.includes(evil.slice(0, 20)) && failed.querySelector('.bannertext').textContent.length < 400, 'the error is cut text');
    const words = (l) => [...l.querySelectorAll('button')].map((b) => b.textContent);
    assert.deepEqual(words(bad), ['close'], 'no copy link from a script address');
    assert.deepEqual(words(priv), ['close'], 'no link for only you');
    assert.ok(words(bounced).includes('copy link') && words(bounced).includes('see what to fix'));
    assert.equal((bounced.textContent.match(/reason \d+/g) || []).length, 12, 'at most 12 reasons');
    for (const id of ['a3', 'a4', 'a5']) J.closeJobLine(id);
});

test('kept forms and first sounds read back from a damaged page storage keep only what is whole', async () => {
    D.store.set('formSubs', {
        good: { form: { description: 'A warm pad for evenings.', price_cents: 500 }, at: 5 },
        'bad id!': { form: { description: 'x', price_cents: 0 }, at: 5 },
        cheap: { form: { description: 'x', price_cents: 150 }, at: 5 },
        text: { form: { description: 'x', price_cents: '500' }, at: 5 },
        noat: { form: { description: 'x', price_cents: 0 } },
        list: [1, 2],
    });
    D.store.set('demoSends', { d1: { demo: { first: 'pad', sounds: Array.from({ length: 40 }, () => 'pad') }, at: 5, hash: 'zz', plugin: 'p<1>' }, d2: { demo: { first: '<b>' }, at: 5 }, d3: 'junk' });
    D.store.useAccount('0b1b2c3d4e5f');
    D.store.set('formSubs', '{broken');
    D.store.useAccount('0a1b2c3d4e5f');
    assert.deepEqual([...J.J.forms.keys()], ['good']);
    assert.deepEqual([...J.J.demos.keys()], ['d1']);
    const d = J.J.demos.get('d1');
    assert.deepEqual([d.demo.sounds.length, d.hash, d.plugin], [16, '', '']);
    D.store.useAccount('0b1b2c3d4e5f');
    assert.equal(J.J.forms.size, 0, 'a damaged store of another account gives nothing');
    D.store.useAccount('0a1b2c3d4e5f');
});

test('after a publish: the people named are invited and the first sound is saved once the plug-in is found; the publish stands on a refusal', async () => {
    const asked = [];
    let demoAnswer = { ok: false, status: 500, data: { error: 'x'.repeat(1000) } };
    S.setBridge({ call: async (name, ...args) => { asked.push([name, ...args]); return name === 'siteApi' && args[0] === 'PATCH' ? demoAnswer : { ok: true, data: [] }; } });
    J.keepInvites('jp1', ['a@b.c', '@lin']);
    J.keepDemo('jp1', { first: 'pad', sounds: ['pad', 'keys'] }, '');
    const mine = { publicId: 'pubwarm1', origin: 'mine', stage: 'published', name: 'Warm Pad', visibility: 'invite', release: { current: { hash: H('e'), version: '1.0.0' } } };
    model([job({ id: 'jp1', plugin: '', hash: '', state: 'checking' })], [mine]);
    J.runFollowUps();
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(asked, [], 'nothing before the job is published');
    model([job({ id: 'jp1', plugin: '', hash: H('e'), state: 'published' })], [mine]);
    J.runFollowUps();
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 5));
    const invites = asked.filter((c) => c[0] === 'siteApi' && c[1] === 'POST').map((c) => [c[2], JSON.parse(c[3]).who]);
    assert.deepEqual(invites, [['/api/plugins/pubwarm1/invites', 'a@b.c'], ['/api/plugins/pubwarm1/invites', '@lin']], 'found by its hash');
    const demo = asked.filter((c) => c[0] === 'siteApi' && c[1] === 'PATCH');
    assert.deepEqual(demo.map((c) => [c[2], JSON.parse(c[3])]), [['/api/plugins/pubwarm1', { demo: { first: 'pad', sounds: ['pad', 'keys'] } }]]);
    assert.equal(document.querySelector('#toast .toastmsg').textContent, 'x'.repeat(240));
    assert.equal(D.store.get('demoSends'), null, 'a refused first sound is not tried again; the publish stands');
    J.runFollowUps();
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(asked.filter((c) => c[1] === 'PATCH').length, 1);
});
