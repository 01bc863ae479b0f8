// The two examples heard through the container, offline: Tone Filter's response to a sine sweep,
// Analog Poly's pitches.
#include "ContainerTestKit.h"

using namespace ContainerTestKit;

namespace
{
    // Sample rate in Hz used for rendering and for every measurement here, so a count of (int)
    // rate samples is one second.
    constexpr double rate = 48000.0;

    /** A logarithmic sine sweep from f0 to f1 over n samples at amplitude 0.5, and its frequency at i. */
    struct Sweep
    {
        double f0 = 50.0, f1 = 16000.0;
        // Must be set before the other methods are used, because frequencyAt divides by it. Equal
        // stretches of samples raise the pitch by equal ratios: halfway through, the frequency is
        // 50 * sqrt (320), about 894 Hz.
        int n = 0;
        double frequencyAt (int i) const { return f0 * std::pow (f1 / f0, (double) i / n); }
        void fill (juce::AudioBuffer<float>& audio) const
        {
            // The phase is summed sample by sample so the wave stays continuous while its
            // frequency moves; computing sin from frequency times time would give a different
            // pitch as the sweep rises.
            double phase = 0.0;
            for (int i = 0; i < n; ++i)
            {
                const float v = 0.5f * (float) std::sin (phase);
                for (int c = 0; c < audio.getNumChannels(); ++c)
                    audio.setSample (c, i, v);
                phase += 2.0 * juce::MathConstants<double>::pi * frequencyAt (i) / rate;
            }
        }
        /** Output level in dB against the input around frequency f (a window of 1/12 octave). */
        double gainAt (const juce::AudioBuffer<float>& out, double f) const
        {
            // Inverts frequencyAt to find the sample where f is reached. The window around it must
            // lie inside the buffer, so f has to stay clear of both ends of the sweep.
            const int centre = (int) std::round (n * std::log (f / f0) / std::log (f1 / f0));
            // Half the window is 1/24 octave: with n = 192000 that is 961 samples, so about 40 ms
            // are measured. The result is compared with the RMS of a sine of amplitude 0.5, about
            // 0.354.
            const int half = (int) (n * std::log (std::pow (2.0, 1.0 / 24.0)) / std::log (f1 / f0));
            return decibels (rms (out.getReadPointer (0, centre - half), 2 * half) / (0.5 / std::sqrt (2.0)));
        }
    };

    ContainerProcessor& prepared (ContainerProcessor& p)
    {
        p.prepareToPlay (rate, 512);
        return p;
    }
}

TEST (ExampleSound, ToneFilterSweepFallsAboveTheCutoff)
{
    struct Case { const char* cutoff; double passAt, stopAt; };
    const Case cases[] = { { "1000 Hz", 250.0, 4000.0 }, { "4 kHz", 1000.0, 12000.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.cutoff);
        ContainerProcessor p (false, false);
        prepared (p);
        setReal (p, 0, 1, c.cutoff);
        setReal (p, 0, 2, "0");      // resonance off: a flat pass band

        Sweep sweep;
        sweep.n = (int) (rate * 4);
        juce::AudioBuffer<float> audio (2, sweep.n);
        sweep.fill (audio);
        render (p, audio, {});

        // Turns the text given to the parameter into Hz for the measurement: "4 kHz" reads as 4,
        // and the "k" makes it 4000.
        const double cutoff = juce::String (c.cutoff).getDoubleValue() * (juce::String (c.cutoff).contains ("k") ? 1000.0 : 1.0);
        EXPECT_NEAR (sweep.gainAt (audio, c.passAt), 0.0, 1.0);
        EXPECT_NEAR (sweep.gainAt (audio, cutoff), -3.0, 1.5);   // the cutoff is where the filter is 3 dB down
        EXPECT_LT (sweep.gainAt (audio, c.stopAt), -20.0);       // two octaves above: 12 dB per octave
        // Checks that the level is still falling there. A factor of 1.4 is about half an octave,
        // worth 5.8 dB at 12 dB per octave, so 4 dB leaves some margin.
        EXPECT_LT (sweep.gainAt (audio, c.stopAt), sweep.gainAt (audio, c.stopAt / 1.4) - 4.0);
    }
}

TEST (ExampleSound, ToneFilterTypesAndOutputLevel)
{
    ContainerProcessor p (false, false);
    prepared (p);
    setReal (p, 0, 1, "1000");
    setReal (p, 0, 2, "0");
    setReal (p, 0, 0, "High pass");
    setReal (p, 0, 3, "-12");

    Sweep sweep;
    sweep.n = (int) (rate * 4);
    juce::AudioBuffer<float> audio (2, sweep.n);
    sweep.fill (audio);
    render (p, audio, {});
    // 200 Hz lies about 2.3 octaves below the cutoff, which takes off some 28 dB; the output level
    // takes off 12 more, giving about -40 dB.
    EXPECT_LT (sweep.gainAt (audio, 200.0), -35.0);
    // Three octaves above the cutoff the high pass no longer matters, so what remains is the
    // output level alone.
    EXPECT_NEAR (sweep.gainAt (audio, 8000.0), -12.0, 1.0);
}

