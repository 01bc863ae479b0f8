#pragma once

#include "Dsp/Feeding.h"
#include "Dsp/WasmDsp.h"
#include "Packages/Package.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

/** One loaded instance of a package. Exactly one place owns it at a time: the loader while it builds
    it, a slot's pending cell (RuntimeHandOver), the audio thread (a slot's active/outgoing), the
    retire queue. Destroyed only on the message thread. */
struct SlotRuntime
{
    std::shared_ptr<const Package> package;  // empty in an empty runtime
    WasmDsp dsp;
    std::array<juce::NormalisableRange<float>, 16> ranges;
    juce::int32 paramCount = 0;
    std::atomic<bool> pushPending { false };  // values still to reach the host parameters
    bool forced = false;                      // values overwrite host parameters moved since the load
    bool fadeIn = false;
    std::shared_ptr<const AudioDecode::BundledSounds> sounds;  // kept alive with the runtime
    std::vector<juce::uint8> stateScratch;    // storage quota long, for packages with "storage"
    juce::int32 latency = 0;
    std::vector<float> dryLeft, dryRight;     // dry delay line, N long (empty without latency)
    juce::int32 dryMask = 0;
    juce::int32 dryWrite = 0;
    std::array<float, 16> lastSent {};
    std::array<float, 16> values {};
};
