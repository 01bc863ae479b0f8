// Screen updates end to end: the local service offers 0.3.0 with another app.css; the check accepts
// it; a new editor's page in Chromium opens on u/0.3.0/ in the new colour and its "ready" is recorded;
// the same offer again is held; a page file changed on disk drops the update at its first request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
const PAGE = new URL('../../../Resources/Page/', import.meta.url).pathname;
let home, child, browser, ask;

before(async () => {
    home = mkdtempSync(join(tmpdir(), 'orvek-screens-'));
    const env = { ...process.env, HOME: home };
    delete env.XDG_DATA_HOME;
    child = spawn(process.env.ORVEK_SCREEN_UPDATE_PROGRAM, [process.env.ORVEK_SCREEN_TEST_KEY], { stdio: ['pipe', 'pipe', 'inherit'], env });
    const waiting = new Map();
    let next = 1;
    createInterface({ input: child.stdout }).on('line', (line) => {
        let m; try { m = JSON.parse(line); } catch { return; }
        waiting.get(m.id)?.(m); waiting.delete(m.id);
    });
    ask = (request) => new Promise((resolve) => { const id = next++; waiting.set(id, resolve); child.stdin.write(JSON.stringify({ ...request, id }) + '\n'); });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
});
after(async () => {
    await browser?.close();
    if (child) { await ask({ op: 'quit' }); child.stdin.end(); await new Promise((r) => child.on('exit', r)); }
    if (home) rmSync(home, { recursive: true, force: true });
});

// A folder with the built-in app.css whose page paper is another colour, and the ready declaration.
function pageFolder(colour) {
    const dir = mkdtempSync(join(home, 'page-'));
    writeFileSync(join(dir, 'app.css'), readFileSync(join(PAGE, 'app.css'), 'utf8') + `\nbody, .gate { background: ${colour} !important; }\n:root, [data-theme] { --signal: ${colour} !important; }\n`);
    writeFileSync(join(dir, 'screen.json'), '{"ready": true}');
    return dir;
}

async function openPage(url) {
    const page = await (await browser.newContext({ viewport: { width: 1000, height: 640 } })).newPage();
    const responses = [];
    page.on('response', (r) => responses.push([new URL(r.url()).pathname, r.status()]));
    page.responses = responses;
    await page.goto(url);
    return page;
}

async function until(what, check, ms = 15000) {
    for (const end = Date.now() + ms; Date.now() < end;) {
        const v = await check();
        if (v) return v;
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('timed out: ' + what);
}

test('0.3.0 with another app.css: accepted, opened in the new colour, ready recorded, then held', async () => {
    await ask({ op: 'offer', version: '0.3.0', folder: pageFolder('rgb(10, 120, 60)') });
    assert.equal((await ask({ op: 'check' })).result, 'accepted');
    assert.deepEqual((await ask({ op: 'screen' })).installed, ['0.3.0']);

    const win = await ask({ op: 'window' });
    assert.equal(win.version, '0.3.0');
    assert.match(win.url, /\/u\/0\.3\.0\/#k=/);
    const page = await openPage(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 120, 60)');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--signal').trim()), 'rgb(10, 120, 60)');
    assert.ok(page.responses.some(([p, s]) => p.endsWith('/u/0.3.0/app.css') && s === 200));
    assert.ok(page.responses.some(([p, s]) => p.endsWith('/u/0.3.0/base.css') && s === 200), 'a file the update does not list comes from the program');
    await until('ready recorded', async () => (await ask({ op: 'screen', root: win.root })).ready === '0.3.0');
    if (SHOTS) { mkdirSync(SHOTS, { recursive: true }); await page.screenshot({ path: `${SHOTS}/screen-update-0.3.0.png` }); }
    await page.context().close();

    assert.equal((await ask({ op: 'check' })).result, 'held');
    assert.equal((await ask({ op: 'screen' })).downloads, 1, 'no second download');
});

test('a page file changed after the install drops the update at its first request', async () => {
    const win = await ask({ op: 'window' });
    assert.equal(win.version, '0.3.0');
    appendFileSync(join(home, '.local/share/orvek/UI/0.3.0/app.css'), '\n/* changed */\n');
    const page = await openPage(win.url);
    await until('dropped', async () => (await ask({ op: 'screen', root: win.root })).version === '');
    assert.ok(page.responses.some(([p, s]) => p.endsWith('/u/0.3.0/app.css') && s === 404), JSON.stringify(page.responses));
    assert.deepEqual((await ask({ op: 'screen' })).installed, [], 'the version is deleted');
    await page.context().close();
    // Safe mode gives a window the built-in screen.
    await ask({ op: 'offer', version: '0.3.1', folder: pageFolder('rgb(200, 20, 20)') });
    assert.equal((await ask({ op: 'check' })).result, 'accepted');
    await ask({ op: 'safe', on: true });
    assert.equal((await ask({ op: 'window' })).version, '');
    await ask({ op: 'safe', on: false });
    const open = await ask({ op: 'window' });
    assert.equal(open.version, '0.3.1');
    // A revocation of its signing key drops the open window's update and deletes it.
    await ask({ op: 'revoke', ids: ['uitest'] });
    assert.equal((await ask({ op: 'check' })).result, 'none');
    await until('the open window dropped its update', async () => (await ask({ op: 'screen', root: open.root })).version === '');
    assert.deepEqual((await ask({ op: 'screen' })).installed, []);
    // The next window opens on the built-in screen.
    const next = await ask({ op: 'window' });
    assert.equal(next.version, '');
    assert.doesNotMatch(next.url, /\/u\//);
});
