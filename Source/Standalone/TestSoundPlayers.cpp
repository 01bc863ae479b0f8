/*
 * Plays a prepared loop at a variable tempo and crossfades between two loops; it also lists the
 * note events that fall in a beat range. A `Clock` maps output samples to loop positions. While it
 * runs at speed 1, `MaterialPlayer` copies the stem directly; otherwise it sums re-triggered
 * voices and the stretched part, blending 64 samples at each switch. `CrossfadePlayer` drives up
 * to two such players and writes their sum as float. The players add into buffers that the caller
 * has cleared, and expect consecutive positions: a jump in position or a new clock generation
 * makes them realign.
 */
#include "Standalone/TestSoundPlayers.h"

#include <algorithm>
#include <cmath>

namespace Tempo
{
namespace
{
    int64_t nearest (double v)
    {
        // Halves round upward for negative values too: 2.5 gives 3 and -1.5 gives -1.
        return (int64_t) std::floor (v + 0.5);
    }
}

// ---------------------------------------------------------------------------------------------
Clock::Clock (double r, double b, int32_t bt, int32_t f)
    : rate (r), bpm (b), beats (bt),
      frames (f != 0 ? f : (int32_t) std::llround ((double) bt * 60.0 / b * r)),
      framesPerBeat ((double) frames / (double) bt),
      tempo (b)
{
}

void Clock::reset (double newOrigin, double newOffset)
{
    // A changed generation makes each `MaterialPlayer` realign at its next chunk, without a blend.
    ++generation;
    origin = newOrigin;
    offset = newOffset;
}

void Clock::setTempo (double newTempo, double at)
{
    tempo = newTempo;
    // Must be taken before speed and origin change, so that the position at `at` still follows the
    // old tempo and the loop does not jump. The generation stays as it is, so sounding voices
    // carry on.
    offset = position (at);
    speed = newTempo / bpm;
    origin = at;
}

// ---------------------------------------------------------------------------------------------
VoicePlayer::VoicePlayer (const Voice& v, int64_t frames)
    : voice (&v), loopFrames (std::max<int64_t> (1, std::min<int64_t> (frames, v.stem->size()))),
      onsetCount ((int64_t) v.onsets.size())
{
}

// Accepts any k, negative too: with 4 onsets, k = -1 is the last onset minus one loop length.
// Without onsets the result is a time too far off to be reached, divided by 4 to leave headroom
// for arithmetic.
int64_t VoicePlayer::onsetTime (int64_t k) const
{
    if (onsetCount == 0)
        return std::numeric_limits<int64_t>::max() / 4;
    return floorDiv (k, onsetCount) * loopFrames + voice->onsets[(size_t) wrapIndex (k, onsetCount)];
}

double VoicePlayer::releaseOf (int64_t pos) const
{
    // Gain is 1 up to end + 1, 0.5 at end + 33 and 0 from end + 65 on.
    const auto r = pos - end - 1;
    if (r <= 0)
        return 1.0;
    if (r < 64)
        return 1.0 - (double) r / 64.0;
    return 0.0;
}

// Starts the grain of onset k ahead of its attack and hands the one still sounding to the fade
// list.
void VoicePlayer::trigger (int64_t k, double pos, double speed)
{
    if (active)
    {
        if (fadingCount >= 2)
        {
            // The oldest fading grain is dropped to make room, which keeps the list at two entries
            // and in order of age.
            std::move (fading + 1, fading + fadingCount, fading);
            --fadingCount;
        }
        // The fade starts from the gain the grain has now, so one cut off during its own attack or
        // release does not jump in level.
        fading[fadingCount++] = { readPos, 0, std::min ((double) age / 64.0, 1.0) * releaseOf (readPos) };
        active = false;
    }
    const auto e = onsetTime (k);
    // d is the number of output samples until the clock reaches the onset. Grains read one stem
    // sample per output sample, so starting d before the onset puts the attack on time: onset
    // 1000, position 808 and speed 1.5 give d = 128 and a start at 872.
    const auto d = nearest (((double) e - pos) / speed);
    const auto h = onsetTime (k + 1) - 128;
    // Skipped when the release would already be over at the start position; the voice then stays
    // silent until the next onset.
    if (h + 65 >= e - d)
    {
        readPos = e - d;
        age = 0;
        end = h;
        active = true;
    }
    unitSpeed = speed == 1.0;
}

void VoicePlayer::render (double* left, double* right, int n, double pos0, double speed)
{
    // Only a trigger at speed 1 sets the flag again, because a grain started at another speed is
    // not aligned with the direct copy.
    if (speed != 1.0)
        unitSpeed = false;
    if (onsetCount == 0)
        return;
    const auto& stem = *voice->stem;
    const double gain = voice->gain;
    // Measured in loop positions, so the lead is about 128 output samples at any speed.
    const double lookahead = 128.0 * speed;
    for (int i = 0; i < n; ++i)
    {
        const double m = pos0 + (double) i * speed;
        while ((double) onsetTime (nextOnset) - lookahead <= m)
        {
            trigger (nextOnset, m, speed);
            ++nextOnset;
        }
        if (active)
        {
            // The read position moves by one sample whatever the speed, so tempo changes the
            // spacing of the hits but not their pitch.
            const auto index = (size_t) wrapIndex (readPos, loopFrames);
            const double g = std::min ((double) age / 64.0, 1.0) * releaseOf (readPos) * gain;
            left[i] += stem.left[index] * g;
            right[i] += stem.right[index] * g;
            const auto old = readPos;
            ++readPos;
            ++age;
            if (old - end + 1 > 64)
                active = false;
        }
        for (int f = 0; f < fadingCount; ++f)
        {
            auto& grain = fading[f];
            const auto index = (size_t) wrapIndex (grain.readPos, loopFrames);
            const double g = (1.0 - grain.age / 64.0) * grain.startGain * gain;
            left[i] += stem.left[index] * g;
            right[i] += stem.right[index] * g;
            ++grain.readPos;
            ++grain.age;
        }
        // Grains are appended in order of age and age together, so checking the front one is
        // enough.
        while (fadingCount > 0 && fading[0].age >= 64)
        {
            std::move (fading + 1, fading + fadingCount, fading);
            --fadingCount;
        }
    }
}

// ---------------------------------------------------------------------------------------------
MaterialPlayer::MaterialPlayer (std::shared_ptr<const Material> m)
    : material (std::move (m)),
      processedL (maxChunk), processedR (maxChunk), directL (maxChunk), directR (maxChunk)
{
    // Each `VoicePlayer` keeps a pointer into the material, which the shared pointer held here
    // keeps alive.
    for (const auto& voice : material->voices)
        voices.push_back (std::make_unique<VoicePlayer> (voice, material->frames));
    if (material->stretch != nullptr)
        stretch = std::make_unique<StretchPlayer> (*material->stretch, material->frames);
}

void MaterialPlayer::render (double* left, double* right, int n, int64_t x, const Clock& clock, double g0, double g1)
{
    // Pieces of at most 4096 samples: the work buffers never grow on the audio thread.
    for (int done = 0; done < n;)
    {
        const int count = std::min (n - done, maxChunk);
        // Each piece gets its share of the gain ramp: 0 to 1 over 8192 samples becomes 0 to 0.5,
        // then 0.5 to 1.
        const double a = g0 + (g1 - g0) * (double) done / (double) n;
        const double b = g0 + (g1 - g0) * (double) (done + count) / (double) n;
        renderChunk (left + done, right + done, count, x + done, clock, a, b);
        done += count;
    }
}

// True once each voice has been triggered at speed 1 and the stretch has run at unit speed since x
// or earlier; until then the processed sound may differ from the direct copy.
bool MaterialPlayer::settledAtUnitSpeed (int64_t x) const
{
    for (const auto& voice : voices)
        if (! voice->unitSpeed)
            return false;
    return stretch == nullptr || (std::isfinite (stretch->unitSince) && stretch->unitSince <= (double) x);
}

void MaterialPlayer::renderChunk (double* left, double* right, int n, int64_t x, const Clock& clock, double g0, double g1)
{
    const auto frames = material->frames;
    if (frames < 1 || material->stem == nullptr)
        return;
    const double speed = clock.speed;
    std::fill (processedL.begin(), processedL.begin() + n, 0.0);
    std::fill (processedR.begin(), processedR.begin() + n, 0.0);

    // A gap or jump in the output position is treated like a clock reset.
    if (x != expected)
        lastGeneration = -1;
    expected = x + n;
    if (lastGeneration != clock.generation)
    {
        lastGeneration = clock.generation;
        modeFade = 0;
        mode = speed != 1.0 ? 1 : 0;
        readPos = nearest (clock.position ((double) x));
        if (mode == 1)
            reposition (x, clock);
    }

    if (mode == 0 && speed != 1.0)
    {
        mode = 1;
        modeFade = 64;
        reposition (x, clock);
    }
    else if (mode == 1 && speed == 1.0 && settledAtUnitSpeed (x))
    {
        mode = 0;
        modeFade = 64;
        // Recomputed because `readPos` advanced one per sample during processed playback, whatever
        // the speed was.
        readPos = nearest (clock.position ((double) x));
    }

    // Both versions are rendered while a blend is running, which may span several chunks if they
    // are shorter than 64 samples.
    if (mode == 0 || modeFade > 0)
    {
        const auto& stem = *material->stem;
        for (int i = 0; i < n; ++i)
        {
            const auto index = (size_t) wrapIndex (readPos + i, frames);
            directL[(size_t) i] = stem.left[index];
            directR[(size_t) i] = stem.right[index];
        }
    }
    readPos += n;

    if (mode == 1 || modeFade > 0)
    {
        const double pos = clock.position ((double) x);
        for (auto& voice : voices)
            voice->render (processedL.data(), processedR.data(), n, pos, speed);
        if (stretch != nullptr)
            stretch->render (processedL.data(), processedR.data(), n, x, clock, 1.0);
    }

    const auto* curL = mode == 0 ? directL.data() : processedL.data();
    const auto* curR = mode == 0 ? directR.data() : processedR.data();
    const auto* oldL = mode == 0 ? processedL.data() : directL.data();
    const auto* oldR = mode == 0 ? processedR.data() : directR.data();
    for (int i = 0; i < n; ++i)
    {
        const double t = n < 2 ? g0 : g0 + (g1 - g0) * (double) i / (double) n;
        double l = curL[i], r = curR[i];
        if (modeFade > 0)
        {
            // Weight of the outgoing version: 1 on the first sample of the blend, 1/64 on the
            // last.
            const double g = modeFade / 64.0;
            l = (1.0 - g) * l + g * oldL[i];
            r = (1.0 - g) * r + g * oldR[i];
            --modeFade;
        }
        left[i] += l * t;
        right[i] += r * t;
    }
}

// Restarts the voices and the stretch at the clock's position for x, discarding grains in
// progress.
void MaterialPlayer::reposition (int64_t x, const Clock& clock)
{
    const double speed = clock.speed;
    const double c = clock.position ((double) x);
    for (auto& voice : voices)
    {
        if (voice->onsetCount == 0)
            continue;
        const double h = 128.0 * speed;
        // Begins at the last onset of the previous loop and steps forward to the latest one whose
        // lead has begun. With onsets 0 and 24000 in a loop of 48000, c = 60000 and speed 1, l
        // goes from 1 to 2, the onset at 48000.
        auto l = voice->onsetCount * (int64_t) std::floor (c / (double) voice->loopFrames) - 1;
        while ((double) voice->onsetTime (l + 1) - h <= c)
            ++l;
        // Cleared before the trigger, which would otherwise move the old grain to the fade list.
        voice->active = false;
        voice->fadingCount = 0;
        voice->trigger (l, c, speed);
        voice->nextOnset = l + 1;
    }
    if (stretch != nullptr)
        stretch->reset (x, speed);
}

// ---------------------------------------------------------------------------------------------
CrossfadePlayer::CrossfadePlayer (double rate)
    : fadeLength ((int32_t) std::llround (rate * 0.04)),
      workL (MaterialPlayer::maxChunk), workR (MaterialPlayer::maxChunk),
      work2L (MaterialPlayer::maxChunk), work2R (MaterialPlayer::maxChunk)
{
}

void CrossfadePlayer::setPlayer (MaterialPlayer* player, bool fade)
{
    // Choosing the current player again leaves it, and any running fade, undisturbed.
    if (player != nullptr && player == current)
        return;
    // The outgoing player is still rendered during the fade, so it must stay alive until then. A
    // null player with fade set fades to silence.
    if (fade && current != nullptr)
    {
        fading = current;
        fadeLeft = fadeLength;
    }
    else
    {
        fading = nullptr;
        fadeLeft = 0;
    }
    current = player;
    if (current != nullptr)
        current->lastGeneration = -1;
}

void CrossfadePlayer::clear()
{
    current = nullptr;
    fading = nullptr;
    fadeLeft = 0;
}

// Overwrites the output range; with no player it returns false and leaves the buffers untouched.
bool CrossfadePlayer::render (float* left, float* right, int start, int count, int64_t position, const Clock& clock)
{
    if (current == nullptr && fading == nullptr)
        return false;
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, MaterialPlayer::maxChunk);
        renderChunk (left + start + done, right + start + done, n, position + done, clock);
        done += n;
    }
    return true;
}

