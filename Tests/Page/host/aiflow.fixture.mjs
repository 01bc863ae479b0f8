// The native answers and events the AI flow and the conversation row use, shaped as the native side
// and the service send them: the page host serves the answers ("config"), the tests send the events
// ("emit") and read the calls back ("calls").
import { readFileSync } from 'node:fs';
import { baseState, plugin, shaOf } from '../states.mjs';

// The session commands' answers are the build workspace's recordings.
const sessionCalls = JSON.parse(readFileSync(new URL('../fixtures/workspace.json', import.meta.url), 'utf8')).calls;

export const SESSION = 's0aiflow0001';
export const DRAFT = 'flowdraft01';
export const OTHER = 'otherdraft2';
export const OWN = 'p_flow';

const now = () => Math.floor(Date.now() / 1000);
let nextId = 1000;
export const event = (kind, over = {}) => ({ id: nextId++, draft: DRAFT, plugin: OWN, name: 'Flow Gain', type: 'effect', kind, who: 'Claude', at: now(), ...over });

// An effect window (an effect plug-in in a host), the own plug-in shown, bridge 31.
export function flowState(over = {}) {
    return baseState({
        appMode: false, standalone: false, appHost: false, instrument: false,
        plugin: plugin({ name: 'Flow Gain', sha: shaOf('f'), plugin: OWN, canEdit: true }),
        ...over,
    });
}

export function flowModel(over = {}) {
    return {
        v: 1, mode: 'sync', myJobs: [], jobs: [], workingCopies: [],
        plugins: [{ publicId: OWN, origin: 'mine', stage: 'published', name: 'Flow Gain', type: 'effect', hash: shaOf('f'), conversation: { count: 3, last: 3, epoch: 0 } }],
        local: { sessions: [], sync: {}, remote: [], running: 0, max: 2 },
        notifications: { items: [], unread: 0, supported: true },
        ...over,
    };
}

export const answers = {
    // The core's last events: the first answer draws rows, never notices.
    aiActivity: { events: [event('started', { at: now() - 60 })], cursor: 1, holds: [], on: true, instrument: false },
    aiFollow: true,
    aiOpen: { ok: true, id: SESSION },
    // The session aiOpen opened, as the workspace reads it.
    sessionOpen: { ...sessionCalls.sessionOpen.answer, id: SESSION, title: 'Soft Pad', plugin: 'p_new' },
    // The draft's activity list from the account.
    siteApi: { ok: true, status: 200, data: { every: 15, cursor: 9, holds: [], events: [event('note', { id: 1, text: 'planning a soft gain' })] } },
};

export const deleted = { ok: true, status: 200, data: { ok: true, epoch: 1 } };
