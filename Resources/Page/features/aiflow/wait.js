// The waiting view: a draft an AI app started but that has nothing to load yet, or whose newest build
// is on its way. The plug-in side says where it stands (audio passes through meanwhile); the panel
// holds who makes it, the way out and what the AI does, newest line followed.
import { $, h, patch, closeX } from '../../kit/dom.js';
import { bridge } from '../../core/store.js';
import { V, go, setWait, guardLeave, shownPlugin, closeInfo, closeQuick } from '../../core/nav.js';
import { acts, actErrNode } from '../../core/acts.js';
import { FLOW, waitInfo, loadList, activityNode, madeWithLine, openAiDraft, setFollow, buildingNow, whoWord } from './flow.js';

export const WAIT_WORDS = {
    opening: (name) => 'opening ' + name,
    openingLine: 'Its last build plays here in a moment. Your audio passes through until then.',
    appears: (name) => name + ' appears here',
    appearsLine: 'The moment its first build passes. It plays straight away.',
    unsavedLine: 'Its build passed but was not saved to your account. What your AI did says why.',
    close: 'Close (esc). Your AI carries on',
    empty: 'Nothing to show yet. What your AI does next shows here.',
    off: 'This app shows what your AI does from now on.',
    working: (who) => who + ' is working on it now.',
};

export function openAiWait(draft) {
    guardLeave(() => {
        closeInfo();
        closeQuick();
        setWait({ waitDraft: draft, waitName: waitInfo(draft).name, draftPlays: false });
        go({ tab: 'aiwait', sheet: null, returnSession: null });
        loadList(draft);
    });
}

// move: false when the caller goes elsewhere itself.
export function closeAiWait(move = true) {
    const played = !!V.draftPlays;
    setWait({ waitDraft: null, waitName: null, draftPlays: false, aiOpening: null });
    if (played) bridge?.call('sessionLeave', false).catch(() => {});
    setFollow('', false);
    if (move) go({ tab: shownPlugin() ? 'plugin' : 'home', section: 'plugins' });
}

export function onPreloaded(draft, sha) {
    if (V.waitDraft !== draft) return;
    setWait({ draftPlays: sha });
    go({});
}

const sameEvent = (a, b) => (a.id !== undefined && a.id === b.id) || (a.kind === b.kind && a.at === b.at && a.text === b.text && a.draft === b.draft);

// The list as drawn: doubles once, a repeated "started" dropped, the newest "building" only, the
// newest passed build as the card and older ones as "build passed".
export function waitLines(events) {
    const out = [];
    for (const e of events) {
        if (!e || typeof e !== 'object' || out.some((x) => sameEvent(x, e))) continue;
        const prev = out[out.length - 1];
        if (e.kind === 'started' && prev && prev.kind === 'started' && prev.who === e.who && prev.name === e.name && !!prev.again === !!e.again) continue;
        out.push(e);
    }
    const lastBuilding = out.map((e) => e.kind).lastIndexOf('building');
    const lastBuilt = out.map((e) => e.kind).lastIndexOf('built');
    return out.filter((e, i) => e.kind !== 'building' || i === lastBuilding).map((e) => ({ e, quiet: e.kind === 'built' && e !== out[lastBuilt] }));
}

function feed(draft) {
    const info = waitInfo(draft);
    const list = FLOW.lists.get(draft) || FLOW.events.filter((e) => e.draft === draft);
    const lines = waitLines(list).map(({ e, quiet }) => activityNode(e, { quiet })).filter(Boolean);
    if (!lines.length) lines.push(h('p', { class: 'quiet', 'data-key': 'empty', text: FLOW.on ? WAIT_WORDS.empty : WAIT_WORDS.off }));
    if (buildingNow(FLOW.byDraft.get(draft))) lines.push(h('p', { class: 'actline working', 'data-key': 'working' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), ' ' + WAIT_WORDS.working(whoWord(info.who))));
    return h('div', { class: 'feed actfeed', id: 'waitFeed', 'data-patch': '' }, lines);
}

export function renderAiWait() {
    const draft = V.waitDraft;
    const panel = $('#view-build');
    if (!draft || !panel) return;
    setFollow(FLOW.byDraft.get(draft)?.plugin || '', false);
    const info = waitInfo(draft);
    const opening = acts.has('aiopen:' + draft);
    const feedWas = $('#waitFeed');
    const followed = !feedWas || feedWas.scrollHeight - feedWas.scrollTop - feedWas.clientHeight < 24;
    patch(panel, [h('div', { class: 'wspanel aiwait', id: 'aiWaitPanel', 'data-patch': '' },
        h('div', { class: 'wshead', 'data-key': 'head' },
            h('b', { class: 'wsname', text: info.name }),
            h('span', { class: 'quiet', text: madeWithLine(info.who) }),
            h('span', { class: 'spacer' }),
            closeX(WAIT_WORDS.close, closeAiWait)),
        info.built && !opening && !V.draftPlays ? h('div', { class: 'waitopen', 'data-key': 'open' },
            h('button', { type: 'button', class: 'btn ink small', 'data-group': 'aiopen:' + draft, onclick: () => openAiDraft(draft) }, 'open'),
            actErrNode('aiopen:' + draft)) : null,
        feed(draft))]);
    const f = $('#waitFeed');
    if (f && followed) f.scrollTop = f.scrollHeight;
    if (!V.draftPlays) renderWaitSide(draft, info);
}

function renderWaitSide(draft, info) {
    const side = $('#view-wsempty');
    if (!side) return;
    const built = info.built || !!info.plugin;
    const title = built ? WAIT_WORDS.opening(info.name) : WAIT_WORDS.appears(info.name);
    const line = built ? WAIT_WORDS.openingLine : info.unsaved ? WAIT_WORDS.unsavedLine : WAIT_WORDS.appearsLine;
    patch(side, [h('div', { class: 'wsempty aiwaitside', id: 'aiWaitSide', 'data-patch': '' },
        h('h2', { class: 'h2', text: title }), h('p', { class: 'quiet', text: line }))]);
}

// Escape on the waiting view closes it.
export function waitKeys(ev) {
    if (ev.key !== 'Escape' || V.tab !== 'aiwait' || V.sheet || ev.defaultPrevented) return;
    const t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
    ev.preventDefault();
    ev.stopPropagation();
    closeAiWait();
}

// The flow's hooks into the page: the waiting view, its panel, a session to open, a build that plays.
export function hookFlow() {
    Object.assign(FLOW.hooks, { wait: openAiWait, panel: () => { if (V.tab === 'aiwait') renderAiWait(); }, preloaded: onPreloaded });
    if (!hooked) { hooked = true; document.addEventListener('keydown', waitKeys, true); }
}
let hooked = false;
