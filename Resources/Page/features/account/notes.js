// Notification rows: where a notification leads, one row of the bell's list, invites joined to their
// notifications, and the list itself.
import { h, patch, plainText, closeX, ago } from '../../kit/dom.js';
import { pubId } from '../../core/store.js';

export const NOTE_TARGETS = {
    submission_confirmed: 'listing', bounced: 'listing', changes_requested: 'listing', approved: 'listing', approved_at_price: 'listing',
    declined: 'listing', price_changed: 'listing', plugin_blocked: 'listing', plugin_unblocked: 'listing',
    publish_passed: 'plugin', update_available: 'plugin', update_fixes: 'plugin', invited: 'plugin', invite_accepted: 'plugin', invite_taken: 'plugin',
    publish_rejected: 'draft', publish_failed: 'draft',
    sale: 'account:earnings',
    submission_received: 'review', alert: 'review',
    report_reviewed: null,
};
export const INVITE_TAKEN = 'Will appear in your plugins shortly';
export const NOTE_X = () => closeX('clear');

const SLUG = /^[A-Za-z0-9_.-]{1,80}$/;

export function noteTarget(n) {
    if (!n || typeof n !== 'object') return null;
    const kind = String(n.kind || '');
    const p = n.plugin && typeof n.plugin === 'object' ? n.plugin : null;
    let to = Object.prototype.hasOwnProperty.call(NOTE_TARGETS, kind) ? NOTE_TARGETS[kind] : (p ? 'plugin' : null);
    if (!to) return null;
    if (to.startsWith('account:')) return { to: 'account', section: to.slice(8) };
    if (to === 'review') {
        const url = typeof n.url === 'string' && /^\/account\/review(\/[A-Za-z0-9_-]+){0,2}$/.test(n.url) ? n.url : '/account/review';
        return { to: 'review', path: url };
    }
    const id = p ? pubId(p.publicId) : '';
    if (!id) return to === 'draft' ? { to: 'drafts' } : null;
    const t = { to, plugin: id };
    if (typeof p.handle === 'string' && SLUG.test(p.handle)) t.handle = p.handle;
    if (typeof p.slug === 'string' && SLUG.test(p.slug)) t.slug = p.slug;
    return t;
}

export function noteRow(n, { open = null, clear = null, clearable = true, isNew = false, actions = null } = {}) {
    const title = plainText(n.subject || String(n.kind || '').replace(/_/g, ' '), 200);
    const target = noteTarget(n);
    const unread = !n.read || isNew;
    const dot = unread ? h('span', { class: 'dot ' + (n.kind === 'update_fixes' ? 'warn' : 'run'), 'aria-label': 'new' }) : null;
    const head = [dot, h('span', { class: 'notetitle', text: title }), h('span', { class: 'noteage', text: ago((Number(n.at) || 0) * 1000) })];
    const main = target && open ? h('button', { type: 'button', class: 'notemain', onclick: () => open(n, target) }, head) : h('div', { class: 'notemain' }, head);
    return h('div', { class: 'noterow' + (unread ? ' unread' : ''), 'data-key': 'n:' + (n.plugin && n.invite ? 'i:' + n.plugin.publicId : n.id) },
        main, n.body ? h('div', { class: 'notebody', text: plainText(n.body, 3000) }) : null,
        actions ? h('div', { class: 'noteacts' }, actions) : null,
        clear && clearable ? closeX('clear', () => clear(n)) : null);
}

export function noteJoin(items, invites, taken) {
    const takenSet = new Set(taken || []);
    const pid = (n) => (n && n.plugin && typeof n.plugin === 'object' ? n.plugin.publicId : null);
    const accepted = new Set((items || []).filter((n) => n && n.kind === 'invite_accepted').map(pid).filter(Boolean));
    const list = (Array.isArray(items) ? items : []).filter((n) => !(n && n.kind === 'invited' && accepted.has(pid(n))));
    const waiting = [];
    for (const inv of invites || []) {
        if (!inv || accepted.has(inv.plugin)) continue;
        const i = list.findIndex((n) => n.kind === 'invited' && (n.id === inv.note || pid(n) === inv.plugin));
        const base = i >= 0 ? list.splice(i, 1)[0] : {
            id: 'invite:' + inv.plugin, kind: 'invited', at: inv.created, read: false,
            subject: '@' + inv.from + ' invited you to ' + inv.name, body: 'It is not in your plugins until you accept it.',
            plugin: { publicId: inv.plugin, name: inv.name },
        };
        waiting.push(takenSet.has(inv.plugin) ? { ...base, body: INVITE_TAKEN, invite: inv } : { ...base, invite: inv });
    }
    const rest = list.map((n) => (n.kind === 'invited' && takenSet.has(pid(n)) ? { ...n, body: INVITE_TAKEN } : n));
    return [...waiting, ...rest];
}

export function noteList(el, description, options = {}) {
    const { title, buttons = [], items = [], empty = 'Nothing yet.' } = description || {};
    const head = title ? h('div', { class: 'notehead' }, h('b', { text: title }), buttons) : null;
    const rows = items.length ? items.map((n) => noteRow(n, options)) : [h('p', { class: 'quiet', text: empty })];
    patch(el, [head, h('div', { class: 'notes', id: (el.id || 'n') + '-rows', 'data-patch': '' }, rows)], { grow: true });
}
