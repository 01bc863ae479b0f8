#pragma once

// Helpers of the container tests: the embedded examples, variants of them with another manifest,
// offline blocks through a processor, and level and pitch measurements.
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Dsp/CapStore.h"
#include "Support/TestSupport.h"
#include "Container/ContainerProbe.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>

namespace ContainerTestKit
{
    /** A resident account with its plug-ins folder for one test; none again afterwards. */
    struct ResidentAccount
    {
        ResidentAccount()
        {
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            pluginsFolder().createDirectory();
        }
        ~ResidentAccount() { Account::setResident ({}, Account::signedOut); }
    };

    /** A package's sha: the SHA-256 of its bytes. */
    inline juce::String shaOf (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

    inline juce::MemoryBlock toneFilterBytes() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }
    inline juce::MemoryBlock analogPolyBytes() { return { examplePackage_analogPoly_data, examplePackage_analogPoly_size }; }

    /** An example package written again with its manifest changed by edit (id, name, type, latency...). */
    inline juce::MemoryBlock variantOf (const juce::MemoryBlock& bytes, const std::function<void (juce::DynamicObject&)>& edit)
    {
        juce::String error;
        auto package = PackageReader::readPackage (bytes, error);
        EXPECT_NE (package, nullptr) << error;
        auto manifest = juce::JSON::parse (package->manifestJson);
        edit (*manifest.getDynamicObject());
        auto out = PackageWriter::writePackage (*package, manifest, true, error);
        EXPECT_FALSE (out.isEmpty()) << error;
        return out;
    }

    inline juce::MemoryBlock effectVariant (const juce::String& id, int latency = 0, double tail = 0.0)
    {
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) {
            m.setProperty ("id", id);
            m.setProperty ("latency", latency);
            m.setProperty ("tail", tail);
        });
    }

    /** A slot position's host parameter as the host sees it. */
    inline juce::AudioProcessorParameter& hostParam (const ContainerProcessor& p, int slot, int position)
    {
        return *p.getSlotParam (slot, position);
    }

    /** Host parameter value of a slot position, normalised. */
    inline float hostValue (const ContainerProcessor& p, int slot, int position)
    {
        return hostParam (p, slot, position).getValue();
    }

    /** Sets a host parameter from a real value of the slot's package parameter. */
    inline void setReal (ContainerProcessor& p, int slot, int position, const juce::String& text)
    {
        auto& param = hostParam (p, slot, position);
        param.setValueNotifyingHost (param.getValueForText (text));
    }

    /** One block of silence, as the audio thread would run it: it takes what waits for it. */
    inline void runOneBlock (ContainerProcessor& p, int frames = 256)
    {
        juce::AudioBuffer<float> block (2, frames);
        block.clear();
        juce::MidiBuffer midi;
        p.processBlock (block, midi);
    }

    /** Runs silent blocks until every hand-over crossfade is over: a runtime loaded while one runs
        waits for it. */
    inline void finishFades (ContainerProcessor& p)
    {
        for (int frames = 0; frames <= 2 * ContainerProbe::fadeSamples (p); frames += 256)
            runOneBlock (p);
    }

    /** Runs the processor over the whole buffer in blocks of blockSize, with the MIDI given per sample
        position of the whole buffer. */
    inline void render (ContainerProcessor& p, juce::AudioBuffer<float>& audio, const juce::MidiBuffer& allMidi,
                        int blockSize = 512)
    {
        const int total = audio.getNumSamples();
        juce::AudioBuffer<float> block (juce::jmax (2, p.getTotalNumInputChannels()), blockSize);
        for (int start = 0; start < total; start += blockSize)
        {
            const int n = juce::jmin (blockSize, total - start);
            block.setSize (block.getNumChannels(), n, false, false, true);
            block.clear();
            for (int c = 0; c < juce::jmin (2, audio.getNumChannels()); ++c)
                block.copyFrom (c, 0, audio, c, start, n);
            juce::MidiBuffer midi;
            for (const auto meta : allMidi)
                if (meta.samplePosition >= start && meta.samplePosition < start + n)
                    midi.addEvent (meta.getMessage(), meta.samplePosition - start);
            p.processBlock (block, midi);
            for (int c = 0; c < juce::jmin (2, audio.getNumChannels()); ++c)
                audio.copyFrom (c, start, block, c, 0, n);
        }
    }

    inline double rms (const float* x, int n)
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += (double) x[i] * x[i];
        return n > 0 ? std::sqrt (sum / n) : 0.0;
    }

    inline double decibels (double ratio) { return 20.0 * std::log10 (juce::jmax (1e-12, ratio)); }

    /** Magnitude of frequency f in x (Hann window), by a direct transform at that one frequency. */
    inline double magnitudeAt (const float* x, int n, double f, double rate)
    {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (n - 1));
            const double phase = 2.0 * juce::MathConstants<double>::pi * f * i / rate;
            re += w * x[i] * std::cos (phase);
            im -= w * x[i] * std::sin (phase);
        }
        return std::sqrt (re * re + im * im) / n;
    }

    /** The strongest frequency within +-halfRangeCents of around, in steps of one cent. */
    inline double peakNear (const float* x, int n, double around, double rate, int halfRangeCents = 80)
    {
        double best = around, bestMagnitude = -1.0;
        for (int cents = -halfRangeCents; cents <= halfRangeCents; ++cents)
        {
            const double f = around * std::pow (2.0, cents / 1200.0);
            const double m = magnitudeAt (x, n, f, rate);
            if (m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
        }
        return best;
    }

    inline double centsBetween (double a, double b) { return 1200.0 * std::log2 (a / b); }
}

namespace ContainerTestKit
{
    /** A package of the keeper test module: it declares storage of storageBytes and, with a sound,
        bundles the tone fixture as "tone.wav". */
    inline juce::MemoryBlock keeperPackage (const juce::String& id, int storageBytes, bool withSound)
    {
        Package package;
        package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("keeper.wasm"));
        auto caps = juce::String ("\"storage\": {\"bytes\": ") + juce::String (storageBytes) + "}";
        if (withSound)
        {
            Package::Asset asset;
            asset.name = "tone.wav";
            asset.kind = AssetKind::audio;
            asset.bytes = std::make_shared<const juce::MemoryBlock> (
                TestSupport::readBinary (TestSupport::sourceDir().getChildFile ("Container/fixtures/tone.wav")));
            package.assets.push_back (asset);
            caps += ", \"assets\": {\"audio\": [\"tone.wav\"]}";
        }
        const auto manifest = juce::JSON::parse ("{\"spec\": 0, \"id\": \"" + id + "\", \"name\": \"Keeper\", \"type\": \"effect\","
                                                 " \"params\": [{\"id\": 0, \"name\": \"Gain\"}], \"capabilities\": {" + caps + "}}");
        juce::String error;
        auto bytes = PackageWriter::writePackage (package, manifest, true, error);
        EXPECT_FALSE (bytes.isEmpty()) << error;
        return bytes;
    }

    /** The keeper's state record. */
    struct KeeperState
    {
        int blocks = 0, sounds = 0, firstFrames = 0, restored = 0;
    };

    inline KeeperState keeperState (ContainerProcessor& p, int slot)
    {
        juce::MemoryBlock bytes;
        KeeperState state;
        EXPECT_TRUE (p.captureSlotState (slot, bytes));
        EXPECT_EQ (bytes.getSize(), sizeof state);
        if (bytes.getSize() == sizeof state)
            std::memcpy (&state, bytes.getData(), sizeof state);
        return state;
    }
}
