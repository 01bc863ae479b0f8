/*
 * Checks how stems become playable material: a sound's name selects its kind and the stems it
 * needs, detectors find onsets and marks in the audio, gains are fitted to undo the mix, and build
 * joins these into voices, a stretch or both. The test kit's stems have known hit times and mixing
 * gains, which serve as the expected values. Builds put derived parts into a cache the caller
 * owns, so builds that share a cache can share stems.
 */
#include "Standalone/SoundTestKit.h"
#include "Standalone/TempoMaterial.h"

#include <gtest/gtest.h>

using namespace SoundTestKit;

namespace
{
    void expectWithinABlockOfEachHit (const std::vector<int32_t>& found, const std::vector<double>& beats)
    {
        // ASSERT leaves only this helper, not the calling test, and keeps the loop from reading
        // past the shorter list.
        ASSERT_EQ (found.size(), beats.size());
        for (size_t i = 0; i < beats.size(); ++i)
        {
            const double hit = beats[i] * beat;
            EXPECT_LE (std::abs (found[i] - hit), 64.0) << "hit " << i << " at " << hit << ", onset " << found[i];
        }
    }
}

TEST (TempoMaterial, KindsAndStems)
{
    EXPECT_EQ (Tempo::kindOf ("kick"), "hits");
    EXPECT_EQ (Tempo::kindOf ("hats"), "hits");
    EXPECT_EQ (Tempo::kindOf ("drums"), "kit");
    EXPECT_EQ (Tempo::kindOf ("full-mix"), "mix");
    EXPECT_EQ (Tempo::kindOf ("Kick"), "stretch");
    EXPECT_EQ (Tempo::stemsFor ("drums"), (std::vector<std::string> { "drums", "kick", "snare" }));
    EXPECT_EQ (Tempo::stemsFor ("full-mix"), (std::vector<std::string> { "full-mix", "drums", "kick", "snare" }));
    EXPECT_EQ (Tempo::stemsFor ("pad"), (std::vector<std::string> { "pad" }));
}

TEST (TempoMaterial, OnsetsLandWithinABlockOfTheSynthesisedHits)
{
    expectWithinABlockOfEachHit (Tempo::onsets (*stem ("kick"), rate), kickBeats());
    std::vector<double> snare;
    for (int bar = 0; bar < 8; ++bar)
        snare.insert (snare.end(), { bar * 4 + 1.0, bar * 4 + 3.0 });
    expectWithinABlockOfEachHit (Tempo::onsets (*stem ("snare"), rate), snare);
}

TEST (TempoMaterial, FittedGainsAreTheMixingGains)
{
    // Gains come back in the order of the components. The raw pointers stay valid for the call
    // because the temporary shared pointers live to the end of the statement.
    const auto gains = Tempo::fitGains (*stem ("drums"), { stem ("kick").get(), stem ("snare").get() });
    ASSERT_EQ (gains.size(), 2u);
    EXPECT_NEAR (gains[0], 0.9, 0.01);
    EXPECT_NEAR (gains[1], 0.7, 0.01);
    EXPECT_NEAR (Tempo::fitGains (*stem ("full-mix"), { stem ("drums").get() })[0], 0.8, 0.01);
}

TEST (TempoMaterial, FitGainsOfSilentComponents)
{
    Tempo::Stem silent;
    silent.left.assign (1000, 0.0f);
    silent.right.assign (1000, 0.0f);
    const auto tone = sine (440.0, 1000, rate);
    EXPECT_EQ (Tempo::fitGains (*tone, { &silent })[0], 0.0);
    // One silent component zeroes the gains of the whole set, even that of the tone, which fits
    // with gain 1 when it is alone.
    EXPECT_EQ (Tempo::fitGains (*tone, { tone.get(), &silent }), (std::vector<double> { 0.0, 0.0 }));
    EXPECT_NEAR (Tempo::fitGains (*tone, { tone.get() })[0], 1.0, 1e-12);

    const auto rest = Tempo::residual (*tone, { tone.get() }, { 0.25 });
    EXPECT_FLOAT_EQ (rest->left[100], 0.75f * tone->left[100]);
}