void CrossfadePlayer::renderChunk (float* left, float* right, int count, int64_t position, const Clock& clock)
{
    std::fill (workL.begin(), workL.begin() + count, 0.0);
    std::fill (workR.begin(), workR.begin() + count, 0.0);
    if (fading != nullptr && fadeLeft > 0)
    {
        const int g = fadeLeft;
        const int n = std::min (g, count);
        const double h = fadeLength;
        if (current != nullptr)
        {
            // The two gains add up to 1: with a fade of 1920 and 480 samples per chunk, the first
            // chunk goes from 0 to 0.25 here and from 1 to 0.75 for the outgoing player.
            current->render (workL.data(), workR.data(), n, position, clock, 1.0 - g / h, 1.0 - (g - n) / h);
            if (n < count)
            {
                std::fill (work2L.begin(), work2L.begin() + (count - n), 0.0);
                std::fill (work2R.begin(), work2R.begin() + (count - n), 0.0);
                // The fade ends inside this chunk, so the remainder plays at full gain. Passing
                // position + n keeps the positions consecutive, which avoids a realignment.
                current->render (work2L.data(), work2R.data(), count - n, position + n, clock, 1.0, 1.0);
                for (int i = 0; i < count - n; ++i)
                {
                    workL[(size_t) (n + i)] += work2L[(size_t) i];
                    workR[(size_t) (n + i)] += work2R[(size_t) i];
                }
            }
        }
        fading->render (workL.data(), workR.data(), n, position, clock, g / h, (g - n) / h);
        fadeLeft -= n;
        if (fadeLeft <= 0)
            fading = nullptr;
    }
    else if (current != nullptr)
    {
        fading = nullptr;
        current->render (workL.data(), workR.data(), count, position, clock, 1.0, 1.0);
    }
    for (int i = 0; i < count; ++i)
    {
        left[i] = (float) workL[(size_t) i];
        right[i] = (float) workR[(size_t) i];
    }
}
}

