// The build workspace: its view, its build log stream and what other features ask of it. The workspace
// is a lazy part: the start-up loads it only when it opens on a session.
import { V } from '../../core/nav.js';
import { registerView, onNative, provide, contribute, lazyPart } from '../../core/registry.js';

const workspace = lazyPart(() => import('./view.js'));

registerView({ id: 'view-build', shows: () => V.tab === 'build' || !!V.returnSession, repaints: () => V.tab === 'build', draw: () => workspace.run('renderWorkspace'), load: workspace.load });
registerView({ id: 'view-wsempty', shows: () => V.tab === 'build' && !!V.starting, draw: () => workspace.run('renderWsEmpty'), load: workspace.load });
onNative('sync', (e) => workspace.run('onSync', e));
onNative('draftPublished', (e) => workspace.run('onDraftPublished', e));
provide('openWorkspace', (plugin, options) => workspace.run('openWorkspace', plugin, options));
provide('newWorkspace', () => workspace.run('newWorkspace'));
provide('leaveSession', () => workspace.run('leaveSession'));
provide('resumeSession', (id, o) => workspace.run('resumeSession', id, o));
provide('deleteSession', (id, title) => workspace.run('deleteSession', id, title));
provide('toSheet', (fn) => workspace.run('toSheet', fn));
provide('setWsMode', (mode) => workspace.run('setWsMode', mode));
provide('refreshSessions', () => workspace.run('refreshSessions'));
provide('onSessionChanged', (id) => workspace.run('onSessionChanged', id));
provide('sessionsFromModel', (m) => workspace.run('sessionsFromModel', m));
// Only the workspace starts sessions: none is busy before it is loaded.
provide('sessionBusy', () => !!workspace.now && workspace.now.sessionBusy());
provide('isDraft', (r) => !!workspace.now && workspace.now.isDraft(r));
provide('heldSession', () => !!V.returnSession);
provide('activeSession', () => (workspace.now ? workspace.now.active() : null));
// What the chat reads and changes of the sessions.
provide('chatRecord', (id, make) => (workspace.now ? workspace.now.chatRecord(id, make) : null));
provide('sessionSyncState', (id) => (workspace.now ? workspace.now.sessionSyncState(id) : ''));
provide('sessionFresh', (id) => !!workspace.now && workspace.now.sessionFresh(id));
provide('setFresh', (on) => workspace.run('setFresh', on));
contribute('booted', () => workspace.load());
