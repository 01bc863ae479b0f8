#pragma once

#include "Standalone/SoundLibrary.h"
#include "Standalone/TempoMaterial.h"
#include "Support/TestSupport.h"
#include <cmath>
#include <memory>

// The test sounds made at build time: 32 beats at 120 bpm, 44100 Hz (22050 frames a beat).
// drums = 0.9 kick + 0.7 snare + hats; full-mix = 0.8 drums + pad.
namespace SoundTestKit
{
    constexpr double rate = 44100.0;
    constexpr int beat = 22050;
    constexpr int frames = beat * 32;

    inline juce::File soundsDir()
    {
        return TestSupport::suiteBinaryDir().getParentDirectory().getParentDirectory().getChildFile ("sounds");
    }

    inline const SoundLibrary& library()
    {
        static const SoundLibrary lib (soundsDir());
        return lib;
    }

    inline std::shared_ptr<Tempo::Stem> toStem (const juce::AudioBuffer<float>& buffer)
    {
        auto stem = std::make_shared<Tempo::Stem>();
        stem->left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
        stem->right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + buffer.getNumSamples());
        return stem;
    }

    /** A stem of the test set at 44100 Hz, loaded once per process. */
    inline std::shared_ptr<const Tempo::Stem> stem (const std::string& id)
    {
        static std::map<std::string, std::shared_ptr<const Tempo::Stem>> cache;
        if (auto it = cache.find (id); it != cache.end())
            return it->second;
        juce::AudioBuffer<float> buffer;
        const auto error = library().loadSound (id, rate, buffer);
        if (error.isNotEmpty())
            return nullptr;
        return cache[id] = toStem (buffer);
    }

    inline Tempo::ConstStemMap stems (std::initializer_list<const char*> ids)
    {
        Tempo::ConstStemMap map;
        for (auto* id : ids)
            map[id] = stem (id);
        return map;
    }

    /** A stereo sine loop. */
    inline std::shared_ptr<Tempo::Stem> sine (double hz, int length, double sampleRate, double level = 0.5)
    {
        auto s = std::make_shared<Tempo::Stem>();
        for (int j = 0; j < length; ++j)
        {
            const auto v = (float) (level * std::sin (2.0 * M_PI * hz * j / sampleRate));
            s->left.push_back (v);
            s->right.push_back (v);
        }
        return s;
    }

    /** Kick hit times in beats (bars of four: beats 0 and 2, and 3.5 in every second bar). */
    inline std::vector<double> kickBeats()
    {
        std::vector<double> beats;
        for (int bar = 0; bar < 8; ++bar)
        {
            beats.push_back (bar * 4);
            beats.push_back (bar * 4 + 2);
            if (bar % 2 == 1)
                beats.push_back (bar * 4 + 3.5);
        }
        return beats;
    }
}
