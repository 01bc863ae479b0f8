/*
 * Renders audio through a ContainerProcessor that holds probe plug-ins and compares the output
 * with the input, often sample for sample. Most tests build their processor with rackOf, which
 * loads the slots, prepares the processor and runs silent blocks so that the runtimes are in place
 * before the measured signal starts. renderBlocks then feeds the signal in and calls a hook before
 * each block, so a change made there falls on a known frame: the block number times the block
 * size. Exact comparisons begin once the fade, whose length ContainerProbe::fadeSamples gives, has
 * run out.
 */
#include "ContainerTestKit.h"
#include "Container/SlotRules.h"

#include <limits>

using namespace ContainerTestKit;

namespace
{
    // These numbers travel as values of the probe's parameter 0, so they have to agree with the
    // module and stay within its range of 0 to 10.
    enum ProbeMode { pass = 0, dc = 1, five = 2, notANumber = 3, delay100 = 4, sidechainOut = 5, quarter = 6, invert = 7 };

    /** A package of the probe module: parameter 0 (0..10) picks its behaviour, latency as given. */
    juce::MemoryBlock probePackage (const juce::String& id, int mode, int latency = 0)
    {
        Package package;
        package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("probe.wasm"));
        // The mode is the parameter's default, so the plug-in starts in it without a parameter
        // change. Storage, MIDI and sidechain are declared for every probe, so one kind of package
        // serves the note counting and the sidechain test alike.
        const auto manifest = juce::JSON::parse (
            "{\"spec\": 0, \"id\": \"" + id + "\", \"name\": \"Probe\", \"type\": \"effect\", \"latency\": " + juce::String (latency)
            + ", \"params\": [{\"id\": 0, \"name\": \"Mode\", \"min\": 0, \"max\": 10, \"default\": " + juce::String (mode) + "}],"
            + " \"capabilities\": {\"storage\": {\"bytes\": 64}, \"midi\": {\"in\": true}, \"sidechain\": {\"label\": \"Key\"}}}");
        juce::String error;
        auto bytes = PackageWriter::writePackage (package, manifest, true, error);
        EXPECT_FALSE (bytes.isEmpty()) << error;
        return bytes;
    }

    /** An effect container at 48 kHz with the given probe modes in slots 0.. (latency per slot). */
    std::unique_ptr<ContainerProcessor> rackOf (const std::vector<std::pair<int, int>>& modesAndLatencies, bool sidechain = false)
    {
        auto p = std::make_unique<ContainerProcessor> (false, false);
        if (sidechain)
        {
            // The sidechain is input bus 1, and the layout is set before prepareToPlay, which
            // prepares for the layout in force.
            auto layout = p->getBusesLayout();
            layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
            EXPECT_TRUE (p->setBusesLayout (layout));
        }
        p->setSlotCount ((int) modesAndLatencies.size());
        for (size_t s = 0; s < modesAndLatencies.size(); ++s)
        {
            // loadPackageBytes loads into the edited slot, so the slot is chosen before each load
            // and the choice is undone with -1 after the loop.
            ContainerProbe::setEditedSlot (*p, (int) s);
            EXPECT_EQ (p->loadPackageBytes (probePackage ("probe." + juce::String ((int) s), modesAndLatencies[s].first,
                                                          modesAndLatencies[s].second), true), "");
        }
        ContainerProbe::setEditedSlot (*p, -1);
        ContainerProbe::setFresh (*p, false);
        p->prepareToPlay (48000.0, 512);

        // A few silent blocks install the runtimes: the first block after a load only hands it over.
        juce::AudioBuffer<float> silence (juce::jmax (p->getTotalNumInputChannels(), p->getTotalNumOutputChannels()), 256);
        for (int i = 0; i < 8; ++i)
        {
            silence.clear();
            juce::MidiBuffer midi;
            p->processBlock (silence, midi);
        }
        return p;
    }

    void setMode (ContainerProcessor& p, int slot, int mode)
    {
        // The host sets normalised values, so the range of 0 to 10 is divided by 10: mode 2 is
        // sent as 0.2.
        hostParam (p, slot, 0).setValueNotifyingHost ((float) mode / 10.0f);
    }

    // The channel number is added to the phase, in radians, so left and right differ and a mix-up
    // of channels would show.
    juce::AudioBuffer<float> sine (int frames, double frequency = 440.0, float amplitude = 0.5f, int channels = 2)
    {
        juce::AudioBuffer<float> b (channels, frames);
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < frames; ++k)
                b.setSample (c, k, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * k / 48000.0 + c));
        return b;
    }

    /** The largest difference between neighbouring samples of channel 0 from frame `from` on. */
    float largestStep (const juce::AudioBuffer<float>& b, int from = 1)
    {
        float step = 0.0f;
        // Each sample is compared with the one before it, so the loop cannot start below frame 1.
        for (int k = juce::jmax (1, from); k < b.getNumSamples(); ++k)
            step = juce::jmax (step, std::abs (b.getSample (0, k) - b.getSample (0, k - 1)));
        return step;
    }

    /** Runs the processor block by block over audio (main channels 0-1, sidechain 2-3 when present). */
    void renderBlocks (ContainerProcessor& p, juce::AudioBuffer<float>& audio, int blockSize,
                       const std::function<void (int block)>& beforeBlock = {})
    {
        // processBlock works in place, so the block needs as many channels as the wider of input
        // and output.
        const int channels = juce::jmax (audio.getNumChannels(), p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        juce::AudioBuffer<float> block (channels, blockSize);
        for (int start = 0, index = 0; start < audio.getNumSamples(); start += blockSize, ++index)
        {
            if (beforeBlock)
                beforeBlock (index);
            const int n = juce::jmin (blockSize, audio.getNumSamples() - start);
            // The last block may be shorter. The final argument keeps the allocated memory while
            // the size changes.
            block.setSize (channels, n, false, false, true);
            // Channels that audio does not have would otherwise still carry the previous block's
            // output into this one.
            block.clear();
            for (int c = 0; c < audio.getNumChannels(); ++c)
                block.copyFrom (c, 0, audio, c, start, n);
            juce::MidiBuffer midi;
            p.processBlock (block, midi);
            // Only the main channels are copied back; the sidechain channels of audio keep their
            // input.
            for (int c = 0; c < juce::jmin (2, audio.getNumChannels()); ++c)
                audio.copyFrom (c, start, block, c, 0, n);
        }
    }

    // The plug-in's saved state is copied over this struct byte by byte, so the order and size of
    // the fields must match what the probe writes.
    struct ProbeCounts
    {
        int noteOns = 0, noteOffs = 0, lastNoteOff = 0;
    };

    ProbeCounts probeCounts (ContainerProcessor& p, int slot)
    {
        juce::MemoryBlock bytes;
        ProbeCounts counts;
        EXPECT_TRUE (p.captureSlotState (slot, bytes));
        // A state of another size is not copied, and the counts stay 0.
        if (bytes.getSize() == sizeof counts)
            std::memcpy (&counts, bytes.getData(), sizeof counts);
        return counts;
    }
}

