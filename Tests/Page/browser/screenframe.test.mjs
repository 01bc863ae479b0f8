// A plug-in screen's frames on the page, in headless Chromium against the recorded stand-in host: the
// wrapper loaded ahead for the next screen and the screen it replaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, env, open } from './harness.mjs';
import { baseState, plugin, param } from '../states.mjs';

useBrowser();

test('the next screen mounts in the wrapper loaded ahead; the screen it replaces is unheard at once and gone once the new one shows', async () => {
    const page = await open({ state: baseState() });
    const navigated = [];
    page.on('framenavigated', (f) => navigated.push(f));
    // The first screen moves a knob every 20 ms for as long as it runs.
    await page.evaluate(async (screens) => {
        const store = await import('./core/store.js');
        const real = store.bridge.call.bind(store.bridge);
        window.__sets = [];
        store.bridge.call = (name, ...args) => {
            if (name === 'getPluginUi') return Promise.resolve(screens[store.state.plugin.sha[0] === '4' ? 0 : 1]);
            if (name === 'setParam') window.__sets.push(performance.now());
            return real(name, ...args);
        };
    }, ['<!doctype html><html><head></head><body><script>parent.postMessage({ type: "ready" }, "*"); setInterval(() => parent.postMessage({ type: "set", id: "cutoff", value: 0.25 }, "*"), 20)' + '<' + '/script></body></html>',
        '<!doctype html><html><head></head><body><p>second</p><script>parent.postMessage({ type: "ready" }, "*")' + '<' + '/script></body></html>']);
    const state = (sha, id) => baseState({ plugin: plugin({ name: 'Own Screen', hasUi: true, sha, id, manifest: { id, type: 'effect' }, params: [param(0, 'cutoff')] }) });
    await env.host.emit(page, 'state', state('4'.repeat(64), 'first.screen'));
    await page.waitForSelector('#screenBox iframe.screenframe.shown');
    await page.waitForFunction(() => window.__sets.length > 2 && document.querySelector('#screenSpare iframe'), null, { timeout: 5000 });
    const spare = await page.evaluate(() => { const hold = document.getElementById('screenSpare'); window.__spare = hold.querySelector('iframe'); return { inert: hold.inert, hidden: hold.getAttribute('aria-hidden') }; });
    assert.deepEqual(spare, { inert: true, hidden: 'true' });
    await page.waitForTimeout(300);
    const wrapper = await (await page.$('#screenSpare iframe')).contentFrame();
    const before = navigated.length;
    await page.evaluate(() => addEventListener('orvek-screen-gone', () => { window.__gone = performance.now(); }, { once: true }));
    await env.host.emit(page, 'state', state('5'.repeat(64), 'second.screen'));
    await page.waitForSelector('#screenBox iframe.screenframe.shown');
    const mounted = await page.evaluate(() => { const f = document.querySelector('#screenBox iframe'); return { spare: f === window.__spare, sandbox: f.getAttribute('sandbox'), title: f.title }; });
    assert.deepEqual(mounted, { spare: true, sandbox: 'allow-scripts', title: 'plugin screen' });
    assert.equal(await (await page.$('#screenBox iframe')).contentFrame(), wrapper);
    assert.ok(!navigated.slice(before).includes(wrapper), 'the wrapper did not load again');
    await page.waitForTimeout(300);
    const after = await page.evaluate(() => ({ sets: window.__sets.filter((x) => x >= window.__gone).length, frames: document.querySelectorAll('iframe.screenframe').length, text: document.querySelector('#view-plugin > .pv') !== null }));
    assert.deepEqual(after, { sets: 0, frames: 2, text: true }, 'the new screen and the next spare; the replaced one gone');
    const inner = page.frames().filter((f) => f.parentFrame() && f.parentFrame().parentFrame() === page.mainFrame());
    // The shown screen, and the next spare's blank that waits for its screen.
    const texts = await Promise.all(inner.map(async (f) => [f.parentFrame() === wrapper ? 'shown' : 'spare', await f.evaluate(() => document.querySelector('p')?.textContent || document.body.childElementCount)]));
    assert.deepEqual(Object.fromEntries(texts), { shown: 'second', spare: 0 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
});
