// Files attached to a draft and the drop target (to come).
import { h, closeX } from '../../kit/dom.js';

export function onAssetDrag() {}
export function onAssets() {}
export function renderDropTarget() {}

export function attachChips(names, onRemove, key) {
    return h('div', { class: 'chips', 'data-key': key }, (names || []).map((n) => {
        const name = String(n);
        const short = name.length > 28 ? name.slice(0, 27) + '…' : name;
        return h('span', { class: 'chip', 'data-key': 'chip:' + name, title: name }, h('span', { class: 'chipname', text: short }), ' attached',
            onRemove ? closeX('remove ' + name, () => onRemove(name)) : null);
    }));
}
