// The rack strip: one chip per slot in signal order (select, on/off, drag to reorder, remove, add),
// add mode of the plug-in list, and the rack's rows in the details pop-up.
import { $, h, patch, plainText } from '../../kit/dom.js';
import { help } from '../../core/help.js';
import { state, bridge, versionOfSha } from '../../core/store.js';
import { act, groupErrNode, textAnswer, flagAnswer } from '../../core/acts.js';
import { V, toPlugin, forgetEdit, guardLeave } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';
import { dropSlot, slotWord } from './model.js';
import { rack, rackOn, rackName, inAddMode, wantType, fitsType, leaveRack, leaveRackEdit, openAddMode, endAddMode, addToRack } from '../../services/rack.js';
export { rack, rackOn, rackName, inAddMode, wantType, fitsType, leaveRack, leaveRackEdit, openAddMode, endAddMode, addToRack };
export { kindNext as rackKindNext } from './model.js';

export function selectSlot(k) {
    if (k === rack().sel && V.tab === 'plugin') return;
    if (V.tab === 'build') forgetEdit(state.plugin);
    guardLeave(() => act('rack:sel', 'rack', async () => {
        const a = await flagAnswer(bridge.call('rackSelect', k), 'could not open that slot');
        if (a.ok) toPlugin();
        return a;
    }, 'opening…'));
}

// ---------------------------------------------------------------------------------------------------
// The strip

let drag = null;

export function renderRack() {
    const strip = $('#rackStrip');
    if (!strip) return;
    const r = rack();
    const show = r.count >= 2 && !state.fresh && (V.tab === 'plugin' || V.tab === 'build');
    strip.hidden = !show;
    document.body.classList.toggle('racked', show);
    if (!show || drag) return;
    const fixedFirst = !!state.instrument;
    patch(strip, [
        h('div', { class: 'rackchips', role: 'tablist', 'aria-label': 'the slot you see', 'data-key': 'chips', 'data-patch': '' }, r.slots.slice(0, r.count).map((s, k) => chip(s || {}, k, r, fixedFirst && k === 0))),
        r.count < r.max ? h('button', { type: 'button', class: 'btn icon rackadd', 'data-key': 'slot:add', 'aria-label': 'add a plugin after the last one', title: 'add a plugin after the last one', onclick: (ev) => { ev.stopPropagation(); invoke('openAddPicker', ev.currentTarget); } }, '+') : null,
        h('span', { 'data-key': 'help' }, help({ topic: 'rack', label: 'the rack' })),
        groupErrNode('rack'),
    ]);
}

function chip(s, k, r, fixed) {
    const name = plainText(s.name || '', 40) || 'empty';
    const st = slotWord(s);
    const off = !!s.bypass;
    const sel = k === r.sel;
    const mark = st ? h('span', { class: 'slotstate' }, h('span', { class: 'dot ' + (st === 'stopped' ? 'fail' : 'warn'), 'aria-hidden': 'true' }), st)
        : h('button', {
            type: 'button', class: 'slotdot' + (off ? '' : ' live'), 'data-nodrag': '',
            title: off ? 'Off: audio passes through this slot. Click to turn it on' : 'On. Click to turn this slot off (audio passes through it)',
            'aria-label': off ? 'turn slot ' + (k + 1) + ' on' : 'turn slot ' + (k + 1) + ' off', 'aria-pressed': String(!off),
            onclick: (ev) => { ev.stopPropagation(); act('rack:bypass:' + k, 'rack', () => textAnswer(bridge.call('rackBypass', k, !off))); },
        }, h('span', { class: 'dot', 'aria-hidden': 'true' }));
    const x = fixed ? null : h('button', {
        type: 'button', class: 'slotx', 'data-nodrag': '', title: 'remove from the rack', 'aria-label': 'remove ' + name + ' from the rack',
        onclick: (ev) => { ev.stopPropagation(); act('rack:remove:' + k, 'rack', () => textAnswer(bridge.call('rackRemove', k))); },
    }, '×');
    const el = h('div', {
        class: 'rackchip' + (sel ? ' on' : '') + (off ? ' off' : ''), role: 'tab', tabindex: '0', 'aria-selected': String(sel),
        'data-key': 'slot:' + k, 'data-slot': String(k), title: st ? name + ': ' + st : name,
        onkeydown: (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); pickChip(k); } },
        onpointerdown: (ev) => startDrag(ev, k, fixed),
    }, h('span', { class: 'slotn', text: String(k + 1) }), mark, h('span', { class: 'slotname', text: name }), x);
    return el;
}

