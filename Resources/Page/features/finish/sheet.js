// The finish and update sheet: who can get a plug-in the first time (only you, people, link, the
// marketplace), the next version after that by its release kind, the press that stamps the version and
// the author and starts the publish job, and the head's publish button.
import { $, h, patch, toast, plainText, motionMs, store as pageStore } from '../../kit/dom.js';
import {
    state, bridge, signedIn, isOffline, modelReady, ownPublished, releaseOf, changesOf, onMarketplace,
    updateWords, syncNow, nextModel, isHash, pubId, OFFLINE_LINE, hooks,
} from '../../core/store.js';
import { actBtn, acts, groupBusy } from '../../core/acts.js';
import { help } from '../../core/help.js';
import { V, go, setView, showTab, shownPlugin, guardLeave, openSheet, forgetEdit } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';
import { kindOf, nextVersion, kindWords } from '../../services/releasekind.js';
import { planOf, listingAction, setVisibility, changeInvite, PROMISE, PRICE_MIN, PRICE_MAX, PRICE_RANGE, PRICE_WORDS } from '../../services/sharing.js';
import { openService } from '../../services/addresses.js';
import { JOB_ID, keepForm, moveKept, formOf, keepDemo, keepInvites, closeJob, closePublished, jobs, stateClass } from './jobs.js';

export { bannerLines, updateLines, closeJob, closeJobLine, jobError, staleJob, runFollowUps, runFormSubs, runDemoSends, DELETED_ELSEWHERE, deletedElsewhere } from './jobs.js';

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const cut = (t, max) => [...String(t ?? '')].slice(0, max).join('');
const SUGGESTED = 'vocal drums bass guitar keys synth mixing mastering creative compressor eq filter reverb delay chorus distortion saturation stereo utility'.split(' ');
const EFFECT_DEMOS = new Set(['drums', 'kick', 'snare', 'hats', '808', 'bass', 'pad', 'keys', 'full-mix']);
const VIS_OF = { private: 'private', invite: 'invite', link: 'link', public: 'market' };

const closedPub = () => ({
    open: false, mode: 'finish', vis: 'private', tags: [], tagText: '', tagNew: '', notes: '', fixes: false, handles: '',
    price: 0, priceOther: '', desc: '', demo: null, mine: null, live: false, review: true, enter: false, error: '',
});
export const pub = closedPub();
let pressing = '';
let demoRules = null;

// ---------------------------------------------------------------------------------------------------
// What the sheet reads

export const activeRecord = () => invoke('activeSession') || null;
const playing = () => (state.plugin && !state.fresh ? state.plugin : null);
const manifestNow = () => (isObj(playing() && playing().manifest) ? playing().manifest : {});

export function pidOfActive() {
    const r = activeRecord();
    if (r && pubId(r.plugin)) return r.plugin;
    const p = playing();
    const lib = p ? (state.library || []).find((e) => e && e.sha === p.sha) : null;
    return (lib && pubId(lib.plugin)) || (p && pubId(p.plugin)) || '';
}
export function curRelease() {
    const rel = releaseOf(pidOfActive());
    return rel && isHash(rel.hash) ? { version: rel.version, hash: rel.hash } : null;
}
const mineNow = () => { const id = pidOfActive(); return (id && ownPublished().find((p) => p.publicId === id)) || null; };

export function finishChecking(id) {
    if (!id) return false;
    if (pressing === id) return true;
    return jobs.jobsNow().some((j) => j.session === id && stateClass(j) === 'running');
}

// The next version: by the kind of change since the newest release.
export function nextRelease() {
    const cur = curRelease();
    if (!cur) return { kind: 'first', version: '1.0.0', from: '', breaking: false };
    const r = activeRecord();
    const p = playing();
    let kind = kindOf(r && r.basePrint, p && p.print);
    if (kind === 'first') kind = 'sound';
    let breaking = false;
    if (kind === 'controls') {
        const before = r && r.baseManifest && r.baseManifest.params;
        const after = manifestNow().params;
        const c = Array.isArray(before) && Array.isArray(after) ? invoke('paramsCompat', before, after) : null;
        breaking = !c || !Array.isArray(c.breaking) || c.breaking.length > 0;
    }
    return { kind, version: nextVersion(cur.version, kind, breaking), from: cur.version, breaking };
}

