/*
 * Keeps the current side-chain block and, once turned on, a stereo ring of past blocks from which
 * copyDelayed reads a block that lies latency frames back. capture has to run first for each
 * block, since it sets channelCount and moves the write position that copyDelayed counts from.
 */
#include "Container/SidechainCapture.h"

namespace
{
    // Wrapping with this mask works only while historyLength is a power of two.
    constexpr int historyMask = SidechainCapture::historyLength - 1;
}

SidechainCapture::SidechainCapture()
{
    current.clear();
}

void SidechainCapture::turnHistoryOn()
{
    if (historyOn.load())
        return;
    // The rings get their memory before the flag is stored with release order, so a reader that
    // sees the flag also finds them allocated.
    for (auto& ring : history)
        ring.assign ((size_t) historyLength, 0.0f);
    historyOn.store (true, std::memory_order_release);
}

void SidechainCapture::capture (const juce::AudioBuffer<float>* bus) noexcept
{
    channelCount = 0;
    if (bus == nullptr)
        return;
    const int n = juce::jmin (bus->getNumChannels(), 2);
    const int frames = bus->getNumSamples();
    if (n <= 0 || frames < 1 || frames > maxBlock)
        return;

    for (int c = 0; c < n; ++c)
    {
        if (! bus->hasBeenCleared())
        {
            current.copyFrom (c, 0, *bus, c, 0, frames);
            silent = false;
        }
        else if (! silent)
        {
            current.clear (c, 0, maxBlock);
        }
    }
    // Both channels are zero now; a run of cleared blocks does not zero them again.
    if (bus->hasBeenCleared())
        silent = true;
    channelCount = n;

    if (! historyReady())
        return;
    for (int c = 0; c < 2; ++c)
    {
        // A mono bus fills both rings from its one channel.
        const float* source = current.getReadPointer (juce::jmin (c, n - 1));
        auto* ring = history[(size_t) c].data();
        const int first = juce::jmin (frames, historyLength - historyWrite);
        std::copy (source, source + first, ring + historyWrite);
        std::copy (source + first, source + frames, ring);
    }
    historyWrite = (historyWrite + frames) & historyMask;
}

bool SidechainCapture::copyDelayed (juce::AudioBuffer<float>& out, int n, int latency) const noexcept
{
    if (! historyReady() || channelCount == 0 || n < 1 || n > maxBlock || out.getNumChannels() < 2
        || out.getNumSamples() < n)
        return false;

    // With historyWrite at 100, n 64 and latency 50, the start is -14, which the mask turns into
    // historyLength - 14: 14 frames come from the ring's end and 50 from its beginning.
    const int start = (historyWrite - n - latency) & historyMask;
    for (int c = 0; c < 2; ++c)
    {
        const auto* ring = history[(size_t) c].data();
        auto* dest = out.getWritePointer (c);
        const int first = juce::jmin (n, historyLength - start);
        std::copy (ring + start, ring + start + first, dest);
        std::copy (ring, ring + (n - first), dest + first);
    }
    return true;
}
