// Finishing end to end on a real Bridge, signed in at the local service, in headless Chromium: a first
// finish to the marketplace makes the version with a real publish job, the page sends the kept form
// only once the job is published, and the service's 422 comes back as the banner's bounce with the
// checks that failed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedInWindow, nativeCall, until } from './session.mjs';

let browser, program, win, page, home;
const errors = [];

let hostRun;
before(async () => {
    hostRun = await signedInWindow('orvek-finish-', { errors });
    ({ home, program, win, browser, page } = hostRun);
});
after(() => hostRun?.close());

const call = (name, ...args) => nativeCall(page, win, name, ...args);
const invoke = (name, ...args) => page.evaluate(async ([n, a]) => (await import('./core/registry.js')).invoke(n, ...a), [name, args]);
const requests = async () => (await program.ask({ op: 'serviceRequests', from: 0 })).requests;
const jobLines = () => page.evaluate(() => [...document.querySelectorAll('#banner .jobline')].map((l) => l.textContent));

test('a first marketplace finish: the version first, the form once it is published, the 422 with its failed checks', async () => {
    const checks = [{ id: 'loud', status: 'fail', message: 'It gets suddenly loud.' }, { id: 'loads', status: 'pass', message: 'It loads.' }];
    await program.ask({ op: 'serviceSubmissions', outcome: 'checks', checks });
    const own = await program.ask({ op: 'ownPlugin', root: win.root });
    assert.equal(own.error, '');
    await invoke('openWorkspace', own.sha);
    await page.waitForSelector('#wsHead', { timeout: 10000 });
    await invoke('openPublish', 'finish');
    await page.waitForSelector('#pubSheet.open');
    await page.locator('#pubSheet [data-vis=market]').click();
    await page.locator('#pubSheet textarea').fill('A soft poly synth for long chords.');
    await page.locator('#pubSheet .pricechoice button', { hasText: '$5' }).click();
    await page.locator('#pubSheet .pubpress').click();
    await page.waitForSelector('#pubSheet', { state: 'hidden', timeout: 10000 });

    const subs = (list) => list.filter((r) => r.method === 'POST' && /^\/api\/plugins\/[^/]+\/submission$/.test(r.path));
    await until('the publish job uploaded', async () => (await requests()).some((r) => r.method === 'POST' && r.path === '/api/publish-jobs'), 20000);
    const upload = (await requests()).find((r) => r.method === 'POST' && r.path === '/api/publish-jobs');
    assert.equal(upload.params.visibility, undefined, 'the version first, who can get it kept as it is');
    await until('the bounce in the banner', async () => (await jobLines()).some((t) => t.includes('but not sent for review')), 30000);
    const [sub] = subs(await requests());
    assert.deepEqual(JSON.parse(sub.body), { description: 'A soft poly synth for long chords.', price_cents: 500 });
    const [line] = (await jobLines()).filter((t) => t.includes('but not sent for review'));
    assert.match(line, /^finished Analog Poly v1\.0\.0, but not sent for review: It gets suddenly loud\.try againsee what to fix/);
    assert.deepEqual(subs(await requests()).length, 1, 'sent once');
    assert.deepEqual(errors, []);
});