export function hasUnsent(id) {
    const r = activeRecord();
    const cur = curRelease();
    const p = playing();
    if (!cur || !p || !r || r.id !== id || !r.hasPlugin) return false;
    if (changesOf(pidOfActive())) return true;
    return p.sha !== cur.hash && (!modelReady() || String(invoke('sessionSyncState', id) || '') !== 'synced' || !!r.running);
}

// ---------------------------------------------------------------------------------------------------
// Tags and people

export function cleanTag(text) {
    return String(text ?? '').toLowerCase().trim().replace(/[\s_]+/g, '-').replace(/[^a-z0-9-]/g, '').replace(/^-+|-+$/g, '');
}
export function addTag(tags, text) {
    const t = cleanTag(text);
    if (t.length < 2 || t.length > 24 || tags.includes(t) || tags.length >= 8) return tags;
    return [...tags, t];
}
export const peopleOf = (text) => String(text || '').split(/[\s,]+/).filter((w) => w.length >= 2 && w.length <= 120).slice(0, 20);

// Typed dollars as cents, or NaN for anything that is not a plain amount.
export function centsOf(text) {
    const t = String(text ?? '').trim().replace(/^\$\s*/, '');
    if (!/^(\d{1,3}(,\d{3})+|\d+)(\.\d{1,2})?$/.test(t)) return NaN;
    return Math.round(Number(t.replace(/,/g, '')) * 100);
}
const priceCents = () => (pub.price === 'other' ? centsOf(pub.priceOther) : pub.price);

// ---------------------------------------------------------------------------------------------------
// Opening and closing

export async function openPublish(mode) {
    if (!signedIn()) { toast('sign in to finish it'); openSheet('account'); return; }
    const r = activeRecord();
    if (!r || !playing()) return;
    if (invoke('tuneUnsaved')) {
        const saved = await Promise.resolve(invoke('flushTune', true)).catch((e) => ({ ok: false, error: e && e.message }));
        if (saved && saved.ok === false) { toast('edits not saved yet: ' + str(saved.error || 'unknown', 200), true); return; }
    }
    const cur = curRelease();
    const mine = planOf(mineNow());
    Object.assign(pub, closedPub(), { open: true, enter: true, mode: mode === 'update' && cur ? 'update' : 'finish', mine, live: onMarketplace(mine) });
    const m = manifestNow();
    pub.desc = cut(str(m.description, 600) || str(m.summary, 600) || (mine && mine.summary) || '', 600);
    pub.tags = (Array.isArray(m.tags) ? m.tags : []).reduce((t, x) => (typeof x === 'string' ? addTag(t, x) : t), []);
    pub.vis = mine ? (pub.live ? 'market' : VIS_OF[mine.visibility] || 'private') : 'private';
    const kept = mine ? pageStore.get('subForm:' + mine.id) : null;
    if (isObj(kept) && mine && !mine.listing.live && mine.listing.state !== 'submitted') {
        if (typeof kept.description === 'string') pub.desc = cut(kept.description, 600);
        pub.vis = 'market';
        const c = Number(kept.price_cents);
        if (c === 0 || c === 500 || c === 1000) pub.price = c;
        else if (Number.isInteger(c) && c > 0) { pub.price = 'other'; pub.priceOther = cut(String(c / 100), 6); }
    }
    if (state.standalone && !demoRules) demoRules = await Promise.resolve(invoke('demoRules')).catch(() => null);
    renderPublishSheet();
    const el = $('#pubSheet');
    const first = el && (el.querySelector('.vischoice [aria-checked="true"]') || el.querySelector('button:not([disabled]),input:not([disabled]),textarea:not([disabled])'));
    first?.focus();
}

export function closePubSheet() {
    const el = $('#pubSheet');
    if (!pub.open) return;
    pub.open = false;
    pub.enter = false;
    if (!el) return;
    el.classList.remove('open');
    el.classList.add('closing');
    setTimeout(() => { if (!pub.open) { el.classList.remove('closing'); el.hidden = true; el.replaceChildren(); } hooks.repaint(); }, motionMs('--m-fast'));
}

