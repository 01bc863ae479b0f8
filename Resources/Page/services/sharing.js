// Who can get an own plug-in, its invites, copies and presets, and its way through the marketplace's
// review (submit, update, resubmit, withdraw, take off, what the automatic checks refused). Everything
// the service says here is strangers' text: it only ever goes into text nodes.
import { h, plainText, toast, confirmBox, store as pageStore, fmtDate, capFirst, onOff, moneyWord } from '../kit/dom.js';
import { model, bridge, mktBase, nextModel, isOffline, hooks, HASH, pubId } from '../core/store.js';
import { act, actBtn, actErrNode, answered, textAnswer } from '../core/acts.js';
import { V, setView } from '../core/nav.js';
import { invoke } from '../core/registry.js';

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
export const PROMISE = 'usually reviewed within 24 hours';
export const PRICE_MIN = 200, PRICE_MAX = 20000;
export const PRICE_RANGE = '$' + PRICE_MIN / 100 + ' to $' + PRICE_MAX / 100;
export const PRICE_WORDS = 'A plugin is free or costs ' + PRICE_RANGE + '.';
const FORM_ONLY = new Set(['description', 'priced']);
const STATES = new Set(['none', 'submitted', 'changes_requested', 'declined', 'approved', 'withdrawn']);

const rawOf = (id) => (model && Array.isArray(model.plugins) ? model.plugins.find((p) => p && p.publicId === id) : null) || {};
const cents = (v) => { const n = Math.round(Number(v)); return Number.isFinite(n) && n > 0 ? Math.min(n, 1e9) : 0; };

// The listing as the page uses it: known states only, texts bounded, numbers or nothing.
export function cleanListing(l) {
    const x = l && typeof l === 'object' ? l : {};
    const reasons = (b) => (Array.isArray(b && b.reasons) ? b.reasons : []).filter((r) => r && typeof r === 'object')
        .slice(0, 12).map((r) => ({ id: str(r.id, 40), message: str(r.message, 300) })).filter((r) => r.message || r.id);
    return {
        state: STATES.has(x.state) ? x.state : 'none', live: !!x.live, liveVersion: str(x.liveVersion, 20), liveCents: cents(x.liveCents),
        newRelease: !!x.newRelease, canSubmit: x.canSubmit !== false, cooldownUntil: Number(x.cooldownUntil) > 0 ? Number(x.cooldownUntil) : 0,
        note: str(x.note, 2000), line: str(x.line, 200), version: str(x.version, 20), latestVersion: str(x.latestVersion, 20),
        bounce: x.bounce === null ? null : x.bounce && typeof x.bounce === 'object' ? { reasons: reasons(x.bounce), error: str(x.bounce.error, 300) } : undefined,
        sharedVia: str(x.sharedVia, 20), freeHolders: Math.max(0, Math.trunc(Number(x.freeHolders)) || 0),
    };
}

// One own published plug-in with what this part reads of it.
export function planOf(own) {
    if (!own || !own.publicId) return null;
    const raw = rawOf(own.publicId);
    const listing = cleanListing(own.listing || raw.listing);
    const price = cents(raw.priceCents) || listing.liveCents;
    const vis = ['private', 'invite', 'link', 'public'].includes(own.visibility) ? own.visibility : 'private';
    const off = vis === 'public' && !listing.live && !['submitted', 'changes_requested'].includes(listing.state);
    return { ...own, num: Number(raw.num) > 0 ? Math.trunc(Number(raw.num)) : 0, price, visibility: vis, off, listing, id: own.publicId };
}

export function whoWord(p) {
    if (!p) return 'only you';
    if (p.off) return 'off the marketplace';
    return { private: 'only you', invite: 'people', link: 'link', public: 'on the marketplace' }[p.visibility] || 'only you';
}

// ---------------------------------------------------------------------------------------------------
// Bounces: a refusal by the automatic checks is a state of the plug-in, kept per account.

