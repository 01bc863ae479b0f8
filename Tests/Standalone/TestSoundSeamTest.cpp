/*
 * Checks the test sounds on two levels: the sound seam on its own, and a running engine that feeds
 * the sounds into a container. The seam tests prepare it, select a sound or a pattern, restart it
 * and then ask for blocks at explicit sample positions, comparing samples and note offsets
 * exactly. The engine test works through named commands and the audio device callback instead, so
 * the engine keeps the playback position. A sound loads asynchronously, so the tests pump until
 * loading ends before they render.
 */
#include "SoundTestKit.h"
#include "StandaloneTestKit.h"
#include "Container/ContainerTestKit.h"

namespace
{
/** The seam over the built sound set, prepared at the set's own rate and tempo. */
std::unique_ptr<TestSoundSeam> preparedSeam (int tempo = 120)
{
    auto seam = makeTestSounds (SoundTestKit::soundsDir(), {});
    seam->prepare (SoundTestKit::rate, tempo);
    return seam;
}

/** An engine over the built sound set, started at 44100 Hz, with "Analog Poly" loaded or an empty rack. */
struct SoundRig
{
    // An empty string from loadPackageBytes means the package loaded. The container and the
    // settings must exist before the engine, which is constructed on both.
    explicit SoundRig (bool instrument)
        : container (std::make_unique<ContainerProcessor> (false, true)),
          settings (StandaloneTestKit::settingsFile())
    {
        if (instrument)
        {
            ContainerProbe::setEditedSlot (*container, 0);
            EXPECT_EQ (container->loadPackageBytes (ContainerTestKit::analogPolyBytes(), true), "");
        }
        else
            container->emptySlotRuntime (0);  // no example effect: the output is the dry input
        engine = std::make_unique<AppAudio> (*container, settings.get(), SoundTestKit::soundsDir(), WindowHooks {}, false);
        engine->prepare (SoundTestKit::rate, 512);
    }

    // The engine was given a reference to the container and a raw pointer to the settings, so it
    // is destroyed before either of them.
    ~SoundRig()
    {
        engine.reset();
        container.reset();
    }

    juce::var call (const juce::String& name, std::initializer_list<juce::var> args)
    {
        return engine->handleCommand (name, juce::Array<juce::var> (args));
    }

    /** One device block of n samples into two outputs. */
    std::array<std::vector<float>, 2> block (int n)
    {
        std::array<std::vector<float>, 2> out { std::vector<float> ((size_t) n), std::vector<float> ((size_t) n) };
        float* pointers[] = { out[0].data(), out[1].data() };
        // No input channels are passed, so the sound in the outputs cannot come from the device.
        engine->audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, n, {});
        return out;
    }

    std::unique_ptr<ContainerProcessor> container;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<AppAudio> engine;
};
}

TEST (TestSoundSeam, ChosenSoundAndKickPlayTheirLoopsAt120Bpm)
{
    int changes = 0;
    auto seam = makeTestSounds (SoundTestKit::soundsDir(), [&] { ++changes; });
    seam->prepare (SoundTestKit::rate, 120);
    ASSERT_TRUE (seam->soundIds().contains ("drums"));
    seam->soundChosen ("drums");
    // Loading must already be reported when soundChosen returns; otherwise the wait below could
    // end before the load had begun.
    EXPECT_TRUE (seam->loading());
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! seam->loading(); }, 60000));
    EXPECT_EQ (seam->soundError(), "");
    EXPECT_GT (changes, 0);

    const auto drums = SoundTestKit::stem ("drums");
    const auto kick = SoundTestKit::stem ("kick");
    ASSERT_TRUE (drums != nullptr && kick != nullptr);
    // Restarting after the load puts the loop at its first frame, so the block position x can
    // index the stems directly.
    seam->restart();
    // Channels 0 and 1 carry the chosen sound, 2 and 3 the kick.
    juce::AudioBuffer<float> work (4, 512);
    float loudest = 0;
    // Two beats are 44100 frames, which takes 87 blocks of 512, so the stems are read up to frame
    // 44543.
    for (int x = 0; x < 2 * SoundTestKit::beat; x += 512)
    {
        work.clear();
        seam->render (work, 512, x, true, true);
        for (int i = 0; i < 512; ++i)
        {
            const auto j = (size_t) (x + i);
            ASSERT_EQ (work.getSample (0, i), drums->left[j]) << j;
            ASSERT_EQ (work.getSample (1, i), drums->right[j]) << j;
            ASSERT_EQ (work.getSample (2, i), kick->left[j]) << j;
            ASSERT_EQ (work.getSample (3, i), kick->right[j]) << j;
            loudest = juce::jmax (loudest, std::abs (work.getSample (0, i)));
        }
    }
    // Guards against a silent stem, which would match a silent render sample for sample.
    EXPECT_GT (loudest, 0.1f);
}

