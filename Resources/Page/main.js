// The page's entry: start-up, the native events, the heartbeat, the gate, the keyboard rules, the quick
// menu, the info card, the header and the live meter. Navigation itself is core/nav.js.
import {
    $, h, patch, toast, hideToast, store, swapTo, swapIn, swapOut, pop, motionMs, plainText, kv,
    searchField, autoSeg,
} from './kit/dom.js';
import {
    state, model, bridge, setState, setModel, setBridge, signedIn, isOffline, syncNow, releaseModelWaiters, hooks,
    ownPublished, mineFor, versionOf, shownName, theirsOf, editStart, changesOf, isHash, isInstrumentType as isInstrument, createBridge,
} from './core/store.js';
import { act, acts, paintActs, errWords, textAnswer } from './core/acts.js';
import { help } from './core/help.js';
import {
    showTab, backName, shownPlugin, openSheet, closeSheet, leaveToPlugin, toPlugin, go, setView, guardLeave, isBooted, markBooted,
    allowPersist, parseSaved, restoreUi, defaultView, rememberEdit, V, requestRender,
} from './core/nav.js';
import { contribute, provide, invoke, onNative, onStream, nativeEvents, nativeHandlers, runPoint, shownViewsLoaded, openLazyParts } from './core/registry.js';
import './features/workspace/index.js';
import './features/chat/index.js';
import './features/plugin/index.js';
import './features/lists/index.js';
import './features/account/index.js';
import './features/rack/index.js';
import './features/aiflow/index.js';
import './features/conversation/index.js';
import './features/chatfeed/index.js';
import './features/assets/index.js';
import './features/finetune/index.js';
import './features/presets/index.js';
import './features/screenexport/index.js';
import './features/screenpresets/index.js';
import './features/finish/index.js';
import { renderPlugin, updateKnob, pluginMeters, pluginNotes, mountedScreenSha, missingName, paramNames } from './features/plugin/view.js';
import { gateView, applyLook, renderBell, accountChanged, askSignIn, closeNotif, notifOpen, notifFromModel, ownSignOut } from './features/account/view.js';
import { planOf as ownPlan, marketState, needOf } from './services/sharing.js';
import { downloadsFromState } from './services/downloads.js';
import { renderRack, rackKindNext, endAddMode, leaveRackEdit, rackOn, rackDetails } from './features/rack/strip.js';
import { startScreens } from './features/plugin/screen.js';
import { updateGate, renderUpdateChip, updateGateView } from './features/appupdate/appupdate.js';

contribute('shown', () => { renderChrome(); renderNav(); syncBar(); });
contribute('repaint', () => renderNav());
provide('renderGate', (animate) => renderGate(animate));
provide('closeQuick', () => closeQuick());
provide('closeInfo', () => closeInfo());
provide('quickOpen', () => quick.open);
provide('uiEditSource', () => uieditText);

// The header's popovers and the orvek bar over a plug-in's screen.
const quick = { open: false, mode: 'switch', kind: 'all', search: '', anchor: null };
let infoOpen = false;
const bar = { float: false, open: false, away: 0 };

function closeQuick() {
    if (!quick.open) return;
    quick.open = false;
    pop($('#quick'), false);
    quick.anchor?.setAttribute('aria-expanded', 'false');
}

function closeInfo() {
    if (!infoOpen) return;
    infoOpen = false;
    pop($('#infoPop'), false);
    $('#nowBtn')?.setAttribute('aria-expanded', 'false');
}
provide('openAddPicker', (anchor) => openAddPicker(anchor));
provide('applyModel', (m) => applyModel(m));
provide('toggleEdit', () => toggleEdit());
onStream('meters', (m) => onMeters(m));
onStream('transport', (t) => { lastTransport = t; });
onStream('notes', (n) => { heldNotes = n && Array.isArray(n.notes) ? n.notes : []; pluginNotes(heldNotes); });
onStream('param', (p) => onParam(p));
onNative('state', (s) => applyState(s));
onNative('model', (m) => applyModel(m));
onNative('sessionChanged', (p) => {
    const id = p && typeof p.id === 'string' ? p.id : '';
    if (!id) return;
    // The workspace reads the session it shows again.
    invoke('onSessionChanged', id);
    if (V.tab === 'build' && V.session === id) toast('This plugin was updated from your account');
});
// Keys a plug-in host keeps to itself; this program's editor has no keyboard hook, so only another host sends it.
onNative('hostKey', (p) => {
    const key = p && p.key;
    if (key === 'cmdk') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }));
    else if (key === 'escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
});

let touched = false;
let uieditText = '';
let gateShown = null;
let lastMarketKey = null;
let lastSignedIn = null;
let lastStatus = { error: '', info: '' };
let heldDb = -120;
let lastTransport = null;
let heldNotes = [];
let keyboardSent = null;
let typingUntil = 0;

export const uiEditSource = () => uieditText;
export const transportNow = () => lastTransport;
export const notesNow = () => heldNotes;

// ---------------------------------------------------------------------------------------------------
// Heartbeat

const hasText = (el) => el.value && el.value.length > 0;
export function untouchedNow() {
    if (touched) return false;
    if (acts.size) return false;
    const m = $('#modal');
    if (m && !m.hidden) return false;
    if (document.querySelector('.publishsheet.open')) return false;
    if (invoke('sessionBusy')) return false;
    for (const el of document.querySelectorAll('textarea,input')) {
        if (el.tagName === 'INPUT' && ['checkbox', 'radio', 'range'].includes(el.type)) continue;
        if (hasText(el)) return false;
    }
    return true;
}

