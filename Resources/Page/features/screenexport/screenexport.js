// Sounds a plug-in screen exports and drags out (to come).
export function onExportMessage() {}
