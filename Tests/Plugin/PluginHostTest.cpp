// The two bundles in a VST3 host: identity, buses, parameters, audio, state, latency and tail.
#include "TestHost.h"

using namespace TestHost;

namespace
{
    // Every check is an EXPECT, so one run reports all the fields that differ. Maker, version and
    // format are fixed here because both bundles share them; raising the bundles' version means
    // changing the literal here too.
    void expectIdentity (Kind kind, const char* name, const char* category, bool instrument)
    {
        const auto d = describe (kind);
        EXPECT_EQ (d.name, name);
        EXPECT_EQ (d.descriptiveName, name);
        EXPECT_EQ (d.manufacturerName, "orvek");
        EXPECT_EQ (d.version, "0.4.1");
        EXPECT_EQ (d.category, category);
        EXPECT_EQ (d.isInstrument, instrument);
        EXPECT_EQ (d.pluginFormatName, "VST3");
    }
}

TEST (PluginHost, InstrumentIdentity)
{
    expectIdentity (Kind::instrument, "orvek instrument", "Instrument|Synth", true);
}

TEST (PluginHost, EffectIdentity)
{
    expectIdentity (Kind::effect, "orvek", "Fx", false);
}

namespace
{
    // The size check is fatal because the loop dereferences params[0] to params[63]. A failed
    // ASSERT leaves only this helper, though, so the calling test carries on after it.
    void expectParameters (juce::AudioPluginInstance& p)
    {
        // 64 rack parameters, then what the VST3 client adds (bypass).
        const auto& params = p.getParameters();
        ASSERT_GE (params.size(), 64);
        for (int i = 0; i < 64; ++i)
            EXPECT_TRUE (params[i]->isAutomatable()) << i;
        EXPECT_NE (p.getBypassParameter(), nullptr);
    }
}

TEST (PluginHost, InstrumentBusesAndParameters)
{
    auto instrument = make (Kind::instrument);
    ASSERT_TRUE (instrument);
    EXPECT_EQ (instrument->getBusCount (true), 0);
    EXPECT_EQ (instrument->getBusCount (false), 1);
    EXPECT_EQ (instrument->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE (instrument->acceptsMidi());
    expectParameters (*instrument);
}

TEST (PluginHost, EffectBusesAndParameters)
{
    auto effect = make (Kind::effect);
    ASSERT_TRUE (effect);
    // Fatal, since the lines below dereference buses 0 and 1.
    ASSERT_EQ (effect->getBusCount (true), 2);
    EXPECT_EQ (effect->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (effect->getBus (true, 1)->getName(), "Sidechain");
    EXPECT_FALSE (effect->getBus (true, 1)->isEnabled());
    // A disabled bus adds no channels, so the total is the main bus's 2; a stereo sidechain
    // switched on would make it 4.
    EXPECT_EQ (effect->getTotalNumInputChannels(), 2);
    EXPECT_EQ (effect->getTotalNumOutputChannels(), 2);
    expectParameters (*effect);
}

TEST_P (PluginKind, FreshInstanceWaitsForItsState)
{
    // Until a state or a load, the instrument is silent and the effect passes its input untouched.
    const auto kind = GetParam();
    auto p = make (kind);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 256);
    juce::AudioBuffer<float> audio (2, 4096);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (audio.getWritePointer (c), 0.25f, 4096);
    juce::MidiBuffer midi;
    // The note gives the instrument something to play, so silence below shows that it is waiting
    // and not merely that nothing was asked of it.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    render (*p, audio, midi, 256);
    // Minimum and maximum both equal to the expected value prove that all 4096 samples of the
    // channel hold it. The exact comparison works because 0.25 has an exact float form and
    // untouched input is never recalculated.
    const auto range = juce::FloatVectorOperations::findMinAndMax (audio.getReadPointer (0), 4096);
    const float expected = kind == Kind::instrument ? 0.0f : 0.25f;
    EXPECT_EQ (range.getStart(), expected);
    EXPECT_EQ (range.getEnd(), expected);
}

TEST_P (PluginKind, LatencyAndTail)
{
    auto p = make (GetParam());
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    const auto latency = p->getLatencySamples();
    const auto tail = p->getTailLengthSeconds();
    std::cout << kindName (GetParam()) << ": latency " << latency << " samples, tail " << tail << " s" << std::endl;
    EXPECT_GE (latency, 0);
    EXPECT_TRUE (std::isfinite (tail));
    EXPECT_GE (tail, 0.0);
}

// PluginValidatorTest.cpp adds tests to the same suite without instantiating it. Linked together,
// they run through this one, and a second instantiation would run each case again. The generated
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Bundles, PluginKind, ::testing::Values (Kind::instrument, Kind::effect),
                          [] (const auto& info) { return std::string (kindName (info.param)); });

