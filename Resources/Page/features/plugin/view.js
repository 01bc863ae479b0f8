// The plug-in view: a card when the plug-in cannot play, else its own screen, its knob stage or the
// plain view the page lays out itself; the keyboard for instruments and the analyzer.
import { $, h, svg, patch, plainText, verCmp, confirmBox, store as pageStore, swapIn } from '../../kit/dom.js';
import { state, bridge, signedIn, releaseOf, mineFor, market, isInstrumentType as isInstrument } from '../../core/store.js';
import { actBtn, actErrNode, offLine, textAnswer } from '../../core/acts.js';
import { sanitizeLayout, DEFAULT_COLORS, STAGE_AR } from './layout.js';
import { V, go, persistUi, askSignIn } from '../../core/nav.js';
import { loadMarket } from '../../services/catalogue.js';
import { downloadAndWait } from '../../services/downloads.js';
export { downloadAndWait };
import { invoke, lazyPart } from '../../core/registry.js';
import { mountPluginUi, dropScreen, rememberedColour, onScreenDrop, mountedScreenSha, screenToCrossFade, removeView } from './screen.js';
export { onScreenDrop, mountedScreenSha };

// The code view of a draft is a lazy part.
const code = lazyPart(() => import('./code.js'));

// The sound line and the code head stay when the view is drawn again.
const soundLineKeep = (el) => !!(el && el.classList && el.classList.contains('soundline'));

export const knobs = new Map();
let mounted = null;
let pianoBase = 48;
let plainMeter = null;
let analyzer = null;

const paramsOf = (p) => (p && Array.isArray(p.params) ? p.params.filter((x) => x && typeof x === 'object') : []);
export const paramNames = (p) => paramsOf(p).map((x) => plainText(x.name || x.id || '', 40));

// ---------------------------------------------------------------------------------------------------
// Pieces shared across the page

export function emptyState(cls, heading, line, buttons, ...extra) {
    return h('div', { class: 'empty ' + (cls || ''), 'data-key': 'empty:' + (cls || '') },
        h('h2', { class: 'h2', text: heading }), line ? h('p', { class: 'emptyline', text: line }) : null,
        buttons && buttons.length ? h('div', { class: 'emptybtns' }, buttons) : null, extra);
}

export function paramChips(names) {
    return h('div', { class: 'chips' }, (names || []).slice(0, 8).map((n) => h('span', { class: 'chip', text: plainText(n, 40) })));
}

export function usable(adding = false) {
    const want = adding ? 'effect' : state.instrument ? 'instrument' : 'effect';
    return (state.library || []).filter((e) => (isInstrument(e.type) ? 'instrument' : 'effect') === want);
}

export function missingName(m) {
    if (!m || typeof m !== 'object') return '';
    if (m.code === 'other_account') {
        const listed = (market.plugins || []).find((x) => x && x.hash === m.sha && x.access === 'public');
        return listed ? plainText(listed.name, 80) : '';
    }
    return plainText(m.name || '', 80);
}

// ---------------------------------------------------------------------------------------------------
// Drawing the view

const mountKeyOf = (p) => [p.rootSha || p.sha, state.rack ? state.rack.sel : 0, !!p.screenStopped, !!p.screenOffForGood, !!p.hasUi, !!state.instrument, !!V.meters].join('|');

