// The render pass: asks for a redraw made in one task are drawn once; high-rate streams (meters, notes,
// parameters, transport, build logs, chat tokens, agent activity) update their own nodes and never run it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, env, open } from './harness.mjs';
import { baseState } from '../states.mjs';

useBrowser();

const passes = (page) => page.evaluate(async () => (await import('./core/render.js')).renderPasses());

test('asks for a redraw made in one task give one render pass', async () => {
    const page = await open({ state: baseState() });
    const added = await page.evaluate(async () => {
        const { renderPasses } = await import('./core/render.js');
        const { hooks } = await import('./core/store.js');
        await new Promise((r) => setTimeout(r, 0));
        const before = renderPasses();
        for (let i = 0; i < 5; i++) hooks.repaint();
        await new Promise((r) => setTimeout(r, 0));
        return renderPasses() - before;
    });
    assert.equal(added, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});

test('a burst of stream events updates its own nodes without a render pass', async () => {
    const page = await open({ state: baseState() });
    await page.waitForTimeout(50);
    const before = await passes(page);
    for (let i = 0; i < 30; i++) {
        await env.host.emit(page, 'meters', { outPeak: [1, 1] });
        await env.host.emit(page, 'notes', { notes: [60 + (i % 4)] });
        await env.host.emit(page, 'param', { slot: 0, norm: (i % 10) / 10, text: String(i) });
        await env.host.emit(page, 'transport', { playing: true, ppq: i });
    }
    for (const name of ['build', 'agent', 'aiActivity']) await env.host.emit(page, name, { id: 's1', text: 'x' });
    assert.equal(await passes(page), before);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#liveMeter i')].map((i) => i.classList.contains('lit'))), [true, true, true]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
});
