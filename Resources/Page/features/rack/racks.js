// Saved racks: the list kept on this computer (and with the account), the actions in the rack's
// details, and the "racks" group of my plugins.
import { h, plainText, toast } from '../../kit/dom.js';
import { bridge, hooks } from '../../core/store.js';
import { act, actBtn, groupErrNode, actErrNode, textAnswer } from '../../core/acts.js';
import { toPlugin, guardLeave } from '../../core/nav.js';
import { rack, rackOn, rackName } from '../../services/rack.js';

export const saved = { loaded: false, at: 0, list: [], max: 50 };
let racksV = null;
let naming = null;

export async function loadRacks() {
    saved.at = Date.now();
    const a = await bridge.call('racksList').catch(() => null);
    saved.list = a && Array.isArray(a.racks) ? a.racks.filter((r) => r && typeof r === 'object') : [];
    saved.max = a && Number.isInteger(a.max) && a.max > 0 ? a.max : 50;
    saved.loaded = true;
    hooks.repaint();
    return saved.list;
}
// My plugins reads them when it is drawn, at most every 3000 ms.
export function racksWhenDrawn() { if (Date.now() - saved.at >= 3000) loadRacks(); }

export function savedWord(id) {
    if (!id) return 'not saved';
    const r = saved.list.find((x) => x.id === id);
    return r && r.synced ? 'saved to your account' : 'saved on this computer';
}

export function racksModel(m) {
    const v = m && m.racksV !== undefined ? m.racksV : m && m.racks && m.racks.v;
    if (v !== undefined && v !== racksV) { racksV = v; loadRacks(); }
    const word = document.querySelector('[data-savedword]');
    if (word && rack().saved) word.textContent = savedWord(rack().saved);
}

// The saved-rack actions of the rack's details; `redraw` draws the pop-up again.
export function rackActions(redraw = () => hooks.repaint()) {
    const r = rack();
    const id = r.saved;
    if (naming) {
        const start = naming === 'saveas' ? rackName() + ' copy' : rackName();
        const field = h('input', { type: 'text', class: 'rackname', 'aria-label': 'rack name', maxlength: '60', spellcheck: 'false', value: start });
        const go = naming === 'rename'
            ? () => textAnswer(bridge.call('rackRename', field.value.slice(0, 60)))
            : () => textAnswer(bridge.call('rackSave', field.value.slice(0, 60), naming === 'saveas'));
        const run = async () => { const a = await go(); if (a.ok) { naming = null; await loadRacks(); setTimeout(redraw, 0); } return a; };
        const btn = actBtn({ key: 'rk:name', group: 'rk', text: naming === 'rename' ? 'rename' : 'save', verb: naming === 'rename' ? 'renaming…' : 'saving…', run });
        field.onkeydown = (ev) => {
            if (ev.key === 'Enter') { ev.preventDefault(); btn.click(); }
            else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); naming = null; redraw(); }
        };
        // The pop-up may still be finishing a motion before the field is in the page.
        const focus = (n) => { if (field.isConnected) { field.focus(); field.select(); } else if (n > 0) setTimeout(() => focus(n - 1), 30); };
        setTimeout(() => focus(30), 30);
        return h('div', { class: 'rackacts', 'data-key': 'rk:field' }, field, btn,
            h('button', { type: 'button', class: 'btn text', onclick: () => { naming = null; redraw(); } }, 'cancel'), actErrNode('rk:name'));
    }
    const open = (what) => () => { naming = what; redraw(); };
    return h('div', { class: 'rackacts', 'data-key': 'rk:line' },
        h('span', { class: 'quiet', 'data-savedword': '', text: savedWord(id) }),
        id ? actBtn({ key: 'rk:save', group: 'rk', text: 'save', verb: 'saving…', title: 'save the rack as it is now over its saved copy', run: async () => {
            const a = await textAnswer(bridge.call('rackSave', '', false));
            if (a.ok) { toast('saved ' + rackName()); loadRacks(); }
            return a;
        } }) : h('button', { type: 'button', class: 'btn', title: 'keep this rack, to open it in other projects', onclick: open('save') }, 'save rack'),
        id ? h('button', { type: 'button', class: 'btn text', onclick: open('saveas') }, 'save as') : null,
        h('button', { type: 'button', class: 'btn text', onclick: open('rename') }, 'rename'),
        id ? actBtn({ key: 'rk:del', group: 'rk', text: 'delete', verb: 'deleting…', cls: 'btn text', title: 'delete the saved rack (the plugins and what is playing stay)', run: async () => {
            const a = await textAnswer(bridge.call('rackDelete', id));
            if (a.ok) { toast('deleted the saved rack'); await loadRacks(); redraw(); }
            return a;
        } }) : null,
        groupErrNode('rk'));
}

// The "racks" group of my plugins.
export function racksBody(showType = false) {
    if (!saved.list.length) return h('div', { class: 'empty', 'data-key': 'racks:none' }, h('b', { text: 'no saved racks' }), h('p', { class: 'quiet', text: 'Open a plugin and press + next to its name.' }));
    const r = rack();
    const head = h('div', { class: 'lrow lhead', 'data-key': 'racks:head' }, h('span'), h('span', { text: 'rack' }), showType ? h('span') : null, h('span', { text: 'author' }), h('span'), h('span'), h('span'));
    const rows = saved.list.map((x) => {
        const name = plainText(x.name || '', 60) || 'untitled rack';
        const slots = Array.isArray(x.slots) ? x.slots.filter((s) => s && typeof s === 'object') : [];
        const gone = slots.filter((s) => s.here === false).length;
        const playing = rackOn() && r.saved && r.saved === x.id;
        const go = () => { if (!playing) openRack(x.id); };
        return h('div', {
            class: 'lrow rackrow' + (playing ? ' on' : ''), role: 'button', tabindex: playing ? '-1' : '0', 'data-key': 'rk:' + plainText(String(x.id), 80),
            onclick: (ev) => { if (!ev.target.closest('button')) go(); }, onkeydown: (ev) => { if (ev.key === 'Enter') go(); },
        }, tile(name === 'untitled rack' ? 'rack' : name),
        h('span', { class: 'lmain' }, h('span', { class: 'lname', text: name }),
            h('span', { class: 'lsub' }, slots.map((s) => plainText(s.name || '', 30) || 'a plugin').join(', '),
                gone ? h('span', { class: 'state' }, h('span', { class: 'dot warn', 'aria-hidden': 'true' }), gone + ' not on this computer') : null)),
        showType ? h('span', { class: 'ltype' }) : null, h('span', { class: 'lauthor', text: 'you' }), h('span'), h('span'), h('span'),
        actErrNode('rk:open:' + x.id));
    });
    return h('div', { class: 'ledger racks', 'data-key': 'racks' }, head, rows);
}

const tile = (name) => h('span', { class: 'tile', 'aria-hidden': 'true', text: ([...String(name)][0] || '?').toUpperCase() });

export function openRack(id) {
    return new Promise((done) => guardLeave(async () => {
        const a = await act('rk:open:' + id, 'rk', () => textAnswer(bridge.call('rackOpen', id)), 'opening…');
        if (a && a.ok) toPlugin();
        done(a || { ok: false, error: 'busy' });
    }));
}