TEST (ExampleSound, AnalogPolyPlaysNotesAtTheirPitch)
{
    struct Case { int note; double hertz; };
    // Equal temperament from note 69 at 440 Hz: note 45 is two octaves lower, 440 / 4 = 110 Hz,
    // and note 76 is seven semitones higher, 659.255 Hz.
    const Case cases[] = { { 45, 110.0 }, { 69, 440.0 }, { 76, 659.255 }, { 93, 1760.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.note);
        ContainerProcessor p (true, false);
        prepared (p);
        setReal (p, 0, 7, "0");  // no detune: one pitch
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, c.note, (juce::uint8) 100), 100);
        juce::AudioBuffer<float> audio (2, (int) rate);
        audio.clear();
        render (p, audio, midi);

        // The note is never released, so the last 16384 of 48000 samples hold a steady tone, well
        // past its attack.
        const int n = 16384;
        const float* tail = audio.getReadPointer (0, audio.getNumSamples() - n);
        EXPECT_GT (rms (tail, n), 0.01);
        // The limit is tight: 2 cents at 110 Hz is about 0.13 Hz, while a plain transform of this
        // length has bins 2.93 Hz apart.
        EXPECT_NEAR (centsBetween (peakNear (tail, n, c.hertz, rate), c.hertz), 0.0, 2.0);
        // The fundamental stands out against the semitones around it.
        EXPECT_GT (magnitudeAt (tail, n, c.hertz, rate), 10.0 * magnitudeAt (tail, n, c.hertz * std::pow (2.0, 1.0 / 12.0), rate));
    }
}

TEST (ExampleSound, AnalogPolyIsPolyphonicAndFallsSilentAfterRelease)
{
    ContainerProcessor p (true, false);
    prepared (p);
    juce::MidiBuffer midi;
    for (int note : { 60, 64, 67 })
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    for (int note : { 60, 64, 67 })
        midi.addEvent (juce::MidiMessage::noteOff (1, note), (int) rate);
    juce::AudioBuffer<float> audio (2, (int) (rate * 3));
    audio.clear();
    render (p, audio, midi);

    const int n = 16384;
    // The window ends at the sample where the notes are released, so it holds the full chord and
    // none of the release.
    const float* held = audio.getReadPointer (0, (int) rate - n);
    for (double f : { 261.626, 329.628, 391.995 })
        EXPECT_GT (magnitudeAt (held, n, f, rate), 5.0 * magnitudeAt (held, n, f * 1.03, rate)) << f;
    EXPECT_LT (audio.getMagnitude (0, 0, audio.getNumSamples()), 1.0f);  // three voices stay below full scale
    // This window starts about 1.66 s after the note-offs, several times the length of the
    // release.
    const float* after = audio.getReadPointer (0, audio.getNumSamples() - n);
    EXPECT_LT (rms (after, n), 1e-4);  // the 300 ms release has ended
}

TEST (ExampleSound, AnalogPolySustainPedalHoldsReleasedNotes)
{
    ContainerProcessor p (true, false);
    prepared (p);
    juce::MidiBuffer midi;
    // Controller 64 is the sustain pedal. It goes down before the note starts and comes up at two
    // seconds, long after the note-off at 0.1 s.
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 4800);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), (int) rate * 2);
    juce::AudioBuffer<float> audio (2, (int) rate * 3);
    audio.clear();
    render (p, audio, midi);
    // These are the last 4800 samples before the pedal comes up, 1.8 s after the note-off; without
    // the pedal the voice would have died away by then.
    EXPECT_GT (rms (audio.getReadPointer (0, (int) rate * 2 - 4800), 4800), 0.01);  // still held by the pedal
    EXPECT_LT (rms (audio.getReadPointer (0, (int) rate * 3 - 4800), 4800), 1e-4);  // released with it
}

TEST (ExampleSound, WaitingForStateKeepsSilenceAndPassesInputUntouched)
{
    ContainerProcessor instrument (true, false), effect (false, false);
    // Both get the same constant input and a note. The instrument must clear the input and ignore
    // the note, while the effect must leave the input as it is.
    for (auto* p : { &instrument, &effect })
    {
        prepared (*p);
        p->setWaitForState (true);
        juce::AudioBuffer<float> audio (2, 4096);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (audio.getWritePointer (c), 0.25f, 4096);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        render (*p, audio, midi);
        // If the smallest and largest sample are equal, the whole channel holds that one value.
        // The comparison is exact because no processing may touch the signal.
        const auto range = juce::FloatVectorOperations::findMinAndMax (audio.getReadPointer (0), 4096);
        EXPECT_EQ (range.getStart(), p == &instrument ? 0.0f : 0.25f);
        EXPECT_EQ (range.getEnd(), p == &instrument ? 0.0f : 0.25f);
    }
}

TEST (ExampleSound, AnalogPolyPlaysAllEightVoicesAndReleasesThem)
{
    ContainerProcessor p (true, false);
    prepared (p);
    const int notes[] = { 60, 62, 64, 66, 68, 70, 72, 74 };  // one whole tone apart, a note for every voice
    juce::MidiBuffer midi;
    for (int note : notes)
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    for (int note : notes)
        midi.addEvent (juce::MidiMessage::noteOff (1, note), (int) rate);
    juce::AudioBuffer<float> audio (2, (int) (rate * 3));
    audio.clear();
    render (p, audio, midi);

    const int n = 16384;
    // Both channels are checked, so a voice that is missing from one side fails too.
    for (int channel = 0; channel < 2; ++channel)
    {
        const float* held = audio.getReadPointer (channel, (int) rate - n);
        for (int note : notes)
        {
            // Note 60 gives 440 * 2^(-9/12), about 261.6 Hz. The comparison point 3 % higher is
            // about 51 cents away, well short of the next note at 200 cents.
            const double f = 440.0 * std::pow (2.0, (note - 69) / 12.0);
            EXPECT_GT (magnitudeAt (held, n, f, rate), 5.0 * magnitudeAt (held, n, f * 1.03, rate)) << note;
        }
        EXPECT_LT (rms (audio.getReadPointer (channel, audio.getNumSamples() - n), n), 1e-4);
    }
}
