// Exported audio: a real module's tone copied out on an audio thread while the message thread moves
// the capture along, written as a float WAV that sox reads, dragged out as a hard link; file names,
// the WAV writer and the tidying of the export folders.
#include "Dsp/ExportOut.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace
{
// Parameter ids of the tone module. Player::set uses them as indexes into its changes array.
enum { toneFrames = 1, toneChannels = 2, toneRate = 3, toneGeneration = 4, toneRestless = 5 };

// The tone module played by an audio thread that pumps the capture every 2 ms, as a host would.
struct Player
{
    // Only a reference is kept, so the capture must live until the audio thread has been joined.
    explicit Player (ExportOut::Capture& captureToPump) : capture (captureToPump)
    {
        const auto bytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("tone.wasm"));
        EXPECT_TRUE (dsp.load (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize())) << dsp.lastError();
        dsp.reset (48000.0f);
    }

    // Destroying a thread that is still joinable would end the process, so a test that returns
    // early is covered here.
    ~Player() { stop(); }

    void start()
    {
        // Set before the thread exists, or its loop could see false and end at once.
        running = true;
        thread = std::thread ([this]
        {
            while (running)
            {
                // exchange takes the value and marks the slot empty in one step, so a change set
                // at the same moment is not lost. -1 means no change, which limits settings to 0
                // and above; of two set before one block, the later wins.
                for (auto& change : changes)
                    if (const float v = change.value.exchange (-1.0f); v >= 0.0f)
                        dsp.setParam (change.id, v);
                capture.pump (token.load(), withModule ? &dsp : nullptr, 4096, ExportOut::audioBlockFloats);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
    }

    void stop()
    {
        running = false;
        // Makes a second call harmless: tests stop the player themselves and the destructor does
        // it again.
        if (thread.joinable())
            thread.join();
    }

    // A parameter change the audio thread applies at its next block.
    void set (int id, float value) { changes[(size_t) id].value = value; }

    struct Change { int id; std::atomic<float> value { -1.0f }; };
    ExportOut::Capture& capture;
    // Belongs to the audio thread while that runs; tests reach it through set(). Only a test that
    // never calls start() may use it directly.
    WasmDsp dsp;
    // Each entry's position must equal its id, because set() indexes by id.
    std::array<Change, 6> changes { { { 0 }, { 1 }, { 2 }, { 3 }, { 4 }, { 5 } } };
    // Identifies the runtime to the capture. Another address makes the same module look like a
    // reloaded one.
    std::atomic<const void*> token { this };
    std::atomic<bool> withModule { true };
    std::atomic<bool> running { false };
    std::thread thread;
};

// A capture following the tone module's two export slots while it plays.
struct Session
{
    Session (const juce::String& key, double maxSeconds, const juce::String& pluginName)
    {
        // The slots are in place before the audio thread begins to pump.
        capture.setSlots (key, { { "loop", "Plugin Loop" }, { "b", "B" } }, maxSeconds, pluginName);
        player.start();
    }

    // Declared before player so that it is destroyed after it, when the audio thread has been
    // joined.
    ExportOut::Capture capture;
    Player player { capture };
};

// Runs the capture's timer until the condition holds or ms pass; answers the condition.
template <typename Condition>
bool updateUntil (ExportOut::Capture& capture, Condition condition, int ms = 5000)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // Stands in for the message thread's timer: the capture needs these calls as well as
        // pump() to move on.
        capture.update();
        if (condition())
            return true;
        juce::Thread::sleep (10);
    }
    // One last look after the time is up. A caller that expects false waits the full ms.
    return condition();
}

juce::String soxInfo (const juce::File& file)
{
    juce::ChildProcess sox;
    if (! sox.start (juce::StringArray { "sox", "--i", file.getFullPathName() }))
        return "sox did not start";
    // The output is read before waiting, since sox could block on a full pipe. A failed start is
    // answered as text, so it shows up in the failing check.
    const auto text = sox.readAllProcessOutput();
    sox.waitForProcessToFinish (10000);
    return text;
}

// The left channel's expected sample, repeating every 100 frames: frame 0 gives -0.5, frame 50
// gives 0.5 and frame 77 gives 23 / 50 - 0.5 = -0.04. The right channel is its negative.
float triangle (int i)
{
    const int phase = i % 100;
    return (phase < 50 ? (float) phase : (float) (100 - phase)) / 50.0f - 0.5f;
}
}