export function renderPlugin(force = false) {
    const view = $('#view-plugin');
    if (!view) return;
    code.run('renderCodeHead');
    const p = state.fresh ? null : state.plugin;
    const missing = state.missing && V.tab !== 'build' ? state.missing : null;
    const card = !p || !!missing || !!state.stopped;
    if (!card) {
        const key = mountKeyOf(p);
        if (key === mounted && !force) { for (const prm of paramsOf(p)) updateKnob(Number(prm.slot), prm.norm, prm.text); return; }
        mounted = key;
    } else mounted = null;
    const fading = !card && p.hasUi && !p.screenStopped && !p.screenOffForGood ? screenToCrossFade(p) : null;
    knobs.clear();
    plainMeter = null;
    analyzer = null;
    dropScreen();
    const parts = [];
    if (missing) parts.push(missingCard(missing));
    else if (state.stopped) parts.push(stoppedCard(p, state.stopped));
    else if (!p) parts.push(emptyState('noplugin', 'no plugin open', 'Pick one from your plugins.', [h('button', { type: 'button', class: 'btn ink', onclick: () => go({ tab: 'home', section: 'plugins' }) }, 'my plugins')]));
    if (!card) {
        const body = [];
        if (V.tab !== 'build') body.push(olderVersionLine(p));
        if (p.hasUi && !p.screenStopped && !p.screenOffForGood) {
            body.push(h('div', { class: 'screenbox', id: 'screenBox', style: { background: screenColour(p) } }));
        } else {
            if (p.hasUi) body.push(screenNote(p));
            const layout = p.manifest && typeof p.manifest === 'object' ? p.manifest.layout : null;
            const knobView = layout && typeof layout === 'object' ? makeStage(p, layout) : makePlainView(p);
            knobView.classList.add('reveal');
            setTimeout(() => knobView.classList.add('shown'), 30);
            body.push(h('div', { class: 'knobview' }, invoke('knobViewPresets', knobView, layout && typeof layout === 'object' ? 'stage' : 'plain') || null, knobView));
        }
        if (V.meters) body.push(makeAnalyzer());
        const screenInTab = p.hasUi && !p.screenStopped && !p.screenOffForGood && V.tab === 'plugin';
        if (isInstrument(p.type || (p.manifest && p.manifest.type)) && (state.appMode || !screenInTab)) body.push(makePiano());
        parts.push(h('div', { class: 'pv', 'data-key': 'pv:' + mounted }, body));
    }
    const keep = [...view.children].filter((c) => soundLineKeep(c) || c.classList.contains('codehead'));
    if (card) { endCrossFades(view); patch(view, [...keep, ...parts]); }
    else {
        // The new screen's frame starts loading before the old view's frames are taken down.
        const gone = fading ? [] : [...view.children].filter((c) => !keep.includes(c));
        if (fading) crossFadeFrom(view, fading, keep, parts);
        else { endCrossFades(view); view.append(...parts); }
        swapIn(parts[0]);
        const box = parts.map((x) => x.querySelector('#screenBox')).find(Boolean);
        if (box) mountPluginUi(box);
        for (const c of gone) removeView(c);
    }
}

// The cross-fade between two builds of one plug-in's screen: the old view stays where it is, on top
// and untouched (a moved frame would load again), until the new screen is revealed; then it fades out
// and goes after the slow motion.
function crossFadeFrom(view, old, keep, parts) {
    for (const c of [...view.children]) if (c !== old && !keep.includes(c) && !c.classList.contains('pvleaving')) c.remove();
    if (!old.classList.contains('pvleaving')) {
        Object.assign(old.style, { position: 'absolute', left: old.offsetLeft + 'px', top: old.offsetTop + 'px', width: old.offsetWidth + 'px', height: old.offsetHeight + 'px' });
        old.classList.add('pvleaving');
        old.setAttribute('aria-hidden', 'true');
        old.inert = true;
    }
    for (const part of parts) view.insertBefore(part, view.querySelector(':scope > .pvleaving'));
}
function endCrossFades(view, slowly = false) {
    for (const old of view.querySelectorAll(':scope > .pvleaving')) {
        if (!slowly) { removeView(old); continue; }
        old.classList.add('pvgone');
        const ms = parseFloat(getComputedStyle(old).transitionDuration) * 1000 || 0;
        setTimeout(() => old.remove(), ms + 30);
    }
}
window.addEventListener('orvek-screen-shown', () => { const view = $('#view-plugin'); if (view) endCrossFades(view, true); });

const screenColour = (p) => {
    const kept = rememberedColour(p);
    if (kept) return kept;
    const bg = p.manifest && p.manifest.layout && p.manifest.layout.bg;
    return typeof bg === 'string' && /^#[0-9a-f]{3,6}$/i.test(bg) ? bg : 'var(--paper)';
};

export function updateKnob(slot, norm, text) {
    const k = knobs.get(slot);
    if (k) k.update(norm, text);
}

export function pluginMeters(m) {
    if (plainMeter) plainMeter(m);
    if (analyzer) analyzer(m);
}

export function pluginNotes(notes) {
    const set = new Set(Array.isArray(notes) ? notes : []);
    for (const key of document.querySelectorAll('#view-plugin .pkey')) key.classList.toggle('held', set.has(Number(key.dataset.note)));
}

// ---------------------------------------------------------------------------------------------------
// Cards

const firstInstrumentSlot = () => !!state.instrument && (!state.rack || !state.rack.sel);
const PASSES = ' audio passes through untouched and its saved settings are kept.';