function sheetEl() {
    let el = $('#pubSheet');
    if (!el) {
        el = h('div', { id: 'pubSheet', class: 'publishsheet', role: 'dialog', 'aria-modal': 'false', 'aria-label': 'finish', tabindex: '-1', hidden: true });
        el.addEventListener('keydown', onKey);
        // Escape from a control that went away (the tag field at 8) still closes it.
        document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && pub.open && (document.activeElement === document.body || !document.activeElement)) onKey(ev); }, true);
        document.body.appendChild(el);
    }
    return el;
}

function onKey(ev) {
    if (!pub.open) return;
    if (ev.key === 'Escape') {
        if (acts.has('pubsheet') || document.querySelector('#modal:not([hidden])')) return;
        ev.preventDefault();
        ev.stopPropagation();
        closePubSheet();
        return;
    }
    if (ev.key !== 'Tab') return;
    const all = [...sheetEl().querySelectorAll('button,input,textarea')].filter((x) => !x.disabled && !x.hidden && x.getClientRects().length);
    if (!all.length) return;
    const i = all.indexOf(document.activeElement);
    const next = ev.shiftKey ? (i <= 0 ? all[all.length - 1] : all[i - 1]) : (i < 0 || i === all.length - 1 ? all[0] : all[i + 1]);
    ev.preventDefault();
    next.focus();
}

// ---------------------------------------------------------------------------------------------------
// Drawing

const set = (fields) => { Object.assign(pub, fields); renderPublishSheet(); };
const rowOf = (key, ...kids) => h('div', { class: 'pubrow', 'data-key': 'row:' + key, 'data-patch': true }, ...kids);
const nameNow = () => str((activeRecord() || {}).title, 60) || str((playing() || {}).name, 60) || 'this plugin';

function field({ key, tag = 'input', max, hint, value, label, oninput, onkeydown, rows }) {
    const el = h(tag, { class: 'field', 'data-key': key, maxlength: String(max), placeholder: hint, 'aria-label': label, rows: rows ? String(rows) : null, oninput, onkeydown });
    el.value = value;
    return el;
}

// Whether the press would change nothing: a released plug-in whose choice is what it has, with nobody new named.
function nothingChanges() {
    const m = pub.mine;
    if (!m || !curRelease()) return false;
    if (pub.vis !== (pub.live ? 'market' : VIS_OF[m.visibility] || 'private')) return false;
    return !(pub.vis === 'invite' && peopleOf(pub.handles).length);
}

function visChoices() {
    const list = [['private', 'only you'], ['invite', 'people'], ['link', 'link'], ['market', 'marketplace']];
    return h('div', { class: 'seg vischoice', role: 'radiogroup', 'aria-label': 'who can get it', 'data-key': 'vis' }, list.map(([v, w]) => h('button', {
        type: 'button', role: 'radio', 'aria-checked': String(pub.vis === v), class: pub.vis === v ? 'on' : '', 'data-vis': v, onclick: () => set({ vis: v, error: '' }),
    }, w)));
}

export function tagEditor() {
    const chosen = pub.tags;
    const add = (text) => { const next = addTag(pub.tags, text); pub.tagText = ''; if (next !== pub.tags) { pub.tagNew = next[next.length - 1]; set({ tags: next }); if (next.length >= 8) sheetEl().focus(); } else renderPublishSheet(); };
    const input = chosen.length >= 8 ? null : field({
        key: 'tagfield', max: 30, hint: chosen.length ? 'add another' : 'vocal, delay, compressor…', value: pub.tagText, label: 'add a tag',
        oninput: (ev) => {
            const v = ev.target.value;
            if (v.includes(',')) {
                const parts = v.split(',');
                for (const p of parts.slice(0, -1)) { const next = addTag(pub.tags, p); if (next !== pub.tags) pub.tagNew = next[next.length - 1]; pub.tags = next; }
                pub.tagText = parts[parts.length - 1];
                ev.target.value = pub.tagText;
                renderPublishSheet();
                $('#pubSheet [data-key=tagfield]')?.focus();
            } else pub.tagText = v;
        },
        onkeydown: (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); const v = ev.target.value; ev.target.value = ''; add(v); $('#pubSheet [data-key=tagfield]')?.focus(); } },
    });
    const offers = SUGGESTED.filter((t) => !chosen.includes(t)).slice(0, 8);
    return h('div', { class: 'tageditor', 'data-key': 'tags', 'data-patch': true },
        h('div', { class: 'tagchips', 'data-key': 'chips', 'data-patch': true }, chosen.map((t) => h('span', { class: 'chip tag' + (pub.tagNew === t ? ' kin' : ''), 'data-flip': 'tag:' + t, 'data-key': 'tag:' + t }, t,
            h('button', { type: 'button', class: 'btn text', title: 'remove this tag', 'aria-label': 'remove ' + t, onclick: () => set({ tags: pub.tags.filter((x) => x !== t), tagNew: '' }) }, 'remove')))),
        input,
        h('span', { class: 'quiet tagcount', 'data-key': 'count', text: chosen.length + ' of 8' }),
        chosen.length < 8 && offers.length ? h('div', { class: 'tagoffers', 'data-key': 'offers' }, offers.map((t) => h('button', { type: 'button', class: 'btn text small', onclick: () => add(t) }, t))) : null);
}

