#pragma once

#include <juce_core/juce_core.h>

/** A 16-bit mono 48 kHz PCM WAV of the given frames of noise; the seed makes its content distinct. */
inline juce::MemoryBlock benchNoiseWav (int frames, uint32_t seed)
{
    juce::MemoryOutputStream out;
    const int dataSize = frames * 2;
    out.write ("RIFF", 4); out.writeInt (36 + dataSize); out.write ("WAVEfmt ", 8); out.writeInt (16);
    out.writeShort (1); out.writeShort (1); out.writeInt (48000); out.writeInt (96000); out.writeShort (2); out.writeShort (16);
    out.write ("data", 4); out.writeInt (dataSize);
    uint32_t x = seed;
    for (int i = 0; i < frames; ++i)
    {
        x = x * 1664525u + 1013904223u;
        out.writeShort ((short) (x >> 18));
    }
    return out.getMemoryBlock();
}
