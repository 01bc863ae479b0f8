#pragma once

#include "Standalone/SoundLibrary.h"
#include "Standalone/TempoMaterial.h"
#include "Standalone/TestSoundPlayers.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <vector>

/** Test-sound preparation: the queue of sounds to make ready, the worker job that loads, checks,
    analyses and gives them players, its completion, and the hand-over of the players to the audio
    thread through two atomic pointers.

    The audio engine owns one and forwards its operations to it (findReady, publishPlayers,
    queueFirst, queueLast, prepareNext, prepareAll). Everything except the two pointers and the
    players behind them belongs to the JUCE message thread. A job runs on a decode worker with its
    own copies of the library and the caches; its result comes back as a posted message, which
    does nothing once the preparation is gone.

    A published player is complete before its pointer is set and is never changed by another thread
    afterwards. Readies of the current device rate live as long as the preparation; those of an
    older rate are freed by prepareAll, which the engine posts only after the device restarted at
    the new rate with fresh crossfade players and both pointers null, so the audio thread no longer
    holds any of them.
*/
class TestSoundPreparation
{
public:
    /** One prepared test sound with its two players (chosen-sound path and sidechain path).
        Destroyed side first, then main, then the material and the name. */
    struct Ready
    {
        juce::String name;
        double rate = 0.0;
        std::shared_ptr<Tempo::Material> material;
        std::unique_ptr<Tempo::MaterialPlayer> main;
        std::unique_ptr<Tempo::MaterialPlayer> side;

        ~Ready()
        {
            side.reset();
            main.reset();
        }
    };

    /** What the preparation reads and changes of the engine's state. Message thread. */
    struct Host
    {
        virtual ~Host() = default;
        /** True when the source is "sound". */
        virtual bool sourceIsSound() const = 0;
        virtual juce::String chosenSound() const = 0;
        virtual void setSoundError (const juce::String& text) = 0;
        /** The page's audio state changed (state counter + 1). */
        virtual void stateChanged() = 0;
    };

    /** The library must outlive the preparation. */
    TestSoundPreparation (const SoundLibrary& library, Host& host);
    ~TestSoundPreparation();

    /** The first Ready of that id at exactly the device rate, or null. */
    Ready* findReady (const juce::String& id) const;

    /** Sets the sound pointer (chosen sound's main player while the source is "sound") and the
        sidechain pointer ("kick"'s side player) with atomic exchanges. */
    void publishPlayers();

    /** Moves id to the head / the end of the queue; an id is never queued twice. */
    void queueFirst (const juce::String& id);
    void queueLast (const juce::String& id);

    /** Starts the next job unless one runs or there is no device rate. */
    void prepareNext();

    /** After a device-rate change: frees the Readies of older rates and queues every sound, the
        chosen one first and "kick" second. */
    void prepareAll();

    /** A sound was chosen: publish, and queue it (and "kick") when not ready. */
    void soundChosen (const juce::String& id);

    /** Sets both pointers to null at once (device start at a new rate). Any thread. */
    void clearPlayers();

    /** The device rate, written when the device starts. Message thread. */
    void setDeviceRate (double rate) { deviceRate = rate; }

    /** Read by the audio thread at the start of every block. */
    std::atomic<Tempo::MaterialPlayer*> soundPointer { nullptr };
    std::atomic<Tempo::MaterialPlayer*> sidechainPointer { nullptr };

    const SoundLibrary& library;
    Host& host;
    std::vector<std::unique_ptr<Ready>> preparedList;
    Tempo::StemMap stemCache;
    Tempo::PartCache partCache;
    double cacheRate = 0.0;
    juce::StringArray queue;
    bool preparing = false;
    int32_t jobsInFlight = 0;
    double deviceRate = 0.0;

    /** What a job carries back to the message thread. */
    struct JobResult
    {
        std::shared_ptr<std::unique_ptr<Ready>> holder;
        juce::String error;
        juce::String id;
        double rate = 0.0;
        Tempo::StemMap stems;
        Tempo::PartCache parts;
    };

    /** The worker job: only its own copies are used. Worker thread. */
    static JobResult prepareJob (const SoundLibrary& library, const juce::String& id, double rate,
                                 Tempo::StemMap stems, Tempo::PartCache parts);

    /** The job's completion. Message thread. */
    void prepared (JobResult result);

private:
    /** Queues "kick" last when the library has it and it is not ready (the sidechain's sound). */
    void queueKick();

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (TestSoundPreparation)
};
