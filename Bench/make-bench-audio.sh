#!/usr/bin/env bash
# Makes the sounds the decoding benchmarks read (60 s each) into the folder given.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
sox -V1 -D -R -n -r 44100 -c 2 -b 16 s16.wav synth 60 sine 110-880 sine 330 pinknoise gain -9
sox -V1 -D -R -n -r 48000 -c 2 -b 24 s24.wav synth 60 sine 110-880 sine 330 pinknoise gain -9
flac -s -f -5 -o s16_l5.flac s16.wav
flac -s -f -8 -o s16_l8.flac s16.wav
flac -s -f -0 -o s16_l0.flac s16.wav
flac -s -f -5 -o s24_l5.flac s24.wav