function demoRow() {
    if (!state.standalone || !demoRules || typeof demoRules.kindsFor !== 'function') return null;
    const type = manifestNow().type || (playing() || {}).type;
    const kinds = demoRules.kindsFor(type).filter((k) => (demoRules.isInstrument && demoRules.isInstrument(type)) || EFFECT_DEMOS.has(k.id));
    const shown = pub.demo ? pub.demo.first : (demoRules.defaultDemo(type, pub.tags, false, kinds.map((k) => k.id)) || {}).first;
    return rowOf('demo', h('div', { class: 'publabel' }, 'the sound people hear first', help({ topic: 'first' })),
        h('div', { class: 'seg demochoice', role: 'radiogroup', 'aria-label': 'the sound people hear first' }, kinds.map((k) => h('button', {
            type: 'button', role: 'radio', 'aria-checked': String(shown === k.id), class: shown === k.id ? 'on' : '',
            onclick: () => set({ demo: { first: k.id, sounds: kinds.map((x) => x.id) } }),
        }, k.label))));
}

function marketRows() {
    const rows = [rowOf('mk', h('p', { class: 'quiet', text: 'Anyone can find it and get it. We review it first, ' + PROMISE.replace(/^usually reviewed /, '') + '.' }))];
    if (!(pub.mine && pub.mine.listing.live)) {
        rows.push(rowOf('desc', h('div', { class: 'publabel' }, 'description'),
            field({ key: 'desc', tag: 'textarea', rows: 2, max: 600, hint: 'What it does and how it sounds, in one sentence.', value: pub.desc, label: 'description', oninput: (ev) => { pub.desc = ev.target.value; } })));
    }
    const prices = [[0, '$0'], [500, '$5'], [1000, '$10'], ['other', 'other']];
    rows.push(rowOf('price', h('div', { class: 'publabel' }, 'price'),
        h('div', { class: 'seg pricechoice', role: 'radiogroup', 'aria-label': 'price' }, prices.map(([v, w]) => h('button', {
            type: 'button', role: 'radio', 'aria-checked': String(pub.price === v), class: pub.price === v ? 'on' : '', onclick: () => set({ price: v, error: '' }),
        }, w))),
        pub.price === 'other' ? field({ key: 'priceother', max: 6, hint: 'dollars, ' + PRICE_RANGE, value: pub.priceOther, label: 'price in dollars', oninput: (ev) => { pub.priceOther = ev.target.value; } }) : null));
    if (pub.price !== 0) {
        rows.push(rowOf('payout', h('p', { class: 'quiet' }, 'You keep 75%. To sell, ',
            h('button', { type: 'button', class: 'btn text', onclick: () => openService('/account/earnings') }, 'set up payouts'), ' first.')));
    }
    rows.push(rowOf('tagrow', h('div', { class: 'publabel' }, 'tags'), tagEditor()), demoRow());
    return rows;
}

