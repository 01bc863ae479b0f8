/*
 * Runs TestSoundPreparation against a fake host. Choosing a sound queues it, a background job
 * builds its players for the device rate, and the finished players are published through atomic
 * pointers, one for the chosen sound and one for the kick as sidechain. Results arrive through the
 * message loop, so the tests wait by running that loop until the preparation's state shows that
 * the job is done. The host is passed by reference and is declared before the preparation in each
 * test, so it outlives it.
 */
#include "Standalone/SoundTestKit.h"
#include "Standalone/TestSoundPreparation.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <thread>

namespace
{
    struct FakeHost : TestSoundPreparation::Host
    {
        bool sourceIsSound() const override { return source == "sound"; }
        juce::String chosenSound() const override { return chosen; }
        void setSoundError (const juce::String& text) override { error = text; }
        void stateChanged() override { ++changes; }

        juce::String source = "sound";
        juce::String chosen = "full-mix";
        juce::String error;
        int changes = 0;
    };

    /** Runs the message loop until the condition holds; false after 120 s. */
    template <typename Condition>
    bool waitFor (Condition condition)
    {
        const auto until = juce::Time::getMillisecondCounterHiRes() + 120000.0;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > until)
                return false;
            // Results are delivered on this thread, so a plain sleep would wait in vain; the loop
            // must run for them to arrive.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    // With ids given, sounds.json is rewritten to list only those entries, in their old order. The
    // audio files are all copied regardless, and other top-level fields of the JSON are dropped.
    juce::File copyOfTestSounds (std::initializer_list<const char*> only = {})
    {
        auto dir = TestSupport::makeTempDir ("prep");
        for (const auto& f : SoundTestKit::soundsDir().findChildFiles (juce::File::findFiles, false))
            f.copyFileTo (dir.getChildFile (f.getFileName()));
        if (only.size() > 0)
        {
            auto root = juce::JSON::parse (dir.getChildFile ("sounds.json"));
            juce::Array<juce::var> kept;
            for (const auto& entry : *root["sounds"].getArray())
                for (auto* id : only)
                    if (entry["id"].toString() == id)
                        kept.add (entry);
            auto* object = new juce::DynamicObject();
            object->setProperty ("sounds", kept);
            dir.getChildFile ("sounds.json").replaceWithText (juce::JSON::toString (juce::var (object), true));
        }
        return dir;
    }
}

TEST (TestSoundPreparation, TheChosenSoundIsPreparedFirstThenKickAndBothArePublished)
{
    FakeHost host;
    host.chosen = "pad";
    const SoundLibrary& lib = SoundTestKit::library();
    TestSoundPreparation prep (lib, host);

    prep.soundChosen ("pad");  // no device rate yet: nothing starts
    EXPECT_FALSE (prep.preparing);
    // The kick is queued behind the chosen sound because it is also the sidechain.
    EXPECT_EQ (prep.queue, juce::StringArray ({ "pad", "kick" }));

    prep.setDeviceRate (44100.0);
    prep.prepareNext();
    EXPECT_TRUE (prep.preparing);
    EXPECT_EQ (prep.jobsInFlight, 1);
    EXPECT_EQ (prep.queue, juce::StringArray ({ "kick" }));

    ASSERT_TRUE (waitFor ([&] { return prep.findReady ("pad") != nullptr && prep.findReady ("kick") != nullptr && ! prep.preparing; }));
    EXPECT_EQ (prep.jobsInFlight, 0);
    EXPECT_EQ (host.error, "");
    EXPECT_EQ (prep.soundPointer.load(), prep.findReady ("pad")->main.get());
    EXPECT_EQ (prep.sidechainPointer.load(), prep.findReady ("kick")->side.get());
    // The kick gets two players because each keeps its own playing state and both may sound at
    // once.
    EXPECT_NE (prep.findReady ("kick")->main.get(), prep.findReady ("kick")->side.get());
    EXPECT_EQ (prep.findReady ("pad")->material->kind, "stretch");
    EXPECT_EQ (prep.cacheRate, 44100.0);
    EXPECT_EQ (prep.stemCache.count ("pad"), 1u);

    // A sound already prepared at the device rate is published at once, with no job.
    const auto changes = host.changes;
    host.chosen = "kick";
    prep.soundChosen ("kick");
    EXPECT_FALSE (prep.preparing);
    EXPECT_EQ (prep.jobsInFlight, 0);
    EXPECT_EQ (prep.soundPointer.load(), prep.findReady ("kick")->main.get());
    EXPECT_EQ (host.changes, changes);

    // Another source than "sound" publishes no sound player, but keeps the sidechain.
    host.source = "notes";
    prep.publishPlayers();
    EXPECT_EQ (prep.soundPointer.load(), nullptr);
    EXPECT_NE (prep.sidechainPointer.load(), nullptr);
}

