// The account: the sign-in screen, the device sign-in, the account sheet, the look, the bell and its list.
import { $, h, patch, toast, store as pageStore, motionMs, onOff, kv, plainText, confirmBox, pop, verCmp } from '../../kit/dom.js';
import { state, model, bridge, setMarket, setAcct, mktBase, signedIn, isOffline, OFFLINE_LINE, pubId, modelReady, hooks, ownPublished, HASH } from '../../core/store.js';
import { landFromNotif, planOf } from '../../services/sharing.js';
import { actBtn, groupErrNode, answered, answerOf } from '../../core/acts.js';
import { V, sheetBar, isBooted, pageAgeMs, closeInfo, closeQuick, openSheet, go, askSignIn } from '../../core/nav.js';
export { askSignIn };
import { invoke } from '../../core/registry.js';
import { SERVICE_PATH, serviceAddress, openService, servicePathOf } from '../../services/addresses.js';
export { SERVICE_PATH, serviceAddress, openService, servicePathOf };
import { windowTakes } from '../../services/rack.js';
import { downloadAndWait } from '../../services/downloads.js';

let signIn = null;
let ownOut = false;
const notif = { supported: null, items: [], unread: 0, open: false };

export const ownSignOut = () => { const o = ownOut; ownOut = false; return o; };
export const notifOpen = () => notif.open;

// ---------------------------------------------------------------------------------------------------
// The look

export function applyLook(look) {
    const want = look === 'dark' ? 'dark' : 'light';
    const root = document.documentElement;
    if (root.dataset.theme !== want) {
        const showing = isBooted() && !document.body.classList.contains('booting') && pageAgeMs() > 1500;
        if (showing) {
            const ms = motionMs('--m-swap-in');
            root.classList.add('lookfade');
            clearTimeout(root.__lookT);
            root.__lookT = setTimeout(() => root.classList.remove('lookfade'), ms + 60);
        }
        root.dataset.theme = want;
    }
    pageStore.set('theme', want);
    pageStore.mirrorTheme(want);
}

// ---------------------------------------------------------------------------------------------------
// The sign-in screen

export function gateView() {
    const acc = state.account || {};
    const base = String((state.settings && state.settings.marketplace) || '').replace(/\/+$/, '');
    const note = acc.pending ? 'checking your account with the server…'
        : acc.outWhy ? 'You were signed out: the password was reset, or this computer was signed out from the website or another computer. Sign in to go on.'
            : state.missing ? 'The plugin in this project is not on this computer. Audio passes through untouched.'
                : state.plugin ? 'The plugin in your project keeps playing. Sign in to see it.' : '';
    return h('div', { class: 'gatebox', id: 'signinGate', role: 'region', 'aria-label': 'sign in' },
        h('div', { class: 'gatemark' }, h('span', { class: 'logomark', 'aria-hidden': 'true' }, h('i'), h('i'), h('i')), h('span', { class: 'word', text: 'orvek' })),
        h('p', { class: 'gateline', text: 'make, share and sell your own plugins. orvek runs them all.' }),
        gateStep(acc, base),
        note ? h('p', { class: 'note gatenote', text: note }) : null);
}

export function gateStep(acc = state.account || {}, base = '') {
    if (signIn) {
        return h('div', { class: 'gatestep', 'data-key': 'wait' },
            h('h2', { class: 'h2', text: 'approve in your browser' }),
            h('p', { text: 'Check that your browser shows this code, then approve.' }),
            h('div', { class: 'gatecode', text: plainText(signIn.code, 16) }),
            h('p', { class: 'quiet', text: 'waiting for you…' }),
            h('div', { class: 'gatebtns' },
                h('button', { type: 'button', class: 'btn', onclick: () => bridge.call('openUrl', signIn && signIn.url).catch(() => {}) }, 'open the page again'),
                h('button', { type: 'button', class: 'btn text', onclick: cancelSignIn }, 'cancel')));
    }
    const can = acc.canSignIn !== false;
    return h('div', { class: 'gatestep', 'data-key': 'idle' },
        actBtn({ key: 'signin:start', group: 'signin', text: 'sign in', verb: 'starting…', cls: 'btn ink big', disabled: !can, run: startSignIn }),
        can ? h('p', { class: 'quiet' }, 'Sign in opens your browser. No account? ',
            h('button', { type: 'button', class: 'btn text', onclick: () => bridge.call('openUrl', base + '/signup').catch(() => {}) }, 'make one here'), '.')
            : h('p', { class: 'quiet', text: 'Sign in needs an https server address.' }));
}


