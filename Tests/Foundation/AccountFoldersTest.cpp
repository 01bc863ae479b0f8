// The move of the old single-user layout into an account's folder: backup, journal, resuming after a
// crash at every step, two processes at once, hostile journals and layouts, and the clean-up after
// the rename.
#include "Foundation/AccountFolders.h"
#include "Foundation/Account.h"
#include "Foundation/JsonFiles.h"
#include "Support/OldLayoutFixture.h"
#include "Support/TestSupport.h"
#include "LogLines.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>

using namespace OldLayoutFixture;

namespace
{
// Writes an old layout into the app-data and documents folders, runs AccountFolders on it and
// compares snapshots, maps from path to content, taken before and after. A move writes its
// journal, copies everything to a backup, moves the items, splits the settings, writes the
// "migrated-v1" marker and removes the journal last. A step observer hears each finished step,
// which lets child processes be killed or held at an exact point. Further tests plant misleading
// journals, links and malformed files, or check the clean-up, which has a marker of its own, and
// the carried-over sign-in.
const juce::String accountId = "0123abcd-0000-4000-8000-0000000000c1";

juce::File accounts() { return appDataFolder().getChildFile ("accounts"); }
juce::File accountFolder() { return accounts().getChildFile (accountId); }

// Looks at the top level only, so the number of results is the number of backups made.
juce::Array<juce::File> backupFolders()
{
    return appDataFolder().getChildFile ("backups").findChildFiles (juce::File::findDirectories, false, "*");
}

// The settings are divided between two files and so match no old file; they are left out of the
// comparison. The map is taken by value, which leaves the caller's copy whole.
std::map<juce::String, juce::String> withoutSettings (std::map<juce::String, juce::String> files)
{
    files.erase ("settings.json");
    return files;
}

// Describes the finished move, whether it ran in one go or was resumed. The argument must be
// gathered before the move, since the old files are gone afterwards, and the backup has to equal
// it in full, settings included.
void expectMovedOnce (const std::map<juce::String, juce::String>& before)
{
    EXPECT_TRUE (accounts().getChildFile ("migrated-v1").existsAsFile());
    EXPECT_FALSE (accounts().getChildFile ("migrating.json").exists());
    EXPECT_EQ (withoutSettings (snapshot (accountFolder())), expectedInAccount (before));
    // Guards the index below. It ends this helper only, not the calling test.
    ASSERT_EQ (backupFolders().size(), 1);
    EXPECT_EQ (snapshot (backupFolders()[0]), before);
    EXPECT_FALSE (documentsFolder().exists());
    EXPECT_FALSE (AccountFolders::hasOldLayout());
}
}

// Moves the old layout and is killed (SIGKILL) once the named step is done.
ORVEK_TEST_ROLE (moveKilledAfterStep)
{
    const juce::String step (argv.at (0));
    AccountFolders::setStepObserver ([step] (const juce::String& done)
    {
        // SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay as a
        // crash would leave them.
        if (done == step)
            std::raise (SIGKILL);
    });
    // Reached only if the named step never came; the process then exits with 0 and the parent's
    // check of the exit code fails.
    std::printf ("%s\n", AccountFolders::moveOldLayout (accountId).toRawUTF8());
    return 0;
}

// Moves the old layout; the first mover holds at "backupDone" until the file named by argv[1] exists.
ORVEK_TEST_ROLE (moveWaitingForRelease)
{
    int steps = 0;
    const juce::File release (juce::String (argv.at (1)));
    const bool holds = juce::String (argv.at (0)) == "hold";
    AccountFolders::setStepObserver ([&] (const juce::String& done)
    {
        // Counts in both processes: a total of 0 shows that the move was found already done.
        ++steps;
        if (holds && done == "backupDone")
        {
            std::printf ("inside\n");
            // Output to a pipe is buffered, so without the flush the parent would wait for a line
            // that is still held here.
            std::fflush (stdout);
            // The move is stopped in the middle while this loops, so a second process meets it
            // unfinished.
            while (! release.exists())
                juce::Thread::sleep (5);
        }
    });
    // Printed before the call, so it tells the parent that this process is about to move, not that
    // it has got anywhere.
    std::printf ("starting\n");
    std::fflush (stdout);
    const auto error = AccountFolders::moveOldLayout (accountId);
    // With an empty error the line ends in a space, which the parent trims before comparing.
    std::printf ("done %d %s\n", steps, error.toRawUTF8());
    std::fflush (stdout);
    return 0;
}

