// Writes index.html's module preload list from the imports (the layer test fails while it is stale).
// Run from the repository root: node Tests/Page/tools/preload.mjs
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE_DIR, withPreloads } from './imports.mjs';

writeFileSync(join(PAGE_DIR, 'index.html'), withPreloads());
