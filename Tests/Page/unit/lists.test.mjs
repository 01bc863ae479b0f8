import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDom, PAGE } from './env.mjs';

useDom();
const S = await import(PAGE + 'core/store.js');
const L = await import(PAGE + 'features/lists/view.js');
const A = await import(PAGE + 'features/account/view.js');
const H = (c) => c.repeat(64);
const settings = (over = {}) => ({ marketplace: 'https://orvek.example', recent: [], ...over });
S.setState({ library: [], status: {}, settings: settings(), account: { signedIn: true } });

test('star counts: plain below 1000, thousands cut to one decimal, whole thousands from 100000', () => {
    const cases = [[0, '0'], [999, '999'], [1000, '1k'], [1050, '1k'], [1150, '1.1k'], [99999, '99.9k'], [100000, '100k'], [123456, '123k'], [-3, '0'], ['many', '0'], [1e300, '1000000000k']];
    for (const [n, want] of cases) assert.equal(L.starWord(n), want, String(n));
});

// Whatever the service sends comes out as bounded text or is left out; addresses only of the service.
test('service items: bad fields fall back, bad addresses are dropped', () => {
    const note = (over) => A.cleanNote({ id: 5, at: 1, kind: 'alert', subject: 's', ...over });
    const noteCases = [
        [{ url: '/account/review/12' }, (n) => n.url === '/account/review/12'],
        [{ url: 'https://evil.example/x' }, (n) => n.url === ''],
        [{ url: 'https://orvek.example/account/review?x=1' }, (n) => n.url === '/account/review?x=1'],
        [{ url: 'https://orvek.example.evil.example/x' }, (n) => n.url === ''],
        [{ url: 'file:///etc/passwd' }, (n) => n.url === ''], [{ url: 'data:text/html,x' }, (n) => n.url === ''],
        [{ url: '//evil.example/x' }, (n) => n.url === ''],
        [{ url: 'javascript:alert(1)' }, (n) => n.url === ''],
        [{ url: '/a b' }, (n) => n.url === ''],
        [{ url: '/' + 'a'.repeat(300) }, (n) => n.url === ''],
        [{ kind: 'k'.repeat(90) }, (n) => n.kind.length === 40],
        [{ subject: '<b>' + 'x'.repeat(500) }, (n) => n.subject.startsWith('<b>') && n.subject.length === 160],
        [{ body: ('y'.repeat(900) + '\n').repeat(10) }, (n) => n.body.split('\n').every((l) => l.length <= 400)],
        [{ plugin: { publicId: '<x>', name: 5, handle: 'h' } }, (n) => n.plugin.publicId === '' && n.plugin.name === '' && n.plugin.handle === 'h'],
        [{ id: 0 }, (n) => n === null], [{ id: 1.5 }, (n) => n === null], [{ id: '7' }, (n) => n.id === 7],
    ];
    for (const [over, ok] of noteCases) assert.ok(ok(note(over)), JSON.stringify(over));
    assert.equal(A.cleanNote('text'), null);

    const pic = [
        ['thumb/abc.png?v=3', 'thumb/abc.png?v=3'], ['shots/a.png', 'shots/a.png'], ['https://evil.example/a.png', ''], ['//evil.example/a.png', ''],
        ['javascript:alert(1)', ''], ['data:text/html;base64,PHNjcmlwdD4=', ''], ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
        ['../../etc/passwd', ''], [42, ''],
    ];
    for (const [shot, want] of pic) assert.equal(L.pictureOf({ shot }), want, String(shot));

    const addr = [
        ['https://orvek.example', '/privacy', 'https://orvek.example/privacy'], ['https://orvek.example/', '/l/abc#source', 'https://orvek.example/l/abc#source'],
        ['https://orvek.example', '//evil.example', ''], ['https://orvek.example', 'https://evil.example', ''], ['javascript:alert(1)//', '/x', ''],
        ['https://user:pw@orvek.example', '/x', ''], ['', '/x', ''],
    ];
    for (const [base, path, want] of addr) {
        S.setState({ ...S.state, settings: settings({ marketplace: base }) });
        assert.equal(A.serviceAddress(path), want, base + ' ' + path);
    }
    S.setState({ ...S.state, settings: settings() });

    const e = L.cleanEntry({ hash: H('a'), name: '<img src=x>', stars: 1e300, people: -5, people7: 'lots', priceCents: Infinity, type: '<script>', key: '../evil', publicId: 'ab', shot: 'https://evil.example/x.png', tags: ['<b>', 5, ''], access: 'weird' });
    assert.equal(e.name, '<img src=x>');
    assert.deepEqual([e.stars, e.people, e.people7, e.priceCents, e.type, e.key, e.publicId, e.shot, e.access], [1e12, 0, 0, 0, 'effect', '', '', true, 'other']);
    assert.deepEqual(e.tags, ['<b>']);
    assert.equal(L.cleanEntry({ hash: 'nope', name: 'x' }), null);
});