TEST (AccountFolders, MovesTheOldLayoutOnceWithAVerifiedBackup)
{
    writeBasicLayout();
    const auto before = itemsBeforeMove();
    ASSERT_TRUE (AccountFolders::hasOldLayout());

    // Created before the move so that it catches the line the move logs.
    LogLines log;
    EXPECT_EQ (AccountFolders::moveOldLayout (accountId), "");
    expectMovedOnce (before);

    const auto marker = JsonFiles::readObject (accounts().getChildFile ("migrated-v1"));
    EXPECT_EQ (marker["account"].toString(), accountId);
    EXPECT_EQ (marker["backup"].toString(), backupFolders()[0].getFullPathName());
    // The marker counts the files that were there before the move, settings included.
    EXPECT_EQ (static_cast<int> (marker["files"]), static_cast<int> (before.size()));
    EXPECT_TRUE (backupFolders()[0].getFileName().startsWith ("before-0.2.8-"));
    EXPECT_TRUE (log.lines.contains ("orvek: the old layout moved into its account's folder (backup: "
                                     + backupFolders()[0].getFullPathName() + ")"));

    // Settings split: app-wide keys to the app-data file, values already there kept.
    const auto app = JsonFiles::readObject (appDataFolder().getChildFile ("settings.json"));
    const auto own = JsonFiles::readObject (accountFolder().getChildFile ("settings.json"));
    EXPECT_EQ (app["look"].toString(), "dark");
    EXPECT_EQ (app["usage"].toString(), "on");
    EXPECT_EQ (own["profile"].toString(), "Alice");
    // An app-wide key must leave the account's file, or there would be two values for it.
    EXPECT_FALSE (own.hasProperty ("look"));

    // A second call finds the move done and changes nothing.
    const auto after = snapshot (appDataFolder());
    EXPECT_EQ (AccountFolders::moveOldLayout (accountId), "");
    // The snapshot covers the backups and the marker too, so a second backup or a changed marker
    // would show.
    EXPECT_EQ (snapshot (appDataFolder()), after);
}

TEST (AccountFolders, AnItemTheAccountHasAlreadyIsKeptAndTheOldOneGoesToTheBackupOnly)
{
    writeBasicLayout();
    put (accountFolder().getChildFile ("racks.json"), R"({"racks":[]})");
    put (accountFolder().getChildFile ("Builds/mnopqrstuvwx/session.json"), "{}");
    // Read now, because the move takes this file away.
    const auto oldRacks = appDataFolder().getChildFile ("racks.json").loadFileAsString();

    EXPECT_EQ (AccountFolders::moveOldLayout (accountId), "");
    EXPECT_EQ (accountFolder().getChildFile ("racks.json").loadFileAsString(), "{\"racks\":[]}");
    EXPECT_TRUE (accountFolder().getChildFile ("Builds/mnopqrstuvwx/session.json").existsAsFile());
    // Builds is merged folder by folder: the session the account already had stays, and the old
    // layout's other session joins it.
    EXPECT_TRUE (accountFolder().getChildFile ("Builds/abcdefghijkl/src/dsp.cpp").existsAsFile());
    // The account's racks.json wins, so the old one survives in the backup alone.
    EXPECT_EQ (backupFolders()[0].getChildFile ("Library/racks.json").loadFileAsString(), oldRacks);
    EXPECT_FALSE (appDataFolder().getChildFile ("racks.json").exists());
}