TEST (TestSoundPreparation, ARateChangeFreesTheOldPlayersAndPreparesAgainInOrder)
{
    FakeHost host;
    host.chosen = "hats";
    const SoundLibrary& lib = SoundTestKit::library();
    TestSoundPreparation prep (lib, host);
    prep.setDeviceRate (44100.0);
    prep.soundChosen ("hats");
    ASSERT_TRUE (waitFor ([&] { return prep.findReady ("hats") != nullptr && prep.findReady ("kick") != nullptr && ! prep.preparing; }));
    // A weak pointer, so that the test does not itself keep the old material alive.
    std::weak_ptr<Tempo::Material> oldHats = prep.findReady ("hats")->material;

    // The device restarts at another rate: both pointers null, then everything again.
    prep.setDeviceRate (48000.0);
    prep.clearPlayers();
    prep.prepareAll();
    EXPECT_TRUE (oldHats.expired());
    EXPECT_TRUE (prep.preparedList.empty());
    EXPECT_TRUE (prep.preparing);
    // "hats" is queued again while its job runs; it is dropped from the queue once ready.
    EXPECT_EQ (prep.queue, juce::StringArray ({ "kick", "full-mix", "drums", "snare", "hats", "pad" }));
    EXPECT_TRUE (prep.stemCache.empty());

    // The chosen sound runs before the kick, so once the kick is ready the hats must be as well.
    ASSERT_TRUE (waitFor ([&] { return prep.findReady ("kick") != nullptr; }));
    EXPECT_NE (prep.findReady ("hats"), nullptr);
    EXPECT_EQ (prep.findReady ("hats")->rate, 48000.0);
    // 32 beats at 120 BPM are 16 s, or 768000 frames at 48000 Hz.
    EXPECT_EQ (prep.findReady ("hats")->material->frames, 768000);
    EXPECT_EQ (prep.soundPointer.load(), prep.findReady ("hats")->main.get());
    // Drops the sounds still waiting, so that only the running job has to end.
    prep.queue.clear();
    ASSERT_TRUE (waitFor ([&] { return ! prep.preparing; }));
}

TEST (TestSoundPreparation, AJobOfAnOldRateIsDroppedButItsCachesKept)
{
    FakeHost host;
    host.chosen = "snare";
    const SoundLibrary& lib = SoundTestKit::library();
    TestSoundPreparation prep (lib, host);
    prep.setDeviceRate (44100.0);
    // Queued directly, since soundChosen would add the kick and a second job would follow the
    // dropped one.
    prep.queueFirst ("snare");
    prep.prepareNext();
    ASSERT_TRUE (prep.preparing);
    prep.setDeviceRate (48000.0);  // while the job runs
    ASSERT_TRUE (waitFor ([&] { return ! prep.preparing; }));
    EXPECT_TRUE (prep.preparedList.empty());
    EXPECT_EQ (prep.stemCache.count ("snare"), 1u);
    EXPECT_EQ (prep.soundPointer.load(), nullptr);
}

TEST (TestSoundPreparation, AChangedFileIsTheChosenSoundsError)
{
    const auto dir = copyOfTestSounds();
    const SoundLibrary lib (dir);
    auto bytes = TestSupport::readBinary (dir.getChildFile ("hats.wav"));
    // Flips one bit and keeps the file size, so only a check of the contents can notice.
    static_cast<char*> (bytes.getData())[5000] ^= 1;
    dir.getChildFile ("hats.wav").replaceWithData (bytes.getData(), bytes.getSize());
    // The snare matters later: choosing the drums then meets a part that is missing.
    dir.getChildFile ("snare.wav").deleteFile();

    FakeHost host;
    host.chosen = "hats";
    TestSoundPreparation prep (lib, host);
    prep.setDeviceRate (44100.0);
    prep.soundChosen ("hats");
    ASSERT_TRUE (waitFor ([&] { return ! prep.preparing && prep.queue.isEmpty(); }));
    EXPECT_EQ (host.error, "the sound file was changed");
    EXPECT_EQ (prep.findReady ("hats"), nullptr);
    EXPECT_NE (prep.findReady ("kick"), nullptr);

    // A broken part of the kit is silent: drums fall back to one voice over the whole loop.
    host.chosen = "drums";
    prep.soundChosen ("drums");
    EXPECT_EQ (host.error, "");
    ASSERT_TRUE (waitFor ([&] { return ! prep.preparing && prep.queue.isEmpty(); }));
    ASSERT_NE (prep.findReady ("drums"), nullptr);
    EXPECT_EQ (prep.findReady ("drums")->material->kind, "hits");
    EXPECT_EQ (host.error, "");
}

