/*
 * Plays materials through the whole chain: a clock turns output positions into loop positions, a
 * MaterialPlayer renders its material at the clock's speed, and a CrossfadePlayer calls it and
 * blends when the sound changes. At the recorded tempo the material player reads the stem directly
 * (mode 0); at 90 BPM it runs voices and stretch instead (mode 1). The faders are given raw
 * pointers, so a player must live as long as a fader uses it. The last test covers the timing of
 * pattern events instead.
 */
#include "Standalone/SoundTestKit.h"
#include "Standalone/TestSoundPlayers.h"

#include <gtest/gtest.h>

using namespace SoundTestKit;

namespace
{
    // Each material is built once and then shared, as const, by later callers. The part cache is
    // local: the material's shared pointers keep the stems they need.
    std::shared_ptr<const Tempo::Material> material (const std::string& id)
    {
        static std::map<std::string, std::shared_ptr<const Tempo::Material>> made;
        if (auto it = made.find (id); it != made.end())
            return it->second;
        Tempo::PartCache parts;
        Tempo::ConstStemMap map;
        for (const auto& name : Tempo::stemsFor (id))
            map[name] = stem (name);
        return made[id] = Tempo::build (id, map, rate, parts);
    }

    std::shared_ptr<const Tempo::Material> toneMaterial (double hz, int length, double sampleRate)
    {
        Tempo::PartCache parts;
        return Tempo::build ("tone", { { "tone", sine (hz, length, sampleRate) } }, sampleRate, parts);
    }

    /** Renders `count` samples from `from` in blocks of `block` through a crossfade player. */
    std::vector<float> play (Tempo::CrossfadePlayer& player, Tempo::Clock& clock, int64_t from, int count, int block,
                             std::vector<float>* right = nullptr)
    {
        std::vector<float> left ((size_t) count), r ((size_t) count);
        for (int done = 0; done < count; done += block)
        {
            const int n = std::min (block, count - done);
            EXPECT_TRUE (player.render (left.data(), r.data(), done, n, from + done, clock));
        }
        if (right != nullptr)
            *right = r;
        return left;
    }

    // Takes 16384 samples from start, which the signal must hold, through a Hann window so that a
    // tone between two bins leaks little, and returns the centre of the strongest bin. At 44100 Hz
    // bins are 2.69 Hz apart: 1000 Hz lies between bins 371 (998.6) and 372 (1001.3), hence a
    // tolerance of a few Hz.
    double peakFrequency (const std::vector<float>& signal, size_t start, double sampleRate)
    {
        const int n = 16384;
        std::vector<double> values (2 * (size_t) n);
        const double* re = values.data();
        const double* im = values.data() + n;
        for (int j = 0; j < n; ++j)
            values[(size_t) j] = signal[start + (size_t) j] * (0.5 - 0.5 * std::cos (2.0 * M_PI * j / n));
        Tempo::fft (values.data(), n, false);
        int best = 1;
        for (int k = 1; k < n / 2; ++k)
            if (std::hypot (re[k], im[k]) > std::hypot (re[best], im[best]))
                best = k;
        return best * sampleRate / n;
    }
}

TEST (TestSoundPlayers, ClockKeepsTheLoopPositionAcrossATempoChange)
{
    Tempo::Clock clock (48000.0, 120.0, 32, 0);
    EXPECT_EQ (clock.frames, 768000);
    EXPECT_EQ (clock.framesPerBeat, 24000.0);
    clock.setTempo (90.0, 48000.0);
    EXPECT_EQ (clock.speed, 0.75);
    EXPECT_EQ (clock.position (48000.0), 48000.0);
    EXPECT_EQ (clock.position (48000.0 + 4000.0), 51000.0);
    EXPECT_EQ (clock.generation, 0);
    // reset moves the position and raises the generation but keeps the speed, so 100 samples later
    // the loop is at 75.
    clock.reset (0.0, 0.0);
    EXPECT_EQ (clock.generation, 1);
    EXPECT_EQ (clock.position (100.0), 75.0);
}

