// The host side of a plug-in screen's own preset control, and the control of the knob view. Nothing is
// saved or deleted without a real click or Enter: a screen's save asks the native side for its proof.
import { plainText } from '../../kit/dom.js';
import { state, bridge } from '../../core/store.js';
import {
    presetItems, presetLoaded, presetDirty, presetsForScreen, loadPreset, stepPreset, loadPresetList, canSaveNow, whyNoSave, presetList,
} from '../../services/presets.js';
import { orvekPresetControl } from './presetcontrol.js';

const slotNow = () => (state.rack ? Number(state.rack.sel) || 0 : 0);

// Control and direction characters and "<", ">" become spaces, zero-width characters go, white space
// is folded and trimmed, at most 60 characters.
export function cleanScreenName(text) {
    return String(text ?? '')
        .replace(/[\u200b-\u200d\u2060\ufeff\u00ad]/g, '')
        .replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069<>]/g, ' ')
        .replace(/\s+/g, ' ').trim().slice(0, 60).trim();
}

// The checks of a new name: '' when it may be saved.
function nameRefusal(name) {
    if (!name) return 'Give it a name.';
    const low = name.toLowerCase();
    const items = presetItems();
    if (low === 'init' || items.some((i) => i.group === 'factory' && i.name.toLowerCase() === low)) return 'That name is taken by a preset that comes with the plugin.';
    if (items.some((i) => i.group === 'yours' && i.name.toLowerCase() === low)) return 'You already have a preset with that name.';
    return '';
}
const ownLoaded = () => { const c = presetLoaded(); return !!(c && c.kind === 'user' && !c.missing); };
const noSaveWords = () => whyNoSave() || 'This plugin cannot keep presets of yours yet.';

