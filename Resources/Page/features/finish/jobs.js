// Publish jobs as the page follows them: the follow-ups after a finish (invites, the marketplace form,
// the first sound), kept per account so that they survive a restart, the banner's job lines and the
// notices of outcomes the banner could not show. The jobs themselves run in the account core.
import { h, toast, plainText, store as pageStore } from '../../kit/dom.js';
import {
    state, model, bridge, signedIn, modelReady, myJobs, ownPublished, onMarketplace, updateWords, isHash, pubId,
    JOB_RUNNING, JOB_FAILED, perAccount, hooks,
} from '../../core/store.js';
import { act, actBtn, groupBusy } from '../../core/acts.js';
import { V, go } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';
import { planOf, listingAction, changeInvite, PROMISE, PRICE_MIN, PRICE_MAX } from '../../services/sharing.js';
import { openService } from '../../services/addresses.js';

export const DELETED_ELSEWHERE = 'This plugin was deleted elsewhere (on the website or another computer).';
const OUR_SIDE = 'Something went wrong on our side. Try again.';
const DAY_MS = 24 * 3600 * 1000;
const CLOSE_MS = 30000;
export const JOB_ID = /^[A-Za-z0-9_-]{1,64}$/;
const WEB_LINK = /^https?:\/\/[^\s]{1,300}$/i;

const str = (v, max) => (typeof v === 'string' ? plainText(v, max) : '');
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// In this window: lines closed, people to invite, the kept forms and first sounds with their state,
// the auto-close timers, the jobs seen running, the outcomes told by a notice.
export const J = {
    closed: new Set(), invites: new Map(), forms: new Map(), demos: new Map(), timers: new Map(),
    sawRunning: new Set(), told: new Set(),
};

// ---------------------------------------------------------------------------------------------------
// Kept follow-ups: only pending ones are stored, each checked as it is read back.

const cleanForm = (f) => {
    if (!isObj(f) || typeof f.description !== 'string') return null;
    const c = f.price_cents;
    if (!(c === 0 || (Number.isInteger(c) && c >= PRICE_MIN && c <= PRICE_MAX))) return null;
    return { description: [...f.description].slice(0, 600).join(''), price_cents: c };
};
const cleanDemo = (d) => {
    if (!isObj(d) || typeof d.first !== 'string' || !/^[a-z0-9-]{1,24}$/.test(d.first)) return null;
    const sounds = Array.isArray(d.sounds) ? d.sounds.filter((s) => typeof s === 'string' && /^[a-z0-9-]{1,24}$/.test(s)).slice(0, 16) : [];
    return { first: d.first, sounds };
};
const atOf = (v) => (Number.isFinite(v) && v > 0 ? v : 0);

function readKept() {
    J.forms.clear();
    J.demos.clear();
    const forms = pageStore.get('formSubs');
    if (isObj(forms)) for (const [id, v] of Object.entries(forms)) {
        const form = isObj(v) ? cleanForm(v.form) : null;
        if (JOB_ID.test(id) && form && atOf(v.at)) J.forms.set(id, { form, at: v.at, state: 'pending', error: '', code: '', reasons: [] });
    }
    const demos = pageStore.get('demoSends');
    if (isObj(demos)) for (const [id, v] of Object.entries(demos)) {
        const demo = isObj(v) ? cleanDemo(v.demo) : null;
        if (JOB_ID.test(id) && demo && atOf(v.at)) J.demos.set(id, { demo, at: v.at, hash: isHash(v.hash) ? v.hash : '', plugin: pubId(v.plugin), state: 'pending' });
    }
}
function writeKept() {
    const forms = {}, demos = {};
    for (const [id, f] of J.forms) if (f.state === 'pending' || f.state === 'sending') forms[id] = { form: f.form, at: f.at };
    for (const [id, d] of J.demos) if (d.state === 'pending' || d.state === 'sending') demos[id] = { demo: d.demo, at: d.at, hash: d.hash, plugin: d.plugin };
    pageStore.set('formSubs', Object.keys(forms).length ? forms : null);
    pageStore.set('demoSends', Object.keys(demos).length ? demos : null);
}
perAccount('finish', () => {
    for (const t of J.timers.values()) clearTimeout(t);
    J.timers.clear();
    J.closed.clear(); J.invites.clear(); J.sawRunning.clear(); J.told.clear(); readKept();
});
readKept();

