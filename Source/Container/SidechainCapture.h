#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

/**
    The container's copy of the sidechain input: the current block for plug-ins that listen to it, and
    a history of the last 262144 frames from which a later slot reads the sidechain delayed by the
    latency of the slots before it, so that it stays aligned with the signal those slots delayed.

    Threads: the constructor and turnHistoryOn on the message thread; capture and copyDelayed on the
    audio thread only (no lock, no allocation, no wait). The history is allocated before its on flag is
    published, and never freed while the object lives.
*/
class SidechainCapture
{
public:
    static constexpr int maxBlock = 8192;
    static constexpr int historyLength = 262144;  // a power of two

    SidechainCapture();

    /** Allocates the history (once) and turns it on. Message thread. */
    void turnHistoryOn();
    /** Whether the history is on. Any thread. */
    bool historyReady() const noexcept { return historyOn.load (std::memory_order_acquire); }

    /** Takes a block's sidechain bus (null when the container has none, is the instrument, no plug-in
        listens or the bus is off): copies up to two of its channels when the block has 1 to 8192
        frames, and appends them to the history when it is on. Otherwise channels() becomes 0.
        Audio thread. */
    void capture (const juce::AudioBuffer<float>* bus) noexcept;

    /** Copies n frames of the history, ending latency frames before the newest, into out (two channels
        of at least n). False, with nothing copied, when the history is off, no sidechain came in this
        block or n is outside 1..8192. Audio thread. */
    bool copyDelayed (juce::AudioBuffer<float>& out, int n, int latency) const noexcept;

    /** Sidechain channels of the current block: 0 (none), 1 or 2. */
    int channels() const noexcept { return channelCount; }
    /** The current block's sidechain: two channels of 8192 frames. */
    const juce::AudioBuffer<float>& buffer() const noexcept { return current; }

private:
    juce::AudioBuffer<float> current { 2, maxBlock };
    int channelCount = 0;
    bool silent = false;
    std::array<std::vector<float>, 2> history;
    int historyWrite = 0;
    std::atomic<bool> historyOn { false };

    JUCE_DECLARE_NON_COPYABLE (SidechainCapture)
};
