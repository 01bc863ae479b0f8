// What a plug-in validator asks of each bundle: parameters from several threads, state round trips,
// random block sizes and rates, clean output from silence, bypass, buses switched, odd call orders,
// foreign states, and instances made while another one plays.
#include "TestHost.h"

#include <atomic>
#include <random>
#include <thread>

using namespace TestHost;

namespace
{
    /** Fails when any sample is not finite or is a denormal. */
    void expectClean (const juce::AudioBuffer<float>& audio, const char* what)
    {
        for (int c = 0; c < audio.getNumChannels(); ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const float v = audio.getSample (c, i);
                ASSERT_TRUE (std::isfinite (v)) << what << " channel " << c << " sample " << i;
                ASSERT_TRUE (v == 0.0f || std::fpclassify (v) == FP_NORMAL) << what << " denormal at " << i;
            }
    }

    /** Runs one block of the given size with a little noise (effect) or a note (instrument). */
    void runBlock (juce::AudioPluginInstance& p, int frames, std::mt19937& random, bool silent = false)
    {
        const int channels = juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        juce::AudioBuffer<float> audio (channels, frames);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                audio.setSample (c, i, silent ? 0.0f : noise (random));
        juce::MidiBuffer midi;
        if (! silent && random() % 4 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 40 + (int) (random() % 40), (juce::uint8) 100), 0);
        p.processBlock (audio, midi);
        expectClean (audio, "block");
    }
}

TEST_P (PluginKind, EveryParameterAcrossItsRangeFromSeveralThreads)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 256);
    auto& params = p->getParameters();
    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 };
    // Audio runs meanwhile, as in a host that automates while it plays.
    std::thread audio ([&]
    {
        std::mt19937 random (7);
        while (! stop.load())
            runBlock (*p, 256, random);
    });
    std::vector<std::thread> writers;
    std::atomic<int> done { 0 };
    for (int t = 0; t < 3; ++t)
        writers.emplace_back ([&, t]
        {
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < params.size(); ++i)
                    for (float v : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
                    {
                        auto* param = params[i];
                        param->setValue (std::fmod (v + 0.1f * (float) t, 1.0f));
                        const float read = param->getValue();
                        if (! (read >= 0.0f && read <= 1.0f))
                            ++bad;
                    }
            ++done;
        });
    // The host's texts come from its message thread, which keeps running meanwhile.
    waitFor ([&]
    {
        for (auto* param : params)
            (void) param->getText (param->getValue(), 32);
        return done.load() == 3;
    }, 120000);
    for (auto& w : writers)
        w.join();
    stop.store (true);
    audio.join();
    EXPECT_EQ (bad.load(), 0);

    // A value set last reads back (within the parameter's steps) on the message thread.
    for (int i = 0; i < 64; ++i)
    {
        params[i]->setValue (0.5f);
        EXPECT_NEAR (params[i]->getValue(), 0.5f, 0.5f / juce::jmax (1, params[i]->getNumSteps() - 1) + 1e-4f) << i;
    }
}

TEST_P (PluginKind, StateRoundTripsIntoNewInstancesWithTheSameOutput)
{
    // The source plays its example, found in the library through the state it was given.
    auto source = withExample (GetParam());
    ASSERT_TRUE (source);
    source->getParameters()[3]->setValue (0.3f);
    const auto state = stateOf (*source);
    ASSERT_FALSE (stateLeavesItWaiting (GetParam(), state));

    // Two new instances restored from it play the same: the same input and notes, the same output.
    auto first = make (GetParam());
    auto second = make (GetParam());
    ASSERT_TRUE (first && second);
    for (auto* p : { first.get(), second.get() })
    {
        p->setStateInformation (state.getData(), (int) state.getSize());
        prepare (*p, 48000.0, 512);
        EXPECT_NEAR (p->getParameters()[3]->getValue(), source->getParameters()[3]->getValue(), 1e-6f);
    }
    const int n = 48000;
    juce::AudioBuffer<float> a (2, n), b (2, n);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c)
            a.setSample (c, i, noise (random));
    b.makeCopyOf (a);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 100);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 30000);
    render (*first, a, midi);
    render (*second, b, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (a.getSample (c, i), b.getSample (c, i), 1e-4f) << "channel " << c << " sample " << i;

    // Round trips do not drift.
    for (int round = 0; round < 3; ++round)
    {
        const auto again = stateOf (*second);
        second->setStateInformation (again.getData(), (int) again.getSize());
        EXPECT_EQ (stateOf (*second), again);
    }
}

