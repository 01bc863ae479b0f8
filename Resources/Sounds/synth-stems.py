#!/usr/bin/env python3
"""Writes the raw stems of the test sounds: kick, snare and hats (mono) and pad (stereo chords).

Every stem is a 32-beat loop at 120 bpm and 44100 Hz (705600 frames), 16-bit PCM WAV. Noise comes
from a fixed linear congruential generator, so the files are the same bytes on every build.
Usage: synth-stems.py <folder>
"""
import math
import struct
import sys
import wave

RATE = 44100
BEAT = RATE // 2          # 120 bpm
BEATS = 32
FRAMES = BEAT * BEATS


class Noise:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return self.state / 0x3FFFFFFF - 1.0


def kick_hits():
    hits = []
    for bar in range(BEATS // 4):
        hits += [bar * 4, bar * 4 + 2]
        if bar % 2 == 1:
            hits.append(bar * 4 + 3.5)
    return hits


def snare_hits():
    return [bar * 4 + b for bar in range(BEATS // 4) for b in (1, 3)]


def hat_hits():
    return [i * 0.5 for i in range(BEATS * 2)]


def add_kick(out, start):
    phase = 0.0
    for i in range(int(0.35 * RATE)):
        t = i / RATE
        freq = 45.0 + 75.0 * math.exp(-t * 30.0)
        phase += 2.0 * math.pi * freq / RATE
        out[(start + i) % FRAMES] += 0.6 * math.exp(-t * 9.0) * math.sin(phase)


def add_snare(out, start, noise):
    for i in range(int(0.2 * RATE)):
        t = i / RATE
        tone = math.sin(2.0 * math.pi * 185.0 * t) * math.exp(-t * 30.0)
        out[(start + i) % FRAMES] += 0.45 * (0.6 * noise.next() * math.exp(-t * 18.0) + 0.4 * tone)


def add_hat(out, start, noise):
    last = 0.0
    for i in range(int(0.05 * RATE)):
        t = i / RATE
        value = noise.next()
        out[(start + i) % FRAMES] += 0.18 * (value - last) * 0.5 * math.exp(-t * 70.0)
        last = value


def pad():
    # One chord per two bars, a root and its fifth and tenth, panned apart, with a soft swell.
    roots = [220.0, 174.61, 261.63, 196.0]
    left = [0.0] * FRAMES
    right = [0.0] * FRAMES
    span = BEAT * 8
    for j in range(FRAMES):
        chord = (j // span) % len(roots)
        local = (j % span) / span
        env = 0.5 - 0.5 * math.cos(2.0 * math.pi * local)
        t = j / RATE
        f = roots[chord]
        a = math.sin(2.0 * math.pi * f * t)
        b = math.sin(2.0 * math.pi * f * 1.5 * t)
        c = math.sin(2.0 * math.pi * f * 2.5 * t)
        left[j] = 0.12 * env * (a + 0.7 * b + 0.3 * c)
        right[j] = 0.12 * env * (a + 0.3 * b + 0.7 * c)
    return left, right


def write(path, channels):
    frames = len(channels[0])
    data = bytearray()
    for j in range(frames):
        for ch in channels:
            v = max(-32768, min(32767, int(round(ch[j] * 32767.0))))
            data += struct.pack('<h', v)
    with wave.open(path, 'wb') as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def main():
    folder = sys.argv[1]
    kick = [0.0] * FRAMES
    for beat in kick_hits():
        add_kick(kick, int(beat * BEAT))
    snare = [0.0] * FRAMES
    noise = Noise(20261218)
    for beat in snare_hits():
        add_snare(snare, int(beat * BEAT), noise)
    hats = [0.0] * FRAMES
    noise = Noise(4242)
    for beat in hat_hits():
        add_hat(hats, int(beat * BEAT), noise)
    write(folder + '/kick.wav', [kick])
    write(folder + '/snare.wav', [snare])
    write(folder + '/hats.wav', [hats])
    write(folder + '/pad.wav', list(pad()))


if __name__ == '__main__':
    main()
