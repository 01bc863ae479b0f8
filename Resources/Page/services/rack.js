// The rack as the page reads it (its slots, whether it is on, its name), what this window takes, and
// the add mode of the plug-in lists: shared by the rack strip, the lists and the header.
import { plainText, toast } from '../kit/dom.js';
import { state, bridge, rackOf, wantedKind, fitsKind, windowTakesKind } from '../core/store.js';
import { go, toPlugin } from '../core/nav.js';
import { textAnswer } from '../core/acts.js';
import { invoke, contribute } from '../core/registry.js';

export const rack = () => rackOf(state.rack);
export const rackOn = () => rack().count >= 2;
export const rackName = () => plainText(rack().name || '', 60) || 'untitled rack';

// Add mode: the lists pick the plug-in for a new slot.
let addMode = false;
export const inAddMode = () => addMode;
export const wantType = () => wantedKind({ addMode, instrument: !!state.instrument });
export const fitsType = (t) => fitsKind(t, { appMode: state.appMode, addMode, instrument: !!state.instrument });

// Opening a plug-in replaces the rack: the slots from the last down to slot 2 go first.
export async function leaveRack() {
    if (addMode || !rackOn()) return;
    for (let k = rack().count - 1; k >= 1; k--) await bridge.call('rackRemove', k).catch(() => {});
}
export const leaveRackEdit = leaveRack;

export function openAddMode() {
    const r = rack();
    if (r.count >= r.max) { toast('A rack holds at most ' + r.max + ' plugins', true); return; }
    addMode = true;
    invoke('setLibrarySearch', '');
    go({ sheet: null, tab: 'home', section: 'plugins' });
}
export function endAddMode() { addMode = false; }
contribute('toPlugin', endAddMode);

export async function addToRack(sha) {
    const a = await textAnswer(bridge.call('rackAdd', sha), 'could not add it');
    if (!a.ok) { toast(plainText(a.error, 200), true); return false; }
    toPlugin();
    return true;
}

// Whether this window plays a plug-in of that type (the standalone program takes both).
export const windowTakes = (t) => windowTakesKind(t, state);
