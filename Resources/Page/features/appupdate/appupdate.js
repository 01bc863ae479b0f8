// The app-update notice and the required-update gate (to come).
import { h } from '../../kit/dom.js';
import { model } from '../../core/store.js';

export const updateGate = () => !!model && model.mode === 'update';
export function updateGateView() {
    const msg = model.update && typeof model.update.message === 'string' ? model.update.message.slice(0, 300) : 'This version of orvek is too old for the server. Update to go on.';
    return h('div', { class: 'gatebox', id: 'updateGate' }, h('h2', { class: 'h2', text: 'update orvek' }), h('p', { text: msg }));
}
export function renderUpdateChip() {}
