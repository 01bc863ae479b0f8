#!/bin/sh
# Makes the test-sound folder: the stems by our own synthesis, the drum loop and the full mix by
# sox with known gains, then sounds.json and patterns.json beside them. Every file must match the
# digest recorded in sounds.json, so a changed tool that makes different bytes stops the build.
# Usage: make-sounds.sh <source folder> <output folder>
set -eu
src="$1"
out="$2"
work="$out.work"
rm -rf "$work"
mkdir -p "$work" "$out"

python3 "$src/synth-stems.py" "$work"

# The mixing gains the analysis must find again: drums = 0.9 kick + 0.7 snare + hats,
# full mix = 0.8 drums + pad. -R repeatable, -D no dither.
sox -R -D -m -v 0.9 "$work/kick.wav" -v 0.7 "$work/snare.wav" -v 1 "$work/hats.wav" "$work/drums.wav"
sox -R -D "$work/drums.wav" "$work/drums-stereo.wav" remix 1 1
sox -R -D -m -v 0.8 "$work/drums-stereo.wav" -v 1 "$work/pad.wav" "$work/full-mix.wav"

for name in kick snare hats drums pad full-mix; do
    cp "$work/$name.wav" "$out/$name.wav"
done
cp "$src/sounds.json" "$src/patterns.json" "$out/"

python3 - "$out" <<'PY'
import hashlib, json, sys
folder = sys.argv[1]
entries = json.load(open(folder + '/sounds.json'))['sounds']
bad = []
for e in entries:
    digest = hashlib.sha256(open(folder + '/' + e['file'], 'rb').read()).hexdigest()
    if digest != e['sha256']:
        bad.append('%s: made %s, recorded %s' % (e['file'], digest, e['sha256']))
if bad:
    sys.stderr.write('test sounds differ from their recorded digests:\n  ' + '\n  '.join(bad) + '\n')
    sys.exit(1)
PY
rm -rf "$work"
touch "$out/stamp"
