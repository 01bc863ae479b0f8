// Device sign-in, a refused token and the page's relayed service requests: the real page in headless
// Chromium, the real page host and Bridge, and the local service as the marketplace. A recording
// xdg-open stands first on PATH; the program runs with umask 000, so a file it does not make private
// itself would show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../realhost.mjs';
import { openWindowPage, nativeCall, toastsOf, until } from './session.mjs';

const REVOKED = 'You were signed out (the key was revoked). Sign in again from the account page.';
let browser, program, win, page, home, opened, base;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-signin-'));
    const bin = join(home, 'bin');
    mkdirSync(bin);
    opened = join(home, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('XDG_')));
    program = startProgram({ env: { ...env, HOME: join(home, 'home'), PATH: `${bin}:${process.env.PATH}` }, umask: '000' });
    base = (await program.ask({ op: 'service' })).base;
    win = await program.ask({ op: 'bridgeWindow' });
    ({ browser, page } = await openWindowPage(win, { width: 1100, height: 700 }));
});
after(async () => {
    await browser?.close();
    await program?.close();
    if (home) rmSync(home, { recursive: true, force: true });
});

const call = (name, ...args) => nativeCall(page, win, name, ...args);

const requests = async (from = 0) => (await program.ask({ op: 'serviceRequests', from })).requests;
const requestCount = async () => (await program.ask({ op: 'serviceRequests', from: 1e9 })).count;
const openedUrls = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
const toasts = () => toastsOf(page);

// The sign-in record files under the program's home folder.
function signInFiles(dir = join(home, 'home'), found = []) {
    if (!existsSync(dir)) return found;
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) signInFiles(path, found);
        else if (entry.name === 'auth.json' || entry.name === 'pending-auth.json') found.push(path);
    }
    return found;
}

const gateButton = (name) => page.locator('#signinGate button', { hasText: new RegExp(`^${name}$`) });

async function startSignIn() {
    const shown = openedUrls().length;
    await gateButton('sign in').click();
    await page.waitForSelector('#signinGate .gatecode', { timeout: 20000 });
    const code = (await page.textContent('#signinGate .gatecode')).trim();
    await until('the browser opener', () => openedUrls().length > shown);
    return { code, url: openedUrls()[shown] };
}

test('signed out, a relayed request asks for a sign-in and nothing reaches the service', async () => {
    assert.equal(await page.isVisible('#signinGate'), true);
    const answer = await call('siteApi', 'GET', '/api/billing', '');
    assert.equal(answer.ok, false);
    assert.equal(answer.error, 'sign in first');
    assert.deepEqual(await requests(), []);
});

test('device sign-in: the page shows the code, the browser gets the connect page, approval signs in', async () => {
    const { code, url } = await startSignIn();
    assert.equal([...code].length, 9);
    assert.equal(url, `${base}/connect?code=${encodeURIComponent(code)}`);
    assert.deepEqual(signInFiles(), []);

    assert.equal((await program.ask({ op: 'approve' })).done, true);
    await page.waitForSelector('#signinGate', { state: 'detached', timeout: 20000 });
    assert.ok((await toasts()).includes('signed in'), JSON.stringify(await toasts()));
    const account = (await call('getState')).account;
    assert.equal(account.signedIn, true);
    assert.equal('outWhy' in account, false);

    const files = signInFiles();
    assert.equal(files.length, 1);
    assert.match(files[0], /auth\.json$/);
    assert.equal(statSync(files[0]).mode & 0o777, 0o600, 'the sign-in record is the owner\'s alone');
    assert.equal(statSync(join(files[0], '..')).mode & 0o077, 0, 'and so is its folder');

    // The sign-in itself lends no token; the lists fetched after it carry the account's.
    await until('the lists after the sign-in', async () => (await requests()).some((r) => r.path === '/api/library'));
    const seen = await requests();
    const device = seen.filter((r) => r.path.startsWith('/api/device/'));
    assert.ok(device.length >= 2);
    for (const r of device) assert.equal(r.authorization, '', r.path);
    assert.match(JSON.parse(device[0].body).label, /^orvek on /);
    for (const r of seen.filter((r) => r.path === '/api/library' || r.path === '/api/plugins')) assert.match(r.authorization, /^Bearer orvek_/);
});

