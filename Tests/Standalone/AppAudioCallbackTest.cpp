/*
 * Calls the standalone engine's audio callback directly, with made-up inputs and MIDI, and judges
 * the samples it returns. Audio goes from the input through the container to the outputs; MIDI is
 * queued by takeMidi and heard when the following blocks run. An engine has to be prepared first:
 * before that its outputs are silent and its MIDI is dropped. Settings, meters, queue and
 * transport live on in the engine between blocks, so tests that compare results start from a fresh
 * rig.
 */
#include "StandaloneTestKit.h"
#include "Container/ContainerTestKit.h"

using namespace StandaloneTestKit;

namespace
{
/** Runs the device callback over n samples with the given inputs and number of outputs. */
std::vector<std::vector<float>> runDevice (AppAudio& engine, const std::vector<std::vector<float>>& inputs, int outputs, int n)
{
    // The outputs start at 9.0, far above any level used here, so a sample the callback failed to
    // write would stand out instead of passing as silence.
    std::vector<std::vector<float>> out ((size_t) outputs, std::vector<float> ((size_t) n, 9.0f));
    std::vector<const float*> in;
    for (auto& channel : inputs)
        in.push_back (channel.data());
    std::vector<float*> outPointers;
    for (auto& channel : out)
        outPointers.push_back (channel.data());
    // Each input must hold at least n samples, as the callback gets bare pointers and one common
    // length.
    engine.audioDeviceIOCallbackWithContext (in.data(), (int) in.size(), outPointers.data(), outputs, n, {});
    return out;
}

std::vector<float> sine (int n, double frequency, float level, double rate = 48000.0)
{
    // The phase starts at 0 on each call, so blocks made one by one join smoothly only if whole
    // waves fit into them.
    std::vector<float> x ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = level * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate);
    return x;
}

/** An engine playing the live input through its container (Tone Filter, the standalone's example). */
struct LiveRig : Rig
{
    explicit LiveRig (const juce::String& channels = "1 and 2")
    {
        // Prepared for blocks of up to 256 samples, before the source is chosen and play is
        // pressed. An empty error text means success. EXPECT is used because ASSERT returns from
        // its function, which a constructor does not allow.
        engine->prepare (48000.0, 256);
        EXPECT_EQ (error ("audioSource", { "live", "" }), "");
        EXPECT_EQ (error ("audioSet", { juce::var ("channels"), juce::var (channels) }), "");
        EXPECT_EQ (error ("audioPlay", { true }), "");
    }
};

float peakOf (const std::vector<float>& x, int from = 0)
{
    // With from set, the first samples are left out, so a sound that is still building up does not
    // decide the result.
    float p = 0;
    for (size_t i = (size_t) from; i < x.size(); ++i)
        p = juce::jmax (p, std::abs (x[i]));
    return p;
}
}

TEST (AppAudioCallback, BeforeTheDeviceStartsEveryOutputIsSilent)
{
    Rig rig;
    const auto out = runDevice (*rig.engine, {}, 3, 300);
    for (auto& channel : out)
        EXPECT_EQ (peakOf (channel), 0.0f);
    EXPECT_EQ (ContainerProbe::blocksRun (*rig.container), 0) << "the container is not run before it is prepared";
}

TEST (AppAudioCallback, OutputsAreMappedToTheDevice)
{
    // Different left and right inputs; the same fresh rig for each device shape.
    const auto left = sine (2048, 440.0, 0.5f), right = sine (2048, 660.0, 0.25f);
    LiveRig stereo;
    const auto two = runDevice (*stereo.engine, { left, right }, 2, 2048);
    // Both sides must really sound, and differently, or the comparisons below would also hold for
    // silence.
    ASSERT_GT (peakOf (two[0], 1024), 0.05f);
    ASSERT_GT (peakOf (two[1], 1024), 0.02f);

    LiveRig mono;
    const auto one = runDevice (*mono.engine, { left, right }, 1, 2048);
    // One output gets the mean of both sides: 0.4 left and 0.2 right give 0.3. A plain sum could
    // go over full scale.
    for (size_t i = 0; i < 2048; ++i)
        ASSERT_NEAR (one[0][i], 0.5f * (two[0][i] + two[1][i]), 1.0e-6f) << i;

    LiveRig four;
    const auto many = runDevice (*four.engine, { left, right }, 4, 2048);
    // The first two outputs match the stereo run sample for sample, and outputs beyond them are
    // written as zeros.
    EXPECT_EQ (many[0], two[0]);
    EXPECT_EQ (many[1], two[1]);
    EXPECT_EQ (peakOf (many[2]), 0.0f);
    EXPECT_EQ (peakOf (many[3]), 0.0f);
}