TEST (ContainerAudio, SwappingAPluginMidStreamCrossfadesWithoutAStep)
{
    auto p = rackOf ({ { pass, 0 } });
    auto audio = sine (48000);
    const auto input = audio;
    renderBlocks (*p, audio, 512, [&] (int block) {
        if (block == 40)
        {
            ASSERT_EQ (p->loadPackageBytes (probePackage ("probe.next", quarter), true), "");
        }
    });

    // A sine of 0.5 at 440 Hz moves at most 0.029 a sample; a hard switch to 0.25 would jump by up to 0.75.
    EXPECT_LT (largestStep (audio), 0.035f);
    // The load happens before block 40, so the fade begins at frame 20480 and the frame before it
    // must still be the old plug-in's untouched output.
    const int swapAt = 40 * 512;
    EXPECT_EQ (audio.getSample (0, swapAt - 1), input.getSample (0, swapAt - 1));
    EXPECT_FLOAT_EQ (audio.getSample (0, swapAt + ContainerProbe::fadeSamples (*p)), 0.25f);
    // Halfway through the fade the old signal still has to be mixed in. Without this check a
    // delayed hard switch could pass the line above.
    EXPECT_NE (audio.getSample (0, swapAt + ContainerProbe::fadeSamples (*p) / 2), 0.25f);
}

