/*
 * Joins the sound library, its preparation and the players into what the audio engine calls. On
 * the message thread a choice is stored and passed to the preparation, which publishes player
 * pointers; on the audio thread render picks these pointers up at the start of a block and lets
 * the two crossfade players write their channels. One clock turns transport samples into loop
 * positions for the sounds, the pattern notes and the play head alike, so they stay together
 * through tempo changes. prepare must run, with the device stopped, before rendering at a new
 * rate.
 */
#include "Standalone/TestSoundSeam.h"

#include "Standalone/SoundLibrary.h"
#include "Standalone/TestSoundPlayers.h"
#include "Standalone/TestSoundPreparation.h"
#include <atomic>
#include <cmath>

namespace
{
/** The library of the "sounds" folder, its preparation, the tempo clock, the two crossfade players
    and the patterns' events. An empty library gives no sounds and no patterns: only the clock runs. */
class LibraryTestSounds final : public TestSoundSeam, private TestSoundPreparation::Host
{
public:
    LibraryTestSounds (const juce::File& folder, std::function<void()> onChange)
        : library (folder), changed (std::move (onChange))
    {
        for (const auto& pattern : library.patterns)
            patterns.push_back (std::make_unique<PatternEvents> (pattern, (double) library.beats));
        size_t most = 0;
        for (const auto& pattern : patterns)
            most = std::max (most, pattern->events.size());
        // The room is reserved here because collect fills this list on the audio thread, where
        // growing it would allocate. A largest pattern of 100 events gives 8192 places, one of
        // 3000 gives 12000.
        occurrences.reserve (std::max<size_t> (8192, 4 * most));
    }

    // message thread -------------------------------------------------------------------------------
    juce::StringArray soundIds() const override { return library.soundIds(); }
    juce::StringArray patternNames() const override { return library.patternNames(); }

    bool selectPattern (const juce::String& name) override
    {
        for (auto it = patterns.rbegin(); it != patterns.rend(); ++it)
            if ((*it)->name == name)
            {
                // The audio thread reads this raw pointer. It stays valid because patterns is
                // filled in the constructor and not changed afterwards.
                selected.store (it->get());
                return true;
            }
        return false;
    }

    void soundChosen (const juce::String& id) override
    {
        // The choice is stored first, because the preparation asks for it through chosenSound
        // while it publishes.
        chosen = id;
        error = {};
        preparation.soundChosen (id);
    }

    void rateChanged (const juce::String& chosenSound) override
    {
        chosen = chosenSound;
        preparation.prepareAll();
    }

    bool loading() const override { return preparation.jobsInFlight > 0; }
    juce::String soundError() const override { return error; }

    void prepare (double sampleRate, int tempo) override
    {
        const double rate = sampleRate > 0 ? sampleRate : 48000.0;
        // At an unchanged rate the published pointers stay, and the next render hands them to the
        // new, empty crossfade players. At another rate they are withdrawn first, so that no
        // player of the old rate is picked up again.
        if (rate != preparation.deviceRate)
        {
            preparation.clearPlayers();
            preparation.setDeviceRate (rate);
        }
        // The clock starts at the library's own tempo, which fixes the loop length: 32 beats at
        // 120 bpm and 48000 give 768000 frames. setTempo then changes how fast the loop is passed
        // through.
        clock = Tempo::Clock (rate, library.bpm, library.beats);
        clock.setTempo (tempo, 0);
        soundPlayer = Tempo::CrossfadePlayer (rate);
        sidePlayer = Tempo::CrossfadePlayer (rate);
    }

    // audio thread ---------------------------------------------------------------------------------
    void restart() noexcept override { clock.reset (0, 0); }
    int clockTempo() const noexcept override { return (int) std::lround (clock.tempo); }
    void retime (int tempo, juce::int64 position) noexcept override { clock.setTempo (tempo, (double) position); }