const bounces = () => { const b = pageStore.get('bounces'); return b && typeof b === 'object' && !Array.isArray(b) ? b : {}; };
export function noteBounce(id, b) {
    if (!pubId(String(id || ''))) return;
    const all = { ...bounces() };
    if (!b) delete all[id];
    else {
        const reasons = (Array.isArray(b.reasons) ? b.reasons : []).slice(0, 12).map((r) => (typeof r === 'string' ? { id: '', message: str(r, 300) } : { id: str(r && r.id, 40), message: str(r && r.message, 300) }));
        all[id] = { error: str(b.error, 300), reasons, what: ['submit', 'update', 'resubmit'].includes(b.what) ? b.what : 'submit',
            formOnly: reasons.length > 0 && reasons.every((r) => FORM_ONLY.has(r.id)), hash: HASH.test(b.hash || '') ? b.hash : '', version: str(b.version, 20), at: Date.now() };
    }
    pageStore.set('bounces', all);
}
export function bounceOf(p) {
    if (!p) return null;
    const l = p.listing;
    if (l.bounce !== undefined) {
        if (l.state === 'submitted' || !l.bounce) return null;
        const reasons = l.bounce.reasons;
        return { error: l.bounce.error, reasons, formOnly: reasons.length > 0 && reasons.every((r) => FORM_ONLY.has(r.id)), what: 'submit' };
    }
    const b = bounces()[p.id];
    if (!b) return null;
    // Gone once a submission went through or a newer release exists.
    if (l.state === 'submitted' || l.state === 'approved' || (b.hash && p.hash && b.hash !== p.hash)) { noteBounce(p.id, null); return null; }
    return b;
}

// Bounces learned from "bounced" notifications, for listings that are not submitted and have none yet.
export function bouncesFrom(list, ownOf) {
    let seen = Number(pageStore.get('bounceSeen')) || 0;
    const top = seen;
    for (const n of list) {
        if (n.id <= top) continue;
        const p = planOf(ownOf(n.plugin));
        if (p && p.listing.state !== 'submitted' && !bounceOf(p)) noteBounce(p.id, { error: n.error, reasons: n.reasons, hash: p.hash, version: p.version });
        seen = Math.max(seen, n.id);
    }
    if (seen > top) pageStore.set('bounceSeen', seen);
}

// ---------------------------------------------------------------------------------------------------
// What needs the person

const dateOf = (s) => fmtDate(s * 1000);
export function needOf(p) {
    if (!p) return null;
    const l = p.listing;
    const b = bounceOf(p);
    if (b) return { word: 'not sent: checks failed', tone: 'fail', reasons: b.reasons, note: b.error, help: 'Fix it, then try again.', formOnly: b.formOnly, fix: 'bounce' };
    if (l.state === 'changes_requested' || l.state === 'declined') {
        const cool = l.cooldownUntil * 1000 > Date.now();
        const help = l.state === 'declined'
            ? (cool ? 'Two submissions in a row were declined: you can submit again on ' + dateOf(l.cooldownUntil) + '.' : 'You can change it and submit again.')
            : l.newRelease && l.latestVersion ? l.latestVersion + ' is sent: resubmit it.' : 'Fix it and update it, then resubmit.';
        return { word: l.state === 'declined' ? (l.live ? 'update declined' : 'declined') : 'changes requested', tone: l.state === 'declined' ? 'fail' : 'warn',
            note: l.note || 'The reviewer did not leave a note.', help, fix: l.state === 'changes_requested' ? 'review' : '', cool };
    }
    return null;
}

// The card's first row, and the chip of the plug-in's own row in my plugins.
export function marketState(p) {
    if (!p) return null;
    const need = needOf(p);
    if (need) return { word: need.word, tone: need.tone, line: need.help };
    const l = p.listing;
    if (l.state === 'submitted') return { word: l.live ? 'update in review' : 'in review', tone: '', line: PROMISE };
    if (l.live && l.newRelease) return { word: 'update not submitted', tone: 'warn', line: 'The marketplace still has ' + (l.liveVersion || 'the older version') };
    return null;
}

