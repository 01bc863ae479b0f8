// Files attached to a draft: the drag and the list from the native side, and the drop target. They are
// a lazy part, loaded once the page is ready.
import { onNative, contribute, lazyPart } from '../../core/registry.js';

const assets = lazyPart(() => import('./assets.js'));

onNative('assetDrag', (e) => assets.run('onAssetDrag', e));
onNative('assets', (e) => assets.run('onAssets', e));
onNative('refs', (e) => assets.run('onRefs', e));
contribute('shown', () => assets.run('renderDropTarget'));
contribute('booted', () => assets.load());