TEST (AccountFolders, ACrashAtEachStepResumesWithoutASecondBackupAndLosesNothing)
{
    // backupAgain says whether the resumed run has to report "backupDone" itself.
    struct Case { const char* step; bool backupAgain; };
    // A kill before the backup is verified means it must be completed: "backup Library/racks.json"
    // expects true. From "backupDone" on it must not be repeated, because the originals start to
    // leave: after "moved Builds" a new copy would lack the builds.
    const Case cases[] = {
        { "journal", true },                   // backup folder recorded, nothing copied
        { "backup Documents/Builds", true },   // half-way through the copies
        { "backup Library/racks.json", true },
        { "backupDone", false },               // verified backup, nothing moved
        { "moved Builds", false },             // some items moved
        { "moved rights.json", false },
        { "moved Presets", false },
        { "moved rights-migrated-1", false },  // every item moved, settings not split
        { "settings", false },
        { "marker", false },                   // marker written, journal still there
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        // Both folders are wiped, or the marker of the previous case would make the next move a
        // no-op.
        appDataFolder().deleteRecursively();
        documentsFolder().deleteRecursively();
        writeBasicLayout();
        const auto before = itemsBeforeMove();

        // The kill needs a process of its own, or it would end the test run.
        auto child = TestSupport::spawnRole ("moveKilledAfterStep", { c.step });
        // 128 + 9 = 137 is the code for a death by SIGKILL and proves that the step was reached; a
        // name that is never reported would give 0.
        EXPECT_EQ (child.wait(), 128 + SIGKILL);
        // Holds for every case, even "marker", because the journal goes last.
        EXPECT_TRUE (accounts().getChildFile ("migrating.json").existsAsFile());
        const auto backupBefore = backupFolders();

        // The next start finishes the move for the account the journal names.
        juce::StringArray steps;
        AccountFolders::setStepObserver ([&] (const juce::String& s) { steps.add (s); });
        AccountFolders::finishPendingMove();
        // The observer refers to the local list, so it is removed before the list goes out of
        // scope.
        AccountFolders::setStepObserver ({});

        // No id was passed in; it can only have come from the journal.
        EXPECT_EQ (Account::currentId(), accountId);
        EXPECT_EQ (steps.contains ("backupDone"), c.backupAgain);
        EXPECT_EQ (backupFolders(), backupBefore);  // the same folder, never a second one
        expectMovedOnce (before);
        // Without this the next round's check of the current id could pass on the value left by
        // this one.
        Account::setResident ({}, Account::signedOut);
    }
}

TEST (AccountFolders, TwoProcessesAtOnceOneMovesAndTheOtherFindsItDone)
{
    writeBasicLayout();
    const auto before = itemsBeforeMove();
    // Kept outside the app-data folder so that it does not turn up in the snapshots.
    const auto release = TestSupport::makeTempDir().getChildFile ("release");

    auto first = TestSupport::spawnRole ("moveWaitingForRelease", { "hold", release.getFullPathName().toStdString() });
    ASSERT_EQ (first.readLine(), "starting");
    ASSERT_EQ (first.readLine(), "inside");
    // Started only once the first process is inside the move, which settles who does the work.
    auto second = TestSupport::spawnRole ("moveWaitingForRelease", { "go", release.getFullPathName().toStdString() });
    ASSERT_EQ (second.readLine(), "starting");
    // The second process may or may not have reached the move by now; in both cases it must end
    // with 0 steps.
    release.create();

    const juce::String a (first.readLine()), b (second.readLine());
    EXPECT_EQ (first.wait(), 0);
    EXPECT_EQ (second.wait(), 0);
    // "done <steps seen> <error>": the first did every step, the second none.
    EXPECT_GT (juce::StringArray::fromTokens (a, " ", "")[1].getIntValue(), 0) << a;
    EXPECT_EQ (b.trim(), "done 0") << b;
    expectMovedOnce (before);
}

TEST (AccountFolders, AJournalNamingAFolderOutsideItsBackupsIsNeverDeleted)
{
    // The folder that must survive. The link made below has a proper backup name but leads here,
    // so a check of the name alone would accept it.
    const auto outside = TestSupport::makeTempDir ("precious");
    put (outside.getChildFile ("keep.txt"), "mine");
    appDataFolder().getChildFile ("backups").createDirectory();
    const auto link = appDataFolder().getChildFile ("backups/before-0.2.8-link");
    ASSERT_TRUE (outside.createSymbolicLink (link, true));

    // In turn: a folder elsewhere, a folder among the backups with a different name, a link with a
    // fitting name, and the app-data folder itself.
    for (const auto& named : { outside, appDataFolder().getChildFile ("backups/other"), link, appDataFolder() })
    {
        SCOPED_TRACE (named.getFullPathName());
        // Only the documents and accounts folders are cleared; wiping app-data as well would
        // remove the link and the other backup that are under test.
        documentsFolder().deleteRecursively();
        accounts().deleteRecursively();
        writeBasicLayout();
        put (appDataFolder().getChildFile ("backups/other/x"), "other");
        accounts().createDirectory();
        // Written by hand to look like the journal of a move that stopped right after recording
        // its backup folder.
        auto journal = juce::var (new juce::DynamicObject());
        journal.getDynamicObject()->setProperty ("account", accountId);
        journal.getDynamicObject()->setProperty ("backup", named.getFullPathName());
        ASSERT_TRUE (JsonFiles::writeJsonFile (accounts().getChildFile ("migrating.json"), journal));

        // A journal that cannot be used does not block the move; it goes ahead with a new backup
        // folder.
        EXPECT_EQ (AccountFolders::moveOldLayout (accountId), "");
        EXPECT_EQ (outside.getChildFile ("keep.txt").loadFileAsString(), "mine");
        EXPECT_EQ (appDataFolder().getChildFile ("backups/other/x").loadFileAsString(), "other");
        const auto used = juce::File (JsonFiles::readObject (accounts().getChildFile ("migrated-v1"))["backup"].toString());
        EXPECT_NE (used, named);
        // The planted link shares the prefix up to the last dash, so the "20" is what tells a
        // newly made folder from it.
        EXPECT_TRUE (used.getFileName().startsWith ("before-0.2.8-20"));
    }
}

