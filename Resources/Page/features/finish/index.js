// Finishing a plug-in and following its publish jobs: the sheet, the head's publish button, the banner's
// job lines and the follow-ups after a finish, all in one lazy part; what other features ask of it.
import { provide, contribute, lazyPart } from '../../core/registry.js';
import { hooks, subscribe } from '../../core/store.js';

// Once loaded it follows up on what the last page left pending (a restart in between).
const finish = lazyPart(() => import('./sheet.js').then((m) => { hooks.repaint(); queueMicrotask(() => m.runFollowUps()); return m; }));
const now = () => finish.now;

provide('openPublish', (mode) => finish.run('openPublish', mode));
provide('closeFinish', () => { if (now()) now().closePubSheet(); });
provide('finishChecking', (id) => (now() ? now().finishChecking(id) : false));
provide('hasUnsent', (id) => (now() ? now().hasUnsent(id) : undefined));
provide('closeJobLine', (id) => finish.run('closeJobLine', id));
provide('retryPublish', (job) => finish.run('retryPublish', job));
provide('publishButton', (r) => (now() ? now().publishButton(r) : null));
provide('bannerLines', () => (now() ? now().bannerLines() : []));
provide('bannerTop', () => (now() ? now().updateLines() : []));
provide('jobError', (job) => (now() ? now().jobError(job) : ''));
provide('deletedElsewhere', (session, plugin) => (now() ? now().deletedElsewhere(session, plugin) : false));
provide('nextRelease', () => (now() ? now().nextRelease() : null));
// After every new model (once the shell has taken it); the part runs them itself when it comes in.
subscribe((which) => { if (which === 'model' && now()) queueMicrotask(() => now().runFollowUps()); });
contribute('booted', () => finish.load());
contribute('repaint', () => { if (now()) now().repaintSheet(); });
