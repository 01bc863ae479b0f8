#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <functional>
#include <memory>

/** The engine's test sounds and patterns, seen from the audio engine: the library's names, the
    preparation of sounds for the device rate, the tempo clock, and the rendering of the chosen sound
    and the "kick" sidechain on the audio thread. The engine owns one, made by makeTestSounds.

    Threads: the functions under "message thread" are called only there; those under "audio thread"
    only by the device callback, which never locks, allocates or waits through them. prepare runs
    while the device is stopped. */
class TestSoundSeam
{
public:
    /** One pattern event due in the block being rendered. */
    struct NoteEvent
    {
        int offset = 0;      // sample within the block, 0 .. n - 1
        bool noteOff = false;
        int note = 0;
        int velocity = 0;
    };

    virtual ~TestSoundSeam() = default;

    // message thread -------------------------------------------------------------------------------
    /** The library's sound ids and pattern names, in library order. */
    virtual juce::StringArray soundIds() const = 0;
    virtual juce::StringArray patternNames() const = 0;
    /** Makes the pattern of that name (the last of that name) the one "notes" plays; false when
        there is none. */
    virtual bool selectPattern (const juce::String& name) = 0;
    /** The sound became the chosen one (source "sound"): publish its players when ready, otherwise
        queue it first and "kick" after it. */
    virtual void soundChosen (const juce::String& id) = 0;
    /** Posted after the device started at a new rate: prepare everything again, the chosen sound
        first and "kick" second. */
    virtual void rateChanged (const juce::String& chosenSound) = 0;
    /** True while preparations are in flight; the text of the chosen sound's failed preparation. */
    virtual bool loading() const = 0;
    virtual juce::String soundError() const = 0;

    /** Rebuilds the tempo clock and the players' fades for a device rate, at the given tempo; players
        published for another rate are dropped at once. Called while the device is stopped. */
    virtual void prepare (double sampleRate, int tempo) = 0;

    // audio thread ---------------------------------------------------------------------------------
    /** Playing started: the clock goes back to the loop's start. */
    virtual void restart() noexcept = 0;
    /** The clock's tempo as a whole number; retime moves it to the tempo at a transport position
        without a jump in the loop. */
    virtual int clockTempo() const noexcept = 0;
    virtual void retime (int tempo, juce::int64 position) noexcept = 0;
    /** Takes the published players (the chosen sound's with a fade when asked); then, when render is
        set, writes n samples of the chosen sound into channels 0 and 1 and of "kick" into 2 and 3. */
    virtual void render (juce::AudioBuffer<float>& work, int n, juce::int64 position, bool fade, bool render) noexcept = 0;
    /** The selected pattern's events due in the n samples from the transport position, in the order
        they must be sent (note-offs first); out is cleared first and keeps its storage. */
    virtual void collectNotes (juce::int64 position, int n, std::vector<NoteEvent>& out) noexcept = 0;
    /** The clock's beat at a transport position, for the play head. */
    virtual double beatAt (juce::int64 position) const noexcept = 0;
};

/** The engine's test sounds from the "sounds" folder; `changed` is called on the message thread when
    the page should see a new state (loading, errors). */
std::unique_ptr<TestSoundSeam> makeTestSounds (const juce::File& soundsFolder, std::function<void()> changed);
