// The app-data folder, the account id rule and the resident account shared between processes.
#include "Foundation/Account.h"
#include "Support/TestSupport.h"
#include "LogLines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace
{
// Drives the resident account through Account::setResident and Account::refresh, then checks what
// can be seen from outside: the current id, the resident file, folder modes, the change count and
// the calls listeners get. The id, count and listener list are reached through static calls, so
// they are shared by everything in one process, and the set-resident test needs to start with no
// account and a count of zero. The makeResident role plays a second process whose only link to the
// test is the file on disk and one printed line.
const juce::String idA = "0123abcd-0000-4000-8000-00000000000a";
const juce::String idB = "0123abcd-0000-4000-8000-00000000000b";

// Listens for exactly as long as it lives, so where it is declared decides what it hears. Tests
// that set up an account first declare it afterwards to keep that first change out of heard.
struct Recorder : Account::Listener
{
    Recorder() { Account::addListener (this); }
    ~Recorder() override { Account::removeListener (this); }

    void accountWillChange (const juce::String& previous) override
    {
        heard.add ("will " + previous);
        // Unregisters in the middle of an announcement. The destructor later calls removeListener
        // again, so removing a listener that is already gone has to be harmless.
        if (removeSelfWhenTold)
            Account::removeListener (this);
    }

    void accountChanged (const juce::String& previous, const juce::String& now, Account::Cause cause) override
    {
        // The cause goes in as its number: the tests below expect 0 for signedIn, 1 for signedOut
        // and 3 for a change found by refresh.
        heard.add ("changed " + previous + " -> " + now + " " + juce::String (cause));
    }

    juce::StringArray heard;
    bool removeSelfWhenTold = false;
};

juce::File residentFile() { return appDataFolder().getChildFile ("accounts/resident"); }

int modeOf (const juce::File& f)
{
    struct stat st {};
    // The mask keeps only the nine permission bits. A failed stat gives -1, which equals no mode,
    // so a missing path cannot pass a check.
    return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (int) (st.st_mode & 0777) : -1;
}
}

ORVEK_TEST_ROLE (makeResident)
{
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    // Taken after setResident has returned, so the parent measures its delay from a moment when
    // the change was already made.
    std::printf ("%lld\n", (long long) juce::Time::currentTimeMillis());
    // Output to a pipe is held back until the buffer fills or the process ends, and the parent is
    // blocked waiting for this line.
    std::fflush (stdout);
    return Account::currentId() == juce::String (argv.at (0)) ? 0 : 3;
}