TEST_P (PluginKind, RandomBlockSizesAndSampleRates)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    std::mt19937 random (11);
    for (double rate : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        const int maxBlock = (int) (random() % 4096) + 1;
        p->releaseResources();
        prepare (*p, rate, maxBlock);
        for (int block = 0; block < 40; ++block)
        {
            // 1 frame, the largest, and sizes that change from block to block.
            const int frames = block == 0 ? 1 : block == 1 ? maxBlock : 1 + (int) (random() % (unsigned) maxBlock);
            runBlock (*p, frames, random);
        }
    }
}

TEST_P (PluginKind, SilenceInGivesCleanSilenceOut)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    prepare (*p, 44100.0, 512);
    std::mt19937 random (5);
    // Some sound first, so that filters and voices have something to decay from.
    for (int i = 0; i < 20; ++i)
        runBlock (*p, 512, random);
    for (int i = 0; i < 400; ++i)
        runBlock (*p, 512, random, true);
}

TEST_P (PluginKind, BypassPassesTheInputAndComesBack)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    auto* bypass = p->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValue (1.0f);
    std::mt19937 random (9);
    for (int i = 0; i < 10; ++i)
        runBlock (*p, 512, random);

    juce::AudioBuffer<float> audio (2, 512);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (audio.getWritePointer (c), 0.125f, 512);
    juce::MidiBuffer none;
    p->processBlock (audio, none);
    if (GetParam() == Kind::effect)
        EXPECT_EQ (audio.getSample (0, 511), 0.125f);   // the dry signal, delayed by no latency
    else
        EXPECT_TRUE (std::isfinite (audio.getSample (0, 511)));
    bypass->setValue (0.0f);
    for (int i = 0; i < 10; ++i)
        runBlock (*p, 512, random);
}

TEST_P (PluginKind, BusesSwitchedOnAndOff)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    auto layout = p->getBusesLayout();
    if (GetParam() == Kind::effect)
    {
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();   // sidechain on
        EXPECT_TRUE (p->setBusesLayout (layout));
        EXPECT_TRUE (p->getBus (true, 1)->isEnabled());
        prepare (*p, 48000.0, 256);
        std::mt19937 random (1);
        for (int i = 0; i < 10; ++i)
            runBlock (*p, 256, random);
        p->releaseResources();
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::disabled();
        EXPECT_TRUE (p->setBusesLayout (layout));
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();    // mono in, stereo out: refused
        EXPECT_FALSE (p->setBusesLayout (layout));
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();   // mono in, mono out
        EXPECT_TRUE (p->setBusesLayout (layout));
    }
    else
    {
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
        EXPECT_TRUE (p->setBusesLayout (layout));
        EXPECT_EQ (p->getTotalNumOutputChannels(), 1);
    }
    // An unsupported layout is refused and the plug-in keeps working.
    auto wide = p->getBusesLayout();
    wide.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (p->setBusesLayout (wide));
    prepare (*p, 48000.0, 256);
    std::mt19937 random (2);
    for (int i = 0; i < 10; ++i)
        runBlock (*p, 256, random);
}