// An "in progress" row of an own plug-in waiting on the marketplace, or null.
export function reviewItem(p) {
    if (!p) return null;
    const l = p.listing;
    const b = bounceOf(p);
    if (b) return { key: 'rv:' + p.id, name: p.name, chip: { word: 'not submitted', tone: 'fail' }, line: 'The automatic checks stopped it', main: 'try again', quiet: '' };
    if (l.state === 'submitted') return { key: 'rv:' + p.id, name: p.name, chip: { word: l.live ? 'update in review' : 'in review', tone: '' }, line: PROMISE, main: 'open', quiet: 'withdraw' };
    if (l.state === 'changes_requested') return { key: 'rv:' + p.id, name: p.name, chip: { word: 'changes requested', tone: 'warn' }, line: l.note || (l.newRelease && l.latestVersion ? l.latestVersion + ' is sent: resubmit it' : 'fix it, then resubmit'), main: l.newRelease ? 'resubmit' : 'fix it', quiet: 'withdraw' };
    if (l.state === 'declined') {
        const cool = l.cooldownUntil * 1000 > Date.now();
        return { key: 'rv:' + p.id, name: p.name, chip: { word: l.live ? 'update declined' : 'declined', tone: 'fail' }, line: cool ? 'You can submit again on ' + dateOf(l.cooldownUntil) : 'You can change it and submit again', main: cool ? '' : 'submit again', quiet: '' };
    }
    if (l.live && l.newRelease) return { key: 'rv:' + p.id, name: p.name, chip: { word: 'update not submitted', tone: 'warn' }, line: 'The marketplace still has ' + (l.liveVersion || 'the older version'), main: 'submit update', quiet: '' };
    return null;
}

// ---------------------------------------------------------------------------------------------------
// Marketplace actions

