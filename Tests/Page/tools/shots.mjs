// Screenshots of every view in both looks from the fake host, to compare two copies of the page:
//   node Tests/Page/tools/shots.mjs <page folder> <out folder>
//   node Tests/Page/tools/shots.mjs --compare <shots folder> <other shots folder>   (pixels that differ)
// (ORVEK_COMMAND_NAMES names the build's command-names.json; ORVEK_CHROMIUM the browser.)
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startHost } from '../fakehost.mjs';
import { baseState, signedOut, plugin, param, shaOf } from '../states.mjs';

const args = process.argv.slice(2);
const comparing = args[0] === '--compare';
const [pageDir, out] = comparing ? args.slice(1) : args;
if (!pageDir || !out) { console.error('usage: shots.mjs <page folder> <out folder> | --compare <folder> <folder>'); process.exit(2); }
const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });

// Each picture of the first folder against the one of the same name in the second, pixel by pixel.
async function compare(a, b) {
    const page = await browser.newPage();
    for (const f of readdirSync(a).filter((x) => x.endsWith('.png')).sort()) {
        const url = (d) => 'data:image/png;base64,' + readFileSync(d + '/' + f).toString('base64');
        const r = await page.evaluate(async ([x, y]) => {
            const load = (src) => new Promise((done) => { const i = new Image(); i.onload = () => done(i); i.src = src; });
            const pixels = (img) => { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height; const g = c.getContext('2d'); g.drawImage(img, 0, 0); return g.getImageData(0, 0, img.width, img.height).data; };
            const [i, j] = [await load(x), await load(y)];
            if (i.width !== j.width || i.height !== j.height) return { size: true };
            const p = pixels(i), q = pixels(j);
            let n = 0; const box = [Infinity, Infinity, -1, -1];
            for (let k = 0; k < p.length; k += 4) {
                if (p[k] === q[k] && p[k + 1] === q[k + 1] && p[k + 2] === q[k + 2]) continue;
                const X = (k / 4) % i.width, Y = Math.floor(k / 4 / i.width);
                n++; box[0] = Math.min(box[0], X); box[1] = Math.min(box[1], Y); box[2] = Math.max(box[2], X); box[3] = Math.max(box[3], Y);
            }
            return { n, box };
        }, [url(a), url(b)]);
        console.log(f.padEnd(24), r.size ? 'other size' : r.n ? `${r.n} pixels differ in x ${r.box[0]}..${r.box[2]}, y ${r.box[1]}..${r.box[3]}` : 'the same');
    }
}
if (comparing) { await compare(pageDir, out); await browser.close(); process.exit(0); }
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
// The audio a standalone program answers with (the sound line shows it), notifications, a screen of its own.
answers.audioState = { outputs: ['dummy'], output: 'dummy', inputs: [{ name: 'system' }], input: '', inputChannels: 0, channels: '1',
    sounds: ['drums', 'pad', 'full-mix'], patterns: ['chords', 'arp'], source: { kind: 'sound', id: 'full-mix' }, playing: false, volume: 0.8, bpm: 120,
    live: false, mic: 'granted', problem: '', midi: [], midiIn: 'all', midiChannel: 0, titleBar: 'plain' };
answers.notifications = { items: [
    { id: 3, at: 1700000000, kind: 'update_available', subject: 'Glass Verb 1.2.0 is out', body: 'The sound changed.', plugin: { publicId: 'pub666', name: 'Glass Verb' } },
    { id: 2, at: 1699990000, kind: 'approved', subject: 'Tone Filter is on the marketplace' },
] };
answers.getPluginUi = '<!doctype html><html><head><style>body{background:hsl(200,40%,16%);color:#eef;font:16px sans-serif;margin:24px}</style></head>'
    + '<body><h1>Own Screen</h1><p>a plug-in that draws itself</p><script>parent.postMessage({type:"ready"},"*")</script></body></html>';
const instrument = plugin({ name: 'Analog Poly', type: 'instrument', params: [param(0, 'Attack'), param(1, 'Release'), param(2, 'Tone')] });
const notice = { ui: '', embedded: '0.2.21', updates: true, safe: false, notice: { latest: '0.5.0', notes: 'faster knobs' } };
const rack = { count: 3, max: 4, sel: 0, name: 'Night rack', saved: '', slots: ['Tone Filter', 'Space Echo', 'Plugin d'].map((name, n) => ({ n, name, sha: shaOf('acd'[n]), bypass: n === 1, state: 'ok' })) };

const host = await startHost({ pageDir: resolve(pageDir) + '/' });
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))).then(() => page.waitForTimeout(500));

// Motion reduced, so that a page against itself differs by a few pixels at most.
async function open(state, withModel = model) {
    host.setConfig({ state, model: withModel, answers });
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, reducedMotion: 'reduce' });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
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
        await page.evaluate(async () => (await import('./core/nav.js').catch(() => import('./app.js'))).openSheet('market'));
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
        await page.click('#nowBtn');
        await shot(page, `${look}-rack-info`);
        await page.context().close();
        // The views an older copy of the page may not have: one that cannot be shown is said and skipped.
        for (const [name, state, steps, withModel] of [
            ['instrument', { plugin: instrument, instrument: true }, []],
            ['quick', { plugin: instrument, instrument: true }, [(p) => p.click('#swapBtn')]],
            ['notifications', {}, [(p) => p.click('#bellBtn'), (p) => p.waitForSelector('#notifPop .noterow')]],
            ['screen', { plugin: plugin({ name: 'Own Screen', hasUi: true }) }, [(p) => p.waitForSelector('.screenframe')]],
            ['update', { screen: notice }, [(p) => p.click('#updBtn')]],
            ['update-required', { screen: notice }, [(p) => p.waitForSelector('#updGate')], { ...model, mode: 'update', update: { message: '' } }],
        ]) {
            page = await open(baseState({ library, settings, ...state }), withModel);
            try {
                for (const step of steps) await step(page);
                await shot(page, `${look}-${name}`);
            } catch (e) { console.log(`${look}-${name}: not shown (${e.message.split('\n')[0]})`); }
            await page.context().close();
        }
        page = await open({ ...signedOut(), settings: { ...signedOut().settings, look } });
        await shot(page, `${look}-signin`);
        await page.context().close();
    }
} finally {
    await browser.close();
    await host.close();
}
