// The local service's connect page in headless Chromium: the page a person's browser opens during a
// device sign-in shows the code, and its Approve button lets the computer in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
const SERVICE = process.env.ORVEK_LOCAL_SERVICE;
let browser, service, base;

before(async () => {
    if (!SERVICE) return;
    service = spawn(SERVICE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const port = await new Promise((resolve, reject) => {
        createInterface({ input: service.stdout }).once('line', resolve);
        service.once('exit', () => reject(new Error('the local service ended before it listened')));
    });
    base = `http://127.0.0.1:${port.trim()}`;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
});
after(async () => { await browser?.close(); service?.stdin.end(); });

const post = async (path, body) => (await fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();

test('approving on the connect page ends the sign-in with a token for the account', { skip: !SERVICE && 'ORVEK_LOCAL_SERVICE is not set' }, async () => {
    const started = await post('/api/device/start', { label: 'orvek on chromium' });
    assert.equal(started.user_code.length, 9);
    assert.equal((await post('/api/device/poll', { device_code: started.device_code })).status, 'pending');

    const page = await browser.newPage();
    await page.goto(`${base}/connect?code=${encodeURIComponent(started.user_code)}`);
    assert.equal((await page.textContent('#code')).trim(), started.user_code);
    await Promise.all([page.waitForNavigation(), page.click('#approve')]);
    assert.match(await page.textContent('#result'), /connected/);
    await page.close();

    const approved = await post('/api/device/poll', { device_code: started.device_code });
    assert.equal(approved.status, 'approved');
    assert.match(approved.token, /^orvek_[A-Za-z0-9]+$/);
    assert.match(approved.account, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const library = await fetch(`${base}/api/library`, { headers: { Authorization: `Bearer ${approved.token}` } });
    assert.equal(library.status, 200);
});

test('a code shown on the page stays text', { skip: !SERVICE && 'ORVEK_LOCAL_SERVICE is not set' }, async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${base}/connect?code=${encodeURIComponent('<img src=x onerror=alert(1)>')}`);
    assert.equal(await page.textContent('#code'), '<img src=x onerror=alert(1)>');
    assert.equal(await page.$('#code img'), null);
    await Promise.all([page.waitForNavigation(), page.click('#deny')]);
    assert.match(await page.textContent('#result'), /No computer waits/);
    assert.deepEqual(errors, []);
    await page.close();
});
