// The rack strip and the saved racks: what other features and navigation ask of them.
import { provide, contribute } from '../../core/registry.js';
import { endAddMode } from '../../services/rack.js';
import { racksBody, racksWhenDrawn, saved } from './racks.js';

contribute('leftHome', () => endAddMode());
provide('racksBody', (showType) => racksBody(showType));
provide('racksWhenDrawn', () => racksWhenDrawn());
provide('savedRackCount', () => saved.list.length);
