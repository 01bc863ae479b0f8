// Files attached to the message being written: the paper clip, a drop anywhere on the build window, the
// chips under the message box, what was not attached, and the drop zone while files are dragged over
// the window. The native side owns the chooser and the drop and keeps the files with the draft; the
// page only shows them.
import { h, patch, plainText, toast, closeX, fmtSize } from '../../kit/dom.js';
import { bridge } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { act, actErrNode } from '../../core/acts.js';

export const KINDS_WORDS = 'Pictures: png, jpg, webp, heic, gif, bmp or tiff. Sounds: wav, flac, mp3, aiff or m4a. Fonts: woff2.';
export const LIMIT_WORDS = 'A file can be 16 MB. A message can carry 8 files.';
const NO_DRAFT = 'open a plugin you are making to attach files';
const SID = /^[a-z0-9]{12}$/;

// session id → {files, refused}
const attached = new Map();
const drop = { armed: '', drag: null, started: false };
// Where the message box of a session draws its files: session id → host elements.
const hosts = new Map();

const listOf = (s) => attached.get(s) || { files: [], refused: [] };
export const attachedOf = (s) => listOf(s).files.map((f) => f.name);
export const attachedInfo = (s) => listOf(s).files.slice(0, 8).map((f) => ({ name: f.name, kind: f.kind === 'image' ? 'picture' : f.kind === 'audio' || f.kind === 'sound' ? 'sound' : f.kind === 'font' ? 'font' : 'file', bytes: f.size }));
export const picturesOf = (s) => listOf(s).files.filter((f) => f.kind === 'image').length;
export function clearAttached(s) { attached.set(s, { files: [], refused: listOf(s).refused }); redraw(s); }

const num = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
function cleanFile(f) {
    if (!f || typeof f !== 'object' || typeof f.name !== 'string') return null;
    const kind = ['image', 'audio', 'sound', 'font'].includes(f.kind) ? f.kind : '';
    if (!kind) return null;
    return { name: plainText(f.name, 80), kind, format: plainText(f.format || '', 8), size: num(f.size), width: num(f.width), height: num(f.height),
        channels: num(f.channels), seconds: num(f.seconds), from: plainText(f.from || '', 40) };
}
const cleanFiles = (list) => (Array.isArray(list) ? list.map(cleanFile).filter(Boolean).slice(0, 8) : []);
const cleanReasons = (list) => (Array.isArray(list) ? list.filter((r) => typeof r === 'string' && r).map((r) => plainText(r, 240)).slice(0, 12) : []);

// Sizes for the account page: "0 MB", whole KB under 1 MiB, one decimal under 10 MB, else whole MB.
export function mbWords(bytes) {
    const b = num(bytes);
    if (!b) return '0 MB';
    if (b < 1048576) return Math.max(1, Math.round(b / 1024)) + ' KB';
    const mb = b / 1048576;
    return (mb < 10 ? mb.toFixed(1) : String(Math.round(mb))) + ' MB';
}

function ensureStyle() {
    if (!document.getElementById('assets-css')) document.head.appendChild(h('link', { id: 'assets-css', rel: 'stylesheet', href: 'features/assets/assets.css' }));
}

// ---------------------------------------------------------------------------------------------------
// The drop target and the lists from the native side

const activeSession = () => (V.tab === 'build' && typeof V.session === 'string' && SID.test(V.session) && !V.panelClosed ? V.session : '');

export function syncAssetTarget() {
    drop.started = true;
    const want = activeSession();
    if (want === drop.armed) return;
    drop.armed = want;
    bridge?.call('assetTarget', want).catch(() => {});
    if (want) refreshAssets(want); else paintZone();
}

export async function refreshAssets(session = activeSession()) {
    if (!session) return;
    let a;
    try { a = await bridge.call('refList', session); } catch { return; }
    if (!a || typeof a !== 'object' || a.ok === false || !Array.isArray(a.files)) return;
    attached.set(session, { files: cleanFiles(a.files), refused: listOf(session).refused });
    redraw(session);
}

const dragOf = (e) => ({ ready: !!e.ready, armed: !!e.armed, why: plainText(e.why || '', 200), count: num(e.count) });
export function onAssetDrag(e) {
    if (!e || typeof e !== 'object') return;
    drop.drag = e.over ? dragOf(e) : null;
    paintZone();
}

export function onAssetsEvent(e) {
    drop.drag = null;
    paintZone();
    if (e && typeof e === 'object' && e.none) toast(plainText(e.why || '', 200) || NO_DRAFT, true);
}

export function onRefsEvent(e) {
    drop.drag = null;
    paintZone();
    if (!e || typeof e !== 'object') return;
    if (e.none) { toast(plainText(e.why || '', 200) || NO_DRAFT, true); return; }
    const session = typeof e.session === 'string' && SID.test(e.session) ? e.session : '';
    if (!session) return;
    const now = { files: Array.isArray(e.files) ? cleanFiles(e.files) : listOf(session).files, refused: listOf(session).refused };
    if (e.from === 'drop' || e.from === 'choose') {
        const reasons = typeof e.error === 'string' && e.error ? [plainText(e.error, 240)] : cleanReasons(e.refused);
        const added = Array.isArray(e.added) ? e.added.length : 0;
        now.refused = reasons;
        if (!added && !reasons.length) toast('Nothing was attached');
    }
    attached.set(session, now);
    redraw(session);
}

// ---------------------------------------------------------------------------------------------------
// The drop zone: over the panel while files are dragged over an armed window