function beat() {
    if (!bridge) return;
    const words = [];
    if (isBooted()) { words.push('ready'); if (untouchedNow()) words.push('untouched'); }
    try { bridge.call('heartbeat', isBooted() ? mountedScreenSha() : '', words.join(' ')).catch(() => {}); } catch { /* ignored */ }
}

// ---------------------------------------------------------------------------------------------------
// Start-up

export async function main() {
    document.body.classList.add('booting');
    try {
        for (const id of ['bellBtn', 'swapBtn', 'rackAddBtn']) { const b = $('#' + id); if (b) { b.classList.remove('tab'); b.classList.add('btn', 'icon'); } }
        $('#brandBtn')?.setAttribute('aria-label', 'my plugins');
        document.addEventListener('contextmenu', (ev) => {
            if (state.dev) return;
            const t = ev.target;
            if (t && t.closest && t.closest('input,textarea,[contenteditable=""],[contenteditable=true]')) return;
            ev.preventDefault();
        }, true);
        document.documentElement.dataset.theme = store.get('theme') === 'dark' ? 'dark' : 'light';
        // The screen editor's layer goes into every screen: it is read beside the bridge, before any screen mounts.
        const uiedit = fetch('uiedit.js').then((r) => (r.ok ? r.text() : '')).catch(() => '').then((t) => { uieditText = t; });
        setBridge(await createBridge());
        await uiedit;
        await useNativeStorage();
        beat();
        setInterval(beat, 500);
        for (const ev of ['pointerdown', 'keydown', 'wheel', 'input', 'paste', 'drop']) document.addEventListener(ev, () => { touched = true; }, { capture: true, passive: true });
        wireHeader();
        wireKeys();
        holdTipsWhileOpen();
        subscribe();
        hooks.repaint = repaint;
        const first = await bridge.call('getState');
        const s = first && typeof first === 'object' ? first : {};
        const acc = s.account || {};
        if (!(acc.signedIn && !acc.tag)) store.useAccount(acc.tag);
        setState(cleanState(s));
        lastMarketKey = marketKey();
        lastSignedIn = signedIn();
        lastStatus = { error: (s.status && s.status.error) || '', info: (s.status && s.status.info) || '' };
        store.set('market', null);
        bridge.call('model', false).then(applyModel, () => { /* the next model event brings it */ });
        let restored = false;
        try { restored = await restoreUi(parseSaved(state.savedUi)); } catch { restored = false; }
        if (!restored) defaultView();
        await shownViewsLoaded();
        allowPersist();
        if (state.settings && (state.settings.look === 'dark' || state.settings.look === 'light') && state.settings.look !== document.documentElement.dataset.theme) applyLook(state.settings.look);
        renderAll();
        invoke('startAiFlow');
        renderGate(false);
        document.body.classList.remove('booting');
        markBooted();
        document.documentElement.dataset.ready = '1';
        window.__orvekReady = true;
        performance.mark?.('orvek-ready');
        openLazyParts();
        beat();
        syncNow(true);
        window.addEventListener('focus', () => syncNow(false));
        document.addEventListener('visibilitychange', () => { if (!document.hidden) syncNow(false); });
        bridge.call('cleanupLibrary').then((n) => { if (typeof n === 'number' && n > 0) toast('Moved ' + n + ' unpublished plugin' + (n > 1 ? 's' : '') + ' out of your list. They are still in progress.'); }).catch(() => {});
        bridge.on('incomingLink', () => takeIncomingLink());
        runPoint('booted');
        startScreens();
        takeIncomingLink();
        autoSeg();
    } finally {
        document.body.classList.remove('booting');
        openLazyParts(); // a start that failed half-way still lets the parts load when used
    }
}

// Page storage kept by the native side (one file per computer) replaces the web view's own.
async function useNativeStorage() {
    const ps = window.__JUCE__ && window.__JUCE__.pageStorage;
    if (!ps || typeof ps.getItem !== 'function') return;
    try { await ps.ready; } catch { /* works without it */ }
    store.setBackend(ps);
    document.documentElement.dataset.theme = store.get('theme') === 'dark' ? 'dark' : 'light';
}

const marketKey = () => String((state.settings && state.settings.marketplace) || '') + '|' + String((state.account && state.account.tag) || '');

function subscribe() {
    for (const name of nativeEvents()) {
        for (const { handler } of nativeHandlers(name)) bridge.on(name, (payload) => { try { handler(payload); } catch (e) { reportError(e); } });
    }
}

function onParam(p) {
    if (!p || typeof p !== 'object') return;
    const slot = Number(p.slot);
    const params = state.plugin && Array.isArray(state.plugin.params) ? state.plugin.params : [];
    const prm = params.find((x) => x && Number(x.slot) === slot);
    if (prm) { if (typeof p.norm === 'number') prm.norm = p.norm; if (typeof p.text === 'string') prm.text = p.text; }
    updateKnob(slot, p.norm, p.text);
}

function onMeters(m) {
    const peaks = m && Array.isArray(m.outPeak) ? m.outPeak : [];
    let peak = 0;
    for (const v of peaks) if (Number.isFinite(v)) peak = Math.max(peak, Math.abs(v));
    const db = peak > 0 ? 20 * Math.log10(peak) : -120;
    heldDb = Math.max(db, heldDb - 3);
    const bars = document.querySelectorAll('#liveMeter i');
    [-48, -24, -9].forEach((t, i) => bars[i] && bars[i].classList.toggle('lit', heldDb >= t));
    pluginMeters(m);
}
export const liveMeterDb = () => heldDb;

// ---------------------------------------------------------------------------------------------------
// State and model