// The frame's box on screen as the proofs take it.
const boxOf = (frame) => { const r = frame.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
const refusedClicks = { save: [], del: [] };
const recent = (list) => { const now = Date.now(); while (list.length && now - list[0] > 1000) list.shift(); return list.length; };
const flight = { save: false, del: false };
const screenId = () => (state.plugin ? String(state.plugin.sha || '') + '|' + slotNow() : '');

export const screenSaves = { asked: 0, native: 0 };

export async function screenPresetSave(msg, post, frame, mounted) {
    if (!Number.isInteger(msg.req)) return;
    const req = msg.req;
    const no = (error) => post({ type: 'presetSaved', req, saved: false, error });
    screenSaves.asked++;
    if (!frame || !state.plugin) return no('There is no plugin to save a preset of.');
    if (!canSaveNow()) return no(plainText(noSaveWords(), 200));
    if (flight.save) return no('Still saving the last one.');
    if (recent(refusedClicks.save) >= 8) return no('Saving works with a click or Enter on the screen.');
    const over = !!msg.over;
    if (over && !ownLoaded()) return no('Only a preset of yours can be saved over. Save it as a new one.');
    const name = over ? '' : cleanScreenName(msg.name);
    if (!over) { const why = nameRefusal(name); if (why) return no(why); }
    const id = screenId();
    flight.save = true;
    try {
        let proof = false;
        screenSaves.native++;
        try { proof = (await bridge.call('screenClick', ...boxOf(frame))) === true; } catch { proof = false; }
        if (!proof) { refusedClicks.save.push(Date.now()); return no('Saving works with a click or Enter on the screen.'); }
        if (screenId() !== id || !mounted()) return no('The plugin changed before it was saved.');
        const loaded = presetLoaded();
        let error;
        try { error = await bridge.call('presetSave', slotNow(), over ? loaded.id : null, over ? '' : name); } catch { error = 'That did not save.'; }
        if (typeof error === 'string' && error) return no(plainText(error, 200));
        if (typeof error !== 'string') return no('That did not save.');
        await loadPresetList();
        const now = presetLoaded();
        if (mounted()) post({ type: 'presetSaved', req, saved: true, id: now && now.kind === 'user' ? now.id : '', name: plainText(over ? (loaded && loaded.name) : name, 60) });
    } finally {
        flight.save = false;
    }
}

export async function screenPresetDelete(msg, post, frame, mounted) {
    if (!Number.isInteger(msg.req)) return;
    const req = msg.req;
    const no = (error) => post({ type: 'presetDeleted', req, deleted: false, error });
    if (!frame || !state.plugin) return no('There is no plugin here.');
    if (!canSaveNow()) return no('This plugin keeps no presets of yours.');
    if (flight.del) return no('Still deleting the last one.');
    if (recent(refusedClicks.del) >= 8) return no('Deleting works with a click on the screen.');
    const pid = typeof msg.id === 'string' ? msg.id : '';
    if (!presetItems().some((i) => i.group === 'yours' && i.id === pid)) return no('Only a preset of yours can be deleted.');
    const id = screenId();
    flight.del = true;
    try {
        let proof = false;
        try { proof = (await bridge.call('screenClick', ...boxOf(frame))) === true; } catch { proof = false; }
        if (!proof) { refusedClicks.del.push(Date.now()); return no('Deleting works with a click on the screen.'); }
        if (screenId() !== id || !mounted()) return no('The plugin changed before it was deleted.');
        let error;
        try { error = await bridge.call('presetDelete', pid, slotNow()); } catch { error = 'That was not deleted.'; }
        if (typeof error !== 'string') error = 'That was not deleted.';
        if (error) return no(plainText(error, 200));
        await loadPresetList();
        if (mounted()) post({ type: 'presetDeleted', req, deleted: true, id: pid });
    } finally {
        flight.del = false;
    }
}

// The screen's name field may take the keyboard only after real input over the frame, for 60 s at most.
let typingTimer = 0;
export async function screenPresetTyping(msg, frame) {
    const off = () => {
        clearInterval(typingTimer);
        typingTimer = 0;
        if (window.__orvekScreenTyping) { window.__orvekScreenTyping = false; window.dispatchEvent(new Event('orvek-screen-typing')); }
    };
    if (!msg.on) return off();
    let ok = false;
    try { ok = (await bridge.call('editInput', ...boxOf(frame))) === true; } catch { ok = false; }
    if (!ok) return;
    off();
    window.__orvekScreenTyping = true;
    window.dispatchEvent(new Event('orvek-screen-typing'));
    const until = Date.now() + 60000;
    typingTimer = setInterval(() => { if (Date.now() > until || !frame.isConnected || document.activeElement !== frame) off(); }, 500);
}

// One message of a screen's preset control; post answers that screen.
let showsItself = false;
export function screenPresetMessage(msg, post, frame, mounted) {
    if (msg.type === 'presetsUi') {
        post({ type: 'presetsHost', save: canSaveNow() });
        if (!showsItself) { showsItself = true; window.dispatchEvent(new Event('orvek-screen-presets')); }
    } else if (msg.type === 'presetStep') {
        if (msg.dir === 1 || msg.dir === -1) stepPreset(msg.dir);
    } else if (msg.type === 'presetSave') screenPresetSave(msg, post, frame, mounted);
    else if (msg.type === 'presetDelete') screenPresetDelete(msg, post, frame, mounted);
    else if (msg.type === 'presetTyping') screenPresetTyping(msg, frame);
}
export function screenGone() { showsItself = false; if (window.__orvekScreenTyping) screenPresetTyping({ on: false }); }
export const screenShowsPresets = () => showsItself;

// The knob view's control: in the head row of the plain view (the app's colours) or first in a stage
// (the stage's own colours). Shown only while the plug-in has presets other than init.
export function knobViewPresets(view, where) {
    const host = document.createElement('div');
    host.className = 'kvpresets';
    const listeners = new Set();
    const api = {
        list: () => presetsForScreen().list,
        current: () => presetsForScreen().current || { id: 'init', name: 'init', factory: true, dirty: presetDirty(), missing: false },
        canSave: () => canSaveNow(),
        load: (id) => loadPreset(id),
        step: (d) => stepPreset(d),
        async save({ name, over }) {
            if (!canSaveNow()) return { saved: false, error: noSaveWords() };
            if (over && !ownLoaded()) return { saved: false, error: 'Only a preset of yours can be saved over. Save it as a new one.' };
            const clean = over ? '' : cleanScreenName(name);
            if (!over) { const why = nameRefusal(clean); if (why) return { saved: false, error: why }; }
            const loaded = presetLoaded();
            let error;
            try { error = await bridge.call('presetSave', slotNow(), over ? loaded.id : null, clean); } catch { error = 'That did not save.'; }
            if (typeof error !== 'string') error = 'That did not save.';
            if (error) return { saved: false, error: plainText(error, 200) };
            await loadPresetList();
            return { saved: true, id: '', name: over ? loaded.name : clean };
        },
        async remove(id) {
            let error;
            try { error = await bridge.call('presetDelete', id, slotNow()); } catch { error = 'That was not deleted.'; }
            if (typeof error !== 'string') error = 'That was not deleted.';
            if (error) return { deleted: false, error: plainText(error, 200) };
            await loadPresetList();
            return { deleted: true, id };
        },
        onChange(cb) { listeners.add(cb); return () => listeners.delete(cb); },
    };
    if (!presetList()) loadPresetList();
    const control = orvekPresetControl(host, api, { within: view, save: true });
    if (where === 'stage') {
        host.classList.add('onstage');
        const stage = view.querySelector('.stage');
        if (stage) {
            const cs = () => getComputedStyle(stage);
            setTimeout(() => {
                const s = cs();
                host.style.setProperty('--ink', s.color);
                host.style.setProperty('--paper', s.backgroundColor);
                host.style.setProperty('--rule', `color-mix(in srgb, ${s.color} 30%, transparent)`);
                host.style.setProperty('--signal', s.getPropertyValue('--accent').trim() || s.color);
                control.refresh();
            }, 0);
        }
    }
    const shown = () => { host.hidden = presetItems().length < 2; };
    shown();
    const tick = setInterval(() => {
        if (!host.isConnected) { clearInterval(tick); control.destroy(); window.removeEventListener('orvek-presets', again); return; }
        shown();
        control.refresh();
    }, 300);
    const again = () => { shown(); control.refresh(); };
    window.addEventListener('orvek-presets', again);
    return host;
}