TEST (ExportOut, ToneBecomesAFloatWavAndIsDraggedOutAsALink)
{
    Session session ("tone-key", 30.0, "Bells");
    auto& [capture, player] = session;
    // Both slots are awaited, as describe() below expects each to be ready.
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).ready && capture.entry (1).ready; }))
        << capture.entry (0).note.toStdString();

    const auto wav = capture.entry (0).pendingFile;
    const auto info = soxInfo (wav);
    EXPECT_TRUE (info.contains ("32-bit Floating Point PCM")) << info;
    EXPECT_TRUE (info.contains ("Channels       : 2")) << info;
    EXPECT_TRUE (info.contains ("Sample Rate    : 48000")) << info;
    EXPECT_TRUE (info.contains ("= 4800 samples")) << info;

    const auto bytes = TestSupport::readBinary (wav);
    // A 58-byte header, then 4800 frames of two 4-byte floats.
    ASSERT_EQ (bytes.getSize(), 58u + 4800u * 2u * 4u);
    const auto* samples = static_cast<const uint8_t*> (bytes.getData()) + 58;
    // The start, both sides of the peak, a falling stretch and the last frame. The comparison is
    // exact because samples within range must come through unchanged.
    for (int i : { 0, 1, 49, 50, 77, 4799 })
    {
        float left, right;
        // Copied bytewise, since offset 58 is not aligned for a float.
        std::memcpy (&left, samples + 8 * i, 4);
        std::memcpy (&right, samples + 8 * i + 4, 4);
        EXPECT_EQ (left, triangle (i));
        EXPECT_EQ (right, -triangle (i));
    }

    const auto described = capture.describe();
    EXPECT_EQ (juce::JSON::toString (described, true),
               "[{\"id\": \"loop\", \"name\": \"Plugin Loop\", \"ready\": true, \"seconds\": 0.1}, "
               "{\"id\": \"b\", \"name\": \"B\", \"ready\": true, \"seconds\": 0.1}]");

    juce::String error;
    const auto dragged = capture.dragOut ("loop", {}, error);
    // The folder takes the plug-in's name, and the leading "Plugin" of the slot name "Plugin Loop"
    // is dropped.
    EXPECT_EQ (dragged, ExportOut::outFolder().getChildFile ("Bells/Loop.wav")) << error;
    FileStat a, b;
    ASSERT_TRUE (FileUtil::statPath (dragged, a) && FileUtil::statPath (wav, b));
    // Equal file indexes mean both paths lead to one file on disk, so nothing was copied. Dragging
    // the same sound again answers the same path.
    EXPECT_EQ (a.fileIndex, b.fileIndex);
    EXPECT_EQ (capture.dragOut ("loop", {}, error), dragged);

    // A new generation is written again and dragged out beside the first file.
    player.set (toneGeneration, 5);
    // Waits for ready to drop first; otherwise the next wait would pass at once on the old sound.
    ASSERT_TRUE (updateUntil (capture, [&] { return ! capture.entry (0).ready; }));
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).ready; }));
    // Loop.wav still holds the previous generation, so the new sound gets a number. A name passed
    // in replaces the slot's own, and its .WAV ending becomes .wav.
    EXPECT_EQ (capture.dragOut ("loop", {}, error), ExportOut::outFolder().getChildFile ("Bells/Loop 2.wav")) << error;
    EXPECT_EQ (capture.dragOut ("loop", "My take.WAV", error), ExportOut::outFolder().getChildFile ("Bells/My take.wav"));

    // Reloading the plug-in (another runtime, same generation) makes the sound new again.
    const auto before = capture.entry (0).pendingFile;
    // Any address other than the player's own will do as the new runtime.
    player.token = &capture;
    ASSERT_TRUE (updateUntil (capture, [&] { return ! capture.entry (0).ready; }));
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).ready; }));
    // The path stays the same, so ready and token are what show that the sound was taken anew.
    EXPECT_EQ (capture.entry (0).pendingFile, before);
    EXPECT_EQ (capture.entry (0).token, &capture);
    player.stop();
}