TEST (Account, AppDataFolderFollowsTheUserDataHome)
{
    EXPECT_EQ (appDataFolder(), TestSupport::homeDir().getChildFile (".local/share/orvek"));
    ::setenv ("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored and the default under the home folder still applies;
    // only an absolute path moves the folder.
    EXPECT_EQ (appDataFolder(), TestSupport::homeDir().getChildFile (".local/share/orvek"));
    const auto data = TestSupport::makeTempDir ("data");
    ::setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ (appDataFolder(), data.getChildFile ("orvek"));
    ::unsetenv ("XDG_DATA_HOME");
}

TEST (Account, IdIsALowercaseUuid)
{
    struct Case { const char* text; bool ok; };
    // Each refused text breaks one thing: upper-case hex, 35 characters, a dash one place early
    // with the length still 36, a letter past f, a trailing space, and no text at all.
    const Case cases[] = {
        { "0123abcd-0000-4000-8000-00000000000a", true },
        { "0123ABCD-0000-4000-8000-00000000000a", false },
        { "0123abcd-0000-4000-8000-00000000000", false },
        { "0123abc-d0000-4000-8000-00000000000a", false },
        { "0123abcd-0000-4000-8000-00000000000g", false },
        { "0123abcd-0000-4000-8000-00000000000a ", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Account::isValidId (c.text), c.ok) << c.text;
}

TEST (Account, SetResidentWritesTheRecordAndTellsListenersInOrder)
{
    Recorder listener;
    EXPECT_FALSE (Account::hasAccount());
    // Without an account the folder lies below /dev/null. That is a device and not a directory, so
    // nothing can be created there by mistake.
    EXPECT_EQ (Account::folder().getFullPathName(), "/dev/null/orvek-no-account");
    EXPECT_EQ (Account::locksFolder().getFullPathName(), "/dev/null/orvek-no-account/Locks");

    Account::setResident (idA, Account::signedIn);
    EXPECT_EQ (Account::currentId(), idA);
    EXPECT_EQ (residentFile().loadFileAsString(), idA);
    EXPECT_EQ (Account::folder(), appDataFolder().getChildFile ("accounts/" + idA));
    EXPECT_EQ (modeOf (Account::folder()), 0700);
    EXPECT_EQ (modeOf (appDataFolder()), 0700);
    EXPECT_EQ (modeOf (appDataFolder().getChildFile ("accounts")), 0700);
    EXPECT_TRUE (appDataFolder().getChildFile ("accounts/renamed-v1").loadFileAsString().endsWith (" (made after the rename)\r\n"));
    EXPECT_EQ (Account::pendingAuthFile(), appDataFolder().getChildFile ("accounts/pending-auth.json"));
    // There was no account before, so previous is empty: "will " ends in a space and "changed  ->"
    // has two.
    EXPECT_EQ (listener.heard, juce::StringArray ("will ", "changed  -> " + idA + " 0"));
    EXPECT_EQ (Account::changeCount(), 1u);

    // The same id, or an invalid one, changes nothing and tells nobody.
    Account::setResident (idA, Account::signedIn);
    Account::setResident ("not-an-id", Account::signedIn);
    EXPECT_EQ (listener.heard.size(), 2);
    EXPECT_EQ (Account::changeCount(), 1u);

    // An empty id means no account and is accepted here, although isValidId refuses it as an id.
    Account::setResident ({}, Account::signedOut);
    EXPECT_FALSE (residentFile().exists());
    EXPECT_FALSE (Account::hasAccount());
    EXPECT_EQ (Account::folder().getFullPathName(), "/dev/null/orvek-no-account");
    // Entries 0 and 1 came from the sign-in. The sign-out adds its "will" at 2 and this one at 3,
    // with an empty new id before the cause.
    EXPECT_EQ (listener.heard[3], "changed " + idA + " ->  1");
    EXPECT_EQ (Account::changeCount(), 2u);
}

TEST (Account, ResidentFileIsReadStrictly)
{
    Account::setResident (idA, Account::signedIn);
    struct Case { juce::String content; juce::String id; };
    // White space round an id is dropped, but upper case is refused rather than lowered, and two
    // ids run together are not read as the first one.
    const Case cases[] = {
        { idB + "\r\n", idB },
        { "  " + idA + "\n", idA },
        { idB.toUpperCase(), {} },
        { "hello", {} },
        { idA + idB, {} },
    };
    for (const auto& c : cases)
    {
        residentFile().replaceWithText (c.content);
        Account::refresh();
        EXPECT_EQ (Account::currentId(), c.id) << c.content;
    }
}

TEST (Account, ChangeByAnotherProcessIsSeenAndAnnounced)
{
    Account::setResident (idA, Account::signedIn);
    Recorder listener;
    const auto countBefore = Account::changeCount();

    auto child = TestSupport::spawnRole ("makeResident", { idB.toStdString() });
    const auto written = std::stoll (child.readLine());

    // The loop never calls refresh, so currentId has to notice the other process's write by
    // itself. Two seconds only bounds the wait; the real limit is the 400 ms checked below.
    while (Account::currentId() != idB && juce::Time::currentTimeMillis() - written < 2000)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_EQ (Account::currentId(), idB);
    EXPECT_LE (juce::Time::currentTimeMillis() - written, 400);
    EXPECT_EQ (child.wait(), 0);

    // The cache already holds the new id; refresh still announces the change, once.
    Account::refresh();
    Account::refresh();
    EXPECT_EQ (listener.heard, juce::StringArray ("will " + idA, "changed " + idA + " -> " + idB + " 3"));
    EXPECT_EQ (Account::changeCount(), countBefore + 1);
}

TEST (Account, ListenerRemovedWhileBeingToldIsNotCalledAgain)
{
    Recorder leaving, staying;
    leaving.removeSelfWhenTold = true;
    Account::setResident (idA, Account::signedIn);
    // The leaving listener hears "will" and then nothing, while the other one still gets both
    // calls of the same change.
    ASSERT_EQ (leaving.heard.size(), 1);
    EXPECT_TRUE (leaving.heard[0].startsWith ("will "));
    EXPECT_EQ (staying.heard.size(), 2);
}

TEST (Account, FailedWriteKeepsTheOldAccountEverywhere)
{
    Account::setResident (idA, Account::signedIn);
    Recorder listener;
    LogLines log;

    // A folder in the record's place makes the replace fail.
    residentFile().deleteFile();
    residentFile().getChildFile ("x").create();
    // Lets the unreadable record take effect first, so that the cleared list and the count taken
    // next are a baseline for the failed change alone.
    Account::refresh();
    listener.heard.clear();
    const auto count = Account::changeCount();

    Account::setResident (idB, Account::signedIn);
    EXPECT_NE (Account::currentId(), idB);
    EXPECT_EQ (Account::changeCount(), count);
    // Only "changed" is ruled out. A "will" may be heard, since it is told before the outcome is
    // known.
    EXPECT_FALSE (listener.heard.joinIntoString (";").contains ("changed"));
    EXPECT_TRUE (log.lines.joinIntoString (";").contains ("orvek: could not change the account on this computer (0)"));
    // The failed write must not leave its temporary file beside the record.
    EXPECT_EQ (appDataFolder().getChildFile ("accounts").findChildFiles (juce::File::findFiles, false, ".resident-*").size(), 0);
}
