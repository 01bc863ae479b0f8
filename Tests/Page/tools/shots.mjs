// Screenshots of every view in both looks from the fake host, to compare two copies of the page by eye:
//   node Tests/Page/tools/shots.mjs <page folder> <out folder>
// (ORVEK_COMMAND_NAMES names the build's command-names.json; ORVEK_CHROMIUM the browser.)
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startHost } from '../fakehost.mjs';
import { baseState, plugin, shaOf } from '../states.mjs';

const [pageDir, out] = process.argv.slice(2);
if (!pageDir || !out) { console.error('usage: shots.mjs <page folder> <out folder>'); process.exit(2); }
mkdirSync(out, { recursive: true });

const lib = (c, over = {}) => ({ sha: shaOf(c), name: 'Plugin ' + c, author: 'orvek', version: '1.0.0', type: 'effect', id: 'p.' + c, tags: [], params: [], ...over });
const entry = (c, over = {}) => ({
    hash: shaOf(c), publicId: 'pub' + c + c + c, key: 'lin/plug-' + c, name: 'Market ' + c, author: 'Lin', handle: 'lin', type: 'effect', version: '1.0.0',
    tags: ['warm'], params: [{ name: 'Mix' }], summary: 'A plug-in.', priceCents: 0, stars: 10, starred: false, canStar: true, people: 5, people7: 1, ...over,
});
const library = [
    lib('a', { name: 'Tone Filter', tags: ['filter', 'warm'], summary: 'A resonant filter.' }),
    lib('b', { name: 'Analog Poly', type: 'instrument', tags: ['synth'] }),
    lib('c', { name: 'Space Echo', author: 'lin', origin: 'link', tags: ['delay', 'space'] }),
];
const plugins = [entry('6', { name: 'Glass Verb', people: 1200, stars: 1150, starred: true }), entry('7', { name: 'Tape Wobble', people: 300, people7: 40, priceCents: 499 }), entry('8', { name: 'Deep Sub', type: 'instrument', tags: ['bass'] })];
const model = { v: 4, mode: 'sync', plugins: [], quota: { storage: { used: 42e6, allowed: 50e6 } }, notifications: { supported: true, unread: 3, items: [] } };
const answers = { marketList: { ok: true, plugins, base: 'http://127.0.0.1:9' }, exportedSounds: { ok: true, bytes: 3e6, files: 4 }, rackSelect: true };
const rack = { count: 3, max: 4, sel: 0, name: 'Night rack', saved: '', slots: ['Tone Filter', 'Space Echo', 'Plugin d'].map((name, n) => ({ n, name, sha: shaOf('acd'[n]), bypass: n === 1, state: 'ok' })) };

const host = await startHost({ pageDir: resolve(pageDir) + '/' });
const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))).then(() => page.waitForTimeout(500));

async function open(state) {
    host.setConfig({ state, model, answers });
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    await page.addInitScript((look) => localStorage.setItem('kyt.theme', JSON.stringify(look)), state.settings.look);
    await page.goto(host.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 10000 });
    return page;
}
const shot = async (page, name) => { await settle(page); await page.screenshot({ path: `${out}/${name}.png` }); };

try {
    for (const look of ['light', 'dark']) {
        const settings = { ...baseState().settings, look };
        let page = await open(baseState({ library, settings, plugin: plugin() }));
        await shot(page, `${look}-plugin`);
        await page.click('#brandBtn');
        await page.waitForSelector('#libRows .lrow.item');
        await shot(page, `${look}-myplugins`);
        await page.evaluate(async () => (await import('./core/nav.js')).openSheet('market'));
        await page.waitForSelector('#marketRows .lgroup');
        await shot(page, `${look}-market`);
        await page.click('#acctBtn');
        await page.waitForSelector('#accountBox .acctpanel');
        await shot(page, `${look}-account`);
        await page.evaluate(() => document.querySelector('[data-key="ap:look"]').scrollIntoView({ block: 'start' }));
        await shot(page, `${look}-settings`);
        await page.context().close();
        page = await open(baseState({ library, settings, rack }));
        await page.waitForSelector('#rackStrip:not([hidden]) .rackchip');
        await shot(page, `${look}-rack`);
        await page.context().close();
    }
} finally {
    await browser.close();
    await host.close();
}