TEST (AccountFolders, HostileItemsAreLeftInPlaceAndNothingIsLost)
{
    const auto outside = TestSupport::makeTempDir ("outside");
    put (outside.getChildFile ("2024-05-01/session.json"), "{}");
    documentsFolder().createDirectory();
    ASSERT_TRUE (outside.createSymbolicLink (documentsFolder().getChildFile ("Builds"), true));  // a link for a folder
    put (documentsFolder().getChildFile ("Plugins"), "a file where a folder belongs");
    put (documentsFolder().getChildFile ("Jobs/x.json"), "[1,2");
    ASSERT_TRUE (outside.getChildFile ("2024-05-01/session.json").createSymbolicLink (documentsFolder().getChildFile ("Jobs/link.json"), true));

    EXPECT_EQ (AccountFolders::moveOldLayout (accountId), "");
    // A link to a folder is neither moved nor followed: it stays in place, its target keeps its
    // content and the marker lists it as skipped.
    EXPECT_TRUE (documentsFolder().getChildFile ("Builds").isSymbolicLink());
    EXPECT_FALSE (accountFolder().getChildFile ("Builds").exists());
    EXPECT_EQ (snapshot (outside), (std::map<juce::String, juce::String> { { "2024-05-01/session.json", "{}" } }));
    // A file in a folder's place moves as it is, and so does JSON that does not parse: the move
    // does not judge content.
    EXPECT_EQ (accountFolder().getChildFile ("Plugins").loadFileAsString(), "a file where a folder belongs");
    EXPECT_EQ (accountFolder().getChildFile ("Jobs/x.json").loadFileAsString(), "[1,2");
    // A link to a file, unlike one to a folder, does move, and stays a link.
    EXPECT_TRUE (accountFolder().getChildFile ("Jobs/link.json").isSymbolicLink());
    EXPECT_EQ (JsonFiles::readObject (accounts().getChildFile ("migrated-v1"))["skipped"][0].toString(),
               documentsFolder().getChildFile ("Builds").getFullPathName());
}

TEST (AccountFolders, TheLayoutFitsAnAccountOnlyWhenItRecordsNoOtherName)
{
    // A null racks or job means that the file is not written at all.
    struct Case { const char* racks; const char* job; const char* handle; bool fits; };
    // With no files, any handle fits. "Alice|x" fits " ALICE ", since the part after the bar,
    // letter case and outer spaces do not count. A "bob" in the "gone" list or in a job file rules
    // out "alice". JSON of the wrong shape records no name, so it fits.
    const Case cases[] = {
        { nullptr, nullptr, "anyone", true },
        { R"({"racks":[{"account":"Alice|x"}]})", nullptr, " ALICE ", true },
        { R"({"racks":[{"account":"alice"}],"gone":[{"account":"bob"}]})", nullptr, "alice", false },
        { R"({"racks":[{"account":"alice"}]})", R"({"account":"bob"})", "alice", false },
        { R"({"racks":"not a list"})", R"([])", "bob", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.handle);
        appDataFolder().deleteRecursively();
        documentsFolder().deleteRecursively();
        if (c.racks != nullptr)
            put (appDataFolder().getChildFile ("racks.json"), c.racks);
        if (c.job != nullptr)
            put (documentsFolder().getChildFile ("Jobs/j.json"), c.job);
        EXPECT_EQ (AccountFolders::oldLayoutFitsAccount (c.handle), c.fits);
    }
}

