// Navigation: the view bag's place in the page, showing views and sheets (drawn by the views the
// features register), the popovers a move closes, the leave guard, the saved view, the edit panels a
// computer keeps open, and the one render pass.
import { $, h, motionMs, motionDone, closeX, plainText, store } from '../kit/dom.js';
import { state, bridge, signedIn, pubId, shownName } from './store.js';
import { views, runPoint, invoke } from './registry.js';
import { paintActs } from './acts.js';

// Where the page is: written only here, read everywhere; other modules move it with the actions below.
export const V = {};

V.tab = 'plugin';
V.sheet = null;
V.homeSection = 'plugins';
V.returnSession = null;
V.meters = false;
V.custom = true;

let booted = false;
let canPersist = false;
let sheetOpener = null;
const startedAt = Date.now();

// Fine-tune edits the shown screen: its drop areas and the sound line's keys stand aside.
export function fineTuneShown(on) { V.fineTune = !!on; }

export const isBooted = () => booted;
export function markBooted() { booted = true; }
export function allowPersist() { canPersist = true; }
export const pageAgeMs = () => Date.now() - startedAt;

// ---------------------------------------------------------------------------------------------------
// Views and sheets

export const shownPlugin = () => (state.fresh ? null : state.plugin || null);

export function backName() {
    if (V.returnSession) return V.returnSession.title || 'new plugin';
    const p = shownPlugin();
    if (!p) return '';
    if (state.rack && state.rack.count > 1) return plainText(state.rack.name || p.name, 60);
    return plainText(shownName(p) || p.name, 60);
}

const PLACE = { plugins: 0, market: 1, build: 3 };
let lastPlace = -1;

export function showTab() {
    if (V.tab === 'library') { V.tab = 'home'; V.homeSection = 'plugins'; }
    if (V.tab === 'build' && !V.session && !V.starting) { if (shownPlugin()) V.tab = 'plugin'; else { V.tab = 'home'; V.homeSection = 'plugins'; } }
    if (V.homeSection !== 'market') V.homeSection = 'plugins';
    const home = V.tab === 'home';
    if (!home) { V.returnSession = null; runPoint('leftHome'); }
    if (V.tab !== 'aiwait') V.waitDraft = null;
    const left = V.starting ? 'view-wsempty' : 'view-plugin';
    const homeView = V.homeSection === 'market' ? 'view-market' : 'view-library';
    const panel = home && !!backName();
    const on = new Set();
    if (V.tab === 'build') { on.add('view-build'); on.add(left); }
    else if (V.tab === 'aiwait') { on.add('view-build'); on.add(V.draftPlays ? 'view-plugin' : 'view-wsempty'); }
    else if (home) { on.add(homeView); if (V.returnSession) { on.add('view-build'); on.add(left); } else if (panel) on.add('view-plugin'); }
    else on.add('view-' + V.tab);
    if (V.sheet === 'account') on.add('view-account');
    for (const v of document.querySelectorAll('#main > .view')) {
        const want = on.has(v.id);
        if (want && v.hidden) { v.classList.add('enter'); setTimeout(() => v.classList.remove('enter'), motionDone()); }
        v.hidden = !want;
    }
    const place = home ? PLACE[V.homeSection] : V.tab === 'build' ? 3 : -1;
    document.body.dataset.dir = place >= lastPlace ? 'fwd' : 'back';
    lastPlace = place;
    const b = document.body.classList;
    b.toggle('home', home);
    b.toggle('browsing', panel);
    b.toggle('ws', V.tab === 'build' || V.tab === 'aiwait' || !!V.returnSession);
    b.toggle('nopanel', !!V.panelClosed);
    b.toggle('sheeted', !!V.sheet);
    const brand = $('#brandBtn');
    if (brand) {
        brand.setAttribute('aria-expanded', String(home));
        brand.classList.toggle('on', panel);
        brand.title = panel ? 'back to ' + backName() : 'my plugins (ctrl + k)';
    }
    $('#acctBtn')?.setAttribute('aria-expanded', String(V.sheet === 'account'));
    for (const v of document.querySelectorAll('#main > .view')) {
        const under = (V.sheet && v.id !== 'view-account') || (panel && (v.id === 'view-plugin' || v.id === 'view-build'));
        if (under) v.setAttribute('inert', ''); else v.removeAttribute('inert');
    }
    $('#scrim').hidden = !(V.sheet || panel);
    const bypass = !!V.starting || (V.tab === 'aiwait' && !V.draftPlays);
    if (bypass !== V.bypassed) { V.bypassed = bypass; bridge?.call('setBypass', bypass).catch(() => {}); }
    for (const v of views) if (v.shows()) v.draw();
    runPoint('shown');
    persistUi();
}

