// The page's session commands as the window's command table runs them, on real sessions, packages and
// account.sqlite (read back over a connection of its own): opening a library plug-in for editing (the person's
// own, another maker's, a use-only one), opening a session by id, old name or plug-in, leaving it with
// the slot put back, the list, bad arguments, and two programs opening at the same moment.
#include "Editor/EditTiming.h"
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Drafts/ProjectRecord.h"
#include "Drafts/Sessions.h"
#include "Packages/PackageTestKit.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include <sqlite3.h>

using namespace ContainerTestKit;

namespace
{
struct CountingSink : Bridge::Sink
{
    void emitEvent (const juce::String& name, const juce::var&) override { states += name == "state" ? 1 : 0; }
    void pageReport (const juce::String&, const juce::String&) override {}
    int states = 0;
};

juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

juce::String keysOf (const juce::var& v)
{
    juce::StringArray keys;
    if (auto* o = v.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys.joinIntoString (",");
}

// One statement on the account's store through a connection of its own (as another program would
// read it): the rows, their columns joined by "|", one a line.
juce::String sql (const juce::String& query)
{
    sqlite3* db = nullptr;
    juce::StringArray rows;
    if (sqlite3_open_v2 (Account::folder().getChildFile ("account.sqlite").getFullPathName().toRawUTF8(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    {
        sqlite3_busy_timeout (db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2 (db, query.toRawUTF8(), -1, &statement, nullptr) == SQLITE_OK)
        {
            int step = SQLITE_ROW;
            while ((step = sqlite3_step (statement)) == SQLITE_ROW)
            {
                juce::StringArray columns;
                for (int c = 0; c < sqlite3_column_count (statement); ++c)
                    columns.add (juce::String::fromUTF8 (reinterpret_cast<const char*> (sqlite3_column_text (statement, c))));
                rows.add (columns.joinIntoString ("|"));
            }
            EXPECT_EQ (step, SQLITE_DONE) << query;
        }
        else
            ADD_FAILURE() << sqlite3_errmsg (db) << ": " << query;
        sqlite3_finalize (statement);
    }
    sqlite3_close (db);
    return rows.joinIntoString ("\n");
}

// The tone filter with another manifest id and name, and (when moved) its parameter ids moved up by 10.
juce::MemoryBlock filterVariant (const juce::String& id, const juce::String& name, bool otherParamIds = false)
{
    return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) {
        m.setProperty ("id", id);
        m.setProperty ("name", name);
        if (otherParamIds)
        {
            m.removeProperty ("presets");
            for (auto& p : *m.getProperty ("params").getArray())
                p.getDynamicObject()->setProperty ("id", (int) p["id"] + 10);
        }
    });
}

// Lets the container's change messages of earlier loads reach the window first.
void settle() { TestSupport::pumpUntil ([] { return false; }, 200); }

juce::StringArray hiddenFilesOfBuilds()
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (Sessions::buildsFolder(), false, ".*", juce::File::findFiles))
        names.add (entry.getFile().getFileName());
    return names;
}

class SessionCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    // The tone filter in the library and in the active slot; owned by the account as "tone-own" when
    // own, else a free plug-in of another maker ("their-filter", handle "maker") that allows copies.
    juce::String filterInLibrary (bool own)
    {
        signIn();
        const auto bytes = toneFilterBytes();
        const auto sha = shaOf (bytes);
        EXPECT_TRUE (addPackageToLibrary (bytes, "Tone Filter", sha));
        const auto plugin = juce::String (own ? "tone-own" : "their-filter");
        if (own)
        {
            Store::setReleasePlugin (sha, plugin);
            EXPECT_TRUE (Store::saveModel (juce::JSON::parse (R"({"plugins": [{"publicId": "tone-own", "origin": "mine"}]})")));
        }
        else
            Store::setReleaseEdit (sha, true, plugin);
        core->recheckAccount();
        core->syncStateForTests().plugins[plugin] = juce::JSON::parse (own ? R"({"publicId": "tone-own", "origin": "mine", "handle": "me"})"
                                                                             : R"({"publicId": "their-filter", "origin": "market", "handle": "maker"})");
        EXPECT_EQ (container->loadPackageBytes (bytes, true), "");
        return sha;
    }