TEST (ContainerAudio, BypassFadesAndAFullBypassPassesTheInput)
{
    auto p = rackOf ({ { quarter, 0 } });
    auto audio = sine (24000);
    const auto input = audio;
    renderBlocks (*p, audio, 512, [&] (int block) {
        if (block == 10)
            ContainerProbe::setRackBypass (*p, 0, true);
    });
    EXPECT_LT (largestStep (audio), 0.035f);
    // The bypass comes before block 10, at frame 5120. Once the fade is over the comparison is
    // exact, so a remainder of the plug-in's constant 0.25 would fail it.
    const int fadedFrom = 10 * 512 + ContainerProbe::fadeSamples (*p);
    for (int k = fadedFrom; k < audio.getNumSamples(); ++k)
        ASSERT_EQ (audio.getSample (0, k), input.getSample (0, k)) << k;
    // On the last frame before the bypass the plug-in is still heard at full level.
    EXPECT_FLOAT_EQ (audio.getSample (0, 10 * 512 - 1), 0.25f);
}

TEST (ContainerAudio, LatentPluginsKeepTheDryPathAligned)
{
    // A plug-in that delays by its declared 100 samples: switched off, host-bypassed, rack-bypassed or
    // stopped, the slot still delays its input by 100, so nothing shifts in the host's timeline.
    struct Case { const char* name; std::function<void (ContainerProcessor&)> act; bool hostBypass; };
    const Case cases[] = {
        { "running", [] (ContainerProcessor&) {}, false },
        { "switched off", [] (ContainerProcessor& p) { ContainerProbe::setSwitchedOff (p, 0, true); }, false },
        { "rack bypass", [] (ContainerProcessor& p) { ContainerProbe::setRackBypass (p, 0, true); }, false },
        { "host bypass", [] (ContainerProcessor&) {}, true },
    };
    for (const auto& c : cases)
    {
        // Each case gets its own rack, so no delayed audio or bypass state carries over from the
        // case before.
        auto p = rackOf ({ { delay100, 100 } });
        c.act (*p);
        auto audio = sine (8192, 1000.0);
        const auto input = audio;
        juce::AudioBuffer<float> block (2, 256);
        // The loop is written out because the host bypass goes through processBlockBypassed, which
        // renderBlocks does not call. 8192 frames make exactly 32 blocks of 256, so no short block
        // is left over.
        for (int start = 0; start < audio.getNumSamples(); start += 256)
        {
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, audio, ch, start, 256);
            juce::MidiBuffer midi;
            if (c.hostBypass)
                p->processBlockBypassed (block, midi);
            else
                p->processBlock (block, midi);
            for (int ch = 0; ch < 2; ++ch)
                audio.copyFrom (ch, start, block, ch, 0, 256);
        }
        // After a bypass fade of fadeSamples the output is the input 100 samples late, exactly.
        for (int k = 100 + 2 * ContainerProbe::fadeSamples (*p); k < audio.getNumSamples(); ++k)
            ASSERT_EQ (audio.getSample (1, k), input.getSample (1, k - 100)) << c.name << " at " << k;
    }
}

