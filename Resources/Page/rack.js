// The rack strip: one chip per slot. This first cut shows the strip only while a rack plays.
import { $, h, patch, plainText } from './dom.js';
import { state, bridge } from './store.js';
import { openAddPicker } from './app.js';

let addMode = false;
export function renderRack() {
    const strip = $('#rackStrip');
    if (!strip) return;
    const rack = state.rack || {};
    const slots = Array.isArray(rack.slots) ? rack.slots : [];
    strip.hidden = !(rack.count > 1);
    if (strip.hidden) return;
    patch(strip, slots.map((s, i) => h('button', {
        type: 'button', class: 'rackchip' + (i === rack.sel ? ' on' : ''), 'data-key': 'slot:' + i, 'aria-pressed': String(i === rack.sel),
        onclick: () => bridge.call('rackSelect', i).catch(() => {}),
    }, h('span', { class: 'dot' + (s && s.bypass ? '' : ' live'), 'aria-hidden': 'true' }), plainText((s && s.name) || 'empty', 40))).concat(
        h('button', { type: 'button', class: 'btn icon rackadd', 'data-key': 'slot:add', 'aria-label': 'add a plugin to the rack', title: 'add a plugin', onclick: (ev) => { ev.stopPropagation(); openAddPicker(ev.currentTarget); } }, '+')));
}
export const rackKindNext = () => 'effect';
export function endAddMode() { addMode = false; }
export function leaveRackEdit() {}
export const inAddMode = () => addMode;