    // The slot as the person left it before an edit: every host value moved, switched off, fresh.
    std::vector<float> settleSlotBefore()
    {
        std::vector<float> values;
        for (int p = 0; p < 16; ++p)
        {
            hostParam (*container, 0, p).setValueNotifyingHost ((float) (p + 1) / 20.0f);
            values.push_back (hostValue (*container, 0, p));
        }
        container->setBypass (true);
        ContainerProbe::setFresh (*container, true);
        return values;
    }

    void expectSlotAsBefore (const juce::String& sha, const std::vector<float>& values)
    {
        ASSERT_NE (container->activePlugin(), nullptr);
        EXPECT_EQ (container->activePlugin()->sha, sha);
        for (int p = 0; p < 16; ++p)
            EXPECT_FLOAT_EQ (hostValue (*container, 0, p), values[(size_t) p]) << "position " << p;
        EXPECT_TRUE (ContainerProbe::switchedOff (*container, 0));
        EXPECT_TRUE (container->isFresh());
    }

    CountingSink sink;
};
}

TEST_F (SessionCommandsTest, TheOwnLibraryPluginOpensAsAnEditOfIt)
{
    const auto sha = filterInLibrary (true);
    Bridge bridge (sink, *container);

    const auto answer = call (bridge, "sessionOpenFor", { sha });
    EXPECT_EQ (keysOf (answer), "id,title,seeded,log,hasSession,hasPlugin,running,kind,baseManifest,sitePluginId,baseSha,basePrint,plugin");
    const auto id = answer["id"].toString();
    ASSERT_TRUE (Sessions::isId (id));
    EXPECT_EQ (answer["title"].toString(), "Tone Filter");
    EXPECT_TRUE ((bool) answer["seeded"]);
    EXPECT_EQ (answer["kind"].toString(), "edit");
    EXPECT_EQ (answer["baseSha"].toString(), sha);
    EXPECT_EQ (answer["baseManifest"]["id"].toString(), "orvek.example.tone-filter");
    EXPECT_EQ (answer["plugin"].toString(), "tone-own");
    EXPECT_EQ (json (answer["basePrint"]), json (container->activePlugin()->fingerprints()));
    EXPECT_EQ (container->sessionId(), id);
    EXPECT_EQ (container->editBaseSha(), sha);

    EXPECT_EQ (sql ("select kind, state, plugin, json_extract(meta, '$.baseSha'), json_type(meta, '$.copyOf') is null from sessions where id = '" + id + "'"),
               "edit|open|tone-own|" + sha + "|1");
    EXPECT_EQ (hiddenFilesOfBuilds().joinIntoString (","), "");
    // The own release's source is asked for.
    EXPECT_TRUE (AccountTestKit::waitFor ([&] { return countUnder ("/api/plugins/tone-own/source-archive") > 0; }));

    // Opened again: the same project, not seeded, the slot not reloaded from original.orvek.
    const auto playing = container->activePlugin();
    const auto again = call (bridge, "sessionOpenFor", { sha });
    EXPECT_EQ (again["id"].toString(), id);
    EXPECT_FALSE ((bool) again["seeded"]);
    EXPECT_EQ (container->activePlugin(), playing);
    EXPECT_EQ (sql ("select count(*) from sessions"), "1");

    // Each step of the opening is timed in the edit-timing log.
    const auto timing = EditTiming::logFile().loadFileAsString();
    for (const auto* line : { "native sessionOpenFor editRefusal +", "native sessionOpenFor scanLibrary (", "native sessionOpenFor session folder, meta and builder +",
                              "native sessionOpenFor package loaded +", "native sessionOpenFor call returned +", "native sessionOpenFor call answered +" })
        EXPECT_TRUE (timing.contains (line)) << line;
}