const ref = 'r_0123456789abcdefghij';
// Every row of the relay's allow-list, each method of each row, with a body its rules accept.
const ALLOWED = [
    ['GET', '/api/billing', ''],
    ['GET', '/api/ai/balance', ''],
    ['POST', '/api/billing/quick', '{"item":"ai_xl","sheet":"sheet_0123456789ab","expect":0,"consent":"1.0-2"}'],
    ['GET', '/api/invites', ''],
    ['POST', '/api/invites/abc123', '{"action":"decline"}'],
    ['GET', '/api/ai/activity?draft=draft01', ''],
    ['GET', '/api/connector/status', ''],
    ['POST', '/api/notifications/clear', '{"all":true}'],
    ['POST', '/api/notifications/clear', '{"ids":[1,9007199254740991]}'],
    ['GET', '/api/ai/transcript?draft=draft01', ''],
    ['GET', '/api/ai/transcript?draft=draft01&before=42', ''],
    ['POST', '/api/ai/continue', '{"draft":"draft01"}'],
    ['POST', '/api/ai/jobs/job_ABC-123/cancel', '{}'],
    ['GET', `/api/refs/${ref}/view`, ''],
    ['GET', `/api/refs/${ref}`, ''],
    ['DELETE', `/api/refs/${ref}`, ''],
    ['PATCH', '/api/plugins/plug_1', '{"title":"New name"}'],
    ['PATCH', '/api/plugins/plug_1', '{"visibility":"link","remix":true,"tags":["a"],"demo":{"first":"s-1","sounds":["s-1"]}}'],
    ['GET', '/api/plugins/plug_1/invites?page=2&q=a%40b.c', ''],
    ['POST', '/api/plugins/plug_1/invites', '{"handle":"someone"}'],
    ['DELETE', '/api/plugins/plug_1/invites?handle=someone', ''],
    ['GET', '/api/plugins/plug_1/submission', ''],
    ['POST', '/api/plugins/plug_1/submission', '{"notes":"hi"}'],
    ['DELETE', '/api/plugins/plug_1/submission', ''],
    ['POST', '/api/plugins/plug_1/submission/resubmit', ''],
    ['GET', '/api/plugins/plug_1/conversation', ''],
    ['GET', '/api/plugins/plug_1/conversation?since=12.5', ''],
    ['GET', '/api/plugins/plug_1/conversation?before=7', ''],
    ['DELETE', '/api/plugins/plug_1/conversation', ''],
    ['PUT', '/api/plugins/plug_1/star', ''],
    ['DELETE', '/api/plugins/plug_1/star', ' '],
    ['POST', '/api/plugins/plug_1/seen', ''],
];
// One request for each way the relay refuses.
const REFUSED = [
    ['GET', '/api/users/me', ''],
    ['POST', '/api/billing', ''],
    ['GET', '/api/billing/', ''],
    ['GET', `${'http://127.0.0.1:1'}/api/billing`, ''],
    ['GET', '/api/plugins/plug_1/star', ''],
    ['GET', '/api/plugins/plug_1/../admin', ''],
    ['GET', '/api/plugins/plug_1//invites', ''],
    ['GET', '/api/plugins/plug_1/invites?q=a b', ''],
    ['GET', '/api/plugins/plug_1/submission?x=1', ''],
    ['GET', '/api/plugins/plug_1/conversation?after=1', ''],
    ['GET', `/api/plugins/${'p'.repeat(41)}/invites`, ''],
    ['POST', '/api/plugins/plug_1/invites', 'x'.repeat(8193)],
    ['PUT', '/api/refs?name=notes.txt', ''],
    ['GET', `/api/refs/${ref}`, '{}'],
    ['PATCH', '/api/plugins/plug_1', '{"title":"New","tags":["a"]}'],
    ['PATCH', '/api/plugins/plug_1', '{"title":"   "}'],
    ['PATCH', '/api/plugins/plug_1', '{"owner":"me"}'],
    ['PATCH', '/api/plugins/plug_1', '{"demo":{"first":"a","sounds":[]}}'],
    ['PUT', '/api/plugins/plug_1/star', '{}'],
    ['POST', '/api/plugins/plug_1/seen', 'x'],
    ['GET', '/api/ai/activity?draft=draft01', 'x'],
    ['GET', '/api/connector/status', '{}'],
    ['POST', '/api/ai/jobs/job_ABC-123/cancel', ''],
    ['POST', '/api/ai/continue', '{"draft":"draft01","more":1}'],
    ['POST', '/api/notifications/clear', '{"ids":[1.5]}'],
    ['POST', '/api/notifications/clear', '{"ids":[]}'],
    ['POST', '/api/invites/abc123', '{"action":"maybe"}'],
    ['POST', '/api/billing/quick', '{"item":"ai_small","sheet":"sheet_0123456789ab","expect":10000001}'],
    ['POST', '/api/billing/quick', '{"item":"ai_small"}'],
];
// What the page asks for by itself (the lists and the bell) and the account core's own traffic (the sync
// with the racks and presets lists, the live line, pictures, the activity feed's polls, usage events),
// apart from the relay.
const pagesOwn = (r) => (r.method === 'GET' && (['/api/plugins', '/api/library', '/api/notifications', '/api/sync', '/api/protocol', '/api/racks', '/api/presets', '/api/live'].includes(r.path)
        || r.path.startsWith('/api/shot/') || (r.path === '/api/ai/activity' && !('draft' in r.params))))
    || (r.method === 'POST' && r.path === '/api/events');