TEST (ContainerAudio, SidechainStaysAlignedAfterLatentSlots)
{
    // Slot 1 delays by 100; slot 2 puts out its sidechain. Fed the same signal on both buses, slot 2's
    // sidechain arrives delayed by 100 too: the output is the input 100 samples late.
    auto p = rackOf ({ { delay100, 100 }, { sidechainOut, 0 } }, true);
    juce::AudioBuffer<float> audio (4, 9600);
    const auto tone = sine (9600, 700.0);
    // Channels 0 and 1 are the main input and 2 and 3 the sidechain; the remainder gives both
    // buses the same stereo tone.
    for (int c = 0; c < 4; ++c)
        audio.copyFrom (c, 0, tone, c % 2, 0, 9600);
    renderBlocks (*p, audio, 480);
    // The first 100 frames come out of the delay before any input has reached its end. After that,
    // a sidechain that was not delayed would match the tone at k and not at k - 100.
    for (int k = 100; k < 9600; ++k)
    {
        ASSERT_EQ (audio.getSample (0, k), tone.getSample (0, k - 100)) << k;
        ASSERT_EQ (audio.getSample (1, k), tone.getSample (1, k - 100)) << k;
    }
}

TEST (ContainerAudio, ManyMidiEventsKeepTheirNoteOffs)
{
    auto p = rackOf ({ { pass, 0 } });
    juce::MidiBuffer midi;
    // The remainder keeps the note-ons within frames 0 to 399, so the note-offs at 500 to 503 come
    // last and would be the first to go if events were simply cut off at the end.
    for (int i = 0; i < 1100; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, i % 128, (juce::uint8) 90), i % 400);
    for (int note = 0; note < 4; ++note)
        midi.addEvent (juce::MidiMessage::noteOff (1, note), 500 + note);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    p->processBlock (block, midi);

    const auto counts = probeCounts (*p, 0);
    EXPECT_EQ (counts.noteOffs, 4);
    // 1020 note-ons and 4 note-offs make 1024 events that reached the plug-in: 80 of the 1100
    // note-ons were dropped to keep room for the note-offs.
    EXPECT_EQ (counts.noteOns, 1020);
    EXPECT_EQ (counts.lastNoteOff, 3);
}

TEST (ContainerAudio, MisbehavingOutputStopsThePlugin)
{
    // The times are seconds until the slot stops, and the ceiling is the largest absolute sample
    // heard until then.
    struct Case { int mode; const char* word; double earliest, latest; float ceiling; };
    // With blocks of 512 at 48 kHz a stop can only be seen at a block's end. For the loud case 94
    // blocks are 1.0027 s and 95 are 1.0133 s, both within the limits, while 96 would be 1.024 s
    // and too late. The invalid case has three blocks, 0.032 s, plus a little for rounding, and
    // must stay silent throughout.
    const Case cases[] = {
        { dc, "dc", 2.0, 3.2, 0.6f },
        { five, "loud", 1.0, 1.02, OutputSafety::limitThreshold },
        { notANumber, "invalid", 0.0, 3 * 512 / 48000.0 + 1e-9, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.word);
        auto p = rackOf ({ { pass, 0 } });
        // The mode is changed after rackOf has returned, so its silent blocks run in pass and do
        // not count toward the measured time.
        setMode (*p, 0, c.mode);
        juce::AudioBuffer<float> block (2, 512);
        double stoppedAfter = -1.0;
        float largest = 0.0f;
        // Rendering ends after 750 blocks, or 8 seconds, if the slot does not stop. stoppedAfter
        // then stays at -1 and fails the check against earliest.
        for (int b = 0; b < 8 * 48000 / 512 && stoppedAfter < 0.0; ++b)
        {
            block.clear();
            juce::MidiBuffer midi;
            p->processBlock (block, midi);
            for (int k = 0; k < 512; ++k)
            {
                // Checked on every frame, because a bad sample must not get out even in the blocks
                // before the stop.
                ASSERT_TRUE (std::isfinite (block.getSample (0, k)));
                largest = juce::jmax (largest, std::abs (block.getSample (0, k)));
            }
            if (p->slotHealth (0) != 0)
                stoppedAfter = (b + 1) * 512 / 48000.0;
        }
        EXPECT_EQ (healthWord (p->slotHealth (0)), c.word);
        EXPECT_GE (stoppedAfter, c.earliest);
        EXPECT_LE (stoppedAfter, c.latest);
        EXPECT_NEAR (largest, c.ceiling, 1.0e-5f);
        const auto counts = p->safetyCounts();
        EXPECT_EQ (counts.stops, 1);
        // Three for blocks of 512 frames: the count does not run per sample.
        EXPECT_EQ (counts.nonFinite, c.mode == notANumber ? 3 : 0);
        EXPECT_EQ (counts.limited > 0, c.mode == five);

        // Stopped, the slot passes its input, faded in.
        auto audio = sine (4096);
        const auto input = audio;
        renderBlocks (*p, audio, 512);
        // Frame 4000 lies near the end of the 4096, well after the fade to the input.
        EXPECT_EQ (audio.getSample (0, 4000), input.getSample (0, 4000));
    }
}

