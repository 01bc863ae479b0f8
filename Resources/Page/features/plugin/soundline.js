// The standalone program's own pieces of the page: the sound line (the plug-in view's first row: what an
// effect plays on, a test sound or live input, play and stop, the tempo, MIDI input, the volume) and the
// computer keys, which play an instrument. Inside a host none of it is drawn (the state says appHost
// only in the standalone program).
import { $, h, plainText, picker, pickSet, pickItems, store as pageStore } from '../../kit/dom.js';
import { state, bridge, isInstrumentType as isInst } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';
import { kindsFor, defaultDemo } from './demosounds.js';
import { pianoRange, movePiano } from './view.js';

export const TEMPO_MIN = 20;
export const TEMPO_MAX = 250;

const shown = () => (state.fresh || state.missing ? null : state.plugin);
const typeOf = (p) => (p && (p.type || (p.manifest && p.manifest.type))) || '';
const pluginKey = (p) => String(p.publicId || (p.manifest && p.manifest.id) || p.id || p.sha || '');
const lineWanted = () => !!state.appHost && (Number(state.bridge) || 0) >= 24 && !!shown();
const typing = (t) => !!(t && t.closest && t.closest('input,textarea,select,[contenteditable=""],[contenteditable=true]'));

let audio = null;
let inBars = 0;
let started = false;
let followed = '';
let drawnKey = '';

function takeAudio(a) {
    if (!a || typeof a !== 'object' || !a.source || typeof a.source !== 'object') return;
    audio = a;
    titleBar(a.titleBar);
    follow();
    draw();
    drawSettings();
}

// The page draws the window's buttons only while the window has no title bar of the system's
// ("ours", or "full" in full screen); "plain" keeps the system's own.
function titleBar(mode) {
    const own = mode === 'ours' || mode === 'full';
    document.body.classList.toggle('ownbar', own);
    const close = $('#winClose'), zoom = $('#winZoom');
    if (close) close.onclick = own ? () => bridge.call('audioSet', 'window', 'close').catch(() => {}) : null;
    if (zoom) zoom.onclick = mode === 'full' ? () => bridge.call('audioSet', 'window', 'leaveFull').catch(() => {}) : null;
}

// What the line plays on when the plug-in or its kind changed: an instrument's kept pattern, else
// "chords"; an effect keeps live input, else its kept test sound, else the first by its tags.
function follow() {
    const p = shown();
    if (!p || !audio) return;
    const key = pluginKey(p) + '|' + typeOf(p);
    if (key === followed) return;
    followed = key;
    const src = audio.source;
    const list = (v) => (Array.isArray(v) ? v.map(String) : []);
    let want;
    if (isInst(typeOf(p))) {
        const patterns = list(audio.patterns);
        const kept = pageStore.get('saNotes:' + pluginKey(p));
        want = { kind: 'notes', id: patterns.includes(kept) ? kept : patterns.includes('chords') ? 'chords' : patterns[0] };
    } else {
        if (src.kind === 'live') return;
        const sounds = list(audio.sounds);
        const kept = pageStore.get('saSound:' + pluginKey(p));
        const caps = p.manifest && p.manifest.capabilities;
        const tags = p.manifest && p.manifest.tags;
        want = { kind: 'sound', id: sounds.includes(kept) ? kept : defaultDemo('effect', tags, !!(caps && caps.sidechain), sounds).first };
    }
    if (want.id && (want.kind !== src.kind || want.id !== src.id)) bridge.call('audioSource', want.kind, want.id).then(takeAudio, () => {});
}

function chooseSource(value) {
    const p = shown();
    if (value === 'live') {
        bridge.call('audioSource', 'live', '').then(() => bridge.call('audioState')).then((a) => {
            takeAudio(a);
            if (a && !(a.ownMic && a.ownSpeakers) && a.live) bridge.call('audioPlay', true).then(takeAudio, () => {});
        }, () => {});
        return;
    }
    if (p) pageStore.set('saSound:' + pluginKey(p), value);
    bridge.call('audioSource', 'sound', value).then(takeAudio, () => {});
}

function togglePlay() {
    if (!audio) return;
    bridge.call('audioPlay', !audio.playing).then(takeAudio, () => {});
}

