// Windows that follow the own AI's drafts: a "built" event of the draft fetches its package once by
// its hash into Live/ and plays it in the windows that may take it; "aiOpen" answers the draft's
// session, pulling it from the account when it is not here, and plays its newest build meanwhile.
#include "AccountTestKit.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

#include <unistd.h>

using namespace AccountTestKit;

namespace
{
/** A window's container: the session it edits and the package its edited slot plays. */
struct FakeClient : AppCore::Client
{
    // The session is the name of its folder, and playing is the hash of the file loaded last.
    // While loadError is set, loads fail with that text and playing stays as it was.
    juce::String session, playing, loadError;
    juce::StringArray loads;  // the file names loaded, in order

    juce::String sessionId() const override { return session; }
    juce::String loadIntoEditedSlot (const juce::String&, const juce::File& file) override { return load (file); }
    juce::String editedSlotSha() const override { return playing; }
    juce::String reloadIntoEditedSlot (const juce::File& file) override { return load (file); }

    // Notes the file name before reading, so a failed attempt is listed too. The hash of the bytes
    // stands in for the plug-in, which lets a test compare playing directly with a build's sha. An
    // empty result means success.
    juce::String load (const juce::File& file)
    {
        loads.add (file.getFileName());
        juce::MemoryBlock bytes;
        if (loadError.isEmpty() && file.loadFileAsData (bytes))
            playing = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
        return loadError;
    }
};

/** A window's page: the core events it heard. */
struct FakeWindow : AppCore::Listener
{
    std::vector<std::pair<juce::String, juce::var>> heard;
    void coreEvent (const juce::String& name, const juce::var& payload) override { heard.emplace_back (name, payload); }

    // A "build" payload carries a list of its own under "events". The "loaded" entries of all
    // payloads are put into one list, in the order heard, so its size is the number of loads
    // reported.
    std::vector<juce::var> loadedEvents() const
    {
        std::vector<juce::var> out;
        for (const auto& [name, payload] : heard)
            if (name == "build")
                for (const auto& e : *payload["events"].getArray())
                    if (e["type"].toString() == "loaded")
                        out.push_back (e);
        return out;
    }
    int count (const juce::String& name) const
    {
        return (int) std::count_if (heard.begin(), heard.end(), [&] (const auto& h) { return h.first == name; });
    }
};

// Each test starts signed in, with one window and one container registered, a working copy at the
// service and a local session tied to the same plug-in. Nothing follows the draft until a test
// calls follow.
class OwnDraftFollow : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        signIn();
        core->builtEventHook = nullptr;  // only the fast load here
        core->addListener (&window);
        core->addClient (&client);
        // The service knows a working copy by number, while the events and the package addresses
        // use its text id, so both are kept.
        number = service.addWorkingCopy ("p_own", "Own Drive");
        draft = juce::String (service.workingCopy (number).id);
        folder = Sessions::createNew ("effect");
        folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "Own Drive", "type": "effect"})");
        // The comma operator sets the property first and then makes true the lambda's result. This
        // entry ties the local folder to the plug-in that the events name.
        ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.setProperty ("plugin", "p_own"), true; }));
        client.session = folder.getFileName();
        // This answer sits at cursor 1, where eventId starts too, so the first event from feed
        // gets id 2 and counts as new.
        core->applyActivityAnswer (netResult (200, R"({"cursor": 1, "events": []})"));  // the first answer is only shown
    }

    void TearDown() override
    {
        // The core was given pointers to these two members, so they are withdrawn before the base
        // class tears down. Live/ is emptied so that no package is left over for the next test.
        core->removeClient (&client);
        core->removeListener (&window);
        AppCore::liveFolder().deleteRecursively();
        ClockedServiceTest::TearDown();
    }

    /** The feed answers one "built" event with these fields. */
    void feed (const juce::String& fields)
    {
        // The cursor and the event id rise together, so each call looks like news. The fields are
        // pasted in right after "kind" and therefore have to begin with a comma.
        ++eventId;
        const auto body = R"({"cursor": )" + juce::String (eventId) + R"(, "events": [{"id": )" + juce::String (eventId)
                        + R"(, "kind": "built")" + fields + "}]}";
        core->applyActivityAnswer (netResult (200, body.toRawUTF8()));
    }
    void builtEvent (const juce::String& sha, int rev = 1, const juce::String& draftId = {})
    {
        // The time is in seconds with three decimals and lies a quarter of a second before t0,
        // which is in milliseconds: 1700000000000 would give 1699999999.750. The "ms" of 250 in
        // the first test comes from this.
        feed (R"(, "draft": ")" + (draftId.isEmpty() ? draft : draftId) + R"(", "plugin": "p_own", "sha": ")" + sha
              + R"(", "rev": )" + juce::String (rev) + R"(, "at": )" + juce::String ((double) t0 / 1000.0 - 0.25, 3));
    }
    void follow (bool hold = false, FakeWindow* w = nullptr, FakeClient* c = nullptr)
    {
        // Null stands for the fixture's own window or container, so a test names them only when a
        // second pair is involved.
        core->aiFollow (w != nullptr ? w : &window, c != nullptr ? c : &client, draft, "p_own", hold);
    }
    // Also true at once when no download was ever started, so a test that expects one has to check
    // the running count or the requests as well.
    bool settled() { return waitFor ([this] { return core->draftFetchesRunning() == 0; }); }
    // Counts by the start of the path, over all drafts and since the test began; it does not start
    // again between steps.
    size_t packageGets() const { return countUnder ("/api/ai/drafts/"); }

    FakeWindow window;
    FakeClient client;
    int number = 0, eventId = 1;
    juce::String draft;
    juce::File folder;
};
}