TEST_P (PluginKind, OddCallOrdersAndForeignStates)
{
    // Made and dropped without ever being prepared.
    ASSERT_TRUE (make (GetParam()));

    auto p = make (GetParam());
    ASSERT_TRUE (p);
    std::mt19937 random (4);
    // Prepared twice, released twice, prepared again at another rate.
    prepare (*p, 44100.0, 128);
    prepare (*p, 44100.0, 128);
    p->releaseResources();
    p->releaseResources();
    prepare (*p, 96000.0, 1024);
    runBlock (*p, 1024, random);
    // A state taken mid-play, reset in between.
    (void) stateOf (*p);
    p->reset();
    runBlock (*p, 1024, random);

    // States this version never wrote: empty, garbage, another version's XML, a truncated one.
    const auto good = stateOf (*p);
    juce::MemoryBlock garbage (4096);
    for (size_t i = 0; i < garbage.getSize(); ++i)
        garbage[i] = (char) (random() & 0xff);
    juce::XmlElement future ("ORVEK");
    future.setAttribute ("v", 999);
    future.createNewChildElement ("SLOT")->setAttribute ("sha", juce::String::repeatedString ("f", 64));
    juce::MemoryBlock otherVersion;
    juce::AudioProcessor::copyXmlToBinary (future, otherVersion);
    for (const auto& state : { juce::MemoryBlock(), garbage, otherVersion,
                               juce::MemoryBlock (good.getData(), good.getSize() / 2) })
    {
        p->setStateInformation (state.getData(), (int) state.getSize());
        runBlock (*p, 512, random);
    }
}

TEST_P (PluginKind, InstancesMadeWhileAnotherPlays)
{
    auto playing = make (GetParam());
    ASSERT_TRUE (playing);
    prepare (*playing, 48000.0, 128);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        std::mt19937 random (8);
        while (! stop.load())
        {
            runBlock (*playing, 128, random);
            ++blocks;
        }
    });
    // Several instances in one process and one thread, made and dropped while the first plays.
    for (int round = 0; round < 3; ++round)
    {
        auto a = make (GetParam());
        auto b = make (GetParam());
        ASSERT_TRUE (a && b);
        prepare (*a, 44100.0, 64);
        prepare (*b, 48000.0, 333);
        std::mt19937 random (round);
        runBlock (*a, 64, random);
        runBlock (*b, 333, random);
    }
    stop.store (true);
    audio.join();
    EXPECT_GT (blocks.load(), 0);
}

TEST_P (PluginKind, StartWorkWaitsForUseAndPostedWorkRunsWithoutAnEditor)
{
    // A host that only scans makes an instance and drops it: the draft syncer stays off.
    {
        auto scanned = make (GetParam());
        ASSERT_TRUE (scanned);
        waitFor ([] { return false; }, 300);
        EXPECT_FALSE (hasThread ("orvek plugin sync"));
    }
    // Once the host prepares it, the start work posted to the plug-in's own message loop runs and
    // arms the syncer, with no editor open.
    auto used = make (GetParam());
    ASSERT_TRUE (used);
    prepare (*used, 48000.0, 256);
    EXPECT_TRUE (waitFor ([] { return hasThread ("orvek plugin sync"); }, 10000));
}

TEST_P (PluginKind, IdleInstancesSendTheHostNoEditsOfTheirOwn)
{
    // Edits the host hears off its message thread: the plug-in sent them on its own, from its own
    // message thread, which runs beside the host's while no editor is open. One that lands while the
    // host still sets an instance up, or takes it down, meets a host that cannot take it.
    struct UnaskedEdits : juce::AudioProcessorListener
    {
        std::atomic<int> count { 0 };
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override
        {
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                ++count;
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    } edits;

    // A fresh instance has the example's values from the start, and one restored from its state the
    // state's: neither has anything to tell the host, idle or playing.
    putExamplesInLibrary();
    auto fresh = make (GetParam());
    ASSERT_TRUE (fresh);
    EXPECT_GT (fresh->getParameters()[1]->getValue(), 0.0f) << "the example's values were not there at once";
    fresh->addListener (&edits);
    const auto state = stateOf (*fresh);
    auto restored = make (GetParam());
    ASSERT_TRUE (restored);
    restored->setStateInformation (state.getData(), (int) state.getSize());
    restored->addListener (&edits);
    waitFor ([] { return false; }, 600);   // past the container's 8 idle ticks
    prepare (*restored, 48000.0, 512);
    juce::AudioBuffer<float> audio (2, 4800);
    audio.clear();
    render (*restored, audio, {});
    waitFor ([] { return false; }, 300);
    fresh->removeListener (&edits);
    restored->removeListener (&edits);
    EXPECT_EQ (edits.count.load(), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (restored->getParameters()[i]->getValue(), fresh->getParameters()[i]->getValue()) << i;
}
