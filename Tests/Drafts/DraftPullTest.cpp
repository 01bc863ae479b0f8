// Pulling a draft's stored copy: a draft made on another computer opened by its number, the conflict
// choices "theirs" and "both", the account's drafts list (newer versions pulled, held sessions waiting,
// closed drafts kept, bad lists), the project always whole when the program is killed mid-restore,
// and bad answers of the service.
#include "DraftSyncFixture.h"

#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSnapshot.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"

#include <csignal>

namespace
{
/** A project as another computer holds it: sources, an asset and a built package. */
juce::File otherComputerProject (const juce::String& dsp, uint32_t seed)
{
    const auto folder = TestSupport::makeTempDir ("other");
    put (folder.getChildFile ("manifest.json"), R"({"name":"Tone Filter","type":"effect"})");
    put (folder.getChildFile ("dsp.cpp"), dsp);
    put (folder.getChildFile ("ui.html"), "<p>screen " + juce::String (seed) + "</p>");
    putBytes (folder.getChildFile ("assets/loop.wav"), makeWav (4000, seed));
    putBytes (folder.getChildFile ("edited.orvek"), toneFilterBytes());
    return folder;
}

juce::var otherMeta (const juce::String& title)
{
    return OutsideJson::objectOf ({ { "title", title }, { "kind", "new" } });
}

/** diff -r of the two folders, leaving out what only this computer keeps. */
int diffProjects (const juce::File& a, const juce::File& b)
{
    juce::String output;
    const int code = runTool ({ "diff", "-r", "-x", ".orvek-base.json", "-x", ".backup", a.getFullPathName(), b.getFullPathName() }, &output);
    if (code != 0)
        ADD_FAILURE() << output;
    return code;
}

class DraftPull : public DraftSync
{
protected:
    void SetUp() override
    {
        DraftSync::SetUp();
        studio = service.signInComputer ("orvek on Studio");
    }

    /** A working copy whose newest revision another computer (or the connector) made from the project. */
    int storedDraft (const juce::File& project, const juce::String& title, bool viaConnector = false, int number = 0)
    {
        if (number == 0)
            number = service.addWorkingCopy ("p_tone", title.toStdString());
        EXPECT_GT (service.changeWorkingCopy (number, project, otherMeta (title), "orvek on Studio", viaConnector), 0);
        return number;
    }

    /** The service's drafts list handed to the syncer as an account sync would. */
    void applyList()
    {
        juce::var drafts, closed;
        const auto answer = OutsideJson::parse (juce::String (callService ("/api/drafts")));
        syncer->queueApplyDrafts (answer["drafts"], answer["closed"]);
        settle();
    }

    std::string callService (const std::string& path)
    {
        const auto r = Net::request ("GET", juce::String (service.url (path)), "Authorization: Bearer " + juce::String (token) + "\r\n", {}, 5000, 1 << 20, 0, nullptr);
        return r.body.toString().toStdString();
    }

    juce::var openDraft (int number)
    {
        return replyOf ([&] (auto r) { syncer->queueOpenDraft (number, r); });
    }

    juce::var resolve (const juce::File& folder, const juce::String& choice)
    {
        return replyOf ([&] (auto r) { syncer->queueResolveConflict (Sessions::idOf (folder), choice, r); });
    }

    std::string studio;
    AssetSyncOn assets;
};
}

TEST_F (DraftPull, ADraftFromAnotherComputerOpensByItsNumberWithItsFilesAssetsAndBuild)
{
    const auto project = otherComputerProject ("// made on the studio computer", 7);
    const int number = storedDraft (project, "Studio Filter");
    applyList();
    ASSERT_EQ (syncer->serverDrafts().size(), 1);
    EXPECT_EQ (syncer->serverDrafts()[0]["device"].toString(), "Studio");

    const auto answer = openDraft (number);
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    EXPECT_EQ ((int) answer["rev"], 1);
    const auto folder = Sessions::folderOf (answer["id"].toString());
    EXPECT_EQ (diffProjects (project, folder), 0);
    EXPECT_EQ (service.last ("/api/working-copies/" + std::to_string (number) + "/snapshot").param ("assets"), "1");

    const auto m = meta (folder);
    EXPECT_EQ (m["title"].toString(), "Studio Filter");
    EXPECT_EQ (m["kind"].toString(), "new");
    EXPECT_EQ ((int) m["serverDraft"], number);
    EXPECT_EQ ((int) m["syncRev"], 1);
    EXPECT_EQ (m["plugin"].toString(), "p_tone");
    EXPECT_EQ ((int) m["logEpoch"], 1);
    ASSERT_EQ (m["log"].size(), 1);
    EXPECT_EQ (m["log"][0]["type"].toString(), "divider");
    EXPECT_EQ (m["log"][0]["text"].toString(), "Picked up from your other computer.");
    EXPECT_EQ (m["syncPrint"].toString(), syncPrintOf (folder, m));
    EXPECT_EQ (view (folder).state, "synced");
    // The row the store keeps (read by the outside tool).
    juce::String rows;
    EXPECT_EQ (runTool ({ "sqlite3", Account::folder().getChildFile ("account.sqlite").getFullPathName(),
                          "select count(*) from sessions where meta like '%Studio Filter%'" }, &rows), 0);
    EXPECT_EQ (rows.trim(), "1");
    // The page's list no longer names a draft that has its session here.
    applyList();
    EXPECT_EQ (syncer->serverDrafts().size(), 0);

    // Opened again with nothing changed: the same session, no second copy.
    const auto again = openDraft (number);
    EXPECT_EQ (again["id"], answer["id"]);
    EXPECT_EQ (Sessions::listAll().size(), 1u);
}

