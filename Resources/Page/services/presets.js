// Presets of the plug-in in the selected slot: the list (init, the plug-in's own, the person's), the one
// loaded and whether the sound differs from it, loading and stepping. Stored natively; the knob view's
// control and a plug-in screen's own control both read them here.
import { plainText } from '../kit/dom.js';
import { state, bridge } from '../core/store.js';
import { act, textAnswer } from '../core/acts.js';

export const P = { list: null, key: '', reading: '', version: null, firstModel: true };

const slotNow = () => (state.rack ? Number(state.rack.sel) || 0 : 0);
const keyNow = () => (state.plugin && !state.fresh ? String(state.plugin.sha || '') + '|' + slotNow() : '');
const str = (v, n) => plainText(typeof v === 'string' ? v : '', n);

// Items in walking order: init, the factory presets, then the person's own.
export function presetItems() {
    const l = P.key === keyNow() && P.list ? P.list : null;
    const items = [{ id: 'init', name: 'init', group: 'init' }];
    if (!l) return items;
    for (const f of Array.isArray(l.factory) ? l.factory : []) if (f && typeof f.id === 'string') items.push({ id: f.id, name: str(f.name, 60), group: 'factory' });
    for (const y of Array.isArray(l.yours) ? l.yours : []) if (y && typeof y.id === 'string') items.push({ id: y.id, name: str(y.name, 60), group: 'yours', synced: !!y.synced });
    return items;
}
export const presetKnown = (id) => presetItems().some((i) => i.id === id);
export const presetList = () => (P.key === keyNow() ? P.list : null);

// The loaded preset of the state, or null.
export function presetLoaded() {
    const c = state.presets;
    return c && typeof c === 'object' ? c : null;
}

// True when the loaded preset is missing or a parameter differs from it by more than 0.0001.
export function presetDirty() {
    const c = presetLoaded();
    if (!c) return false;
    if (c.missing) return true;
    const norm = Array.isArray(c.norm) ? c.norm : [];
    const params = state.plugin && Array.isArray(state.plugin.params) ? state.plugin.params : [];
    return params.some((p) => {
        const want = norm[Number(p.slot)];
        return typeof want === 'number' && Math.abs((Number(p.norm) || 0) - want) > 0.0001;
    });
}

// Whether presets of the person's own can be saved, and why not.
export function canSaveNow() {
    const c = presetLoaded();
    const l = presetList();
    return !!(l ? l.canSave : c && c.canSave);
}
export const whyNoSave = () => str((presetLoaded() || {}).why || (presetList() || {}).why || '', 200);

// What a plug-in's screen sees.
export function presetsForScreen() {
    const c = presetLoaded();
    return {
        list: presetItems().map((i) => ({ id: i.id, name: i.name, factory: i.group !== 'yours' })),
        current: c ? { id: typeof c.id === 'string' && c.id ? c.id : 'init', name: str(c.name, 60) || 'init', factory: c.kind !== 'user', dirty: presetDirty(), missing: !!c.missing } : null,
        canSave: canSaveNow(),
    };
}

// Reads the list for the plug-in and slot; kept only when they did not change meanwhile.
export async function loadPresetList() {
    const key = keyNow();
    if (!key) { P.list = null; P.key = ''; return null; }
    P.reading = key;
    let a;
    try { a = await bridge.call('presetsList', slotNow()); } catch { a = null; }
    if (keyNow() !== key) return null;
    P.reading = '';
    P.list = a && typeof a === 'object' ? a : null;
    P.key = key;
    window.dispatchEvent(new Event('orvek-presets'));
    return P.list;
}

export function loadPreset(id) {
    return act('pre:load', 'pre', () => textAnswer(bridge.call('presetLoad', slotNow(), String(id).slice(0, 140))), 'loading…');
}

// From the loaded preset (init when none) to the next or previous item, wrapping around.
export function stepPreset(direction) {
    const items = presetItems();
    if (items.length < 2) return null;
    const c = presetLoaded();
    const at = items.findIndex((i) => i.id === (c && c.id ? c.id : 'init'));
    const next = at < 0 ? (direction > 0 ? 0 : items.length - 1) : (at + (direction > 0 ? 1 : -1) + items.length) % items.length;
    return loadPreset(items[next].id);
}

// On each state: the list is read again when the plug-in or slot changed, or the plug-in's saving changed.
export function renderPresetBar() {
    const key = keyNow();
    if (!key) { P.list = null; P.key = ''; return; }
    if (P.reading === key) return;
    const c = presetLoaded();
    if (P.key !== key || (P.list && c && !!P.list.canSave !== !!c.canSave)) loadPresetList();
}

// On each model: a preset file changed here or elsewhere.
export function presetsModel(m) {
    const v = m && m.presetsV !== undefined ? m.presetsV : null;
    const changed = v !== P.version;
    P.version = v;
    if (P.firstModel) { P.firstModel = false; return; }
    if (changed && keyNow()) loadPresetList();
}