TEST (TestSoundPlayers, AtTheRecordedTempoTheLoopPlaysSampleForSample)
{
    const auto mix = material ("full-mix");
    ASSERT_NE (mix, nullptr);
    Tempo::Clock clock (rate, 120.0, 32, 0);
    Tempo::MaterialPlayer player (mix);
    Tempo::CrossfadePlayer fader (rate);
    fader.setPlayer (&player, false);
    std::vector<float> right;
    // Across the loop's end.
    const int64_t from = frames - 30000;
    // The block length does not divide the 30000 samples before the loop's end, so the wrap falls
    // 12 samples into the 69th block.
    const auto left = play (fader, clock, from, 60000, 441, &right);
    for (int i = 0; i < 60000; ++i)
    {
        const auto j = (size_t) ((from + i) % frames);
        ASSERT_EQ (left[(size_t) i], mix->stem->left[j]) << i;
        ASSERT_EQ (right[(size_t) i], mix->stem->right[j]) << i;
    }
    EXPECT_EQ (player.mode, 0);
}

TEST (TestSoundPlayers, AtNinetyBpmHitsFallAtFourThirdsTheSpacing)
{
    Tempo::Clock clock (rate, 120.0, 32, 0);
    clock.setTempo (90.0, 0.0);
    Tempo::MaterialPlayer player (material ("kick"));
    Tempo::CrossfadePlayer fader (rate);
    fader.setPlayer (&player, false);
    const int count = (int) (8 * beat / 0.75);
    const auto out = play (fader, clock, 0, count, 512);
    EXPECT_EQ (player.mode, 1);

    Tempo::Stem heard;
    heard.left = out;
    heard.right = out;
    // Away from the rendered buffer's ends, the kicks of beats 2, 4, 6 and 7.5 sound at 4/3 their times.
    std::vector<int32_t> found;
    for (const auto f : Tempo::onsets (heard, rate))
        if (f > 1000 && f < count - 2000)
            found.push_back (f);
    const std::vector<double> expected { 2 * beat / 0.75, 4 * beat / 0.75, 6 * beat / 0.75, 7.5 * beat / 0.75 };
    ASSERT_EQ (found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_LE (std::abs (found[i] - expected[i]), 64.0 + 128.0) << i;
    // Each hit is played at its recorded speed: the same samples as the source, shifted.
    const auto& kick = material ("kick")->stem->left;
    const auto onset = (int64_t) material ("kick")->voices[0].onsets[1];
    bool matched = false;
    // Detected onsets are exact only to a block, so nearby shifts are tried until one matches.
    // Each try starts as matched and fails at the first sample that differs; the first 200 samples
    // after the onset are left out.
    for (int64_t shift = found[0] - onset - 256; shift <= found[0] - onset + 256 && ! matched; ++shift)
    {
        matched = true;
        for (int64_t j = 200; j < 2000 && matched; ++j)
            matched = std::abs (out[(size_t) (shift + onset + j)] - kick[(size_t) (onset + j)]) < 1e-6;
    }
    EXPECT_TRUE (matched);
}

TEST (TestSoundPlayers, AtNinetyBpmTheStretchKeepsThePitch)
{
    const auto tone = toneMaterial (1000.0, 4 * 44100, rate);
    ASSERT_EQ (tone->kind, "stretch");
    Tempo::Clock clock (rate, 120.0, 32, 0);
    clock.setTempo (90.0, 0.0);
    Tempo::MaterialPlayer player (tone);
    Tempo::CrossfadePlayer fader (rate);
    fader.setPlayer (&player, false);
    const auto out = play (fader, clock, 0, 40000, 128);
    // Changing the speed by resampling would give 750 Hz. The window starts at 16000 to leave out
    // the start and ends at 32384, inside the 40000 rendered.
    EXPECT_NEAR (peakFrequency (out, 16000, rate), 1000.0, 3.0);
    double energy = 0.0;
    for (size_t j = 16000; j < 32000; ++j)
        energy += out[j] * out[j];
    EXPECT_GT (energy / 16000.0, 0.05);
}

TEST (TestSoundPlayers, BackAtTheRecordedTempoTheDirectLoopReturns)
{
    const auto mix = material ("full-mix");
    Tempo::Clock clock (rate, 120.0, 32, 0);
    Tempo::MaterialPlayer player (mix);
    Tempo::CrossfadePlayer fader (rate);
    fader.setPlayer (&player, false);

    clock.setTempo (90.0, 0.0);
    const int block = 256;
    std::vector<float> left (block), right (block);
    int64_t x = 0;
    for (; x < 3 * beat; x += block)
        fader.render (left.data(), right.data(), 0, block, x, clock);
    EXPECT_EQ (player.mode, 1);

    clock.setTempo (120.0, (double) x);
    int64_t settledAt = -1;
    for (int64_t end = x + 6 * beat; x < end; x += block)
    {
        fader.render (left.data(), right.data(), 0, block, x, clock);
        if (player.mode == 0 && settledAt < 0)
            settledAt = x;
        // The mode may change partway through a block, so comparison starts with the block after
        // the one that first reports mode 0.
        if (settledAt >= 0 && x >= settledAt + block)
        {
            for (int i = 0; i < block; ++i)
            {
                // The loop position differs from the output position because of the time spent at
                // 0.75: after 1024 samples at that speed the loop is at 768. It is rounded to the
                // nearest whole sample.
                const auto j = (size_t) (((int64_t) std::floor (clock.position ((double) (x + i)) + 0.5)) % frames);
                ASSERT_EQ (left[(size_t) i], mix->stem->left[j]) << x + i;
                ASSERT_EQ (right[(size_t) i], mix->stem->right[j]) << x + i;
            }
        }
    }
    EXPECT_GE (settledAt, 0);
    EXPECT_TRUE (player.stretch->unitMode);
}

TEST (TestSoundPlayers, OneLongBlockEqualsManyShortOnes)
{
    // The stretch rings hold 16384 samples: a long device block is played in pieces.
    const auto mix = material ("full-mix");
    Tempo::Clock clock (rate, 120.0, 32, 0);
    clock.setTempo (90.0, 0.0);
    Tempo::MaterialPlayer a (mix), b (mix);
    Tempo::CrossfadePlayer fa (rate), fb (rate);
    fa.setPlayer (&a, false);
    fb.setPlayer (&b, false);
    std::vector<float> rightA, rightB;
    const auto longBlock = play (fa, clock, 1000, 20000, 20000, &rightA);
    const auto shortBlocks = play (fb, clock, 1000, 20000, 500, &rightB);
    for (size_t i = 0; i < longBlock.size(); ++i)
    {
        ASSERT_NEAR (longBlock[i], shortBlocks[i], 1e-6) << i;
        ASSERT_NEAR (rightA[i], rightB[i], 1e-6) << i;
    }
    // The work buffers hold 4096 samples and do not grow to the block; 20000 samples therefore
    // need at least five pieces.
    EXPECT_EQ (a.processedL.size(), 4096u);
    EXPECT_EQ (fa.workL.size(), 4096u);
}

TEST (TestSoundPlayers, SwitchingSoundsFadesOverFortyMilliseconds)
{
    const auto low = toneMaterial (200.0, 48000, 48000.0);
    const auto high = toneMaterial (3000.0, 48000, 48000.0);
    Tempo::Clock clock (48000.0, 120.0, 32, 0);
    Tempo::MaterialPlayer a (low), b (high);
    Tempo::CrossfadePlayer fader (48000.0);
    EXPECT_EQ (fader.fadeLength, 1920);
    std::vector<float> l (1000), r (1000);
    EXPECT_FALSE (fader.render (l.data(), r.data(), 0, 1000, 0, clock));

    fader.setPlayer (&a, false);
    fader.render (l.data(), r.data(), 0, 1000, 0, clock);
    fader.setPlayer (&b, true);
    EXPECT_EQ (fader.fading, &a);
    EXPECT_EQ (fader.fadeLeft, 1920);
    // -1 matches no clock generation, as they count up from 0, so the new player is sure to see a
    // change on its first block.
    EXPECT_EQ (b.lastGeneration, -1);
    fader.render (l.data(), r.data(), 0, 1000, 1000, clock);
    // The first faded sample is all of the old sound.
    EXPECT_NEAR (l[0], (float) low->stem->left[1000], 1e-6);
    // 1920 - 1000 = 920 samples of fade are left, and they end inside the next block, so its last
    // sample is past the fade.
    EXPECT_EQ (fader.fadeLeft, 920);
    fader.render (l.data(), r.data(), 0, 1000, 2000, clock);
    EXPECT_EQ (fader.fading, nullptr);
    // After the fade only the new sound plays.
    EXPECT_NEAR (l[999], (float) high->stem->left[2999], 1e-6);

    fader.setPlayer (&b, true);  // already current: nothing happens
    EXPECT_EQ (fader.fading, nullptr);
    fader.setPlayer (&a, false);  // no fade asked (stopped, or the sidechain)
    EXPECT_EQ (fader.fading, nullptr);
    EXPECT_EQ (fader.fadeLeft, 0);
    fader.clear();
    EXPECT_FALSE (fader.render (l.data(), r.data(), 0, 1000, 0, clock));
}

TEST (TestSoundPlayers, TwoOnsetsAtOnePositionSoundOnce)
{
    auto s = sine (500.0, 48000, 48000.0);
    const auto voice = Tempo::makeVoice (s, 1.0, { 1000, 1000 });
    Tempo::VoicePlayer player (voice, 48000);
    player.trigger (0, 900.0, 1.0);
    EXPECT_TRUE (player.active);
    // The first sound has not risen yet when the second trigger moves it to the fading list, so it
    // fades from gain 0 and adds nothing.
    player.trigger (1, 900.0, 1.0);
    ASSERT_EQ (player.fadingCount, 1);
    EXPECT_EQ (player.fading[0].startGain, 0.0);
    EXPECT_TRUE (player.active);
    EXPECT_TRUE (player.unitSpeed);
    // Onset numbers go on through the loops, two per 48000 samples here: 2 is the first onset one
    // loop later, 1000 + 48000, and -1 the second one loop earlier, 1000 - 48000.
    EXPECT_EQ (player.onsetTime (2), 49000);
    EXPECT_EQ (player.onsetTime (-1), -47000);
}

TEST (TestSoundPlayers, PatternEventsWrapTheirNoteOffs)
{
    SoundLibrary::Pattern pattern { "p", { { 30.0, 4.0, 60, 100 }, { 2.0, 1.0, 62, 90 } } };
    const PatternEvents events (pattern, 32.0);
    ASSERT_EQ (events.events.size(), 4u);
    // This is the end of the first note: 30 + 4 = 34, less the loop of 32. Status 128 is a MIDI
    // note-off and 144 a note-on.
    EXPECT_EQ (events.events[1].beat, 2.0);
    EXPECT_EQ (events.events[1].status, 128);
    EXPECT_EQ (events.events[1].velocity, 0);

    std::vector<PatternEvents::Occurrence> out;
    // The range crosses the loop's end, so events from both passes appear: beat 30 stays 30, and
    // beat 2 becomes 34. The result is not in order of beat.
    events.collect (32.0, 28.0, 36.0, out);
    // Note-offs first (60 at beat 34, 62 at 35), then the rest (60 on at 30, 62 on at 34).
    ASSERT_EQ (out.size(), 4u);
    EXPECT_EQ (out[0].event->status, 128);
    EXPECT_EQ (out[0].event->note, 60);
    EXPECT_EQ (out[0].beat, 34.0);
    EXPECT_EQ (out[1].event->status, 128);
    EXPECT_EQ (out[1].beat, 35.0);
    EXPECT_EQ (out[2].event->note, 60);
    EXPECT_EQ (out[2].beat, 30.0);
    EXPECT_EQ (out[3].event->note, 62);
    EXPECT_EQ (out[3].event->status, 144);
    EXPECT_EQ (out[3].beat, 34.0);

    // Three loops of 4 events. A result of 12, not 16, shows that collect empties the list first.
    events.collect (32.0, 0.0, 96.0, out);
    EXPECT_EQ (out.size(), 12u);
    events.collect (32.0, 5.0, 5.0, out);
    EXPECT_TRUE (out.empty());
    events.collect (32.0, 34.0, 34.5, out);
    ASSERT_EQ (out.size(), 2u);
    EXPECT_EQ (out[0].event->status, 128);
}
