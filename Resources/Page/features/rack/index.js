// The rack strip and the saved racks: what other features and navigation ask of them. The saved racks
// are a lazy part, loaded once the page is ready; what is drawn before they are is drawn again after.
import { hooks } from '../../core/store.js';
import { provide, contribute, lazyPart } from '../../core/registry.js';
import { endAddMode } from '../../services/rack.js';

const racks = lazyPart(() => import('./racks.js'));
const drawnAgain = (redraw) => { racks.ready().then(() => redraw()); return null; };

contribute('leftHome', () => endAddMode());
provide('racksBody', (showType) => (racks.now ? racks.now.racksBody(showType) : drawnAgain(() => hooks.repaint())));
provide('racksWhenDrawn', () => racks.run('racksWhenDrawn'));
provide('savedRackCount', () => (racks.now ? racks.now.saved.list.length : 0));
provide('racksFromModel', (m) => racks.run('racksModel', m));
provide('rackActions', (redraw) => (racks.now ? racks.now.rackActions(redraw) : drawnAgain(redraw)));
contribute('booted', () => racks.load());
