// Addresses on the orvek service: the settings' base and paths of the service's own.
import { bridge, mktBase } from '../core/store.js';

// The service base address + a path: only an http(s) base and a path of the service's own.
export const SERVICE_PATH = /^\/(?!\/)[A-Za-z0-9/_\-.#?=&%~+]{0,299}$/;
export function serviceAddress(path) {
    const base = mktBase();
    if (!SERVICE_PATH.test(String(path || ''))) return '';
    try { const u = new URL(base); if (!/^https?:$/.test(u.protocol) || u.username || u.password) return ''; } catch { return ''; }
    return base + path;
}
export function openService(path) {
    const url = serviceAddress(path);
    if (url) bridge.call('openUrl', url).catch(() => {});
    return !!url;
}

// A notification's address as a path of the service: a path, or a full address on the service's own
// origin; anything else (another site, a script or file address) is no address.
export function servicePathOf(url) {
    if (typeof url !== 'string' || url.length > 300) return '';
    if (SERVICE_PATH.test(url)) return url;
    try {
        const u = new URL(url), base = new URL(mktBase());
        if (!/^https?:$/.test(u.protocol) || u.origin !== base.origin || u.username || u.password) return '';
        const path = u.pathname + u.search + u.hash;
        return SERVICE_PATH.test(path) ? path : '';
    } catch { return ''; }
}