// ---------------------------------------------------------------------------------------------
PatternEvents::PatternEvents (const SoundLibrary::Pattern& pattern, double loopBeats)
    : beats (loopBeats), name (pattern.name)
{
    for (const auto& note : pattern.notes)
    {
        events.push_back ({ note.t, 144, note.n, note.v });
        // A note running past the loop end gets its off wrapped to the start: in 4 beats, t = 3.5
        // and d = 1 give 0.5.
        events.push_back ({ std::fmod (note.t + note.d, beats), 128, note.n, 0 });
    }
}

// Lists the repeats of each event in [from, to), so adjoining ranges neither miss nor repeat one.
// The results point into `events` and are not sorted by time.
void PatternEvents::collect (double period, double from, double to, std::vector<Occurrence>& out) const
{
    out.clear();
    if (! (from < to) || ! (period > 0.0))
        return;
    // Offs come first, so a note ending where the same note starts again does not cut off the new
    // one.
    for (const bool offs : { true, false })
    {
        for (const auto& event : events)
        {
            if (((event.status & 0xF0) == 0x80) != offs)
                continue;
            // First repeat at or after from: beat 0.5, period 4 and from 8 give 8.5. The check
            // below catches a result rounded to just under from.
            double g = std::ceil ((from - event.beat) / period) * period + event.beat;
            if (g < from)
                g += period;
            for (; g < to; g += period)
                out.push_back ({ &event, g });
        }
    }
}
