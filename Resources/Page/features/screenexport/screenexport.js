// Sounds a plug-in's screen hands out: the screen names an export slot and suggests a file name; the
// native side starts the system's drag with the file the program wrote, and only from a held press.
import { plainText } from '../../kit/dom.js';
import { state, bridge } from '../../core/store.js';

const E = { post: null, frame: null, mounted: null, timer: 0, sent: '', inFlight: false, refused: [] };
export const exportCounts = { refused: 0, native: 0 };

const exportsNow = () => (Array.isArray(state.exports) ? state.exports : []).filter((x) => x && typeof x.id === 'string').slice(0, 4)
    .map((x) => ({ id: x.id, name: plainText(x.name || x.id, 60), ready: !!x.ready, seconds: Number(x.seconds) || 0 }));
const canDrag = () => (Number(state.bridge) || 0) >= 29 && Array.isArray(state.exports);

function sendList(force = false) {
    if (!E.post || !E.mounted || !E.mounted()) { stop(); return; }
    const list = exportsNow();
    const text = JSON.stringify(list);
    if (!force && text === E.sent) return;
    E.sent = text;
    E.post({ type: 'exports', list });
}
function stop() { clearInterval(E.timer); Object.assign(E, { post: null, frame: null, mounted: null, timer: 0, sent: '' }); }

export function screenExportUi(post, frame, mounted) {
    stop();
    Object.assign(E, { post, frame, mounted });
    post({ type: 'exportHost', ok: canDrag() });
    sendList(true);
    E.timer = setInterval(() => sendList(false), 300);
}

const refuse = () => { E.refused.push(Date.now()); exportCounts.refused++; };
const recentRefusals = () => { const now = Date.now(); E.refused = E.refused.filter((t) => now - t < 1000); return E.refused.length; };

export async function screenExportDrag(msg, frame) {
    if (!E.frame || frame !== E.frame || !E.mounted || !E.mounted() || !canDrag() || E.inFlight || recentRefusals() >= 8) return refuse();
    if (typeof msg.id !== 'string' || !/^[a-z0-9_]{1,24}$/.test(msg.id)) return refuse();
    const [x, y, w, h] = [msg.x, msg.y, msg.w, msg.h].map((v) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : NaN));
    if (![x, y, w, h].every(Number.isFinite) || !(w > 0) || !(h > 0)) return refuse();
    const ex = exportsNow().find((e) => e.id === msg.id);
    if (!ex || !ex.ready) return refuse();
    const r = frame.getBoundingClientRect();
    const left = Math.max(r.left, r.left + x), top = Math.max(r.top, r.top + y);
    const right = Math.min(r.right, r.left + x + w), bottom = Math.min(r.bottom, r.top + y + h);
    if (right - left < 1 || bottom - top < 1) return refuse();
    E.inFlight = true;
    exportCounts.native++;
    let a;
    try {
        a = await bridge.call('screenDragOut', state.rack ? Number(state.rack.sel) || 0 : 0, msg.id, String(typeof msg.name === 'string' ? msg.name : '').slice(0, 200),
            Math.round(left), Math.round(top), Math.round(right - left), Math.round(bottom - top));
    } catch { a = null; }
    E.inFlight = false;
    if (!(a && typeof a === 'object' && a.ok === true)) refuse();
}

export function screenExportMessage(msg, post, frame, mounted) {
    if (msg.type === 'exportUi') screenExportUi(post, frame, mounted);
    else if (msg.type === 'exportDrag') screenExportDrag(msg, frame);
}