const subPath = (p) => '/api/plugins/' + p.id + '/submission';
const answerError = (a, dflt) => plainText((a && (a.error || (a.data && a.data.error))) || dflt, 240);
// The failed checks of an answer: its reasons, or (a 422 of the service) the checks that failed.
const reasonsOf = (a) => {
    const d = a && (a.data || a);
    const r = d && (d.reasons || (d.job && d.job.reasons) || (d.bounce && d.bounce.reasons) || (d.checks && d.checks.reasons));
    if (Array.isArray(r)) return r;
    return d && Array.isArray(d.checks) ? d.checks.filter((c) => c && c.status === 'fail') : [];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Follows an asynchronous submission for up to 30 s: "submitted" is success, "rejected" a bounce.
async function followJob(p, first) {
    const stateOf = (a) => { const d = a && (a.data || a); return str((d && ((d.job && d.job.state) || d.state)) || '', 40); };
    let a = first;
    for (let waited = 0; ; waited += 1000) {
        const s = stateOf(a);
        if (s === 'submitted') return { ok: true };
        if (s === 'rejected') return { ok: false, bounce: reasonsOf(a), error: answerError(a, 'The automatic checks stopped it') };
        if (s && s !== 'queued' && s !== 'running' && s !== 'checking' && s !== 'pending') return { ok: false, error: 'The checks could not run: try again' };
        if (waited >= 30000) return { ok: false, error: s ? 'The checks could not run: try again' : 'still checking: it carries on by itself' };
        await sleep(1000);
        a = await bridge.call('siteApi', 'GET', subPath(p), '').catch(() => null);
    }
}

export async function listingAction(p, what, form = null) {
    if (!p) return { ok: false, error: 'That plugin is not one of yours on this account' };
    if (what === 'withdraw') {
        const yes = await confirmBox({ title: 'withdraw it from review?', body: 'Nothing changes for a version that is already live. You can submit again later.', ok: 'withdraw' });
        if (!yes) return { ok: true };
        const a = await bridge.call('siteApi', 'DELETE', subPath(p), '').catch(() => null);
        if (!answered(a)) return { ok: false, error: answerError(a, 'could not withdraw it') };
        toast('withdrawn');
        await nextModel(5000);
        return { ok: true };
    }
    let body = {};
    if (what === 'submit') body = form || { description: [...(p.summary || '')].slice(0, 600).join(''), price_cents: p.listing.liveCents || 0 };
    const sync = model && model.mode === 'sync' && (what === 'submit' || what === 'update');
    let a;
    if (sync) {
        a = await bridge.call('submitPlugin', p.id, what, JSON.stringify(body)).catch(() => null);
        if (answered(a)) a = await followJob(p, a);
    } else {
        a = await bridge.call('siteApi', 'POST', what === 'resubmit' ? subPath(p) + '/resubmit' : subPath(p), JSON.stringify(body)).catch(() => null);
    }
    if (!answered(a)) {
        const reasons = (a && a.bounce) || reasonsOf(a);
        const bounced = !!((a && (a.status === 422 || a.bounce)) || reasons.length);
        if (bounced) {
            noteBounce(p.id, { error: answerError(a, 'The automatic checks stopped it'), reasons, what, hash: p.hash, version: p.version });
            hooks.repaint();
        }
        const code = a && (a.code || (a.data && a.data.code));
        const refusal = { ok: false, error: answerError(a, 'could not send it') };
        if (typeof code === 'string' && code) refusal.code = code;
        return bounced ? { ...refusal, bounced, reasons: Array.isArray(reasons) ? reasons : [] } : refusal;
    }
    noteBounce(p.id, null);
    pageStore.set('subForm:' + p.id, null);
    toast('sent for review');
    await nextModel(sync ? 4000 : 5000);
    return { ok: true };
}

// The submit form; resolves with the form's fields, or null when cancelled.
export async function submitForm(p) {
    const kept = pageStore.get('subForm:' + p.id);
    const form = kept && typeof kept === 'object' ? kept : {};
    const livePrice = p.listing.live && p.listing.liveCents ? p.listing.liveCents : 0;
    const keptPrice = cents(form.price_cents);
    let priced = !!(livePrice || keptPrice);
    const desc = h('textarea', { class: 'field', rows: '3', maxlength: '600', 'aria-label': 'description', placeholder: 'What it does and how it sounds, in one sentence.' });
    desc.value = typeof form.description === 'string' ? form.description.slice(0, 600) : [...(p.summary || '')].slice(0, 600).join('');
    const price = h('input', { class: 'field price', 'aria-label': 'price in dollars', inputmode: 'decimal', value: (livePrice || keptPrice) ? ((livePrice || keptPrice) / 100).toFixed(2) : '' });
    const priceLine = h('div', { class: 'priceline', hidden: !priced }, '$ ', price, h('span', { class: 'quiet', text: 'USD, ' + PRICE_RANGE + '. We confirm it in review.' }));
    const seg = h('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'price' }, [['free', false], ['set a price', true]].map(([w, on]) => h('button', {
        type: 'button', role: 'radio', 'aria-checked': String(priced === on), class: priced === on ? 'on' : '',
        onclick: (ev) => { priced = on; for (const b of seg.children) { const me = b === ev.currentTarget; b.classList.toggle('on', me); b.setAttribute('aria-checked', String(me)); } priceLine.hidden = !on; },
    }, w)));
    const how = p.visibility === 'invite' ? 'through your invites' : p.visibility === 'link' ? 'through your link' : 'free';
    const n = p.listing.freeHolders;
    const shared = p.visibility === 'invite' || p.visibility === 'link'
        ? h('p', { class: 'quiet', text: (n ? n + ' ' + (n === 1 ? 'person has' : 'people have') + ' this ' + how + '. They keep it free. Everyone else will have to buy it.' : 'Nobody has this ' + how + ' yet.') + ' Once it is live at a price, the link leads to its marketplace page and invites not yet accepted stop working.' }) : null;
    const fields = () => ({ description: desc.value.trim().slice(0, 600), price_cents: priced ? Math.round(Number(price.value.replace(/[$,\s]/g, '')) * 100) : 0 });
    const ok = await confirmBox({
        title: 'submit ' + (str(p.name, 60) || 'this plugin') + ' to the marketplace', ok: 'submit for review',
        content: h('div', { class: 'subform' }, desc, seg, priceLine, shared, h('p', { class: 'quiet', text: 'Usually reviewed within 24 hours. You get a notification when it is decided.' })),
        check: () => {
            const f = fields();
            if (f.description.length < 10) return 'Write a short description: what it does, in a sentence.';
            if (priced && !(Number.isFinite(f.price_cents) && f.price_cents >= PRICE_MIN && f.price_cents <= PRICE_MAX)) return PRICE_WORDS;
            return '';
        },
    });
    return ok ? fields() : null;
}
export function readPrice(text) { const c = Math.round(Number(String(text).replace(/[$,\s]/g, '')) * 100); return Number.isFinite(c) && c >= PRICE_MIN && c <= PRICE_MAX ? c : null; }

// ---------------------------------------------------------------------------------------------------
// Who can get it