export function sheetClose(label = 'close', run = closeSheet) { return closeX(label, run); }
export function sheetBar(title, wayOut = null) {
    return h('div', { class: 'sheetbar' }, h('b', { class: 'sheettitle', text: title }), wayOut || sheetClose());
}

export function openSheet(name) {
    closeInfo();
    closeQuick();
    if (name === 'account' && !signedIn()) { askSignIn(); return; }
    if (name === 'market') { guardLeave(() => { V.tab = 'home'; V.homeSection = 'market'; V.sheet = null; showTab(); }); return; }
    if (!V.sheet && !(V.tab === 'home')) sheetOpener = document.activeElement;
    V.sheet = name;
    const box = $('#view-' + name);
    showTab();
    if (box) { document.body.classList.add('sheet-in'); setTimeout(() => document.body.classList.remove('sheet-in'), motionMs('--m-med') + 60); }
}

export function closeSheet() {
    if (!V.sheet) return;
    const box = $('#view-' + V.sheet);
    document.body.classList.add('sheet-out');
    const done = () => {
        document.body.classList.remove('sheet-out');
        V.sheet = null;
        showTab();
        if (sheetOpener && sheetOpener.isConnected) sheetOpener.focus();
        sheetOpener = null;
    };
    if (box && motionMs('--m-fast')) setTimeout(done, motionMs('--m-fast')); else done();
}
export function closeTopSheet() { if (V.sheet) { closeSheet(); return true; } return false; }

// Where the page is (the tab, the section of home, the sheet, the open session, whether its panel is
// tucked away, the session to go back to) is navigation's own: other modules move it with these.
const PLACE_FIELDS = { tab: 'tab', section: 'homeSection', sheet: 'sheet', session: 'session', panelClosed: 'panelClosed', returnSession: 'returnSession',
    // the build workspace's: a new plug-in starting, the open session's plug-in id and mode, the session rows,
    // and the account's drafts not here
    starting: 'starting', sessionPlugin: 'sessionPlugin', mode: 'mode', sessionsInfo: 'sessionsInfo', remoteDrafts: 'remoteDrafts' };
export function setView(fields) {
    for (const [k, f] of Object.entries(PLACE_FIELDS)) if (fields[k] !== undefined) V[f] = fields[k];
}
export function go(fields) { setView(fields); showTab(); }
// The waiting view of an AI app's draft: the draft waited on, its name, whether a build of it plays
// there, and a draft whose opening is under way.
const WAIT_FIELDS = ['waitDraft', 'waitName', 'draftPlays', 'aiOpening'];
export function setWait(fields) { for (const k of WAIT_FIELDS) if (fields[k] !== undefined) V[k] = fields[k]; }

// The plug-in view once a plug-in was opened or added, a rack opened or a slot chosen: a sheet and the
// way back to a session end, and so does what the features contribute to 'toPlugin' (the lists'
// searches and picker, the rack's add mode).
export function toPlugin() {
    runPoint('toPlugin');
    Object.assign(V, { sheet: null, returnSession: null, tab: 'plugin' });
    showTab();
}

