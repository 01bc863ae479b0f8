// Files attached to a draft and the drop target (to come).
import { h, closeX, plainText, toast } from '../../kit/dom.js';

export function onAssetDrag() {}
export function onAssets() {}
// "refs": the attached files of a session changed, or files were dropped while no draft is open.
export function onRefs(e) {
    if (e && typeof e === 'object' && e.none) toast(plainText(e.why || '', 200) || 'open a plugin you are making to attach files', true);
}
export function renderDropTarget() {}

export function attachChips(names, onRemove, key) {
    return h('div', { class: 'chips', 'data-key': key }, (names || []).map((n) => {
        const name = String(n);
        const short = name.length > 28 ? name.slice(0, 27) + '…' : name;
        return h('span', { class: 'chip', 'data-key': 'chip:' + name, title: name }, h('span', { class: 'chipname', text: short }), ' attached',
            onRemove ? closeX('remove ' + name, () => onRemove(name)) : null);
    }));
}