    void render (juce::AudioBuffer<float>& work, int n, juce::int64 position, bool fade, bool play) noexcept override
    {
        // The pointers are followed before the early return, so a withdrawn player is let go even
        // while nothing plays.
        take (soundPlayer, preparation.soundPointer.load(), fade);
        take (sidePlayer, preparation.sidechainPointer.load(), false);
        if (! play || n < 1 || work.getNumChannels() < 4)
            return;
        if (soundPlayer.current != nullptr || soundPlayer.fading != nullptr)
            soundPlayer.render (work.getWritePointer (0), work.getWritePointer (1), 0, n, position, clock);
        if (sidePlayer.current != nullptr || sidePlayer.fading != nullptr)
            sidePlayer.render (work.getWritePointer (2), work.getWritePointer (3), 0, n, position, clock);
    }

    void collectNotes (juce::int64 position, int n, std::vector<NoteEvent>& out) noexcept override
    {
        out.clear();
        const auto* pattern = selected.load();
        if (pattern == nullptr || n < 1)
            return;
        // Both ends of the range come from the same formula, so the end of this block is the start
        // of the next while the clock is unchanged, and an event on the edge is not sent twice.
        const double start = clock.position ((double) position);
        pattern->collect (pattern->beats, start / clock.framesPerBeat,
                          clock.position ((double) (position + n)) / clock.framesPerBeat, occurrences);
        for (const auto& occurrence : occurrences)
        {
            // Rounding up gives the first sample at or after the event. With 24000 frames per
            // beat, speed 1.25 and start 23989, beat 1 is 11 frames ahead: 11 / 1.25 = 8.8, so
            // offset 9.
            const double due = std::ceil ((occurrence.beat * clock.framesPerBeat - start) / clock.speed);
            // Rounding can put an event just outside the block, hence the limits. A result that is
            // not finite becomes 0, since casting it to int is undefined.
            const int offset = std::isfinite (due) ? (int) juce::jlimit (0.0, (double) (n - 1), due) : 0;
            const auto& event = *occurrence.event;
            out.push_back ({ offset, (event.status & 0xF0) == 0x80, event.note, event.velocity });
        }
    }

    double beatAt (juce::int64 position) const noexcept override
    {
        // The beat is not wrapped at the loop's end; it goes on counting through later passes.
        return clock.position ((double) position) / clock.framesPerBeat;
    }

private:
    /** Follows a published pointer: a new player (with a fade when asked), or empty at once. */
    static void take (Tempo::CrossfadePlayer& player, Tempo::MaterialPlayer* published, bool fade)
    {
        // Without this test a running fade would be started anew in each block.
        if (published == player.current)
            return;
        if (published == nullptr)
            player.clear();
        else
            player.setPlayer (published, fade);
    }

    // The engine tells the seam only of chosen sounds, so the source counts as "sound": a published
    // sound is rendered only while the engine asks for it.
    bool sourceIsSound() const override { return true; }
    juce::String chosenSound() const override { return chosen; }
    void setSoundError (const juce::String& text) override { error = text; }
    void stateChanged() override
    {
        if (changed)
            changed();
    }

    // The library is declared before the preparation, which keeps a reference to it, and so is
    // destroyed after it.
    const SoundLibrary library;
    std::function<void()> changed;
    juce::String chosen { "full-mix" };
    juce::String error;
    TestSoundPreparation preparation { library, *this };

    std::vector<std::unique_ptr<PatternEvents>> patterns;
    std::atomic<const PatternEvents*> selected { nullptr };

    // Audio thread (rebuilt by prepare while the device is stopped).
    Tempo::Clock clock;
    Tempo::CrossfadePlayer soundPlayer { 48000.0 };
    Tempo::CrossfadePlayer sidePlayer { 48000.0 };
    std::vector<PatternEvents::Occurrence> occurrences;
};
}

std::unique_ptr<TestSoundSeam> makeTestSounds (const juce::File& soundsFolder, std::function<void()> changed)
{
    return std::make_unique<LibraryTestSounds> (soundsFolder, std::move (changed));
}
