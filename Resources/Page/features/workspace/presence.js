// Who else is working on a draft, in words.
import { h, plainText, ago, capFirst } from '../../kit/dom.js';

export const PRESENCE_WORDS = {
    orvek: 'orvek AI', you: 'you', app: 'your AI app', here: 'here', website: 'on the website', inapp: 'in the orvek app',
    computer: 'on another computer',
    on: (name) => 'on ' + name,
    building: (who, where) => (where ? who + ', ' + where + ', building now' : capFirst(who) + ' is building this now'),
    also: (name) => 'Also being built by ' + name,
    elsewhere: 'orvek AI is working on this plugin in another window. What you type is kept.',
    stays: (name) => 'The earlier chat stays in ' + name + '.',
};

export function presenceLine(p, receivedAt = Date.now()) {
    if (!p || typeof p !== 'object') return null;
    const by = String(p.by || '');
    const app = plainText(p.app || '', 40);
    const who = by === 'orvek-ai' ? PRESENCE_WORDS.orvek : by === 'person' ? PRESENCE_WORDS.you : (app || PRESENCE_WORDS.app);
    const w = p.where && typeof p.where === 'object' ? p.where : {};
    const where = p.mine ? PRESENCE_WORDS.here : w.kind === 'website' ? PRESENCE_WORDS.website : w.kind === 'app' ? PRESENCE_WORDS.inapp
        : w.kind === 'computer' ? (w.label ? PRESENCE_WORDS.on(plainText(w.label, 40)) : PRESENCE_WORDS.computer) : '';
    const now = !!p.now && Date.now() < receivedAt + (Number(p.for) || 0) * 1000;
    let text;
    if (now) {
        text = PRESENCE_WORDS.building(who, where);
        if (p.also) text += '. ' + PRESENCE_WORDS.also(plainText(String(p.also), 40));
    } else text = [who, where, p.at ? ago(Number(p.at) * 1000) : ''].filter(Boolean).join(', ');
    return { text, now, mine: !!p.mine, by, app };
}

export function presenceRow(p, receivedAt, id) {
    const line = presenceLine(p, receivedAt);
    if (!line) return null;
    return h('div', { class: 'state presence', id }, line.now ? h('span', { class: 'dot run', 'aria-hidden': 'true' }) : null, h('span', { text: line.text }));
}