TEST_F (OwnDraftFollow, ABuiltEventPlaysThePackageInTheFollowingWindowOnce)
{
    follow();
    const auto sha = juce::String (service.addOwnAiBuild (number));
    ASSERT_EQ (sha.length(), 64);
    // The same build twice before the answer: one download.
    builtEvent (sha);
    builtEvent (sha);
    // A download is counted as running as soon as the event has been applied. That is why the
    // tests can read the count right after builtEvent, and why a zero there means the event was
    // turned down.
    ASSERT_EQ (core->draftFetchesRunning(), 1);
    ASSERT_TRUE (settled());
    EXPECT_EQ (packageGets(), 1u);
    EXPECT_EQ (service.last ("/api/ai/drafts/" + draft.toStdString() + "/package/" + sha.toStdString()).method, "GET");

    const auto live = AppCore::liveFolder().getChildFile (sha + ".orvek");
    ASSERT_TRUE (live.existsAsFile());
    // Exactly one entry: the two events led to one load as well as one download.
    EXPECT_EQ (client.loads, juce::StringArray { live.getFileName() });
    EXPECT_EQ (client.playing, sha);
    EXPECT_EQ (core->fastLoadedSha (client.session), sha);

    const auto loaded = window.loadedEvents();
    ASSERT_EQ (loaded.size(), 1u);
    const auto& e = loaded[0];
    // Only the part before "ms" is compared as text, which fixes the field order too; the timings
    // are checked as numbers below.
    EXPECT_EQ (juce::JSON::toString (e, true).upToFirstOccurrenceOf (R"("ms")", false, false),
               R"({"type": "loaded", "via": "connector", "fast": true, "text": "Own Drive", "hasUi": false, "sha": ")" + sha
                   + R"(", "error": "", "active": true, )");
    EXPECT_EQ ((int) e["ms"], 250);  // the clock stands still: the event came 250 ms before now
    EXPECT_EQ ((int) e["fetchMs"], 0);
    EXPECT_EQ (window.heard.back().second["id"].toString(), client.session);

    // A later event of the same build: the session has it already.
    builtEvent (sha);
    EXPECT_EQ (core->draftFetchesRunning(), 0);
    EXPECT_EQ (packageGets(), 1u);
}

