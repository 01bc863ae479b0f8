// The app update notice: the "update" chip in the header with its card, and the required-update
// screen that covers the page while the service refuses this app version.
import { $, h, svg, show, pop, plainText, capFirst, verCmp, store as pageStore } from '../../kit/dom.js';
import { state, model, bridge, mktBase } from '../../core/store.js';
import { closeInfo } from '../../core/nav.js';
import { invoke } from '../../core/registry.js';

const VERSION = /^\d{1,6}\.\d{1,6}\.\d{1,6}$/;

export function downloadUrl(version) {
    return mktBase() + '/download' + (VERSION.test(String(version || '')) ? '#' + version : '');
}

export const updateBlocked = () => !!model && model.mode === 'update';

export function updateOffer() {
    const screen = state.screen && typeof state.screen === 'object' ? state.screen : {};
    const notice = screen.notice && typeof screen.notice === 'object' ? screen.notice : null;
    const latest = notice ? String(notice.latest ?? '') : '';
    if (!VERSION.test(latest)) return null;
    if (state.app && verCmp(latest, state.app) <= 0) return null;
    return { latest, notes: plainText(notice.notes, 200).trim() };
}

let chip = null, card = null, offerShown = null, cardOpen = false;

function makeChip() {
    const bell = $('#bellBtn');
    if (!bell) return null;
    chip = h('button', { type: 'button', id: 'updBtn', class: 'navtab btn small', hidden: true, 'aria-haspopup': 'dialog', 'aria-expanded': 'false', onclick: () => (cardOpen ? closeOffer() : openOffer()) },
        h('span', { class: 'dot warn', 'aria-hidden': 'true' }), h('span', { id: 'updWord', class: 'sec-words', text: 'update' }));
    bell.parentElement.insertBefore(chip, bell);
    return chip;
}

function makeCard() {
    card = h('div', { id: 'updPop', class: 'infopop', role: 'dialog', 'aria-label': 'update', hidden: true, style: 'left:auto;right:16px' });
    card.addEventListener('click', (ev) => ev.stopPropagation());
    document.body.appendChild(card);
    // A press outside the card and the chip closes it before anything else sees the press.
    document.addEventListener('pointerdown', (ev) => {
        if (!cardOpen || card.contains(ev.target) || (chip && chip.contains(ev.target))) return;
        closeOffer();
    }, true);
    document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && cardOpen) closeOffer(); });
    return card;
}

export function renderUpdate() {
    if (!chip && !makeChip()) return;
    const offer = updateBlocked() ? null : updateOffer();
    const on = !!offer && pageStore.get('appUpdateSeen') !== offer.latest;
    offerShown = on ? offer : null;
    chip.title = on ? 'orvek ' + offer.latest + ' is out' : '';
    const modal = $('#modal');
    if (on && chip.hidden && modal && !modal.hidden) return;   // shown at the next redraw
    show(chip, on);
    if (!on) closeOffer();
}

export function openOffer() {
    const offer = updateBlocked() ? null : offerShown || updateOffer();
    const modal = $('#modal');
    if (!offer || (modal && !modal.hidden)) return;
    closeInfo();
    invoke('closeNotif');
    if (!card) makeCard();
    card.replaceChildren(
        h('p', {}, h('b', { text: 'orvek ' + offer.latest + ' is out' })),
        h('p', { class: 'quiet', text: offer.notes ? capFirst(offer.notes) : 'A newer version of orvek is ready.' }),
        h('div', { class: 'gatebtns' },
            h('button', { type: 'button', id: 'updGet', class: 'btn ink small', onclick: () => { bridge.call('openUrl', downloadUrl(offer.latest)).catch(() => {}); closeOffer(); } }, 'get it'),
            h('button', { type: 'button', id: 'updLater', class: 'btn small', onclick: () => { pageStore.set('appUpdateSeen', offer.latest); closeOffer(); renderUpdate(); } }, 'later')));
    chip?.classList.add('on');
    chip?.setAttribute('aria-expanded', 'true');
    cardOpen = true;
    pop(card, true);
}

export function closeOffer() {
    if (card && cardOpen) pop(card, false);
    cardOpen = false;
    chip?.classList.remove('on');
    chip?.setAttribute('aria-expanded', 'false');
}

function mark() {
    return svg('svg', { class: 'logosvg', viewBox: '3 10 26 12', width: '26', height: '12', fill: 'currentColor', 'aria-hidden': 'true' },
        svg('rect', { x: '3', y: '10', width: '12', height: '12', rx: '1.5' }),
        svg('rect', { x: '17', y: '10', width: '4', height: '12', rx: '1.5', class: 'sig', style: 'fill:var(--signal)' }),
        svg('rect', { x: '23', y: '10', width: '6', height: '12', rx: '1.5' }));
}

export function updateGateView() {
    const words = plainText(model && model.update ? model.update.message : '', 300).trim();
    const notice = state.screen && state.screen.notice && typeof state.screen.notice === 'object' ? state.screen.notice : null;
    const latest = notice && VERSION.test(String(notice.latest ?? '')) && (!state.app || verCmp(notice.latest, state.app) > 0) ? String(notice.latest) : '';
    const notes = latest ? plainText(notice.notes, 200).trim() : '';
    return h('div', { class: 'gatebox', id: 'updGate', role: 'main', 'aria-label': 'update needed' },
        h('div', { class: 'gatemark' }, mark(), h('span', { class: 'word', text: 'orvek' })),
        h('div', { class: 'gatestep on', 'data-step': 'update' },
            h('h2', { class: 'h2', text: 'update needed' }),
            h('p', { id: 'updLine', text: words ? capFirst(words) : 'This version of orvek can no longer be used. Get the new version to keep going.' }),
            h('p', { id: 'updPlays', class: 'quiet', text: 'Plugins already open in your song keep playing.' }),
            notes ? h('p', { id: 'updNew', class: 'quiet', text: 'New in ' + latest + ': ' + notes }) : null,
            h('div', { class: 'gatebtns' },
                h('button', { type: 'button', id: 'updGateGet', class: 'btn ink big', onclick: () => bridge.call('openUrl', downloadUrl(latest)).catch(() => {}) }, 'get the update'))));
}

// The names the page shell uses.
export const updateGate = updateBlocked;
export const renderUpdateChip = renderUpdate;
