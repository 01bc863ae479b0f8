// Plug-in-wide settings (quota, batching, two processes, accounts) and kept audio files.
#include "Dsp/CapStore.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
const juce::String accountA = "aaaaaaaa-0000-4000-8000-000000000001";
const juce::String accountB = "bbbbbbbb-0000-4000-8000-000000000002";

// Reads the file on disk and not CapStore's own view, so changes still waiting to be written do
// not show. A missing or unreadable file gives a void value, on which hasProperty is false.
juce::var fileValues (const juce::File& file)
{
    return juce::JSON::parse (file.loadFileAsString()).getProperty ("values", {});
}

// Runs the message loop (the flusher's timer) for a while.
void runLoop (int ms)
{
    // Timers fire only while messages are dispatched, so a plain sleep would never let the delayed
    // write happen.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Samples from -0.5 up to 0.499 that repeat every 1000 frames. Different lengths give different
// contents, and so different file names.
DecodedAudio monoRamp (int frames)
{
    DecodedAudio audio;
    audio.frames = frames;
    audio.channels = 1;
    audio.sampleRate = 48000.0;
    for (int i = 0; i < frames; ++i)
        audio.samples.push_back ((float) (i % 1000) / 1000.0f - 0.5f);
    return audio;
}
}

// Sets one key with the message loop running, checks it is not written during the quiet time and is
// written after it, then prints "ok".
ORVEK_TEST_ROLE (setGlobalKey)
{
    const juce::String key (argv.at (0));
    if (CapStore::setGlobalSetting ("plugA", key, 7, 4096).isNotEmpty())
        return 1;
    // Half of the quiet time. The exit code tells the parent which step failed: 1 the setting, 2 a
    // write too early, 3 no write at all.
    runLoop (500);
    if (fileValues (CapStore::settingsFile ("plugA")).hasProperty (key))
        return 2;  // written before 1000 ms of quiet
    // Together with the first wait this is 1800 ms, which leaves 800 ms after the quiet time for
    // the timer and the write.
    runLoop (1300);
    if (! fileValues (CapStore::settingsFile ("plugA")).hasProperty (key))
        return 3;
    CapStore::containerClosed();
    return 0;
}

TEST (CapStore, RefusesBadIdsAndKeys)
{
    Account::setResident (accountA, Account::signedIn);
    const juce::String needsMarketplace = "plugin-wide settings need a plugin from the marketplace";
    struct Case { const char* id; const char* key; juce::String expected; };
    // The refused ids have 3 characters, 41 characters and a dot. Capitals are allowed in an id
    // but not in a key, and a key needs the "global:" prefix, though nothing has to follow it.
    const Case cases[] = {
        { "abc", "global:a", needsMarketplace },
        { "abcdefghijabcdefghijabcdefghijabcdefghij1", "global:a", needsMarketplace },
        { "plug.in", "global:a", needsMarketplace },
        { "plugA", "global:Volume", "bad key" },
        { "plugA", "volume", "bad key" },
        { "plugA", "global:", {} },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (CapStore::setGlobalSetting (c.id, c.key, 1, 4096), c.expected) << c.id << " " << c.key;
        if (c.expected == needsMarketplace)
        {
            EXPECT_EQ (CapStore::toJson (CapStore::globalSettings (c.id)), "{}");
        }
    }
    // The accepted row left a change waiting; writing it now keeps it out of later tests.
    CapStore::flushAll();
}

