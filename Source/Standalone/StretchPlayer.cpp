/*
 * Renders a loop at a changed speed by taking windowed spectra around moving source positions and
 * adding them back a fixed hop apart in the output. A reset picks the first frame that reaches the
 * start sample; rendering then synthesises the frames due for each chunk into two rings, mixes the
 * finished samples out and zeroes their cells. Each frame leaves its spectrum, magnitudes, phases
 * and source centre for the next one, so frames have to run in sequence, and a jump in transport
 * position needs a reset first. Both channels share one transform and one set of phase decisions.
 */
#include "Standalone/StretchPlayer.h"

#include "Standalone/TestSoundPlayers.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <emmintrin.h>

namespace Tempo
{
namespace
{
    constexpr double twoPi = 2.0 * M_PI;

    // Brings an angle into -pi up to, but not including, pi: 1.5 pi gives floor (1.25) = 1 turn to
    // take off, leaving -0.5 pi.
    double wrapPhase (double p)
    {
        return p - twoPi * std::floor ((p + M_PI) / twoPi);
    }
}

// The stretch is kept by pointer and must outlive the player. The 8 spare doubles in frameRoom are
// room for moving its start to a 64-byte boundary.
StretchPlayer::StretchPlayer (const Stretch& s, int64_t frames)
    : stretch (&s),
      loopFrames (frames),
      window (&hann (size)),
      synthesisWindow ((size_t) size),
      frameRoom (4 * (size_t) size + 8),
      sumRe (size / 2 + 1), sumIm (size / 2 + 1), lastRe (size / 2 + 1), lastIm (size / 2 + 1),
      mag (size / 2 + 1), prevMag (size / 2 + 1),
      phase (size / 2 + 1), peakOut (size / 2 + 1), outValue (size / 2 + 1), outRef (size / 2 + 1),
      outKind (size / 2 + 1, 1),
      phaseMadeIn (size / 2 + 1, 0),
      specL (size + 2), specR (size + 2),
      ringL (ringSize), ringR (ringSize),
      peaks (size / 2 + 1)
{
    // Makes the plans now, so that synthesis finds them ready and neither locks nor allocates.
    fftTables (size);
    for (size_t j = 0; j < (size_t) size; ++j)
        synthesisWindow[j] = (*window)[j] / 6144.0;
    // If the storage starts 16 bytes past a boundary, it skips 48 bytes, or 6 doubles. `spectrum`
    // lies 8192 doubles further on, a multiple of 64 bytes, and so is aligned too.
    const auto at = reinterpret_cast<uintptr_t> (frameRoom.data());
    frame = frameRoom.data() + ((64 - at % 64) % 64) / sizeof (double);
    spectrum = frame + 2 * size;
}

double StretchPlayer::phaseAt (size_t m) const
{
    return std::atan2 (lastIm[m], lastRe[m]);
}

// Kind 2 keeps a bin's offset from its peak: with the peak put out at 1.0, the peak's source phase
// 0.4 and the bin's own 0.7, the answer is 1.3.
double StretchPlayer::outPhaseAt (size_t m) const
{
    switch (outKind[m])
    {
        case 0:  return outValue[m];
        case 1:  return phaseAt (m);
        default: return wrapPhase (outValue[m] + phaseAt (m) - outRef[m]);
    }
}

void StretchPlayer::reset (int64_t x, double speed)
{
    // Frame k covers samples 1024k - 2048 to 1024k + 2047, and this is the first k that reaches x.
    // For x = 0 it is -1, which covers -3072 to 1023; frame -2 would end at -1.
    nextFrame = floorDiv (x - 2048, hop) + 1;
    std::fill (ringL.begin(), ringL.end(), 0.0);
    std::fill (ringR.begin(), ringR.end(), 0.0);
    // Makes the next frame take the source's phases instead of continuing from state that belongs
    // to another position.
    fresh = true;
    lastMark = -1;
    unitMode = speed == 1.0;
    unitSince = speed == 1.0 ? (double) x : std::numeric_limits<double>::infinity();
}

void StretchPlayer::render (double* left, double* right, int n, int64_t x, const Clock& clock, double gain)
{
    // Pieces of at most 4096 samples: a longer render would synthesise over ring cells not yet read.
    for (int done = 0; done < n;)
    {
        const int count = std::min (n - done, size);
        renderChunk (left + done, right + done, count, x + done, clock, gain);
        done += count;
    }
}

void StretchPlayer::renderChunk (double* left, double* right, int n, int64_t x, const Clock& clock, double gain)
{
    // Samples before x are never read again: frames must not leave anything in their cells, or it
    // would sound one ring length later (the first frames after a reset start up to 3072 before x).
    readFrom = x;
    // The last frame that starts before x + n. For x = 0 and n = 512 it is floor (2559 / 1024) =
    // 2, whose window starts at sample 0; frame 3 would start at 1024. With n at most 4096, no
    // frame written here reaches 16384 samples past x, so the ring does not overlap itself.
    const auto last = floorDiv (x + n + 2047, hop);
    while (nextFrame <= last)
    {
        synthesize (nextFrame, clock);
        ++nextFrame;
    }
    for (int i = 0; i < n; ++i)
    {
        const auto cell = (size_t) ((x + i) & (ringSize - 1));
        left[i] += gain * ringL[cell];
        right[i] += gain * ringR[cell];
        // A cell must be empty before the ring comes round to it again, since synthesis adds to
        // what is there.
        ringL[cell] = 0.0;
        ringR[cell] = 0.0;
    }
}

// Treats the sorted marks as repeating with the loop, numbered on through all its passes. With 4
// marks and a position in pass 2 before the first mark, i is 8, and the candidates are 7, the last
// mark of pass 1, and 8. A mark across the loop seam is therefore found too.
StretchPlayer::Mark StretchPlayer::nearestMark (double a, const Clock& clock) const
{
    Mark best;
    const auto& marks = stretch->marks;
    const auto count = (int64_t) marks.size();
    if (count == 0 || loopFrames < 1)
        return best;
    const double f = clock.position (a);
    const auto g = (int64_t) std::floor (f / (double) loopFrames);
    const double within = f - (double) g * (double) loopFrames;
    const auto first = (int64_t) (std::lower_bound (marks.begin(), marks.end(), within,
                                                    [] (int32_t m, double v) { return (double) m < v; })
                                  - marks.begin());
    const int64_t i = first + g * count;
    for (const auto candidate : { i - 1, i })
    {
        const double h = (double) floorDiv (candidate, count) * (double) loopFrames
                       + (double) marks[(size_t) wrapIndex (candidate, count)];
        // Converts the mark's loop time into output time and takes the distance from it, positive
        // once the mark has passed. At speed 0.5 with offset and origin 0, h = 1000 is due at
        // 2000, so a = 2048 gives l = 48.
        const double l = a - ((h - clock.offset) / clock.speed + clock.origin);
        if (std::abs (l) <= 1024.0 && (! best.found || std::abs (l) < std::abs (best.l)))
        {
            best.found = true;
            best.index = candidate;
            best.h = h;
            best.l = l;
            best.sharp = wrapIndex (candidate, count) < (int64_t) stretch->sharp.size()
                      && stretch->sharp[(size_t) wrapIndex (candidate, count)] == 1;
        }
    }
    return best;
}

void StretchPlayer::synthesize (int64_t k, const Clock& clock)
{
    const double speed = clock.speed;
    const bool unitSpeed = speed == 1.0;
    const auto a = (double) (hop * k);
    const auto& stem = *stretch->stem;
    const auto stemFrames = stem.size();
    const auto& w = *window;

    // 1. Source centre: unit-speed reading through an attack.
    const auto mark = nearestMark (a, clock);
    // Near a mark the source moves one sample per output sample whatever the speed, so the attack
    // is not smeared: h = 1000 and l = -200 read around 800.
    const double q = (mark.found && ! unitSpeed) ? mark.h + mark.l : clock.position (a);
    const auto c = (int64_t) std::floor (q + 0.5);
    const auto diff = c - lastCentre;

    // 2. and 3. Phase reset and unit-speed settling.
    bool reset = fresh || diff <= 0 || diff > 2048
              || (! unitSpeed && mark.found && mark.sharp && mark.index != lastMark);
    if (unitSpeed)
    {
        // On the way back to speed 1, the restart waits for a mark to coincide with it, unless the
        // stem has none. unitSince is the end of this frame's window; the frame before ends at a +
        // 1023, so no older phases sound from there on. With centres 1024 apart, the phase advance
        // below then gives the source's own phases.
        if (! unitMode && ! reset && (mark.found || stretch->marks.empty()))
        {
            reset = true;
            unitMode = true;
            unitSince = a + 2048.0;
        }
        if (fresh)
            unitMode = true;
    }
    else
    {
        unitMode = false;
        unitSince = std::numeric_limits<double>::infinity();
    }

    // 4. Analysis: both channels in one transform, then split.
    if (stemFrames > 0)
    {
        // The window starts half its size before the centre and wraps round the loop; a stem
        // shorter than 4096 frames is simply repeated within it.
        auto index = wrapIndex (c - 2048, stemFrames);
        for (size_t j = 0; j < (size_t) size;)
        {
            // Runs up to the stem's end, so the inner loop has no wrap test.
            const auto run = std::min ((size_t) size - j, (size_t) (stemFrames - index));
            const float* l = stem.left.data() + index;
            const float* r = stem.right.data() + index;
            for (size_t k = 0; k < run; ++k)
            {
                frame[2 * (j + k)] = l[k] * w[j + k];
                frame[2 * (j + k) + 1] = r[k] * w[j + k];
            }
            j += run;
            index = 0;
        }
    }
    else
        std::fill (frame, frame + 2 * size, 0.0);
    fftInterleaved (frame, spectrum, size, false);
    const int bins = size / 2 + 1;
    // Real signals have mirrored, conjugate spectra, so L = (Z[m] + conj Z[N - m]) / 2 and R =
    // (Z[m] - conj Z[N - m]) / 2i. Bin 0 is its own mirror.
    for (int m = 0; m < bins; ++m)
    {
        const auto mi = (size_t) m;
        const auto ni = (size_t) (m == 0 ? 0 : size - m);
        const double zr = spectrum[2 * mi], zi = spectrum[2 * mi + 1], nr = spectrum[2 * ni], ni2 = spectrum[2 * ni + 1];
        specL[2 * mi] = (zr + nr) / 2.0;
        specL[2 * mi + 1] = (zi - ni2) / 2.0;
        specR[2 * mi] = (zi + ni2) / 2.0;
        specR[2 * mi + 1] = (nr - zr) / 2.0;
        sumRe[mi] = specL[2 * mi] + specR[2 * mi];
        sumIm[mi] = specL[2 * mi + 1] + specR[2 * mi + 1];
    }
    // Two at a time: one instruction for both roots, the same correctly rounded results.
    for (size_t m = 0; m + 1 < (size_t) bins; m += 2)
    {
        const auto re = _mm_loadu_pd (sumRe.data() + m), im = _mm_loadu_pd (sumIm.data() + m);
        _mm_storeu_pd (mag.data() + m, _mm_sqrt_pd (_mm_add_pd (_mm_mul_pd (re, re), _mm_mul_pd (im, im))));
    }
    mag[(size_t) bins - 1] = std::sqrt (sumRe[(size_t) bins - 1] * sumRe[(size_t) bins - 1] + sumIm[(size_t) bins - 1] * sumIm[(size_t) bins - 1]);

    // 5. Synthesis phases with identity phase locking around the peaks.
    if (reset)
    {
        std::fill (outKind.begin(), outKind.end(), (uint8_t) 1);
    }
    else
    {
        int peakCount = 0;
        // Strict towards lower bins but not towards higher ones, so that 1, 5, 5, 1 gives one
        // peak, at the first 5.
        const auto isPeak = [this, bins] (int b) {
            const double v = mag[(size_t) b];
            return v > 0.0 && (b < 1 || v > mag[(size_t) b - 1]) && (b < 2 || v > mag[(size_t) b - 2])
                && (b + 1 >= bins || v >= mag[(size_t) b + 1]) && (b + 2 >= bins || v >= mag[(size_t) b + 2]);
        };
        for (int b = 0; b < 2; ++b)
            if (isPeak (b))
                peaks[(size_t) peakCount++] = b;
        // Inside, without a branch on the noisy comparisons: each bin is written, and counted when a peak.
        const double* m = mag.data();
        for (int b = 2; b < bins - 2; ++b)
        {
            const double v = m[b];
            // The count can never exceed the number of bins already passed, so this write stays
            // inside the list.
            peaks[(size_t) peakCount] = b;
            peakCount += (int) ((v > 0.0) & (v > m[b - 1]) & (v > m[b - 2]) & (v >= m[b + 1]) & (v >= m[b + 2]));
        }
        for (int b = bins - 2; b < bins; ++b)
            if (isPeak (b))
                peaks[(size_t) peakCount++] = b;
        if (peakCount == 0)
        {
            std::fill (outKind.begin(), outKind.end(), (uint8_t) 1);
        }
        else
        {
            for (int i = 0; i < peakCount; ++i)
            {
                const auto p = (size_t) peaks[(size_t) i];
                // Close to a mark, a peak that grew more than fourfold since the last frame, say
                // from 1 to 5, is a new sound: it takes the source phase instead of continuing the
                // old one.
                const bool advance = ! mark.found || unitSpeed || ! (mag[p] > 4.0 * prevMag[p]);
                // The last frame's source phase: kept when that frame worked it out for a peak.
                const double last = ! advance ? 0.0 : phaseMadeIn[p] == syntheses ? phase[p] : phaseAt (p);
                phase[p] = std::atan2 (sumIm[p], sumRe[p]);
                phaseMadeIn[p] = syntheses + 1;
                if (advance)
                {
                    const double omega = twoPi * (double) p / size;
                    // The deviation from the bin's centre frequency gives the true one. For p = 4
                    // and diff = 512 the expected advance is pi; a measured 1.1 pi leaves delta =
                    // 0.1 pi, so over a hop of 1024 the output advances 0.2 pi + 2 pi.
                    const double delta = wrapPhase (phase[p] - last - omega * (double) diff);
                    // The same answer as outPhaseAt, reusing `last`. It depends on the previous
                    // frame's outKind and outValue, so the loop that rewrites them must come after
                    // all the peaks.
                    const double lastOut = outKind[p] == 0 ? outValue[p]
                                         : outKind[p] == 1 ? last
                                                           : wrapPhase (outValue[p] + last - outRef[p]);
                    peakOut[p] = wrapPhase (lastOut + (delta / (double) diff + omega) * hop);
                }
                else
                {
                    peakOut[p] = phase[p];
                }
            }
            // Every bin of a peak's region turns by the peak's own angle (outPhase - phase), so the
            // rotation of step 7 needs one cosine and sine per peak, not per bin.
            int region = -1;
            double cs = 1.0, sn = 0.0;
            for (int b = 0; b < bins; ++b)
            {
                // Regions meet halfway between peaks: for peaks at 10 and 15 the limit is 12, so
                // bin 13 is the first to follow the second peak.
                const int owner = (region + 1 < peakCount && (region < 0 || b > (peaks[(size_t) region] + peaks[(size_t) region + 1]) / 2))
                                    ? region + 1 : region;
                const auto p = (size_t) peaks[(size_t) owner];
                if (owner != region)
                {
                    region = owner;
                    const double turn = peakOut[p] - phase[p];
                    cs = std::cos (turn);
                    sn = std::sin (turn);
                }
                const auto bi = (size_t) b;
                outKind[bi] = bi == p ? 0 : 2;
                outValue[bi] = peakOut[p];
                outRef[bi] = phase[p];
                // Bins 0 and 2048 are real for a real signal and would not stay so if turned.
                if (b >= 1 && b < size / 2)
                {
                    // Both channels' bin turned by the angle whose cosine and sine these are.
                    const double lr = specL[2 * bi], li = specL[2 * bi + 1], rr = specR[2 * bi], ri = specR[2 * bi + 1];
                    specL[2 * bi] = lr * cs - li * sn;
                    specL[2 * bi + 1] = lr * sn + li * cs;
                    specR[2 * bi] = rr * cs - ri * sn;
                    specR[2 * bi + 1] = rr * sn + ri * cs;
                }
            }
        }
    }

    // 6. State for the next frame.
    ++syntheses;
    std::swap (mag, prevMag);
    std::swap (sumRe, lastRe);
    std::swap (sumIm, lastIm);
    lastCentre = c;
    fresh = false;
    lastMark = (! mark.found || unitSpeed) ? -1 : mark.index;

    // 7. Resynthesis: both channels were turned in step 5 (reset frames keep the source phases);
    // pack them into one spectrum, one inverse transform.
    for (int m = 0; m < bins; ++m)
    {
        const auto mi = (size_t) m;
        const double lr = specL[2 * mi], li = specL[2 * mi + 1], rr = specR[2 * mi], ri = specR[2 * mi + 1];
        // Z[m] = L + iR; Z[N - m] = conj(L) + i conj(R).
        spectrum[2 * mi] = lr - ri;
        spectrum[2 * mi + 1] = li + rr;
        if (m >= 1 && m < size / 2)
        {
            const auto ni = (size_t) (size - m);
            spectrum[2 * ni] = lr + ri;
            spectrum[2 * ni + 1] = -li + rr;
        }
    }
    fftInterleaved (spectrum, frame, size, true);

    // 8. Overlap-add: 6144 = 4096 x 1.5, the sum of squared Hann windows at four-fold overlap.
    const auto start = (int64_t) a - 2048;
    static_assert ((ringSize & (ringSize - 1)) == 0, "the ring is indexed with a mask");
    const auto* sw = synthesisWindow.data();
    // Skips the part of the window before readFrom: after a reset at 0, frame -1 starts at -3072
    // and adds only its last 1024 samples.
    for (int j = std::max (0, (int) std::min<int64_t> (size, readFrom - start)); j < size; ++j)
    {
        const auto cell = (size_t) ((start + j) & (ringSize - 1));
        ringL[cell] += sw[j] * frame[2 * j];
        ringR[cell] += sw[j] * frame[2 * j + 1];
    }
}
}