// Everything the native side sends is kept only in a shape the page can draw.
function cleanState(s) {
    const out = { ...s };
    const seen = new Set();
    out.library = (Array.isArray(s.library) ? s.library : []).filter((e) => e && typeof e === 'object' && typeof e.sha === 'string' && !seen.has(e.sha) && seen.add(e.sha));
    out.status = s.status && typeof s.status === 'object' ? s.status : {};
    out.settings = s.settings && typeof s.settings === 'object' ? s.settings : {};
    out.account = s.account && typeof s.account === 'object' ? s.account : {};
    out.rack = s.rack && typeof s.rack === 'object' ? s.rack : { count: 0, max: 4, sel: 0, slots: [] };
    if (out.plugin && typeof out.plugin !== 'object') out.plugin = null;
    if (out.plugin && !Array.isArray(out.plugin.params)) out.plugin = { ...out.plugin, params: [] };
    return out;
}

const planOf = (s) => [s.plugin ? s.plugin.sha : '', s.rack ? s.rack.sel : 0, s.plugin ? !!s.plugin.screenStopped : false, !!s.fresh, s.missing ? s.missing.sha : ''].join('|');

export function applyState(raw) {
    if (!raw || typeof raw !== 'object') return;
    const before = state;
    const next = cleanState(raw);
    if (before.agentRunning && before.agentRunning !== next.agentRunning) { const was = before.agentRunning; setTimeout(() => invoke('drainQueued', was), 80); }
    const plan = !before.plugin || !next.plugin || planOf(before) !== planOf(next);
    const acc = next.account || {};
    if (!(acc.signedIn && !acc.tag)) store.useAccount(acc.tag);
    setState(next);
    if (next.settings.look && (next.settings.look === 'dark' || next.settings.look === 'light') && next.settings.look !== document.documentElement.dataset.theme) applyLook(next.settings.look);
    downloadsFromState(next);
    const err = String(next.status.error || ''), info = String(next.status.info || '');
    if (/^sign in (again )?to download/i.test(err) && err !== lastStatus.error && V.sheet !== 'account' && !gated()) openSheet('account');
    // A fresh container's example was never opened by the person: it is not recent.
    if (plan && next.plugin && !next.fresh) invoke('noteRecent', next.plugin);
    if ((err !== lastStatus.error || info !== lastStatus.info) && !next.status.quiet) {
        if (err && err !== lastStatus.error) toast(lowerFirst(errWords(err)), true);
        else if (info && info !== lastStatus.info) toast(lowerFirst(plainText(info, 300)));
    }
    lastStatus = { error: err, info };
    const key = marketKey(), nowIn = signedIn();
    if (key !== lastMarketKey || nowIn !== lastSignedIn) {
        const wasIn = lastSignedIn;
        lastMarketKey = key;
        lastSignedIn = nowIn;
        accountChanged();
        if (wasIn && !nowIn && !ownSignOut()) toast(acc.outWhy === 'removed' ? 'This computer was removed from your account. Sign in again.' : 'You were signed out. Sign in to go on.');
    }
    if (!isBooted()) return;
    renderGate(true);
    renderPlugin(false);
    renderChrome();
    renderNav();
    repaint();
}

let modelV = null;
let firstModel = true;
let publishedJobs = '';
export function applyModel(m) {
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    if (m.v !== undefined && m.v === modelV) return;
    modelV = m.v;
    const wasOffline = isOffline();
    invoke('goneFromModel', model, m);
    setModel(m);
    if (wasOffline !== isOffline()) setTimeout(repaint, 0);
    invoke('racksFromModel', m);
    invoke('presetsFromModel', m);
    invoke('sessionsFromModel', m);
    const jobs = (Array.isArray(m.myJobs) ? m.myJobs : []).filter((j) => j && j.state === 'published').map((j) => j.id).sort().join(',');
    if (!firstModel && jobs !== publishedJobs) bridge?.call('getState').then(applyState).catch(() => {});
    publishedJobs = jobs;
    firstModel = false;
    notifFromModel(m);
    invoke('bouncesFromModel');
    releaseModelWaiters();
    if (isBooted()) { repaint(); renderChrome(); }
}

export function lowerFirst(text) {
    const s = String(text ?? '');
    const m = /^([A-Z][a-z]+:?)(\s|$)/.exec(s);
    if (!m) return s;
    const word = m[1].replace(/:$/, '');
    if ((state.library || []).some((e) => typeof e.name === 'string' && e.name.startsWith(word))) return s;
    return s.charAt(0).toLowerCase() + s.slice(1);
}

export function ownForLink(link) {
    let parts;
    try { parts = new URL(String(link)).pathname.split('/').filter(Boolean).map(decodeURIComponent); } catch { return null; }
    const own = ownPublished();
    if (parts[0] === 'l' && parts.length === 2) return own.find((p) => p.publicId === parts[1]) || null;
    if (parts[0] === 'l' && parts.length === 3) return own.find((p) => p.key === parts[1] + '/' + parts[2]) || null;
    if (parts[0] === 'p' && parts.length === 2 && isHash(parts[1])) return own.find((p) => p.hash === parts[1] || p.hashes.includes(parts[1])) || null;
    return null;
}

async function takeIncomingLink() {
    if (gated() || !bridge) return;
    let a;
    try { a = await bridge.call('takeIncomingLink'); } catch { return; }
    if (!a || typeof a !== 'object') return;
    if (a.refused) { toast('That link could not be opened in orvek'); return; }
    const link = typeof a.link === 'string' ? a.link : '';
    if (!link || link.length > 600 || !(await invoke('takeLink', link))) return;
    closeQuick();
    closeInfo();
    go({ tab: 'home', section: 'plugins' });
}

