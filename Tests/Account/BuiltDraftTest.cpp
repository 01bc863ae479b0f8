// An agent's built draft: the account names the draft only after a few sync answers; asking again
// every 700 ms finds it, names the plug-in on the session, folds the account's own copy in (never
// one that holds anything of its own), pulls the build and loads it into the window.
#include "AccountTestKit.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/Sessions.h"
#include "Stores/StoreRecords.h"

using namespace AccountTestKit;

namespace
{
// Stands in for a plug-in window in both roles: the core sends it build events as a listener and
// hands it packages as a client. It records both, so a test can compare what was announced with
// what was loaded.
struct Window : AppCore::Listener, AppCore::Client
{
    // Returned by sessionId(). It has to be a session folder's name, which is how the tests tie a
    // window to a draft.
    juce::String session;
    juce::StringArray loads;
    std::vector<juce::var> loaded;

    void coreEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "build")
            for (const auto& e : *payload["events"].getArray())
                if (e["type"].toString() == "loaded")
                    loaded.push_back (e);
    }
    juce::String sessionId() const override { return session; }
    // The comma expression notes the path and then returns an empty string; the tests see an empty
    // "error" in the event after such a load.
    juce::String loadIntoEditedSlot (const juce::String&, const juce::File& file) override { return loads.add (file.getFullPathName()), juce::String(); }
    juce::String editedSlotSha() const override { return {}; }
    // Counted in loads as well, so loads.size() covers both ways a package can reach the window.
    juce::String reloadIntoEditedSlot (const juce::File& file) override { return loadIntoEditedSlot ({}, file); }
};

class BuiltDraft : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        signIn();
        core->addListener (&window);
        core->addClient (&window);
        folder = session ("// the agent's run");
        window.session = folder.getFileName();
    }

    // The core holds plain pointers to the window, so both registrations are taken back before the
    // base class tears down.
    void TearDown() override
    {
        core->removeClient (&window);
        core->removeListener (&window);
        ClockedServiceTest::TearDown();
    }

    // Makes a session whose manifest name, "Agent Drive", matches the package file the tests write
    // and the text of the "loaded" event. The optional change edits the metadata after the files
    // are written.
    static juce::File session (const juce::String& dsp, std::function<void (juce::DynamicObject&)> change = {})
    {
        const auto f = Sessions::createNew ("effect");
        f.getChildFile ("manifest.json").replaceWithText (R"({"name": "Agent Drive", "type": "effect"})");
        f.getChildFile ("dsp.cpp").replaceWithText (dsp);
        if (change)
            EXPECT_TRUE (Sessions::editMeta (f, [&] (juce::DynamicObject& m) { change (m); return true; }));
        return f;
    }

    /** Runs the core's tick and the message loop until done or ms pass. */
    bool tickUntil (const std::function<bool()>& done, int ms)
    {
        // The tick sits inside the condition, so every poll drives the core's timer once before
        // done is evaluated.
        return waitFor ([&] { core->timerCallback(); return done(); }, ms);
    }

    Window window;
    juce::File folder;
};
}