test('the catalogue lists public entries only; hot breaks equal weeks by use, newest keeps the catalogue order', () => {
    const e = (c, over) => L.cleanEntry({ hash: H(c), name: c, publicId: 'pub' + c + c + c, type: 'effect', ...over });
    S.setMarket({ loaded: true, loading: false, ok: true, error: '', base: '', plugins: [
        e('a', { people: 5, people7: 3 }), e('b', { people: 9, people7: 3 }), e('c', { people: 1, people7: 7 }),
        e('d', { access: 'mine', visibility: 'link' }), e('e', { access: 'mine', visibility: 'public' }), e('f', { access: 'shared' }),
    ] });
    S.setState({ ...S.state, appMode: false, instrument: true });
    assert.deepEqual(L.marketRows().map((x) => x.name), [], 'an instrument window lists no effects');
    S.setState({ ...S.state, instrument: false });
    const rows = L.marketRows();
    assert.deepEqual(rows.map((x) => x.name), ['a', 'b', 'c', 'e']);
    assert.deepEqual(L.sortMarket(rows, 'hot').map((x) => x.name), ['c', 'b', 'a', 'e']);
    assert.deepEqual(L.sortMarket(rows, 'popular').map((x) => x.name), ['b', 'a', 'c', 'e']);
    assert.deepEqual(L.sortMarket(rows, 'newest').map((x) => x.name), ['a', 'b', 'c', 'e']);
});

test('grouping: one row per manifest id, the playing file first; a plug-in page link reads as its stable link', () => {
    S.setState({ ...S.state, plugin: { sha: H('b') }, fresh: false, settings: settings({ recent: [H('c')] }), library: [
        { sha: H('a'), id: 'x', name: 'X', mtime: 3 }, { sha: H('b'), id: 'x', name: 'X', mtime: 1 }, { sha: H('c'), id: 'x', name: 'X', mtime: 2 }, { sha: H('d'), name: 'no id' },
    ] });
    const groups = L.groupLibrary(S.state.library);
    assert.equal(groups.length, 2);
    assert.equal(groups[0].primary.sha, H('b'));
    assert.deepEqual(groups[0].shas, [H('c'), H('a'), H('b')], 'recently used, then newest');
    const links = [
        ['https://orvek.example/plugins/mira/warm-verb', 'https://orvek.example/l/mira/warm-verb'], ['https://orvek.example/l/abc123', 'https://orvek.example/l/abc123'],
        ['  https://orvek.example/p/' + H('a') + '  ', 'https://orvek.example/p/' + H('a')], ['two https://a.example', ''], ['javascript:alert(1)', ''], ['ftp://x.example/l/a', ''], ['warm verb', ''],
    ];
    for (const [text, want] of links) assert.equal(L.linkIn(text), want, text);
});

test('a link looked up twice within a minute asks once; the 41st link drops the oldest', async () => {
    const asked = [];
    S.setBridge({ call: async (name, ...args) => { asked.push([name, ...args]); return { ok: true, sha: H('e'), name: 'Linked', type: 'effect' }; } });
    const link = (i) => 'https://orvek.example/l/link' + String(i).padStart(3, '0');
    await L.resolveLink(link(0));
    await L.resolveLink(link(0));
    assert.equal(asked.length, 1);
    for (let i = 1; i <= 40; i++) await L.resolveLink(link(i));
    assert.equal(asked.length, 41);
    await L.resolveLink(link(40));
    assert.equal(asked.length, 41, 'the newest is kept');
    await L.resolveLink(link(0));
    assert.equal(asked.length, 42, 'the oldest was dropped');
});

test('invites accepted elsewhere: from two days before the first look the plug-in comes here once; older ones never', async () => {
    const D = await import(PAGE + 'kit/dom.js');
    const asked = [];
    S.setBridge({ call: async (name, ...args) => {
        asked.push([name, ...args]);
        if (name === 'marketDownload') setTimeout(() => S.setState({ ...S.state, library: [...S.state.library, { sha: args[0], name: 'Got', plugin: 'inv002' }] }), 20);
        return name === 'marketDownload' ? true : undefined;
    } });
    S.setState({ library: [], status: {}, settings: settings(), account: { signedIn: true, tag: '0a1b2c3d4e5f' }, appMode: true, plugin: null });
    D.store.useAccount('0a1b2c3d4e5f');
    const now = Math.floor(Date.now() / 1000);
    const release = (c) => ({ current: { hash: H(c), version: '1.0.0' } });
    const model = { v: 1, mode: 'sync', plugins: [
        { publicId: 'inv001', origin: 'shared', type: 'effect', release: release('e') },
        { publicId: 'inv002', origin: 'shared', type: 'effect', release: release('f') },
    ], notifications: { supported: true, unread: 2, items: [
        { id: 1, at: now - 2 * 86400 - 60, kind: 'invite_accepted', subject: 'old', plugin: { publicId: 'inv001' } },
        { id: 2, at: now - 2 * 86400 + 60, kind: 'invite_accepted', subject: 'new', plugin: { publicId: 'inv002' } },
    ] } };
    S.setModel(model);
    A.notifFromModel(model);
    for (let i = 0; i < 100 && !(D.store.get('invitesGot') || []).length; i++) await new Promise((r) => setTimeout(r, 30));
    assert.deepEqual(asked.filter((c) => c[0] === 'marketDownload'), [['marketDownload', H('f')]]);
    assert.deepEqual(D.store.get('invitesGot'), ['inv002']);
    await A.bringAcceptedHere();
    assert.equal(asked.filter((c) => c[0] === 'marketDownload').length, 1, 'once here, it is remembered');
});