// ---------------------------------------------------------------------------------------------------
// The gate

export const gated = () => gateShown !== null;

function gateEl() {
    let g = $('#gate');
    if (!g) { g = h('div', { id: 'gate', class: 'gate', hidden: true }); document.body.insertBefore(g, $('#toast')); }
    return g;
}

export function renderGate(animate = true) {
    const want = updateGate() ? 'update' : !signedIn() ? 'signin' : null;
    const g = gateEl();
    const app = $('#app');
    const draw = () => patch(g, [want === 'update' ? updateGateView() : gateView()]);
    if (want === gateShown) { if (want) draw(); return; }
    if (want) {
        closeInfo(); closeNotif(); closeQuick();
        for (const el of app.querySelectorAll('textarea,input')) if (!['checkbox', 'radio', 'range'].includes(el.type)) el.value = '';
        setView({ sheet: null });
        app.setAttribute('inert', '');
        app.setAttribute('aria-hidden', 'true');
        gateShown = want;
        g.hidden = false;
        if (animate) { swapOut(app); swapTo(g, draw); } else draw();
        app.hidden = true;
    } else {
        gateShown = null;
        g.hidden = true;
        g.replaceChildren();
        app.hidden = false;
        app.removeAttribute('inert');
        app.removeAttribute('aria-hidden');
        app.classList.remove('swapout');
        if (animate) swapIn(app);
        renderAll();
        takeIncomingLink();
    }
}

// ---------------------------------------------------------------------------------------------------
// The saved view

// ---------------------------------------------------------------------------------------------------
// Views

// ---------------------------------------------------------------------------------------------------
// Views

export function renderAll() {
    showTab();
    renderBell();
    paintActs();
}

export const repaint = () => requestRender();

export function closePanel() {
    if (V.tab !== 'home') return;
    document.body.classList.add('browsing-out');
    setTimeout(() => {
        document.body.classList.remove('browsing-out');
        endAddMode();
        const back = V.returnSession;
        setView({ returnSession: null });
        if (back) { invoke('resumeSession', back.id); return; }
        go({ tab: shownPlugin() ? 'plugin' : 'home' });
        $('#brandBtn')?.focus();
    }, motionMs('--m-slow'));
}

export function ghostDraft(session) {
    return !!session && session.kind !== 'edit' && !session.hasPlugin && !session.work && !session.text && !(session.queue && session.queue.length) && !session.publishing;
}

// ---------------------------------------------------------------------------------------------------
// The quick menu

export function openQuick() {
    closeInfo();
    closeNotif();
    closeQuick();
    if (V.sheet === 'account') setView({ sheet: null });
    if (V.tab === 'home' && !V.sheet) { $('#view-library input[type=search]')?.focus(); return; }
    guardLeave(() => go({ tab: 'home', section: 'plugins' }));
}

export function toggleSwitcher() {
    if (quick.open && quick.mode === 'switch') { closeQuick(); return; }
    openQuickMenu($('#swapBtn'), 'switch');
}

export function openAddPicker(anchor) {
    const rack = state.rack || {};
    const max = rack.max || 4;
    if ((rack.count || 0) >= max) { toast('A rack holds at most ' + max + ' plugins'); return; }
    openQuickMenu(anchor || $('#rackAddBtn'), 'add');
}

function openQuickMenu(anchor, mode) {
    if (!invoke('listsLoaded')) { invoke('loadLists').then(() => openQuickMenu(anchor, mode)); return; }
    closeInfo();
    closeNotif();
    Object.assign(quick, { open: true, mode, anchor, search: '' });
    renderQuick();
    const q = $('#quick');
    const r = anchor ? anchor.getBoundingClientRect() : { left: 8, bottom: 48 };
    q.style.left = Math.max(8, Math.min(r.left, window.innerWidth - 268)) + 'px';
    q.style.top = (r.bottom + 6) + 'px';
    pop(q, true);
    anchor?.setAttribute('aria-expanded', 'true');
    (q.querySelector('input') || q.querySelector('.qrow'))?.focus();
}