const timeout = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r({ ok: false, timeout: true }), ms))]);

export async function startSignIn() {
    const a = await timeout(bridge.call('authStart'), 20000).catch(() => ({ ok: false }));
    if (a && a.timeout) return { ok: false, error: 'The server did not answer. Try again in a moment.' };
    const r = answerOf(a, 'Could not start sign-in. Try again.');
    if (!r.ok || typeof a.user_code !== 'string') {
        if (/\b5\d\d\b/.test(String(r.error))) return { ok: false, error: 'Something went wrong on our side. Try again in a moment.' };
        return { ok: false, error: r.ok ? 'Could not start sign-in. Try again.' : r.error };
    }
    signIn = { code: a.user_code, url: a.url, id: Date.now(), errors: 0 };
    invoke('renderGate', false);
    pollSignIn(signIn);
    return { ok: true };
}

function endSignIn(words, isError) {
    signIn = null;
    if (words) toast(words, isError);
    invoke('renderGate', false);
}

export function pollSignIn(s) {
    setTimeout(async () => {
        if (signIn !== s) return;
        const a = await bridge.call('authPoll').catch(() => null);
        if (signIn !== s) return;
        const st = a && a.status;
        if (st === 'approved') return endSignIn('signed in', false);
        if (st === 'denied') return endSignIn('Sign-in was cancelled on the website.', true);
        if (st === 'expired') return endSignIn('That code expired. Start again.', true);
        if (!a || st === 'error') { s.errors++; if (s.errors > 4) return endSignIn('Lost contact with the server. Start again.', true); }
        pollSignIn(s);
    }, 3300);
}

function cancelSignIn() { signIn = null; bridge.call('authCancel').catch(() => {}); invoke('renderGate', false); }

export async function signOutNow() { ownOut = true; await bridge.call('signOut', ''); toast('signed out'); return { ok: true }; }
export async function removeComputer() {
    const yes = await confirmBox({ title: 'Remove this computer?', body: 'This signs you out and removes your account\'s plugins from this computer. They sync again at your next sign-in.', ok: 'remove', danger: true });
    if (!yes) return { ok: true };
    ownOut = true;
    await bridge.call('signOut', 'remove');
    toast('This computer was removed');
    return { ok: true };
}

