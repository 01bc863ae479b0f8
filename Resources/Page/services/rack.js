// The rack as the page reads it (its slots, whether it is on, its name), what this window takes, and
// the add mode of the plug-in lists: shared by the rack strip, the lists and the header.
import { plainText, toast } from '../kit/dom.js';
import { state, bridge, V } from '../core/store.js';
import { showTab, toPlugin } from '../core/nav.js';
import { textAnswer } from '../core/answer.js';

const EMPTY = { count: 1, max: 4, sel: 0, name: '', saved: '', slots: [] };
const isInst = (t) => t === 'instrument' || t === 'sampler';

export function rack() {
    const r = state.rack;
    if (!r || typeof r !== 'object' || !Array.isArray(r.slots)) return EMPTY;
    const n = (v, d) => (Number.isInteger(v) && v >= 0 ? v : d);
    return { count: n(r.count, r.slots.length), max: n(r.max, 0) || 4, sel: n(r.sel, 0), name: r.name, saved: typeof r.saved === 'string' ? r.saved : '', slots: r.slots };
}
export const rackOn = () => rack().count >= 2;
export const rackName = () => plainText(rack().name || '', 60) || 'untitled rack';

export const inAddMode = () => !!V.addMode;
export const wantType = () => (V.addMode ? 'effect' : state.instrument ? 'instrument' : 'effect');
// A new slot is slot 2 to 4, in every build an effect slot.
export const rackKindNext = () => 'effect';
export function fitsType(t) {
    if (state.appMode && !V.addMode) return true;
    return (isInst(t) ? 'instrument' : 'effect') === wantType();
}

// Opening a plug-in replaces the rack: the slots from the last down to slot 2 go first.
export async function leaveRack() {
    if (V.addMode || !rackOn()) return;
    for (let k = rack().count - 1; k >= 1; k--) await bridge.call('rackRemove', k).catch(() => {});
}
export const leaveRackEdit = leaveRack;

export function openAddMode() {
    const r = rack();
    if (r.count >= r.max) { toast('A rack holds at most ' + r.max + ' plugins', true); return; }
    V.addMode = true;
    V.search = '';
    V.sheet = null;
    V.tab = 'home';
    V.homeSection = 'plugins';
    showTab();
}
export function endAddMode() { V.addMode = false; }

export async function addToRack(sha) {
    const a = await textAnswer(bridge.call('rackAdd', sha), 'could not add it');
    if (!a.ok) { toast(plainText(a.error, 200), true); return false; }
    toPlugin();
    return true;
}

// Whether this window plays a plug-in of that type (the standalone program takes both).
const instrumentWindow = () => !state.appMode && !!state.instrument;
export const windowTakes = (t) => state.appMode || (isInst(t) === instrumentWindow());
