// The sign-in start's time limit, the list lifting away when a plug-in opens over it, plug-ins that
// arrive after an accepted invite, and the sharing and marketplace-review blocks of an own plug-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { useBrowser, env, open, calls, settled, SHOTS } from './harness.mjs';
import { baseState, signedOut, shaOf, plugin } from '../states.mjs';

useBrowser();
const emit = (page, name, payload) => env.host.emit(page, name, payload);
async function toastSays(page, re) {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('toast').textContent), re.source, { timeout: 5000 });
}
const goHome = async (page) => { await page.click('#brandBtn'); await page.waitForSelector('#view-library:not([hidden]) #libSearch'); };
const ok = (data = {}) => ({ ok: true, status: 200, data });

test('a sign-in start that gets no answer for 20 s shows the time-out words and the idle step again', async () => {
    const page = await open({ state: signedOut() }, { clock: true });
    await page.evaluate(() => { window.__fake.handlers.authStart = () => new Promise(() => {}); });
    // The page's time stands still but for runFor, so a loaded machine cannot move it on.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('#signinGate button:has-text("sign in")');
    await settled(page, 'authStart', 1);
    await page.clock.runFor(19900);
    assert.match(await page.textContent('#signinGate .gatestep'), /starting…/, 'still waiting just before 20 s');
    await page.clock.runFor(200);
    await toastSays(page, /^The server did not answer\. Try again in a moment\.$/);
    await page.waitForSelector('#signinGate button:has-text("sign in"):not([disabled])');
    assert.equal(await page.locator('.gatecode').count(), 0);
    await page.context().close();
});

test('opening a plug-in from the list over the playing one: the list lifts away onto an empty stage, and the new one shows once reported', async () => {
    const page = await open({ state: baseState(), answers: { loadLibrary: '' } });
    await page.click('#brandBtn');
    await page.waitForSelector('body.browsing #view-library:not([hidden]) .lrow.item:has-text("Space Echo")');
    await page.click('#libRows .lrow.item:has-text("Space Echo")');
    await page.waitForFunction(() => document.body.classList.contains('picking') && document.body.classList.contains('emptystage'));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('view-plugin')).visibility), 'hidden', 'the old plug-in is not shown again');
    await settled(page, 'loadLibrary', 1);
    await page.waitForSelector('#view-library', { state: 'hidden' });
    const s = baseState({ plugin: plugin({ name: 'Space Echo', sha: shaOf('c'), id: 'space.echo' }) });
    await emit(page, 'state', s);
    await page.waitForFunction(() => !document.body.classList.contains('picking') && !document.body.classList.contains('emptystage'));
    assert.equal(await page.isVisible('#view-plugin'), true);
    await page.context().close();
});

const inviteAnswers = (download) => ({
    notifications: { items: [] },
    marketDownload: download,
    siteApi: { $by: {
        'GET /api/invites': ok({ invites: [{ plugin: 'warm01', name: 'Warm Verb', from: 'kim', created: 1700000000 }] }),
        'POST /api/invites/warm01': ok({ release: { hash: shaOf('e'), type: 'effect', name: 'Warm Verb' } }),
    }, $else: ok() },
});
const inviteModel = { v: 2, mode: 'sync', plugins: [], notifications: { supported: true, unread: 0, items: [] } };