export function keepForm(jobId, form) {
    const f = cleanForm(form);
    if (!JOB_ID.test(jobId) || !f) return;
    J.forms.set(jobId, { form: f, at: Date.now(), state: 'pending', error: '', code: '', reasons: [] });
    writeKept();
}
// A job tried again under a new id takes its kept form and first sound along.
export function moveKept(from, to) {
    if (!JOB_ID.test(to)) return;
    const f = J.forms.get(from), d = J.demos.get(from);
    if (f) { J.forms.delete(from); J.forms.set(to, { ...f, state: 'pending', error: '', code: '', reasons: [], at: Date.now() }); }
    if (d) { J.demos.delete(from); J.demos.set(to, { ...d, state: 'pending', at: Date.now() }); }
    if (f || d) writeKept();
}
export const formOf = (jobId) => J.forms.get(jobId) || null;
export function keepDemo(jobId, demo, plugin) {
    const d = cleanDemo(demo);
    if (!JOB_ID.test(jobId) || !d) return;
    J.demos.set(jobId, { demo: d, at: Date.now(), hash: '', plugin: pubId(plugin), state: 'pending' });
    writeKept();
}
export function keepInvites(jobId, people) { if (JOB_ID.test(jobId) && people.length) J.invites.set(jobId, people.slice(0, 20)); }

// ---------------------------------------------------------------------------------------------------
// The jobs

const jobsNow = () => myJobs().filter((j) => JOB_ID.test(j.id));
const jobById = (id) => jobsNow().find((j) => j.id === id) || null;
const created = (j) => Number(j.created) || 0;
export const stateClass = (j) => (JOB_RUNNING.has(j.state) ? 'running' : JOB_FAILED.has(j.state) ? 'failed' : j.state === 'published' ? 'published' : 'unknown');
const syncOf = (session) => String(invoke('sessionSyncState', session) || '');

// The person's published plug-in a job made: by public id, else by its hash among their releases.
export function ownOfJob(j) {
    const own = ownPublished();
    const id = pubId(j.plugin);
    const hash = isHash(j.hash) ? j.hash : '';
    return (id && own.find((p) => p.publicId === id)) || (hash && own.find((p) => p.hash === hash || p.hashes.includes(hash))) || null;
}
const nameOf = (j) => (str(j.name, 60) || 'your plugin') + (str(j.version, 20) ? ' v' + str(j.version, 20) : '');
// A marketplace update runs through review: its words are the marketplace's.
const marketJob = (j) => !!j.wasLive || !!j.submit;
const wordsOf = (j) => updateWords(marketJob(j));

export function jobError(j) {
    const error = typeof j.error === 'string' ? j.error : '';
    if (syncOf(j.session) === 'gone' || /no such plugin/i.test(error)) return DELETED_ELSEWHERE;
    if (/the server answered 5\d\d/i.test(error) || /internal server error/i.test(error)) return OUR_SIDE;
    if (error.trim()) return plainText(error, 300);
    const reasons = (Array.isArray(j.reasons) ? j.reasons : []).map((r) => str(isObj(r) ? r.message : r, 240)).filter(Boolean);
    return reasons.length ? reasons.join('; ') : 'could not finish it';
}
export const deletedElsewhere = (session, plugin) => syncOf(session) === 'gone'
    || jobsNow().some((j) => (j.session === session || (plugin && j.plugin === plugin)) && /no such plugin/i.test(String(j.error || '')));

// A failed line is stale once a newer job of the same session or plug-in exists.
export function staleJob(j) {
    if (stateClass(j) !== 'failed') return false;
    return jobsNow().some((o) => o.id !== j.id && created(o) > created(j) && (o.session === j.session || (pubId(j.plugin) && o.plugin === j.plugin)));
}

export function closeJob(id) {
    if (!JOB_ID.test(String(id))) return;
    closeJobLine(id);
    bridge?.call('jobDismiss', id).catch(() => {});
}
// Closed here only (the one who asked dismissed it already).
export function closeJobLine(id) {
    J.closed.add(String(id));
    clearTimeout(J.timers.get(id));
    J.timers.delete(id);
    hooks.repaint();
}