// Four local copies carry the same plug-in id and differ in one respect each. Only the one with no
// conversation, no unsent work and no window on it may vanish when the draft is found.
TEST_F (BuiltDraft, TheRetriesFindADraftTheAccountNamesOnlyAfterThreeSyncAnswersAndFoldItsCopyIn)
{
    // The account's copies of the plug-in made here before: an empty one folds in; one where the
    // person wrote, one with work not on the service and one another window edits stay.
    auto inStep = [] (juce::DynamicObject& m) { m.setProperty ("plugin", "p_agent"); };
    const auto empty = session ("// the account's copy", inStep);
    const auto spoken = session ("// spoken", [] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "p_agent");
        m.setProperty ("log", juce::JSON::parse (R"([{"type": "you", "text": "louder"}])"));
    });
    // The stored print cannot match the folder's content, which marks this copy as holding work
    // the service has not received.
    const auto unsent = session ("// unsent", [] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "p_agent");
        m.setProperty ("serverDraft", 99);
        m.setProperty ("syncPrint", "a print of an older content");
    });
    // Gets the same metadata as the empty copy. The one difference is that another window names it
    // as its session, so its survival rests on that alone.
    const auto edited = session ("// edited elsewhere", inStep);
    Window other;
    other.session = edited.getFileName();
    // Added as a client but not as a listener: its loads can fill, while its loaded list stays
    // empty whatever happens.
    core->addClient (&other);
    for (const auto& f : { empty, spoken, unsent, edited })
        f.getChildFile ("Agent Drive.orvek").replaceWithText ("a package");  // listed as built
    for (const auto& f : { empty, edited })  // in step with a working copy on the account
        ASSERT_TRUE (Sessions::editMeta (f, [&f] (juce::DynamicObject& m) {
            m.setProperty ("serverDraft", 98);
            // The print is taken from the folder and the metadata as they stand here, with
            // serverDraft already set; later edits could make the copy look unsent. The temporary
            // var shares ownership of m and relies on editMeta holding its own reference, or m
            // would be deleted with it.
            m.setProperty ("syncPrint", syncPrintOf (f, juce::var (&m)));
            return true;
        }));

    const auto syncs = [this] { return countUnder ("/api/sync"); };
    const auto before = syncs();
    core->takeBuiltDraftTry (window.session, "p_agent", "claude", 0);
    EXPECT_TRUE (Sessions::readMeta (folder)["plugin"].toString().isEmpty());

    // Three sync answers without the draft; then the account names it.
    ASSERT_TRUE (tickUntil ([&] { return syncs() >= before + 3 && ! core->isSyncInFlight(); }, 15000));
    // The service counts requests, not answers taken in. That is why the wait above also requires
    // that no sync is in flight before this check.
    EXPECT_TRUE (Sessions::readMeta (folder)["plugin"].toString().isEmpty());
    const int number = service.addWorkingCopy ("p_agent", "Agent Drive");
    const auto sha = service.addOwnAiBuild (number);
    // The clock starts once the build can be fetched. The wait allows 15 s so that a slow run
    // still reaches the stricter 5 s check.
    const auto named = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (tickUntil ([&] { return ! window.loaded.empty(); }, 15000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - named, 5000u);

    EXPECT_EQ (Sessions::readMeta (folder)["plugin"].toString(), "p_agent");
    // The session's own source was only a comment without this word, so finding it shows that the
    // pull replaced the file.
    EXPECT_TRUE (folder.getChildFile ("dsp.cpp").loadFileAsString().contains ("soft"));  // the builder's source
    const auto& e = window.loaded.front();
    EXPECT_EQ (e["via"].toString(), "claude");
    EXPECT_EQ (e["sha"].toString(), juce::String (sha));
    EXPECT_EQ (e["error"].toString(), "");
    EXPECT_TRUE ((bool) e["active"]);
    EXPECT_EQ (window.loads.size(), 1);
    EXPECT_TRUE (other.loads.isEmpty());

    EXPECT_FALSE (empty.exists());
    // Folding in has to remove the stored row as well as the folder, or the list would still offer
    // a session that is gone.
    const auto rows = Store::listSessions();
    EXPECT_TRUE (std::none_of (rows.begin(), rows.end(), [&] (const auto& row) { return row.first == empty.getFileName(); }));
    for (const auto& f : { spoken, unsent, edited })
        EXPECT_TRUE (f.getChildFile ("dsp.cpp").existsAsFile()) << f.getFileName();
    core->removeClient (&other);
}

// The syncRebased mark is reported with the first package that loads and is then cleared. A failed
// load in between must not report it.
TEST_F (BuiltDraft, ARebasedSessionSaysSoOnceWhenItsBuildLoads)
{
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.setProperty ("syncRebased", "1"), true; }));
    folder.getChildFile ("Agent Drive.orvek").replaceWithText ("not a package");
    core->loadBuiltPackage (window.session, "connector");
    ASSERT_EQ (window.loaded.size(), 1u);
    EXPECT_FALSE (window.loaded[0].hasProperty ("rebased"));  // no package: nothing to say of it
    EXPECT_FALSE ((bool) window.loaded[0]["active"]);
    EXPECT_TRUE (window.loaded[0]["error"].toString().isNotEmpty());

    // Removes the broken package, so the next load can only succeed with what the pull brings.
    ASSERT_TRUE (folder.getChildFile ("Agent Drive.orvek").deleteFile());
    const int number = service.addWorkingCopy ("p_agent", "Agent Drive");
    (void) service.addOwnAiBuild (number);
    ASSERT_TRUE (Sessions::editMeta (folder, [number] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "p_agent");
        m.setProperty ("serverDraft", number);
        return true;
    }));
    juce::String error;
    auto build = core->aiBuild (window.session);
    build->pullServerBuild (error, "p_agent");
    ASSERT_EQ (error, "");
    core->loadBuiltPackage (window.session, "connector");
    ASSERT_EQ (window.loaded.size(), 2u);
    // Compares serialized text, which fixes the order of the properties too. The cut drops
    // everything from the sha on; were there no sha, the whole object would remain and the
    // comparison would fail.
    EXPECT_EQ (juce::JSON::toString (window.loaded[1], true).upToFirstOccurrenceOf (R"(, "sha")", false, false),
               R"({"type": "loaded", "via": "connector", "text": "Agent Drive")");
    EXPECT_TRUE ((bool) window.loaded[1]["rebased"]);
    EXPECT_EQ (Sessions::readMeta (folder)["syncRebased"].toString(), "");
    core->loadBuiltPackage (window.session, "connector");
    EXPECT_FALSE (window.loaded[2].hasProperty ("rebased"));
}

