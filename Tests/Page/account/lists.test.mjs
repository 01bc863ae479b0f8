// My plugins, the bell, the marketplace and the rack strip with saved racks: the real page in headless
// Chromium, the real page host with its Bridge and instrument container, signed in to the local
// service, which serves the catalogue, the notifications, the stars, the look-up and the example
// releases. The account model has no native source yet: the test sends its "model" event.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, toastsOf, until } from './session.mjs';

const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
let browser, program, win, page, home, base, catalogue;
const errors = [];

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-lists-'));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    program = startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: `${bin}:${process.env.PATH}` } });
    base = (await program.ask({ op: 'service' })).base;
    await program.ask({ op: 'serviceExamples' });
    // The examples and two more instruments, with the counts the orders go by.
    const examples = (await (await fetch(base + '/api/plugins')).json()).plugins;
    const poly = examples.find((e) => e.publicId === 'analog-poly');
    const more = (publicId, name, hash, over) => ({ ...poly, publicId, key: 'orvek/' + publicId, name, hash, link: base + '/p/' + hash, ...over });
    catalogue = [
        { ...poly, people: 50, people7: 2, stars: 41 },
        more('beta-keys', 'Beta Keys', 'b'.repeat(64), { people: 10, people7: 9 }),
        more('gamma-pad', 'Gamma Pad', 'c'.repeat(64), { people: 80, people7: 2, stars: 7 }),
        ...examples.filter((e) => e.publicId !== 'analog-poly'),
    ];
    await program.ask({ op: 'servicePlugins', items: catalogue });

    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 720 }));
    page.on('pageerror', (e) => errors.push(e.message));
    await page.click('#signinGate button:has-text("sign in")');
    await page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    const approved = Date.now();
    assert.equal((await program.ask({ op: 'approve' })).done, true);
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
    console.log('# sign-in: signed in ' + (Date.now() - approved) + ' ms after the approval');
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const getState = () => call('getState');
const requests = async (from = 0) => (await program.ask({ op: 'serviceRequests', from })).requests;
const requestCount = async () => (await program.ask({ op: 'serviceRequests', from: 1e9 })).count;
const toasts = () => toastsOf(page);

async function libraryFile(file) {
    const made = await program.ask({ op: 'libraryFile', ...file });
    assert.ok(made.sha, made.error);
    return made.sha;
}
const pushState = () => program.ask({ op: 'bridgeState', root: win.root });
// To my plugins: from a list through its tab (the brand button there goes back to the plug-in), else
// through the brand button.
const goHome = async () => {
    if (await page.evaluate(() => document.body.classList.contains('home'))) await page.click('.view:not([hidden]) .hometabs button:has-text("my plugins")');
    else await page.click('#brandBtn');
    await page.waitForSelector('#view-library:not([hidden]) #libSearch');
};

test('my plugins: two files of one manifest id are one row; the taken-down one asks and is removed', async () => {
    const older = await libraryFile({ example: 'analogPoly', manifestId: 'page.two', version: '1.0.0', name: 'Two Poly' });
    const newer = await libraryFile({ example: 'analogPoly', manifestId: 'page.two', version: '1.1.0', name: 'Two Poly' });
    const gone = await libraryFile({ example: 'analogPoly', manifestId: 'page.gone', version: '1.0.0', name: 'Gone Poly', takenDown: true });
    await pushState();
    const rows = page.locator('#libRows .lrow.item');
    await page.waitForSelector('#libRows .lrow.item:has-text("Gone Poly")', { timeout: 10000 });
    assert.equal(await rows.filter({ hasText: 'Two Poly' }).count(), 1);
    assert.ok([older, newer].includes(await rows.filter({ hasText: 'Two Poly' }).getAttribute('data-plug')));
    assert.match(await rows.first().textContent(), /Gone Poly.*removed/, 'a row that needs the person comes first');

    await page.click('#libRows .lgroup:has-text("Gone Poly") button:has-text("remove")');
    await page.waitForSelector('.modalbox');
    assert.equal(await page.textContent('.modalbox h2'), 'remove Gone Poly?');
    await page.click('.modalbox button:has-text("remove")');
    await page.waitForSelector('#libRows .lrow.item:has-text("Gone Poly")', { state: 'detached', timeout: 10000 });
    const shas = (await getState()).library.map((i) => i.sha);
    assert.equal(shas.includes(gone), false);
    assert.ok(shas.includes(older) && shas.includes(newer));
    assert.equal(await call('libraryRemove', newer), 'Only a plugin that was taken down can be removed here');
});