function liveStatus() {
    if (audio.mic === 'refused') return [h('span', { text: 'the microphone is off' }), h('button', { type: 'button', class: 'btn text small', onclick: () => bridge.call('micSettings').catch(() => {}) }, 'turn it on in system settings')];
    if (audio.problem === 'noInput') return [h('span', { text: 'no microphone or audio interface found' })];
    if (audio.problem === 'unplugged') return [h('span', { text: plainText(audio.inUnplugged || 'the input', 80) + ' was unplugged' })];
    if (audio.problem) return [h('span', { text: 'the input could not be opened' })];
    if (!audio.live) return [];
    const bars = h('span', { class: 'slmeter', 'aria-hidden': 'true' }, [0, 1, 2].map((i) => h('i', { class: i < inBars ? 'lit' : '' })));
    const chans = Number(audio.inputChannels) > 1 ? (audio.channels === '1 and 2' ? ' inputs 1 and 2' : ' input ' + audio.channels) : '';
    const out = [bars, h('button', { type: 'button', class: 'btn text small slinput', title: 'the input: change it in audio settings', onclick: () => openSettings() }, plainText(audio.input || 'input', 60) + chans)];
    if (audio.ownMic && audio.ownSpeakers) out.push(h('span', { class: 'slwarn', text: 'Wear headphones: it can howl.' }));
    return out;
}

function build(p) {
    const inst = isInst(typeOf(p));
    const live = audio.source.kind === 'live';
    const parts = [];
    if (!inst) {
        const blocked = live && (!audio.live || !!audio.problem || audio.mic === 'refused');
        const playing = !!audio.playing;
        parts.push(h('button', {
            type: 'button', class: 'btn icon slplay' + (playing ? ' on' : ''), id: 'slPlay', disabled: blocked,
            title: playing ? 'stop' : live ? 'play your input through the plugin' : 'play', 'aria-label': playing ? 'stop' : 'play', onclick: togglePlay,
        }, playing ? '■' : '▶'));
        parts.push(h('span', { class: 'sllabel', text: live ? 'play' : 'play test audio' }));
        const sounds = Array.isArray(audio.sounds) ? audio.sounds.map(String) : [];
        const items = [...kindsFor('effect').filter((k) => sounds.includes(k.id)).map((k) => ({ value: k.id, label: k.label })), '-', { value: 'live', label: 'live input' }];
        parts.push(picker({ id: 'slSource', label: 'play it on', items, value: live ? 'live' : audio.source.id, onchange: chooseSource }));
    }
    const tempo = h('input', { type: 'number', id: 'slTempo', class: 'sltempo', min: TEMPO_MIN, max: TEMPO_MAX, step: 1, value: String(audio.bpm || 120), 'aria-label': 'tempo', title: 'the tempo the plugin is told and the test sounds play at' });
    tempo.onkeydown = (ev) => { if (ev.key === 'Enter') tempo.blur(); };
    tempo.onchange = () => {
        const n = Number(tempo.value);
        if (Number.isInteger(n) && n >= TEMPO_MIN && n <= TEMPO_MAX) bridge.call('audioSet', 'tempo', n).then(takeAudio, () => {});
        else tempo.value = String(audio.bpm || 120);
    };
    parts.push(h('label', { class: 'slfield' }, 'tempo ', tempo));
    const midiIn = !!(p.manifest && p.manifest.capabilities && p.manifest.capabilities.midi && p.manifest.capabilities.midi.in);
    if (inst || midiIn) {
        const devices = Array.isArray(audio.midi) ? audio.midi : [];
        if (!devices.length && (audio.midiIn === 'all' || audio.midiIn === 'none')) parts.push(h('span', { class: 'slquiet', text: 'No MIDI device found. Play with your computer keys.' }));
        else {
            const items = [{ value: 'all', label: 'all devices' }, ...devices.map((d) => ({ value: String(d.id), label: plainText(d.name, 60) }))];
            if (audio.midiInMissing) items.push({ value: String(audio.midiIn), label: plainText(audio.midiInName || 'a device', 60) + ' (not connected)' });
            items.push({ value: 'none', label: 'none' });
            parts.push(h('span', { class: 'slfield' }, 'MIDI in ', picker({ id: 'slMidi', label: 'MIDI in', items, value: String(audio.midiIn || 'all'), onchange: (v) => bridge.call('audioSet', 'midiIn', v).then(takeAudio, () => {}) })));
        }
    }
    const status = live ? liveStatus() : audio.outUnplugged ? [h('span', { text: plainText(audio.outUnplugged, 80) + ' was unplugged' })] : audio.soundError ? [h('span', { text: 'this test sound could not be played' })] : [];
    parts.push(h('span', { class: 'slstatus' }, status));
    const volume = h('input', { type: 'range', id: 'slVolume', min: 0, max: 100, step: 1, value: String(Math.round(100 * (typeof audio.volume === 'number' ? audio.volume : 0.8))), 'aria-label': 'volume' });
    let sendT = 0;
    volume.oninput = () => { clearTimeout(sendT); sendT = setTimeout(() => bridge.call('audioSet', 'volume', Number(volume.value) / 100).catch(() => {}), 40); };
    parts.push(h('label', { class: 'slfield slvolume' }, 'volume ', volume));
    parts.push(h('button', { type: 'button', class: 'btn small text', id: 'slSettings', onclick: openSettings }, 'audio settings'));
    return h('div', { class: 'soundline', id: 'soundLine', 'data-key': 'soundline' }, parts);
}