TEST_F (SessionCommandsTest, AnotherMakersPluginOpensAsACopyAndAUseOnlyOneIsRefused)
{
    const auto sha = filterInLibrary (false);
    Bridge bridge (sink, *container);

    const auto answer = call (bridge, "sessionOpenFor", { sha });
    EXPECT_EQ (keysOf (answer), "id,title,seeded,log,hasSession,copyOf,hasPlugin,running,kind,baseManifest,sitePluginId,baseSha,basePrint,plugin");
    EXPECT_EQ (answer["kind"].toString(), "new");
    EXPECT_EQ (json (answer["copyOf"]), R"({"plugin": "their-filter", "name": "Tone Filter", "handle": "maker", "by": "orvek"})");
    EXPECT_TRUE (answer["plugin"].isVoid());
    const auto id = answer["id"].toString();
    EXPECT_EQ (sql ("select kind, state, json_extract(meta, '$.copyOf.plugin'), json_type(meta, '$.plugin') is null from sessions where id = '" + id + "'"),
               "new|open|their-filter|1");
    // The source of someone else's release is never asked for.
    EXPECT_EQ (countUnder ("/api/plugins/their-filter/source-archive"), 0u);

    // A use-only plug-in: nothing opens, the refusal is the page's status.
    const auto useOnly = shaOf (analogPolyBytes());
    ASSERT_TRUE (addPackageToLibrary (analogPolyBytes(), "Analog Poly", useOnly));
    const int states = sink.states;
    EXPECT_TRUE (call (bridge, "sessionOpenFor", { useOnly }).isVoid());
    EXPECT_TRUE (container->errorText().startsWith ("You can only edit plugins you made"));
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return sink.states > states; }));
    EXPECT_EQ (container->sessionId(), id);
    EXPECT_EQ (sql ("select count(*) from sessions"), "1");
}

TEST_F (SessionCommandsTest, APluginPlayedFromTheSlotOrThePackageStoreMakesItsSessionFromThoseBytes)
{
    signIn();
    Bridge bridge (sink, *container);
    // Not in the library: the package the slot plays (from a project the host kept), built here.
    const auto bytes = filterVariant ("orvek.test.embedded", "Embedded Filter");
    const auto sha = shaOf (bytes);
    ASSERT_TRUE (Store::markBuilt (sha, ""));
    ASSERT_EQ (container->loadPackageBytes (bytes, true), "");

    const auto answer = call (bridge, "sessionOpenFor", { sha });
    ASSERT_TRUE ((bool) answer["seeded"]) << json (answer);
    const auto folder = Sessions::folderOf (answer["id"].toString());
    EXPECT_EQ (shaOf (TestSupport::readBinary (folder.getChildFile ("original.orvek"))), sha);
    EXPECT_EQ (hiddenFilesOfBuilds().joinIntoString (","), "");

    // A sha nothing holds makes nothing.
    EXPECT_TRUE (call (bridge, "sessionOpenFor", { juce::String::repeatedString ("0", 64) }).isVoid());
    EXPECT_EQ (sql ("select count(*) from sessions"), "1");
    EXPECT_EQ (hiddenFilesOfBuilds().joinIntoString (","), "");
}

