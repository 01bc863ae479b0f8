// The build chat: who builds, the message box with up next, sending, holding and stopping, and the
// turns that the "build" and "agent" streams report. The panel and its turns are a lazy part.
import { onStream, provide, contribute, lazyPart } from '../../core/registry.js';

const chat = lazyPart(() => import('./chat.js'));

onStream('build', (e) => chat.run('onBuildEvents', e));
onStream('agent', (e) => chat.run('onAgentEvents', e));
for (const name of ['mountChat', 'unmountChat', 'pickWho', 'chooseAgain', 'putInBox', 'handOver', 'chatRedraw', 'saveLog', 'saveLogSoon', 'drainQueued', 'sendBuild', 'onBuildEvents', 'onAgentEvents']) {
    provide(name, (...args) => chat.run(name, ...args));
}
provide('aiName', () => (chat.now ? chat.now.aiName() : 'orvek AI'));
contribute('booted', () => chat.load());