export function accountChanged() {
    setMarket({ loaded: false, loading: false, ok: false, error: '', plugins: [], base: '' });
    setAcct({ loaded: false, loading: false, items: [] });
    Object.assign(notif, { items: [], unread: 0, history: [], fromModel: [], invites: [], fetched: null, gone: new Set(), fresh: new Set(), taken: new Set() });
    goneUnreadCount = 0;
    historyAsked = false;
    arrivals.clear();
    bridge?.call('model', true).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------
// The account sheet

const MB = (b) => (Math.max(0, Number(b) || 0) / 1048576).toFixed(1).replace(/\.0$/, '') + ' MB';
const exported = { asked: 0, answer: null, why: false };

function askExported() {
    if (!((Number(state.bridge) || 0) >= 30) || Date.now() - exported.asked < 5000) return;
    exported.asked = Date.now();
    bridge.call('exportedSounds').then((a) => { if (a && typeof a === 'object') { exported.answer = a; if (V.sheet === 'account') renderAccount(); } }).catch(() => {});
}
const exportedAnswer = (a) => { if (answered(a)) { exported.answer = a; return { ok: true }; } return { ok: false, error: (a && a.error) || 'That did not work. Try again.' }; };

export function renderAccount() {
    const view = $('#view-account');
    if (!view) return;
    askExported();
    const a = state.account || {};
    const settings = state.settings || {};
    const base = mktBase();
    const handle = plainText(a.handle || '', 40);
    const look = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
    const storage = model && model.quota && model.quota.storage && typeof model.quota.storage === 'object' ? model.quota.storage : null;
    const used = storage ? Math.max(0, Number(storage.used) || 0) : 0, allowed = storage ? Math.max(0, Number(storage.allowed) || 0) : 0;
    const screen = state.screen && typeof state.screen === 'object' ? state.screen : {};
    const notice = screen.notice && typeof screen.notice === 'object' ? screen.notice : null;
    // Newer than this app, compared part by part.
    const latest = notice && /^\d{1,6}\.\d{1,6}\.\d{1,6}$/.test(String(notice.latest || '')) && (!state.app || verCmp(String(notice.latest), String(state.app)) > 0) ? String(notice.latest) : '';
    const sw = (id, label, on, set) => onOff(id, label, on, set);
    const ex = exported.answer;
    const exFiles = ex && Number(ex.files) > 0;
    const panel = (key, title, ...rows) => h('section', { class: 'acctpanel', 'data-key': 'ap:' + key }, h('h3', { class: 'acctpanelhead', text: title }), rows);
    patch(view, [h('div', { class: 'sheetbox', id: 'accountBox', 'data-patch': '' },
        sheetBar('account'),
        panel('you', 'you',
            h('div', { class: 'acctyou' }, h('span', { class: 'acct avatar big', 'aria-hidden': 'true', text: ([...handle][0] || '?').toUpperCase() }), h('b', { text: '@' + handle }),
                actBtn({ key: 'account:signout', group: 'account', text: 'sign out', verb: 'signing out…', run: signOutNow })),
            h('p', { class: 'quiet' }, 'Signing out keeps your plugins playing in your projects on this computer. ',
                actBtn({ key: 'account:remove', group: 'account', text: 'remove this computer', cls: 'btn text', run: removeComputer }))),
        storage ? panel('plugins', 'plugins', kv('storage', MB(used) + ' of ' + MB(allowed)),
            allowed > 0 && used >= allowed * 0.8 ? h('p', { class: 'quiet', text: 'Need more? More storage is coming' }) : null) : null,
        panel('look', 'look',
            kv('colours', h('div', { class: 'seg', 'data-seg': 'look', role: 'radiogroup', 'aria-label': 'look' }, ['light', 'dark'].map((w) => h('button', {
                type: 'button', class: look === w ? 'on' : '', 'aria-checked': String(look === w), role: 'radio',
                onclick: () => { applyLook(w); bridge.call('setSetting', 'look', w).catch(() => {}); renderAccount(); },
            }, w)))),
            h('p', { class: 'quiet', text: 'Light vs dark mode. Does not affect individual plugin UIs.' }),
            state.appMode ? null : kv('orvek bar', sw('barSwitch', 'orvek bar', pageStore.get('orvekBar') !== 'off', (on) => { pageStore.set('orvekBar', on ? null : 'off'); toast('orvek bar ' + (on ? 'on' : 'off')); renderAccount(); })),
            state.appMode ? null : h('p', { class: 'quiet', text: pageStore.get('orvekBar') !== 'off' ? 'The orvek header shows on a plugin\'s screen. Turn it off to give the plugin the whole window.' : 'The orvek header on a plugin\'s screen is hidden. Move the pointer to the top of the window and click the tab to bring it back.' })),
        panel('privacy', 'privacy',
            kv('usage numbers', sw('usageSwitch', 'usage numbers', settings.usage !== false && settings.usage !== 'off', (on) => { bridge.call('setSetting', 'usage', on ? 'on' : 'off').catch(() => {}); toast('usage numbers ' + (on ? 'on' : 'off')); })),
            h('p', { class: 'quiet', text: 'Counts of what happens in the app. Never what you type or your plugins.' }),
            kv('error reports', sw('errorsSwitch', 'error reports', settings.errors !== false && settings.errors !== 'off', (on) => { bridge.call('setSetting', 'errors', on ? 'on' : 'off').catch(() => {}); toast('error reports ' + (on ? 'on' : 'off')); })),
            h('p', { class: 'quiet', text: 'When something breaks, the kind of error and the app, Linux and DAW versions.' }),
            base ? h('button', { type: 'button', class: 'btn text', onclick: () => openService('/privacy') }, 'what is counted') : null),
        panel('trouble', 'troubleshooting',
            kv('safe mode', sw('safeSwitch', 'safe mode', !!screen.safe, (on) => { bridge.call('setSetting', 'uiSafeMode', on ? 'on' : '').catch(() => {}); toast(on ? 'safe mode on from the next window' : 'safe mode off from the next window'); })),
            h('p', { class: 'quiet', text: 'Use the built-in screen if an update misbehaves. It applies to the next window.' })),
        panel('app', 'app',
            kv('version', plainText(String(state.app || ''), 20)),
            kv('screens', screen.ui ? plainText(String(screen.ui), 20) + ' (update)' : plainText(String(screen.embedded || ''), 20) + ' (built in)'),
            ex ? kv(h('span', {}, 'exported sounds ', h('button', { type: 'button', class: 'btn icon helpmark', 'aria-label': 'what are exported sounds?', 'aria-expanded': String(exported.why), onclick: () => { exported.why = !exported.why; renderAccount(); } }, '?')),
                exFiles ? MB(ex.bytes) : 'none',
                exFiles ? actBtn({ key: 'account:exshow', group: 'exported', text: 'show folder', verb: 'opening…', cls: 'btn text', run: () => bridge.call('exportedSounds', 'show').then(exportedAnswer) }) : null,
                exFiles ? actBtn({ key: 'account:exclear', group: 'exported', text: 'clear', verb: 'clearing…', cls: 'btn text', run: async () => {
                    if (!(await confirmBox({ title: 'clear exported sounds?', body: 'Projects that use these files will lose them.', ok: 'clear', danger: true }))) return { ok: true };
                    return bridge.call('exportedSounds', 'clear').then(exportedAnswer);
                } }) : null) : null,
            ex && exported.why ? h('p', { class: 'quiet', text: 'Sounds you dragged out of a plugin. Your DAW projects use these files, so clear them only if you no longer need them.' }) : null,
            latest && base ? h('p', { class: 'note' }, 'Version ' + latest + ' is out.' + (notice.notes ? ' ' + plainText(notice.notes, 300) : '') + ' ',
                h('button', { type: 'button', class: 'btn text', onclick: () => openService('/download#' + latest) }, 'get it')) : null))]);
}

// ---------------------------------------------------------------------------------------------------
// The bell and notifications

const NOTE_MAX = 60;
const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');

// A notification in the only shape the page draws; null when it is none.
export function cleanNote(n) {
    if (!n || typeof n !== 'object') return null;
    const id = Number(n.id);
    if (!Number.isInteger(id) || id <= 0) return null;
    const p = n.plugin && typeof n.plugin === 'object' ? n.plugin : null;
    const url = servicePathOf(n.url);
    return {
        id, at: Number.isFinite(Number(n.at)) ? Number(n.at) : 0, kind: str(n.kind, 40), subject: str(n.subject, 160),
        body: str(n.body, 3000).split('\n').map((l) => [...l].slice(0, 400).join('')).join('\n'),
        plugin: p ? { publicId: pubId(p.publicId), name: str(p.name, 80), handle: str(p.handle, 60), slug: str(p.slug, 80) } : null,
        url, read: !!n.read,
    };
}
const cleanList = (list) => (Array.isArray(list) ? list.map(cleanNote).filter(Boolean) : []);

notif.history = [];
notif.fresh = new Set();
notif.gone = new Set();
notif.fetched = null;
notif.fromModel = [];
notif.invites = [];

export function notifFromModel(m) {
    const n = m && m.notifications && typeof m.notifications === 'object' ? m.notifications : null;
    if (!n) return;
    notif.supported = n.supported ?? notif.supported;
    notif.unread = Math.min(999, Math.max(0, Math.trunc(Number(n.unread)) || 0));
    notif.fromModel = cleanList(n.items);
    mergeNotifs();
    if (notif.open) renderNotif();
    bringAcceptedHere();
    notifPoll('model');
}

export function mergeNotifs() {
    const byId = new Map();
    const removed = new Set();
    for (const x of notif.fromModel) if (!x.kind) removed.add(x.id);
    const f = notif.fetched;
    const held = new Set(notif.history.map((x) => x.id));
    for (const x of notif.history) byId.set(x.id, x);
    for (const x of notif.fromModel) if (x.kind) {
        if (f && x.id >= f.low && x.id <= f.high && !held.has(x.id)) continue;
        byId.set(x.id, { ...(byId.get(x.id) || {}), ...x });
    }
    notif.items = [...byId.values()].filter((x) => x.kind && !removed.has(x.id) && !notif.gone.has(x.id)).sort((a, b) => b.id - a.id).slice(0, NOTE_MAX);
    return notif.items;
}

let goneUnreadCount = 0;
const unreadShown = () => Math.max(0, notif.unread - goneUnreadCount);

let bellWired = false;
export function renderBell() {
    const btn = $('#bellBtn');
    if (btn && !bellWired) { bellWired = true; btn.addEventListener('click', (ev) => { ev.stopPropagation(); toggleNotif(); }); }
    if (btn) btn.hidden = !(signedIn() && notif.supported !== false && notif.supported !== null);
    const n = unreadShown();
    const dot = $('#bellDot');
    if (dot) { dot.hidden = !n; dot.textContent = n > 9 ? '9+' : n ? String(n) : ''; }
    if (btn) btn.title = n ? n + ' new notification' + (n === 1 ? '' : 's') : 'notifications';
}

export function toggleNotif() { if (notif.open) closeNotif(); else openList(); }
export function closeNotif() {
    if (!notif.open) return;
    notif.open = false;
    notif.fresh = new Set();
    const p = $('#notifPop');
    if (p) pop(p, false);
    $('#bellBtn')?.setAttribute('aria-expanded', 'false');
}

function openList() {
    closeInfo(); closeQuick();
    notif.open = true;
    notif.fresh = new Set(notif.items.filter((x) => !x.read).map((x) => x.id));
    renderNotif();
    const p = $('#notifPop');
    if (p) pop(p, true);
    $('#bellBtn')?.setAttribute('aria-expanded', 'true');
    loadNotifHistory().then(() => {
        const ids = notif.items.filter((x) => !x.read).map((x) => x.id).slice(0, 200);
        for (const x of notif.items) if (!x.read) notif.fresh.add(x.id);
        if (ids.length) {
            bridge.call('notificationsRead', JSON.stringify({ ids })).catch(() => {});
            for (const x of notif.items) x.read = true;
            for (const x of notif.history) x.read = true;
        }
        notif.unread = 0;
        renderBell();
        renderNotif();
    });
    loadInvites().then(() => { if (notif.open) renderNotif(); });
}

export async function loadNotifHistory() {
    const a = await bridge.call('notifications', 0, 30).catch(() => null);
    const list = a && typeof a === 'object' ? (Array.isArray(a.items) ? a.items : Array.isArray(a.notifications) ? a.notifications : null) : null;
    if (!list) return notif.items;
    notif.history = cleanList(list.slice(0, 100));
    const ids = notif.history.map((x) => x.id);
    notif.fetched = ids.length ? { low: Math.min(...ids), high: Math.max(...ids) } : null;
    return mergeNotifs();
}

// Reads the service's newest page of notifications: once when the model says they are supported, and
// again whenever asked while the list is open. The native side sends no nudge of its own yet.
let historyAsked = false;
export function notifPoll(why = '') {
    if (!signedIn() || notif.supported !== true) return Promise.resolve(false);
    if (why === 'model' && (historyAsked || notif.open)) return Promise.resolve(false);
    historyAsked = true;
    return loadNotifHistory().then(() => { renderBell(); if (notif.open) renderNotif(); bringAcceptedHere(); return true; }, () => false);
}

async function clearNotes(list, all = false) {
    const ids = list.map((x) => x.id);
    const unread = list.filter((x) => !x.read).length;
    for (const id of ids) notif.gone.add(id);
    goneUnreadCount += unread;
    mergeNotifs(); renderNotif(); renderBell();
    const a = await bridge.call('siteApi', 'POST', '/api/notifications/clear', JSON.stringify(all ? { all: true } : { ids })).catch(() => null);
    if (!answered(a)) {
        for (const id of ids) notif.gone.delete(id);
        goneUnreadCount = Math.max(0, goneUnreadCount - unread);
        mergeNotifs(); renderNotif(); renderBell();
        toast(ids.length > 1 ? 'Could not clear them. Try again.' : 'Could not clear it. Try again.', true);
    }
}

export function clearUpdateNotes(id) {
    const list = notif.items.filter((x) => (x.kind === 'update_available' || x.kind === 'update_fixes') && x.plugin && x.plugin.publicId === id && id);
    if (list.length) clearNotes(list);
}

// The notification rows load once the page is ready, or with the first look at them.
let noteRows = null;
export const loadNotes = () => import('./notes.js').then((m) => { noteRows = m; return m; });

export function renderNotif() {
    const el = $('#notifPop');
    if (!el || !notif.open) return;
    if (!noteRows) { loadNotes().then(renderNotif); return; }
    const invites = notif.invites.slice(0, 50);
    const rows = noteRows.noteJoin(notif.items, invites, [...notif.taken]).slice(0, 40);
    const head = h('div', { class: 'notehead' }, h('b', { text: 'notifications' }),
        notif.items.length ? h('button', { type: 'button', class: 'btn text', onclick: () => clearNotes(notif.items.slice(), true) }, 'clear all') : null,
        serviceAddress('/account/notifications') ? h('button', { type: 'button', class: 'btn text', onclick: () => openService('/account/notifications') }, 'see all on the website') : null);
    const list = rows.map((n) => noteRows.noteRow(n, {
        open: openNotif, clear: (x) => clearNotes([x]), clearable: !n.invite,
        actions: n.invite && !notif.taken.has(n.invite.plugin) ? [
            actBtn({ key: 'inv:accept:' + n.invite.plugin, group: 'inv', text: 'accept', verb: 'accepting…', net: true, run: () => answerInvite(n.invite, 'accept') }),
            actBtn({ key: 'inv:decline:' + n.invite.plugin, group: 'inv', text: 'decline', verb: 'declining…', cls: 'btn text', net: true, run: () => answerInvite(n.invite, 'decline') }),
        ] : null,
    }));
    patch(el, [head, h('div', { class: 'notes', id: 'notifPop-rows', 'data-patch': '' }, list.length ? list : [h('p', { class: 'quiet', text: 'Nothing yet. Reviews and news about your plugins show up here.' })]), groupErrNode('inv')], { grow: true });
    for (const row of el.querySelectorAll('.noterow')) {
        const id = Number(String(row.getAttribute('data-key') || '').slice(2));
        if (notif.fresh.has(id)) row.classList.add('fresh');
    }
    if (isOffline() && invites.length) el.appendChild(h('p', { class: 'note', text: OFFLINE_LINE }));
}

// A notification's target: the account sheet, a page of the service, or a plug-in here.
export function openNotif(n, target) {
    closeNotif();
    const t = target || noteRows.noteTarget(n);
    if (!t) { if (n && n.url) openService(n.url); return; }
    if (t.to === 'account') { openSheet('account'); return; }
    if (t.to === 'review') { openService(t.path); return; }
    if (t.to === 'drafts') { go({ tab: 'home', section: 'plugins' }); return; }
    const hereSha = () => { const e = (state.library || []).find((x) => x && x.plugin === t.plugin); return e ? e.sha : ''; };
    const own = ownPublished().find((o) => o.publicId === t.plugin);
    if (own) {
        landFromNotif(n, planOf(own), { here: hereSha, download: downloadAndWait, open: (sha) => invoke('showInList', sha), flash: () => invoke('flashRow', t.plugin) });
        return;
    }
    if (hereSha()) { invoke('showInList', hereSha()); return; }
    const part = (x) => typeof x === 'string' && /^[A-Za-z0-9_-]/.test(x);
    if (part(t.handle) && part(t.slug)) openService('/plugins/' + t.handle + '/' + t.slug);
    else openService('/l/' + t.plugin);
}

export function bouncesFromNotifs() {
    const seen = Number(pageStore.get('bounceSeen')) || 0;
    return notif.items.filter((x) => x.kind === 'bounced' && x.id > seen && x.plugin && x.plugin.publicId).sort((a, b) => a.id - b.id).map((x) => ({
        id: x.id, plugin: x.plugin.publicId, error: x.subject, reasons: x.body.split('\n').map((l) => l.trim()).filter(Boolean).slice(0, 12),
    }));
}

const INVITE_ID = /^[a-z0-9]{6,20}$/;
export async function loadInvites() {
    const a = await bridge.call('siteApi', 'GET', '/api/invites', '').catch(() => null);
    const data = answered(a) ? a.data : null;
    const list = data && Array.isArray(data.invites) ? data.invites : Array.isArray(data) ? data : [];
    notif.invites = list.filter((i) => i && INVITE_ID.test(String(i.plugin || ''))).slice(0, 50).map((i) => ({
        plugin: String(i.plugin), name: str(i.name, 80) || 'a plugin', from: str(i.from, 60), created: Number(i.created) || 0, note: Number(i.note) || 0,
    }));
    return notif.invites;
}
notif.taken = new Set();
async function answerInvite(inv, action) {
    const a = await bridge.call('siteApi', 'POST', '/api/invites/' + inv.plugin, JSON.stringify({ action })).catch((e) => ({ ok: false, error: e && e.message }));
    const r = answerOf(a, 'no answer');
    if (!r.ok) {
        if (r.status === 404) { notif.invites = notif.invites.filter((x) => x.plugin !== inv.plugin); renderNotif(); return { ok: false, error: 'This invite is gone' }; }
        return { ok: false, error: 'could not answer it: ' + plainText(r.error, 200) };
    }
    if (action === 'accept') { notif.taken.add(inv.plugin); bridge.call('syncNow', true).catch(() => {}); bringInvite(inv, a); }
    else {
        notif.invites = notif.invites.filter((x) => x.plugin !== inv.plugin);
        for (const x of notif.items) if (x.kind === 'invited' && x.plugin && x.plugin.publicId === inv.plugin) notif.gone.add(x.id);
        mergeNotifs();
    }
    renderNotif();
    return { ok: true };
}
// Plug-ins of invites accepted elsewhere come here by themselves, one at a time and never offline.
// A failure waits 1, 2, 4, 8 minutes; after four the person adds it from my plugins.
const bringing = { busy: false, tries: new Map() };
export async function bringAcceptedHere(now = Date.now()) {
    if (bringing.busy || !signedIn() || isOffline() || !modelReady() || !pageStore.account()) return;
    let from = Number(pageStore.get('inviteWatchFrom'));
    if (!Number.isFinite(from) || from <= 0) { from = Math.floor(now / 1000) - 2 * 86400; pageStore.set('inviteWatchFrom', from); }
    const got = () => { const g = pageStore.get('invitesGot'); return Array.isArray(g) ? g : []; };
    const remember = (id) => pageStore.set('invitesGot', [...got().filter((x) => x !== id), id].slice(-300));
    const plugins = Array.isArray(model.plugins) ? model.plugins : [];
    for (const n of notif.items) {
        const id = n.kind === 'invite_accepted' && n.at >= from && n.plugin ? n.plugin.publicId : '';
        if (!id || got().includes(id)) continue;
        const p = plugins.find((x) => x && x.publicId === id);
        const rel = p && p.release && p.release.current;
        if (!rel || !HASH.test(rel.hash || '') || !windowTakes(String(p.type || ''))) continue;
        if ((state.library || []).some((e) => e && (e.sha === rel.hash || e.plugin === id))) { remember(id); continue; }
        const t = bringing.tries.get(id) || { fails: 0, until: 0 };
        if (t.fails >= 4 || now < t.until) continue;
        bringing.busy = true;
        const a = await downloadAndWait(rel.hash).catch(() => ({ ok: false }));
        bringing.busy = false;
        if (a.ok) { remember(id); bringing.tries.delete(id); continue; }
        const busy = /another download/i.test(String(a.error || ''));
        bringing.tries.set(id, { fails: t.fails + (busy ? 0 : 1), until: Date.now() + 60000 * 2 ** t.fails });
        return;
    }
}

// Plug-ins coming here after an invite accepted here: their release from the answer, else from the
// account model once it lists it; then the download, tried again while another download runs.
const arrivals = new Map(); // plug-in id → {name, sha, type, state getting | here | failed}
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
function releaseIn(d) {
    const r = d && typeof d === 'object' ? (d.release && typeof d.release === 'object' ? d.release : d) : null;
    const hash = r && (r.hash || r.sha);
    return HASH.test(String(hash || '')) ? { hash, type: str(r.type || d.type, 20), name: str(r.name || d.name, 80) } : null;
}
function releaseOfModel(id) {
    const p = (Array.isArray(model.plugins) ? model.plugins : []).find((x) => x && x.publicId === id);
    const r = p && p.release && p.release.current;
    return r && HASH.test(String(r.hash || '')) ? { hash: r.hash, type: str(p.type, 20), name: str(p.name, 80) } : null;
}
export async function bringInvite(inv, answer) {
    const id = inv.plugin;
    const a = { name: inv.name, sha: '', type: '', state: 'getting' };
    arrivals.set(id, a);
    let rel = releaseIn(answer && answer.data);
    for (let i = 0; !rel && i < 60; i++) {
        await tick(500);
        if (arrivals.get(id) !== a) return;
        if (i % 10 === 9) bridge.call('model', true).catch(() => {});
        rel = releaseOfModel(id);
    }
    if (!rel) { a.state = 'failed'; hooks.repaint(); return; }
    Object.assign(a, { sha: rel.hash, type: rel.type, name: rel.name || a.name });
    await fetchArrival(id);
}
async function fetchArrival(id) {
    const a = arrivals.get(id);
    if (!a) return { ok: true };
    a.state = 'getting';
    hooks.repaint();
    let r = (state.library || []).some((e) => e && e.sha === a.sha) ? { ok: true } : null;
    for (let i = 0; !r && i < 4; i++) {
        const t = await downloadAndWait(a.sha).catch(() => ({ ok: false }));
        if (t.ok || !/another download/i.test(String(t.error || '')) || i === 3) r = t;
        else await tick(1500);
    }
    if (arrivals.get(id) !== a) return r;
    a.state = r.ok ? 'here' : 'failed';
    if (r.ok) {
        const got = pageStore.get('invitesGot');
        pageStore.set('invitesGot', [...(Array.isArray(got) ? got : []).filter((x) => x !== id), id].slice(-300));
        setTimeout(() => { if (arrivals.get(id) === a) { arrivals.delete(id); hooks.repaint(); } }, 30000);
        if (bannerCovered()) toast(a.name + ' is in your plugins', false, windowTakes(a.type) ? { label: 'open plugin', run: () => invoke('showInList', a.sha) } : null);
    }
    hooks.repaint();
    return r.ok ? { ok: true } : { ok: false, error: 'Could not download ' + a.name + '. Check your connection and try again.' };
}
const bannerCovered = () => !!V.sheet || V.tab === 'home' || !signedIn() || !!document.querySelector('#modal:not([hidden])');

// The banner's lines of the arrivals.
export function arrivalRows() {
    const close = (id) => h('button', { type: 'button', class: 'btn text', title: 'close this line', onclick: () => { arrivals.delete(id); hooks.repaint(); } }, 'close');
    const rows = [];
    for (const [id, a] of arrivals) {
        if (a.state === 'here') {
            rows.push(h('div', { class: 'bannerline', 'data-key': 'arr:' + id }, h('span', { class: 'bannertext', text: a.name + ' is in your plugins' }),
                windowTakes(a.type) ? h('button', { type: 'button', class: 'btn', onclick: () => { arrivals.delete(id); invoke('showInList', a.sha); } }, 'open plugin') : null, close(id)));
        } else if (a.state === 'failed') {
            rows.push(h('div', { class: 'bannerline', 'data-key': 'arr:' + id }, h('span', { class: 'bannertext', text: 'Could not download ' + a.name + '. Check your connection and try again.' }),
                a.sha ? actBtn({ key: 'arr:' + id, group: 'arr', text: 'retry', verb: 'downloading…', net: true, run: () => fetchArrival(id) }) : null, close(id)));
        }
    }
    return rows;
}
export const notifState = () => notif;


// The slim banner over the page: the app update line, the invitation arrivals, then the publish jobs'
// lines (the first and the last are the finish feature's), newest lines arriving with a motion.
export function renderBanner() {
    const el = $('#banner');
    if (!el) return;
    const lines = [...(invoke('bannerTop') || []), ...arrivalRows(), ...(invoke('bannerLines') || [])];
    for (const l of lines) if (!el.querySelector('[data-key="' + l.getAttribute('data-key') + '"]')) l.classList.add('arrive');
    patch(el, lines);
    el.hidden = !lines.length;
}