TEST (ContainerAudio, MetersMeasureInputAndOutputAndStayFinite)
{
    auto p = rackOf ({ { invert, 0 } });
    ContainerProbe::setScopesOn (*p, true);
    auto audio = sine (48000 * 2, 1000.0, 0.1f);
    // A single such value in a running sum would make every later reading invalid, so the finite
    // meters at the end show that it was kept out.
    audio.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());   // the host's own bad sample
    renderBlocks (*p, audio, 512);

    MeterSnapshot s;
    p->takeMeterSnapshot (s);
    // A sine of 0.1 has a mean square of 0.005 per channel. Both channels together give 0.01,
    // which is -20 dB, while the left one alone gives the -23 dB expected below.
    EXPECT_NEAR (s.loudIn[2], -20.0f, 0.1f);
    EXPECT_NEAR (s.loudOut[2], -20.0f, 0.1f);
    EXPECT_NEAR (s.inPeak[1], 0.1f, 0.001f);
    EXPECT_NEAR (s.stereoIn[MeterSnapshot::leftLevel], -23.0f, 0.1f);
    // The plug-in inverts, so the two scopes must mirror each other; equal signs would mean that
    // both were fed from the same point.
    EXPECT_NEAR (s.scopeOut[0], -s.scopeIn[0], 1e-6f);
    EXPECT_TRUE (std::all_of (s.loudIn.begin(), s.loudIn.end(), [] (float x) { return std::isfinite (x); }));
}

TEST (ContainerAudio, EmptyingASlotFadesToTheDrySignal)
{
    auto p = rackOf ({ { quarter, 0 } });
    auto audio = sine (12000);
    const auto input = audio;
    renderBlocks (*p, audio, 512, [&] (int block) {
        if (block == 5)
            p->emptySlotRuntime (0);
    });
    EXPECT_LT (largestStep (audio), 0.035f);
    EXPECT_FLOAT_EQ (audio.getSample (0, 5 * 512 - 1), 0.25f);
    // From here the slot is dry. The emptying came before block 5, at frame 2560, and the
    // comparison is exact once the fade has ended.
    for (int k = 5 * 512 + ContainerProbe::fadeSamples (*p); k < audio.getNumSamples(); ++k)
        ASSERT_EQ (audio.getSample (0, k), input.getSample (0, k)) << k;
    // The runtime has to outlive the call that empties the slot, since the fade still needs its
    // output; by the end of the audio it must be gone.
    EXPECT_EQ (ContainerProbe::activeRuntime (*p, 0), nullptr);
}

TEST (ContainerAudio, BeforeItsStateArrivesAnEffectPassesAndAnInstrumentIsSilent)
{
    for (bool instrument : { false, true })
    {
        // Built directly and not with rackOf, which loads plug-ins and clears the fresh mark that
        // this test depends on.
        ContainerProcessor p (instrument, false);
        p.prepareToPlay (48000.0, 512);
        p.setWaitForState (true);
        ASSERT_TRUE (p.isFresh());
        auto audio = sine (48000, 1000.0, 0.1f);
        const auto input = audio;
        juce::MidiBuffer notes;
        notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        render (p, audio, notes);

        float largestChange = 0.0f;
        // The instrument is compared with silence and the effect with its own input, and the
        // difference has to be exactly 0.
        for (int k = 0; k < audio.getNumSamples(); ++k)
            largestChange = juce::jmax (largestChange, std::abs (audio.getSample (0, k) - (instrument ? 0.0f : input.getSample (0, k))));
        EXPECT_EQ (largestChange, 0.0f) << (instrument ? "instrument" : "effect");

        MeterSnapshot s;
        p.takeMeterSnapshot (s);
        // -120 is the reading for silence, and -20 belongs to the 0.1 sine that passes through the
        // effect.
        EXPECT_NEAR (s.loudOut[2], instrument ? -120.0f : -20.0f, 0.1f) << "the meters still run";
    }
}

