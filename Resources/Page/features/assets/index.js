// Files attached to a draft: the drag and the list from the native side, and the drop target.
import { onNative, contribute } from '../../core/registry.js';
import { onAssetDrag, onAssets, renderDropTarget } from './assets.js';

onNative('assetDrag', onAssetDrag);
onNative('assets', onAssets);
contribute('shown', () => renderDropTarget());