TEST (CapStore, QuotaCountsTheOneLineJsonOfTheValues)
{
    Account::setResident (accountA, Account::signedIn);
    EXPECT_EQ (CapStore::separatorBytes(), 2);
    // "global:a" with its quotes is 10 bytes, the colon and space are 2 and the value is 1. The
    // separator of 2 bytes is the comma and space between members.
    EXPECT_EQ (CapStore::memberBytes ("global:a", 1), 13);

    // "{}" is 2 bytes; "global:a": 1 adds 13 (15); a second key adds 2 + 13 (30 > 20).
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:a", 1, 20), "");
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:b", 1, 20), "over this plugin's storage quota");
    EXPECT_FALSE (CapStore::globalSettings ("quota1").hasProperty ("global:b"));
    // Replacing a value and removing a missing key stay within the estimate.
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:a", 2, 15), "");
    // A void value removes the key. Removing one that is not there must succeed even though the
    // values already fill the 15 bytes.
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:zz", {}, 15), "");
    // Without its only member the object is "{}", exactly the 2 bytes allowed, so the limit is
    // inclusive.
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:a", {}, 2), "");
    // Refused above under a limit of 20 while global:a was stored; it fits now because the removal
    // gave its 13 bytes back.
    EXPECT_EQ (CapStore::setGlobalSetting ("quota1", "global:b", 1, 15), "");

    CapStore::flushAll();
    const auto text = CapStore::settingsFile ("quota1").loadFileAsString();
    EXPECT_EQ (text, "{\"v\": 1, \"values\": {\"global:b\": 1}}");
    EXPECT_EQ ((int) CapStore::toJson (fileValues (CapStore::settingsFile ("quota1"))).getNumBytesAsUTF8(), 15);
}

TEST (CapStore, TwoProcessesWriteTheirKeysIntoOneFile)
{
    Account::setResident (accountA, Account::signedIn);
    // Both are started before either is waited for, so their quiet times overlap and they write at
    // nearly the same time. If one wrote the file from its own values alone, the other key would
    // be lost.
    auto first = TestSupport::spawnRole ("setGlobalKey", { "global:first" });
    auto second = TestSupport::spawnRole ("setGlobalKey", { "global:second" });
    EXPECT_EQ (first.wait(), 0);
    EXPECT_EQ (second.wait(), 0);

    const auto values = fileValues (CapStore::settingsFile ("plugA"));
    EXPECT_EQ ((int) values["global:first"], 7);
    EXPECT_EQ ((int) values["global:second"], 7);
    // This process sees the file the others wrote.
    EXPECT_TRUE (CapStore::globalSettings ("plugA").hasProperty ("global:second"));
}

TEST (CapStore, FileChangedElsewhereIsReadAgainWithPendingChangesOnTop)
{
    Account::setResident (accountA, Account::signedIn);
    ASSERT_EQ (CapStore::setGlobalSetting ("reread", "global:mine", "x", 4096), "");
    const auto file = CapStore::settingsFile ("reread");
    // Nothing has been flushed yet, so the folder may not exist.
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // Stands for a write by another process. It holds a key this process has not seen, an older
    // value for the key that is waiting, and a name that is not a valid key and must be dropped on
    // reading.
    ASSERT_TRUE (file.replaceWithText ("{\"v\": 1, \"values\": {\"global:theirs\": 5, \"global:mine\": \"old\", \"Bad\": 1}}"));

    const auto seen = CapStore::globalSettings ("reread");
    EXPECT_EQ (seen["global:mine"].toString(), "x");
    EXPECT_EQ ((int) seen["global:theirs"], 5);
    EXPECT_FALSE (seen.hasProperty ("Bad"));

    // The flush has to merge with the file: the waiting value wins for its own key, and the other
    // process's key stays.
    CapStore::flushAll();
    const auto written = fileValues (file);
    EXPECT_EQ (written["global:mine"].toString(), "x");
    EXPECT_EQ ((int) written["global:theirs"], 5);
}

TEST (CapStore, PendingChangesStayWithTheirAccount)
{
    Account::setResident (accountA, Account::signedIn);
    const auto fileA = CapStore::settingsFile ("plugAcc");
    // Not flushed, so the change is only in memory when the account switches.
    ASSERT_EQ (CapStore::setGlobalSetting ("plugAcc", "global:owner", "A", 4096), "");

    // Another process made B resident before this one flushed.
    Account::setResident (accountB, Account::signedIn);
    // The path depends on the resident account, so the same plug-in id now leads to another file.
    const auto fileB = CapStore::settingsFile ("plugAcc");
    ASSERT_NE (fileA, fileB);
    EXPECT_FALSE (CapStore::globalSettings ("plugAcc").hasProperty ("global:owner"));

    // Writes what was waiting to the file of the account it was made under, although the other
    // account is resident by now. The checks below show that nothing leaks into the new account's
    // file or view.
    CapStore::accountChanged();
    EXPECT_EQ (fileValues (fileA)["global:owner"].toString(), "A");
    EXPECT_FALSE (fileB.exists());
    EXPECT_FALSE (CapStore::globalSettings ("plugAcc").hasProperty ("global:owner"));
    // The resident account is shared by all tests in the process, so it is put back.
    Account::setResident (accountA, Account::signedIn);
}