function finishBody() {
    const name = nameNow();
    const rel = curRelease();
    const m = pub.mine;
    const same = m && rel && pub.vis === (pub.live ? 'market' : VIS_OF[m.visibility] || 'private');
    const rows = [h('h2', { class: 'h2', 'data-key': 'title', text: 'finish ' + name })];
    // With a release only who can get it changes: the version stays the one it has.
    if (!same) rows.push(h('p', { class: 'quiet', 'data-key': 'ver', text: 'version ' + (rel ? rel.version : '1.0.0') }));
    rows.push(rowOf('who', h('div', { class: 'publabel' }, 'who can get it', help({ topic: 'sharing' })), visChoices()));
    if (pub.vis === 'private') rows.push(rowOf('under', h('p', { class: 'quiet', text: 'Only you have this plugin.' })));
    if (pub.vis === 'invite') {
        rows.push(rowOf('under', h('p', { class: 'quiet', text: 'We will notify the users.' }),
            field({ key: 'people', max: 400, hint: 'email or @handle, more with commas', value: pub.handles, label: 'people', oninput: (ev) => { pub.handles = ev.target.value; paintPress(); } })));
    }
    if (pub.vis === 'link') {
        const link = m && /^https?:\/\//i.test(m.shareLink) ? m.shareLink : '';
        rows.push(rowOf('under', h('p', { class: 'quiet', text: 'Anyone with the link can get it.' }),
            link ? h('div', { class: 'linkline' }, h('span', { text: link.replace(/^https?:\/\//i, '') }),
                h('button', { type: 'button', class: 'btn text', onclick: () => bridge.call('copyText', link).then(() => toast('link copied')).catch(() => {}) }, 'copy link')) : null));
    }
    if (pub.vis === 'market') rows.push(...marketRows());
    const market = pub.vis === 'market';
    return { rows, press: market ? 'send for review' : 'finish', verb: market ? 'sending…' : 'finishing…', run: doFinish, blocked: nothingChanges() };
}

function updateBody() {
    const name = nameNow();
    const next = nextRelease();
    const m = pub.mine;
    const priv = !m || m.visibility === 'private';
    const w = updateWords(pub.live);
    const rows = [h('h2', { class: 'h2', 'data-key': 'title', text: w.title(name) }),
        h('p', { class: 'pubver', 'data-key': 'ver' }, h('b', { text: 'v' + next.version }), ' ' + kindWords(next.kind, next.breaking)),
        h('p', { class: 'quiet', 'data-key': 'told', text: pub.live ? 'It is on the marketplace. People get this version once it is approved.' : priv ? 'Only you have this plugin.' : 'People who have it get a notice and choose when to update.' }),
        rowOf('notes', h('div', { class: 'publabel' }, priv ? 'what changed' : 'what changed (people read this)'),
            field({ key: 'notes', max: 300, hint: 'e.g. smoother at low bit depths', value: pub.notes, label: 'what changed', oninput: (ev) => { pub.notes = ev.target.value; } }))];
    if (!priv) {
        rows.push(rowOf('fixes', h('label', { class: 'pubswitch' },
            h('input', { type: 'checkbox', 'aria-label': 'this fixes a problem', checked: pub.fixes, onchange: (ev) => { pub.fixes = ev.target.checked; } }), ' this fixes a problem'),
        h('p', { class: 'quiet', text: 'This fixes a problem. People see that you recommend updating.' })));
    }
    rows.push(h('p', { class: 'quiet', 'data-key': 'songs', text: 'Songs ' + (priv ? 'you' : 'they') + ' already saved keep v' + (next.from || '1.0.0') + '. New songs use v' + next.version + '.' }));
    return { rows, press: w.action, verb: w.working, run: doUpdate, blocked: false };
}

function pressBtn(body) {
    return actBtn({ key: 'pubsheet', group: 'pubsheet', text: body.press, verb: body.verb, cls: 'btn ink pubpress', net: true, disabled: body.blocked, run: body.run });
}
function paintPress() {
    const b = $('#pubSheet .pubpress');
    if (!b) return;
    b.setAttribute('data-off', nothingChanges() ? '1' : '');
    if (!acts.has('pubsheet')) b.disabled = isOffline() || nothingChanges();
}

export function renderPublishSheet() {
    const el = sheetEl();
    if (!pub.open) return;
    const body = pub.mode === 'update' ? updateBody() : finishBody();
    el.hidden = false;
    el.classList.add('open');
    if (pub.enter) { el.classList.add('enter'); pub.enter = false; setTimeout(() => el.classList.remove('enter'), motionMs('--m-med') + 60); }
    patch(el, [
        h('div', { class: 'pubbody', 'data-key': 'body', 'data-patch': true }, body.rows),
        h('div', { class: 'acterr puberr', role: 'status', 'data-key': 'err', text: pub.error }),
        h('div', { class: 'note offline-line', 'data-key': 'off', hidden: !isOffline(), text: OFFLINE_LINE }),
        h('div', { class: 'pubfoot', 'data-key': 'foot', 'data-patch': true }, h('button', { type: 'button', class: 'btn', onclick: () => closePubSheet() }, 'cancel'), pressBtn(body)),
    ]);
}

// ---------------------------------------------------------------------------------------------------
// The presses

// A refusal stays on the sheet with what was typed; the press's button is the act's to paint.
const refused = (error) => { pub.error = plainText(error, 300); const e = $('#pubSheet .puberr'); if (e) e.textContent = pub.error; return { ok: true }; };
export function repaintSheet() { if (pub.open && !acts.has('pubsheet')) renderPublishSheet(); }

export async function doFinish() {
    refused('');
    const m = pub.mine;
    const market = pub.vis === 'market';
    const cents = market ? priceCents() : 0;
    if (market && (Number.isNaN(cents) || (cents > 0 && (cents < PRICE_MIN || cents > PRICE_MAX)) || cents < 0)) return refused(PRICE_WORDS);
    const desc = pub.desc.trim();
    if (market && !(m && m.listing.live) && desc.length < 10) return refused('Say what it does in a sentence (at least 10 characters).');
    const people = pub.vis === 'invite' ? peopleOf(pub.handles) : [];
    if (pub.vis === 'invite' && !people.length && !(m && m.visibility === 'invite')) return refused('name the people who get it');
    if (m && curRelease()) {
        let a = { ok: true };
        if (market) a = await listingAction(m, m.listing.live ? 'update' : 'submit', { price_cents: cents, description: desc || str(manifestNow().summary, 600) || m.summary });
        else {
            const to = pub.vis === 'market' ? 'public' : pub.vis;
            if (to !== m.visibility) a = await setVisibility(m, to);
            for (const who of people) { if (!a.ok) break; a = await changeInvite(m, who, false); }
        }
        if (!a.ok) return refused(str(a.error, 300) || 'could not change who can get it');
        closePubSheet();
        syncNow(true);
        return { ok: true };
    }
    const sent = await stampAndSend('1.0.0', { visibility: market ? 'keep' : pub.vis, notes: '', fixes: false, submit: false, wasLive: false });
    if (!sent.ok) return refused(sent.error);
    if (market) {
        const form = { description: cut(desc, 600), price_cents: cents };
        keepForm(sent.job, form);
        const pid = pidOfActive();
        if (pid) pageStore.set('subForm:' + pid, form);
    }
    if (pub.vis === 'invite') keepInvites(sent.job, people);
    closePubSheet();
    tuckAway();
    return { ok: true };
}

export async function doUpdate() {
    refused('');
    const next = nextRelease();
    const sent = await stampAndSend(next.version, { visibility: 'keep', notes: cut(pub.notes.trim(), 300), fixes: !!pub.fixes, submit: !!pub.live, wasLive: !!pub.live });
    if (!sent.ok) return refused(sent.error);
    pub.notes = '';
    pub.fixes = false;
    closePubSheet();
    tuckAway();
    return { ok: true };
}

async function stampAndSend(version, options) {
    const r = activeRecord();
    const p = playing();
    if (!r || !p || finishChecking(r.id)) return { ok: false, error: '' };
    pressing = r.id;
    try {
        if (invoke('tuneUnsaved')) {
            const saved = await Promise.resolve(invoke('flushTune', true)).catch((e) => ({ ok: false, error: e && e.message }));
            if (saved && saved.ok === false) return { ok: false, error: 'edits not saved yet: ' + str(saved.error || 'unknown', 200) };
        }
        const m = manifestNow();
        const handle = String((state.account && state.account.handle) || '').replace(/^@/, '');
        if (version !== m.version || (handle && handle !== m.author)) {
            const said = await bridge.call('savePluginEdit', JSON.stringify({ ...m, version, author: handle || m.author }), false, true, true).catch((e) => String((e && e.message) || 'could not save'));
            const words = typeof said === 'string' ? said : isObj(said) && said.ok === false ? String(said.error || 'could not save') : '';
            if (words && !/^nothing changed/i.test(words)) return { ok: false, error: words };
        }
        const a = await startPublish(options);
        if (!a.ok) return a;
        closePublished();
        if (pub.demo && state.standalone && pub.vis === 'market') keepDemo(a.job, pub.demo, pidOfActive());
        return a;
    } finally { pressing = ''; hooks.repaint(); }
}

export async function startPublish(options) {
    const m = manifestNow();
    const body = { tags: pub.tags.slice(0, 8), summary: cut(str(m.description, 600) || str(m.summary, 600), 600), ...options };
    let a;
    try { a = await bridge.call('publishPlugin', JSON.stringify(body)); } catch { a = null; }
    if (!isObj(a) || a.ok === false || !JOB_ID.test(String(a.job || ''))) return { ok: false, error: (isObj(a) && str(a.error, 300)) || 'could not finish it' };
    return { ok: true, job: String(a.job) };
}

// The panel tucks away; after its motion the session is left and the plug-in shows.
function tuckAway() {
    forgetEdit(playing());
    document.body.classList.add('pubtuck');
    setView({ panelClosed: true });
    showTab();
    setTimeout(() => {
        document.body.classList.remove('pubtuck');
        if (!V.panelClosed || V.tab !== 'build') return;
        guardLeave(() => { if (shownPlugin()) go({ tab: 'plugin' }); else go({ tab: 'home', section: 'plugins' }); });
    }, motionMs('--m-fast') + 60);
}

// ---------------------------------------------------------------------------------------------------
// Retrying a line

export async function retryPublish(j) {
    if (!isObj(j) || !JOB_ID.test(String(j.id))) return { ok: true };
    const r = activeRecord();
    if (r && finishChecking(r.id)) return { ok: true };
    if ((j.state === 'failed' && j.retryable) || j.state === 'offline') {
        const a = await bridge.call('jobRetry', j.id).catch(() => null);
        if (!isObj(a) || a.ok === false) return { ok: false, error: (isObj(a) && str(a.error, 300)) || 'could not try it again' };
        return { ok: true };
    }
    if (!r || r.id !== j.session) {
        await invoke('resumeSession', j.session);
        await nextModel(1000);
    }
    const now = activeRecord();
    if (!now || now.id !== j.session || !playing()) return { ok: false, error: 'That plugin is gone' };
    closeJob(j.id);
    const o = isObj(j.opts) ? j.opts : {};
    const f = formOf(j.id);
    const tags = Array.isArray(o.tags) ? o.tags.filter((t) => typeof t === 'string').slice(0, 8) : pub.tags;
    const m = manifestNow();
    const summary = f ? f.form.description : cut(str(m.description, 600) || str(m.summary, 600), 600);
    const a = await startPublish({ tags, summary, visibility: ['private', 'invite', 'link', 'keep'].includes(o.visibility) ? o.visibility : 'keep',
        notes: str(o.notes, 300), fixes: !!o.fixes, submit: !!j.submit, wasLive: !!j.wasLive });
    if (!a.ok) return a;
    moveKept(j.id, a.job);
    return { ok: true };
}

// ---------------------------------------------------------------------------------------------------
// The head's publish button

export function publishButton(r) {
    const p = playing();
    if (!r || !p || !r.hasPlugin) return null;
    const cur = curRelease();
    const pid = pidOfActive();
    const inLibrary = !!pid && (state.library || []).some((e) => e && e.plugin === pid);
    if (!cur && (r.kind === 'edit' || inLibrary) && modelReady()) return null;
    if (cur && !hasUnsent(r.id)) return null;
    const mine = mineNow();
    const w = updateWords(mine);
    const word = cur ? w.action : 'finish';
    const checking = finishChecking(r.id);
    const tip = checking ? 'finishing: it carries on by itself'
        : r.running ? word[0].toUpperCase() + word.slice(1) + ' is available when the build finishes'
            : cur ? 'makes the next version' : 'Makes v1.0.0. You choose who can get it.';
    return h('button', {
        type: 'button', class: 'btn ink small wsfinish', id: 'wsFinish', 'data-key': 'finish', 'data-net': '1', title: isOffline() ? OFFLINE_LINE : tip, 'data-title': tip,
        disabled: isOffline() || !!r.running || checking || groupBusy('pubsheet'), 'data-off': r.running || checking ? '1' : null,
        onclick: () => openPublish(cur ? 'update' : 'finish'),
    }, checking ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' ' + (cur ? w.working : 'finishing…')] : word);
}