export function missingCard(m) {
    const name = plainText(m.name || '', 80) || 'a plugin this project uses';
    const code = String(m.code || '');
    const sel = state.rack ? state.rack.sel || 0 : 0;
    if (code === 'own_draft') return emptyState('missing', 'getting ' + name, 'This plugin of yours is coming from your account.' + PASSES);
    if (code === 'own_draft_gone') {
        const msg = plainText(m.message || '', 120) || 'This plugin is not on your account.';
        return emptyState('missing', 'missing plugin: ' + name, msg + ' it may only be on the computer that made it.' + PASSES);
    }
    if (code === 'release_gone' || code === 'no_such_release') {
        const ver = plainText(m.version || '', 20);
        const cur = releaseOf(m.plugin);
        const btns = [actBtn({ key: 'missing:retry', group: 'missing', text: 'try again', verb: 'getting…', net: true, run: () => textAnswer(bridge.call('slotUseRelease', sel, m.sha)) })];
        if (cur && cur.hash !== m.sha) btns.push(actBtn({ key: 'missing:use', group: 'missing', text: 'use v' + cur.version + ' here', verb: 'loading…', run: () => useHere(cur, m.version) }));
        return emptyState('missing', ver ? 'this song uses v' + ver + '.' : 'this song uses an older ' + name + '.', 'It could not be fetched just now.', btns, actErrNode('missing:retry'));
    }
    if (code === 'taken_down') return emptyState('missing', 'this plugin was taken down', firstInstrumentSlot() ? 'It is silent here.' : 'Audio passes through untouched.');
    if (code === 'other_account') {
        if (!market.loaded && !market.loading) loadMarket().then(() => { if (state.missing && state.missing.sha === m.sha) renderPlugin(true); });
        const listed = (market.plugins || []).find((x) => x && x.hash === m.sha && x.access === 'public');
        if (!listed) return emptyState('missing closed', "This project uses a plugin you don't have. Ask its owner to share it.", firstInstrumentSlot() ? 'It is silent here and its saved settings are kept.' : 'Audio passes through untouched and its saved settings are kept.');
        return getCard(m, plainText(listed.name, 80), '');
    }
    return getCard(m, name, plainText(m.version || '', 20));
}

function getCard(m, name, version) {
    return emptyState('missing', 'missing plugin: ' + name + (version ? ' v' + version : ''),
        'This project uses a plugin that is not on this computer. Audio passes through untouched and its saved settings are kept.',
        [actBtn({ key: 'missing:get', group: 'missing', text: 'get it', verb: 'getting…', net: true, run: () => getMissing(m) })],
        offLine('missingOff'), actErrNode('missing:get'));
}

export async function getMissing(m) {
    if (!signedIn()) { askSignIn(); return { ok: false, error: 'sign in to download' }; }
    if (!market.loaded) await loadMarket();
    const entry = (market.plugins || []).find((x) => x && x.hash === m.sha && x.key);
    const own = mineFor({ sha: m.sha, plugin: m.plugin });
    if (entry || own) return downloadAndWait(m.sha);
    invoke('setLibrarySearch', plainText(m.name || '', 60));
    go({ tab: 'home', section: 'market' });
    return { ok: true };
}

const REASON_WORDS = {
    slow: 'It took too long to answer', crashed: 'It crashed', invalid: 'It produced invalid audio', loud: 'It got too loud',
    dc: 'It sent a steady offset (dc) instead of sound',
};
const REASON_DETAIL = {
    slow: 'its engine took too long to answer (more than about 0.2 s for one block of audio), so the app stopped it. it may be stuck in a loop, or doing far too much work per sample',
    crashed: 'its engine crashed (a wasm trap: for example reading outside its memory, an integer divided by zero, or unreachable code)',
    invalid: 'its audio output contained invalid numbers (NaN or infinity), several times within a second',
    loud: 'its output went above +12 dBFS and stayed there (a runaway level, for example unstable feedback or a gain that is far too high)',
    dc: 'its output held a large steady offset (dc, more than half of full scale) for over 2 seconds',
};

export function stoppedCard(p, stopped) {
    const reason = String((stopped && stopped.reason) || '');
    const name = plainText((p && p.name) || 'This plugin', 60);
    const inst = !!state.instrument || (p && isInstrument(p.type));
    const line = (REASON_WORDS[reason] || 'It stopped working') + ': ' + (inst ? 'it is silent until you start it again.' : 'audio passes through untouched until you start it again.');
    const btns = [actBtn({ key: 'stopped:start', group: 'stopped', text: 'start again', verb: 'starting…', run: () => textAnswer(bridge.call('pluginRestart')) })];
    if (p && p.canEdit) btns.push(h('span', { class: 'tip', title: 'opens the plugin next to the chat, with the reason ready in the message box (not sent)' },
        actBtn({ key: 'stopped:fix', group: 'stopped', text: 'fix it', verb: 'opening…', run: async () => { fixStopped(p.sha, reason); return { ok: true }; } })));
    return emptyState('stopped', name + ' was stopped', line, btns, actErrNode('stopped:start'));
}

export function fixStopped(sha, reason) {
    const detail = REASON_DETAIL[reason] || 'its engine stopped working';
    const words = 'the app stopped this plugin while it was running: ' + detail + '.\n\nplease find the cause in the code and fix it. then build it again and check that it sounds right and never gets suddenly loud.';
    invoke('leaveSession');
    invoke('openWorkspace', state.plugin, { handover: { kind: 'stopped', text: words } });
}