// The submission of a published job: the kept form's, else the job's own.
function submissionOf(j) {
    const f = J.forms.get(j.id);
    if (f) {
        if (f.state === 'pending' || f.state === 'sending') return { state: 'pending' };
        if (f.state === 'ok') return { state: 'ok', listing: f.listing || null };
        return { state: f.state, reasons: f.reasons, error: f.error, code: f.code, kept: true };
    }
    const s = isObj(j.submission) ? j.submission : null;
    if (!s || !['pending', 'ok', 'bounced', 'failed'].includes(s.state)) return null;
    const reasons = (Array.isArray(s.reasons) ? s.reasons : []).filter(isObj).slice(0, 12).map((r) => ({ id: str(r.id, 40), message: str(r.message, 240) })).filter((r) => r.message || r.id);
    return { state: s.state, listing: isObj(s.listing) ? s.listing : null, reasons, error: str(s.error, 300), code: str(s.code, 40) };
}
const onItsWay = (j) => (submissionOf(j) || {}).state === 'pending';

// The job's link, when it may be given: a web address of a plug-in not only the maker has.
function linkOf(j) {
    const link = typeof j.link === 'string' ? j.link : '';
    if (!WEB_LINK.test(link)) return '';
    const vis = isObj(j.opts) ? j.opts.visibility : '';
    if (vis === 'private') return '';
    if (vis === 'keep') { const p = planOf(ownOfJob(j)); if (!p || p.visibility === 'private') return ''; }
    return link;
}
const copyLink = (link) => bridge.call('copyText', link).then(() => toast('link copied')).catch(() => {});

function listingWords(listing) {
    const l = isObj(listing) ? listing : {};
    if (l.live) return 'live on the marketplace';
    return 'in review · ' + PROMISE;
}
const subWords = (s) => (s && s.state === 'ok' ? ', ' + listingWords(s.listing).replace(/ · /g, ', ') : '');

// ---------------------------------------------------------------------------------------------------
// After the publish: on every model

export function runFollowUps() {
    if (!signedIn()) return;
    const jobs = jobsNow();
    for (const j of jobs) if (stateClass(j) === 'running') J.sawRunning.add(j.id);
    runInvites(jobs);
    runFormSubs(jobs);
    runDemoSends(jobs);
}

function runInvites(jobs) {
    for (const [id, people] of [...J.invites]) {
        const j = jobs.find((x) => x.id === id);
        if (!j) { J.invites.delete(id); continue; }
        if (j.state !== 'published') continue;
        const p = planOf(ownOfJob(j));
        if (!p) continue;
        J.invites.delete(id);
        act('share:' + p.id + ':invite', 'share:' + p.id, async () => {
            for (const who of people) {
                const a = await changeInvite(p, who, false);
                if (!a.ok) return a;
            }
            return { ok: true };
        }, 'inviting…');
    }
}

const gone = (kept, jobs, id) => !jobs.some((j) => j.id === id) && (kept.state !== 'pending' || (modelReady() && Date.now() - kept.at > DAY_MS));

export function runFormSubs(jobs = jobsNow()) {
    let changed = false;
    for (const [id, f] of [...J.forms]) {
        if (gone(f, jobs, id)) { J.forms.delete(id); changed = true; continue; }
        const j = jobs.find((x) => x.id === id);
        if (f.state !== 'pending' || !j || j.state !== 'published') continue;
        const p = planOf(ownOfJob(j));
        if (!p) continue;
        sendForm(id, f, p);
    }
    if (changed) writeKept();
}

// The submission of a kept form, run as the plug-in's "sub:" action.
function formRun(id, f, p) {
    return async () => {
        f.state = 'sending';
        writeKept();
        hooks.repaint();
        const a = await listingAction(p, p.listing.live ? 'update' : 'submit', f.form);
        if (a.ok) { f.state = 'ok'; f.listing = p.listing; } else {
            f.state = a.bounced ? 'bounced' : 'failed';
            f.error = str(a.error, 300);
            f.code = str(a.code, 40);
            f.reasons = (Array.isArray(a.reasons) ? a.reasons : []).slice(0, 12).map((r) => ({ id: str(isObj(r) ? r.id : '', 40), message: str(isObj(r) ? r.message : r, 240) })).filter((r) => r.message || r.id);
        }
        writeKept();
        hooks.repaint();
        // The line says how it went; no second notice.
        return { ok: true };
    };
}
function sendForm(id, f, p) {
    if (groupBusy('sub:' + p.id)) return;
    act('sub:' + p.id + ':submit', 'sub:' + p.id, formRun(id, f, p), 'submitting…');
}