TEST (TestSoundSeam, PatternEventsFallAtTheirSampleOffsets)
{
    // "bass": quarter-beat notes, note 33 at beats 0 and 2 (off at 0.5 and 2.5), note 38 from beat 30
    // to 0.5 of the next pass. 22050 frames a beat at 120 bpm.
    using E = TestSoundSeam::NoteEvent;
    struct Case { const char* what; int tempo; juce::int64 position; std::vector<E> events; };
    // An event's offset is its own frame minus the block's position. Beat 0.5 is frame 11025, so a
    // block starting at 11018 finds the note-offs of 33 and of the wrapped 38 at offset 7. At 60
    // bpm a beat lasts 44100 frames, which puts beat 2 at 88200.
    const Case cases[] = {
        { "loop start", 120, 0, { { 0, false, 33, 100 } } },
        { "note-offs first, the wrapped one too", 120, 11025 - 7, { { 7, true, 33, 0 }, { 7, true, 38, 0 } } },
        { "inside the block", 120, 44100 - 100, { { 100, false, 33, 90 } } },
        { "the next pass", 120, 32 * 22050 - 50, { { 50, false, 33, 100 } } },
        { "half tempo doubles the distance", 60, 88200 - 10, { { 10, false, 33, 90 } } },
        { "nothing due", 120, 1000, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto seam = preparedSeam (c.tempo);
        // Starts with three stale events, so the test also proves that collectNotes empties the
        // list before filling it.
        std::vector<E> out (3);
        seam->collectNotes (c.position, 512, out);
        EXPECT_TRUE (out.empty()) << "nothing selected yet";
        ASSERT_TRUE (seam->selectPattern ("bass"));
        seam->restart();
        seam->collectNotes (c.position, 512, out);
        // Asserted, not just expected, because the loop below indexes both lists by the same i.
        ASSERT_EQ (out.size(), c.events.size());
        for (size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ (out[i].offset, c.events[i].offset) << i;
            EXPECT_EQ (out[i].noteOff, c.events[i].noteOff) << i;
            EXPECT_EQ (out[i].note, c.events[i].note) << i;
            EXPECT_EQ (out[i].velocity, c.events[i].velocity) << i;
        }
    }
    EXPECT_FALSE (preparedSeam()->selectPattern ("no such pattern"));
}

TEST (TestSoundSeam, TheEngineSendsTheSourceIntoTheContainer)
{
    // The chosen sound reaches the output at the volume (0.8); a pattern plays the instrument.
    struct Case { bool instrument; const char* kind; const char* id; bool loop; bool sounds; };
    // The last two rows must stay silent: notes without an instrument to play them, and audio sent
    // to an instrument, which does not let it through.
    const Case cases[] = {
        { false, "sound", "drums", true, true },
        { true, "notes", "bass", false, true },
        { false, "notes", "bass", false, false },
        { true, "sound", "drums", false, false },
    };
    const auto drums = SoundTestKit::stem ("drums");
    ASSERT_TRUE (drums != nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind) + " " + c.id + (c.instrument ? " with an instrument" : ""));
        SoundRig rig (c.instrument);
        ASSERT_FALSE (rig.call ("audioSource", { c.kind, c.id }).hasProperty ("error"));
        // The default of true makes a reply without the property count as still loading.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! (bool) rig.call ("audioState", {}).getProperty ("loading", true); }, 60000));
        ASSERT_FALSE (rig.call ("audioPlay", { true }).hasProperty ("error"));

        float loudest = 0;
        for (int x = 0; x < SoundTestKit::beat; x += 512)
        {
            const auto out = rig.block (512);
            for (int i = 0; i < 512; ++i)
            {
                loudest = juce::jmax (loudest, std::abs (out[0][(size_t) i]));
                if (c.loop && x + i >= 2048)  // after the fade to the dry signal
                {
                    // Play starts at the loop's first frame, so output frame x + i is stem frame x
                    // + i times the volume. The tolerance absorbs float rounding in that gain.
                    ASSERT_NEAR (out[0][(size_t) i], 0.8f * drums->left[(size_t) (x + i)], 1.0e-5f) << x + i;
                }
            }
        }
        EXPECT_EQ (loudest > 0.01f, c.sounds) << loudest;
    }
}
