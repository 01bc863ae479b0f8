// The build workspace: its view, its build log stream and what other features ask of it. The workspace
// is a lazy part: the start-up loads it only when it opens on a session.
import { V } from '../../core/nav.js';
import { registerView, onNative, onStream, provide, contribute, lazyPart } from '../../core/registry.js';

const workspace = lazyPart(() => import('./view.js'));

registerView({ id: 'view-build', shows: () => V.tab === 'build' || V.tab === 'aiwait' || !!V.returnSession, repaints: () => V.tab === 'build', draw: () => workspace.run('renderWorkspace'), load: workspace.load });
onStream('build', (e) => workspace.run('onBuild', e));
onNative('sync', (e) => workspace.run('onSync', e));
provide('openWorkspace', (plugin, options) => workspace.run('openWorkspace', plugin, options));
provide('leaveSession', () => workspace.run('leaveSession'));
provide('resumeSession', (id) => workspace.run('resumeSession', id));
provide('onSessionChanged', (id) => workspace.run('onSessionChanged', id));
provide('sessionsFromModel', (m) => workspace.run('sessionsFromModel', m));
// Only the workspace starts sessions: none is busy before it is loaded.
provide('sessionBusy', () => !!workspace.now && workspace.now.sessionBusy());
contribute('booted', () => workspace.load());