export function runDemoSends(jobs = jobsNow()) {
    let changed = false;
    for (const [id, d] of [...J.demos]) {
        const j = jobs.find((x) => x.id === id);
        if (j) {
            if (!d.hash && isHash(j.hash)) { d.hash = j.hash; changed = true; }
            if (!d.plugin && pubId(j.plugin)) { d.plugin = j.plugin; changed = true; }
        }
        if (!j && !d.hash && !d.plugin && gone(d, jobs, id)) { J.demos.delete(id); changed = true; continue; }
        if (!j && d.state === 'pending' && modelReady() && Date.now() - d.at > DAY_MS) { J.demos.delete(id); changed = true; continue; }
        if (d.state !== 'pending' || (j && j.state !== 'published')) continue;
        const p = ownOfJob({ plugin: d.plugin, hash: d.hash });
        if (!p) continue;
        d.state = 'sending';
        changed = true;
        act('demo:' + p.publicId, 'demo:' + p.publicId, async () => {
            const a = await bridge.call('siteApi', 'PATCH', '/api/plugins/' + p.publicId, JSON.stringify({ demo: d.demo })).catch(() => null);
            const ok = isObj(a) && a.ok !== false && !(Number(a.status) >= 400);
            J.demos.delete(id);
            writeKept();
            if (!ok) toast(str(isObj(a) ? a.error || (isObj(a.data) && a.data.error) : '', 240) || 'could not save', true);
            return { ok: true };
        }, 'saving…');
    }
    if (changed) writeKept();
}

// ---------------------------------------------------------------------------------------------------
// The banner's job lines

const bannerCovered = () => !!V.sheet || V.tab === 'home' || !signedIn() || !!document.querySelector('#modal:not([hidden])');
const flashRow = (j) => { const p = ownOfJob(j); go({ tab: 'home', section: 'plugins', sheet: null }); if (p) invoke('flashRow', p.publicId); };
const closeBtn = (id) => h('button', { type: 'button', class: 'btn text', title: 'close this line', onclick: () => closeJob(id) }, 'close');
const linkBtn = (link) => (link ? h('button', { type: 'button', class: 'btn text', onclick: () => copyLink(link) }, 'copy link') : null);
const spin = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });
const barOff = () => pageStore.get('orvekBar') === 'off';

// Which lines show over one plug-in: a line is left out only when it is known to be another's. The
// playing package's hash alone does not tell (leaving a session puts back what the slot held), so a
// hash counts through the person's releases: the plug-in a known release belongs to.
function overOne() {
    if (!(V.tab === 'plugin' || V.tab === 'build') || V.sheet) return null;
    const s = invoke('activeSession');
    const p = state.plugin && !state.fresh ? state.plugin : null;
    const lib = p ? (state.library || []).find((e) => e && e.sha === p.sha) : null;
    const mine = p ? ownOfJob({ plugin: (lib && lib.plugin) || p.plugin, hash: p.sha }) : null;
    return { session: (s && s.id) || '', plugin: pubId((s && s.plugin) || '') || (mine && mine.publicId) || pubId((lib && lib.plugin) || '') };
}
function otherPlugin(j, one) {
    if (!one) return false;
    const id = pubId(j.plugin) || ((isHash(j.hash) && ownOfJob({ hash: j.hash })) || {}).publicId || '';
    if (id && one.plugin) return id !== one.plugin;
    if (j.session && one.session) return j.session !== one.session;
    return false;
}

// Outcomes the banner could not show are told once, for jobs this window saw running.
function tellHidden(j, cls) {
    if (!J.sawRunning.has(j.id) || J.told.has(j.id) || (cls !== 'published' && cls !== 'failed')) return;
    J.told.add(j.id);
    const w = wordsOf(j), name = nameOf(j);
    if (cls === 'published') {
        toast(w.notice(name), false, { label: 'view', run: () => flashRow(j) });
        if (!onItsWay(j)) closeJob(j.id);
    } else {
        const err = plainText(jobError(j), 160);
        toast(w.failure(name) + '. ' + err, true, j.retryable
            ? { label: 'retry', run: () => invoke('retryPublish', j) }
            : { label: 'open it', run: () => invoke('resumeSession', j.session) });
    }
}

