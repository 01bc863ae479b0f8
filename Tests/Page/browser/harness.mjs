// What every browser test file shares: one host and one Chromium per file, a page opened on a state,
// and waits for the calls the page sends. The host is the recorded stand-in, or another driver module
// with the same face (startHost() → {url, setConfig, emit, calls, storage, close}), named by ORVEK_PAGE_HOST_DRIVER.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
const { startHost } = await import(process.env.ORVEK_PAGE_HOST_DRIVER || '../fakehost.mjs');

export const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.ORVEK_PAGE_SHOTS || '';
export const env = { host: null, browser: null };

export function useBrowser() {
    before(async () => {
        env.host = await startHost();
        env.browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    });
    after(async () => { await env.browser?.close(); await env.host?.close(); });
}

// What the native side answers when a command did its work, for the commands whose answer is not an
// object: a page reads nothing as a failure, so a test that gives no answer gets these.
export const DONE = {
    rackAdd: '', rackRemove: '', rackMove: '', rackBypass: '', rackSave: '', rackRename: '', rackDelete: '', rackOpen: '',
    rackSelect: true, marketDownload: true, loadLibrary: '', libraryRemove: '', pluginRestart: '', slotUseRelease: '', presetDeleteOf: '',
};

export async function open(config, { width = 1100, height = 700, storage = null, clock = false } = {}) {
    // Items a test puts in the web view's storage are also the page storage's where the host keeps one.
    config = { ...config, answers: { ...DONE, ...config.answers } };
    env.host.setConfig(storage ? { ...config, webItems: storage } : config);
    const context = await env.browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    if (clock) await page.clock.install();
    if (storage) await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
    await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => { window.__firstTheme = document.documentElement.dataset.theme; }));
    await page.goto(env.host.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 10000 });
    page.errors = errors;
    return page;
}
export const calls = (page, name) => env.host.calls(page, name);
// An item of the page's storage: the host's native one when it gives one, else the web view's own.
export const storedItem = (page, key) => page.evaluate((k) => {
    const ps = window.__JUCE__ && window.__JUCE__.pageStorage;
    return ps && typeof ps.getItem === 'function' ? ps.getItem(k) : localStorage.getItem(k);
}, key);
// Waits until the page has sent `count` calls of that name.
export async function settled(page, name, count, until = (list) => list.length >= count) {
    for (let i = 0; i < 250; i++) { if (until(await calls(page, name))) return; await page.waitForTimeout(20); }
    throw new Error('no ' + name + ' call came');
}
