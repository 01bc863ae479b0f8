// Who can get an own plug-in, end to end: the page's sharing calls through the real Bridge and its
// service relay to the local service, signed in in headless Chromium; a visibility switch and copies
// PATCH the plug-in and the next account model shows them; invites are added and removed; a plug-in
// not of this account is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedInWindow, nativeCall, until } from './session.mjs';

let browser, program, win, page, home;
const errors = [];
const PLUGIN = 'p_share1';

let hostRun;
before(async () => {
    hostRun = await signedInWindow('orvek-sharing-', { errors, setUp: async (p) => {
        await p.ask({ op: 'servicePlugins', items: [{ publicId: PLUGIN, handle: 'dev', author: 'dev', name: 'Share Verb', stage: 'published', type: 'effect', visibility: 'private', hash: 'd'.repeat(64), version: '1.0.0' }] });
    } });
    ({ home, program, win, browser, page } = hostRun);
});
after(() => hostRun?.close());

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const own = async () => ((await call('model', true)).plugins || []).find((p) => p && p.publicId === PLUGIN) || null;
// The page's own sharing step on the plug-in as the account model has it now.
const sharing = (what, ...args) => page.evaluate(async ([w, id, a]) => {
    const S = await import(new URL('services/sharing.js', location.href).href);
    const { ownPublished } = await import(new URL('core/store.js', location.href).href);
    return S[w](S.planOf(ownPublished().find((o) => o.publicId === id)), ...a);
}, [what, PLUGIN, args]);

test('a visibility switch PATCHes the plug-in and the next account model shows it; copies too', async () => {
    await until('the own plug-in in the model', async () => (await own())?.visibility === 'private', 20000);
    await page.evaluate(async () => { (await import(new URL('core/store.js', location.href).href)).syncNow(); });
    await until('the page has the plug-in', () => page.evaluate(async (id) => (await import(new URL('core/store.js', location.href).href)).ownPublished().some((o) => o.publicId === id), PLUGIN), 20000);
    assert.deepEqual(await sharing('setVisibility', 'link'), { ok: true });
    await until('the model shows "link"', async () => (await own())?.visibility === 'link', 20000);
    assert.match(String((await own()).sharing?.shareLink || ''), /\/l\/p_share1$/);

    const remix = await call('siteApi', 'PATCH', '/api/plugins/' + PLUGIN, JSON.stringify({ remix: 'copy' }));
    assert.equal(remix.ok, true, JSON.stringify(remix));
    await until('the model shows copies allowed', async () => (await own())?.license === 'remix', 20000);
    const bad = await call('siteApi', 'PATCH', '/api/plugins/' + PLUGIN, JSON.stringify({ visibility: 'everyone' }));
    assert.equal(bad.ok, false);
    assert.equal(bad.status, 400);
    assert.equal((await own()).visibility, 'link', 'a refused value changes nothing');
    assert.deepEqual(errors, []);
});

test('invites: added, listed and removed at the service; a plug-in not of this account answers 404', async () => {
    const base = '/api/plugins/' + PLUGIN + '/invites';
    assert.equal((await call('siteApi', 'POST', base, JSON.stringify({ who: 'kim@x.example', email: 'kim@x.example' }))).ok, true);
    assert.equal((await call('siteApi', 'POST', base, JSON.stringify({ who: '@lin', email: '@lin' }))).ok, true);
    const listed = await call('siteApi', 'GET', base, '');
    assert.deepEqual(listed.data.invites.map((i) => i.who), ['kim@x.example', '@lin']);
    assert.equal((await call('siteApi', 'DELETE', base + '?email=' + encodeURIComponent('kim@x.example'), '')).ok, true);
    assert.deepEqual((await call('siteApi', 'GET', base, '')).data.invites.map((i) => i.who), ['@lin']);
    const none = await call('siteApi', 'GET', '/api/plugins/p_nobody1/invites', '');
    assert.equal(none.status, 404);
});
