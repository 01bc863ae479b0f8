// Files attached to a draft and the drop target (to come).
export function onAssetDrag() {}
export function onAssets() {}
export function renderDropTarget() {}