TEST (AccountFolders, TheCleanUpAfterTheRenameRunsOnceAndNeverWithoutItsMarker)
{
    // An id other than the one used elsewhere, and no account is made current: the clean-up has to
    // find the folder by itself.
    const auto other = accounts().getChildFile ("0123abcd-0000-4000-8000-0000000000c2");
    auto layout = [&]
    {
        put (appDataFolder().getChildFile ("auth.json"), "{}");
        put (appDataFolder().getChildFile ("UserFiles/a"), "a");
        put (other.getChildFile ("store.sqlite"), "s");
        put (other.getChildFile ("racks.json"), "{}");
        put (other.getChildFile ("Builds/abcdefghijkl/session.json"), R"({"kind":"edit","wc":"w1","title":"T"})");
    };

    // The marker cannot be written (a folder holds its name): nothing is deleted.
    layout();
    // Put in place before the snapshot, so that a lock file created by the clean-up does not show
    // up as a difference.
    put (appDataFolder().getChildFile ("Locks/migrate.lock"), "");
    accounts().getChildFile ("renamed-v1").createDirectory();
    const auto untouched = snapshot (appDataFolder());
    // The marker has to be written before anything is deleted; otherwise a marker that fails would
    // let the clean-up run again later and take newer data.
    AccountFolders::clearSealedAfterRename();
    EXPECT_EQ (snapshot (appDataFolder()), untouched);

    accounts().getChildFile ("renamed-v1").deleteRecursively();
    AccountFolders::clearSealedAfterRename();
    EXPECT_TRUE (accounts().getChildFile ("renamed-v1").existsAsFile());
    EXPECT_FALSE (appDataFolder().getChildFile ("auth.json").exists());
    EXPECT_FALSE (appDataFolder().getChildFile ("UserFiles").exists());
    EXPECT_FALSE (other.getChildFile ("store.sqlite").exists());
    // Only certain items are cleared; the racks in the same folder stay.
    EXPECT_TRUE (other.getChildFile ("racks.json").exists());
    const auto session = JsonFiles::readObject (other.getChildFile ("Builds/abcdefghijkl/session.json"));
    // The session is rewritten, not deleted: "edit" becomes "new", "wc" is dropped and the title
    // is kept.
    EXPECT_EQ (session["kind"].toString(), "new");
    EXPECT_FALSE (session.hasProperty ("wc"));
    EXPECT_EQ (session["title"].toString(), "T");

    // Once done, new data is never cleared again.
    layout();
    const auto fresh = snapshot (appDataFolder());
    // The marker from the run above is still there, so the same files that were cleared before now
    // stay.
    AccountFolders::clearSealedAfterRename();
    EXPECT_EQ (snapshot (appDataFolder()), fresh);
}

TEST (AccountFolders, AnOldSignInRecordIsCarriedOverOnceForTheNextSignIn)
{
    // Two records compete: the one in app-data wins, so "t1" is expected, and both old files are
    // removed.
    put (appDataFolder().getChildFile ("auth.json"), R"({"token":"t1","handle":"alice"})");
    put (documentsFolder().getChildFile ("auth.json"), R"({"token":"t2"})");
    writeBasicLayout();

    // There is no journal, so no move is pending and only the sign-in record is dealt with.
    AccountFolders::finishPendingMove();
    const auto pending = JsonFiles::readObject (Account::pendingAuthFile());
    EXPECT_EQ (pending["token"].toString(), "t1");
    EXPECT_TRUE (static_cast<bool> (pending["fromOldLayout"]));
    EXPECT_FALSE (appDataFolder().getChildFile ("auth.json").exists());
    EXPECT_FALSE (documentsFolder().getChildFile ("auth.json").exists());

    // Nothing else moved: the layout waits for the sign-in that takes it with it.
    EXPECT_TRUE (AccountFolders::hasOldLayout());
    // A pending record is not an account: nobody is signed in yet, so there is no folder to move
    // the layout into.
    EXPECT_FALSE (Account::hasAccount());
    EXPECT_TRUE (documentsFolder().getChildFile ("Builds/abcdefghijkl/session.json").existsAsFile());
}