test('the bell shows 9+ for 12 unread; opening reads the list and the service records them read', async () => {
    const items = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, at: 1700000000 + i, kind: 'update_available', subject: 'Update ' + (i + 1), body: 'A new version.', read: false }));
    await program.ask({ op: 'serviceNotifications', items });
    await program.ask({ op: 'bridgeEmit', root: win.root, name: 'model', payload: { v: 1, mode: 'sync', plugins: [], notifications: { supported: true, unread: 12, items: [] } } });
    await page.waitForSelector('#bellDot:not([hidden])');
    assert.equal(await page.textContent('#bellDot'), '9+');
    assert.equal(await page.getAttribute('#bellBtn', 'title'), '12 new notifications');
    const from = await requestCount();
    await page.click('#bellBtn');
    await page.waitForSelector('#notifPop .noterow:has-text("Update 12")');
    await until('the read request', async () => (await requests(from)).some((r) => r.path === '/api/notifications/read'));
    const seen = await requests(from);
    const list = seen.find((r) => r.path === '/api/notifications');
    assert.deepEqual(list.params, { after: '0', limit: '30' });
    const read = seen.filter((r) => r.path === '/api/notifications/read');
    assert.equal(read.length, 1);
    assert.equal(read[0].method, 'POST');
    assert.deepEqual(JSON.parse(read[0].body).ids.sort((a, b) => a - b), items.map((x) => x.id));
    await page.waitForSelector('#bellDot[hidden]', { state: 'attached' });
    assert.equal(await page.locator('#notifPop .noterow').count(), 12);
    await page.click('#bellBtn');
});

test('the marketplace: sorted by hot, the star follows the answer, a pasted link resolves, add then play', async () => {
    await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
    await page.waitForSelector('#marketRows .lgroup:has-text("Gamma Pad")', { timeout: 10000 });
    const names = () => page.locator('#marketRows .lname').allTextContents();
    assert.deepEqual(await names(), ['Gamma Pad', 'Analog Poly', 'Beta Keys'], 'most used first; the effect is not listed in the instrument window');
    await page.click('#marketOrder');
    await page.click('.pickmenu .qrow:has-text("hot")');
    assert.deepEqual(await names(), ['Beta Keys', 'Gamma Pad', 'Analog Poly'], 'hot: this week first, then the more used');

    const starOf = (id) => page.locator(`#marketRows [data-star="${id}"]`);
    let from = await requestCount();
    await starOf('analog-poly').click();
    await page.waitForFunction(() => document.querySelector('[data-star="analog-poly"]').textContent === '★42');
    assert.equal(await starOf('analog-poly').getAttribute('aria-pressed'), 'true');
    await starOf('analog-poly').click();
    await page.waitForFunction(() => document.querySelector('[data-star="analog-poly"]').textContent === '☆41');
    const stars = async () => (await requests(from)).filter((r) => r.path === '/api/plugins/analog-poly/star').map((r) => r.method);
    await until('both star requests', async () => (await stars()).length === 2);
    assert.deepEqual(await stars(), ['PUT', 'DELETE']);
    await page.waitForFunction(() => document.querySelector('[data-star="analog-poly"]').textContent === '☆41');
    await program.ask({ op: 'serviceAnswer', method: 'PUT', path: '/api/plugins/gamma-pad/star', status: 500, body: '{"error":"server says no"}' });
    await starOf('gamma-pad').click();
    await until('the refusal', async () => (await toasts()).includes('server says no'));
    await page.waitForFunction(() => document.querySelector('[data-star="gamma-pad"]').textContent === '☆7');

    from = await requestCount();
    await page.fill('#marketSearch', base + '/l/analog-poly');
    await page.waitForSelector('#marketBody .linkpanel b.infoname', { timeout: 10000 });
    assert.equal(await page.textContent('#marketBody .linkpanel b.infoname'), 'Analog Poly');
    assert.match(await page.textContent('#marketBody .linkpanel'), /not in your plugins yet/);
    const lookup = (await requests(from)).find((r) => r.path === '/api/lookup');
    assert.equal(lookup.params.link, base + '/l/analog-poly');
    await page.fill('#marketSearch', '');

    const poly = catalogue[0];
    const clicked = Date.now();
    await page.click('#marketRows .lgroup:has-text("Analog Poly") button:has-text("add to my plugins")');
    // The download's end pushes the state: the row says "open" with no error beside it.
    const openBtn = page.locator('#marketRows .lgroup:has-text("Analog Poly") button:has-text("open")');
    await openBtn.waitFor({ timeout: 20000 });
    console.log('# add to my plugins: listed ' + (Date.now() - clicked) + ' ms after the click');
    assert.equal(await page.locator('#marketRows .lgroup:has-text("Analog Poly") .acterr').allTextContents().then((t) => t.join('')), '');
    assert.ok((await getState()).library.some((i) => i.sha === poly.hash));
    await openBtn.click();
    await until('the release to play', async () => (await getState()).plugin?.sha === poly.hash, 20000);
    assert.equal((await getState()).status.error, '');
});

