// Copies the page's fonts out of the @fontsource npm packages (Latin subsets, as the packages ship them)
// into Resources/Page/fonts, with each family's OFL notice beside it, writes fonts.json with the real
// sizes and hashes, makes Outfit.ttf from its WOFF2 with woff2_decompress, and writes licenses.txt.
// Run from the repository root after `npm ci`: node Tests/Page/tools/make-fonts.mjs
import { createHash } from 'node:crypto';
import { copyFileSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const root = new URL('../../../', import.meta.url).pathname;
const out = join(root, 'Resources/Page/fonts');
const mods = join(root, 'node_modules');

const UNICODES = 'U+0020-007E,U+00A0-00FF,U+0131,U+0152-0153,U+0160-0161,U+0178,U+017D-017E,U+02C6,U+02DA,U+02DC,U+2009,U+2013-2014,U+2018-201A,U+201C-201E,U+2022,U+2026,U+2030,U+2032-2033,U+2039-203A,U+2044,U+20AC,U+2122,U+2190-2193,U+2212,U+2215,U+221E,U+2248,U+2260,U+2264-2265,U+25B2,U+25B6,U+25BC,U+25C0,U+266D,U+266F';

// family, file, role, weight, stretch, about, package, source file, licence file name
const FONTS = [
    ['Fraunces', 'Fraunces.woff2', 'display', '300 900', '', 'a soft, old-style serif with character', '@fontsource-variable/fraunces', 'fraunces-latin-wght-normal.woff2', 'OFL-Fraunces.txt'],
    ['Instrument Serif', 'InstrumentSerif.woff2', 'display', '400', '', 'a tall, narrow serif for headings', '@fontsource/instrument-serif', 'instrument-serif-latin-400-normal.woff2', 'OFL-InstrumentSerif.txt'],
    ['Bricolage Grotesque', 'BricolageGrotesque.woff2', 'display', '300 800', '', 'a lively grotesque with ink traps', '@fontsource-variable/bricolage-grotesque', 'bricolage-grotesque-latin-wght-normal.woff2', 'OFL-BricolageGrotesque.txt'],
    ['Big Shoulders', 'BigShoulders.woff2', 'display', '300 900', '', 'a condensed, industrial sans', '@fontsource-variable/big-shoulders-display', 'big-shoulders-display-latin-wght-normal.woff2', 'OFL-BigShoulders.txt'],
    ['Unbounded', 'Unbounded.woff2', 'display', '300 800', '', 'a wide, rounded display sans', '@fontsource-variable/unbounded', 'unbounded-latin-wght-normal.woff2', 'OFL-Unbounded.txt'],
    ['Bungee', 'Bungee.woff2', 'character', '400', '', 'a loud, signage-style display face', '@fontsource/bungee', 'bungee-latin-400-normal.woff2', 'OFL-Bungee.txt'],
    ['Silkscreen', 'Silkscreen.woff2', 'character', '400', '', 'a small pixel font', '@fontsource/silkscreen', 'silkscreen-latin-400-normal.woff2', 'OFL-Silkscreen.txt'],
    ['Caveat', 'Caveat.woff2', 'character', '400 700', '', 'a casual handwriting', '@fontsource-variable/caveat', 'caveat-latin-wght-normal.woff2', 'OFL-Caveat.txt'],
    ['Space Grotesk', 'SpaceGrotesk.woff2', 'text', '300 700', '', 'a technical grotesque', '@fontsource-variable/space-grotesk', 'space-grotesk-latin-wght-normal.woff2', 'OFL-SpaceGrotesk.txt'],
    ['IBM Plex Sans', 'IBMPlexSans.woff2', 'text', '300 700', '85% 100%', 'a neutral, engineered sans with narrow widths', '@fontsource-variable/ibm-plex-sans', 'ibm-plex-sans-latin-standard-normal.woff2', 'OFL-IBMPlexSans.txt'],
    ['Nunito', 'Nunito.woff2', 'text', '300 900', '', 'a friendly rounded sans', '@fontsource-variable/nunito', 'nunito-latin-wght-normal.woff2', 'OFL-Nunito.txt'],
    ['JetBrains Mono', 'JetBrainsMono.woff2', 'mono', '300 800', '', 'a clear monospace for numbers and code', '@fontsource-variable/jetbrains-mono', 'jetbrains-mono-latin-wght-normal.woff2', 'OFL-JetBrainsMono.txt'],
    ['Space Mono', 'SpaceMono-400.woff2', 'mono', '400', '', 'a retro monospace', '@fontsource/space-mono', 'space-mono-latin-400-normal.woff2', 'OFL-SpaceMono.txt'],
    ['Space Mono', 'SpaceMono-700.woff2', 'mono', '700', '', 'a retro monospace, bold', '@fontsource/space-mono', 'space-mono-latin-700-normal.woff2', 'OFL-SpaceMono.txt'],
];

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const versionOf = (pkg) => JSON.parse(readFileSync(join(mods, pkg, 'package.json'), 'utf8')).version;

const fonts = [];
let total = 0;
for (const [family, file, role, weight, stretch, about, pkg, src, licence] of FONTS) {
    const from = join(mods, pkg, 'files', src);
    copyFileSync(from, join(out, file));
    copyFileSync(join(mods, pkg, 'LICENSE'), join(out, licence));
    const bytes = readFileSync(join(out, file));
    total += bytes.length;
    const entry = { family, file, role, weight };
    if (stretch) entry.stretch = stretch;
    Object.assign(entry, {
        about, version: versionOf(pkg), source: `npm ${pkg} ${versionOf(pkg)}, files/${src}`,
        source_sha256: sha(readFileSync(from)), licence: 'SIL Open Font License 1.1', licence_file: licence,
        bytes: bytes.length, sha256: sha(bytes),
    });
    fonts.push(entry);
}
const catalogue = {
    about: 'Fonts a plug-in screen may ask the page for by family name; every file is a Latin subset under the SIL Open Font License 1.1, its notice beside it.',
    unicodes: UNICODES, total_bytes: total, fonts,
};
writeFileSync(join(out, 'fonts.json'), JSON.stringify(catalogue, null, 2) + '\n');

// Outfit, the wordmark's face, as TrueType.
const tmp = mkdtempSync(join(tmpdir(), 'outfit-'));
const outfitSrc = join(mods, '@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2');
copyFileSync(outfitSrc, join(tmp, 'Outfit.woff2'));
execFileSync('woff2_decompress', [join(tmp, 'Outfit.woff2')]);
copyFileSync(join(tmp, 'Outfit.ttf'), join(out, 'Outfit.ttf'));
copyFileSync(join(mods, '@fontsource-variable/outfit/LICENSE'), join(out, 'Outfit-OFL.txt'));
rmSync(tmp, { recursive: true });

const lines = ['Licence notices of the third-party parts of the page.', '',
    'Fonts (SIL Open Font License 1.1; each notice is shipped beside its font under /fonts/):'];
for (const f of fonts) lines.push(`- ${f.family} (${f.file}): ${f.licence_file}, from ${f.source}`);
lines.push(`- Outfit (Outfit.ttf): Outfit-OFL.txt, from npm @fontsource-variable/outfit ${versionOf('@fontsource-variable/outfit')}`);
writeFileSync(join(root, 'Resources/Page/licenses.txt'), lines.join('\n') + '\n');
console.log(`fonts.json: ${fonts.length} files, ${total} bytes`);
