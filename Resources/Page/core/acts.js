// The one way to run anything that calls the native side or the service: one call at a time per key
// and group, a spinner and a verb on the button, the refusal kept beside the control; and the one way
// to read an answer.
import { h, plainText, toast } from '../kit/dom.js';
import { OFFLINE_LINE, hooks, isOffline, signedIn } from './store.js';

// Answers of native calls, of the service relay and of actions, read one way everywhere: success only
// for an object (not a list) that does not say `ok: false`. A missing or malformed answer (nothing,
// null, a number, a text, true) is a failure, never a success.
export const FAILED = 'That did not work. Try again.';

// {ok: true, ...the answer} or {ok: false, error, ...the answer}; `error` is the answer's own words,
// else the service's (data.error), else `fallback`.
export function answerOf(a, fallback = FAILED) {
    if (!a || typeof a !== 'object' || Array.isArray(a)) return { ok: false, error: fallback, missing: true };
    if (a.ok === false) {
        const words = a.error || (a.data && typeof a.data === 'object' && a.data.error) || fallback;
        return { ...a, error: typeof words === 'string' && words ? words : fallback };
    }
    return a.ok === true ? a : { ...a, ok: true };
}

export const answered = (a) => answerOf(a).ok;

// Commands that answer a text (the rack, a slot's release, a restart): empty words are done, other
// words are the refusal. An object refusal (sign in first, not in this version) reads as above;
// anything else (nothing, true, a number, an object that does not refuse) is a failure.
export function textAnswerOf(t, fallback = FAILED) {
    if (t === '') return { ok: true };
    if (typeof t === 'string') return { ok: false, error: t };
    if (t && typeof t === 'object' && !Array.isArray(t) && t.ok === false) return answerOf(t, fallback);
    return { ok: false, error: fallback, missing: true };
}

// Commands that answer true or false (selecting a slot): only true is done.
export function flagAnswerOf(t, fallback = FAILED) {
    if (t === true) return { ok: true };
    if (t && typeof t === 'object' && !Array.isArray(t) && t.ok === false) return answerOf(t, fallback);
    return { ok: false, error: fallback, missing: t !== false };
}

// A native call's promise read by one of the above; a thrown call is a failure with its own words.
export const answerFrom = (call, read = answerOf, fallback = FAILED) =>
    Promise.resolve(call).then((a) => read(a, fallback), (e) => ({ ok: false, error: (e && typeof e.message === 'string' && e.message) || fallback }));
export const textAnswer = (call, fallback) => answerFrom(call, textAnswerOf, fallback);
export const flagAnswer = (call, fallback) => answerFrom(call, flagAnswerOf, fallback);

// ---------------------------------------------------------------------------------------------------
// Acts

export const acts = new Map();
export const actErrs = new Map();

const FIELD_ACTIONS = new Set(['name', 'rename', 'invite', 'keypaste', 'keysave']);
export const fieldKey = (key) => FIELD_ACTIONS.has(String(key).split(':').slice(1).join(':'));
export const groupBusy = (group) => [...acts.values()].some((a) => a.group === group);

export function errWords(error) {
    let t = plainText(error || '', 300);
    if (!signedIn() && /did not come signed from the marketplace/i.test(t)) return 'sign in to get plugins from the marketplace';
    if (/could not reach the server/i.test(t)) return OFFLINE_LINE;
    const m = /could not connect(.*)$/i.exec(t);
    if (m && !/claude code|codex/i.test(m[1])) return OFFLINE_LINE;
    return t;
}

export async function act(key, group, run, verb = 'working…') {
    if (acts.has(key) || groupBusy(group)) return undefined;
    acts.set(key, { group, verb });
    for (const k of [...actErrs.keys()]) if (k === key || k.split(':')[0] === group) actErrs.delete(k);
    paintActs();
    let answer;
    try { answer = answerOf(await run()); } catch (e) { answer = answerOf({ ok: false, error: e && e.message }); }
    acts.delete(key);
    if (!answer.ok) {
        const words = errWords(answer.error);
        actErrs.set(key, words);
        if (!fieldKey(key)) toast(words, true);
    }
    hooks.repaint();
    paintActs();
    return answer;
}

