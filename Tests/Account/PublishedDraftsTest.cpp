// Drafts published while their session is open here: which account entries count as published
// elsewhere, and, against the local service publishing a working copy as another computer would, the
// session kept as an edit, the windows told and the signed release fetched and folded in.
#include "AccountTestKit.h"
#include "Drafts/Sessions.h"
#include "Embedded/examplePackage_toneFilter.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "LocalService/ReleaseRoutes.h"
#include "Packages/JsonValues.h"

using namespace AccountTestKit;

namespace
{
// Two values of the right shape for a sha, so that a case can tell the release named by the
// working copy from the plug-in's current one.
const juce::String shaA = juce::String::repeatedString ("a", 64), shaB = juce::String::repeatedString ("b", 64);

juce::var parse (const juce::String& json) { return OutsideJson::parse (json); }

// Records what the core sends to its windows, in order of arrival. The core holds a pointer to it,
// so it must be removed as a listener before it goes away.
struct Window : AppCore::Listener
{
    std::vector<std::pair<juce::String, juce::var>> events;
    void coreEvent (const juce::String& name, const juce::var& payload) override { events.emplace_back (name, payload); }
};
}

// The answer of publishedElsewhere over the account's entries, without a service.
TEST (PublishedElsewhere, FollowsTheWorkingCopyAndTheOwnPlugins)
{
    // The last three fields are the expected out values. They are compared only in rows whose
    // answer is true.
    struct Case
    {
        const char* name;
        const char* copy;     // the working copy numbered 7
        const char* entries;  // plug-in entries by id
        const char* meta;
        bool answer;
        const char* plugin;
        juce::String sha;
        bool madeFromDraft;
    };
    // The copy must carry the session's draft number, and its plug-in must be the account's own
    // and agree with any plug-in the session already names. The release named in "closed" comes
    // before the current one. An active copy counts only when the session was made as this draft
    // and is not an edit.
    const Case cases[] = {
        { "closed with its release", R"({"number":7,"state":"published","closed":{"plugin":"p1","release":"SHA_A"}})",
          R"({"p1":{"origin":"mine","stage":"published","release":{"current":{"hash":"SHA_B"}}}})", R"({"serverDraft":7})", true, "p1", shaA, false },
        { "closed without a release: the current one", R"({"number":7,"state":"published","plugin":"p1"})",
          R"({"p1":{"origin":"mine","release":{"current":{"hash":"SHA_B"}}}})", R"({"serverDraft":7})", true, "p1", shaB, false },
        { "a release sha that is no sha", R"({"number":7,"state":"published","closed":{"plugin":"p1","release":"current"}})",
          R"({"p1":{"origin":"mine"}})", R"({"serverDraft":7})", true, "p1", {}, false },
        { "published from this very draft", R"({"number":7,"state":"active","plugin":"p1"})",
          R"({"p1":{"origin":"mine","stage":"published","release":{"current":{"hash":"SHA_A"}}}})", R"({"serverDraft":7,"plugin":"p1"})", true, "p1", shaA, true },
        { "an edit whose plug-in is published", R"({"number":7,"state":"active","plugin":"p1"})",
          R"({"p1":{"origin":"mine","stage":"published"}})", R"({"serverDraft":7,"plugin":"p1","kind":"edit"})", false, "", {}, false },
        { "another plug-in than the session's", R"({"number":7,"state":"published","closed":{"plugin":"p2"}})",
          R"({"p2":{"origin":"mine"}})", R"({"serverDraft":7,"plugin":"p1"})", false, "", {}, false },
        { "not the account's own", R"({"number":7,"state":"published","closed":{"plugin":"p1"}})",
          R"({"p1":{"origin":"library"}})", R"({"serverDraft":7})", false, "", {}, false },
        { "no working copy of that number", R"({"number":8,"state":"published","closed":{"plugin":"p1"}})",
          R"({"p1":{"origin":"mine"}})", R"({"serverDraft":7})", false, "", {}, false },
        { "no server draft", R"({"number":7,"state":"published","closed":{"plugin":"p1"}})",
          R"({"p1":{"origin":"mine"}})", R"({"plugin":"p1"})", false, "", {}, false },
    };
    // One core serves all rows, which is why the loop empties both maps before filling them.
    auto core = std::make_shared<AppCore>();
    for (const auto& c : cases)
    {
        // The table holds raw strings, so the placeholders are swapped for the real values before
        // parsing. "current" is no placeholder and stays as it is: it tests a release that is no
        // sha.
        const auto fill = [] (const char* json) { return juce::String (json).replace ("SHA_A", shaA).replace ("SHA_B", shaB); };
        auto& s = core->syncStateForTests();
        s.workingCopies.clear();
        s.plugins.clear();
        // The map's key plays no part in the match: the copy is found by its "number", which is 8
        // in one row while the session says 7.
        s.workingCopies["w_1"] = parse (fill (c.copy));
        // Kept in a variable because getDynamicObject returns a bare pointer into it, which has to
        // stay valid through the loop.
        const auto entryList = parse (fill (c.entries));
        if (auto* entries = entryList.getDynamicObject())
            for (const auto& p : entries->getProperties())
                s.plugins[p.name.toString()] = p.value;
        juce::String plugin, sha;
        // Starts as true, so a row expecting false passes only if the call really writes it.
        bool made = true;
        EXPECT_EQ (core->publishedElsewhere ("abcdefabcdef", parse (c.meta), plugin, sha, made), c.answer) << c.name;
        if (! c.answer)
            continue;
        EXPECT_EQ (plugin, c.plugin) << c.name;
        EXPECT_EQ (sha, c.sha) << c.name;
        EXPECT_EQ (made, c.madeFromDraft) << c.name;
    }
}