function olderVersionLine(p) {
    if (!p || !p.plugin) return null;
    const cur = releaseOf(p.plugin);
    const e = (state.library || []).find((x) => x.sha === p.sha);
    const ver = (e && e.version) || p.version;
    if (!cur || cur.hash === p.sha || !ver || verCmp(cur.version, ver) <= 0) return null;
    return h('div', { class: 'note olderline', 'data-key': 'older' }, 'This song uses v' + plainText(ver, 20) + '. ',
        actBtn({ key: 'older:use', group: 'older', text: 'use v' + cur.version + ' here', verb: 'loading…', cls: 'btn text', run: () => useHere(cur, ver) }),
        actErrNode('older:use'));
}

export async function useHere(release, fromVersion) {
    const major = (v) => String(v || '').split('.')[0];
    if (major(release.version) !== major(fromVersion)) {
        const yes = await confirmBox({ title: 'use v' + release.version + ' here?', body: 'Its controls changed, so some settings in this song may move.', ok: 'use v' + release.version, cancel: 'cancel' });
        if (!yes) return { ok: true };
    }
    return textAnswer(bridge.call('slotUseRelease', state.rack ? state.rack.sel || 0 : 0, release.hash));
}

export function screenNote(p) {
    if (p.screenOffForGood) return h('div', { class: 'note warn screennote' }, "This plugin's screen keeps stopping. It is off until you open the plugin again.");
    return h('div', { class: 'note warn screennote' }, "This plugin's screen was stopped: it stopped answering. The sound keeps running. These are its controls. ",
        actBtn({ key: 'screen:retry', group: 'screen', text: 'try again', cls: 'btn text', run: () => bridge.call('screenRetry', p.sha).then(() => ({ ok: true })) }));
}

// ---------------------------------------------------------------------------------------------------
// Sending values: gestures frame every change; setParam at most once per 16 ms, by a timer.

function sender(slot) {
    let pending = null, sent = null, timer = 0, ending = false, inGesture = false;
    const send = () => { if (pending !== null && pending !== sent) { sent = pending; bridge.call('setParam', slot, sent).catch(() => {}); return true; } return false; };
    const tick = () => {
        if (send()) { timer = setTimeout(tick, 16); return; }
        timer = 0;
        if (ending) { ending = false; inGesture = false; bridge.call('gesture', slot, false).catch(() => {}); }
    };
    return {
        begin() { if (inGesture && !ending) return; ending = false; if (!inGesture) { inGesture = true; bridge.call('gesture', slot, true).catch(() => {}); } },
        value(v) { pending = v; if (!timer) { send(); timer = setTimeout(tick, 16); } },
        end() { if (!inGesture) return; if (timer) ending = true; else { inGesture = false; bridge.call('gesture', slot, false).catch(() => {}); } },
        once(v) { this.begin(); this.value(v); this.end(); },
    };
}

const stepsOf = (prm) => (Array.isArray(prm.labels) && prm.labels.length >= 2 ? prm.labels.length - 1 : 0);
const snap = (v, steps) => { const c = Math.min(1, Math.max(0, v)); return steps ? Math.round(c * steps) / steps : c; };
const labelAt = (prm, v) => { const n = stepsOf(prm); return n ? plainText(String(prm.labels[Math.round(v * n)] ?? ''), 24) : null; };

// ---------------------------------------------------------------------------------------------------
// The knob

