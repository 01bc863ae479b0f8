/*
 * Drives a StretchPlayer on its own, without the material and crossfade players around it. Each
 * test builds a stretch from a stem, sets a clock to a tempo and resets the player to a start
 * position and speed before the first block. From there it either renders blocks at consecutive
 * positions or synthesizes frames one by one, and compares the audio or the player's phases, marks
 * and unit-speed state.
 */
#include "Standalone/SoundTestKit.h"
#include "Standalone/TestSoundPlayers.h"

#include <gtest/gtest.h>

using namespace SoundTestKit;

namespace
{
    std::unique_ptr<Tempo::Stretch> stretchOf (std::shared_ptr<const Tempo::Stem> stem, double sampleRate)
    {
        return Tempo::makeStretch (sampleRate, std::move (stem));
    }

    // Block starts follow on from `from`, and the last block is cut to fit: 30000 samples in
    // blocks of 128 are 234 full blocks and one of 48.
    std::vector<double> render (Tempo::StretchPlayer& player, const Tempo::Clock& clock, int64_t from, int count, int block,
                                std::vector<double>* right = nullptr)
    {
        std::vector<double> l ((size_t) count, 0.0), r ((size_t) count, 0.0);
        for (int done = 0; done < count; done += block)
            player.render (l.data() + done, r.data() + done, std::min (block, count - done), from + done, clock, 1.0);
        if (right != nullptr)
            *right = r;
        return l;
    }
}

TEST (StretchPlayer, AtUnitSpeedTheOutputEqualsTheSource)
{
    // The rest of the mix (pad) has marks; a plain tone has none and settles at once.
    for (const auto& source : { stem ("pad"), std::shared_ptr<const Tempo::Stem> (sine (440.0, 88200, rate)) })
    {
        const auto stretch = stretchOf (source, rate);
        Tempo::StretchPlayer player (*stretch, source->size());
        Tempo::Clock clock (rate, 120.0, 32, 0);
        player.reset (5000, 1.0);
        EXPECT_TRUE (player.unitMode);
        EXPECT_EQ (player.unitSince, 5000.0);
        std::vector<double> right;
        const auto left = render (player, clock, 5000, 30000, 128, &right);
        for (size_t i = 0; i < left.size(); ++i)
        {
            const auto j = (size_t) ((5000 + (int64_t) i) % source->size());
            ASSERT_NEAR (left[i], source->left[j], 1e-6) << i;
            ASSERT_NEAR (right[i], source->right[j], 1e-6) << i;
        }
    }
}

TEST (StretchPlayer, WithoutMarksItSettlesOnItsFirstFrameAtUnitSpeed)
{
    const auto tone = sine (440.0, 88200, rate);
    const auto stretch = stretchOf (tone, rate);
    ASSERT_TRUE (stretch->marks.empty());
    Tempo::StretchPlayer player (*stretch, tone->size());
    Tempo::Clock clock (rate, 120.0, 32, 0);
    clock.setTempo (90.0, 0.0);
    player.reset (0, clock.speed);
    render (player, clock, 0, 8192, 512);
    EXPECT_FALSE (player.unitMode);
    // Infinity means that unit mode has not begun: the speed here is 90 / 120 = 0.75.
    EXPECT_TRUE (std::isinf (player.unitSince));

    // The change falls exactly where the 16 blocks rendered so far end, so no sample is rendered
    // twice or skipped.
    clock.setTempo (120.0, 8192.0);
    render (player, clock, 8192, 4096, 512);
    EXPECT_TRUE (player.unitMode);
    EXPECT_TRUE (std::isfinite (player.unitSince));
    EXPECT_GT (player.unitSince, 8192.0);
}

TEST (StretchPlayer, FastSpeedsResetEveryFrame)
{
    // At 2.5x the source hop is about 2560, over 2048: every frame takes the source phases.
    const auto tone = sine (440.0, 88200, rate);
    const auto stretch = stretchOf (tone, rate);
    Tempo::StretchPlayer player (*stretch, tone->size());
    // A loop recorded at 48 BPM and played at 120 gives 120 / 48 = 2.5, exact in binary, so the
    // speed can be compared with equality.
    Tempo::Clock clock (rate, 48.0, 32, 0);
    clock.setTempo (120.0, 0.0);
    ASSERT_EQ (clock.speed, 2.5);
    player.reset (0, clock.speed);
    render (player, clock, 0, 4096, 256);
    for (int k = 0; k < 5; ++k)
    {
        // synthesize is called without render here, so the test must advance nextFrame itself to
        // go on from the last rendered frame.
        player.synthesize (player.nextFrame++, clock);
        for (size_t m = 0; m <= (size_t) Tempo::StretchPlayer::size / 2; ++m)
            ASSERT_EQ (player.outPhaseAt (m), player.phaseAt (m));
    }
}

TEST (StretchPlayer, ASharpMarkResetsThePhasesOnce)
{
    // One click a second over a tone: each click is a sharp mark.
    auto s = sine (300.0, 44100 * 2, rate, 0.05);
    // The clicks start 44100 samples apart and last 2000 samples each, fading to about a
    // thousandth.
    for (int click : { 22050, 66150 })
        for (int j = 0; j < 2000; ++j)
        {
            const auto v = (float) (0.8 * std::exp (-j / 300.0) * std::sin (j * 0.9));
            s->left[(size_t) (click + j)] += v;
            s->right[(size_t) (click + j)] += v;
        }
    const auto stretch = stretchOf (s, rate);
    ASSERT_FALSE (stretch->marks.empty());
    ASSERT_EQ (stretch->sharp[0], 1);
    Tempo::StretchPlayer player (*stretch, s->size());
    Tempo::Clock clock (rate, 120.0, 32, 0);
    clock.setTempo (80.0, 0.0);
    player.reset (0, clock.speed);
    render (player, clock, 0, 8192, 1024);

    int resets = 0;
    int64_t markSeen = -1;
    for (int k = 0; k < 40; ++k)
    {
        const auto before = player.lastMark;
        player.synthesize (player.nextFrame++, clock);
        // A negative lastMark means no mark yet. Counting only changes keeps a frame that holds on
        // to the same mark from counting as another reset.
        if (player.lastMark >= 0 && player.lastMark != before)
        {
            ++resets;
            markSeen = player.lastMark;
        }
    }
    EXPECT_GE (markSeen, 0);
    // Each mark is taken up once; consecutive frames near it keep lastMark.
    EXPECT_LE (resets, 2);
}
