// A jsdom window as the global environment of the page's modules.
import { JSDOM } from 'jsdom';

export function useDom(html = '<!doctype html><html><body></body></html>') {
    const dom = new JSDOM(html, { url: 'http://127.0.0.1/', pretendToBeVisual: true });
    const w = dom.window;
    for (const k of ['window', 'document', 'Node', 'HTMLElement', 'Element', 'KeyboardEvent', 'MutationObserver', 'getComputedStyle', 'localStorage', 'location', 'history', 'performance']) {
        Object.defineProperty(globalThis, k, { value: k === 'window' ? w : w[k], configurable: true, writable: true });
    }
    return dom;
}

export const PAGE = new URL('../../../Resources/Page/', import.meta.url).href;
