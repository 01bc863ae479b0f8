// The rack strip's rules, worked out from plain data.
import { plainText } from '../../kit/dom.js';

// Where a chip dragged from slot `from` lands when the pointer is at x, given the middles of the chips:
// the first chip before it whose middle is right of x, else the last one after it whose middle is left
// of x, else where it was. With an instrument in slot 1 nothing lands before slot 2.
export function dropSlot(mids, x, from, instrumentFirst) {
    let to = from;
    for (let i = 0; i < from; i++) if (mids[i] > x) { to = Math.min(to, i); break; }
    for (let i = mids.length - 1; i > from; i--) if (mids[i] < x) { to = Math.max(to, i); break; }
    return instrumentFirst ? Math.max(1, to) : to;
}

// A slot's state word ("stopped", "missing"…), empty while it plays.
export const slotWord = (s) => (s && typeof s.state === 'string' && s.state && s.state !== 'ok' ? plainText(s.state, 20) : '');

// A new slot is slot 2 to 4, in every build an effect slot.
export const kindNext = () => 'effect';
