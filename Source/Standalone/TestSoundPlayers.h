#pragma once

#include "Standalone/SoundLibrary.h"
#include "Standalone/StretchPlayer.h"
#include "Standalone/TempoMaterial.h"
#include <cstdint>
#include <memory>
#include <vector>

namespace Tempo
{
    /** Maps the transport's sample count to a loop position at the chosen tempo. A plain value,
        read and changed on the audio thread (rebuilt by the engine when the device starts). */
    struct Clock
    {
        /** frames 0 means llround(beats * 60 / bpm * rate). */
        Clock (double rate = 48000.0, double bpm = 120.0, int32_t beats = 32, int32_t frames = 0);

        /** The loop position, in frames, of transport sample x. */
        double position (double x) const { return (x - origin) * speed + offset; }

        /** A restart: generation + 1, origin and offset set. */
        void reset (double newOrigin, double newOffset);

        /** A new tempo from transport sample `at`, without a jump of the loop position. */
        void setTempo (double newTempo, double at);

        double rate;
        double bpm;
        int32_t beats;
        int32_t frames;
        double framesPerBeat;
        double origin = 0.0;
        double offset = 0.0;
        double speed = 1.0;
        double tempo;
        int32_t generation = 0;
    };

    /** Re-triggers one voice's hits at their new times, each at its recorded speed. Audio thread. */
    class VoicePlayer
    {
    public:
        VoicePlayer (const Voice& voice, int64_t loopFrames);

        /** Starts the grain of onset k (global across loop passes) as if it began in time for loop
            position pos at this speed; the sounding grain moves to the fading list. */
        void trigger (int64_t k, double pos, double speed);

        /** Adds n samples from loop position pos0 into the double buffers. */
        void render (double* left, double* right, int n, double pos0, double speed);

        /** Loop-frame time of onset k. */
        int64_t onsetTime (int64_t k) const;

        struct Fading
        {
            int64_t readPos = 0;
            int32_t age = 0;
            double startGain = 0.0;
        };

        const Voice* voice;
        int64_t loopFrames;
        int64_t onsetCount;
        bool active = false;
        int64_t readPos = 0;
        int64_t age = 0;
        int64_t end = 0;
        Fading fading[3];
        int32_t fadingCount = 0;
        int64_t nextOnset = 0;
        bool unitSpeed = false;

    private:
        double releaseOf (int64_t pos) const;
    };

    /** Plays one material: the plain loop at unit speed, otherwise its voices and its stretch, with
        64-sample crossfades between the two. Made off the audio thread, then used only by it.
        Blocks of any length are rendered in pieces of at most 4096 samples, so nothing allocates. */
    class MaterialPlayer
    {
    public:
        static constexpr int maxChunk = 4096;

        explicit MaterialPlayer (std::shared_ptr<const Material> material);

        /** Adds n samples from transport sample x, gain ramped g0 to g1, into the double buffers. */
        void render (double* left, double* right, int n, int64_t x, const Clock& clock, double g0, double g1);

        /** Re-triggers the voices and resets the stretch at transport sample x. */
        void reposition (int64_t x, const Clock& clock);

        std::shared_ptr<const Material> material;
        std::vector<std::unique_ptr<VoicePlayer>> voices;
        std::unique_ptr<StretchPlayer> stretch;
        int32_t lastGeneration = -1;
        int32_t mode = 0;      // 0 direct, 1 processed
        int32_t modeFade = 0;
        int64_t readPos = 0;
        int64_t expected = -1;
        std::vector<double> processedL, processedR, directL, directR;

    private:
        void renderChunk (double* left, double* right, int n, int64_t x, const Clock& clock, double g0, double g1);
        bool settledAtUnitSpeed (int64_t x) const;
    };

    /** Holds the current material player and fades 40 ms from one to the next. Audio thread after
        construction. Players are not owned. */
    class CrossfadePlayer
    {
    public:
        explicit CrossfadePlayer (double rate);

        /** Makes `player` current (nothing when it already is); a fade when asked and one is current. */
        void setPlayer (MaterialPlayer* player, bool fade);

        /** Drops current and fading at once (the published pointer became null). */
        void clear();

        /** Writes count samples from position into left/right[start..]; false, with the outputs
            untouched, when it holds no player. */
        bool render (float* left, float* right, int start, int count, int64_t position, const Clock& clock);

        MaterialPlayer* current = nullptr;
        MaterialPlayer* fading = nullptr;
        int32_t fadeLength;
        int32_t fadeLeft = 0;
        std::vector<double> workL, workR, work2L, work2R;

    private:
        void renderChunk (float* left, float* right, int count, int64_t position, const Clock& clock);
    };
}

/** One library pattern as MIDI events (note-ons and wrapped note-offs); immutable once made. */
class PatternEvents
{
public:
    struct Event
    {
        double beat = 0.0;
        int32_t status = 0;
        int32_t note = 0;
        int32_t velocity = 0;
    };

    struct Occurrence
    {
        const Event* event = nullptr;
        double beat = 0.0;
    };

    PatternEvents (const SoundLibrary::Pattern& pattern, double beats);

    /** Fills out (cleared first, reused) with every occurrence in the beat range [from, to): note-offs
        first, then the rest. Audio thread; allocates only when out grows. */
    void collect (double period, double from, double to, std::vector<Occurrence>& out) const;

    std::vector<Event> events;
    double beats;
    juce::String name;
};