TEST_F (OwnDraftFollow, BadEventsAndBadPackagesLoadNothing)
{
    follow();
    const auto good = juce::String (service.addOwnAiBuild (number));
    const auto shaOf = [] (const std::string& bytes) { return Crypto::sha256Hex (bytes.data(), bytes.size()).toStdString(); };
    // 25 * 1024 * 1024 is 26214400, so this is the smallest size over the limit.
    const std::string notAPackage = "just some bytes", tooLarge (26214401, 'x');
    const auto other = juce::String::repeatedString ("b", 64).toStdString();
    // Each package fails for one reason. The first is stored under a hash that is not its own; the
    // next two match their hashes, so only the content or the size can be refused.
    service.keepDraftPackage (draft.toStdString(), "p_own", other, notAPackage);   // hash differs
    service.keepDraftPackage (draft.toStdString(), "p_own", shaOf (notAPackage), notAPackage);
    service.keepDraftPackage (draft.toStdString(), "p_own", shaOf (tooLarge), tooLarge);

    // "gets" is the number of requests a case may cause. The first three are refused on the
    // event's fields alone, before any request; the other four only once the service has answered.
    const struct { juce::String sha, draftId; size_t gets; const char* why; } cases[] = {
        { good.toUpperCase(), {}, 0, "upper-case sha" },
        { good.substring (1), {}, 0, "short sha" },
        { good, juce::String::repeatedString ("d", 41), 0, "draft over 40 characters" },
        { juce::String (other), {}, 1, "bytes whose hash differs" },
        { juce::String (shaOf (notAPackage)), {}, 1, "no package" },
        { juce::String (shaOf (tooLarge)), {}, 1, "25 MiB + 1" },
        { juce::String::repeatedString ("c", 64), {}, 1, "the service has no such build" },
    };
    // packageGets never goes back, so the expected number is a running total and ends at 4.
    size_t gets = 0;
    for (const auto& c : cases)
    {
        builtEvent (c.sha, 1, c.draftId);
        ASSERT_TRUE (settled()) << c.why;
        gets += c.gets;
        EXPECT_EQ (packageGets(), gets) << c.why;
        EXPECT_FALSE (AppCore::liveFolder().getChildFile (c.sha + ".orvek").exists()) << c.why;
    }
    feed (R"(, "kind": "started", "draft": ")" + draft + R"(", "sha": ")" + good + "\"");  // an unknown kind
    EXPECT_EQ (packageGets(), gets);
    EXPECT_TRUE (client.loads.isEmpty());
    EXPECT_TRUE (window.loadedEvents().empty());

    // The good build afterwards still plays.
    builtEvent (good);
    ASSERT_TRUE (settled());
    EXPECT_EQ (client.playing, good);
}

