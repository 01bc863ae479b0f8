#pragma once

#include "Dsp/WasmDsp.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** The host transport as the page sees it. A plain value; any thread. */
struct TransportSnapshot
{
    bool valid = false;
    bool playing = false;
    bool recording = false;
    float bpm = 120.0f;
    double ppq = 0.0;
    juce::int32 numerator = 4;
    juce::int32 denominator = 4;
};

/**
    The last position the host reported: written by the audio thread every block, copied by the
    message thread for the page.

    Threads: update on the audio thread only (no lock, no allocation, no wait); snapshot on any thread.
    Every field is an atomic of its own, so a reader may mix two consecutive blocks, which the display
    tolerates.
*/
struct HostPosition
{
    /** Reads the play head. When it gives a position, stores what it gives (tempo limited to 1..999,
        time signature parts limited to 1..64, values that are not finite ignored), stamps it with
        nowMs, fills record with what the plug-ins are to receive and answers true. Without a play
        head or a position nothing changes and the answer is false. Audio thread. */
    bool update (juce::AudioPlayHead* playHead, double nowMs, WasmDsp::HostInfo& record) noexcept;

    /** The transport for the page at nowMs: playing only while bit 0 is set and the report is younger
        than 400 ms; then ppq moves on by min(age, 250 ms) at the reported tempo. Any thread. */
    TransportSnapshot snapshot (double nowMs) const noexcept;

    std::atomic<double> ppq { 0.0 };
    std::atomic<double> stampMs { 0.0 };
    std::atomic<float> bpm { 120.0f };
    std::atomic<juce::int32> flags { 0 };  // 1 playing, 2 recording, 4 looping
    std::atomic<juce::int32> numerator { 4 };
    std::atomic<juce::int32> denominator { 4 };
    std::atomic<bool> valid { false };
};