test('an accepted invite brings the plug-in here and the banner says so with "open plugin"; a failed download offers "retry"', async () => {
    let page = await open({ state: baseState(), model: inviteModel, answers: inviteAnswers(true) });
    await page.click('#bellBtn');
    await page.click('#notifPop .noterow:has-text("invited you") button:has-text("accept")');
    await settled(page, 'marketDownload', 1);
    assert.deepEqual((await calls(page, 'marketDownload'))[0].args, [shaOf('e')]);
    await page.click('#main');
    const s = baseState();
    await emit(page, 'state', { ...s, library: [...s.library, { sha: shaOf('e'), name: 'Warm Verb', author: 'kim', version: '1.0.0', type: 'effect', id: 'warm.verb', plugin: 'warm01', tags: [], params: [] }] });
    await page.waitForSelector('#banner:not([hidden]) .bannerline:has-text("Warm Verb is in your plugins")');
    await page.click('#banner button:has-text("open plugin")');
    await page.waitForSelector('#view-library:not([hidden]) .lgroup:has-text("Warm Verb") .ldetails');
    assert.equal(await page.locator('#banner .bannerline').count(), 0, 'opening it closes the line');
    await page.context().close();

    page = await open({ state: baseState(), model: inviteModel, answers: inviteAnswers(false) });
    await page.click('#bellBtn');
    await page.click('#notifPop .noterow:has-text("invited you") button:has-text("accept")');
    await page.click('#main');
    await page.waitForSelector('#banner .bannerline:has-text("Could not download Warm Verb. Check your connection and try again.")');
    assert.equal((await calls(page, 'marketDownload')).length, 4, 'tried 4 times while another download ran');
    assert.equal(await page.locator('#banner .bannerline button:has-text("retry")').count(), 1);
    await page.click('#banner .bannerline button:has-text("close")');
    await page.waitForSelector('#banner', { state: 'hidden' });
    await page.context().close();
});

// An own published plug-in on this computer, with the listing the test gives.
const mine = (over = {}, listing = {}) => ({
    publicId: 'pubmine1', origin: 'mine', stage: 'published', name: 'My Verb', type: 'effect', visibility: 'invite', license: 'remix', priceCents: 0,
    release: { current: { hash: shaOf('d'), version: '1.2.0' } }, summary: 'A warm room.', listing: { state: 'none', live: false, ...listing }, ...over,
});
const ownState = () => { const s = baseState(); return { ...s, library: [...s.library, { sha: shaOf('d'), name: 'My Verb', author: 'mira', version: '1.2.0', type: 'effect', id: 'my.verb', plugin: 'pubmine1', canEdit: true, tags: [], params: [] }] }; };
const openDetails = async (page) => {
    await goHome(page);
    await page.click('.lgroup:has-text("My Verb") .chevbtn');
    await page.waitForSelector('.lgroup:has-text("My Verb") .ldetails');
};

test('who can get it: going to "only you" with 3 invited asks with their number and PATCHes; a priced plug-in cannot go to "link"', async () => {
    const invites = ok({ invites: [{ email: 'a@x.example', accepted: true }, { email: 'b@x.example' }, { handle: 'kim' }] });
    let page = await open({ state: ownState(), model: { v: 2, mode: 'sync', plugins: [mine()] }, answers: { siteApi: { $by: { 'GET /api/plugins/pubmine1/invites': invites }, $else: ok() } } });
    await openDetails(page);
    await page.click('.ldetails button:has-text("who can get it")');
    await page.waitForSelector('.ldetails .invitee:has-text("@kim")');
    assert.match(await page.textContent('.ldetails .invitee:has-text("a@x.example")'), /accepted/);
    if (SHOTS) { mkdirSync(SHOTS, { recursive: true }); await page.screenshot({ path: SHOTS + '/my-plugins-sharing.png' }); }
    await page.click('.ldetails [data-seg="who"] button:has-text("only you")');
    await page.waitForSelector('.modalbox');
    assert.match(await page.textContent('.modalbox'), /only you from now on\?/);
    assert.match(await page.textContent('.modalbox'), /No one new can get it\. The 3 people who already have it keep it\./);
    await page.click('.modalbox button:has-text("only you")');
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'PATCH'));
    const patchCall = (await calls(page, 'siteApi')).find((c) => c.args[0] === 'PATCH');
    assert.deepEqual([patchCall.args[1], JSON.parse(patchCall.args[2])], ['/api/plugins/pubmine1', { visibility: 'private' }]);
    await page.context().close();

    page = await open({ state: ownState(), model: { v: 2, mode: 'sync', plugins: [mine({ visibility: 'private', priceCents: 500 })] } });
    await openDetails(page);
    await page.click('.ldetails button:has-text("who can get it")');
    assert.equal(await page.isDisabled('.ldetails [data-seg="who"] button:has-text("link")'), true);
    assert.equal(await page.isDisabled('#copies-pubmine1 button:has-text("on")'), true, 'copies stay off for a priced plug-in');
    assert.match(await page.textContent('.ldetails'), /Paid plugins can never be copied: they are use-only\./);
    await page.click('.ldetails [data-seg="who"] button:has-text("people")');
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'PATCH'));
    assert.equal(await page.locator('.modalbox').count(), 0, 'widening asks nothing');
    await page.context().close();
});