function lineOf(j, cls) {
    const w = wordsOf(j), name = nameOf(j), id = j.id;
    const line = (kids) => h('div', { class: 'bannerline jobline ' + cls, 'data-key': 'job:' + id + ':' + cls, 'data-job': id }, kids);
    if (cls === 'running') {
        const tail = j.state === 'offline' ? (str(j.error, 160) || 'waiting to send: you are offline') : 'You can play it already';
        return line([spin(), h('span', { class: 'bannertext', text: w.running(name) + ' ' + tail })]);
    }
    if (cls === 'failed') {
        const deleted = jobError(j) === DELETED_ELSEWHERE;
        return line([h('span', { class: 'bannertext', text: w.failure(name) + ': ' + jobError(j) }),
            deleted ? null : actBtn({ key: 'pub:' + id, group: 'pub:' + id, text: 'retry', verb: 'finishing…', net: true, title: j.retryable ? 'The checks did not run. Try again.' : '', run: () => invoke('retryPublish', j) }),
            deleted ? null : h('button', { type: 'button', class: 'btn text', onclick: () => invoke('resumeSession', j.session) }, 'open it'),
            closeBtn(id)]);
    }
    const sub = submissionOf(j);
    const link = linkOf(j);
    if (sub && sub.state === 'pending') {
        return line([spin(), h('span', { class: 'bannertext', text: j.wasLive ? w.running(name) : 'finished ' + name + ', sending it for review…' })]);
    }
    if (sub && (sub.state === 'bounced' || sub.state === 'failed')) {
        const why = sub.reasons.length ? sub.reasons.map((r) => r.message || r.id).join('; ') : sub.error || 'could not submit it';
        const payouts = /payout/i.test(sub.error) || sub.code === 'payouts';
        const p = planOf(ownOfJob(j));
        return line([h('span', { class: 'bannertext', text: (j.wasLive ? w.failure(name) : 'finished ' + name + ', but not sent for review') + ': ' + why }),
            payouts ? h('button', { type: 'button', class: 'btn text', onclick: () => openService('/account/earnings') }, 'set up payouts') : null,
            sub.kept && p && J.forms.get(id) ? actBtn({ key: 'sub:' + p.id + ':submit', group: 'sub:' + p.id, text: 'try again', verb: 'sending…', net: true, run: formRun(id, J.forms.get(id), p) }) : null,
            sub.reasons.length ? h('button', { type: 'button', class: 'btn text', onclick: () => flashRow(j) }, 'see what to fix') : null,
            linkBtn(link), closeBtn(id)]);
    }
    const done = w.done(name) + subWords(sub);
    if (barOff()) {
        closeJob(id);
        toast(done, false, link ? { label: 'copy link', run: () => copyLink(link) } : null);
        return null;
    }
    if (!J.timers.has(id)) J.timers.set(id, setTimeout(() => closeJob(id), CLOSE_MS));
    return line([h('span', { class: 'bannertext', text: done }), linkBtn(link), closeBtn(id)]);
}

export function bannerLines() {
    if (!signedIn()) return [];
    const jobs = jobsNow().slice().sort((a, b) => created(a) - created(b));
    for (const j of jobs) if (!J.closed.has(j.id) && staleJob(j)) closeJob(j.id);
    const covered = bannerCovered();
    const one = overOne();
    const lines = [];
    for (const j of jobs) {
        if (J.closed.has(j.id)) continue;
        const cls = stateClass(j);
        if (cls === 'unknown') continue;
        if (cls === 'running') J.sawRunning.add(j.id);
        if (covered) { tellHidden(j, cls); if (J.closed.has(j.id)) continue; }
        if (otherPlugin(j, one)) continue;
        const l = lineOf(j, cls);
        if (l) lines.push(l);
    }
    return lines;
}

// Before every line: the service refused this app as too old.
export function updateLines() {
    if (!model || model.mode !== 'update') return [];
    const said = isObj(model.update) ? str(model.update.message, 300) : '';
    return [h('div', { class: 'bannerline updateline', 'data-key': 'appupdate' },
        h('span', { class: 'bannertext', text: said || 'This version of orvek is too old. Update it to keep your plugins in sync.' }),
        h('button', { type: 'button', class: 'btn', onclick: () => openService('/download') }, 'get the update'))];
}

// Older published lines leave once a new publish starts (unless their submission is on its way).
export function closePublished() {
    for (const j of jobsNow()) if (!J.closed.has(j.id) && j.state === 'published' && !onItsWay(j)) closeJob(j.id);
}

export const jobs = { jobById, jobsNow, onMarketplace };