TEST (TestSoundPreparation, WithoutKickTheSidechainStaysEmpty)
{
    const SoundLibrary lib (copyOfTestSounds ({ "pad" }));
    ASSERT_EQ (lib.soundIds(), juce::StringArray ({ "pad" }));
    FakeHost host;
    host.chosen = "pad";
    TestSoundPreparation prep (lib, host);
    prep.setDeviceRate (44100.0);
    prep.prepareAll();
    ASSERT_TRUE (waitFor ([&] { return prep.findReady ("pad") != nullptr; }));
    EXPECT_NE (prep.soundPointer.load(), nullptr);
    EXPECT_EQ (prep.sidechainPointer.load(), nullptr);

    host.chosen = "nope";
    // An id the library does not have takes the playing sound away and starts no job.
    prep.soundChosen ("nope");
    EXPECT_EQ (prep.soundPointer.load(), nullptr);
    EXPECT_FALSE (prep.preparing);
}

TEST (TestSoundPreparation, ACompletionAfterThePreparationIsGoneDoesNothing)
{
    FakeHost host;
    host.chosen = "kick";
    // Held by pointer so that it can be destroyed while its job may still be running.
    auto prep = std::make_unique<TestSoundPreparation> (SoundTestKit::library(), host);
    prep->setDeviceRate (44100.0);
    prep->soundChosen ("kick");
    ASSERT_TRUE (prep->preparing);
    prep.reset();
    // Taken after the destruction: from here a late completion must not reach the host.
    const auto changes = host.changes;
    // A second preparation of the same sound, started later, finishing means the first has too.
    FakeHost other;
    other.chosen = "kick";
    TestSoundPreparation second (SoundTestKit::library(), other);
    second.setDeviceRate (44100.0);
    second.soundChosen ("kick");
    ASSERT_TRUE (waitFor ([&] { return ! second.preparing; }));
    // Runs the loop a little longer, so that a late message from the first job would still be
    // delivered before the count is compared.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (host.changes, changes);
}

TEST (TestSoundPreparation, TheAudioThreadTakesPlayersWithoutLocks)
{
    // An audio thread reads the two pointers every block and plays what they hold while the
    // message thread prepares and publishes (run under ThreadSanitizer with ORVEK_TSAN).
    FakeHost host;
    host.chosen = "kick";
    TestSoundPreparation prep (SoundTestKit::library(), host);
    prep.setDeviceRate (44100.0);
    std::atomic<bool> stop { false };
    std::atomic<int> heard { 0 };
    // The clock, faders and buffers belong to this thread alone. It shares with the message thread
    // the two published pointers, the players behind them, and the atomics stop and heard.
    std::thread audio ([&] {
        Tempo::Clock clock (44100.0, 120.0, 32, 0);
        Tempo::CrossfadePlayer main (44100.0), side (44100.0);
        std::vector<float> l (256), r (256);
        int64_t x = 0;
        while (! stop.load())
        {
            // Each pointer is read once per block, so the comparison and the switch below use the
            // same value even if the message thread publishes in between.
            auto* sound = prep.soundPointer.load();
            auto* kick = prep.sidechainPointer.load();
            if (sound != main.current)
                sound == nullptr ? main.clear() : main.setPlayer (sound, true);
            if (kick != side.current)
                kick == nullptr ? side.clear() : side.setPlayer (kick, false);
            // A single | calls both renders in every block; || would skip the sidechain whenever
            // the main sound plays.
            if (main.render (l.data(), r.data(), 0, 256, x, clock) | side.render (l.data(), r.data(), 0, 256, x, clock))
                heard.fetch_add (1);
            x += 256;
            std::this_thread::yield();
        }
    });
    prep.soundChosen ("kick");
    // The result is kept instead of asserted: a fatal failure would return while the thread is
    // still joinable, and its destructor would end the program.
    const bool ready = waitFor ([&] { return prep.findReady ("kick") != nullptr && heard.load() > 10; });
    host.chosen = "snare";
    prep.soundChosen ("snare");
    const bool second = waitFor ([&] { return prep.findReady ("snare") != nullptr && ! prep.preparing; });
    // The thread must end before prep does, as it reads the pointers inside it.
    stop = true;
    audio.join();
    EXPECT_TRUE (ready);
    EXPECT_TRUE (second);
}