namespace
{
// Gives each test a signed-in account and one session with a draft on the local service.
// Publishing goes straight to that service, so the core learns of it only through its next sync.
class PublishedDrafts : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        releases.trust();
        releases.serveOn (service, false);
        signIn();
        syncOnce();
        // Added after the first sync, so the events of signing in are not recorded.
        core->addListener (&window);
        // Starts from no sessions at all. A folder is deleted only when its record could be
        // deleted first.
        for (const auto& [old, meta] : Sessions::listAll())
            if (Sessions::deleteRecord (old))
                (void) old.deleteRecursively();
        folder = Sessions::createNew ("effect");
        bool made = false;
        // The draft is made asynchronously; 201 is the HTTP status for "created", and the wait
        // below ends only on that.
        core->createServerDraft (Sessions::idOf (folder), "Warm Pad", [&made] (int status, const juce::var&) { made = status == 201; });
        ASSERT_TRUE (waitFor ([&] { return made; }));
        syncOnce();
        // Read after the sync, from the session's own file. This is the number under which the
        // service publishes the copy.
        number = (int) Sessions::readMeta (folder)["serverDraft"];
    }

    void TearDown() override
    {
        // Has to come before the base class tears down, while the core and the window both still
        // exist.
        core->removeListener (&window);
        ClockedServiceTest::TearDown();
    }

    // Runs one sync by hand: it asks for one without delay, calls the timer's function directly,
    // and waits for the answer. A release fetch started by that answer may still be running
    // afterwards, so the tests wait for it separately.
    void syncOnce()
    {
        core->requestSync (0);
        core->timerCallback();
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
    }

    // Returns the sha of the new release, which is also the last part of the path it is fetched
    // from.
    juce::String publishElsewhere()
    {
        return juce::String (service.publishCopyElsewhere (number, { examplePackage_toneFilter_data, examplePackage_toneFilter_size }, &releases));
    }

    // Reads the file anew on each call, since the core changes it in the background.
    juce::var meta() const { return Sessions::readMeta (folder); }

    size_t releaseGets (const juce::String& sha) const { return service.requestsUnder ("/p/" + sha.toStdString()).size(); }

    LocalService::Releases releases;
    Window window;
    juce::File folder;
    int number = 0;
};
}

