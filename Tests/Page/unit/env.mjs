// A jsdom window as the global environment of the page's modules.
import { JSDOM } from 'jsdom';

export function useDom(html = '<!doctype html><html><body></body></html>') {
    const dom = new JSDOM(html, { url: 'http://127.0.0.1/', pretendToBeVisual: true });
    const w = dom.window;
    for (const k of ['window', 'document', 'Node', 'HTMLElement', 'Element', 'KeyboardEvent', 'Event', 'MutationObserver', 'getComputedStyle', 'localStorage', 'location', 'history', 'performance']) {
        Object.defineProperty(globalThis, k, { value: k === 'window' ? w : w[k], configurable: true, writable: true });
    }
    return dom;
}

export const PAGE = new URL('../../../Resources/Page/', import.meta.url).href;

// A hand-driven clock for setTimeout, clearTimeout and Date.now (the same on every Node version).
// tick(ms) runs the due timers at once; run(ms) lets promises settle between them.
export function fakeClock(now = 1000) {
    const saved = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout, now: Date.now };
    let timers = [], nextId = 1;
    globalThis.setTimeout = (fn, ms = 0) => { const id = nextId++; timers.push({ id, at: now + Math.max(0, ms), fn }); return id; };
    globalThis.clearTimeout = (id) => { timers = timers.filter((t) => t.id !== id); };
    Date.now = () => now;
    const flush = () => new Promise((r) => saved.setTimeout(r, 0));
    const next = (end) => {
        const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (due) { timers = timers.filter((t) => t !== due); now = due.at; due.fn(); }
        return !!due;
    };
    return {
        tick(ms) { const end = now + ms; while (next(end)); now = end; },
        async run(ms) { const end = now + ms; do await flush(); while (next(end)); now = end; await flush(); },
        reset() { globalThis.setTimeout = saved.setTimeout; globalThis.clearTimeout = saved.clearTimeout; Date.now = saved.now; },
    };
}