TEST_F (SessionCommandsTest, TheProjectRecordOfEachKindOfOpening)
{
    const auto manifest = R"({"id": "p", "name": "P"})";
    ProjectRecord::Opening own { false, "p", "P", "me", "aa", manifest, "mine-1", "mine-1", "me" };
    auto theirs = own;
    theirs.notMine = true;
    theirs.pluginBefore = "their-1";
    theirs.pluginAfter = "their-1";
    theirs.author = "maker";
    theirs.handle = "";
    theirs.name = juce::String::repeatedString ("n", 80);
    auto published = own;
    published.sha = "bb";

    struct Case
    {
        const char* what;
        const char* before;
        ProjectRecord::Opening opening;
        const char* after;
    } cases[] = {
        { "own, first time", "{}", own,
          R"({"kind": "edit", "pluginId": "p", "title": "P", "baseManifest": {"id": "p", "name": "P"}, "baseSha": "aa", "plugin": "mine-1", "state": "open"})" },
        { "another maker's, the plug-in id still theirs", R"({"kind": "edit", "plugin": "their-1", "serverDraft": 4, "wcId": "w", "sitePluginId": 9})", theirs,
          R"({"kind": "new", "copyOf": {"plugin": "their-1", "name": "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "by": "maker"}, "baseManifest": {"id": "p", "name": "P"}, "baseSha": "aa", "state": "open"})" },
        { "a copy that got its own plug-in id since", R"({"kind": "edit", "plugin": "own-copy", "copyOf": {"plugin": "their-1"}, "baseManifest": {}, "baseSha": "cc"})", theirs,
          R"({"kind": "edit", "plugin": "own-copy", "copyOf": {"plugin": "their-1"}, "baseManifest": {}, "baseSha": "cc", "state": "open"})" },
        { "a project whose version was published", R"({"kind": "new", "plugin": "mine-1", "state": "published", "baseManifest": {}, "baseSha": "aa", "serverDraft": 3, "wc": "x", "wcId": "y", "draftKey": "k", "syncRev": 2, "syncPrint": "p", "syncConflict": true, "syncSent": 1, "syncGone": true, "syncPublished": 5})", published,
          R"({"kind": "edit", "plugin": "mine-1", "state": "open", "baseManifest": {"id": "p", "name": "P"}, "baseSha": "bb"})" },
    };
    for (const auto& c : cases)
    {
        auto meta = juce::JSON::parse (c.before);
        EXPECT_TRUE (ProjectRecord::apply (*meta.getDynamicObject(), c.opening));
        EXPECT_EQ (json (meta), juce::JSON::toString (juce::JSON::parse (c.after), true)) << c.what;
    }
}

TEST_F (SessionCommandsTest, LeavingANewSessionPutsBackWhatTheSlotHeld)
{
    const auto sha = filterInLibrary (true);
    Bridge bridge (sink, *container);
    const auto before = settleSlotBefore();
    const auto build = PackageTestKit::writeTemp ("build.orvek", filterVariant ("orvek.test.build", "Built Filter", true));
    const auto sameIds = PackageTestKit::writeTemp ("same.orvek", filterVariant ("orvek.test.same", "Same Ids"));

    // A new session, then its build in the slot: the slot plays the build, switched on again.
    const auto made = call (bridge, "sessionNew");
    EXPECT_EQ (keysOf (made), "id,title,log,hasSession,hasPlugin");
    EXPECT_EQ (made["title"].toString(), "New plugin");
    EXPECT_EQ (container->sessionId(), made["id"].toString());
    EXPECT_EQ (sql ("select kind, state from sessions where id = '" + made["id"].toString() + "'"), "new|open");
    ASSERT_EQ (container->loadIntoEditedSlot (made["id"].toString(), build), "");
    container->setBypass (false);
    EXPECT_NE (container->activePlugin()->sha, sha);
    EXPECT_FALSE (container->isFresh());

    // Leaving for another session keeps the slot as it is.
    EXPECT_TRUE (call (bridge, "sessionLeave", { true }).isVoid());
    EXPECT_EQ (container->sessionId(), "");
    EXPECT_EQ (container->activePlugin()->name, "Built Filter");

    // Leaving for good: the plug-in, its 16 values, its bypass and the fresh rack come back.
    const int states = sink.states;
    EXPECT_TRUE (call (bridge, "sessionLeave", { false }).isVoid());
    expectSlotAsBefore (sha, before);
    EXPECT_EQ (sink.states, states + 1);
    EXPECT_FALSE (container->remembersSlotBeforeEdit());
    EXPECT_TRUE (EditTiming::logFile().loadFileAsString().contains ("native sessionLeave state pushed +"));

    // A build that shares the parameter ids: what was moved in the session stays moved.
    call (bridge, "sessionNew");
    ASSERT_EQ (container->loadIntoEditedSlot (container->sessionId(), sameIds), "");
    setReal (*container, 0, 2, "75");
    call (bridge, "sessionLeave", { false });
    EXPECT_EQ (container->activePlugin()->sha, sha);
    EXPECT_EQ (hostParam (*container, 0, 2).getText (hostValue (*container, 0, 2), 0), "75.0 %");
    EXPECT_FLOAT_EQ (hostValue (*container, 0, 8), before[8]);
}

