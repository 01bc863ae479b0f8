// The one render pass: every ask for a redraw made while one task runs (a reaction, an action's end, a
// store change) is drawn once, right after that task. Streams never ask; they update their own nodes.
import { paintActs } from './acts.js';
import { isBooted } from './nav.js';
import { views, runPoint } from './registry.js';

let asked = false;
let passes = 0;

export function requestRender() {
    if (!isBooted() || asked) return;
    asked = true;
    queueMicrotask(() => { asked = false; if (isBooted()) render(); });
}

function render() {
    passes++;
    runPoint('repaint');
    for (const v of views) if (v.repaints && v.repaints()) v.draw();
    paintActs();
}

export const renderPasses = () => passes;