TEST (CapStore, ChangesAreWrittenWhenTheLastContainerGoes)
{
    Account::setResident (accountA, Account::signedIn);
    CapStore::containerOpened();
    CapStore::containerOpened();
    ASSERT_EQ (CapStore::setGlobalSetting ("lastOne", "global:k", true, 4096), "");
    const auto file = CapStore::settingsFile ("lastOne");
    // One of two containers is still open, so nothing is written. The message loop does not run in
    // this test, which means only the second close can cause the write.
    CapStore::containerClosed();
    EXPECT_FALSE (file.exists());
    CapStore::containerClosed();
    EXPECT_TRUE ((bool) fileValues (file)["global:k"]);
}

TEST (CapStore, KeptAudioRoundTripsAndRefusesAChangedFile)
{
    auto audio = monoRamp (48000);
    audio.samples[5] = std::nanf ("");
    // Keeps the NaN for the second call, since audio has it replaced by 0 further down to match
    // what was loaded.
    const auto withNan = audio;
    juce::String error;
    const auto name = CapStore::keepAudio (audio, error);
    ASSERT_TRUE (CapStore::isKeptAudioName (name)) << error;
    const auto file = CapStore::keptAudioFolder().getChildFile (name + ".pcm");
    // A 24-byte header and 48000 samples of 4 bytes.
    EXPECT_EQ (file.getSize(), 192024);
    const auto bytes = TestSupport::readBinary (file);
    EXPECT_EQ (Crypto::sha256Hex (bytes.getData(), bytes.getSize()), name);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), 8), "AUDPCM02");

    const auto loaded = CapStore::loadKeptAudio (name);
    ASSERT_NE (loaded, nullptr);
    EXPECT_EQ (loaded->frames, 48000);
    EXPECT_EQ (loaded->channels, 1);
    EXPECT_EQ (loaded->sampleRate, 48000.0);
    EXPECT_EQ (loaded->samples[5], 0.0f);
    audio.samples[5] = 0.0f;
    EXPECT_EQ (loaded->samples, audio.samples);

    // Keeping it again only touches the file.
    ASSERT_TRUE (file.setLastModificationTime (juce::Time (2020, 0, 1, 0, 0)));
    EXPECT_EQ (CapStore::keepAudio (withNan, error), name);
    // The content is the same, so the name is too, and only the time changes. Trimming goes by
    // that time, so a file used again counts as new.
    EXPECT_GT (file.getLastModificationTime().getYear(), 2020);

    auto changed = bytes;
    // One flipped bit behind the header: the content no longer matches the digest in the name, and
    // the file must not load.
    static_cast<uint8_t*> (changed.getData())[1000] ^= 1;
    ASSERT_TRUE (file.replaceWithData (changed.getData(), changed.getSize()));
    EXPECT_EQ (CapStore::loadKeptAudio (name), nullptr);
    EXPECT_EQ (CapStore::loadKeptAudio ("not-a-name"), nullptr);
    // A well-formed name for which there is no file, unlike the malformed one before it.
    EXPECT_EQ (CapStore::loadKeptAudio (juce::String::repeatedString ("0", 64)), nullptr);

    DecodedAudio empty;
    EXPECT_EQ (CapStore::keepAudio (empty, error), "");
    EXPECT_EQ (error, "nothing to keep");
}