test('the marketplace row: a submission refused with 422 becomes a bounce with its reasons and "fix it"', async () => {
    const refused = { ok: false, status: 422, error: 'The checks stopped it', data: { reasons: [{ id: 'audio', message: 'It clips at full volume.' }] } };
    const page = await open({ state: ownState(), model: { v: 2, mode: 'manual', plugins: [mine({ visibility: 'private' })] }, answers: { siteApi: { $by: { 'POST /api/plugins/pubmine1/submission': refused }, $else: ok() } } });
    await openDetails(page);
    assert.match(await page.textContent('.ldetails .marketrow'), /not submitted/);
    assert.match(await page.textContent('.ldetails .marketrow'), /Usually reviewed within 24 hours\. You choose the price when you submit\./);
    await page.click('.ldetails button:has-text("submit to marketplace")');
    await page.waitForSelector('.modalbox .subform');
    await page.fill('.modalbox textarea', 'short');
    await page.click('.modalbox button:has-text("submit for review")');
    await page.waitForSelector('.modalbox .acterr:has-text("Write a short description")');
    await page.fill('.modalbox textarea', 'A warm room for voices and drums.');
    await page.click('.modalbox button:has-text("set a price")');
    await page.fill('.modalbox input.price', '1');
    await page.click('.modalbox button:has-text("submit for review")');
    await page.waitForSelector('.modalbox .acterr:has-text("A plugin is free or costs $2 to $200.")');
    await page.fill('.modalbox input.price', '$4.99');
    await page.click('.modalbox button:has-text("submit for review")');
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'POST'));
    const sent = (await calls(page, 'siteApi')).find((c) => c.args[0] === 'POST');
    assert.deepEqual(JSON.parse(sent.args[2]), { description: 'A warm room for voices and drums.', price_cents: 499 });
    await page.waitForSelector('.lgroup:has-text("My Verb") .lstatus:has-text("not sent: checks failed")');
    await page.waitForSelector('.ldetails .bounce li:has-text("It clips at full volume.")');
    assert.match(await page.textContent('.ldetails'), /fix it/);
    assert.match(await page.textContent('.ldetails'), /Fix it, then try again\./);
    if (SHOTS) { mkdirSync(SHOTS, { recursive: true }); await page.screenshot({ path: SHOTS + '/my-plugins-bounce.png' }); }
    await page.context().close();
});

test('a "changes requested" notification about an own plug-in asks "fix it" or "not now"; not now shows its row with details', async () => {
    const items = [{ id: 1, at: 1700000000, kind: 'changes_requested', subject: 'Changes requested for My Verb', plugin: { publicId: 'pubmine1', name: 'My Verb' } }];
    const model = { v: 2, mode: 'sync', plugins: [mine({ visibility: 'public' }, { state: 'changes_requested', note: 'Too loud.' })], notifications: { supported: true, unread: 1, items } };
    const page = await open({ state: ownState(), model, answers: { notifications: { items }, loadLibrary: '', siteApi: ok() } });
    const land = async () => {
        await page.click('#bellBtn');
        await page.click('#notifPop .noterow:has-text("Changes requested for My Verb")');
        await page.waitForSelector('.modalbox');
    };
    await land();
    assert.match(await page.textContent('.modalbox'), /changes requested/);
    assert.match(await page.textContent('.modalbox'), /Too loud\. Fix it and update it, then resubmit\./);
    await page.click('.modalbox button:has-text("not now")');
    await page.waitForSelector('#view-library:not([hidden]) .lgroup:has-text("My Verb") .ldetails .marketrow:has-text("reviewer note")');
    await page.click('#main');
    await land();
    await page.click('.modalbox button:has-text("fix it")');
    await settled(page, 'loadLibrary', 1);
    assert.deepEqual((await calls(page, 'loadLibrary'))[0].args, [shaOf('d')]);
    await page.context().close();
});