TEST_F (OwnDraftFollow, LiveKeepsTheNewestEightAndNeverThePackageAboutToLoad)
{
    follow();
    const auto sha = juce::String (service.addOwnAiBuild (number));
    const auto live = AppCore::liveFolder();
    ASSERT_TRUE (live.createDirectory());
    // The planted files are given times from two days ago on, so the package fetched now is newer
    // than all of them.
    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::days (2);
    // The package's own file is there already, older than all others, and damaged; beside it 2,000
    // older files and a link to a file outside that must stay whole.
    const auto own = live.getChildFile (sha + ".orvek");
    // A file of the right name is not proof of the right bytes. The hash check after the load
    // shows that this one was replaced and not played as it was.
    ASSERT_TRUE (own.replaceWithText ("half a package"));
    // Three days old in all, one day older than the oldest planted file, so clearing by age alone
    // would take this one first.
    ASSERT_TRUE (own.setLastModificationTime (old - juce::RelativeTime::days (1)));
    for (int i = 0; i < 2000; ++i)
    {
        // The names have the form of real packages: the number in hex, filled up to 64 digits.
        // Each file is one second newer than the one before, which makes number 1999 the newest.
        const auto f = live.getChildFile (juce::String::toHexString (i).paddedLeft ('0', 64) + ".orvek");
        ASSERT_TRUE (f.replaceWithText ("x"));
        (void) f.setLastModificationTime (old + juce::RelativeTime::seconds (i));
    }
    const auto outside = TestSupport::makeTempDir ("live-outside").getChildFile ("keep.txt");
    ASSERT_TRUE (outside.replaceWithText ("outside"));
    // The link has the package ending and lies among the files to be cleared, so clearing that
    // followed it would damage keep.txt.
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), live.getChildFile ("link.orvek").getFullPathName().toRawUTF8()), 0);

    builtEvent (sha);
    ASSERT_TRUE (settled());
    EXPECT_EQ (client.playing, sha);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (own.loadFileAsData (bytes));
    EXPECT_EQ (Crypto::sha256Hex (bytes.getData(), bytes.getSize()), sha);
    const auto left = live.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
    // The loaded package counts towards the eight, which leaves room for seven others.
    EXPECT_EQ (left.size(), 8);
    EXPECT_TRUE (left.contains (own));
    EXPECT_TRUE (left.contains (live.getChildFile (juce::String::toHexString (1999).paddedLeft ('0', 64) + ".orvek")));
    EXPECT_EQ (outside.loadFileAsString(), "outside");

    // Live/ itself a link: nothing is kept or loaded.
    ASSERT_TRUE (live.deleteRecursively());
    // The folder was removed just before, so its name is free for the link. Had the link been
    // followed, the package would appear beside keep.txt, which is checked below.
    ASSERT_EQ (::symlink (outside.getParentDirectory().getFullPathName().toRawUTF8(), live.getFullPathName().toRawUTF8()), 0);
    // The first build's hash is still in here and would hide whether the second one loaded.
    client.playing = {};
    const auto next = juce::String (service.addOwnAiBuild (number));
    builtEvent (next, 2);
    ASSERT_TRUE (settled());
    EXPECT_EQ (client.playing, "");
    EXPECT_FALSE (outside.getSiblingFile (next + ".orvek").exists());
    (void) live.deleteFile();
}

TEST_F (OwnDraftFollow, HeldOrChangedSessionsAreNotReplacedAndAReleasedHoldTakesTheBuild)
{
    FakeWindow second;
    FakeClient holder;
    holder.session = client.session;
    core->addListener (&second);
    core->addClient (&holder);
    follow();
    // The hold counts for the session, not just for the window that took it: the first window
    // follows without a hold and still gets nothing.
    follow (true, &second, &holder);  // another window on the same session holds it
    const auto sha = juce::String (service.addOwnAiBuild (number));
    builtEvent (sha);
    EXPECT_EQ (core->draftFetchesRunning(), 0);

    // The session at that revision already, or with changes the service has not seen: not replaced.
    core->aiFollow (&second, &holder, {}, {}, false);
    // With syncRev at 1 the session already stands at the event's revision 1, so there is nothing
    // to fetch.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.setProperty ("syncRev", 1), true; }));
    builtEvent (sha, 1);
    EXPECT_EQ (core->draftFetchesRunning(), 0);
    // Back at revision 0 the event is newer again. The print is taken before dsp.cpp is written,
    // so the folder no longer matches it and counts as changed here.
    ASSERT_TRUE (Sessions::editMeta (folder, [this] (juce::DynamicObject& m) {
        m.setProperty ("syncRev", 0);
        m.setProperty ("syncPrint", syncPrintOf (folder, juce::var (&m)));
        return true;
    }));
    folder.getChildFile ("dsp.cpp").replaceWithText ("// changed here");
    builtEvent (sha, 1);
    EXPECT_EQ (core->draftFetchesRunning(), 0);
    EXPECT_EQ (packageGets(), 0u);

    // In step again and held by this window; releasing the hold offers the newest build at once.
    ASSERT_TRUE (folder.getChildFile ("dsp.cpp").deleteFile());
    follow (true);
    builtEvent (sha, 1);
    EXPECT_EQ (core->draftFetchesRunning(), 0);
    // No new event is fed: the build that arrived during the hold was remembered, and dropping the
    // hold starts its download.
    follow (false);
    EXPECT_EQ (core->draftFetchesRunning(), 1);
    ASSERT_TRUE (settled());
    EXPECT_EQ (client.playing, sha);
    // The other container edits the same session but its window no longer follows, so the build
    // does not go there.
    EXPECT_EQ (holder.playing, "");
    // The same follow again offers nothing.
    follow (false);
    EXPECT_EQ (core->draftFetchesRunning(), 0);
    EXPECT_EQ (packageGets(), 1u);

    // Both are locals of this test, so the core has to let go of them before they end.
    core->removeClient (&holder);
    core->removeListener (&second);
}

