// The AI flow: agent tokens and activity as streams, preloads and published drafts as reactions. The
// flow is a lazy part, loaded once the page is ready.
import { onNative, onStream, provide, lazyPart } from '../../core/registry.js';

const flow = lazyPart(() => import('./flow.js'));

onStream('agent', (e) => flow.run('onAgent', e));
onStream('aiActivity', (e) => flow.run('onAiActivity', e));
onNative('aiPreloaded', (e) => flow.run('onAiPreloaded', e));
onNative('draftPublished', (e) => flow.run('onDraftPublished', e));
provide('startAiFlow', () => flow.run('startAiFlow'));
provide('drainQueued', (was) => flow.run('drainQueued', was));