TEST (ExportOut, SoundsThatCannotBeTakenLeaveNotes)
{
    Session session ("notes-key", 1.0, "Plugin");
    auto& [capture, player] = session;
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).ready; }));
    const auto first = capture.entry (0).pendingFile;

    // Longer than the plug-in may hand out.
    player.set (toneChannels, 1);
    // 72000 frames at 48 kHz last 1.5 s, over this session's limit of 1.0 s.
    player.set (toneFrames, 72000);
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).note.isNotEmpty(); }));
    EXPECT_EQ (capture.entry (0).note, "longer than the 1.0 s the plugin may hand out");
    EXPECT_FALSE (capture.entry (0).ready);

    // Nothing offered: the ready file goes.
    player.set (toneFrames, 0);
    ASSERT_TRUE (updateUntil (capture, [&] { return ! capture.entry (0).pendingFile.exists() && ! first.exists(); }));

    // A generation that changes on every read never settles.
    player.set (toneFrames, 480);
    player.set (toneRestless, 1);
    // Expected to be false for the whole second: the copy must not even reach the writing stage.
    EXPECT_FALSE (updateUntil (capture, [&] { return capture.entry (0).ready || capture.isWriting(); }, 1000));

    juce::String error;
    EXPECT_TRUE (capture.dragOut ("loop", {}, error) == juce::File());
    EXPECT_EQ (error, "the sound is not ready yet");
    EXPECT_TRUE (capture.dragOut ("nope", {}, error) == juce::File());
    EXPECT_EQ (error, "no such export slot");
    capture.setHeld (true, {});
    // The slot is still not ready here, so this also shows that being held is reported first.
    EXPECT_TRUE (capture.dragOut ("loop", {}, error) == juce::File());
    EXPECT_EQ (error, "this plugin is held: nothing can be dragged out of it now");
    player.stop();
}

TEST (ExportOut, AGoneRuntimeIsNotedAndAChangedOneIsAskedAgain)
{
    // One thread pumps and updates in turn, so each step is seen.
    ExportOut::Capture capture;
    capture.setSlots ("steps", { { "loop", "Loop" } }, 30.0, "P");
    // start() is never called, so no second thread touches the capture or the module.
    Player player (capture);
    const void* const token = &player;
    const auto askAfterSettling = [&]
    {
        capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
        capture.update();  // the change is seen
        // Longer than a sound must stay unchanged before it is asked for.
        juce::Thread::sleep (320);
        capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
        capture.update();  // it settled: asked
    };

    askAfterSettling();
    // The question is open when the module disappears, which leaves the note. update() answers
    // true here, where the note appears, and false further down, where the copy is dropped without
    // one.
    capture.pump (token, nullptr, 4096, ExportOut::audioBlockFloats);
    EXPECT_TRUE (capture.update());
    EXPECT_EQ (capture.entry (0).note, "the plugin is gone");
    juce::Thread::sleep (320);
    capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
    capture.update();
    capture.pump (token, nullptr, 4096, ExportOut::audioBlockFloats);
    capture.update();
    EXPECT_EQ (capture.entry (0).note, "the plugin is gone");  // not asked again until the sound changes

    // A new generation is what lets the slot be asked again after the note.
    player.dsp.setParam (toneGeneration, 9);
    askAfterSettling();
    capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
    capture.update();  // measured: copying
    player.dsp.setParam (toneGeneration, 10);  // the sound changes while it is copied
    capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
    EXPECT_FALSE (capture.update());
    EXPECT_FALSE (capture.isWriting());
    EXPECT_EQ (capture.entry (0).note, "the plugin is gone");  // no note for a change: it is asked again

    EXPECT_TRUE (updateUntil (capture, [&]
    {
        // The condition pumps as well, because no audio thread does it in this test.
        capture.pump (token, &player.dsp, 4096, ExportOut::audioBlockFloats);
        return capture.entry (0).ready;
    }));
    EXPECT_EQ (capture.entry (0).note, "");
}