// Runs in a process of its own, so that killing it cuts a pull short at an arbitrary point with no
// destructors run.
ORVEK_TEST_ROLE (pullBuiltAndHang)
{
    // argv: account id, session id, plug-in id. Pulls the server's build into the session over and
    // over until killed.
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    std::printf ("ready\n");
    // The parent blocks on this line, and output to a pipe is usually buffered, so without the
    // flush it could wait forever.
    std::fflush (stdout);
    for (;;)
    {
        // A fresh object each time reads the session from disk again and carries nothing over from
        // the previous pull.
        auto build = std::make_shared<AiBuild>();
        build->loadSession (Sessions::folderOf (juce::String (argv.at (1))));
        juce::String error;
        build->pullServerBuild (error, juce::String (argv.at (2)));
    }
}

TEST_F (BuiltDraft, AProgramKilledDuringThePullLeavesTheDraftsFilesWholeAndTheNextBuildLoads)
{
    const int number = service.addWorkingCopy ("p_agent", "Agent Drive");
    (void) service.addOwnAiBuild (number);
    // Has to be read before the second build is added, since the working copy's snapshot changes
    // with it.
    const auto first = service.workingCopy (number).snapshot;
    const auto sha = juce::String (service.addOwnAiBuild (number));
    const auto second = service.workingCopy (number).snapshot;
    ASSERT_TRUE (Sessions::editMeta (folder, [number] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "p_agent");
        m.setProperty ("serverDraft", number);
        return true;
    }));
    // The service answers the two builds in turn, so the killed program is always rewriting the project.
    auto turns = std::make_shared<std::atomic<int>> (0);
    // Shared and atomic because the handler runs on the service's threads and keeps its own copies
    // of the pointers.
    auto settled = std::make_shared<std::atomic<bool>> (false);
    service.on ("GET", "/api/working-copies/" + std::to_string (number) + "/snapshot",
                [turns, settled, first, second] (const httplib::Request&, httplib::Response& res) {
        // Odd answers carry the first build and even ones the second, until settled is set. The
        // revision rises with every answer: 3 for the first, 4 for the second.
        const int n = ++*turns;
        res.set_header ("X-Draft-Rev", std::to_string (n + 2));
        res.set_content (settled->load() || n % 2 == 0 ? second : first, "application/zip");
    });

    // Each file of the project as one of the two builds has it.
    const auto entriesOf = [] (const std::string& zip) {
        std::map<juce::String, juce::MemoryBlock> out;
        juce::MemoryInputStream in (zip.data(), zip.size(), false);
        juce::ZipFile z (in);
        for (int i = 0; i < z.getNumEntries(); ++i)
            if (const auto* e = z.getEntry (i); e->filename.startsWith ("files/"))
                if (std::unique_ptr<juce::InputStream> s (z.createStreamForEntry (i)); s != nullptr)
                    s->readIntoMemoryBlock (out[e->filename.fromFirstOccurrenceOf ("files/", false, false)]);
        return out;
    };
    const auto a = entriesOf (first), b = entriesOf (second);
    // With no entries, whole() could take pulled files for the session's own and accept any
    // content.
    ASSERT_FALSE (a.empty());
    // Judges each file by itself: one file from the first build beside another from the second
    // still passes, but a truncated or mixed file does not.
    const auto whole = [&] (const juce::File& f) {
        const auto rel = f.getRelativePathFrom (folder);
        juce::MemoryBlock mine;
        f.loadFileAsData (mine);
        return (a.count (rel) > 0 && a.at (rel) == mine) || (b.count (rel) > 0 && b.at (rel) == mine)
               || (a.count (rel) == 0 && b.count (rel) == 0);  // the session's own, untouched by the pull
    };
    for (int round = 0; round < 6; ++round)
    {
        auto child = TestSupport::spawnRole ("pullBuiltAndHang", { Account::currentId().toStdString(), window.session.toStdString(), "p_agent" });
        ASSERT_EQ (child.readLine(), "ready");
        const auto until = juce::Time::getMillisecondCounter() + 30000;
        // The count runs on across rounds, so the threshold grows from 3 in round 0 to 13 in round
        // 5. The time limit ends the loop if the child stalls, and the assertion below then
        // reports it.
        while (*turns < 3 + 2 * round && juce::Time::getMillisecondCounter() < until)
            juce::Thread::sleep (1);
        ASSERT_GE (turns->load(), 3 + 2 * round) << "the program stopped pulling in round " << round;
        // Delays the kill by 0, 3, 6 and up to 15 ms, so that the rounds hit different moments of
        // a pull.
        juce::Thread::sleep (round * 3);
        child.kill();
        // The files are read only after the process has ended, when it can no longer be writing
        // them.
        child.wait();
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
            if (! entry.getFile().getFileName().startsWithChar ('.'))
                EXPECT_TRUE (whole (entry.getFile())) << entry.getFile().getRelativePathFrom (folder) << " round " << round;
    }

    // Started again: the pull brings the newest build whole and it loads.
    settled->store (true);
    juce::String error;
    core->aiBuild (window.session)->pullServerBuild (error, "p_agent");
    ASSERT_EQ (error, "");
    core->loadBuiltPackage (window.session, "claude");
    ASSERT_EQ (window.loaded.size(), 1u);
    EXPECT_EQ (window.loaded[0]["sha"].toString(), sha);
    EXPECT_EQ (window.loaded[0]["error"].toString(), "");
}