// ---------------------------------------------------------------------------------------------------
// The audio settings: every change applies at once.

let settingsBox = null;
const khz = (r) => { const k = Number(r) / 1000; return (Number.isInteger(k) ? String(k) : k.toFixed(1)) + ' kHz'; };
const set = (key, value) => bridge.call('audioSet', key, value).then(takeAudio, () => {});

function settingsBody() {
    const a = audio || {};
    const rows = [];
    if (a.outUnplugged) rows.push(h('p', { class: 'note warn', text: plainText(a.outUnplugged, 80) + ' was unplugged. Sound goes to ' + plainText(a.output || '', 80) + ' ' + (a.inUnplugged && a.inUnplugged === a.outUnplugged ? 'and the input stays off ' : '') + 'until it is back.' }));
    else if (a.inUnplugged) rows.push(h('p', { class: 'note warn', text: plainText(a.inUnplugged, 80) + ' was unplugged. The input stays off until it is back.' }));
    const outs = (Array.isArray(a.outputs) ? a.outputs : []).map((n) => ({ value: String(n), label: plainText(String(n), 80) }));
    rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'output' }), picker({ id: 'asOutput', label: 'output', items: outs, value: String(a.output || ''), onchange: (v) => set('output', v) })));
    const ins = (Array.isArray(a.inputs) ? a.inputs : []).filter((i) => i && typeof i.name === 'string').map((i) => ({ value: i.name, label: plainText(i.name, 80) }));
    if (a.inUnplugged && !ins.some((i) => i.value === a.inUnplugged)) ins.push({ value: a.inUnplugged, label: plainText(a.inUnplugged, 80) + ' (unplugged)' });
    if (ins.length) rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'input' }), picker({ id: 'asInput', label: 'input', items: ins, value: String(a.inUnplugged || a.input || ''), onchange: (v) => set('input', v) })));
    else rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'input' }), picker({ id: 'asInput', label: 'input', items: [], value: '', empty: 'none found', disabled: true })),
        h('p', { class: 'quiet', text: 'Plug in a microphone or an audio interface: it shows here at once.' }));
    if (Number(a.inputChannels) > 1) rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'input channels' }),
        picker({ id: 'asChannels', label: 'input channels', items: ['1', '2', '1 and 2'].map((c) => ({ value: c, label: c })), value: String(a.channels || '1 and 2'), onchange: (v) => set('channels', v) })));
    const rates = (Array.isArray(a.rates) ? a.rates : []).map((r) => ({ value: String(r), label: khz(r) }));
    rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'sample rate' }), picker({ id: 'asRate', label: 'sample rate', items: rates, value: String(a.rate || ''), onchange: (v) => set('rate', Number(v)) })));
    const rate = Number(a.rate) || 48000;
    const buffers = (Array.isArray(a.buffers) ? a.buffers : []).map((b) => ({ value: String(b), label: b + ' samples (' + (1000 * Number(b) / rate).toFixed(1) + ' ms)' }));
    rows.push(h('div', { class: 'slrow' }, h('span', { class: 'sllabel', text: 'buffer size' }), picker({ id: 'asBuffer', label: 'buffer size', items: buffers, value: String(a.buffer || ''), onchange: (v) => set('buffer', Number(v)) })));
    rows.push(h('p', { class: 'quiet', text: 'Smaller answers faster. If you hear clicks, make it bigger.' }));
    return rows;
}

function drawSettings() {
    if (!settingsBox) return;
    if ([...settingsBox.querySelectorAll('.pick')].some((b) => b.__pick && b.__pick.menu)) return;
    settingsBox.querySelector('.slsetbody').replaceChildren(...settingsBody());
}

export function openSettings() {
    if (settingsBox || !state.appHost) return;
    settingsBox = h('div', { class: 'slsettings', role: 'dialog', 'aria-label': 'audio settings', tabindex: '-1' },
        h('div', { class: 'slsetcard' }, h('h2', { class: 'h2', text: 'audio settings' }), h('div', { class: 'slsetbody' }),
            h('div', { class: 'emptybtns' }, h('button', { type: 'button', class: 'btn ink', id: 'asDone', onclick: closeSettings }, 'done'))));
    settingsBox.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && !settingsBox.querySelector('.pickmenu')) { ev.preventDefault(); ev.stopPropagation(); closeSettings(); } });
    settingsBox.addEventListener('click', (ev) => { if (ev.target === settingsBox) closeSettings(); });
    document.body.appendChild(settingsBox);
    drawSettings();
    settingsBox.querySelector('#asDone').focus();
    bridge.call('audioState').then(takeAudio, () => {});
}