TEST (TempoMaterial, TheMixBecomesKitVoicesAndAStretchedRest)
{
    Tempo::PartCache parts;
    const auto material = Tempo::build ("full-mix", stems ({ "full-mix", "drums", "kick", "snare" }), rate, parts);
    ASSERT_NE (material, nullptr);
    EXPECT_EQ (material->kind, "mix");
    EXPECT_EQ (material->frames, frames);
    ASSERT_EQ (material->voices.size(), 3u);
    ASSERT_EQ (material->gains.size(), 3u);
    // gains[0] is the drums' level in the mix, and the next two are kick and snare within the
    // drums. A voice needs the product: about 0.8 * 0.9 = 0.72 for the kick and 0.8 * 0.7 = 0.56
    // for the snare, while the rest of the kit keeps 0.8.
    const double j = material->gains[0];
    EXPECT_NEAR (j, 0.8, 0.01);
    EXPECT_NEAR (material->voices[0].gain, j * material->gains[1], 1e-12);
    EXPECT_NEAR (material->voices[1].gain, j * material->gains[2], 1e-12);
    EXPECT_NEAR (material->voices[2].gain, j, 1e-12);
    ASSERT_NE (material->stretch, nullptr);
    EXPECT_EQ (material->stretch->marks.size(), material->stretch->sharp.size());
    expectWithinABlockOfEachHit (material->voices[0].onsets, kickBeats());
    // The rest of the kit is cut at every hat: 64 eighths.
    EXPECT_EQ (material->voices[2].onsets.size(), 64u);
    EXPECT_EQ (parts.count ("drums~rest"), 1u);
}

TEST (TempoMaterial, ASecondKitBuildReusesThePartCache)
{
    Tempo::PartCache parts;
    const auto first = Tempo::build ("drums", stems ({ "drums", "kick", "snare" }), rate, parts);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->kind, "kit");
    const auto rest = parts.at ("drums~rest");
    const auto kick = parts.at ("kick");

    // Fresh copies of the stems: the cache's objects are used instead.
    auto copies = stems ({ "drums" });
    copies["kick"] = std::make_shared<Tempo::Stem> (*stem ("kick"));
    copies["snare"] = std::make_shared<Tempo::Stem> (*stem ("snare"));
    const auto second = Tempo::build ("drums", copies, rate, parts);
    // Shared pointers compare by address, so equal samples in another object would fail here.
    EXPECT_EQ (second->voices[0].stem, kick);
    EXPECT_EQ (second->voices[2].stem, rest);
    EXPECT_EQ (parts.at ("drums~rest"), rest);
}

TEST (TempoMaterial, FallbacksWithoutMatchingParts)
{
    Tempo::PartCache parts;
    // The kit split needs both kick and snare; without one, the drums play as a single voice.
    auto noKick = stems ({ "drums", "snare" });
    const auto kit = Tempo::build ("drums", noKick, rate, parts);
    EXPECT_EQ (kit->kind, "hits");
    ASSERT_EQ (kit->voices.size(), 1u);
    EXPECT_EQ (kit->voices[0].stem, stem ("drums"));

    auto shortKick = stems ({ "drums", "snare" });
    auto cut = std::make_shared<Tempo::Stem> (*stem ("kick"));
    // Both channels lose one frame, so the stem stays consistent and only its length differs from
    // the drums; that is enough for the part to be refused.
    cut->left.pop_back();
    cut->right.pop_back();
    shortKick["kick"] = cut;
    EXPECT_EQ (Tempo::build ("drums", shortKick, rate, parts)->kind, "hits");

    const auto mix = Tempo::build ("full-mix", stems ({ "full-mix" }), rate, parts);
    EXPECT_EQ (mix->kind, "stretch");
    EXPECT_TRUE (mix->voices.empty());
    ASSERT_NE (mix->stretch, nullptr);

    EXPECT_EQ (Tempo::build ("pad", stems ({ "kick" }), rate, parts), nullptr);
}

TEST (TempoMaterial, SilenceHasTheSingleOnsetZero)
{
    // At amplitude 0.0005 the detector finds nothing. build then supplies onset 0, so the voice
    // still has a point to start from.
    auto quiet = sine (100.0, 48000, 48000.0, 0.0005);
    EXPECT_TRUE (Tempo::onsets (*quiet, 48000.0).empty());
    Tempo::PartCache parts;
    const auto material = Tempo::build ("hats", { { "hats", quiet } }, 48000.0, parts);
    EXPECT_EQ (material->voices[0].onsets, std::vector<int32_t> { 0 });
}

TEST (TempoMaterial, TwoHitsTwentyMillisecondsApartGiveOneOnset)
{
    auto s = std::make_shared<Tempo::Stem>();
    s->left.assign (48000, 0.0f);
    // The second hit starts 960 samples later, 20 ms at 48000 Hz, after 560 samples of silence. It
    // is a separate attack, yet only the first is kept.
    for (int hit : { 10000, 10960 })
        for (int j = 0; j < 400; ++j)
            s->left[(size_t) (hit + j)] = 0.5f * (float) std::sin (j * 0.3);
    s->right = s->left;
    const auto found = Tempo::onsets (*s, 48000.0);
    ASSERT_EQ (found.size(), 1u);
    EXPECT_NEAR (found[0], 10000, 64);
}