export function renderQuick() {
    const q = $('#quick');
    if (!q) return;
    const add = quick.mode === 'add';
    const appMode = !!state.appMode;
    const shown = shownPlugin();
    let kind = quick.kind;
    if (add) kind = rackKindNext();
    else if (!appMode) kind = shown ? (isInstrument(shown.type || (shown.manifest && shown.manifest.type)) ? 'instrument' : 'effect') : 'all';
    const text = quick.search.trim().toLowerCase();
    const groups = invoke('libraryGroups').filter((g) => !g.takenDown)
        .filter((g) => kind === 'all' || (kind === 'instrument') === isInstrument(g.type))
        .filter((g) => !text || g.name.toLowerCase().includes(text));
    const rows = [];
    if (add) rows.push(h('div', { class: 'qhead', text: 'add after ' + (state.rack && state.rack.count > 1 ? 'the last one' : (shown ? plainText(shown.name, 60) : 'the last one')) }));
    const sessions = add ? [] : quickSessions();
    const openSession = V.tab === 'build' ? V.session : '';
    const draftRow = (r, name, cls) => h('button', {
        type: 'button', class: 'qrow ' + cls + (r.id === openSession ? ' cur' : ''), 'data-key': 'q:s:' + r.id, 'data-session': r.id, role: 'menuitem',
        onclick: () => { closeQuick(); if (r.id !== openSession) invoke('resumeSession', r.id); },
    }, h('span', { class: 'qcheck', 'aria-hidden': 'true', text: r.id === openSession ? '✓' : '' }), h('span', { class: 'qname', text: name }));
    for (const g of groups.slice(0, add ? 10 : 8)) {
        const cur = !add && shown && g.shas.includes(shown.sha) && !openSession;
        rows.push(h('button', {
            type: 'button', class: 'qrow' + (cur ? ' cur' : ''), 'data-key': 'q:' + g.key, role: 'menuitem',
            onclick: () => pickFromQuick(g, add, cur),
        }, h('span', { class: 'qcheck', 'aria-hidden': 'true', text: cur ? '✓' : '' }), h('span', { class: 'qname', text: plainText(g.name, 60) })));
        const ids = new Set(g.items.map((e) => e && e.plugin).filter(Boolean));
        const changes = sessions.find((r) => r.changes && ids.has(r.plugin));
        if (changes) rows.push(draftRow(changes, '↳ changes', 'qsub'));
    }
    // New drafts that have a build, of the kind this menu lists.
    const inLibrary = new Set((state.library || []).map((e) => e && e.plugin).filter(Boolean));
    const drafts = sessions.filter((r) => r.kind !== 'edit' && r.hasPlugin && !(r.plugin && inLibrary.has(r.plugin))
        && (kind === 'all' || !r.type || (kind === 'instrument') === isInstrument(r.type)));
    for (const r of drafts.map((r) => [r, quickDraftName(r)]).filter(([, n]) => !text || n.toLowerCase().includes(text)).slice(0, 4)) rows.push(draftRow(r[0], r[1], 'qdraft'));
    if (!groups.length) rows.push(h('div', { class: 'qempty', text: add || kind === 'effect' ? 'No effects to add yet.' : 'No plugins yet.' }));
    rows.push(h('div', { class: 'qsep', role: 'separator' }));
    rows.push(h('button', { type: 'button', class: 'qrow', 'data-key': 'q:all', role: 'menuitem', onclick: () => { closeQuick(); openQuick(); } }, add ? 'all plugins and the marketplace' : 'all plugins'));
    const head = appMode && !add ? [
        searchField({ id: 'quickSearch', label: 'search your plugins', placeholder: 'search', value: quick.search, oninput: (v) => { quick.search = v; renderQuick(); } }),
        h('div', { class: 'seg qkind', 'data-seg': 'qkind' }, ['all', 'effects', 'instruments'].map((w) => {
            const v = w === 'all' ? 'all' : w.slice(0, -1);
            return h('button', { type: 'button', class: quick.kind === v ? 'on' : '', 'aria-pressed': String(quick.kind === v), onclick: () => { quick.kind = v; renderQuick(); } }, w);
        })),
    ] : [];
    patch(q, [h('div', { class: 'qmenu', role: 'menu', id: 'quickMenu', 'data-patch': '' }, head, rows)]);
    q.onkeydown = (ev) => {
        const all = [...q.querySelectorAll('.qrow')];
        const i = all.indexOf(document.activeElement);
        if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') { ev.preventDefault(); all[(i + (ev.key === 'ArrowDown' ? 1 : -1) + all.length) % all.length]?.focus(); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); const a = quick.anchor; closeQuick(); a?.focus(); }
        else if (ev.key === 'Tab') closeQuick();
    };
}

// The sessions of this computer, the newest first.
function quickSessions() {
    const list = V.sessionsInfo && Array.isArray(V.sessionsInfo.sessions) ? V.sessionsInfo.sessions : [];
    return list.filter((r) => r && typeof r.id === 'string').slice().sort((a, b) => (b.running ? 1 : 0) - (a.running ? 1 : 0) || (Number(b.updated) || 0) - (Number(a.updated) || 0));
}
function quickDraftName(r) {
    const t = plainText(typeof r.title === 'string' ? r.title : '', 60);
    return !t || ['new plugin', 'untitled plugin'].includes(t.toLowerCase()) ? 'new plugin' : t;
}

function pickFromQuick(g, add, cur) {
    if (cur) { closeQuick(); return; }
    guardLeave(() => {
        closeQuick();
        const sha = g.shas[0];
        // Switching replaces the rack (its later slots go first, so the pick lands in slot 1); adding keeps it.
        act('plug:' + sha, 'plug:' + sha, async () => {
            if (!add) await leaveRackEdit();
            return textAnswer(bridge.call(add ? 'rackAdd' : 'loadLibrary', sha));
        }, 'loading…');
        toPlugin();
    });
}

// ---------------------------------------------------------------------------------------------------
// The info card

export function toggleInfo() {
    if (infoOpen) { closeInfo(); return; }
    closeQuick();
    closeNotif();
    infoOpen = true;
    const p = shownPlugin();
    const body = !p ? [
        h('b', { class: 'infoname', text: 'no plugin loaded' }),
        h('p', { class: 'quiet', text: 'Pick one from your plugins.' }),
        h('button', { type: 'button', class: 'btn', onclick: () => { closeInfo(); go({ tab: 'home', section: 'plugins' }); } }, 'choose a plugin'),
    ] : rackOn() ? [rackDetails($('#infoPop'), (q) => [pluginInfoBody(q, true), editRows(q)], () => invoke('rackActions', redrawInfo))] : [pluginInfoBody(p, false), editRows(p)];
    patch($('#infoPop'), [h('div', { class: 'infocard', id: 'infoCard', role: 'dialog', 'aria-label': 'plugin details' }, body)]);
    pop($('#infoPop'), true);
    $('#nowBtn')?.setAttribute('aria-expanded', 'true');
}

function redrawInfo() { if (!infoOpen) return; closeInfo(); setTimeout(toggleInfo, 0); }