TEST_F (PublishedDrafts, ADraftPublishedElsewhereKeepsTheNewerWorkHereAsAnEdit)
{
    // Taken before the publish, to show afterwards that the session still belongs to the same
    // plug-in.
    const auto plugin = meta()["plugin"].toString();
    // Differs from the published package, so overwriting it with the release would be noticed.
    folder.getChildFile ("dsp.cpp").replaceWithText ("// newer work here");
    const auto sha = publishElsewhere();
    syncOnce();

    EXPECT_EQ (meta()["kind"].toString(), "edit");
    EXPECT_EQ (meta()["plugin"].toString(), plugin);
    // With any of these keys left, the session would still be tied to a draft that is already
    // published.
    for (const auto& key : Sessions::serverLinkKeys())
        EXPECT_FALSE (meta().hasProperty (key)) << key;
    ASSERT_FALSE (window.events.empty());
    const auto& [name, payload] = window.events.back();
    EXPECT_EQ (name, "draftPublished");
    // Compares the text, so the names, their order and the absence of further properties are all
    // fixed.
    EXPECT_EQ (juce::JSON::toString (payload, true),
               "{\"id\": \"" + Sessions::idOf (folder) + "\", \"plugin\": \"" + plugin + "\", \"name\": \"Warm Pad\", \"kept\": true}");

    // The release is fetched, checked and folded in; the files here stay.
    ASSERT_TRUE (waitFor ([&] { return meta().hasProperty ("publishedRelease"); }));
    EXPECT_EQ (meta()["publishedRelease"].toString(), sha);
    // The release becomes the base of the edit: its sha and its manifest are stored together.
    EXPECT_EQ (meta()["baseSha"].toString(), sha);
    EXPECT_TRUE (JsonValues::isObject (meta()["baseManifest"]));
    // Both marks belong to the unfinished fetch. One left behind would show that the work did not
    // end.
    EXPECT_FALSE (meta().hasProperty ("pubPending"));
    EXPECT_FALSE (meta().hasProperty ("pubKeep"));
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// newer work here");
    EXPECT_EQ (releaseGets (sha), 1u);

    // The next answers visit nothing again.
    const auto events = window.events.size();
    syncOnce();
    syncOnce();
    EXPECT_EQ (window.events.size(), events);
    EXPECT_EQ (releaseGets (sha), 1u);
}

TEST_F (PublishedDrafts, AFailedFetchRetriesAfterAMinuteAndARefusedOneGivesUp)
{
    const auto sha = publishElsewhere();
    // A 500 counts as a passing failure: the release stays wanted, and pubPending keeps its sha.
    service.answer ("GET", "/p/" + sha.toStdString(), 500, "{}");
    syncOnce();
    ASSERT_TRUE (waitFor ([&] { return releaseGets (sha) == 1; }));
    (void) waitFor ([] { return false; }, 300);  // the answer arrives
    // Less than a minute has passed on the test clock, so this sync must not ask again.
    syncOnce();
    EXPECT_EQ (releaseGets (sha), 1u);
    EXPECT_EQ (meta()["pubPending"].toString(), sha);

    // One millisecond past the minute, without really waiting for it.
    AppClock::setForTests (AppClock::now() + 60001);
    // Unlike the 500, a 451 is final: pubPending is removed although no release was stored.
    service.answer ("GET", "/p/" + sha.toStdString(), 451, "{}");
    syncOnce();
    ASSERT_TRUE (waitFor ([&] { return ! meta().hasProperty ("pubPending"); }));
    EXPECT_EQ (releaseGets (sha), 2u);
    EXPECT_FALSE (meta().hasProperty ("publishedRelease"));
    // Giving up on the release does not undo the change to an edit, which happened before the
    // fetch.
    EXPECT_EQ (meta()["kind"].toString(), "edit");
}

TEST_F (PublishedDrafts, ASessionSyncingElsewhereIsDoneAtTheNextCheck)
{
    {
        // Stands for another process syncing the same session. The inner block sets how long the
        // lock is held.
        FileLock held;
        ASSERT_TRUE (FileLock::acquire (held, Sessions::lockFile (folder, "sync"), 0));
        (void) publishElsewhere();
        syncOnce();
        // Nothing is changed while the lock is held, and the draft number stays, so the next check
        // can still find the published copy.
        EXPECT_EQ (meta()["kind"].toString(), "new");
        EXPECT_GT ((int) meta()["serverDraft"], 0);
    }
    // The lock went with the block above. One more sync is enough, without publishing again.
    syncOnce();
    EXPECT_EQ (meta()["kind"].toString(), "edit");
    ASSERT_TRUE (waitFor ([&] { return meta().hasProperty ("publishedRelease"); }));
}

TEST_F (PublishedDrafts, APublishedWorkingCopyNamesItsRelease)
{
    // Before the publish there is no release to name, and the answer is void.
    EXPECT_TRUE (core->publishedDraftRelease (number).isVoid());
    const auto sha = publishElsewhere();
    syncOnce();
    const auto answer = core->publishedDraftRelease (number);
    EXPECT_EQ (answer["plugin"].toString(), core->pluginIdOfSession (folder));
    EXPECT_EQ (answer["release"].toString(), sha);
}
