// My plugins and the marketplace: their views and what other features ask of them.
import { model } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { registerView, onNative, provide, contribute } from '../../core/registry.js';
import { renderLibrary, renderMarket, onThumbs, bouncesFromModel, flashRow, showInList, leaveLists, setLibrarySearch } from './view.js';

registerView({ id: 'view-library', shows: () => V.tab === 'home' && V.homeSection === 'plugins', repaints: () => V.tab === 'home' && V.homeSection === 'plugins', draw: () => renderLibrary() });
registerView({ id: 'view-market', shows: () => V.tab === 'home' && V.homeSection === 'market', repaints: () => V.tab === 'home' && V.homeSection === 'market', draw: () => renderMarket() });
// The thumbnails saved so far; the native side sends it once it fetches plug-in pictures.
onNative('thumbs', onThumbs);
contribute('marketRead', () => bouncesFromModel(model));
provide('flashRow', (id) => flashRow(id));
provide('showInList', (sha) => showInList(sha));
provide('setLibrarySearch', setLibrarySearch);
contribute('toPlugin', leaveLists);
