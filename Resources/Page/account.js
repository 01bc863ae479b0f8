// The account: the sign-in screen, the device sign-in, the account sheet, the look, the bell.
import { $, h, patch, toast, store as pageStore, motionMs, onOff, kv, plainText, confirmBox } from './dom.js';
import { state, bridge, setMarket, setAcct } from './store.js';
import { actBtn } from './acts.js';
import { sheetBar, renderGate, isBooted, pageAgeMs } from './app.js';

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

export function askSignIn() { renderGate(true); }

const timeout = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r({ ok: false, timeout: true }), ms))]);

export async function startSignIn() {
    const a = await timeout(bridge.call('authStart'), 20000).catch(() => ({ ok: false }));
    if (a && a.timeout) return { ok: false, error: 'The server did not answer. Try again in a moment.' };
    if (!a || !a.ok || typeof a.user_code !== 'string') {
        if (a && /\b5\d\d\b/.test(String(a.error || ''))) return { ok: false, error: 'Something went wrong on our side. Try again in a moment.' };
        return { ok: false, error: (a && a.error) || 'Could not start sign-in. Try again.' };
    }
    signIn = { code: a.user_code, url: a.url, id: Date.now(), errors: 0 };
    renderGate(false);
    pollSignIn(signIn);
    return { ok: true };
}

function endSignIn(words, isError) {
    signIn = null;
    if (words) toast(words, isError);
    renderGate(false);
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

function cancelSignIn() { signIn = null; bridge.call('authCancel').catch(() => {}); renderGate(false); }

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
    notif.items = []; notif.unread = 0;
    bridge?.call('model', true).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------
// The account sheet

export function renderAccount() {
    const view = $('#view-account');
    if (!view) return;
    const a = state.account || {};
    const look = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
    patch(view, [h('div', { class: 'sheetbox', id: 'accountBox', 'data-patch': '' },
        sheetBar('account'),
        kv('signed in as', '@' + plainText(a.handle || '', 40)),
        kv('look', h('div', { class: 'seg', 'data-seg': 'look', role: 'radiogroup', 'aria-label': 'look' }, ['light', 'dark'].map((w) => h('button', {
            type: 'button', class: look === w ? 'on' : '', 'aria-checked': String(look === w), role: 'radio',
            onclick: () => { applyLook(w); bridge.call('setSetting', 'look', w).catch(() => {}); renderAccount(); },
        }, w)))),
        kv('header bar', onOff('barSwitch', 'header bar over a plugin screen', pageStore.get('orvekBar') !== 'off', (on) => pageStore.set('orvekBar', on ? null : 'off'))),
        kv('app', 'orvek ' + plainText(String(state.app || ''), 20)),
        h('div', { class: 'sheetacts' },
            actBtn({ key: 'account:signout', group: 'account', text: 'sign out', verb: 'signing out…', run: signOutNow }),
            actBtn({ key: 'account:remove', group: 'account', text: 'remove this computer', cls: 'btn text', run: removeComputer })))]);
}

// ---------------------------------------------------------------------------------------------------
// The bell and notifications (the list comes with its own part)

export function notifFromModel(m) {
    const n = m && m.notifications && typeof m.notifications === 'object' ? m.notifications : null;
    if (!n) return;
    notif.supported = n.supported ?? notif.supported;
    notif.unread = Math.min(999, Math.max(0, Number(n.unread) || 0));
}
export function renderBell() {
    const dot = $('#bellDot');
    if (dot) { dot.hidden = !notif.unread; dot.textContent = notif.unread > 9 ? '9+' : notif.unread ? String(notif.unread) : ''; }
}
export function toggleNotif() { notif.open = !notif.open; }
export function closeNotif() { notif.open = false; const p = $('#notifPop'); if (p) p.hidden = true; }
export function renderNotif() {}
export function openNotif() {}
export function mergeNotifs() {}
export function loadNotifHistory() {}
export function notifPoll() {}
export function clearUpdateNotes() {}
export function bouncesFromNotifs() { return []; }
export function loadInvites() { return Promise.resolve([]); }
export function bringAcceptedHere() {}
export function arrivalRows() { return []; }
