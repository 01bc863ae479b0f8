// Downloads from the marketplace into this computer's plug-ins: which are on their way, the last
// download error the native state told, and a download that waits for its plug-in to arrive.
import { plainText } from '../kit/dom.js';
import { state, bridge } from '../core/store.js';
import { actErrs, flagAnswer } from '../core/acts.js';

const installing = new Set();
let downloadError = '';

export const markInstalling = (hash) => { installing.add(hash); downloadError = ''; };
export const isInstalling = (hash) => installing.has(hash);
export const lastDownloadError = () => downloadError;

export function downloadsFromState(s) {
    const lib = new Set((s.library || []).map((e) => e.sha));
    for (const x of [...installing]) if (lib.has(x)) installing.delete(x);
    // A plug-in that is here now: an earlier failure to get it no longer stands.
    for (const k of [...actErrs.keys()]) if (k.startsWith('mk:') && lib.has(k.slice(3))) actErrs.delete(k);
    const err = String((s.status && s.status.error) || '');
    if (err && !(s.status && s.status.busy) && installing.size) { downloadError = plainText(err, 240); installing.clear(); }
}

export async function downloadAndWait(hash) {
    const has = () => (state.library || []).some((e) => e.sha === hash);
    if (has()) return { ok: true };
    // false: another download is running; a refusal or no answer is a failure of its own.
    const started = await flagAnswer(bridge.call('marketDownload', hash), 'could not download it');
    if (!started.ok) return { ok: false, error: started.missing === false ? 'Another download is still running. Try again in a moment.' : started.error };
    markInstalling(hash);
    for (let i = 0; i < 200; i++) {
        await new Promise((r) => setTimeout(r, 150));
        if (has()) return { ok: true };
        if (!isInstalling(hash)) return { ok: false, error: lastDownloadError() || 'could not download it' };
    }
    return { ok: false, error: 'The download did not finish. Try again.' };
}
