// Fine-tune by hand: the build workspace's second mode. The workspace mounts it into its panel with the
// named actions below; the shown screen's editing-layer reports come here. The panel is a lazy part.
import { provide, invoke, lazyPart } from '../../core/registry.js';
import { subscribe } from '../../core/store.js';

const tune = lazyPart(() => import('./finetune.js'));
// The frames whose editing layer said it is armed.
const armed = new WeakSet();
provide('screenArmed', (frame) => !!frame && armed.has(frame));

provide('mountFineTune', (host, session) => tune.run('mountFineTune', host, session));
provide('unmountFineTune', () => tune.run('unmountFineTune'));
provide('flushTune', (options) => tune.run('flushTune', options));
// Edits not yet in the plug-in (false before the panel ever loaded).
provide('tuneUnsaved', () => !!tune.now && (tune.now.tune.saving || tune.now.tuneDirty()));
// Before a message to an AI: the edits saved and the carry started (the panel loads for it).
provide('tuneBeforeAi', (session) => tune.run('tuneBeforeAi', session));
provide('tuneAiStarted', (ok, note) => tune.now && tune.now.tuneAiStarted(ok, note));
// A newer version was loaded with the fine-tune work on top.
provide('noteRebased', () => tune.now && tune.now.noteRebased());
provide('syncTuneLock', () => tune.now && tune.now.syncTuneLock());
provide('screenEdits', (p) => (tune.now ? tune.now.screenEdits(p) : null));

// Only the shown screen's frame speaks the editing layer's messages.
window.addEventListener('message', (ev) => {
    const frame = invoke('screenFrame');
    const m = ev.data;
    if (!frame || ev.source !== frame.contentWindow || !m || typeof m !== 'object' || typeof m.type !== 'string' || !m.type.startsWith('edit-')) return;
    if (m.type === 'edit-armed') { armed.add(frame); if (tune.now) tune.now.onArmed(frame); } else if (tune.now) tune.now.screenEdit(m, frame);
});
// A fine-tune save's new package keeps its screen: the state is adopted before the view is drawn.
subscribe((name) => { if (name === 'state' && tune.now) tune.now.adoptSave(); });
