#pragma once

#include "Dsp/AudioDecode.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

/** The test-sound library: the checked lists of the "sounds" folder beside the program.

    Built once from sounds.json and patterns.json; entries that break the rules are skipped with a
    log line, and a missing or damaged file leaves its lists empty. A copyable value: the preparation
    works on its own copy on a worker thread. Reading is safe from any thread once built; nothing
    changes it afterwards.
*/
class SoundLibrary
{
public:
    struct Sound
    {
        juce::String id;
        juce::String file;    // plain file name inside the folder
        juce::String sha256;  // 64 lowercase hex characters
    };

    struct Note
    {
        double t = 0.0;  // start, beats from the loop start
        double d = 0.0;  // length in beats
        int32_t n = 0;   // MIDI note
        int32_t v = 0;   // MIDI velocity
    };

    struct Pattern
    {
        juce::String name;
        std::vector<Note> notes;  // never empty
    };

    /** The "sounds" folder beside the running executable, or an empty file when there is none. */
    static juce::File soundsFolder();

    /** An empty library (no folder). */
    SoundLibrary() = default;

    /** Reads sounds.json, then patterns.json, from the folder. Never fails. */
    explicit SoundLibrary (const juce::File& folder);

    /** The sound with exactly this id, or null. */
    const Sound* find (const juce::String& id) const;

    juce::StringArray soundIds() const;
    juce::StringArray patternNames() const;

    /** Loads, checks, decodes and resamples one sound to the device rate into `out` (2 channels).
        Empty on success, else "no such sound", "no device rate", "the sound file is missing",
        "the sound file was changed", a decoder text or "empty sound". Worker threads only.
    */
    [[nodiscard]] juce::String loadSound (const juce::String& id, double rate, juce::AudioBuffer<float>& out) const;

    juce::File folder;
    std::vector<Sound> sounds;      // file order
    std::vector<Pattern> patterns;  // in the JSON object's key order
    double bpm = 120.0;             // 40 to 300
    int32_t beats = 32;             // 1 to 256

private:
    void readSounds (const juce::File& file);
    void readPatterns (const juce::File& file);
};

/** Resamples a 2-channel loop from rate a to rate b by looped linear interpolation: the sample after
    the last one is the first, so the loop stays seamless. The output has llround(c * b / a) frames,
    at least 1. Any thread. */
void resampleLooped (const juce::AudioBuffer<float>& source, double sourceRate, double targetRate,
                     juce::AudioBuffer<float>& out);

/** Zeroes the samples when the audio asks to be wiped, then releases their storage. */
void wipeAndFreeSamples (DecodedAudio& audio);
