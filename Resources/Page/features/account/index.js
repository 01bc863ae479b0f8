// The account sheet, the bell and the invitation banner: the sheet's view, their part of the render
// pass and what other features ask of them.
import { V } from '../../core/nav.js';
import { registerView, provide, contribute } from '../../core/registry.js';
import { renderAccount, renderBanner, renderBell, clearUpdateNotes, bouncesFromNotifs, closeNotif, loadNotes } from './view.js';

registerView({ id: 'view-account', shows: () => V.sheet === 'account', repaints: () => V.sheet === 'account', draw: () => renderAccount() });
contribute('repaint', () => { renderBanner(); renderBell(); });
provide('clearUpdateNotes', (id) => clearUpdateNotes(id));
provide('bouncesFromNotifs', () => bouncesFromNotifs());
provide('closeNotif', () => closeNotif());
contribute('booted', () => loadNotes());