const SV = { open: new Set(), invites: new Map(), presets: new Map(), busy: new Set() };
const peopleWho = (p) => {
    const list = SV.invites.get(p.id);
    if (!Array.isArray(list)) return 'Anyone who already has it keeps it.';
    const n = list.length;
    return 'The ' + n + ' ' + (n === 1 ? 'person who already has it keeps' : 'people who already have it keep') + ' it.';
};

export async function setVisibility(p, to) {
    if (to === p.visibility) return { ok: true };
    if (p.visibility === 'public' && !p.off) {
        const yes = await confirmBox({ title: 'take it off the marketplace?', body: 'It is no longer listed. ' + peopleWho(p) + ' coming back needs a new review.', ok: 'take it off' });
        if (!yes) return { ok: true };
    } else if (to === 'private' && !(p.visibility === 'invite' && Array.isArray(SV.invites.get(p.id)) && !SV.invites.get(p.id).length)) {
        const yes = await confirmBox({ title: 'only you from now on?', body: 'No one new can get it. ' + peopleWho(p), ok: 'only you' });
        if (!yes) return { ok: true };
    }
    SV.busy.add(p.id);
    hooks.repaint();
    const a = await bridge.call('siteApi', 'PATCH', '/api/plugins/' + p.id, JSON.stringify({ visibility: to })).catch(() => null);
    if (!answered(a)) { SV.busy.delete(p.id); return { ok: false, error: 'could not change it: ' + answerError(a, 'no answer') }; }
    await nextModel(5000);
    SV.busy.delete(p.id);
    return { ok: true };
}

async function loadInvitees(p) {
    if (SV.invites.has(p.id)) return;
    SV.invites.set(p.id, 'loading');
    const a = await bridge.call('siteApi', 'GET', '/api/plugins/' + (p.num || p.id) + '/invites', '').catch(() => null);
    const d = answered(a) ? a.data : null;
    const list = Array.isArray(d) ? d : d && Array.isArray(d.invites) ? d.invites : null;
    SV.invites.set(p.id, list ? list.filter((x) => x && typeof x === 'object').slice(0, 200).map((x) => ({
        who: str(x.email || x.who, 120) || (x.handle ? '@' + str(x.handle, 60) : ''), accepted: !!x.accepted || x.state === 'accepted',
    })).filter((x) => x.who) : []);
    hooks.repaint();
}

export async function changeInvite(p, who, remove) {
    const base = '/api/plugins/' + (p.num || p.id) + '/invites';
    const a = remove
        ? await bridge.call('siteApi', 'DELETE', base + '?email=' + encodeURIComponent(who), '').catch(() => null)
        : await bridge.call('siteApi', 'POST', base, JSON.stringify({ who, email: who })).catch(() => null);
    if (!answered(a)) return { ok: false, error: a && a.status === 404 ? 'That plugin is not one of yours on this account' : answerError(a, 'could not do that') };
    SV.invites.delete(p.id);
    loadInvitees(p);
    return { ok: true };
}

const kvRow = (label, ...v) => h('div', { class: 'kv' }, h('span', { class: 'kvl', text: label }), h('span', { class: 'kvv' }, v));

