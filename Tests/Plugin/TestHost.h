#pragma once

// A small VST3 host on JUCE's VST3 hosting: finds the two bundles of this build, makes instances,
// runs audio through them and measures what comes out.
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Support/TestSupport.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <cmath>
#include <memory>

namespace TestHost
{
    enum class Kind { instrument, effect };

    inline const char* kindName (Kind kind) { return kind == Kind::instrument ? "instrument" : "effect"; }

    inline juce::File bundle (Kind kind)
    {
        const auto plugins = TestSupport::suiteBinaryDir().getParentDirectory().getParentDirectory().getChildFile ("plugins");
        return plugins.getChildFile (kind == Kind::instrument ? "orvek instrument.vst3" : "orvek.vst3");
    }

    inline juce::VST3PluginFormat& format()
    {
        static juce::VST3PluginFormat vst3;
        return vst3;
    }

    /** The bundle's one class; fails the test when there is not exactly one. */
    inline juce::PluginDescription describe (Kind kind)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format().findAllTypesForFile (found, bundle (kind).getFullPathName());
        EXPECT_EQ (found.size(), 1) << bundle (kind).getFullPathName();
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    inline std::unique_ptr<juce::AudioPluginInstance> make (Kind kind, double rate = 48000.0, int block = 512)
    {
        juce::String error;
        auto instance = format().createInstanceFromDescription (describe (kind), rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** Prepares the instance with its own bus layout at the rate and block size. */
    inline void prepare (juce::AudioPluginInstance& p, double rate, int block)
    {
        p.setRateAndBufferSizeDetails (rate, block);
        p.prepareToPlay (rate, block);
    }

    /** Runs the whole buffer through in blocks of the given size (the last one shorter); the MIDI
        events go to the blocks that hold their sample positions. */
    inline void render (juce::AudioPluginInstance& p, juce::AudioBuffer<float>& audio, const juce::MidiBuffer& midi, int block = 512)
    {
        const int channels = juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        juce::AudioBuffer<float> work (channels, block);
        for (int start = 0; start < audio.getNumSamples(); start += block)
        {
            const int n = juce::jmin (block, audio.getNumSamples() - start);
            work.setSize (channels, n, false, false, true);
            work.clear();
            for (int c = 0; c < juce::jmin (channels, audio.getNumChannels()); ++c)
                work.copyFrom (c, 0, audio, c, start, n);
            juce::MidiBuffer part;
            for (const auto m : midi)
                if (m.samplePosition >= start && m.samplePosition < start + n)
                    part.addEvent (m.getMessage(), m.samplePosition - start);
            p.processBlock (work, part);
            for (int c = 0; c < audio.getNumChannels(); ++c)
                audio.copyFrom (c, start, work, juce::jmin (c, work.getNumChannels() - 1), 0, n);
        }
    }

    inline double rms (const float* x, int n)
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += (double) x[i] * x[i];
        return n > 0 ? std::sqrt (sum / n) : 0.0;
    }

    inline double decibels (double gain) { return 20.0 * std::log10 (juce::jmax (gain, 1e-9)); }

    /** The level of a steady sine of frequency f after the filter, against its input level, in dB. */
    inline double sineGain (juce::AudioPluginInstance& p, double f, double rate)
    {
        const int n = (int) rate / 2;
        juce::AudioBuffer<float> audio (2, n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c)
                audio.setSample (c, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * f * i / rate));
        render (p, audio, {});
        return decibels (rms (audio.getReadPointer (0, n / 2), n / 2) / (0.5 / std::sqrt (2.0)));
    }

    /** Magnitude of frequency f in the signal (one DFT bin, Hann window). */
    inline double magnitudeAt (const float* x, int n, double f, double rate)
    {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (n - 1));
            const double a = 2.0 * juce::MathConstants<double>::pi * f * i / rate;
            re += w * x[i] * std::cos (a);
            im -= w * x[i] * std::sin (a);
        }
        return std::sqrt (re * re + im * im);
    }

    /** The state the instance gives the host. */
    inline juce::MemoryBlock stateOf (juce::AudioPluginInstance& p)
    {
        juce::MemoryBlock state;
        p.getStateInformation (state);
        return state;
    }

    /** Whether an instance made from this state still waits for content (the container kept nothing
        in it): the effect gives a 15 kHz sine back untouched, the instrument stays silent on a note. */
    inline bool stateLeavesItWaiting (Kind kind, const juce::MemoryBlock& state)
    {
        auto probe = make (kind);
        if (probe == nullptr)
            return true;
        probe->setStateInformation (state.getData(), (int) state.getSize());
        prepare (*probe, 48000.0, 512);
        juce::AudioBuffer<float> audio (2, 4800), input (2, 4800);
        for (int i = 0; i < 4800; ++i)
            for (int c = 0; c < 2; ++c)
                input.setSample (c, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 15000.0 * i / 48000.0));
        audio.makeCopyOf (input);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        render (*probe, audio, midi);
        if (kind == Kind::instrument)
            return audio.getMagnitude (0, 4800) == 0.0f;
        for (int i = 0; i < 4800; ++i)
            if (audio.getSample (0, i) != input.getSample (0, i))
                return false;
        return true;
    }

    /** Runs the message loop until done() or the time is up. */
    inline bool waitFor (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        return done();
    }

    /** Puts both examples into the library of an account resident in this process's HOME, where an
        instance in this process finds the plug-in its state refers to. */
    inline void putExamplesInLibrary()
    {
        if (Account::currentId().isEmpty())
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        const std::pair<const void*, size_t> examples[] = { { examplePackage_toneFilter_data, examplePackage_toneFilter_size },
                                                            { examplePackage_analogPoly_data, examplePackage_analogPoly_size } };
        for (const auto& [data, size] : examples)
        {
            const juce::MemoryBlock bytes (data, size);
            const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
            ASSERT_TRUE (addPackageToLibrary (bytes, "example", sha)) << sha;
        }
    }

    /** A new instance restored from the state of a fresh one, with its example found in the library
        and ready to play; null (with a failure) when the state leaves it waiting. */
    inline std::unique_ptr<juce::AudioPluginInstance> withExample (Kind kind, double rate = 48000.0, int block = 512)
    {
        putExamplesInLibrary();
        auto source = make (kind, rate, block);
        if (source == nullptr)
            return {};
        // The example's own values reach the host parameters on the container's timer.
        EXPECT_TRUE (waitFor ([&] { return source->getParameters()[1]->getValue() > 0.0f; }, 10000));
        const auto state = stateOf (*source);
        EXPECT_FALSE (stateLeavesItWaiting (kind, state)) << "the example in the state was not loaded";
        auto p = make (kind, rate, block);
        if (p == nullptr)
            return {};
        p->setStateInformation (state.getData(), (int) state.getSize());
        prepare (*p, rate, block);
        return p;
    }

    /** Whether this process runs a thread of that name (the kernel keeps 15 characters of it). */
    inline bool hasThread (const juce::String& name)
    {
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == name.substring (0, 15))
                return true;
        return false;
    }

    /** How many child processes of this process run the web view helper. */
    inline int webViewHelpers()
    {
        int n = 0;
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            for (const auto& pid : juce::StringArray::fromTokens (task.getChildFile ("children").loadFileAsString(), " ", ""))
                if (juce::File ("/proc/" + pid + "/comm").loadFileAsString().trim() == "orvek-webview")
                    ++n;
        return n;
    }
}

/** Tests run once for each bundle, each in a process of its own under CTest. */
class PluginKind : public ::testing::TestWithParam<TestHost::Kind> {};