export function pluginInfoBody(p, withName) {
    const m = p.manifest && typeof p.manifest === 'object' ? p.manifest : {};
    const own = mineFor(p);
    const theirs = theirsOf(p.sha);
    const summary = plainText(m.summary || m.description || '', 500) || 'No description yet. Ask the AI to add one when you edit it.';
    const names = paramNames(p);
    const controls = names.length ? names.slice(0, 10).join(', ') + (names.length > 10 ? ', and ' + (names.length - 10) + ' more' : '') : 'none';
    const type = isInstrument(p.type || m.type) ? 'instrument' : 'effect';
    const tags = Array.isArray(m.tags) ? m.tags.filter((t) => typeof t === 'string').slice(0, 8).map((t) => plainText(t, 40)).join(', ') : '';
    const entry = (state.library || []).find((e) => e.sha === p.sha);
    const rows = [
        withName ? h('b', { class: 'infoname', text: plainText(p.name, 60) }) : null,
        h('p', { class: 'infosum', text: summary }),
        marketFact(own),
        kv('by', own ? 'you' : plainText((theirs && theirs.by) || p.author || '', 60) || 'unknown'),
        kv('version', versionOf(entry || p)),
        kv('type', type, help({ topic: 'effect-instrument', label: 'an effect or an instrument' })),
        m.released ? kv('released', plainText(String(m.released), 20)) : entry && entry.mtime ? kv('added', new Date(Number(entry.mtime)).toLocaleDateString()) : null,
        kv('controls', controls),
        p.hasUi ? kv('screen', 'its own') : null,
        tags ? kv('tags', tags) : null,
        invoke('conversationRow', p),
    ];
    return h('div', { class: 'infobody' }, rows);
}

// An own plug-in's marketplace state: its dot, its word and the reviewer's or the checks' words.
function marketFact(own) {
    const plan = own ? ownPlan(own) : null;
    const st = plan && marketState(plan);
    if (!st) return null;
    const need = needOf(plan);
    const words = need ? (need.reasons && need.reasons.length ? need.reasons.map((r) => r.message || r.id).join(' ') : need.note) : '';
    return h('div', { class: 'infomarket' }, kv('marketplace', h('span', { class: 'dot ' + (st.tone || 'run'), 'aria-hidden': 'true' }), ' ' + st.word),
        words ? h('p', { class: 'quiet', text: plainText(words, 400) }) : null);
}

function editRows(p) {
    if (state.missing) return null;
    const can = !!p.canEdit;
    const changes = changesOf(p.plugin);
    if (V.tab === 'build') return h('div', { class: 'editrows' }, h('button', { type: 'button', class: 'btn', onclick: () => { closeInfo(); toggleEdit(); } }, 'close edit'));
    if (!can) return h('p', { class: 'quiet', text: 'Only its maker can change this plugin.' });
    return h('div', { class: 'editrows' },
        h('button', { type: 'button', class: 'btn', title: changes ? 'open the changes to this plugin with the edit panel' : 'change this plugin: talk to Claude, or fine-tune it by hand', onclick: () => { closeInfo(); toggleEdit(); } }, changes ? 'open changes' : 'edit'),
        changes ? h('p', { class: 'quiet', text: 'You have changes people do not have yet.' }) : null);
}

// ---------------------------------------------------------------------------------------------------
// The edit panel

export function panelClosed() { return !!V.panelClosed; }
export function applyPanel() { document.body.classList.toggle('nopanel', !!V.panelClosed); }
export function publishedShaOf(session) {
    const own = session && ownPublished().find((p) => p.publicId === session.plugin);
    return own ? own.hash : '';
}
export function versionsNow() {
    if (V.starting) return null;
    const p = shownPlugin();
    if (!p) return null;
    const own = mineFor(p);
    if (!own) return null;
    if (!own.changes && V.tab !== 'build') return null;
    return { playing: V.tab === 'build' ? 'changes' : 'published', session: V.session || null, sha: own.hash, name: own.name };
}

export function toggleEdit() {
    editStart('edit pressed');
    if (V.tab === 'build') {
        if (V.panelClosed) { setView({ panelClosed: false }); applyPanel(); showTab(); return; }
        document.body.classList.add('edit-out');
        setTimeout(() => { document.body.classList.remove('edit-out'); setView({ panelClosed: true }); applyPanel(); showTab(); }, motionMs('--m-fast') + 60);
        return;
    }
    const p = shownPlugin();
    if (!p) return;
    if (!signedIn()) { askSignIn(); return; }
    rememberEdit(p.id || p.sha, true);
    invoke('openWorkspace', p);
}

// ---------------------------------------------------------------------------------------------------
// The header