test('the rack commands from the page: move, bypass, remove; a saved rack saves and reopens from the racks tab', async () => {
    const fxA = await libraryFile({ example: 'toneFilter', manifestId: 'page.fx.a', version: '1.0.0', name: 'Fx A' });
    const fxB = await libraryFile({ example: 'toneFilter', manifestId: 'page.fx.b', version: '1.0.0', name: 'Fx B' });
    assert.equal(await call('rackAdd', fxA), '');
    assert.equal(await call('rackAdd', fxB), '');
    assert.equal(await call('rackMove', 2, 1), '');
    assert.equal(await call('rackBypass', 1, true), '');
    assert.equal(await call('rackSave', 'Late set', false), '');
    const saved = async () => JSON.parse((await program.ask({ op: 'rackFile' })).file).racks.filter((r) => r.name === 'Late set');
    const [rack] = await saved();
    assert.deepEqual(rack.slots.map((x) => [x.name, !!x.bypass]), [['Analog Poly', false], ['Fx B', true], ['Fx A', false]]);

    assert.equal(await call('rackRemove', 2), '');
    assert.equal(await call('rackRemove', 1), '');
    await pushState();
    await goHome();
    await page.evaluate(async () => (await import('./features/rack/racks.js')).loadRacks());
    await page.click('#libBody .scopes button:has-text("racks")');
    const row = page.locator('#libBody .rackrow:has-text("Late set")');
    await row.waitFor({ timeout: 10000 });
    assert.match(await row.textContent(), /Analog Poly, Fx B, Fx A/);
    await row.click();
    // Reopened, it saves again under its own name with all three slots.
    await until('the reopened rack', async () => (await call('rackSave', '', false)) === '' && (await saved())[0].slots.length === 3, 20000);
    assert.equal((await saved()).length, 1);
});

test('the rack strip on the real host', async (t) => {
    if (!('rack' in (await getState()))) { t.skip('the window state carries no rack yet'); return; }
    await page.waitForSelector('#rackStrip:not([hidden]) .rackchip[data-slot="2"]', { timeout: 10000 });
});

test('screenshots of my plugins, the account page and the marketplace in both looks', async (t) => {
    if (!SHOTS) { t.skip('ORVEK_PAGE_SHOTS names no folder'); return; }
    mkdirSync(SHOTS, { recursive: true });
    for (const look of ['light', 'dark']) {
        await page.keyboard.press('Escape');
        await page.click('#acctBtn');
        await page.waitForSelector('#accountBox .acctpanel');
        await page.click(`#accountBox [data-seg="look"] button:has-text("${look}")`);
        await page.waitForFunction((l) => document.documentElement.dataset.theme === l, look);
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/${look}-account.png` });
        await page.keyboard.press('Escape');
        await goHome();
        await page.click('#libBody .scopes button:has-text("all")').catch(() => {});
        await page.waitForSelector('#libRows .lrow.item');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/${look}-library.png` });
        await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
        await page.waitForSelector('#marketRows .lgroup');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/${look}-market.png` });
    }
    assert.deepEqual(errors, []);
});