export function leaveToPlugin() {
    guardLeave(() => { V.sheet = null; if (shownPlugin()) V.tab = 'plugin'; else { V.tab = 'home'; V.homeSection = 'plugins'; } showTab(); });
}

// Signing in is the gate, which main.js draws.
export function askSignIn() { invoke('renderGate', true); }

// Leaving a place may have to wait for the feature that holds it (an unsaved draft): it calls `go` once
// it lets the page move on. Without a guard the page moves at once.
let leaveGuard = null;
export function setLeaveGuard(guard) { leaveGuard = guard; }
export function guardLeave(go) { if (leaveGuard) leaveGuard(go); else go(); }

// ---------------------------------------------------------------------------------------------------
// The popovers in the header, the quick menu and the info card, are main.js's: a move closes them.

export const closeQuick = () => invoke('closeQuick');
export const closeInfo = () => invoke('closeInfo');

// ---------------------------------------------------------------------------------------------------
// The saved view

export function parseSaved(saved) {
    if (typeof saved !== 'string' || !saved) return saved && typeof saved === 'object' ? saved : null;
    try { return JSON.parse(saved); } catch { return null; }
}

let persistT = 0;
export function uiSnapshot() {
    const build = V.tab === 'build';
    return {
        tab: ['library', 'edit', 'aiwait'].includes(V.tab) ? 'plugin' : V.tab, section: V.homeSection,
        session: build ? V.session || null : null, panelClosed: !!V.panelClosed, plugin: build ? V.sessionPlugin || null : null,
        mode: V.mode || null, custom: state.plugin ? !!V.custom : true, meters: !!V.meters, editSub: V.editSub || null,
        slot: state.rack ? state.rack.sel : 0,
    };
}
export function persistUi() {
    if (!canPersist) return;
    clearTimeout(persistT);
    persistT = setTimeout(() => { bridge?.call('setUiState', JSON.stringify(uiSnapshot())).catch(() => {}); }, 300);
}

export async function restoreUi(saved) {
    if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return false;
    V.meters = false;
    const rack = state.rack || {};
    if (Number.isInteger(saved.slot) && saved.slot > 0 && saved.slot < (rack.count || 0) && saved.slot !== rack.sel) await bridge.call('rackSelect', saved.slot).catch(() => {});
    if (typeof saved.custom === 'boolean') V.custom = saved.custom;
    if (saved.tab === 'home') { V.tab = 'home'; V.homeSection = saved.section === 'market' ? 'market' : 'plugins'; return true; }
    if (saved.tab === 'build') {
        const id = pubId(saved.plugin) || (typeof saved.session === 'string' && saved.session.length <= 200 ? saved.session : '');
        if (!id) return false;
        const a = await bridge.call('sessionOpen', id, false).catch(() => null);
        if (!a || typeof a.id !== 'string') return false;
        V.session = a.id;
        V.panelClosed = !!saved.panelClosed;
        V.mode = saved.mode === 'tune' ? 'tune' : 'plugin';
        V.tab = 'build';
        return true;
    }
    if (saved.tab === 'plugin' && !state.fresh) { V.tab = 'plugin'; return true; }
    return false;
}

export function defaultView() {
    V.sheet = null;
    if (state.fresh || !state.plugin) { V.tab = 'home'; V.homeSection = 'plugins'; } else V.tab = 'plugin';
}

// The edit panels this computer keeps open, by plug-in.
export function rememberEdit(sha, open) {
    const list = (store.get('editopen') || []).filter((k) => k !== sha);
    if (open) list.push(sha);
    store.set('editopen', list.slice(-200));
}
export function forgetEdit(plugin) { if (plugin) rememberEdit(plugin.id || plugin.sha, false); }

// ---------------------------------------------------------------------------------------------------
// The one render pass: every ask for a redraw made while one task runs (a reaction, an action's end, a
// store change) is drawn once, right after that task. Streams never ask; they update their own nodes.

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
