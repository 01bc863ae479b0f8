// Files attached to a draft: the drag and the list from the native side, and the drop target.
import { onNative, contribute } from '../../core/registry.js';
import { onAssetDrag, onAssets, onRefs, renderDropTarget } from './assets.js';

onNative('assetDrag', onAssetDrag);
onNative('assets', onAssets);
onNative('refs', onRefs);
contribute('shown', () => renderDropTarget());