export function paintZone() {
    const d = drop.drag;
    const on = !!d && V.tab === 'build' && !V.panelClosed && (d.armed || !!activeSession());
    let zone = document.getElementById('assetZone');
    if (!on) { if (zone) { zone.classList.remove('on'); zone.hidden = true; } return; }
    ensureStyle();
    if (!zone) { zone = h('div', { id: 'assetZone', class: 'assetzone', role: 'status' }); document.body.appendChild(zone); }
    zone.hidden = false;
    zone.classList.add('on');
    const panel = document.querySelector('[data-asset-panel]');
    const r = panel ? panel.getBoundingClientRect() : null;
    Object.assign(zone.style, r ? { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' } : { left: '', top: '', width: '', height: '' });
    patch(zone, d.ready
        ? [h('strong', { 'data-key': 'z1', text: 'drop to attach ' + (d.count > 1 ? 'these files' : 'it') + ' to your message' }), h('p', { 'data-key': 'z2', text: KINDS_WORDS }), h('p', { 'data-key': 'z3', text: LIMIT_WORDS })]
        : [h('strong', { 'data-key': 'z1', text: 'Files cannot be attached here' }), h('p', { 'data-key': 'z2', text: d.why || NO_DRAFT })]);
}

// ---------------------------------------------------------------------------------------------------
// The paper clip, the chips and what was not attached

export function attachBtn(session) {
    const key = 'assets:' + session + ':add';
    return h('span', { class: 'attachbtn', 'data-key': 'attach:' + session },
        h('button', { type: 'button', class: 'btn small', title: 'Attach a file for this message. ' + KINDS_WORDS + ' A file can be 16 MB. You can also drop them on the window.',
            onclick: () => act(key, 'assets:' + session, async () => {
                let a;
                try { a = await bridge.call('refAdd', session); } catch { a = { ok: false, error: 'could not open the file chooser' }; }
                if (a && a.cancelled) return { ok: true };
                if (a && a.ok === false) return { ok: false, error: plainText(a.error || 'could not attach it', 200) };
                return { ok: true };
            }, 'choosing…') }, 'attach a file'),
        actErrNode(key));
}

function chipTip(f) {
    let t = f.from ? 'Your ' + f.from + ' was made smaller: it is sent as ' + f.format + '. ' : '';
    if (f.kind === 'image') t += f.format + ' picture, ' + f.width + ' x ' + f.height;
    else if (f.kind === 'audio' || f.kind === 'sound') t += f.format + ' sound, ' + (f.channels === 1 ? 'mono' : 'stereo') + ', ' + f.seconds.toFixed(1) + ' s';
    else t += f.format + ' font';
    return t + ', ' + fmtSize(f.size) + '. for this message';
}

export function attachRow(session) {
    const files = listOf(session).files;
    return h('div', { class: 'chips attachrow', 'data-key': 'chips:' + session }, files.map((f) => {
        const key = 'att:' + session + ':' + f.name;
        return h('span', { class: 'chip attchip', 'data-key': 'chip:' + f.name, title: chipTip(f) },
            f.kind === 'image' && bridge && bridge.draftAssetUrl ? h('img', { class: 'chipthumb', alt: '', src: bridge.draftAssetUrl(f.name, f.size) }) : null,
            h('span', { class: 'chipname', text: f.name.length > 28 ? f.name.slice(0, 27) + '…' : f.name }),
            h('span', { class: 'chipsize', text: fmtSize(f.size) }),
            closeX('remove ' + f.name, () => act(key, 'assets:' + session, async () => {
                let a;
                try { a = await bridge.call('refRemove', session, f.name); } catch { a = { ok: false }; }
                if (!a || a.ok === false) return { ok: false, error: plainText((a && a.error) || 'could not remove it', 200) };
                const now = listOf(session);
                attached.set(session, { files: now.files.filter((x) => x.name !== f.name), refused: now.refused });
                redraw(session);
                return { ok: true };
            }, 'removing…')),
            actErrNode(key));
    }));
}

export function assetsBlock(session) {
    const reasons = listOf(session).refused;
    if (!reasons.length) return null;
    return h('div', { class: 'note warn notattached', 'data-key': 'notattached:' + session },
        ...reasons.map((r) => h('p', { text: 'Not attached: ' + r })),
        h('button', { type: 'button', class: 'btn text', onclick: () => { attached.set(session, { ...listOf(session), refused: [] }); redraw(session); } }, 'close'));
}

// A sent message's files, from the server's conversation.
export function refChips(refs, key) {
    const list = (Array.isArray(refs) ? refs : []).filter((r) => r && typeof r.name === 'string').slice(0, 8);
    return h('div', { class: 'chips', 'data-key': key }, list.map((r) => h('span', { class: 'chip', 'data-key': 'ref:' + r.name, title: r.name },
        h('span', { class: 'chipname', text: plainText(r.name, 80) }), num(r.size) ? h('span', { class: 'chipsize', text: fmtSize(r.size) }) : null)));
}

// A message box's files for a session drawn into host (the chat calls this), kept current by the events.
export function mountAttached(host, session) {
    if (!host || !SID.test(String(session))) return;
    ensureStyle();
    hosts.set(session, host);
    redraw(session);
    refreshAssets(session);
}
function redraw(session) {
    const host = hosts.get(session);
    if (!host || !host.isConnected) { hosts.delete(session); return; }
    patch(host, [attachBtn(session), attachRow(session), assetsBlock(session)].filter(Boolean));
}