// The slot name is the same "Plugin Loop" as in the Bells test, but here the word is also the
// plug-in's name and stays.
TEST (ExportOut, PluginNamedPluginKeepsTheWordInItsFileName)
{
    Session session ("plugin-key", 30.0, "Plugin");
    auto& [capture, player] = session;
    ASSERT_TRUE (updateUntil (capture, [&] { return capture.entry (0).ready; }));
    player.stop();
    juce::String error;
    EXPECT_EQ (capture.dragOut ("loop", {}, error), ExportOut::outFolder().getChildFile ("Plugin/Plugin Loop.wav")) << error;
}

TEST (ExportOut, DestroyingACaptureWhileItWritesIsSafe)
{
    juce::File folder;
    for (int round = 0; round < 3; ++round)
    {
        auto capture = std::make_unique<ExportOut::Capture>();
        capture->setSlots ("k", { { "big", "Big" } }, 30.0, "P");
        Player player (*capture);
        // 96000 frames are 2 s of sound, twenty times the usual tone, which gives the writing
        // stage a better chance of being seen.
        player.set (toneFrames, 96000);
        player.start();
        ASSERT_TRUE (updateUntil (*capture, [&] { return capture->isWriting(); }));
        // The audio thread must be joined before the capture goes, since it pumps through a
        // reference. The player's own destructor runs later but touches only its flag and thread.
        player.stop();
        folder = capture->folder();
        EXPECT_TRUE (folder.isDirectory());
        capture.reset();
    }
    // The folder may disappear only after the destructor has returned, so it gets up to 3 s.
    for (int i = 0; i < 300 && folder.exists(); ++i)
        juce::Thread::sleep (10);
    EXPECT_FALSE (folder.exists());
}

