// The examples heard through the host once an instance has a state that holds them (found in the
// library): Tone Filter's shape on the effect (and its cutoff automated), Analog Poly's notes on the
// instrument.
#include "TestHost.h"

using namespace TestHost;

namespace
{
    constexpr double rate = 48000.0;

    void setText (juce::AudioPluginInstance& p, int index, const juce::String& text)
    {
        auto* param = p.getParameters()[index];
        param->setValue (param->getValueForText (text));
    }
}

TEST (PluginSound, ToneFilterShapeOnTheEffectAndItsCutoffAutomated)
{
    auto p = withExample (Kind::effect, rate);
    ASSERT_TRUE (p);
    setText (*p, 1, "1000 Hz");
    setText (*p, 2, "0");
    EXPECT_NEAR (sineGain (*p, 250.0, rate), 0.0, 1.5);
    EXPECT_NEAR (sineGain (*p, 1000.0, rate), -3.0, 2.0);
    EXPECT_LT (sineGain (*p, 4000.0, rate), -20.0);

    // The host moves the cutoff two octaves up: 4 kHz now passes at the cutoff's level.
    setText (*p, 1, "4 kHz");
    EXPECT_NEAR (sineGain (*p, 4000.0, rate), -3.0, 2.0);
    EXPECT_NEAR (sineGain (*p, 1000.0, rate), 0.0, 1.5);
}

TEST (PluginSound, AnalogPolyNotesOnTheInstrument)
{
    auto p = withExample (Kind::instrument, rate);
    ASSERT_TRUE (p);
    setText (*p, 7, "0");   // no detune: one pitch
    for (const auto& [note, hertz] : { std::pair { 57, 220.0 }, std::pair { 69, 440.0 }, std::pair { 81, 880.0 } })
    {
        SCOPED_TRACE (note);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 100);
        midi.addEvent (juce::MidiMessage::noteOff (1, note), (int) rate - 100);
        juce::AudioBuffer<float> audio (2, (int) rate * 2);
        audio.clear();
        render (*p, audio, midi);
        const int n = 16384;
        const float* held = audio.getReadPointer (0, (int) rate - 100 - n);
        EXPECT_GT (rms (held, n), 0.01);
        EXPECT_GT (magnitudeAt (held, n, hertz, rate), 10.0 * magnitudeAt (held, n, hertz * std::pow (2.0, 1.0 / 12.0), rate));
        // Released: silent at the end.
        EXPECT_LT (rms (audio.getReadPointer (0, audio.getNumSamples() - 4800), 4800), 1e-3);
    }
}