export function renderChrome() {
    document.body.classList.toggle('typed', !!state.appMode);
    const word2 = document.querySelector('#brandBtn .word2');
    if (word2) word2.textContent = state.instrument && !state.standalone ? 'instrument' : '';
    const p = shownPlugin();
    const live = !!p && !V.starting && !(V.tab === 'aiwait' && !V.draftPlays);
    const meter = $('#liveMeter');
    if (meter) meter.hidden = !live;
    const rack = state.rack || {};
    let name, ver = '';
    if (V.tab === 'aiwait' && V.waitName) name = V.waitName;
    else if (V.starting) name = 'new plugin';
    else if (rack.count > 1 && rack.name) name = plainText(rack.name, 60);
    else if (state.missing && !V.session) name = missingName(state.missing) || 'a plugin this project uses';
    else if (p) { name = shownName(p) || plainText(p.name, 60); const e = (state.library || []).find((x) => x.sha === p.sha); ver = versionOf(e || p); }
    else name = 'choose a plugin';
    const nameEl = $('#switcherName');
    if (nameEl && nameEl.textContent !== name) nameEl.textContent = name;
    const verEl = $('#nowVer');
    if (verEl && verEl.textContent !== ver) verEl.textContent = ver;
    const now = $('#nowBtn');
    if (now) {
        now.title = p ? 'details, and edit' : 'choose a plugin';
        now.classList.toggle('on', V.tab === 'plugin' || V.tab === 'edit');
    }
    const addBtn = $('#rackAddBtn');
    if (addBtn) addBtn.hidden = !(V.tab === 'plugin' && p && !(rack.count > 1));
    const draft = $('#draftBtn');
    const vn = versionsNow();
    if (draft) draft.hidden = !(V.tab === 'plugin' && vn && vn.playing === 'published');
    const dev = $('#devChip');
    if (dev) dev.hidden = !state.dev;
    renderRack();
    invoke('renderPresetBar');
    renderUpdateChip();
}

export function renderNav() {
    const nav = $('#navRight');
    if (!nav) return;
    const p = shownPlugin();
    const showEdit = (V.tab === 'build' && V.panelClosed) || (V.tab === 'plugin' && p && p.canEdit && signedIn() && (store.get('editopen') || []).includes(p.id || p.sha));
    patch(nav, [showEdit ? h('button', { type: 'button', class: 'btn small', id: 'navEdit', title: 'open the edit panel again', onclick: toggleEdit }, 'edit') : null]);
    const acct = $('#acctBtn');
    if (acct) {
        const a = state.account || {};
        if (a.signedIn) {
            const handle = plainText(a.handle || a.name || '', 40);
            const letter = (handle || '?').charAt(0).toUpperCase();
            acct.className = 'acct avatar';
            acct.title = '@' + handle;
            acct.setAttribute('aria-label', 'account @' + handle);
            if (acct.textContent !== letter) acct.textContent = letter;
        } else {
            acct.className = 'btn small acct';
            acct.title = '';
            acct.setAttribute('aria-label', 'sign in');
            if (acct.textContent !== 'sign in') acct.textContent = 'sign in';
        }
    }
}

// The hidden bar: "orvekBar" off floats the header over a plug-in's own screen outside the standalone program.
export function barShown() { return !bar.float || bar.open || !!V.sheet || V.tab === 'home' || quick.open || infoOpen || notifOpen(); }
export function openBar() { bar.open = true; barPointerAt = Date.now(); syncBar(); }
export function closeBar() { bar.open = false; syncBar(); }
let barTabT = 0;
let barPointerAt = 0;
function wireBar() {
    const zone = $('#barZone'), cluster = $('#barCluster');
    if (!zone || !cluster) return;
    patch(cluster, [h('button', { type: 'button', class: 'btn small bartab', id: 'barTab', title: 'show the bar', 'aria-label': 'show the bar', onclick: openBar }, h('span', { class: 'chev', 'aria-hidden': 'true' }))]);
    zone.addEventListener('pointerenter', () => { if (bar.float && !barShown()) { clearTimeout(barTabT); document.body.classList.add('bartab'); } });
    zone.addEventListener('pointerleave', () => { clearTimeout(barTabT); barTabT = setTimeout(() => document.body.classList.remove('bartab'), motionMs('--m-swap-in') + 60); });
    document.addEventListener('pointermove', (ev) => { if (ev.target && ev.target.closest && ev.target.closest('.strip,#rackStrip,#barZone')) barPointerAt = Date.now(); }, { passive: true });
    $('#view-plugin')?.addEventListener('pointerdown', () => { if (bar.float && bar.open) closeBar(); });
    window.addEventListener('blur', () => setTimeout(() => { if (bar.float && document.activeElement && document.activeElement.tagName === 'IFRAME') closeBar(); }, 0));
    setInterval(() => {
        const nothingOpen = !V.sheet && !quick.open && !infoOpen && !notifOpen();
        if (bar.float && bar.open && nothingOpen && Date.now() - barPointerAt > 600) bar.open = false;
        syncBar();
    }, 200);
}

export function syncBar() {
    const off = store.get('orvekBar') === 'off';
    const p = shownPlugin();
    if (!V.sheet && V.tab !== 'home') bar.float = off && !state.appMode && !!p && (V.tab === 'plugin' || (V.tab === 'build' && !!V.panelClosed));
    const b = document.body.classList;
    b.toggle('barhide', bar.float);
    b.toggle('barup', bar.float && barShown());
    if (!bar.float || barShown()) b.remove('bartab');
}

// ---------------------------------------------------------------------------------------------------
// Wiring: header buttons and keyboard

function wireHeader() {
    wireBar();
    $('#brandBtn')?.addEventListener('click', () => { if (V.tab === 'home' && backName()) closePanel(); else openQuick(); });
    $('#nowBtn')?.addEventListener('click', (ev) => { ev.stopPropagation(); toggleInfo(); });
    $('#swapBtn')?.addEventListener('click', (ev) => { ev.stopPropagation(); toggleSwitcher(); });
    $('#rackAddBtn')?.addEventListener('click', (ev) => { ev.stopPropagation(); openAddPicker($('#rackAddBtn')); });
    $('#draftBtn')?.addEventListener('click', () => { const v = versionsNow(); if (v && v.session) invoke('resumeSession', v.session); });
    $('#acctBtn')?.addEventListener('click', () => { if (V.sheet === 'account') closeSheet(); else openSheet('account'); });
    for (const id of ['infoPop', 'notifPop', 'quick']) $('#' + id)?.addEventListener('click', (ev) => ev.stopPropagation());
    document.addEventListener('click', () => { closeInfo(); closeNotif(); closeQuick(); });
    $('#main')?.addEventListener('click', (ev) => { if (ev.target === $('#main') || ev.target === $('#scrim')) { if (V.sheet) closeSheet(); else if (V.tab === 'home' && backName()) closePanel(); } });
    window.addEventListener('error', (ev) => reportError(ev.error || ev.message));
    window.addEventListener('unhandledrejection', (ev) => reportError(ev.reason));
}