TEST (AppAudioCallback, LongDeviceBlocksRunTheContainerInSubBlocks)
{
    LiveRig rig;
    // Counted as a difference, so blocks run during the set-up do not matter.
    const auto before = ContainerProbe::blocksRun (*rig.container);
    runDevice (*rig.engine, { sine (1000, 440.0, 0.5f), sine (1000, 440.0, 0.5f) }, 2, 1000);
    EXPECT_EQ (ContainerProbe::blocksRun (*rig.container) - before, 4) << "256 + 256 + 256 + 232";
}

TEST (AppAudioCallback, ChannelChoiceRoutesTheInputs)
{
    const auto quiet = std::vector<float> (2048, 0.0f);
    const auto loud = sine (2048, 440.0, 0.5f);
    struct Case { const char* channels; std::vector<std::vector<float>> inputs; bool leftSounds, rightSounds; };
    // A single channel feeds both sides, while "1 and 2" keeps them apart, so a loud input 1 is
    // heard on the left alone.
    const Case cases[] = {
        { "1", { loud, quiet }, true, true },
        { "2", { quiet, loud }, true, true },
        { "2", { loud }, true, true },          // one input: input 1 for both sides
        { "1 and 2", { loud, quiet }, true, false },
        { "1 and 2", { quiet, loud }, false, true },
    };
    for (const auto& c : cases)
    {
        LiveRig rig (c.channels);
        const auto out = runDevice (*rig.engine, c.inputs, 2, 2048);
        SCOPED_TRACE (c.channels);
        EXPECT_EQ (peakOf (out[0], 1024) > 0.05f, c.leftSounds);
        EXPECT_EQ (peakOf (out[1], 1024) > 0.05f, c.rightSounds);
        // The meter shows the input before the container, so it comes close to the sine's level of
        // 0.5 whatever the container does to the sound.
        EXPECT_GT (rig.engine->inputPeak.load(), 0.45f);
    }
}

TEST (AppAudioCallback, VolumeChangesFadeAcrossTheNextBlock)
{
    // 375 Hz repeats every 128 samples, so every 256-sample block holds the same wave.
    LiveRig rig ("1");
    const auto tone = sine (256, 375.0, 0.5f);
    // 80 blocks of 256 are 20480 samples, about 0.43 s, so that the sound has settled and the next
    // block can serve as the reference.
    for (int i = 0; i < 80; ++i)
        runDevice (*rig.engine, { tone }, 2, 256);
    const auto steady = runDevice (*rig.engine, { tone }, 2, 256);
    ASSERT_GT (peakOf (steady[0]), 0.05f);
    rig.call ("audioSet", { "volume", 0 });
    const auto faded = runDevice (*rig.engine, { tone }, 2, 256);
    // The gain falls in a straight line over the block: full at sample 0, half at 128, and 0 from
    // the next block on. A sudden jump to 0 would click.
    for (int k = 0; k < 256; k += 16)
        EXPECT_NEAR (faded[0][(size_t) k], steady[0][(size_t) k] * (1.0f - k / 256.0f), 0.01f) << k;
    const auto after = runDevice (*rig.engine, { tone }, 2, 256);
    EXPECT_EQ (peakOf (after[0]), 0.0f);
}

TEST (AppAudioCallback, LiveInputWaitsForPlayButTheMeterDoesNot)
{
    LiveRig rig;
    rig.call ("audioPlay", { false });
    const auto out = runDevice (*rig.engine, { sine (1024, 440.0, 0.5f) }, 2, 1024);
    EXPECT_LT (peakOf (out[0]), 1.0e-4f);
    EXPECT_GT (rig.engine->inputPeak.load(), 0.45f);
}

namespace
{
/** An engine with "Analog Poly" in its first slot, started at 48000 Hz. */
struct InstrumentRig : Rig
{
    explicit InstrumentRig (const juce::String& setup = {}) : Rig (setup)
    {
        // The slot is chosen before the package is loaded, so the instrument lands in slot 0.
        ContainerProbe::setEditedSlot (*container, 0);
        EXPECT_EQ (container->loadPackageBytes (ContainerTestKit::analogPolyBytes(), true), "");
        engine->prepare (48000.0, 256);
        // Without a loaded instrument, the tests that expect silence would pass for the wrong
        // reason.
        EXPECT_TRUE (container->isInstrumentPlugin());
    }

