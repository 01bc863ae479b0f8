// Sounds a plug-in screen exports and drags out; the part loads once the page is ready.
import { provide, contribute } from '../../core/registry.js';

provide('screenExportMessage', (msg, post, frame, mounted) => { import('./screenexport.js').then((m) => m.screenExportMessage(msg, post, frame, mounted)); });
contribute('booted', () => import('./screenexport.js'));
