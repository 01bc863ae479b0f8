#pragma once

#include "Standalone/TempoMaterial.h"
#include <cstdint>
#include <limits>
#include <vector>

namespace Tempo
{
    struct Clock;

    /** Plays a material's stretch at any speed without changing its pitch: a 4096-point stereo phase
        vocoder with hop 1024, identity phase locking, unit-speed reading around marks, phase resets at
        sharp marks, and exact reconstruction of the source once settled at speed 1.

        Made on the preparation worker with every buffer it needs; afterwards only the audio thread
        calls it, and it never allocates, locks or waits.
    */
    class StretchPlayer
    {
    public:
        static constexpr int size = 4096;
        static constexpr int hop = 1024;
        static constexpr int ringSize = 16384;

        StretchPlayer (const Stretch& stretch, int64_t loopFrames);

        /** Starts again at transport sample x: rings cleared, phases reset on the next frame. */
        void reset (int64_t x, double speed);

        /** Adds gain times n output samples from transport sample x into the double buffers. */
        void render (double* left, double* right, int n, int64_t x, const Clock& clock, double gain);

        struct Mark
        {
            bool found = false;
            int64_t index = 0;
            double h = 0.0;   // the mark's loop-frame time
            double l = 0.0;   // output samples from its due time
            bool sharp = false;
        };

        /** The mark nearest in time to output sample a, within 1024 samples. */
        Mark nearestMark (double a, const Clock& clock) const;

        /** Synthesises output frame k into the rings. */
        void synthesize (int64_t k, const Clock& clock);

        /** The source phase of bin m in the last frame synthesised. */
        double phaseAt (size_t m) const;
        /** The synthesis phase of bin m in the last frame synthesised. */
        double outPhaseAt (size_t m) const;

        const Stretch* stretch;
        int64_t loopFrames;
        const std::vector<double>* window;
        std::vector<double> synthesisWindow;   // the window over 6144, the overlap-add's scale
        std::vector<double> frameRoom;
        // Both in frameRoom, 64-byte aligned, interleaved: the left channel the real parts, the right
        // the imaginary parts; the windowed source and the output, then the transform of each.
        double* frame;
        double* spectrum;
        // Per bin: the summed spectrum (L + R) of this frame and of the last one, its magnitude.
        std::vector<double> sumRe, sumIm, lastRe, lastIm, mag, prevMag;
        // Phases are worked out only where they are used (peaks): the last frame's synthesis phase of a
        // bin is outValue (outKind 0), its source phase (1), or outValue + its source phase - outRef (2),
        // wrapped.
        std::vector<double> phase, peakOut, outValue, outRef;
        std::vector<uint8_t> outKind;
        // The synthesis (counted from 1) that worked out phase[m] from its spectrum: when it is the last
        // one, phase[m] is that frame's source phase, as phaseAt would work it out again.
        std::vector<uint64_t> phaseMadeIn;
        uint64_t syntheses = 0;
        std::vector<double> specL, specR;
        std::vector<double> ringL, ringR;
        std::vector<int32_t> peaks;
        int64_t nextFrame = 0;
        int64_t lastCentre = 0;
        int64_t lastMark = -1;
        bool fresh = true;
        bool unitMode = false;
        double unitSince = std::numeric_limits<double>::infinity();
        /** The first transport sample still to be read; frames add nothing before it. */
        int64_t readFrom = std::numeric_limits<int64_t>::min();

    private:
        void renderChunk (double* left, double* right, int n, int64_t x, const Clock& clock, double gain);
    };
}
