// What the account tests share: the page of a bridge window in headless Chromium with its notices
// recorded, native calls with the window's key, and waits for a condition.
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ORVEK_CHROMIUM || '/usr/bin/chromium';

export async function openWindowPage(win, viewport, readyMs = 15000) {
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'] });
    const page = await (await browser.newContext({ viewport })).newPage();
    await page.goto(win.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: readyMs });
    // Every toast the page shows, in order.
    await page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver(() => {
            const text = document.querySelector('#toast:not([hidden]) .toastmsg')?.textContent;
            if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    return { browser, page };
}

// A native call from the page with the window's key.
export const nativeCall = (page, win, name, ...args) => page.evaluate(async ([root, n, k, a]) => {
    const { getNativeFunction } = await import(root + 'juce/index.js');
    return getNativeFunction(n)(k, ...a);
}, [win.root, name, win.key, args]);

export const toastsOf = (page) => page.evaluate(() => window.__toasts);

export async function until(what, check, ms = 15000) {
    for (const end = Date.now() + ms; Date.now() < end;) {
        if (await check()) return;
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('timed out waiting for ' + what);
}
