// Finishing a plug-in in Chromium against the real page host: the finish and update sheets, the press
// (the version and author stamped, the publish job started), and the banner following recorded model
// snapshots of the job through uploading, checking, published or refused, sent as "model" events; the
// marketplace form sent once the job is published, also by the next page on the same page storage, and
// its 422 bounce.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { baseState, plugin } from '../states.mjs';

process.env.ORVEK_PAGE_HOST_DRIVER ||= new URL('../realhost.mjs', import.meta.url).pathname;
const { useBrowser, open, calls, settled, storedItem, env } = await import('../browser/harness.mjs');
const FIX = JSON.parse(readFileSync(new URL('../fixtures/workspace.json', import.meta.url), 'utf8'));
const SHOT = process.env.ORVEK_FINISH_SHOTS || '';

useBrowser();

const ID = FIX.calls.sessionOpen.answer.id;
const sha = (c) => c.repeat(64);
const TAG = baseState().account.tag;
const manifest = { id: 'warm.pad', name: 'Warm Pad', author: 'someone', version: '0.1.0', type: 'effect', summary: 'A soft pad of an effect.', tags: ['Pad', 'ambient'], params: [{ id: 'mix', name: 'Mix', min: 0, max: 1, default: 0.5 }] };
const playing = (over = {}) => plugin({ name: 'Warm Pad', sha: sha('a'), canEdit: true, manifest, print: { sound: 's2', controls: 'c1' }, ...over });
const opened = (over = {}) => ({ ...FIX.calls.sessionOpen.answer, hasPlugin: true, log: [{ type: 'you', text: 'warmer' }], ...over });
const own = (over = {}) => ({ publicId: 'pubwarm1', origin: 'mine', stage: 'published', name: 'Warm Pad', visibility: 'private', release: { current: { hash: sha('e'), version: '1.0.0' } }, ...over });
const model = (over = {}) => ({ v: 1, mode: 'sync', plugins: [], myJobs: [], local: { sessions: [{ id: ID, title: 'Warm Pad', kind: 'new', plugin: '', changes: false, onAccount: true, everPublished: false, convLast: '' }], sync: {}, remote: [], running: 0, max: 2 }, ...over });
const job = (over = {}) => ({ id: 'job1', session: ID, plugin: '', hash: '', name: 'Warm Pad', version: '1.0.0', state: 'uploading', created: 1000, opts: { visibility: 'private' }, submit: false, wasLive: false, ...over });
const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('./core/registry.js')).invoke(n, ...a), [name, args]);
const banner = (page) => page.evaluate(() => [...document.querySelectorAll('#banner .jobline')].map((l) => l.textContent));
const watchToasts = (page) => page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
        const t = document.querySelector('#toast:not([hidden]) .toastmsg')?.textContent;
        if (t && window.__toasts[window.__toasts.length - 1] !== t) window.__toasts.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
});
const shot = async (page, name) => {
    if (!SHOT) return;
    for (const look of ['light', 'dark']) {
        await page.evaluate((l) => { document.documentElement.dataset.theme = l; }, look);
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOT}/finish-${name}-${look}.png` });
    }
};
async function until(page, check, arg) {
    for (let i = 0; i < 250; i++) { if (await page.evaluate(check, arg)) return; await page.waitForTimeout(20); }
    throw new Error('the page never got there');
}
const bannerHas = (page, text) => until(page, (t) => [...document.querySelectorAll('#banner .jobline')].some((l) => l.textContent.includes(t)), text);
const bannerEmpty = (page) => until(page, () => !document.querySelector('#banner .jobline'));

// A page with the draft's session open in the build tab.
async function inSession({ st = baseState({ plugin: playing() }), m = model(), answers = {}, options = {}, session = opened() } = {}) {
    const page = await open({ state: st, model: m, answers: { sessionOpen: session, savePluginEdit: '', publishPlugin: { ok: true, job: 'job1' }, jobDismiss: {}, syncNow: {}, ...answers } }, options);
    await watchToasts(page);
    await until(page, async () => !!(await import('./core/nav.js')).V.sessionsInfo);
    await call(page, 'resumeSession', ID);
    await page.waitForSelector('#wsHead #wsFinish');
    return page;
}
// After a press the panel tucks away and the session is left; the sessions are read again after it.
const tucked = async (page) => { await settled(page, 'sessionLeave', 1); await page.waitForTimeout(300); };
const stepJob = async (page, m, jobs) => env.host.emit(page, 'model', { ...m, v: Math.random(), myJobs: jobs });

test('finish for only you: the version and author stamped, the banner follows the job, the published line closes after 30 s', async () => {
    const m = model();
    const page = await inSession({ m, options: { clock: true } });
    assert.equal(await page.locator('#wsFinish').innerText(), 'finish');
    assert.equal(await page.locator('#wsFinish').getAttribute('title'), 'Makes v1.0.0. You choose who can get it.');
    await page.locator('#wsFinish').click();
    await page.waitForSelector('#pubSheet.open');
    assert.equal(await page.locator('#pubSheet h2').innerText(), 'finish Warm Pad');
    assert.match(await page.locator('#pubSheet').innerText(), /version 1\.0\.0[\s\S]*Only you have this plugin\./);
    await shot(page, 'only-you');
    await page.locator('#pubSheet [data-vis=invite]').click();
    assert.match(await page.locator('#pubSheet').innerText(), /We will notify the users\./);
    assert.equal(await page.locator('#pubSheet .pubpress').isDisabled(), false);
    await page.locator('#pubSheet .pubpress').click();
    await until(page, () => document.querySelector('#pubSheet .puberr')?.textContent === 'name the people who get it');
    await shot(page, 'people');
    await page.locator('#pubSheet [data-vis=link]').click();
    assert.match(await page.locator('#pubSheet').innerText(), /Anyone with the link can get it\./);
    await shot(page, 'link');
    await page.locator('#pubSheet [data-vis=private]').click();
    await page.locator('#pubSheet .pubpress').click();
    await settled(page, 'publishPlugin', 1);
    const [saved] = (await calls(page, 'savePluginEdit')).map((c) => c.args);
    assert.deepEqual([JSON.parse(saved[0]).version, JSON.parse(saved[0]).author, saved.slice(1)], ['1.0.0', 'mira', [false, true, true]]);
    const sent = JSON.parse((await calls(page, 'publishPlugin'))[0].args[0]);
    assert.deepEqual(sent, { tags: ['pad', 'ambient'], summary: 'A soft pad of an effect.', visibility: 'private', notes: '', fixes: false, submit: false, wasLive: false });
    await page.waitForSelector('#pubSheet', { state: 'hidden' });
    await tucked(page);

    await stepJob(page, m, [job()]);
    await bannerHas(page, 'finishing Warm Pad v1.0.0… You can play it already');
    await shot(page, 'running');
    await stepJob(page, m, [job({ state: 'checking' })]);
    await bannerHas(page, 'finishing Warm Pad v1.0.0… You can play it already');
    await stepJob(page, m, [job({ state: 'published', plugin: 'pubwarm1', hash: sha('a'), link: 'https://orvek.example/p/pubwarm1' })]);
    await bannerHas(page, 'finished Warm Pad v1.0.0');
    assert.deepEqual(await page.locator('#banner .jobline button').allInnerTexts(), ['close'], 'only you: no link to copy');
    await shot(page, 'published');
    await page.clock.fastForward(29000);
    assert.equal((await banner(page)).length, 1);
    await page.clock.fastForward(1500);
    await bannerEmpty(page);
    assert.deepEqual((await calls(page, 'jobDismiss')).map((c) => c.args), [['job1']]);
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('with the orvek bar off a published job is a notice only', async () => {
    const m = model();
    const page = await inSession({ m, options: { storage: { 'kyt.orvekBar': '"off"' } } });
    await stepJob(page, m, [job({ state: 'checking' })]);
    await bannerHas(page, 'finishing Warm Pad v1.0.0…');
    await stepJob(page, m, [job({ state: 'published', opts: { visibility: 'link' }, link: 'https://orvek.example/l/abc' })]);
    await until(page, () => (window.__toasts || []).includes('finished Warm Pad v1.0.0'));
    await bannerEmpty(page);
    assert.equal(await page.locator('#toast .toastact').innerText(), 'copy link');
    assert.deepEqual((await calls(page, 'jobDismiss')).map((c) => c.args), [['job1']]);
    await page.close();
});

test('a first marketplace finish: the price sentence for 1.50, 200 cents for 2, the form sent once the job is published, also on the next page; its 422 bounce', async () => {
    const m = model();
    const bounce = { ok: false, status: 422, error: 'The automatic checks stopped it', data: { reasons: [{ id: 'audio', message: 'It clips at full volume.' }, { id: 'silence', message: 'It is not quiet when silent.' }] } };
    let page = await inSession({ m, answers: { submitPlugin: bounce } });
    await page.locator('#wsFinish').click();
    await page.locator('#pubSheet [data-vis=market]').click();
    assert.match(await page.locator('#pubSheet').innerText(), /Anyone can find it and get it\. We review it first, within 24 hours\./);
    assert.equal(await page.locator('#pubSheet .pubpress').innerText(), 'send for review');
    await page.locator('#pubSheet textarea').fill('short');
    await page.locator('#pubSheet .pricechoice button', { hasText: 'other' }).click();
    await page.locator('#pubSheet [data-key=priceother]').fill('1.50');
    await shot(page, 'marketplace');
    const press = async () => { await page.locator('#pubSheet .pubpress').click(); await page.waitForTimeout(100); };
    await press();
    assert.equal(await page.locator('#pubSheet .puberr').innerText(), 'A plugin is free or costs $2 to $200.');
    await page.locator('#pubSheet [data-key=priceother]').fill('2');
    await press();
    assert.equal(await page.locator('#pubSheet .puberr').innerText(), 'Say what it does in a sentence (at least 10 characters).');
    assert.equal(await page.locator('#pubSheet textarea').inputValue(), 'short', 'what was typed stays on a refusal');
    await page.locator('#pubSheet textarea').fill('A soft pad that breathes.');
    await page.locator('#pubSheet .demochoice button', { hasText: 'drums' }).click();
    await press();
    await settled(page, 'publishPlugin', 1);
    assert.equal(JSON.parse((await calls(page, 'publishPlugin'))[0].args[0]).visibility, 'keep', 'the version first, submitted once it exists');
    assert.deepEqual(JSON.parse(await storedItem(page, `kyt.@${TAG}.formSubs`)).job1.form, { description: 'A soft pad that breathes.', price_cents: 200 });
    assert.equal(JSON.parse(await storedItem(page, `kyt.@${TAG}.demoSends`)).job1.demo.first, 'drums');
    await tucked(page);
    await stepJob(page, m, [job({ state: 'checking' })]);
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page, 'submitPlugin'), [], 'nothing is submitted before the job is published');

    // The page goes (the program was killed between the two): the next page, on the same page storage,
    // submits the kept form once it sees the job published.
    const kept = await env.host.storage();
    await page.close();
    const published = { ...m, plugins: [own({ release: { current: { hash: sha('a'), version: '1.0.0' } } })], myJobs: [job({ state: 'published', plugin: 'pubwarm1', hash: sha('a'), link: 'https://orvek.example/p/pubwarm1', opts: { visibility: 'keep' } })] };
    page = await open({ state: baseState({ plugin: playing() }), model: published, answers: { submitPlugin: bounce, jobDismiss: {} } }, { storage: kept });
    await settled(page, 'submitPlugin', 1);
    const [sub] = (await calls(page, 'submitPlugin')).map((c) => c.args);
    await settled(page, 'siteApi', 1, (l) => l.some((c) => c.args[0] === 'PATCH'));
    const patched = (await calls(page, 'siteApi')).filter((c) => c.args[0] === 'PATCH').map((c) => [c.args[1], JSON.parse(c.args[2]).demo.first]);
    assert.deepEqual(patched, [['/api/plugins/pubwarm1', 'drums']], 'the first sound picked is saved once the plug-in exists');
    assert.deepEqual([sub[0], sub[1], JSON.parse(sub[2])], ['pubwarm1', 'submit', { description: 'A soft pad that breathes.', price_cents: 200 }]);
    await bannerHas(page, 'finished Warm Pad v1.0.0, but not sent for review: It clips at full volume.; It is not quiet when silent.');
    assert.deepEqual(await page.locator('#banner .jobline button').allInnerTexts(), ['try again', 'see what to fix', 'close']);
    await shot(page, 'bounced');
    await page.locator('#banner .jobline button', { hasText: 'try again' }).click();
    await settled(page, 'submitPlugin', 2);
    assert.equal((await calls(page, 'submitPlugin'))[1].args[2], sub[2], 'sent again as it was chosen');
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('the tag editor takes eight tags at most, and the count reads 8 of 8', async () => {
    const page = await inSession();
    await page.locator('#wsFinish').click();
    await page.locator('#pubSheet [data-vis=market]').click();
    const field = page.locator('#pubSheet [data-key=tagfield]');
    for (const t of ['Vocal FX!!', 'delay', 'delay', 'x', 'lo_fi  tape,', 'eq']) { await field.type(t); if (!t.endsWith(',')) await field.press('Enter'); }
    await until(page, () => document.querySelector('#pubSheet .tagcount')?.textContent === '6 of 8' && document.querySelectorAll('#pubSheet .tag').length === 6);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pubSheet .tag')].map((t) => t.firstChild.textContent)), ['pad', 'ambient', 'vocal-fx', 'delay', 'lo-fi-tape', 'eq']);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-key')), 'tagfield', 'the field keeps the focus');
    await field.type('reverb'); await field.press('Enter');
    await field.type('chorus'); await field.press('Enter');
    assert.equal(await page.locator('#pubSheet [data-key=tagfield]').count(), 0, 'the field is gone at 8');
    assert.equal(await page.locator('#pubSheet .tagcount').innerText(), '8 of 8');
    // The standalone program's first sound: an effect offers the effect kinds, the default picked by its tags.
    const kinds = await page.locator('#pubSheet .demochoice button').allInnerTexts();
    assert.deepEqual(kinds, ['drums', 'kick', 'snare', 'hats', '808', 'bass', 'pad', 'keys', 'full mix']);
    assert.equal(await page.locator('#pubSheet .demochoice [aria-checked=true]').innerText(), 'keys', 'a vocal tag asks for vocal, not offered here: its fallback');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#pubSheet', { state: 'hidden' });
    await page.close();
});

test('an update makes the next version by the release kind; a failed line goes once a newer publish of the plug-in starts elsewhere', async () => {
    const m = model({ plugins: [own({ visibility: 'link' })] });
    const session = opened({ kind: 'edit', plugin: 'pubwarm1', basePrint: { sound: 's1', controls: 'c1' }, baseManifest: { ...manifest, version: '1.0.0' } });
    const page = await inSession({ m, session });
    assert.equal(await page.locator('#wsFinish').innerText(), 'update');
    await page.locator('#wsFinish').click();
    await page.waitForSelector('#pubSheet.open');
    const text = await page.locator('#pubSheet').innerText();
    assert.match(text, /update Warm Pad\s+v1\.1\.0 The sound changed\./);
    assert.match(text, /People who have it get a notice and choose when to update\./);
    assert.match(text, /Songs they already saved keep v1\.0\.0\. New songs use v1\.1\.0\./);
    await shot(page, 'update');
    await page.locator('#pubSheet [data-key=notes]').fill('  smoother highs  ');
    await page.locator('#pubSheet .pubpress').click();
    await settled(page, 'publishPlugin', 1);
    assert.equal(JSON.parse((await calls(page, 'savePluginEdit'))[0].args[0]).version, '1.1.0');
    const sent = JSON.parse((await calls(page, 'publishPlugin'))[0].args[0]);
    assert.deepEqual([sent.visibility, sent.notes, sent.fixes, sent.submit], ['keep', 'smoother highs', false, false]);
    await tucked(page);

    const failed = job({ id: 'jobF', plugin: 'pubwarm1', version: '1.1.0', state: 'failed', error: 'the server answered 502', created: 2000 });
    await stepJob(page, m, [failed]);
    await bannerHas(page, 'could not finish Warm Pad v1.1.0: Something went wrong on our side. Try again.');
    assert.deepEqual(await page.locator('#banner .jobline button').allInnerTexts(), ['retry', 'open it', 'close']);
    await shot(page, 'failed');
    await stepJob(page, m, [failed, job({ id: 'jobN', session: 'othersession1', plugin: 'pubwarm1', version: '1.1.0', state: 'uploading', created: 3000 })]);
    await until(page, () => ![...document.querySelectorAll('#banner .jobline')].some((l) => l.textContent.includes('could not finish')));
    assert.ok((await calls(page, 'jobDismiss')).some((c) => c.args[0] === 'jobF'), 'the stale line is dismissed');
    assert.deepEqual(page.errors, []);
    await page.close();
});

test('retrying a retryable failure queues it again without the draft; a refused one is sent again from it; the too-old line comes first', async () => {
    const m = model();
    const page = await inSession({ m, answers: { jobRetry: { ok: true } } });
    const retryable = job({ id: 'jobR', state: 'failed', retryable: true, error: 'the checks did not run', created: 1000 });
    await stepJob(page, m, [retryable]);
    await bannerHas(page, 'could not finish Warm Pad v1.0.0: the checks did not run');
    assert.equal(await page.locator('#banner .jobline button', { hasText: 'retry' }).getAttribute('title'), 'The checks did not run. Try again.');
    await page.locator('#banner .jobline button', { hasText: 'retry' }).click();
    await settled(page, 'jobRetry', 1);
    assert.deepEqual((await calls(page, 'jobRetry')).map((c) => c.args), [['jobR']]);
    assert.deepEqual(await calls(page, 'publishPlugin'), []);

    const refused = job({ id: 'jobX', state: 'refused', error: 'It is silent.', created: 1000, opts: { visibility: 'link', notes: 'new', fixes: true, tags: ['pad'] } });
    await stepJob(page, m, [refused]);
    await bannerHas(page, 'could not finish Warm Pad v1.0.0: It is silent.');
    await page.locator('#banner .jobline button', { hasText: 'retry' }).click();
    await settled(page, 'publishPlugin', 1);
    assert.deepEqual(JSON.parse((await calls(page, 'publishPlugin'))[0].args[0]), { tags: ['pad'], summary: 'A soft pad of an effect.', visibility: 'link', notes: 'new', fixes: true, submit: false, wasLive: false });
    assert.ok((await calls(page, 'jobDismiss')).some((c) => c.args[0] === 'jobX'), 'the old line is dismissed');
    assert.deepEqual(await calls(page, 'jobRetry').then((l) => l.length), 1);

    await stepJob(page, { ...m, mode: 'update', update: { message: '<b>Update</b> to 0.5 ' + 'z'.repeat(400) } }, [job({ state: 'checking', created: 5000, id: 'jobN' })]);
    await until(page, () => document.querySelector('#banner .bannerline')?.classList.contains('updateline'));
    const first = await page.locator('#banner .bannerline').first().innerText();
    assert.ok(first.startsWith('<b>Update</b> to 0.5 zz') && first.length < 330 && first.endsWith('get the update'), 'the service\'s words as text, cut');
    assert.deepEqual(page.errors, []);
    await page.close();
});