TEST_F (DraftPull, AFailedPullOfANewSessionLeavesNoFolderOrRowAndSaysWhy)
{
    const auto before = Sessions::listAll().size();
    const auto folders = Sessions::buildsFolder().findChildFiles (juce::File::findDirectories, false).size();
    struct Case
    {
        std::function<void()> arrange;
        int number;
        const char* error;
        const char* code;
    };
    const int stored = storedDraft (otherComputerProject ("// x", 1), "Big");
    const Case cases[] = {
        { [] {}, 999, "that plugin has no stored copy", "gone" },
        { [] {}, 0, "no such plugin", "refused" },
        { [&] { service.answer ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", 429, "{}"); }, stored, "the server answered 429", "offline" },
        { [&] { service.answer ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", 403, "{}"); }, stored, "the server answered 403", "refused" },
        { [&] { service.answer ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", 503, "{}"); }, stored, "stored plugins are not available right now", "offline" },
        { [&] { service.answer ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", 200, std::string (2097153, 'z'), "application/zip"); }, stored, "the stored copy is too large", "refused" },
        { [&] { service.answer ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", 200, "not a zip", "application/zip"); }, stored, nullptr, "refused" },
        // The download cut half-way.
        { [&] { service.on ("GET", "/api/working-copies/" + std::to_string (stored) + "/snapshot", [] (const httplib::Request&, httplib::Response& res) {
              res.set_content_provider (100000, "application/zip", [] (size_t offset, size_t, httplib::DataSink& sink) {
                  static const std::string half (50000, 'z');
                  return offset == 0 && sink.write (half.data(), half.size());
              });
          }); }, stored, "could not connect", "offline" },
        { [&] { const auto auth = Account::readAuth(); writeSetting ("marketplace", "http://127.0.0.1:9"); ASSERT_EQ (Account::writeAuth ("http://127.0.0.1:9", auth), ""); }, stored, "could not connect", "offline" },
    };
    for (const auto& c : cases)
    {
        c.arrange();
        const auto answer = openDraft (c.number);
        EXPECT_FALSE ((bool) answer["ok"]);
        if (c.error != nullptr)
            EXPECT_EQ (answer["error"].toString(), c.error) << c.number;
        else
            EXPECT_TRUE (answer["error"].toString().isNotEmpty());
        EXPECT_EQ (answer["code"].toString(), c.code) << answer["error"].toString();
        EXPECT_EQ (Sessions::listAll().size(), before);
        EXPECT_EQ (Sessions::buildsFolder().findChildFiles (juce::File::findDirectories, false).size(), folders);
    }
}

TEST_F (DraftPull, ARevisionHeaderMissingOrGarbageGivesRevisionZero)
{
    const int number = storedDraft (otherComputerProject ("// rev", 2), "Rev");
    const auto zip = service.workingCopy (number).snapshot;
    for (const char* header : { "", "abc", "-4", "99999999999999" })
    {
        service.on ("GET", "/api/working-copies/" + std::to_string (number) + "/snapshot", [zip, header] (const httplib::Request&, httplib::Response& res) {
            if (*header != 0)
                res.set_header ("X-Draft-Rev", header);
            res.set_content (zip, "application/zip");
        });
        const auto answer = openDraft (number);
        ASSERT_TRUE ((bool) answer["ok"]) << header;
        EXPECT_EQ ((int) answer["rev"], 0) << header;
        EXPECT_EQ ((int) meta (Sessions::folderOf (answer["id"].toString()))["syncRev"], 0);
    }
}

TEST_F (DraftPull, ALinkedDraftWithLocalEditsIsAConflictAndTheirsKeepsThisComputersVersionFirst)
{
    const auto project = otherComputerProject ("// version one", 3);
    const int number = storedDraft (project, "Shared Filter");
    const auto folder = Sessions::folderOf (openDraft (number)["id"].toString());
    put (folder.getChildFile ("dsp.cpp"), "// my local edit");

    const auto conflict = openDraft (number);
    EXPECT_FALSE ((bool) conflict["ok"]);
    EXPECT_TRUE ((bool) conflict["conflict"]);
    EXPECT_EQ (conflict["session"].toString(), Sessions::idOf (folder));
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// my local edit");

    put (project.getChildFile ("dsp.cpp"), "// version two");
    storedDraft (project, "Shared Filter", false, number);
    const auto theirs = resolve (folder, "theirs");
    ASSERT_TRUE ((bool) theirs["ok"]) << juce::JSON::toString (theirs);
    EXPECT_EQ ((int) theirs["rev"], 2);
    EXPECT_EQ (diffProjects (project, folder), 0);

    // The copy of what was here: local-only, with the edit and the asset.
    juce::File kept;
    for (const auto& [f, m] : Sessions::listAll())
        if (f != folder)
            kept = f;
    ASSERT_NE (kept, juce::File());
    const auto km = meta (kept);
    EXPECT_EQ (km["title"].toString(), "Shared Filter (this computer)");
    EXPECT_FALSE (km.hasProperty ("serverDraft"));
    EXPECT_FALSE (km.hasProperty ("plugin"));
    EXPECT_EQ (kept.getChildFile ("dsp.cpp").loadFileAsString(), "// my local edit");
    EXPECT_TRUE (kept.getChildFile ("assets/loop.wav").existsAsFile());
}

TEST_F (DraftPull, BothMakesTheServicesVersionANewLocalSessionAndKeepsMineLinked)
{
    const auto project = otherComputerProject ("// theirs", 4);
    const int number = storedDraft (project, "Two Ways");
    const auto folder = Sessions::folderOf (openDraft (number)["id"].toString());
    put (folder.getChildFile ("dsp.cpp"), "// mine");
    put (project.getChildFile ("dsp.cpp"), "// theirs, newer");
    storedDraft (project, "Two Ways", false, number);
    noteChange (folder);
    ASSERT_EQ (view (folder).state, "conflict");

    const auto both = resolve (folder, "both");
    ASSERT_TRUE ((bool) both["ok"]) << juce::JSON::toString (both);
    juce::File other;
    for (const auto& [f, m] : Sessions::listAll())
        if (f != folder)
            other = f;
    ASSERT_NE (other, juce::File());
    EXPECT_EQ (meta (other)["title"].toString(), "Two Ways (on Studio)");
    EXPECT_FALSE (meta (other).hasProperty ("serverDraft"));
    EXPECT_EQ (diffProjects (project, other), 0);
    // Mine went up over the newer revision.
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// mine");
    EXPECT_EQ (service.workingCopy (number).rev, 3);
    EXPECT_EQ (view (folder).state, "synced");
}

TEST_F (DraftPull, TheDraftsListPullsNewerVersionsAndLeavesHeldBusyAndChangedSessionsAlone)
{
    const auto project = otherComputerProject ("// one", 5);
    const int number = storedDraft (project, "Listed");
    const auto folder = Sessions::folderOf (openDraft (number)["id"].toString());
    const auto id = Sessions::idOf (folder);

    // A newer revision from another computer: pulled, with the divider once, and loaded in the windows.
    put (project.getChildFile ("dsp.cpp"), "// two");
    storedDraft (project, "Listed", false, number);
    applyList();
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// two");
    EXPECT_EQ ((int) meta (folder)["syncRev"], 2);
    EXPECT_EQ (meta (folder)["log"].size(), 1);
    EXPECT_EQ (syncer->takeConnectorLoads(), juce::StringArray (id));

    // Through the connector: pulled with the conversation left alone.
    put (project.getChildFile ("dsp.cpp"), "// three by an agent");
    storedDraft (project, "Listed", true, number);
    const int epoch = (int) meta (folder)["logEpoch"];
    applyList();
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// three by an agent");
    EXPECT_EQ ((int) meta (folder)["logEpoch"], epoch);
    EXPECT_EQ (syncer->takeConnectorLoads(), juce::StringArray (id));

    // Held by a window: no pull; the page's list names the newer version with the session.
    put (project.getChildFile ("dsp.cpp"), "// four");
    storedDraft (project, "Listed", false, number);
    syncer->setHeldSessions (juce::StringArray (id));
    applyList();
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// three by an agent");
    ASSERT_EQ (syncer->serverDrafts().size(), 1);
    EXPECT_EQ (syncer->serverDrafts()[0]["local"].toString(), id);
    syncer->setHeldSessions ({});

    // Changed here: no pull and no waiting entry.
    put (folder.getChildFile ("dsp.cpp"), "// edited here");
    applyList();
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// edited here");
    EXPECT_EQ (syncer->serverDrafts().size(), 0);
    EXPECT_TRUE (syncer->takeConnectorLoads().isEmpty());

    // Missing from the list but closed: not gone; missing and not closed: gone.
    put (folder.getChildFile ("dsp.cpp"), "// three by an agent");
    service.publishWorkingCopy (number);
    applyList();
    EXPECT_FALSE (detail (folder).gone);
    syncer->queueApplyDrafts (juce::Array<juce::var>(), juce::Array<juce::var>());
    settle();
    EXPECT_TRUE (detail (folder).gone);
}

TEST_F (DraftPull, BadDraftsListsAreBoundedAndSkippedEntryByEntry)
{
    juce::Array<juce::var> drafts;
    for (int i = 1; i <= 250; ++i)
        drafts.add (OutsideJson::objectOf ({ { "id", i }, { "publicId", "w_" + juce::String (i) }, { "title", juce::String::repeatedString ("t", 1 << 20) },
                                             { "rev", 1 }, { "snapshotBytes", 10 }, { "snapshotAt", 1.0e12 },
                                             { "device", juce::String::fromUTF8 ("orvek on \x1b[31m\xe2\x80\xae" "evil") }, { "plugin", "p/../x" } }));
    drafts.add ("not an object");
    drafts.add (OutsideJson::objectOf ({ { "id", 5e12 }, { "snapshotBytes", 10 } }));
    syncer->queueApplyDrafts (drafts, OutsideJson::parse ("[{\"id\":-3},{\"id\":\"7\"},{\"id\":1e300}]"));
    settle();
    const auto page = syncer->serverDrafts();
    ASSERT_EQ (page.size(), 200);
    EXPECT_EQ (page[0]["title"].toString().length(), 80);
    EXPECT_EQ ((int) page[0]["snapshotAt"], 0);
    EXPECT_FALSE (page[0].hasProperty ("plugin"));
    EXPECT_EQ (page[0]["device"].toString(), "[31mevil");

    // The same list again moves nothing the page sees.
    const int changes = syncer->draftsChanges();
    syncer->queueApplyDrafts (drafts, {});
    settle();
    EXPECT_EQ (syncer->draftsChanges(), changes);

    // 10,000 entries and wrong types: bounded, nothing thrown.
    juce::Array<juce::var> many;
    for (int i = 0; i < 10000; ++i)
        many.add (OutsideJson::objectOf ({ { "id", juce::String (i) }, { "rev", "x" }, { "snapshotBytes", juce::var() } }));
    syncer->queueApplyDrafts (many, "closed");
    settle();
    EXPECT_EQ (syncer->serverDrafts().size(), 0);
}

TEST_F (DraftPull, TheDraftsListFromTheServiceAnswersThePageAndA401SignsOutOnce)
{
    storedDraft (otherComputerProject ("// a", 8), "Fetched");
    service.setQuota (OutsideJson::parse (R"({"storage":{"used":1,"limit":9}})"));
    const auto answer = replyOf ([&] (auto r) { syncer->queueRefreshDrafts (r); });
    ASSERT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ (answer["drafts"].size(), 1);
    EXPECT_EQ ((int) answer["storage"]["limit"], 9);

    service.answer ("GET", "/api/drafts", 500, "{}");
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueRefreshDrafts (r); })["error"].toString(), "the server answered 500");
    EXPECT_EQ (syncer->serverDrafts().size(), 1);  // a failed fetch changes nothing stored
    const int signOuts = syncer->signOuts();
    service.answer ("GET", "/api/drafts", 401, "{}");
    const auto refused = replyOf ([&] (auto r) { syncer->queueRefreshDrafts (r); });
    EXPECT_EQ (refused["error"].toString(), "the server answered 401");
    EXPECT_EQ (refused["drafts"].size(), 0);
    EXPECT_EQ (syncer->signOuts(), signOuts + 1);
}

ORVEK_TEST_ROLE (pullAndHang)
{
    // argv: account id, draft number. Pulls the draft on a syncer of its own, over and over until killed.
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    DraftSyncer::setAssetSync (true);
    auto syncer = std::make_shared<DraftSyncer>();
    std::printf ("ready\n");
    std::fflush (stdout);
    const auto answerOf = [] (const std::function<void (DraftSyncer::Reply)>& ask) {
        // Replies arrive on the message loop, so this program runs one while it waits.
        juce::var value;
        bool arrived = false;
        ask ([&] (juce::var v) { value = v; arrived = true; });
        (void) TestSupport::pumpUntil ([&] { return arrived; }, 60000);
        return value;
    };
    for (;;)
    {
        // A restore killed earlier can leave files that no longer match the print: the open then
        // answers a conflict, and this computer takes the stored copy, as a person would.
        const auto answer = answerOf ([&] (auto r) { syncer->queueOpenDraft (std::stoi (argv.at (1)), r); });
        if ((bool) answer.getProperty ("conflict", false))
            answerOf ([&] (auto r) { syncer->queueResolveConflict (answer["session"].toString(), "theirs", r); });
    }
}

TEST_F (DraftPull, AProgramKilledMidRestoreLeavesEveryFileWholeAndARepeatedPullMendsIt)
{
    // The project here holds version one; the service holds version two with larger files.
    const auto one = otherComputerProject ("// one", 11);
    const int number = storedDraft (one, "Killed");
    const auto folder = Sessions::folderOf (openDraft (number)["id"].toString());
    const auto firstZip = service.workingCopy (number).snapshot;
    const auto two = otherComputerProject (juce::String::repeatedString ("// two\n", 60000), 12);
    put (two.getChildFile ("ui.html"), juce::String::repeatedString ("<p>two</p>\n", 40000));
    putBytes (two.getChildFile ("assets/loop.wav"), makeWav (400000, 13));
    storedDraft (two, "Killed", false, number);
    // The service answers the two versions in turn, so the killed program is always rewriting the
    // project; the last pull gets version two.
    auto turns = std::make_shared<std::atomic<int>>(0);
    auto settled = std::make_shared<std::atomic<bool>> (false);
    {
        const auto zipTwo = service.workingCopy (number).snapshot;
        service.on ("GET", "/api/working-copies/" + std::to_string (number) + "/snapshot",
                    [turns, settled, zipTwo, zipOld = firstZip] (const httplib::Request&, httplib::Response& res) {
            const int n = ++*turns;
            res.set_header ("X-Draft-Rev", std::to_string (n + 2));
            res.set_content (settled->load() || n % 2 == 0 ? zipTwo : zipOld, "application/zip");
        });
    }

    const auto whole = [&] (const juce::File& f) {
        const auto rel = f.getRelativePathFrom (folder);
        const auto a = one.getChildFile (rel), b = two.getChildFile (rel);
        juce::MemoryBlock mine, x, y;
        f.loadFileAsData (mine);
        a.loadFileAsData (x);
        b.loadFileAsData (y);
        return (a.existsAsFile() && mine == x) || (b.existsAsFile() && mine == y);
    };
    for (int round = 0; round < 8; ++round)
    {
        auto child = TestSupport::spawnRole ("pullAndHang", { Account::currentId().toStdString(), std::to_string (number) });
        ASSERT_EQ (child.readLine(), "ready");
        // Each restore takes tens of ms; the kill lands at a different point of one each round.
        const auto until = juce::Time::getMillisecondCounter() + 30000;
        while (*turns < 3 + round && juce::Time::getMillisecondCounter() < until)
            juce::Thread::sleep (1);
        ASSERT_GE (turns->load(), 3 + round) << "the program stopped pulling in round " << round;
        juce::Thread::sleep (round * 7);
        child.kill();
        child.wait();
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        {
            const auto rel = entry.getFile().getRelativePathFrom (folder);
            if (entry.getFile().getFileName().startsWithChar ('.'))
                continue;  // staged files and this computer's own
            EXPECT_TRUE (whole (entry.getFile())) << rel << " round " << round;
        }
        // No temporary is part of the project the syncer packs.
        for (const auto& f : listProjectFiles (folder))
            EXPECT_FALSE (f.file.getFileName().startsWithChar ('.')) << f.entry;
    }
    // A later pull (unchanged here or not) brings the stored copy.
    settled->store (true);
    put (folder.getChildFile ("dsp.cpp"), "// whatever was here");
    ASSERT_TRUE ((bool) resolve (folder, "theirs")["ok"]);
    EXPECT_EQ (diffProjects (two, folder), 0);
}
