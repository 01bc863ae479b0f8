// The AI flow: agent tokens and activity as streams, preloads and published drafts as reactions, the
// waiting view of an AI app's draft, the live rows of my plugins and following. The flow is a lazy
// part, loaded once the page is ready (or when the start-up shows the waiting view).
import { V } from '../../core/nav.js';
import { onNative, onStream, provide, registerView, contribute, lazyPart } from '../../core/registry.js';

const flow = lazyPart(() => import('./flow.js'));
const wait = lazyPart(() => import('./wait.js'));

registerView({ id: 'view-build', shows: () => V.tab === 'aiwait', repaints: () => V.tab === 'aiwait', draw: () => wait.run('renderAiWait'), load: wait.load });
onStream('aiActivity', (e) => flow.run('onAiActivity', e));
onNative('aiPreloaded', (e) => flow.run('onAiPreloaded', e));
onNative('draftPublished', (e) => flow.run('onDraftPublished', e));
provide('startAiFlow', () => Promise.resolve(wait.run('hookFlow')).then(() => flow.run('startAiFlow')));
provide('aiWorkingOn', (plugin) => (flow.now ? flow.now.workingOn(plugin) : null));
provide('openAiDraft', (draft) => flow.run('openAiDraft', draft));
provide('openAiWait', (draft) => wait.run('openAiWait', draft));
provide('closeAiWait', (move) => wait.run('closeAiWait', move));
provide('setFollow', (plugin, hold) => flow.run('setFollow', plugin, hold));
provide('ownAiLink', () => (flow.now ? flow.now.ownLink() : null));
provide('ownAiSheet', () => flow.run('ownAiSheet'));
// The live rows of my plugins: null until the flow is loaded.
provide('aiLiveRows', () => (flow.now ? flow.now.liveRows() : null));
provide('aiNewer', () => (flow.now ? flow.now.FLOW.newer : null));
// A draft's activity for the chat's history of an AI app's draft: {draft, list, working, line} or null.
provide('aiDraftActivity', (plugin, draft) => {
    const f = flow.now;
    const d = f ? (f.isDraftId(draft) ? draft : f.draftOfPlugin(plugin)) : '';
    if (!d) return null;
    f.loadList(d);
    return { draft: d, list: f.FLOW.lists.get(d) || f.FLOW.events.filter((e) => e.draft === d), working: f.workingOn(plugin, d), line: f.activityLine };
});
contribute('booted', () => wait.load());