function reportError(e) {
    const msg = String((e && e.message) || e || '');
    if (/ResizeObserver loop/.test(msg)) return;
    toast('something broke: ' + plainText(msg, 140), true);
}

const FOCUSABLE = 'button,a[href],input,select,textarea,[tabindex]';
function focusables() {
    return [...document.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.getAttribute('tabindex') !== '-1' && !el.closest('[inert],[hidden]') && el.getClientRects().length);
}
const TEXT_INPUT_EXCLUDED = ['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'file', 'color', 'image'];
function typingIn(el) {
    if (!el) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !TEXT_INPUT_EXCLUDED.includes(el.type);
}

function wireKeys() {
    const stopSpace = (ev) => { if ((ev.key === ' ' || ev.code === 'Space') && !typingIn(ev.target)) { ev.preventDefault(); ev.stopPropagation(); } };
    document.addEventListener('keyup', stopSpace, true);
    document.addEventListener('keypress', stopSpace, true);
    document.addEventListener('keydown', (ev) => {
        if (gated()) {
            if (ev.key === 'Escape') hideToast();
            else if (!typingIn(ev.target) && ev.key !== 'Tab' && ev.key !== 'Enter') ev.preventDefault();
            return;
        }
        if (ev.key === ' ' && !typingIn(ev.target)) { ev.preventDefault(); ev.stopPropagation(); return; }
        const mod = ev.ctrlKey || ev.metaKey;
        if (mod && (ev.key === 'z' || ev.key === 'Z') && typingIn(ev.target)) { ev.preventDefault(); document.execCommand(ev.shiftKey ? 'redo' : 'undo'); return; }
        if (mod && (ev.key === 'k' || ev.key === 'K')) { ev.preventDefault(); if (V.tab === 'home' && backName()) closePanel(); else openQuick(); return; }
        if (ev.key === 'Tab') {
            const all = focusables();
            if (!all.length) return;
            if (!ev.shiftKey && document.activeElement === all[all.length - 1]) { ev.preventDefault(); all[0].focus(); }
            else if (ev.shiftKey && document.activeElement === all[0]) { ev.preventDefault(); all[all.length - 1].focus(); }
            return;
        }
        if (ev.key === 'Escape') escape(ev);
    });
    const report = (force) => sendKeyboard(force);
    document.addEventListener('focusin', () => report(false));
    document.addEventListener('focusout', () => setTimeout(() => report(false), 0));
    window.addEventListener('orvek-screen-typing', () => report(false));
    document.addEventListener('pointerdown', (ev) => {
        const t = ev.target && ev.target.closest ? ev.target.closest('input,textarea,[contenteditable]') : null;
        if (t && typingIn(t)) { typingUntil = Date.now() + 600; setTimeout(() => t.focus(), 30); report(true); }
    }, true);
    setInterval(() => report(false), 300);
}

// A button's hover tip would lie over the pop-up hanging under it: it is held while the pop-up is open.
function holdTipsWhileOpen() {
    const hold = (el, open) => {
        for (const t of [el, el.closest && el.closest('.tip')]) {
            if (!t) continue;
            if (open && t.hasAttribute('title')) { t.dataset.tipHeld = t.getAttribute('title'); t.removeAttribute('title'); }
            else if (!open && t.dataset.tipHeld !== undefined) { t.setAttribute('title', t.dataset.tipHeld); delete t.dataset.tipHeld; }
        }
    };
    const popOpeners = '#swapBtn, #rackAddBtn, .rackadd, #nowBtn, #bellBtn, .pick';
    new MutationObserver((changes) => { for (const c of changes) if (c.target.matches(popOpeners)) hold(c.target, c.target.getAttribute('aria-expanded') === 'true'); })
        .observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-expanded'] });
}

function escape(ev) {
    if (notifOpen()) { closeNotif(); ev.preventDefault(); return; }
    if (quick.open) { const a = quick.anchor; closeQuick(); a?.focus(); ev.preventDefault(); return; }
    if (infoOpen) { closeInfo(); ev.preventDefault(); return; }
    if (V.sheet) { closeSheet(); ev.preventDefault(); return; }
    if (V.tab === 'home' && backName()) { closePanel(); ev.preventDefault(); return; }
    if (bar.float && bar.open) { closeBar(); ev.preventDefault(); return; }
    const a = document.activeElement;
    if (V.tab !== 'plugin' && V.tab !== 'build' && !(a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA'))) { leaveToPlugin(); ev.preventDefault(); }
}

function sendKeyboard(force) {
    if (!bridge || !((Number(state.bridge) || 0) >= 17)) return;
    const typing = force || typingIn(document.activeElement) || Date.now() < typingUntil || !!window.__orvekScreenTyping;
    const esc = !gated() && (notifOpen() || quick.open || infoOpen || !!V.sheet || V.tab !== 'plugin' || !($('#modal')?.hidden ?? true));
    const pair = typing + '|' + esc;
    if (pair === keyboardSent) return;
    keyboardSent = pair;
    bridge.call('keyboard', typing, esc).catch(() => {});
}


if (document.getElementById('app')) main();
