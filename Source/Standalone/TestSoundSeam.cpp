#include "Standalone/TestSoundSeam.h"

namespace
{
/** No library: no sounds, no patterns, silence; only the clock runs, so the play head moves. */
class NoTestSounds final : public TestSoundSeam
{
public:
    juce::StringArray soundIds() const override { return {}; }
    juce::StringArray patternNames() const override { return {}; }
    bool selectPattern (const juce::String&) override { return false; }
    void soundChosen (const juce::String&) override {}
    void rateChanged (const juce::String&) override {}
    bool loading() const override { return false; }
    juce::String soundError() const override { return {}; }

    void prepare (double sampleRate, int tempo) override
    {
        rate = sampleRate > 0 ? sampleRate : 48000.0;
        origin = 0;
        offsetBeats = 0;
        bpm = tempo;
    }

    void restart() noexcept override { origin = 0; offsetBeats = 0; }
    int clockTempo() const noexcept override { return bpm; }
    void retime (int tempo, juce::int64 position) noexcept override
    {
        offsetBeats = beatAt (position);
        origin = position;
        bpm = tempo;
    }
    void render (juce::AudioBuffer<float>&, int, juce::int64, bool, bool) noexcept override {}
    void collectNotes (juce::int64, int, std::vector<NoteEvent>& out) noexcept override { out.clear(); }
    double beatAt (juce::int64 position) const noexcept override
    {
        return offsetBeats + (double) (position - origin) * bpm / (60.0 * rate);
    }

private:
    double rate = 48000.0;
    juce::int64 origin = 0;
    double offsetBeats = 0;
    int bpm = 120;
};
}

// The test-sound library, its preparation and its players plug in here.
std::unique_ptr<TestSoundSeam> makeTestSounds (const juce::File&, std::function<void()>)
{
    return std::make_unique<NoTestSounds>();
}