export function actBtn({ key, group, text, verb = 'working…', cls = 'btn', title = '', id, disabled = false, pre = null, net = false, run } = {}) {
    const running = acts.has(key) || groupBusy(group);
    const off = net && isOffline();
    const b = h('button', {
        type: 'button', class: cls, id, title: off ? OFFLINE_LINE : title || null, 'data-act': key, 'data-group': group,
        'data-off': disabled ? '1' : null, 'data-verb': verb, 'data-net': net ? '1' : null, 'data-title': title || null, 'data-text': text,
        disabled: running || disabled || off,
        onclick: async () => { if (pre && (await pre()) === false) return; act(key, group, run, verb); },
    }, running && acts.has(key) ? [spinner(), ' ' + verb] : text);
    return b;
}

const spinner = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });

export const actErrNode = (key) => h('div', { class: 'acterr', 'data-errfor': key, role: 'status', text: actErrs.get(key) || '' });
export function groupErrNode(group) {
    const e = [...actErrs.entries()].find(([k]) => k.split(':')[0] === group);
    return h('div', { class: 'acterr', 'data-errgroup': group, role: 'status', text: e ? e[1] : '' });
}

export function paintActs() {
    if (typeof document === 'undefined') return;
    for (const el of document.querySelectorAll('[data-act],[data-group]')) {
        const key = el.getAttribute('data-act'), group = el.getAttribute('data-group');
        const mine = key && acts.has(key);
        const busy = mine || (group && groupBusy(group));
        if (el.tagName === 'BUTTON') {
            el.disabled = !!busy || el.getAttribute('data-off') === '1' || (el.hasAttribute('data-net') && isOffline());
            if (mine && !el.querySelector('.spinner')) el.replaceChildren(spinner(), ' ' + (el.getAttribute('data-verb') || ''));
            else if (!mine && el.querySelector('.spinner') && el.hasAttribute('data-text')) el.replaceChildren(el.getAttribute('data-text'));
        }
    }
    for (const el of document.querySelectorAll('[data-busy-for]')) el.hidden = !(groupBusy(el.getAttribute('data-busy-for')) || el.hasAttribute('data-stale'));
    for (const el of document.querySelectorAll('[data-key]')) {
        const k = el.getAttribute('data-key');
        const plug = el.getAttribute('data-plug');
        el.classList.toggle('busy', groupBusy(k) || (!!plug && groupBusy('plug:' + plug)));
    }
    for (const el of document.querySelectorAll('[data-errfor]')) el.textContent = actErrs.get(el.getAttribute('data-errfor')) || '';
    paintNet();
}

export function paintNet() {
    if (typeof document === 'undefined') return;
    const off = isOffline();
    for (const el of document.querySelectorAll('[data-net],.buy')) {
        if (off) { el.disabled = true; el.title = OFFLINE_LINE; }
        else {
            el.title = el.getAttribute('data-title') || '';
            if (!(el.hasAttribute('data-act') && acts.has(el.getAttribute('data-act'))) && el.getAttribute('data-off') !== '1' && !groupBusy(el.getAttribute('data-group'))) el.disabled = false;
        }
    }
    for (const el of document.querySelectorAll('.offline-line')) el.hidden = !off;
}

export const offLine = (id) => h('div', { class: 'note offline-line', id, hidden: !isOffline(), text: OFFLINE_LINE });
export function netOff(button) { button.setAttribute('data-net', '1'); if (isOffline()) { button.disabled = true; button.title = OFFLINE_LINE; } return button; }

// A button that holds its siblings, shows a spinner and its verb while `run` works, and shows a refusal.
export function busyBtn({ text, verb = 'working…', cls = 'btn', run, title } = {}) {
    const b = h('button', { type: 'button', class: cls, title }, text);
    b.onclick = async () => {
        const sibs = [...(b.parentElement ? b.parentElement.querySelectorAll('button') : [])].filter((x) => x !== b && !x.disabled);
        for (const s of sibs) s.disabled = true;
        b.disabled = true;
        b.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' ' + verb);
        let answer;
        try { answer = answerOf(await run()); } catch (e) { answer = answerOf({ ok: false, error: e && e.message }); }
        b.disabled = false;
        b.replaceChildren(text);
        for (const s of sibs) s.disabled = false;
        if (!answer.ok) toast(plainText(answer.error, 300), true);
    };
    return b;
}