function pickChip(k) {
    const strip = $('#rackStrip');
    for (const c of strip ? strip.querySelectorAll('.rackchip') : []) c.classList.toggle('on', c.getAttribute('data-slot') === String(k));
    selectSlot(k);
}

function startDrag(ev, k, fixed) {
    if (ev.button !== 0 || (ev.target.closest && ev.target.closest('[data-nodrag]'))) return;
    const el = ev.currentTarget;
    const d = { k, el, x0: ev.clientX, moved: false, to: k, fixed, id: ev.pointerId };
    drag = d;
    try { el.setPointerCapture(ev.pointerId); } catch { /* a synthetic pointer */ }
    const chips = () => [...el.parentElement.querySelectorAll('.rackchip')];
    const mids = chips().map((c) => { const b = c.getBoundingClientRect(); return b.left + b.width / 2; });
    const move = (e) => {
        if (e.pointerId !== d.id) return;
        const dx = e.clientX - d.x0;
        if (!d.moved && Math.abs(dx) < 6) return;
        if (d.fixed || rack().count < 2) return;
        d.moved = true;
        el.classList.add('dragging');
        el.style.transform = 'translateX(' + dx + 'px)';
        const to = dropSlot(mids, e.clientX, k, !!state.instrument);
        d.to = to;
        chips().forEach((c, i) => { c.classList.toggle('dropbefore', i === to && to < k); c.classList.toggle('dropafter', i === to && to > k); });
    };
    const end = (e, cancelled) => {
        if (e.pointerId !== d.id) return;
        el.removeEventListener('pointermove', move);
        el.removeEventListener('pointerup', up);
        el.removeEventListener('pointercancel', cancel);
        drag = null;
        if (cancelled) { reset(); return; }
        if (!d.moved) { pickChip(k); return; }
        if (d.to !== k) act('rack:move', 'rack', () => textAnswer(bridge.call('rackMove', k, d.to)));
        reset();
    };
    const reset = () => { const strip = $('#rackStrip'); if (strip) strip.replaceChildren(); renderRack(); };
    const up = (e) => end(e, false);
    const cancel = (e) => end(e, true);
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', cancel);
}

// ---------------------------------------------------------------------------------------------------
// The rack in the details pop-up

export function rackDetails(popup, bodyOf, extra) {
    const r = rack();
    const rows = r.slots.slice(0, r.count).map((s0, k) => {
        const s = s0 || {};
        const st = slotWord(s) || (s.bypass ? 'off' : '');
        const here = (state.library || []).some((e) => e && e.sha === s.sha);
        const ver = here ? versionOfSha(s.sha) : s.version ? 'v' + plainText(String(s.version), 20) : '';
        return h('button', {
            type: 'button', class: 'rackrow' + (k === r.sel ? ' on' : ''), 'data-key': 'rr:' + k,
            onclick: () => openSlotDetails(popup, k, bodyOf, extra),
        }, h('span', { class: 'slotn', text: String(k + 1) }), h('span', { class: 'slotname', text: plainText(s.name || '', 60) || 'empty' }), h('span', { class: 'slotword', text: st }), h('span', { class: 'slotver', text: ver }));
    });
    return h('div', { class: 'rackdetails', 'data-key': 'rackdetails' }, h('b', { class: 'infoname', text: rackName() }), h('div', { class: 'rackrows' }, rows), extra ? extra() : null);
}

async function openSlotDetails(popup, k, bodyOf, extra) {
    await bridge.call('rackSelect', k).catch(() => {});
    for (let i = 0; i < 60 && rack().sel !== k; i++) await new Promise((res) => setTimeout(res, 25));
    if (!popup || popup.hidden || !popup.isConnected) return;
    toPlugin();
    patch(popup, [h('div', { class: 'infocard', 'data-key': 'slotdetail' },
        h('button', { type: 'button', class: 'btn text', onclick: () => patch(popup, [rackDetails(popup, bodyOf, extra)]) }, '‹ ' + rackName()),
        bodyOf ? bodyOf(state.plugin) : null)]);
}

