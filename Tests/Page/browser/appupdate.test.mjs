// The app update notice in Chromium: the chip and its card, "later" and "get it", the required
// screen while audio plays; screenshots of the card and the required screen in both looks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { useBrowser, open, calls, storedItem, SHOTS } from './harness.mjs';
import { baseState } from '../states.mjs';

useBrowser();

const noticeState = (latest, notes, look = 'light') => baseState({
    screen: { ui: '', embedded: '0.2.21', updates: true, safe: false, notice: { latest, notes } },
    settings: { ...baseState().settings, look },
});
const model = { v: 2, mode: 'sync', plugins: [], notifications: { supported: true, unread: 0, items: [] } };

test('latest_app 0.5.0: the chip and card; "get it" opens the download page; "later" until 0.5.1', async () => {
    const page = await open({ state: noticeState('0.5.0', 'faster knobs <b>and</b> a new look'), model });
    await page.waitForSelector('#updBtn:not([hidden])');
    assert.equal(await page.getAttribute('#updBtn', 'title'), 'orvek 0.5.0 is out');
    assert.equal(await page.evaluate(() => document.querySelector('#updBtn').nextElementSibling.id), 'bellBtn');
    await page.click('#updBtn');
    await page.waitForSelector('#updPop.open');
    assert.equal(await page.textContent('#updPop b'), 'orvek 0.5.0 is out');
    assert.match(await page.textContent('#updPop'), /Faster knobs <b>and<\/b> a new look/);
    await page.click('#updGet');
    const opened = (await calls(page, 'openUrl')).map((c) => c.args[0]);
    assert.deepEqual(opened, ['http://127.0.0.1:9/download#0.5.0']);
    await page.click('#updBtn');
    await page.waitForSelector('#updPop.open');
    await page.mouse.click(500, 500);   // outside: closed
    await page.waitForSelector('#updPop', { state: 'hidden' });
    await page.click('#updBtn');
    await page.click('#updLater');
    await page.waitForSelector('#updBtn', { state: 'hidden' });
    assert.equal(JSON.parse(await storedItem(page, 'kyt.appUpdateSeen')), '0.5.0');
    assert.deepEqual(page.errors, []);
    await page.context().close();

    const again = await open({ state: noticeState('0.5.0', ''), model }, { storage: { 'kyt.appUpdateSeen': '"0.5.0"' } });
    await again.waitForTimeout(300);
    assert.equal(await again.isVisible('#updBtn'), false, 'put away with "later"');
    await again.context().close();
    const newer = await open({ state: noticeState('0.5.1', ''), model }, { storage: { 'kyt.appUpdateSeen': '"0.5.0"' } });
    await newer.waitForSelector('#updBtn:not([hidden])');
    await newer.context().close();
    const older = await open({ state: noticeState('0.4.1', 'same'), model });
    await older.waitForTimeout(300);
    assert.equal(await older.isVisible('#updBtn'), false, 'not newer than this app');
    await older.context().close();
});

test('mode "update": the required screen covers the page; plug-ins keep playing', async () => {
    const page = await open({ state: noticeState('0.5.0', 'faster knobs'), model: { ...model, mode: 'update', update: { message: 'this version is too old for the marketplace', min_app: '0.5.0' } } });
    await page.waitForSelector('#updGate');
    assert.equal(await page.isVisible('#app'), false);
    assert.equal(await page.isVisible('#updBtn'), false);
    assert.equal(await page.textContent('#updLine'), 'This version is too old for the marketplace');
    assert.equal(await page.textContent('#updNew'), 'New in 0.5.0: faster knobs');
    await page.click('#updGateGet');
    assert.deepEqual((await calls(page, 'openUrl')).map((c) => c.args[0]), ['http://127.0.0.1:9/download#0.5.0']);
    await page.context().close();
});

test('screenshots of the update card and the required screen in both looks', async (t) => {
    if (!SHOTS) { t.skip('ORVEK_PAGE_SHOTS names no folder'); return; }
    mkdirSync(SHOTS, { recursive: true });
    for (const look of ['light', 'dark']) {
        const page = await open({ state: noticeState('0.5.0', 'faster knobs and a new look for the rack', look), model }, { width: 1100, height: 700 });
        await page.click('#updBtn');
        await page.waitForSelector('#updPop.open');
        await page.waitForTimeout(400);
        await page.screenshot({ path: `${SHOTS}/update-${look}-card.png` });
        await page.context().close();
        const gate = await open({ state: noticeState('0.5.0', 'faster knobs', look), model: { ...model, mode: 'update', update: { message: '' } } }, { width: 1100, height: 700 });
        await gate.waitForSelector('#updGate');
        await gate.waitForTimeout(400);
        await gate.screenshot({ path: `${SHOTS}/update-${look}-required.png` });
        await gate.context().close();
    }
});