TEST_F (OwnDraftFollow, AWindowClosingAHoldOrAnotherAccountDuringTheDownloadLoadsNothing)
{
    // Packages come only once the test lets them.
    std::atomic<bool> open { false };
    service.on ("GET", "/api/ai/drafts/.*", [this, &open] (const httplib::Request& req, httplib::Response& res) {
        // The number of rounds is limited, so a test that stops early does not leave the handler
        // waiting for good.
        for (int i = 0; i < 1000 && ! open.load(); ++i)
            (void) service.waitReleased (10);
        // The address ends in the build's sha, 64 characters long, which picks the package to
        // send.
        res.set_content (service.draftPackage (req.path.substr (req.path.size() - 64)), "application/octet-stream");
    });
    // "meanwhile" runs while the download is held back, and "loads" says whether the build may
    // still reach the window. Signing out stands last because no round signs in again.
    const struct { const char* why; std::function<void()> meanwhile; bool loads; } cases[] = {
        { "nothing happened", [] {}, true },
        { "the window closed", [this] { core->removeClient (&client); }, false },
        { "the window took a hold", [this] { follow (true); }, false },
        { "the account changed", [] { signOutHere(); }, false },
    };
    for (const auto& c : cases)
    {
        // A new build each round, so what an earlier round left in client.playing is not taken for
        // this one.
        const auto sha = juce::String (service.addOwnAiBuild (number));
        open = false;
        window.heard.clear();
        // Needed again in each round because one of the cases removes the container.
        core->addClient (&client);
        follow();
        builtEvent (sha);
        ASSERT_GE (core->draftFetchesRunning(), 1) << c.why;  // with the build offered again when the follow is new
        c.meanwhile();
        open = true;
        // Only the round that loads has to finish its download in time; in the others the wait
        // merely gives it a chance to end.
        ASSERT_TRUE (waitFor ([&] { return core->draftFetchesRunning() == 0; }, 3000) || ! c.loads) << c.why;
        // Keeps the message loop running a little longer, so that a load arriving late would still
        // be seen by the checks below.
        TestSupport::pumpUntil ([] { return false; }, 300);
        EXPECT_EQ (client.playing == sha, c.loads) << c.why;
        EXPECT_EQ (window.loadedEvents().size(), c.loads ? 1u : 0u) << c.why;
        if (c.loads)
            EXPECT_TRUE (AppCore::liveFolder().getChildFile (sha + ".orvek").existsAsFile());
        // Ends the follow and any hold, because following again unchanged would offer nothing in
        // the next round.
        core->aiFollow (&window, &client, {}, {}, false);
    }
}

namespace
{
class OwnDraftOpen : public OwnDraftFollow
{
protected:
    void syncOnce()
    {
        // The timer's work is called by hand, so the requested sync does not have to wait for the
        // next tick.
        core->requestSync (0);
        core->timerCallback();
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
    }

    juce::var open (const juce::String& draftId, const juce::String& plugin, AppCore::Client* preview = nullptr)
    {
        // The callback writes into this local, so the answer has to come before open returns, and
        // only once.
        Answer answer;
        core->aiOpen (draftId, plugin, [&answer] (const juce::var& v) { answer.reply() (v); }, preview);
        // Each poll also runs the timer's work, which lets an open that needs a sync first get on
        // while the test waits.
        EXPECT_TRUE (waitFor ([&] { core->timerCallback(); return answer.arrived; }, 20000));
        return answer.value;
    }
};
}