const polar = (r, deg) => { const a = (deg - 90) * Math.PI / 180; return [50 + r * Math.cos(a), 50 + r * Math.sin(a)]; };
function arc(r, from, to) {
    const [x1, y1] = polar(r, from), [x2, y2] = polar(r, to);
    return `M${x1.toFixed(2)} ${y1.toFixed(2)}A${r} ${r} 0 ${to - from > 180 ? 1 : 0} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

export function makeKnob(prm, { color = null, label = null, size = null } = {}) {
    const slot = Number(prm.slot);
    const steps = stepsOf(prm);
    let value = snap(Number(prm.norm) || 0, steps);
    let dragging = false;
    const out = sender(slot);
    const valueArc = svg('path', { class: 'kval', d: '' });
    const tick = svg('line', { class: 'ktick' });
    const dots = [];
    if (steps >= 1 && steps <= 24) for (let i = 0; i <= steps; i++) { const [x, y] = polar(47, 225 + 270 * i / steps); dots.push(svg('circle', { class: 'kdot', cx: x.toFixed(2), cy: y.toFixed(2), r: 1.6 })); }
    const face = svg('svg', { class: 'kface', viewBox: '0 0 100 100', 'aria-hidden': 'true' },
        svg('path', { class: 'ktrack', d: arc(40, 225, 495) }), valueArc, svg('circle', { class: 'kbody', cx: 50, cy: 50, r: 30 }), tick, dots);
    const text = h('span', { class: 'kvalue', text: labelAt(prm, value) ?? plainText(prm.text || '', 24) });
    const name = plainText(label || prm.name || prm.id || '', 40);
    const el = h('div', {
        class: 'knob', role: 'slider', tabindex: '0', 'aria-label': name, 'aria-valuemin': '0', 'aria-valuemax': '1', 'aria-valuenow': value.toFixed(3),
        'data-slot': String(slot), style: { '--kc': color || null, width: size ? size + 'px' : null },
    }, face, text, h('span', { class: 'kname', text: name }));
    const draw = () => {
        const deg = 225 + 270 * value;
        valueArc.setAttribute('d', value < 0.002 ? '' : arc(40, 225, deg));
        const [x1, y1] = polar(12, deg), [x2, y2] = polar(26, deg);
        tick.setAttribute('x1', x1.toFixed(2)); tick.setAttribute('y1', y1.toFixed(2)); tick.setAttribute('x2', x2.toFixed(2)); tick.setAttribute('y2', y2.toFixed(2));
        el.setAttribute('aria-valuenow', value.toFixed(3));
    };
    const setLocal = (v) => {
        value = snap(v, steps);
        draw();
        const l = labelAt(prm, value);
        if (l !== null) text.textContent = l;
        out.value(value);
    };
    draw();
    let startY = 0, startV = 0;
    el.addEventListener('pointerdown', (ev) => {
        if (ev.button !== 0) return;
        ev.preventDefault();
        el.setPointerCapture?.(ev.pointerId);
        dragging = true; startY = ev.clientY; startV = value;
        out.begin();
    });
    el.addEventListener('pointermove', (ev) => {
        if (!dragging) return;
        setLocal(startV + (startY - ev.clientY) / (ev.shiftKey ? 900 : 200));
    });
    const stop = () => { if (!dragging) return; dragging = false; out.end(); };
    el.addEventListener('pointerup', stop);
    el.addEventListener('pointercancel', stop);
    el.addEventListener('dblclick', () => { out.begin(); setLocal(Number(prm.defNorm) || 0); out.end(); });
    el.addEventListener('wheel', (ev) => { ev.preventDefault(); out.begin(); setLocal(value - Math.sign(ev.deltaY) * (ev.shiftKey ? 0.002 : 0.01)); out.end(); }, { passive: false });
    // A held arrow key is one gesture: it steps on every repeat, and the host's echoes of older values
    // do not pull the knob back until a moment after the key is let go.
    let keyHeld = null, keyQuietUntil = 0;
    const keyUp = () => { if (keyHeld === null) return; keyHeld = null; keyQuietUntil = Date.now() + 300; out.end(); };
    el.addEventListener('keydown', (ev) => {
        const d = ev.shiftKey ? 0.002 : 0.02;
        const up = ev.key === 'ArrowUp' || ev.key === 'ArrowRight', down = ev.key === 'ArrowDown' || ev.key === 'ArrowLeft';
        if (!up && !down) return;
        ev.preventDefault();
        const dd = steps ? Math.max(d, 1 / steps) : d;
        if (keyHeld !== ev.key) { if (keyHeld !== null) out.end(); keyHeld = ev.key; out.begin(); }
        setLocal(value + (up ? dd : -dd));
    });
    el.addEventListener('keyup', (ev) => { if (ev.key === keyHeld) keyUp(); });
    el.addEventListener('blur', keyUp);
    knobs.set(slot, {
        update(norm, t) {
            const quiet = keyHeld !== null || Date.now() < keyQuietUntil;
            if (typeof t === 'string') text.textContent = labelAt(prm, snap(Number(norm) || 0, steps)) ?? plainText(t, 24);
            if (dragging || quiet || typeof norm !== 'number') return;
            value = snap(norm, steps);
            draw();
        },
    });
    return el;
}

// ---------------------------------------------------------------------------------------------------
// The plain view

const SWITCH_PAIRS = [['off', 'on'], ['no', 'yes'], ['false', 'true'], ['0', '1'], ['disabled', 'enabled'], ['bypassed', 'active']];
export function controlKind(prm) {
    const labels = Array.isArray(prm.labels) ? prm.labels.map((l) => String(l).trim().toLowerCase()) : [];
    if (labels.length === 2 && SWITCH_PAIRS.some(([a, b]) => labels[0] === a && labels[1] === b)) return 'switch';
    if (labels.length >= 2) return 'choice';
    return 'knob';
}

function makeSwitch(prm) {
    const slot = Number(prm.slot);
    const out = sender(slot);
    let on = (Number(prm.norm) || 0) >= 0.5;
    const word = h('span', { class: 'swword', text: plainText(String(prm.labels[on ? 1 : 0]), 24) });
    const btn = h('button', { type: 'button', class: 'switch' + (on ? ' on' : ''), role: 'switch', 'aria-checked': String(on), 'aria-label': plainText(prm.name, 40) }, h('span', { class: 'swknob', 'aria-hidden': 'true' }));
    btn.onclick = () => { on = !on; out.once(on ? 1 : 0); paint(); };
    const paint = () => { btn.classList.toggle('on', on); btn.setAttribute('aria-checked', String(on)); word.textContent = plainText(String(prm.labels[on ? 1 : 0]), 24); };
    knobs.set(slot, { update(norm) { if (typeof norm === 'number') { on = norm >= 0.5; paint(); } } });
    return h('div', { class: 'pctl pswitch' }, h('span', { class: 'pctlname', text: plainText(prm.name, 40) }), h('div', { class: 'pctlrow' }, btn, word));
}

function makeChoice(prm) {
    const slot = Number(prm.slot);
    const out = sender(slot);
    const labels = prm.labels.map((l) => String(l));
    const n = labels.length - 1;
    let idx = Math.round((Number(prm.norm) || 0) * n);
    const short = labels.length <= 5 && labels.reduce((a, l) => a + l.length, 0) <= 36;
    const name = plainText(prm.name, 40);
    let paint;
    let body;
    if (short) {
        const btns = labels.map((l, i) => h('button', { type: 'button', class: i === idx ? 'on' : '', 'aria-pressed': String(i === idx), onclick: () => { idx = i; out.once(i / n); paint(); } }, plainText(l, 24)));
        body = h('div', { class: 'seg choice', role: 'group', 'aria-label': name, 'data-seg': 'p' + slot }, btns);
        paint = () => btns.forEach((b, i) => { b.classList.toggle('on', i === idx); b.setAttribute('aria-pressed', String(i === idx)); });
    } else {
        const word = h('span', { class: 'stepword', 'aria-live': 'polite', text: plainText(labels[idx] ?? '', 32) });
        const step = (d) => { idx = (idx + d + labels.length) % labels.length; out.once(idx / n); paint(); };
        body = h('div', { class: 'stepper', role: 'group', 'aria-label': name },
            h('button', { type: 'button', class: 'btn icon', 'aria-label': 'previous ' + name, onclick: () => step(-1) }, '‹'), word,
            h('button', { type: 'button', class: 'btn icon', 'aria-label': 'next ' + name, onclick: () => step(1) }, '›'));
        paint = () => { word.textContent = plainText(labels[idx] ?? '', 32); };
    }
    knobs.set(slot, { update(norm) { if (typeof norm === 'number') { idx = Math.round(norm * n); paint(); } } });
    return h('div', { class: 'pctl pchoice' }, h('span', { class: 'pctlname', text: name }), body);
}

// Picks the column count and knob diameter that fill w by h best.
export function plainGrid(w, hgt, n) {
    const largest = Math.round(Math.min(184, Math.max(88, Math.min(w, 1.4 * hgt) * 0.22)));
    const gap = Math.round(Math.min(40, Math.max(16, 0.028 * w)));
    if (n <= 0) return { columns: 1, rows: 0, diameter: 56, gap, cell: 96, big: false };
    let best = null;
    for (let columns = 1; columns <= Math.min(8, n); columns++) {
        const rows = Math.ceil(n / columns);
        const cellW = (w - gap * (columns - 1)) / columns, cellH = (hgt - gap * (rows - 1)) / rows;
        const fit = Math.min(largest, cellW - 16, cellH - 44);
        const last = n - (rows - 1) * columns;
        let score = Math.max(0, fit) * (last < columns / 2 ? 0.85 : last < columns ? 0.95 : 1);
        if (columns > 6 && n <= 8) score *= 0.9;
        const d = Math.round(Math.min(largest, Math.max(56, fit)));
        const cell = Math.max(d + 16, 96);
        const gridW = columns * cell + (columns - 1) * gap, gridH = rows * (d + 44) + (rows - 1) * gap;
        const shape = Math.abs(Math.log(gridW / gridH) - Math.log(w / Math.max(1, hgt)));
        const c = { columns, rows, diameter: d, gap, cell, big: d >= 104, score, shape };
        if (!best || c.score > best.score + 0.5 || (Math.abs(c.score - best.score) <= 0.5 && c.shape < best.shape)) best = c;
    }
    delete best.score; delete best.shape;
    return best;
}

export function makePlainView(p) {
    const params = paramsOf(p);
    const knobParams = params.filter((x) => controlKind(x) === 'knob');
    const row = params.filter((x) => controlKind(x) !== 'knob').map((x) => (controlKind(x) === 'switch' ? makeSwitch(x) : makeChoice(x)));
    const cells = knobParams.map((x) => h('div', { class: 'pcell' }, makeKnob(x)));
    const grid = h('div', { class: 'pgrid' }, cells);
    const choiceRow = row.length ? h('div', { class: 'prow' }, row) : null;
    const bars = [h('i', { class: 'mbar' }), h('i', { class: 'mbar' })];
    const meter = h('div', { class: 'pmeter', 'aria-hidden': 'true' }, bars);
    const held = [0, 0];
    plainMeter = (m) => {
        const pk = m && Array.isArray(m.outPeak) ? m.outPeak : [];
        for (let i = 0; i < 2; i++) {
            const v = Math.abs(Number(pk[i]) || 0);
            held[i] = Math.max(v, held[i] * 0.86);
            const db = held[i] > 0 ? 20 * Math.log10(held[i]) : -120;
            bars[i].style.transform = `scaleY(${Math.min(1, Math.max(0, (db + 60) / 60)).toFixed(3)})`;
            bars[i].classList.toggle('over', held[i] > 1);
        }
    };
    const body = h('div', { class: 'plain', id: 'plainView' }, grid, choiceRow, meter);
    const fit = () => {
        const r = body.getBoundingClientRect();
        const rowH = choiceRow ? choiceRow.getBoundingClientRect().height + 32 : 0;
        const g = plainGrid(Math.max(100, r.width), Math.max(80, r.height - rowH), knobParams.length);
        grid.style.width = (g.columns * g.cell + (g.columns - 1) * g.gap) + 'px';
        grid.style.gap = g.gap + 'px';
        grid.style.setProperty('--cell', g.cell + 'px');
        grid.style.setProperty('--kd', g.diameter + 'px');
        body.classList.toggle('big', g.big);
    };
    if (typeof ResizeObserver === 'function') new ResizeObserver(fit).observe(body);
    setTimeout(fit, 0);
    return body;
}

// ---------------------------------------------------------------------------------------------------
// The stage of a plug-in with a layout

export function makeStage(p, raw) {
    const params = paramsOf(p);
    const L = sanitizeLayout(raw, params);
    const col = (k, token) => (L[k] === DEFAULT_COLORS[k] ? `var(${token})` : L[k]);
    const stage = h('div', { class: 'stage', style: { background: col('bg', '--paper'), color: col('fg', '--ink'), '--accent': col('accent', '--signal') } });
    if (L.title.show) stage.appendChild(h('div', { class: 'stagetitle', style: { left: (L.title.x * 100) + '%', top: (L.title.y * 100) + '%' }, text: L.title.text || plainText(p.name, 60) }));
    // Tab follows the reading order: top to bottom, then left to right.
    const placed = params.map((prm) => [prm, L.knobs[String(prm.id)]]).filter(([, k]) => k)
        .sort(([, a], [, b]) => (Math.abs(a.y - b.y) > 0.04 ? a.y - b.y : a.x - b.x));
    for (const [prm, k] of placed) {
        const knob = makeKnob(prm, { color: k.color || 'var(--accent)', label: k.label });
        stage.appendChild(h('div', { class: 'stageknob', style: { left: (k.x * 100) + '%', top: (k.y * 100) + '%', width: (k.s * 100) + '%' } }, knob));
    }
    const box = h('div', { class: 'stagebox' }, stage);
    const fit = () => {
        const r = box.getBoundingClientRect();
        const w = Math.max(100, Math.min(r.width, r.height * STAGE_AR));
        stage.style.width = w + 'px';
        stage.style.height = (w / STAGE_AR) + 'px';
    };
    if (typeof ResizeObserver === 'function') new ResizeObserver(fit).observe(box);
    setTimeout(fit, 0);
    return box;
}

// ---------------------------------------------------------------------------------------------------
// The keyboard

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const noteName = (n) => NOTE_NAMES[((n % 12) + 12) % 12] + (Math.floor(n / 12) - 1);
const BLACK = new Set([1, 3, 6, 8, 10]);

export function makePiano() {
    const app = !!state.appMode;
    const minimised = app && pageStore.get('pianoMin') === true;
    const keysBox = h('div', { class: 'pkeys' });
    const label = h('span', { class: 'prange' });
    let held = null;
    const release = () => { if (held !== null) { bridge.call('noteOff', held).catch(() => {}); held = null; } };
    const draw = () => {
        label.textContent = noteName(pianoBase) + ' to ' + noteName(pianoBase + 35);
        const keys = [];
        for (let i = 0; i < 36; i++) {
            const note = pianoBase + i;
            keys.push(h('div', { class: 'pkey' + (BLACK.has(note % 12) ? ' black' : ''), 'data-note': String(note), role: 'button', 'aria-label': noteName(note) }));
        }
        keysBox.replaceChildren(...keys);
    };
    const press = (ev, key) => {
        const r = key.getBoundingClientRect();
        const rel = r.height ? Math.min(1, Math.max(0, (ev.clientY - r.top) / r.height)) : 0.5;
        const note = Number(key.dataset.note);
        if (held === note) return;
        release();
        held = note;
        bridge.call('noteOn', note, Math.round(40 + 87 * rel)).catch(() => {});
    };
    keysBox.addEventListener('pointerdown', (ev) => { const k = ev.target.closest('.pkey'); if (!k) return; ev.preventDefault(); keysBox.setPointerCapture?.(ev.pointerId); press(ev, k); });
    keysBox.addEventListener('pointermove', (ev) => {
        if (held === null) return;
        const el = document.elementFromPoint(ev.clientX, ev.clientY);
        const k = el && el.closest ? el.closest('.pkey') : null;
        if (k && keysBox.contains(k)) press(ev, k);
    });
    keysBox.addEventListener('pointerup', release);
    keysBox.addEventListener('pointercancel', release);
    const move = (d) => { release(); pianoBase = Math.min(84, Math.max(12, pianoBase + d)); draw(); };
    pianoMove = move;
    draw();
    const hint = app ? 'Click the keys, or type a to k. Z and x change the octave.' : 'Click or drag across the keys. Lower on a key is louder.';
    const bar = h('div', { class: 'pbar' },
        h('button', { type: 'button', class: 'btn small', onclick: () => move(-12) }, 'octave down'), label,
        h('button', { type: 'button', class: 'btn small', onclick: () => move(12) }, 'octave up'),
        h('span', { class: 'phint', text: hint }),
        app ? h('button', { type: 'button', class: 'btn small text', onclick: () => { pageStore.set('pianoMin', true); renderPlugin(true); } }, 'hide') : null);
    if (minimised) {
        return h('div', { class: 'piano min', id: 'piano' }, h('span', { class: 'phint', text: 'Type a to k to play. Z and x change the octave.' }),
            h('button', { type: 'button', class: 'btn small', onclick: () => { pageStore.set('pianoMin', null); renderPlugin(true); } }, 'keys'));
    }
    return h('div', { class: 'piano', id: 'piano' }, bar, keysBox);
}
export const pianoRange = () => [pianoBase, pianoBase + 35];
let pianoMove = null;
// Moves the keyboard by d semitones within its range (the computer keys' z and x).
export function movePiano(d) {
    if (pianoMove && $('#piano .pkeys')) pianoMove(d);
    else pianoBase = Math.min(84, Math.max(12, pianoBase + d));
}

// ---------------------------------------------------------------------------------------------------
// The analyzer

export function makeAnalyzer() {
    const canvas = h('canvas', { class: 'anacanvas', width: 640, height: 160 });
    let last = 0, peaks = [0, 0];
    analyzer = (m) => {
        const now = Date.now();
        if (now - last < 30 || !m) return;
        last = now;
        const c = canvas.getContext && canvas.getContext('2d');
        if (!c) return;
        const cs = getComputedStyle(document.documentElement);
        const W = canvas.width, H = canvas.height, specW = W - 60;
        c.clearRect(0, 0, W, H);
        c.strokeStyle = cs.getPropertyValue('--rule'); c.lineWidth = 1;
        for (const db of [-30, -60]) { const y = H * (-db / 90); c.beginPath(); c.moveTo(0, y); c.lineTo(specW, y); c.stroke(); }
        const bars = (arr, alpha) => {
            if (!Array.isArray(arr)) return;
            c.globalAlpha = alpha; c.fillStyle = cs.getPropertyValue('--signal');
            const bw = specW / 64;
            for (let i = 0; i < 64; i++) { const v = Math.min(1, Math.max(0, ((Number(arr[i]) || -90) + 90) / 90)); c.fillRect(i * bw + 1, H - v * H, bw - 2, v * H); }
            c.globalAlpha = 1;
        };
        bars(m.specIn, 0.25); bars(m.specOut, 1);
        const pk = Array.isArray(m.outPeak) ? m.outPeak : [];
        for (let i = 0; i < 2; i++) {
            const v = Math.abs(Number(pk[i]) || 0);
            const db = v > 0 ? 20 * Math.log10(v) : -120;
            const frac = Math.min(1, Math.max(0, (db + 60) / 60));
            peaks[i] = Math.max(frac, peaks[i] * 0.93);
            c.fillStyle = v > 1 ? cs.getPropertyValue('--red') : cs.getPropertyValue('--ink');
            c.fillRect(specW + 12 + i * 22, H - frac * H, 14, frac * H);
            c.fillRect(specW + 12 + i * 22, H - peaks[i] * H - 1, 14, 2);
        }
    };
    return h('div', { class: 'analyzer' }, h('div', { class: 'anacap' }, h('span', { text: 'output spectrum' }), h('span', { class: 'quiet', text: 'in (dim), out' })), canvas);
}

export { persistUi };
