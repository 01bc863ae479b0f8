// My plugins and the marketplace: their views and what other features ask of them. The lists are a
// lazy part: the start-up loads them only when it shows one of them first.
import { model } from '../../core/store.js';
import { V } from '../../core/nav.js';
import { registerView, onNative, provide, contribute, lazyPart } from '../../core/registry.js';

const lists = lazyPart(() => import('./view.js'));

registerView({ id: 'view-library', shows: () => V.tab === 'home' && V.homeSection === 'plugins', repaints: () => V.tab === 'home' && V.homeSection === 'plugins', draw: () => lists.run('renderLibrary'), load: lists.load });
registerView({ id: 'view-market', shows: () => V.tab === 'home' && V.homeSection === 'market', repaints: () => V.tab === 'home' && V.homeSection === 'market', draw: () => lists.run('renderMarket'), load: lists.load });
// The thumbnails saved so far; the native side sends it once it fetches plug-in pictures.
onNative('thumbs', (t) => lists.run('onThumbs', t));
contribute('marketRead', () => lists.run('bouncesFromModel', model));
provide('flashRow', (id) => lists.run('flashRow', id));
provide('showInList', (sha) => lists.run('showInList', sha));
provide('setLibrarySearch', (text) => lists.run('setLibrarySearch', text));
contribute('toPlugin', () => lists.run('leaveLists'));
// What the page shell hands the lists on each state and model, and a pasted link.
provide('noteRecent', (plugin) => lists.run('noteRecent', plugin));
provide('goneFromModel', (before, next) => lists.run('goneFromModel', before, next));
provide('bouncesFromModel', () => lists.run('bouncesFromModel'));
provide('takeLink', (link) => (lists.now ? lists.now.linkLooksLikeMarket(link) && (lists.now.showIncoming(link), true) : lists.load().then((m) => m.linkLooksLikeMarket(link) && (m.showIncoming(link), true))));
// The quick menu's plug-ins: null until the lists are loaded.
provide('libraryGroups', () => (lists.now ? lists.now.libraryGroups() : null));
provide('listsLoaded', () => !!lists.now);
provide('loadLists', () => lists.load());
contribute('booted', () => lists.load().then((m) => m.startPulling()));
// In progress: the account's drafts pulled here, the sync words of the sessions.
onNative('sync', (e) => lists.run('onSync', e));
provide('pullOwnDrafts', () => lists.run('pullOwnDrafts'));
provide('paintDrafts', () => lists.run('paintDrafts'));