TEST (CapStore, KeptAudioWithAValidDigestButBadHeaderDoesNotLoad)
{
    auto audio = monoRamp (10);
    auto bytes = CapStore::keptAudioBytes (audio);
    struct Case { int offset; uint8_t value; };
    // Each case overwrites one of the 24 header bytes, the first of them in the "AUDPCM02" marker.
    for (const auto& c : { Case { 0, 'X' }, Case { 8, 3 }, Case { 12, 11 }, Case { 23, 0 } })
    {
        auto broken = bytes;
        static_cast<uint8_t*> (broken.getData())[c.offset] = c.value;
        // The file is named after its broken bytes, so the digest check passes and the header
        // checks have to refuse it.
        const auto name = Crypto::sha256Hex (broken.getData(), broken.getSize());
        ASSERT_TRUE (CapStore::writeAtomically (CapStore::keptAudioFolder().getChildFile (name + ".pcm"),
                                                broken.getData(), broken.getSize()));
        EXPECT_EQ (CapStore::loadKeptAudio (name), nullptr) << "byte " << c.offset;
    }
}

TEST (CapStore, TrimKeepsTheNewestFilesAndNeverTheOneAskedFor)
{
    const auto folder = CapStore::keptAudioFolder();
    // Files kept by earlier tests would count towards the limits below.
    folder.deleteRecursively();
    juce::StringArray names;
    for (int i = 0; i < 3; ++i)
    {
        juce::String error;
        names.add (CapStore::keepAudio (monoRamp (25 + i), error));  // about 100 bytes each
        ASSERT_TRUE (folder.getChildFile (names[i] + ".pcm")
                         .setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (3 - i)));
    }
    const auto exists = [&] (int i) { return folder.getChildFile (names[i] + ".pcm").existsAsFile(); };

    // The files have 124, 128 and 132 bytes, oldest first. The newest fits in 250, but adding the
    // middle one gives 260, so that one goes. The requested file stays even though 132 + 124 = 256
    // is still over the limit.
    EXPECT_EQ (CapStore::trimKeptAudio (250, names[0]), 1);  // the middle one goes: the oldest is kept on request
    EXPECT_TRUE (exists (0));
    EXPECT_FALSE (exists (1));
    EXPECT_TRUE (exists (2));
    // Now the newest is the one asked for, and the oldest has lost its protection: 256 is over
    // 150, so it goes.
    EXPECT_EQ (CapStore::trimKeptAudio (150, names[2]), 1);
    EXPECT_FALSE (exists (0));
    EXPECT_TRUE (exists (2));
}

TEST (CapStore, BusyOrOversizedFilesKeepTheChangesPending)
{
    Account::setResident (accountA, Account::signedIn);
    ASSERT_EQ (CapStore::setGlobalSetting ("busy1", "global:k", 1, 4096), "");
    const auto file = CapStore::settingsFile ("busy1");
    {
        FileLock other;  // another holder of the lock file, as another process would be
        // Must be the same lock file that the flush takes for this plug-in id. The block ends the
        // hold, so the second flush below can write.
        ASSERT_TRUE (FileLock::acquire (other, Account::locksFolder().getChildFile ("pluginstore-busy1.lock"), 0));
        CapStore::flushAll();  // waits 4 s for the lock, then gives up
        EXPECT_FALSE (file.exists());
    }
    // The failed flush must not drop the change: it is still visible and is written once the lock
    // is free.
    EXPECT_EQ ((int) CapStore::globalSettings ("busy1")["global:k"], 1);
    CapStore::flushAll();
    EXPECT_EQ ((int) fileValues (file)["global:k"], 1);

    const auto big = CapStore::settingsFile ("huge1");
    ASSERT_TRUE (big.getParentDirectory().createDirectory());
    // Valid JSON with a value of 6 MiB, so size is the only reason to refuse it.
    ASSERT_TRUE (big.replaceWithText ("{\"v\": 1, \"values\": {\"global:a\": \"" + juce::String::repeatedString ("x", 6291456) + "\"}}"));
    EXPECT_EQ (CapStore::toJson (CapStore::globalSettings ("huge1")), "{}");
    // An oversized file reads as empty, so accepting a change here would replace the stored values
    // with the new key alone.
    EXPECT_EQ (CapStore::setGlobalSetting ("huge1", "global:b", 1, 4096), "the settings file is too large to change");
}
