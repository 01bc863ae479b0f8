#pragma once

#include <juce_graphics/juce_graphics.h>

/** A PNG of random pixels: it does not compress, so a package holding it is about its raw size. */
inline juce::MemoryBlock noisePng (int side, int seed)
{
    juce::Image noise (juce::Image::RGB, side, side, false);
    juce::Random random (seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            noise.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (noise, png);
    return { png.getData(), png.getDataSize() };
}