TEST (ContainerAudio, BlocksLongerThan8192SkipTheDryLineAndTheBypassFade)
{
    auto p = rackOf ({ { delay100, 100 } });
    // One frame more than 8192 is enough to take the path for long blocks.
    auto block = sine (8193, 1000.0);
    const auto input = block;
    juce::MidiBuffer midi;
    p->processBlock (block, midi);
    for (int k = 100; k < 8193; ++k)   // the plug-in processes the whole block
        ASSERT_EQ (block.getSample (0, k), input.getSample (0, k - 100)) << k;

    // Bypassed, the gain jumps to 0 without a fade; from the next block on the input passes as it is,
    // not delayed, as there is no dry line at this length.
    ContainerProbe::setRackBypass (*p, 0, true);
    // processBlock overwrote the block with its output, so the input is put back before each call.
    block = input;
    p->processBlock (block, midi);
    EXPECT_EQ (ContainerProbe::bypassGain (*p, 0), 0.0f);
    block = input;
    // The first bypassed call is checked for its gain alone; the undelayed input is expected from
    // this second one.
    p->processBlock (block, midi);
    for (int k = 0; k < 8193; ++k)
        ASSERT_EQ (block.getSample (0, k), input.getSample (0, k)) << k;
}

TEST (ContainerAudio, MessageThreadWorkWhileAudioRuns)
{
    // The audio thread renders while the message thread loads plug-ins, publishes their values, flips
    // the bypass and takes meter and transport snapshots: nothing is lost, every runtime is deleted on
    // the message thread, and the snapshots stay finite.
    auto p = rackOf ({ { pass, 0 }, { invert, 0 } });
    ContainerProbe::setScopesOn (*p, true);
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        // The block is not refilled, so each output becomes the next input. Passing and inverting
        // keep its level, so the signal does not build up and no safety stop should follow.
        auto block = sine (256);
        while (! stop.load())
        {
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 10);
            p->processBlock (block, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    for (int round = 0; round < 30; ++round)
    {
        // Even rounds load pass into slot 0 and odd rounds load invert into slot 1, so each slot
        // keeps its behaviour while its runtime is replaced.
        ContainerProbe::setEditedSlot (*p, round % 2);
        ASSERT_EQ (p->loadPackageBytes (probePackage ("probe.round", round % 2 == 0 ? pass : invert), round % 3 == 0), "");
        ContainerProbe::setEditedSlot (*p, -1);
        // Slot 1 is bypassed in rounds 1, 5, 9 and so on, and switched back in the round after, so
        // loads also meet a bypass that is changing.
        ContainerProbe::setRackBypass (*p, 1, round % 4 == 1);
        for (int tick = 0; tick < 3; ++tick)
        {
            // The timer is called by hand, because this thread is busy in the loop and runs no
            // message loop that would fire it.
            p->timerCallback();
            MeterSnapshot s;
            p->takeMeterSnapshot (s);
            ASSERT_TRUE (std::isfinite (s.loudOut[0]) && std::isfinite (s.stereoOut[MeterSnapshot::correlation]));
            (void) p->transportSnapshot();
            (void) p->safetyCounts();
            (void) ContainerProbe::heldNoteCount (*p);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }
    // The flag has to be set before the join, as the audio thread leaves its loop on nothing else.
    stop.store (true);
    audio.join();
    EXPECT_EQ (p->safetyCounts().stops, 0);
}