TEST (TempoMaterial, VeryShortStemsGiveNoMarksAndNoOnsets)
{
    // Fewer than 128 frames: no analysis frames, so no marks; fewer than 64: no onset blocks.
    Tempo::PartCache parts;
    // The lengths lie on both sides of the 64 and 128 limits. For 128 itself the number of marks
    // is left open.
    for (int length : { 0, 1, 63, 64, 127, 128 })
    {
        auto s = sine (1000.0, length, 48000.0);
        EXPECT_NO_FATAL_FAILURE (Tempo::stretchMarks (*s, 48000.0)) << length;
        if (length < 128)
        {
            EXPECT_TRUE (Tempo::stretchMarks (*s, 48000.0).empty()) << length;
        }
        if (length < 64)
        {
            EXPECT_TRUE (Tempo::onsets (*s, 48000.0).empty()) << length;
        }
        if (length > 0)
        {
            const auto m = Tempo::build ("pad", { { "pad", s } }, 48000.0, parts);
            ASSERT_NE (m, nullptr);
            EXPECT_EQ (m->stretch->marks.size(), m->stretch->sharp.size());
            const auto h = Tempo::build ("kick", { { "kick", s } }, 48000.0, parts);
            EXPECT_FALSE (h->voices[0].onsets.empty());
        }
    }
}

TEST (TempoMaterial, MergeOnsetsKeepsThirtyMillisecondGaps)
{
    // At 48000 Hz, 30 ms are 1440 samples, measured from the last onset kept. After 0, both 100
    // and 1439 are too close; 1440 is just far enough, though it is only 1 after the dropped 1439.
    EXPECT_EQ (Tempo::mergeOnsets ({ { 0, 5000 }, { 100, 1440 }, { 1439, 9000 } }, 48000.0),
               (std::vector<int32_t> { 0, 1440, 5000, 9000 }));
}

TEST (TempoMaterial, MarksSitOnTheDrumAttacks)
{
    const auto marks = Tempo::stretchMarks (*stem ("drums"), rate);
    ASSERT_FALSE (marks.empty());
    // Every mark lies near a hit of the drum loop (the hats fall on every eighth).
    for (const auto m : marks)
    {
        const double eighth = beat / 2.0;
        // A mark 10 samples before an eighth gives off = eighth - 10, so the distance to the next
        // eighth counts as well.
        const double off = std::fmod ((double) m, eighth);
        EXPECT_LE (std::min (off, eighth - off), 256.0) << m;
    }
    const auto sharp = Tempo::sharpMarks (*stem ("drums"), rate, marks);
    EXPECT_GT (std::count (sharp.begin(), sharp.end(), 1), 0);
}

TEST (TempoMaterial, FftRoundTripAndKnownBins)
{
    // The transform works in place on n real values followed by n imaginary ones, which start at
    // zero here.
    std::vector<double> values (2048);
    double* re = values.data();
    for (int j = 0; j < 1024; ++j)
        re[j] = std::cos (2.0 * M_PI * 5 * j / 1024.0);
    const std::vector<double> original (re, re + 1024);
    Tempo::fft (values.data(), 1024, false);
    // A real cosine of 5 cycles splits evenly between bin 5 and its mirror 1024 - 5 = 1019, half
    // of 1024 each.
    EXPECT_NEAR (re[5], 512.0, 1e-9);
    EXPECT_NEAR (re[1019], 512.0, 1e-9);
    EXPECT_NEAR (std::abs (re[6]), 0.0, 1e-9);
    Tempo::fft (values.data(), 1024, true);
    // Neither direction scales, so a round trip multiplies by n and the caller must divide.
    for (int j = 0; j < 1024; ++j)
        ASSERT_NEAR (re[j] / 1024.0, original[(size_t) j], 1e-12);

    const auto& w = Tempo::hann (4096);
    EXPECT_EQ (w[0], 0.0);
    EXPECT_NEAR (w[2048], 1.0, 1e-15);
    EXPECT_EQ (&Tempo::hann (4096), &w);

    // Forward takes e^(+i 2 pi 3 j / n) to bin 3 alone and the inverse brings it back, also for arrays
    // off FFTW's preferred alignment.
    std::vector<double> z (8193);
    for (const size_t offset : { size_t (0), size_t (1) })
    {
        double* r = z.data() + offset;
        double* i = r + 4096;
        for (int j = 0; j < 4096; ++j)
        {
            r[j] = std::cos (2.0 * M_PI * 3 * j / 4096.0);
            i[j] = std::sin (2.0 * M_PI * 3 * j / 4096.0);
        }
        Tempo::fft (r, 4096, false);
        EXPECT_NEAR (r[3], 4096.0, 1e-8);
        // Bin 4093 is 4096 - 3: a transform with the opposite sign would put the energy there.
        EXPECT_NEAR (std::hypot (r[4093], i[4093]), 0.0, 1e-8);
        Tempo::fft (r, 4096, true);
        EXPECT_NEAR (r[1] / 4096.0, std::cos (2.0 * M_PI * 3 / 4096.0), 1e-12);
        EXPECT_NEAR (i[1] / 4096.0, std::sin (2.0 * M_PI * 3 / 4096.0), 1e-12);
    }
}