TEST_F (SessionCommandsTest, AnOwnBuildReloadedIntoTheSlotIsUndoneTheSameWay)
{
    const auto sha = filterInLibrary (true);
    Bridge bridge (sink, *container);
    const auto before = settleSlotBefore();
    const auto build = PackageTestKit::writeTemp ("build.orvek", filterVariant ("orvek.test.build", "Built Filter", true));

    // The window edits no session; the AI's preload takes the slot.
    ASSERT_EQ (container->reloadIntoEditedSlot (build), "");
    ASSERT_EQ (container->activePlugin()->name, "Built Filter");
    EXPECT_TRUE (container->remembersSlotBeforeEdit());
    call (bridge, "sessionLeave", { false });
    expectSlotAsBefore (sha, before);

    // Something the person put in the slot themselves stays.
    ASSERT_EQ (container->reloadIntoEditedSlot (build), "");
    ASSERT_EQ (container->loadPackageBytes (filterVariant ("orvek.test.other", "Other Filter"), true), "");
    call (bridge, "sessionLeave", { false });
    EXPECT_EQ (container->activePlugin()->name, "Other Filter");
    EXPECT_FALSE (container->isFresh());
}

TEST_F (SessionCommandsTest, SessionOpenByIdOldNameOrPluginLoadsOnlyWhatDoesNotPlayYet)
{
    const auto sha = filterInLibrary (true);
    Bridge bridge (sink, *container);
    const auto opened = call (bridge, "sessionOpenFor", { sha });
    const auto id = opened["id"].toString();
    call (bridge, "sessionLeave", { false });

    // Its package (original.orvek) plays already: nothing reloads, the state goes out once.
    const auto playing = container->activePlugin();
    settle();
    int states = sink.states;
    const auto answer = call (bridge, "sessionOpen", { id });
    EXPECT_EQ (keysOf (answer), "id,title,kind,log,interrupted,hasSession,hasPlugin,running,baseManifest,sitePluginId,baseSha,basePrint,plugin,sync");
    EXPECT_EQ (json (answer["sync"]), R"({"state": "", "device": "", "message": "", "at": 0})");
    EXPECT_EQ (answer["plugin"].toString(), "tone-own");
    EXPECT_TRUE ((bool) answer["hasPlugin"]);
    EXPECT_EQ (container->activePlugin(), playing);
    EXPECT_EQ (sink.states, states + 1);

    // Without load the slot stays and nothing is pushed, but the window edits that session.
    call (bridge, "sessionActive", { "" });
    EXPECT_EQ (container->sessionId(), "");
    ASSERT_EQ (container->loadPackageBytes (filterVariant ("orvek.test.other", "Other Filter"), true), "");
    settle();
    states = sink.states;
    EXPECT_EQ (call (bridge, "sessionOpen", { id, false })["id"].toString(), id);
    EXPECT_EQ (container->activePlugin()->name, "Other Filter");
    EXPECT_EQ (sink.states, states);
    EXPECT_EQ (container->sessionId(), id);

    // By its old folder name, and by the plug-in id: the open session of two wins over a later one.
    ASSERT_EQ (sql ("update sessions set old_name = 'Tone Filter 2' where id = '" + id + "'"), "");
    EXPECT_EQ (call (bridge, "sessionOpen", { "Tone Filter 2", false })["id"].toString(), id);
    const auto later = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::editMeta (later, [] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "tone-own");
        m.setProperty ("state", "closed");
        m.setProperty ("updated", juce::Time::currentTimeMillis() + 100000);
        return true;
    }));
    EXPECT_EQ (call (bridge, "sessionOpen", { "tone-own", false })["id"].toString(), id);

    // With load, the session's package replaces the other filter.
    EXPECT_EQ (call (bridge, "sessionOpen", { id, true })["id"].toString(), id);
    EXPECT_EQ (container->activePlugin()->sha, sha);
}