test('the info card of an own plug-in starts with its marketplace state and the reviewer\'s words', async () => {
    const own = mine({ visibility: 'public', release: { current: { hash: shaOf('a'), version: '1.0.0' } } }, { state: 'changes_requested', note: 'Too <b>loud</b>.' });
    const page = await open({ state: baseState(), model: { v: 2, mode: 'sync', plugins: [own] } });
    await page.click('#nowBtn');
    await page.waitForSelector('#infoCard .infomarket');
    assert.match(await page.textContent('#infoCard .infomarket'), /marketplace\s*changes requested/);
    assert.match(await page.textContent('#infoCard .infomarket'), /Too <b>loud<\/b>\./, 'the note stays text');
    await page.context().close();
});

test('in progress: own plug-ins waiting on the marketplace and not here get a row each with their next step', async () => {
    const waiting = [
        mine({ publicId: 'pubwait1', name: 'Waiting Verb', release: { current: { hash: shaOf('1'), version: '1.0.0' } } }, { state: 'submitted' }),
        mine({ publicId: 'pubwait2', name: 'Asked Echo', release: { current: { hash: shaOf('2'), version: '1.1.0' } } }, { state: 'changes_requested', note: 'Quieter <tails>.', newRelease: true, latestVersion: '1.1.0' }),
        mine({ publicId: 'pubwait3', name: 'Big Synth', type: 'instrument', release: { current: { hash: shaOf('3'), version: '1.0.0' } } }, { state: 'submitted' }),
        mine({ publicId: 'pubwait4', name: 'Quiet One', release: { current: { hash: shaOf('4'), version: '1.0.0' } } }),
        mine({}, { state: 'submitted' }),
    ];
    const page = await open({ state: { ...ownState(), appMode: false }, model: { v: 3, mode: 'sync', plugins: waiting }, answers: { marketDownload: true, siteApi: ok() } });
    await goHome(page);
    await page.waitForSelector('#progressRows .lrow');
    assert.deepEqual(await page.locator('#progressRows .lname').allTextContents(), ['Asked Echo', 'Waiting Verb'],
        'by name; not the one here, not the other kind, not one that waits on nothing');
    assert.match(await page.textContent('#progressRows .lgroup:has-text("Asked Echo")'), /Quieter <tails>\..*changes requested.*resubmit/);
    assert.match(await page.textContent('#progressRows .lgroup:has-text("Waiting Verb")'), /usually reviewed within 24 hours.*in review.*add to my plugins/);
    assert.equal(await page.locator('#libRows .lhead').count(), 0, 'the column names are drawn once, over the group');

    await page.click('#progressRows .lgroup:has-text("Asked Echo") button:has-text("resubmit")');
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[1].endsWith('/resubmit')));
    const resubmit = (await calls(page, 'siteApi')).find((c) => c.args[1].endsWith('/resubmit'));
    assert.deepEqual(resubmit.args.slice(0, 2), ['POST', '/api/plugins/pubwait2/submission/resubmit']);
    await page.click('#progressRows .lgroup:has-text("Waiting Verb") .chevbtn');
    await page.click('#progressRows .lgroup:has-text("Waiting Verb") .ldetails button:has-text("withdraw")');
    await page.waitForSelector('.modalbox');
    await page.click('.modalbox button:has-text("withdraw")');
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'DELETE'));
    assert.deepEqual((await calls(page, 'siteApi')).find((c) => c.args[0] === 'DELETE').args.slice(0, 2), ['DELETE', '/api/plugins/pubwait1/submission']);
    await page.click('#progressRows .lgroup:has-text("Waiting Verb") button:has-text("add to my plugins")');
    await settled(page, 'marketDownload', 1);
    assert.deepEqual((await calls(page, 'marketDownload'))[0].args, [shaOf('1')]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});