export function permissionRows(p, item) {
    if (!p) return [];
    const rows = [];
    const fresh = model && model.mode === 'sync' && !model.stale;
    const busy = SV.busy.has(p.id);
    const open = SV.open.has(p.id);
    const g = 'share:' + p.id;
    const word = whoWord(p);
    rows.push(h('div', { class: 'kv fold', 'data-key': 'fold:' + p.id },
        h('span', { class: 'kvl' }, h('button', { type: 'button', class: 'btn text foldbtn', 'aria-expanded': String(open), onclick: () => { if (open) SV.open.delete(p.id); else SV.open.add(p.id); hooks.repaint(); } }, 'who can get it')),
        h('span', { class: 'kvv' }, word, !fresh || busy ? [' ', h('span', { class: 'spinner', 'aria-hidden': 'true' }), busy ? ' saving…' : ' checking…'] : null)));
    if (open) {
        const onMarket = p.visibility === 'public' && !p.off;
        if (!onMarket) {
            rows.push(h('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'who can get it', 'data-seg': 'who' }, [['private', 'only you'], ['invite', 'people'], ['link', 'link']].map(([v, w]) => h('button', {
                type: 'button', role: 'radio', 'aria-checked': String(p.visibility === v), class: p.visibility === v ? 'on' : '',
                disabled: !fresh || busy || (v === 'link' && p.price > 0),
                onclick: () => act(g + ':who', g, () => setVisibility(p, v), 'saving…'),
            }, w))));
        }
        if (p.visibility === 'link' || p.visibility === 'public') {
            const link = p.shareLink || (mktBase() ? mktBase() + '/l/' + p.id : '');
            if (link) rows.push(kvRow('link', h('span', { class: 'mono', text: link.replace(/^https?:\/\//, '') }),
                h('button', { type: 'button', class: 'btn text', onclick: () => { bridge.call('copyText', link).catch(() => {}); toast('link copied'); } }, 'copy link')),
            h('p', { class: 'quiet', text: 'The link never changes, even when you publish a new version' }));
        }
        if (p.visibility === 'invite') {
            loadInvitees(p);
            const list = SV.invites.get(p.id);
            const field = h('input', { class: 'field', 'aria-label': 'invite someone', placeholder: Array.isArray(list) && list.length ? 'add someone: email or @handle' : 'email or @handle', maxlength: '120' });
            rows.push(h('div', { class: 'invitees' }, list === 'loading' ? h('p', { class: 'quiet', text: 'loading…' })
                : (list || []).map((x) => h('div', { class: 'kv invitee' }, h('span', { class: 'kvl', text: x.who }), h('span', { class: 'kvv' }, x.accepted ? 'accepted' : 'invited',
                    actBtn({ key: g + ':rm:' + x.who, group: g, text: 'remove', cls: 'btn text', verb: 'removing…', net: true, run: () => changeInvite(p, x.who, true) }))))),
            h('div', { class: 'inviteline' }, field, actBtn({ key: g + ':invite', group: g, text: 'invite', verb: 'inviting…', net: true, run: () => { const w = field.value.trim(); return w ? changeInvite(p, w, false) : { ok: false, error: 'Write an email or an @handle.' }; } })),
            h('p', { class: 'quiet', text: 'Only these people can open it (once they accept). We will notify the users.' }));
        }
        rows.push(kvRow('allow copies', onOff('copies-' + p.id, 'allow copies', p.price > 0 ? false : p.license === 'remix',
            (on) => act('copies:' + p.id, 'copies:' + p.id, async () => {
                const a = await bridge.call('siteApi', 'PATCH', '/api/plugins/' + p.id, JSON.stringify({ remix: on ? 'copy' : 'none' })).catch(() => null);
                if (!answered(a)) return { ok: false, error: 'could not change it: ' + answerError(a, 'no answer') };
                await nextModel(5000);
                return { ok: true };
            }), p.price > 0 || !fresh)),
        h('p', { class: 'quiet', text: p.price > 0 ? 'Paid plugins can never be copied: they are use-only.' : 'People who can get it may make a copy: their own separate plugin. Yours stays as it is.' }));
        const under = p.off ? 'It was taken off the marketplace. People who have it keep it. Choose who can get it now.'
            : { private: 'Only you have this plugin. People who already have it keep it.' + (p.price > 0 ? ' A priced plugin can\'t be shared by link.' : ''),
                link: 'Anyone with the link can get it. Give it only to people you want to have it.', invite: 'Only the people above can get it.',
                public: 'Everyone can find it on the marketplace. To take it off, use the marketplace row.' }[p.visibility];
        rows.push(h('p', { class: 'quiet', text: under }), actErrNode(g + ':who'), actErrNode('copies:' + p.id));
    }
    return [...rows, ...listingRows(p, item)];
}

// ---------------------------------------------------------------------------------------------------
// The marketplace row of the details

export function needActs(p, item) {
    const need = needOf(p);
    const l = p.listing;
    const g = 'sub:' + p.id;
    const btn = (what, text, verb, run = () => listingAction(p, what)) => actBtn({ key: g + ':' + what, group: g, text, verb, net: true, cls: 'btn', run });
    const acts = [];
    if (need && need.fix && !need.formOnly && item) acts.push(h('button', { type: 'button', class: 'btn ink', onclick: () => fixIt(p, item, need) }, 'fix it'));
    if (need && need.formOnly) acts.push(btn('submit', 'try again', 'submitting…', async () => { const f = await submitForm(p); return f ? listingAction(p, 'submit', f) : { ok: true }; }));
    else if (need && need.fix === 'bounce') acts.push(btn(l.live ? 'update' : 'submit', 'try again', 'submitting…'));
    if (l.state === 'changes_requested' && l.newRelease) acts.push(btn('resubmit', 'resubmit', 'resubmitting…'));
    return acts;
}

export function listingRows(p, item) {
    if (!p) return [];
    const l = p.listing;
    const need = needOf(p);
    const g = 'sub:' + p.id;
    const btn = (what, text, verb, run = () => listingAction(p, what)) => actBtn({ key: g + ':' + what, group: g, text, verb, net: true, cls: 'btn text', run });
    const submitNew = () => btn('submit', 'submit to marketplace', 'submitting…', async () => { const f = await submitForm(p); return f ? listingAction(p, 'submit', f) : { ok: true }; });
    let line;
    if (l.state === 'submitted') line = [h('span', { class: 'chip', text: l.live ? 'update in review' : 'in review' }), ' ' + PROMISE];
    else if (need) line = [h('span', { class: 'dot ' + need.tone, 'aria-hidden': 'true' }), ' ', need.word];
    else if (l.live) line = 'live' + (l.line ? ' ' + l.line : l.liveVersion ? ' v' + l.liveVersion + (l.liveCents ? ', ' + moneyWord(l.liveCents) : '') : '');
    else line = 'not submitted';
    const acts = [...needActs(p, item)];
    if (l.state === 'submitted' || l.state === 'changes_requested') acts.push(btn('withdraw', 'withdraw', 'withdrawing…'));
    else if (l.state === 'declined' && !need.cool) acts.push(submitNew());
    else if (l.live && l.newRelease) acts.push(btn('update', 'submit update', 'submitting…'));
    else if (!l.live && !need) acts.push(submitNew());
    if (l.live && l.state !== 'submitted') acts.push(btn('off', 'take it off', 'saving…', async () => {
        const yes = await confirmBox({ title: 'take ' + (str(p.name, 60) || 'this plugin') + ' off the marketplace?', body: 'It becomes private. People who have it keep it. Putting it back needs a new review.', ok: 'take it off' });
        if (!yes) return { ok: true };
        const a = await bridge.call('siteApi', 'PATCH', '/api/plugins/' + p.id, JSON.stringify({ visibility: 'private' })).catch(() => null);
        if (!answered(a)) return { ok: false, error: 'could not change it: ' + answerError(a, 'no answer') };
        await nextModel(5000);
        return { ok: true };
    }));
    const b = bounceOf(p);
    let help;
    if (l.state === 'changes_requested') help = 'Fix it and update it, or fix it on the website, then resubmit.';
    else if (need) help = need.help;
    else if (l.state === 'submitted' && l.live) help = capFirst(PROMISE) + '. The version that is live stays until the new one is approved.';
    else if (!l.live && !need && l.state !== 'submitted') help = capFirst(PROMISE) + '. You choose the price when you submit.';
    return [h('div', { class: 'marketrow', 'data-key': 'mrow:' + p.id },
        kvRow('marketplace', line),
        need && need.fix !== 'bounce' && l.note !== undefined ? kvRow(l.state === 'declined' ? 'reason' : 'reviewer note', need.note) : null,
        b ? h('div', { class: 'bounce' }, h('p', { class: 'quiet', text: 'the automatic checks found:' }), h('ul', {}, (b.reasons.length ? b.reasons : [{ message: b.error || 'no reason given' }]).map((r) => h('li', { text: r.message || r.id })))) : null,
        acts.length ? h('div', { class: 'lacts' }, acts) : null,
        help ? h('p', { class: 'quiet', text: help }) : null,
        actErrNode(g + ':submit'), actErrNode(g + ':update'), actErrNode(g + ':resubmit'), actErrNode(g + ':withdraw'), actErrNode(g + ':off'))];
}

// "fix it": the plug-in opens in the edit workspace with the message placed, not sent.
export function fixMessage(need) {
    const quote = (text) => String(text).split('\n').map((l) => '> ' + l).join('\n');
    if (need.fix === 'bounce') {
        const reasons = (need.reasons || []).map((r) => r.message || r.id).filter(Boolean).join('\n') || need.note || '';
        return 'the marketplace\'s automatic checks stopped this plugin before review. what they found, quoted:\n\n' + quote(reasons) + '\n\nplease fix what can be fixed in the plugin.';
    }
    if (need.note && need.note !== 'The reviewer did not leave a note.') return 'the marketplace reviewer asked for changes before this plugin can be listed. their note, quoted:\n\n' + quote(need.note) + '\n\nplease make these changes.';
    return 'the marketplace reviewer asked for changes before this plugin can be listed, without a note.\n\nplease look over the plugin and improve what a reviewer would ask about.';
}
async function fixIt(p, item, need) {
    const a = await textAnswer(bridge.call('loadLibrary', item.sha), 'could not open it');
    if (!a.ok) { toast(a.error, true); return; }
    const text = fixMessage(need);
    await invoke('openWorkspace', item.sha);
    const id = V.tab === 'build' ? V.session : '';
    if (!id) return;
    invoke('handOver', { kind: 'fix', text });
}

// ---------------------------------------------------------------------------------------------------
// Your presets of a plug-in

export function yourPresetsRow(id, bridgeVersion = 0) {
    if (!(bridgeVersion >= 31) || !pubId(String(id || ''))) return null;
    const c = SV.presets.get(id);
    if (!c || Date.now() - c.at > 30000) {
        SV.presets.set(id, { at: Date.now(), list: c ? c.list : null, open: c ? c.open : false, ask: '' });
        bridge.call('presetsOf', id).then((a) => { const e = SV.presets.get(id); if (e) { e.list = Array.isArray(a) ? a.filter((x) => x && x.id).map((x) => ({ id: String(x.id), name: str(x.name, 60) })) : []; hooks.repaint(); } }).catch(() => {});
    }
    const e = SV.presets.get(id);
    if (!e.list || !e.list.length) return null;
    const rows = e.open ? e.list.map((x) => h('div', { class: 'kv preset' }, h('span', { class: 'kvl', text: x.name }), e.ask === x.id
        ? h('span', { class: 'kvv' }, 'Delete "' + x.name + '"? ', actBtn({ key: 'presets:' + id + ':' + x.id, group: 'presets:' + id, text: 'delete', cls: 'btn text danger', verb: 'deleting…', run: async () => {
            const a = await textAnswer(bridge.call('presetDeleteOf', id, x.id), 'could not delete it');
            if (!a.ok) return a;
            e.at = 0; e.ask = ''; return { ok: true };
        } }), h('button', { type: 'button', class: 'btn text', onclick: () => { e.ask = ''; hooks.repaint(); } }, 'cancel'))
        : h('button', { type: 'button', class: 'btn text', onclick: () => { e.ask = x.id; hooks.repaint(); } }, 'delete'))) : [];
    return h('div', { class: 'presetsfold', 'data-key': 'presets:' + id },
        h('div', { class: 'kv' }, h('span', { class: 'kvl' }, h('button', { type: 'button', class: 'btn text foldbtn', 'aria-expanded': String(!!e.open), onclick: () => { e.open = !e.open; hooks.repaint(); } }, 'your presets')), h('span', { class: 'kvv', text: e.list.length + ' saved' })),
        rows, actErrNode('presets:' + id));
}
if (typeof window !== 'undefined') window.addEventListener('orvek-presets', () => SV.presets.clear());

// ---------------------------------------------------------------------------------------------------
// Landing from a notification about an own plug-in

export async function landFromNotif(n, p, { here, download, open, flash }) {
    if (!p) return false;
    let sha = here();
    if (!sha && p.hash && !rawOf(p.id).blocked && !isOffline()) {
        const a = await download(p.hash).catch(() => ({ ok: false }));
        if (answered(a)) sha = here();
    }
    if (!sha) { flash(); return false; }
    const need = needOf(p);
    const asks = n && (n.kind === 'changes_requested' || n.kind === 'bounced');
    if (asks && need && need.fix && !need.formOnly) {
        const yes = await confirmBox({ title: need.word, body: [need.note, need.help].filter(Boolean).join(' '), ok: 'fix it', cancel: 'not now' });
        if (yes) { await fixIt(p, { sha }, need); return true; }
        setView({ panelClosed: true });
    }
    open(sha);
    return true;
}

export const sharingView = () => SV;