function closeSettings() {
    if (!settingsBox) return;
    settingsBox.remove();
    settingsBox = null;
    $('#slSettings')?.focus();
}

// Drawn again only when what it shows changed, never while a field of it is held or a picker is open.
function draw() {
    const view = $('#view-plugin');
    if (!view) return;
    const old = view.querySelector(':scope > .soundline');
    const p = shown();
    if (!lineWanted() || !audio || !p) { old?.remove(); drawnKey = ''; return; }
    const busy = old && (old.contains(document.activeElement) && document.activeElement.tagName === 'INPUT' || [...old.querySelectorAll('.pick')].some((b) => b.__pick && b.__pick.menu));
    const key = JSON.stringify([pluginKey(p), typeOf(p), audio.source, audio.playing, audio.sounds, audio.bpm, audio.live, audio.problem, audio.mic, audio.midi, audio.midiIn, audio.outUnplugged, audio.soundError, audio.input]);
    if (old && (busy || key === drawnKey)) { place(view, old); return; }
    drawnKey = key;
    const line = build(p);
    if (old) old.replaceWith(line);
    place(view, line);
}

function place(view, line) {
    const head = view.querySelector(':scope > .codehead');
    const want = head ? head.nextSibling : view.firstChild;
    if (want !== line) view.insertBefore(line, want);
}

function onAudio(ev) {
    if (!ev || typeof ev !== 'object') return;
    if (ev.state) takeAudio(ev.state);
    if (typeof ev.in === 'number') {
        inBars = Math.max(0, Math.min(3, ev.in));
        const bars = document.querySelectorAll('#soundLine .slmeter i');
        bars.forEach((b, i) => b.classList.toggle('lit', i < inBars));
    }
}

// ---------------------------------------------------------------------------------------------------
// The computer keys

const KEYS = ['a', 'w', 's', 'e', 'd', 'f', 't', 'g', 'y', 'h', 'u', 'j', 'k', 'o', 'l', 'p', ';'];
const down = new Map();

function keysWanted(ev) {
    if (!state.appHost || ev.ctrlKey || ev.altKey || ev.metaKey || typing(ev.target)) return false;
    return V.tab === 'plugin' && !V.sheet && !invoke('quickOpen') && !V.fineTune && !document.querySelector('.modalbox,.pickmenu,.slsettings');
}

function releaseAll() {
    for (const note of down.values()) bridge.call('noteOff', note).catch(() => {});
    down.clear();
}

function onKeyDown(ev) {
    // Ctrl and comma opens the audio settings (the standalone program only).
    if (ev.key === ',' && ev.ctrlKey && !ev.altKey && !ev.metaKey && state.appHost && lineWanted()) { ev.preventDefault(); openSettings(); return; }
    if (!keysWanted(ev)) return;
    const p = shown();
    if (!p) return;
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    if (isInst(typeOf(p))) {
        if (!$('#piano')) return;
        if (key === 'z' || key === 'x') { ev.preventDefault(); if (!ev.repeat) { releaseAll(); movePiano(key === 'z' ? -12 : 12); } return; }
        const i = KEYS.indexOf(key);
        if (i < 0) return;
        ev.preventDefault();
        if (ev.repeat || down.has(key)) return;
        const note = pianoRange()[0] + 12 + i;
        if (note > 127) return;
        down.set(key, note);
        bridge.call('noteOn', note, 100).catch(() => {});
    } else if (key === ' ' && lineWanted()) {
        ev.preventDefault();
        ev.stopPropagation();
        if (!ev.repeat) togglePlay();
    }
}

function onKeyUp(ev) {
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    const note = down.get(key);
    if (note === undefined) return;
    down.delete(key);
    bridge.call('noteOff', note).catch(() => {});
}

// Outside the standalone program (or before the first state says so) it waits for a state that does.
export function startSoundLine() {
    if (started || !bridge) return;
    started = true;
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('blur', releaseAll);
    bridge.on('audio', onAudio);
    let asked = false;
    const look = () => {
        if (!state.appHost) return;
        if (!asked) { asked = true; bridge.call('audioState').then(takeAudio, () => { asked = false; }); }
        follow();
        draw();
    };
    bridge.on('state', () => setTimeout(look, 0));
    const view = $('#view-plugin');
    if (view && typeof MutationObserver === 'function') new MutationObserver(() => { if (audio) draw(); }).observe(view, { childList: true });
    look();
}
export const initSoundLine = startSoundLine;
