// The render pass: asks for a redraw made in one task are drawn once; high-rate streams (meters, notes,
// parameters, transport, build logs, chat tokens, agent activity) update their own nodes and never run it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, env, open } from './harness.mjs';
import { baseState } from '../states.mjs';

useBrowser();

const passes = (page) => page.evaluate(async () => (await import('./core/nav.js')).renderPasses());

test('asks for a redraw made in one task give one render pass', async () => {
    const page = await open({ state: baseState() });
    const added = await page.evaluate(async () => {
        const { renderPasses } = await import('./core/nav.js');
        const { hooks } = await import('./core/store.js');
        // The start-up's lazy parts may still ask for a redraw: measure once the page has settled.
        for (let last = -1; last !== renderPasses();) { last = renderPasses(); await new Promise((r) => setTimeout(r, 150)); }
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

test('a row still in motion ends as its newest drawing, never an older one', async () => {
    const page = await open({ state: baseState() });
    const shown = await page.evaluate(async () => {
        const { h, patch } = await import('./kit/dom.js');
        const style = document.head.appendChild(document.createElement('style'));
        style.textContent = '.moving { transition: opacity 300ms linear; }';
        const box = document.body.appendChild(h('div', { id: 'motionBox' }));
        const row = (text) => h('div', { class: 'moving', 'data-key': 'row' }, h('button', { type: 'button' }, text));
        patch(box, [row('add to my plugins')]);
        const first = box.firstChild;
        first.getBoundingClientRect();
        first.style.opacity = '0.5';
        first.getBoundingClientRect();
        // Two drawings while the row fades: the swap waits for the motion, then takes the second.
        patch(box, [row('adding…')]);
        patch(box, [row('open')]);
        const during = box.textContent;
        await new Promise((r) => setTimeout(r, 800));
        const after = box.textContent;
        // Drawn again as it is shown while it moves: the waiting swap gives way and the row stays.
        const kept = box.firstChild;
        kept.style.opacity = '0.2';
        kept.getBoundingClientRect();
        patch(box, [row('adding…')]);
        patch(box, [row('open')]);
        await new Promise((r) => setTimeout(r, 800));
        const again = box.textContent;
        box.remove(); style.remove();
        return { during, after, again };
    });
    assert.equal(shown.during, 'add to my plugins');
    assert.equal(shown.after, 'open');
    assert.equal(shown.again, 'open');
    assert.deepEqual(page.errors, []);
    await page.context().close();
});