TEST_F (OwnDraftOpen, ADraftHereAnswersItsSessionAndOneOnTheAccountIsPulledWhileItsBuildPlays)
{
    // The plug-in's session is here: its id at once, nothing downloaded.
    const auto here = open ({}, "p_own");
    EXPECT_TRUE ((bool) here["ok"]);
    EXPECT_EQ (here["id"].toString(), client.session);

    // A draft of the own AI that is only on the account, with a build in the feed.
    const int other = service.addWorkingCopy ("p_new", "New Drive");
    const auto otherId = juce::String (service.workingCopy (other).id);
    const auto sha = juce::String (service.addOwnAiBuild (other));
    // Fed directly because builtEvent always names p_own. No window follows this draft, so the
    // build is only known until the open asks for it.
    feed (R"(, "draft": ")" + otherId + R"(", "plugin": "p_new", "sha": ")" + sha + R"(", "rev": 1, "at": 1)");
    // Without this sync the account core would not yet know the new working copy.
    syncOnce();
    FakeClient preview;  // a window that edits no session yet
    core->addClient (&preview);
    const auto opened = open (otherId, {}, &preview);
    ASSERT_TRUE ((bool) opened["ok"]) << juce::JSON::toString (opened);
    const auto folderThere = Sessions::folderOf (opened["id"].toString());
    ASSERT_TRUE (Sessions::isSessionFolder (folderThere));
    EXPECT_NE (folderThere, folder);
    // The pulled session is tied to the service's number for the working copy, not to its text id.
    EXPECT_EQ ((int) Sessions::readMeta (folderThere)["serverDraft"], other);
    EXPECT_TRUE (folderThere.getChildFile ("dsp.cpp").existsAsFile());

    // Waited for separately, because the package download can end after the open has been
    // answered. The event is heard by the page, while the build plays in the container given as
    // preview.
    ASSERT_TRUE (waitFor ([&] { return window.count ("aiPreloaded") == 1; }));
    const auto& preloaded = std::find_if (window.heard.begin(), window.heard.end(), [] (const auto& h) { return h.first == "aiPreloaded"; })->second;
    EXPECT_EQ (juce::JSON::toString (preloaded, true).upToFirstOccurrenceOf (R"(, "ms")", false, false),
               R"({"draft": ")" + otherId + R"(", "plugin": "p_new", "sha": ")" + sha + R"(", "error": "")");
    EXPECT_EQ (preview.playing, sha);
    EXPECT_EQ (countUnder ("/api/ai/drafts/" + otherId.toStdString() + "/package/"), 1u);
    core->removeClient (&preview);
}

TEST_F (OwnDraftOpen, DraftsTheAccountDoesNotHoldAreRefused)
{
    EXPECT_EQ (open ({}, {})["error"].toString(), "no such plugin");
    // Both are malformed: the draft id is one character over the limit of 40, and the plug-in id
    // contains a space.
    EXPECT_EQ (open (juce::String::repeatedString ("w", 41), "a b")["error"].toString(), "no such plugin");
    // Not listed even after the next sync; a working copy without a number is no better.
    const auto before = countUnder ("/api/sync");
    EXPECT_EQ (open ("w_notthere", {})["error"].toString(), "This plugin is not on your account yet. It shows up after its first passing build");
    // The refusal comes only after asking the service again, so a draft added since the last sync
    // would have been found.
    EXPECT_GT (countUnder ("/api/sync"), before);
    // Put straight into the core's state, so the entry is listed and only its number of 0 is left
    // as the reason to refuse.
    core->syncStateForTests().workingCopies["w_zero"] = OutsideJson::parse (R"({"id": "w_zero", "plugin": "p_zero", "number": 0})");
    EXPECT_EQ (open ("w_zero", {})["error"].toString(), "This plugin is not on your account yet. It shows up after its first passing build");
    // The 10 s limit of the first comes and goes without a second answer.
    TestSupport::pumpUntil ([] { return false; }, 10500);
}