    /** Plays a message from a device into the engine and answers the output's loudest sample. */
    float play (const juce::MidiMessage& message, const juce::String& device = "keys-1")
    {
        auto stamped = message;
        // The time is in seconds on JUCE's high-resolution counter, the clock its MIDI inputs
        // stamp their messages with.
        stamped.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
        engine->takeMidi (device, stamped);
        float peak = 0;
        // 40 blocks are 10240 samples, about 0.21 s, which gives the note time to rise. Only the
        // left output is measured.
        for (int i = 0; i < 40; ++i)
            peak = juce::jmax (peak, peakOf (runDevice (*engine, {}, 2, 256)[0]));
        return peak;
    }
};
}

TEST (AppAudioCallback, MidiFromDevicesPlaysTheInstrumentThroughTheChannelFilter)
{
    struct Case { int filter; int channel; bool sounds; };
    // Filter 0 lets channel 1 through; filter 10 stops channel 1 and passes channel 10. A message
    // that is filtered out does not count as activity either.
    const Case cases[] = { { 0, 1, true }, { 10, 1, false }, { 10, 10, true }, { 3, 16, false } };
    for (const auto& c : cases)
    {
        InstrumentRig rig;
        rig.call ("audioSet", { "midiChannel", c.filter });
        SCOPED_TRACE (juce::String (c.filter) + " " + juce::String (c.channel));
        EXPECT_EQ (rig.play (juce::MidiMessage::noteOn (c.channel, 60, (juce::uint8) 100)) > 0.01f, c.sounds);
        EXPECT_EQ (rig.engine->midiActivity.load() > 0, c.sounds);
    }
}

TEST (AppAudioCallback, OnlyNoteAndControlMessagesFromTheChosenDeviceReachTheSlot)
{
    {
        // Each part has its own rig, so a note or a count from one cannot reach the next.
        InstrumentRig rig;
        EXPECT_LT (rig.play (juce::MidiMessage::programChange (1, 5)), 1.0e-4f);
        EXPECT_LT (rig.play (juce::MidiMessage::midiClock()), 1.0e-4f);
        EXPECT_EQ (rig.engine->midiActivity.load(), 0);
    }
    {
        InstrumentRig rig ("{\"midiIn\":\"none\"}");
        EXPECT_LT (rig.play (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)), 1.0e-4f);
    }
    {
        // The note from keys-2 proves that the rig can sound, so the silence before it is due to
        // the choice of device.
        InstrumentRig rig ("{\"midiIn\":\"keys-2\"}");
        EXPECT_LT (rig.play (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), "keys-1"), 1.0e-4f);
        EXPECT_GT (rig.play (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), "keys-2"), 0.01f);
    }
}

TEST (AppAudioCallback, MidiBeforeTheFirstDeviceStartIsDropped)
{
    Rig rig;
    // The rig was never prepared. The note is dropped and not counted, so it cannot sound late
    // once a device starts.
    rig.engine->takeMidi ("keys-1", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    EXPECT_EQ (rig.engine->midiActivity.load(), 0);
}

TEST (AppAudioCallback, PlayHeadFollowsTheTransport)
{
    LiveRig rig;
    // The input is silent, since the transport moves with the blocks and not with the signal. 375
    // blocks of 256 are 96000 samples; at 120 bpm two seconds are 4 quarter notes. The tolerance
    // of 0.02 is 480 samples, more than one block, so a position taken at the start of the last
    // block passes as well.
    for (int i = 0; i < 375; ++i)  // two seconds at 48000 Hz
        runDevice (*rig.engine, { std::vector<float> (256, 0.0f) }, 2, 256);
    const auto position = rig.engine->head().getPosition();
    ASSERT_TRUE (position.hasValue());
    EXPECT_TRUE (position->getIsPlaying());
    EXPECT_TRUE (position->getIsLooping());
    EXPECT_NEAR (*position->getPpqPosition(), 4.0, 0.02) << "120 bpm for two seconds";
    EXPECT_EQ (*position->getBpm(), 120.0);
    EXPECT_EQ (position->getTimeSignature()->numerator, 4);
}

TEST (AppAudioCallback, AFloodingDeviceIsCutOffUntilTheNextBlock)
{
    InstrumentRig rig;
    // No block runs during the flood, so nothing empties the queue. The count stops at
    // maxQueuedMidi, and the messages beyond it are dropped.
    for (int i = 0; i < 100000; ++i)
        rig.engine->takeMidi ("keys-1", juce::MidiMessage::controllerEvent (1, 1, i % 128));
    EXPECT_EQ (rig.engine->midiActivity.load(), AppAudio::maxQueuedMidi);
    runDevice (*rig.engine, {}, 2, 256);
    EXPECT_GT (rig.play (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)), 0.01f) << "taken again after a block";
}