TEST (ExportOut, WavNamesAreCleaned)
{
    struct Case { const char* text; const char* fallback; const char* expected; };
    // Runs of blanks and characters unfit for file names become one space, and dots or dashes at
    // the ends go. A text with nothing left gives way to the fallback, and if that is empty too,
    // to "sound". The zero-width space vanishes, and the last case is cut to 40 characters before
    // ".wav" is added.
    const Case cases[] = {
        { "Loop", "x", "Loop.wav" },
        { "  My\t\tLoop.WAV ", "x", "My Loop.wav" },
        { "a/b\\c:d*e?", "x", "a b c d e.wav" },
        { "...--Take..two..", "x", "Take.two.wav" },
        { "!!!", "Slot_1", "lot_1.wav" },
        { "***", "!!", "sound.wav" },
        { "Bells\xe2\x80\x8b Loop", "x", "Bells Loop.wav" },
        { "0123456789012345678901234567890123456789-tail", "x", "0123456789012345678901234567890123456789.wav" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ExportOut::wavName (juce::String::fromUTF8 (c.text), c.fallback), c.expected) << c.text;
}

// NaN and infinity become 0, and values beyond 4 are limited to 4 with their sign kept. Unusable
// arguments are refused with a text.
TEST (ExportOut, WavWriterCleansSamplesAndRefusesNothing)
{
    const auto folder = TestSupport::makeTempDir ("wav");
    const auto file = folder.getChildFile ("x.wav");
    // Three stereo frames, so 24 bytes of data follow the header.
    const float samples[] = { std::nanf (""), 10.0f, -10.0f, 0.25f, INFINITY, -0.5f };
    juce::String error;
    ASSERT_TRUE (ExportOut::writeWav (file, samples, 3, 2, 44100.4, error)) << error;
    const auto bytes = TestSupport::readBinary (file);
    ASSERT_EQ (bytes.getSize(), 58u + 24u);
    const auto* at = static_cast<const uint8_t*> (bytes.getData());
    float got[6];
    std::memcpy (got, at + 58, sizeof got);
    EXPECT_EQ (std::vector<float> (got, got + 6), (std::vector<float> { 0.0f, 4.0f, -4.0f, 0.25f, 0.0f, -0.5f }));
    // The low two bytes of the sample rate, lowest first. 44100 fits in them, and the .4 is
    // rounded away.
    EXPECT_EQ (at[24] | (at[25] << 8), 44100);
    EXPECT_FALSE (folder.getChildFile ("x.part").exists());
    EXPECT_TRUE (FileUtil::isPrivate (file.getFullPathName()));

    struct Case { const float* data; int frames, channels; double rate; const char* expected; };
    // Each case breaks one condition: no data, no frames, three channels, a rate below 8000, too
    // many frames. The last two frame and channel counts that exceed the six floats must be
    // refused before any sample is read.
    for (const auto& c : { Case { nullptr, 3, 2, 44100, "nothing to write" }, Case { samples, 0, 2, 44100, "nothing to write" },
                           Case { samples, 3, 3, 44100, "nothing to write" }, Case { samples, 3, 2, 7999, "nothing to write" },
                           Case { samples, 20000000, 2, 44100, "too long" } })
    {
        EXPECT_FALSE (ExportOut::writeWav (file, c.data, c.frames, c.channels, c.rate, error));
        EXPECT_EQ (error, c.expected);
    }
}

TEST (ExportOut, OutFolderCountsAndClearsFilesButNotLinks)
{
    const auto out = ExportOut::outFolder();
    // Other tests drag files into this same folder, and leftovers would upset the counts.
    out.deleteRecursively();
    ASSERT_TRUE (out.getChildFile ("A").createDirectory());
    ASSERT_TRUE (out.getChildFile ("top.wav").replaceWithText ("12345"));
    ASSERT_TRUE (out.getChildFile ("A/one.wav").replaceWithText ("123"));
    const auto outside = TestSupport::makeTempDir ("outside").getChildFile ("keep.wav");
    ASSERT_TRUE (outside.replaceWithText ("1234567"));
    // Called on the target, with the link to create as the argument.
    ASSERT_TRUE (outside.createSymbolicLink (out.getChildFile ("A/link.wav"), true));

    int count = 0;
    // 5 + 3 bytes in two files; the 7 bytes behind the link are not counted.
    EXPECT_EQ (ExportOut::outFolderUsage (&count), 8);
    EXPECT_EQ (count, 2);
    EXPECT_EQ (ExportOut::clearOutFolder(), 2);
    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_TRUE (out.getChildFile ("A").isDirectory());  // the link is still in it
    EXPECT_EQ (ExportOut::outFolderUsage (&count), 0);
}

TEST (ExportOut, TidyingRemovesStaleFoldersAndOldestFiles)
{
    const auto pending = ExportOut::exportsFolder().getChildFile ("pending");
    pending.deleteRecursively();
    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::hours (30);
    const auto make = [&] (const juce::String& path, int size, juce::Time time)
    {
        const auto file = pending.getChildFile (path);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        EXPECT_TRUE (file.replaceWithData (juce::MemoryBlock ((size_t) size, true).getData(), (size_t) size));
        EXPECT_TRUE (file.setLastModificationTime (time));
        // Comes last because creating a file in a folder renews the folder's own time.
        EXPECT_TRUE (file.getParentDirectory().setLastModificationTime (time));
        return file;
    };
    const auto stale = make ("stale/a.wav", 10, old);
    // As old as the stale folder, so only being passed as the file in use can save it.
    const auto staleInUse = make ("busy/b.wav", 10, old);
    const auto older = make ("live/c.wav", 100, juce::Time::getCurrentTime() - juce::RelativeTime::hours (2));
    const auto newer = make ("live/d.wav", 100, juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));

    // The two live files alone take 200 bytes, over the limit of 150. Removing the older one is
    // enough, so the newer must stay.
    ExportOut::tidyPending (staleInUse, 150);
    EXPECT_FALSE (stale.getParentDirectory().exists());
    EXPECT_TRUE (staleInUse.existsAsFile());
    EXPECT_FALSE (older.exists());
    EXPECT_TRUE (newer.existsAsFile());
}