TEST_F (SessionCommandsTest, TheListAddsRunningInterruptedAndSync)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto folder = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        m.setProperty ("building", true);
        m.setProperty ("log", juce::JSON::parse (R"([{"type": "you", "text": "a filter"}])"));
        return true;
    }));
    const auto list = call (bridge, "sessionList");
    EXPECT_EQ (keysOf (list), "sessions,running,max");
    EXPECT_EQ ((int) list["max"], 2);
    ASSERT_EQ (list["sessions"].size(), 1);
    const auto entry = list["sessions"][0];
    EXPECT_EQ (entry["id"].toString(), Sessions::idOf (folder));
    EXPECT_FALSE ((bool) entry["running"]);
    EXPECT_TRUE ((bool) entry["interrupted"]);
    EXPECT_EQ (json (entry["sync"]), R"({"state": "", "device": "", "message": "", "at": 0})");
}

TEST_F (SessionCommandsTest, BadArgumentsOpenNothingAndTouchNothingOutsideTheSessions)
{
    const auto sha = filterInLibrary (true);
    Bridge bridge (sink, *container);
    const auto made = call (bridge, "sessionNew")["id"].toString();
    call (bridge, "sessionLeave", { true });

    // A session folder of another account, and the old folder name of nothing.
    const auto otherBuilds = Account::folder().getSiblingFile ("00000000-0000-4000-8000-000000000000").getChildFile ("Builds");
    const auto otherId = juce::String ("abcdefabcdef");
    ASSERT_TRUE (otherBuilds.getChildFile (otherId).createDirectory());
    const auto outside = Account::folder().getParentDirectory();
    const auto listing = [&] {
        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator (outside, true, "*", juce::File::findFilesAndDirectories))
            if (! entry.getFile().getFileName().startsWith ("account.sqlite"))
                names.add (entry.getFile().getRelativePathFrom (outside));
        names.sort (false);
        return names.joinIntoString ("\n");
    };
    const auto before = listing();
    const auto rows = sql ("select id, kind, state from sessions order by id");

    const juce::var bad[] = { 42, true, juce::var(), juce::JSON::parse ("{}"), juce::JSON::parse (R"(["a"])"), "", "../", "%2e%2e",
                              "../" + made, made + "/..", "%2e%2e%2f" + made, made.toUpperCase(), otherId, "../../etc/passwd",
                              sha.toUpperCase(), "g" + sha.substring (1), sha.dropLastCharacters (1), sha + "0",
                              juce::String::repeatedString ("a", 262145) };
    for (const auto& arg : bad)
    {
        const auto what = arg.toString().substring (0, 40);
        EXPECT_TRUE (call (bridge, "sessionOpen", { arg }).isVoid()) << what;
        EXPECT_TRUE (call (bridge, "sessionOpen", { arg, true }).isVoid()) << what;
        EXPECT_TRUE (call (bridge, "sessionOpenFor", { arg }).isVoid()) << what;
        EXPECT_TRUE (call (bridge, "sessionActive", { arg.toString().isEmpty() ? juce::var ("x") : arg }).isVoid()) << what;
        EXPECT_TRUE (call (bridge, "sessionLeave", { arg }).isVoid()) << what;
        EXPECT_EQ (container->sessionId(), "") << what;
    }
    EXPECT_TRUE (call (bridge, "sessionOpenFor").isVoid());
    EXPECT_TRUE (call (bridge, "sessionOpen").isVoid());
    EXPECT_EQ (container->activePlugin()->sha, sha);
    EXPECT_EQ (listing(), before);
    EXPECT_EQ (sql ("select id, kind, state from sessions order by id"), rows);

    // Signed out at the last moment: no new session.
    AccountTestKit::signOutHere();
    EXPECT_TRUE (bridge.sessionNew().isVoid());
}

