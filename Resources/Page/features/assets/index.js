// Files attached to a message: the drag and the lists from the native side, the drop target, the paper
// clip and the chips. They are a lazy part, loaded once the page is ready; the chat draws a session's
// files with the named action 'mountAttached'.
import { onNative, contribute, provide, lazyPart } from '../../core/registry.js';

const assets = lazyPart(() => import('./assets.js'));

onNative('assetDrag', (e) => assets.run('onAssetDrag', e));
onNative('assets', (e) => assets.run('onAssetsEvent', e));
onNative('refs', (e) => assets.run('onRefsEvent', e));
contribute('shown', () => assets.run('syncAssetTarget'));
contribute('repaint', () => assets.run('syncAssetTarget'));
contribute('booted', () => assets.load());
provide('mountAttached', (host, session) => assets.run('mountAttached', host, session));
provide('attachedOf', (session) => (assets.now ? assets.now.attachedOf(session) : []));
provide('attachedInfo', (session) => (assets.now ? assets.now.attachedInfo(session) : []));
provide('picturesOf', (session) => (assets.now ? assets.now.picturesOf(session) : 0));
provide('clearAttached', (session) => assets.run('clearAttached', session));
provide('refChips', (refs, key) => (assets.now ? assets.now.refChips(refs, key) : null));
