// Sounds a plug-in screen exports and drags out.
import { provide } from '../../core/registry.js';
import { screenExportMessage } from './screenexport.js';

provide('screenExportMessage', (msg, post, frame, mounted) => screenExportMessage(msg, post, frame, mounted));