//======================================================================================================
// Two programs on one account opening at the same moment

ORVEK_TEST_ROLE (openForAtOnce)
{
    // argv: the package the slot plays, the library package's sha, how many openings of each, the
    // start file. Prints how many sessions were made from another package than the one opened.
    juce::MemoryBlock bytes;
    if (! juce::File (argv.at (0)).loadFileAsData (bytes))
        return 2;
    struct QuietSink : Bridge::Sink
    {
        void emitEvent (const juce::String&, const juce::var&) override {}
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;
    ContainerProcessor container (false, false);
    if (container.loadPackageBytes (bytes, true).isNotEmpty())
        return 3;
    Bridge bridge (sink, container);
    const auto played = ContainerTestKit::shaOf (bytes);
    const juce::String library (argv.at (1));
    const int count = std::stoi (argv.at (2));
    const juce::File start (argv.at (3));
    while (! start.exists())
        juce::Thread::sleep (1);

    int wrong = 0, failed = 0;
    for (int i = 0; i < 2 * count; ++i)
    {
        const auto sha = i % 2 == 0 ? played : library;
        const auto answer = bridge.sessionOpenFor (sha);
        const auto folder = Sessions::folderOf (answer["id"].toString());
        if (! Sessions::isSessionFolder (folder))
            ++failed;
        else if (ContainerTestKit::shaOf (TestSupport::readBinary (folder.getChildFile ("original.orvek"))) != sha)
            ++wrong;
        // The next opening makes its session anew.
        Sessions::unlinkPackage (folder);
    }
    std::printf ("%d %d\n", wrong, failed);
    std::fflush (stdout);
    return 0;
}

TEST_F (SessionCommandsTest, TwoProgramsOpeningAtOnceEachMakeTheirSessionFromTheRightPackage)
{
    // A library plug-in built here, so that each opening of it makes a session anew.
    signIn();
    const auto libraryBytes = filterVariant ("orvek.test.library", "Library Filter");
    const auto library = shaOf (libraryBytes);
    ASSERT_TRUE (addPackageToLibrary (libraryBytes, "Library Filter", library));
    ASSERT_TRUE (Store::markBuilt (library, ""));
    const auto dir = TestSupport::makeTempDir();
    const auto start = dir.getChildFile ("start");
    std::vector<TestSupport::Child> programs;
    for (const auto* name : { "a", "b" })
    {
        const auto bytes = filterVariant (juce::String ("orvek.test.") + name, juce::String ("Filter ") + name);
        ASSERT_TRUE (Store::markBuilt (shaOf (bytes), ""));
        const auto file = dir.getChildFile (juce::String (name) + ".orvek");
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        programs.push_back (TestSupport::spawnRole ("openForAtOnce", { file.getFullPathName().toStdString(), library.toStdString(), "25",
                                                                       start.getFullPathName().toStdString() }));
    }
    juce::Thread::sleep (1500);
    ASSERT_TRUE (start.create());
    for (auto& program : programs)
    {
        EXPECT_EQ (program.readLine(), "0 0");
        EXPECT_EQ (program.wait(), 0);
    }
    EXPECT_EQ (hiddenFilesOfBuilds().joinIntoString (","), "");
}

TEST_F (SessionCommandsTest, TheEditedSessionDeletedHereIsEditedNoMore)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto other = call (bridge, "sessionNew")["id"].toString();
    const auto edited = call (bridge, "sessionNew")["id"].toString();
    ASSERT_EQ (container->sessionId(), edited);

    // Another session goes: the window still edits its own; then its own goes too.
    EXPECT_TRUE ((bool) call (bridge, "sessionDelete", { other, "local" })["ok"]);
    EXPECT_EQ (container->sessionId(), edited);
    EXPECT_TRUE ((bool) call (bridge, "sessionDelete", { edited, "local" })["ok"]);
    EXPECT_EQ (container->sessionId(), "");
    EXPECT_EQ (sql ("select count(*) from sessions"), "0");
}
