// The AI flow: agent tokens and activity as streams, preloads and published drafts as reactions.
import { onNative, onStream } from '../../core/registry.js';
import { onAgent, onAiActivity, onAiPreloaded, onDraftPublished } from './flow.js';

onStream('agent', onAgent);
onStream('aiActivity', onAiActivity);
onNative('aiPreloaded', onAiPreloaded);
onNative('draftPublished', onDraftPublished);