test('from Chromium, the service gets exactly the allowed requests, with the token and a type only for a body', async () => {
    await program.ask({ op: 'serviceKeepRef', ref });
    // The service takes these only for the account's own plug-ins; the relay is what is checked here, so any answer will do.
    const own = new Set(ALLOWED.filter(([, path]) => path.startsWith('/api/plugins/plug_1')).map(([method, path]) => method + ' ' + new URL(base + path).pathname));
    for (const entry of own) { const [method, path] = entry.split(' '); await program.ask({ op: 'serviceAnswer', method, path, status: 200, body: '{}' }); }
    const from = await requestCount();
    for (const [method, path, body] of REFUSED)
        assert.deepEqual(await call('siteApi', method, path, body), { ok: false, error: 'not allowed' }, `${method} ${path} ${body.slice(0, 40)}`);
    assert.deepEqual((await requests(from)).filter((r) => !pagesOwn(r)), [], 'a refused request was sent');

    for (const [method, path, body] of ALLOWED) {
        const answer = await call('siteApi', method, path, body);
        assert.equal(answer.ok, true, `${method} ${path}: ${JSON.stringify(answer)}`);
        assert.equal(answer.status, 200);
    }
    const seen = (await requests(from)).filter((r) => !pagesOwn(r));
    assert.equal(seen.length, ALLOWED.length);
    ALLOWED.forEach(([method, path, body], i) => {
        const url = new URL(base + path);
        const got = seen[i];
        assert.equal(got.method, method, path);
        assert.equal(got.path, url.pathname, path);
        assert.deepEqual(got.params, Object.fromEntries(url.searchParams), path);
        assert.equal(got.body, body, path);
        assert.match(got.authorization, /^Bearer orvek_[A-Za-z0-9_-]+$/, path);
        assert.equal(got.contentType, body !== '', path);
    });
});

test('a refused token signs this computer out and the page says so', async () => {
    // What the earlier steps set going (a sync, the lists the page loads on a new model) has ended:
    // the list below is the first request that meets the refused token.
    for (let i = 0, seen = await requestCount(); i < 20; i++) {
        await new Promise((r) => setTimeout(r, 400));
        const now = await requestCount();
        if (now === seen) break;
        seen = now;
    }
    await program.ask({ op: 'revoke' });
    const answer = await call('marketList');
    assert.equal(answer.ok, false);
    assert.equal(answer.error, REVOKED);
    await page.waitForSelector('#signinGate', { timeout: 10000 });
    assert.equal((await page.textContent('#signinGate .gatenote')).trim(),
        'You were signed out: the password was reset, or this computer was signed out from the website or another computer. Sign in to go on.');
    await until('the notice', async () => (await toasts()).includes('You were signed out. Sign in to go on.'));
    const account = (await call('getState')).account;
    assert.equal(account.signedIn, false);
    assert.equal(account.outWhy, 'refused');
    assert.deepEqual(signInFiles(), []);
});

test('cancel ends the sign-in: a later approval on the website lets nothing in', async () => {
    await startSignIn();
    await gateButton('cancel').click();
    await gateButton('sign in').waitFor({ timeout: 5000 });
    assert.deepEqual(await call('authPoll'), { status: 'expired' });
    assert.equal((await program.ask({ op: 'approve' })).done, true);
    assert.deepEqual(await call('authPoll'), { status: 'expired' });
    assert.equal((await call('getState')).account.signedIn, false);
    assert.deepEqual(signInFiles(), []);
});

test('five failed polls end the sign-in on the page', async () => {
    await program.ask({ op: 'serviceAnswer', method: 'POST', path: '/api/device/poll', status: 503, body: '{"error":"busy"}' });
    const from = await requestCount();
    await startSignIn();
    await until('the page to give up', async () => (await toasts()).includes('Lost contact with the server. Start again.'), 40000);
    await gateButton('sign in').waitFor({ timeout: 5000 });
    const polls = (await requests(from)).filter((r) => r.path === '/api/device/poll');
    assert.equal(polls.length, 5);
    assert.equal((await call('getState')).account.signedIn, false);
    assert.deepEqual(signInFiles(), []);
});