TEST (PluginHost, BothBundlesPlayInOneProcess)
{
    // Both bundles share one wasmtime library; each plays its example.
    auto effect = withExample (Kind::effect);
    auto instrument = withExample (Kind::instrument);
    ASSERT_TRUE (effect && instrument);

    auto* cutoff = effect->getParameters()[1];
    cutoff->setValue (cutoff->getValueForText ("1000 Hz"));
    // 8000 Hz is three octaves above the cutoff just set, so a working low-pass leaves little of
    // it.
    EXPECT_LT (sineGain (*effect, 8000.0, 48000.0), -20.0);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
    juce::AudioBuffer<float> audio (2, 24000);
    audio.clear();
    render (*instrument, audio, midi);
    // Measures the second half of the buffer, past the note's attack.
    EXPECT_GT (rms (audio.getReadPointer (0, 12000), 12000), 0.01);

    // Still both alive and playing after the other one went.
    effect.reset();
    // Without this the first render's sound would still be in the buffer, and an instrument that
    // wrote nothing could pass.
    audio.clear();
    render (*instrument, audio, midi);
    EXPECT_GT (rms (audio.getReadPointer (0, 12000), 12000), 0.01);
}

TEST_P (PluginKind, AnUntouchedInstanceSavedWhileTheHostPlaysReopensWithTheExamplesValues)
{
    // A new project: the host plays the fresh instance, which waits for a state that never comes,
    // then saves the project and opens it again.
    putExamplesInLibrary();
    const auto kind = GetParam();
    auto fresh = make (kind);
    ASSERT_TRUE (fresh);
    prepare (*fresh, 48000.0, 512);
    juce::AudioBuffer<float> block (2, 512);
    // Each try renders one more block, as a playing host would, until parameter 1 leaves 0 or
    // 10000 ms pass. This relies on the example giving that parameter a value above 0.
    EXPECT_TRUE (waitFor ([&] {
        block.clear();
        render (*fresh, block, {});
        return fresh->getParameters()[1]->getValue() > 0.0f;
    }, 10000)) << "the example's values never reached the host parameters";
    const auto state = stateOf (*fresh);

    auto reopened = make (kind);
    ASSERT_TRUE (reopened);
    // The state goes in before prepare, the order in which this test reopens a project.
    reopened->setStateInformation (state.getData(), (int) state.getSize());
    prepare (*reopened, 48000.0, 512);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (reopened->getParameters()[i]->getValue(), fresh->getParameters()[i]->getValue()) << i;
    if (kind == Kind::effect)
    {
        EXPECT_GT (sineGain (*reopened, 1000.0, 48000.0), -3.0);
    }
    else
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        juce::AudioBuffer<float> audio (2, 24000);
        audio.clear();
        render (*reopened, audio, midi);
        // An RMS of 0.01 is 20 * log10 (0.01) = -40 dB. An instrument still waiting for its state
        // would be silent and fail here.
        EXPECT_GT (decibels (rms (audio.getReadPointer (0, 12000), 12000)), -40.0);
    }
}

TEST (PluginHost, TheEffectOffersMonoToMonoAndNotMonoToStereo)
{
    // The layouts a host asks for over VST3's bus arrangements.
    auto effect = make (Kind::effect);
    ASSERT_TRUE (effect);
    using Set = juce::AudioChannelSet;
    auto layout = effect->getBusesLayout();
    // This edits a local copy; the effect keeps its stereo layout until setBusesLayout below.
    // Changing one side at a time gives the refused mono-to-stereo pair first, then the accepted
    // mono pair.
    layout.inputBuses.getReference (0) = Set::mono();
    EXPECT_FALSE (effect->checkBusesLayoutSupported (layout)) << "mono in, stereo out";
    layout.outputBuses.getReference (0) = Set::mono();
    EXPECT_TRUE (effect->checkBusesLayoutSupported (layout)) << "mono in, mono out";
    ASSERT_TRUE (effect->setBusesLayout (layout));
    EXPECT_EQ (effect->getMainBusNumInputChannels(), 1);
    EXPECT_EQ (effect->getMainBusNumOutputChannels(), 1);

    // On a mono track the fresh effect passes its input.
    prepare (*effect, 48000.0, 512);
    juce::AudioBuffer<float> audio (1, 4800);
    for (int i = 0; i < 4800; ++i)
        audio.setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 48000.0));
    // Copied before rendering, because render overwrites audio in place.
    const juce::AudioBuffer<float> input (audio);
    render (*effect, audio, {});
    // One cycle of 1000 Hz at 48000 Hz is 48 samples, and 97 = 2 * 48 + 1, so each step lands one
    // sample further into the cycle. The 50 samples compared therefore cover every phase of the
    // sine.
    for (int i = 0; i < 4800; i += 97)
        EXPECT_EQ (audio.getSample (0, i), input.getSample (0, i)) << i;

}

TEST (PluginHost, AskingWhetherThereIsAnEditorStartsNoWebView)
{
    auto effect = make (Kind::effect);
    auto instrument = make (Kind::instrument);
    ASSERT_TRUE (effect && instrument);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_TRUE (effect->hasEditor());
        EXPECT_TRUE (instrument->hasEditor());
    }
    // The condition never holds, so this just lets 300 ms pass, time for a helper started late by
    // one of the calls above to show up in the count.
    waitFor ([] { return false; }, 300);
    EXPECT_EQ (webViewHelpers(), 0);
}
