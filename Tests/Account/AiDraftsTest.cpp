// Finished AI work reaching the windows through the account core: a session's newest package loaded
// into every window that edits it with one "loaded" event (and what happens with no package, a
// refused one, one too large, a window whose load fails), and an agent's built draft that the account
// names only after a few sync answers: found by the retries, the account's empty copy folded in,
// pulled and loaded.
#include "AccountTestKit.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Account/UsageEvents.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Embedded/examplePackage_toneFilter.h"
#include "Stores/StoreLibrary.h"

#include <atomic>
#include <thread>

using namespace AccountTestKit;

namespace
{
struct Window : AppCore::Client, AppCore::Listener
{
    juce::String session, failWith;
    juce::StringArray loads;  // the files loaded, in order
    juce::Array<juce::var> builds;

    juce::String sessionId() const override { return session; }
    juce::String loadIntoEditedSlot (const juce::String&, const juce::File& file) override
    {
        loads.add (file.getFullPathName());
        return failWith;
    }
    juce::String editedSlotSha() const override { return {}; }
    juce::String reloadIntoEditedSlot (const juce::File&) override { return {}; }
    void coreEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "build")
            builds.add (payload);
    }
};

juce::MemoryBlock toneFilter() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }

class AiDrafts : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        signIn();
        for (auto* w : { &a, &b, &elsewhere })
        {
            core->addClient (w);
            core->addListener (w);
        }
    }

    void TearDown() override
    {
        for (auto* w : { &a, &b, &elsewhere })
        {
            core->removeClient (w);
            core->removeListener (w);
        }
        ServiceTest::TearDown();
        UsageEvents::clear();
    }

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    /** A session of the signed-in account holding a manifest and a source. */
    static juce::File project (const juce::String& title)
    {
        const auto f = Sessions::createNew ("effect");
        f.getChildFile ("manifest.json").replaceWithText (R"({"name": ")" + title + R"(", "type": "effect"})");
        f.getChildFile ("dsp.cpp").replaceWithText ("// " + title);
        return f;
    }

    Window a, b, elsewhere;
};
}

TEST_F (AiDrafts, TheNewestPackageGoesIntoEveryWindowOfTheSessionWithOneEvent)
{
    const auto folder = project ("Tone");
    const auto id = Sessions::idOf (folder);
    a.session = b.session = id;
    elsewhere.session = Sessions::idOf (project ("Other"));
    const auto bytes = toneFilter();
    const auto file = folder.getChildFile ("Tone Filter.orvek");
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.setProperty ("syncRebased", "x"), true; }));

    core->loadBuiltPackage (id, "connector");
    EXPECT_EQ (a.loads, juce::StringArray (file.getFullPathName()));
    EXPECT_EQ (b.loads, juce::StringArray (file.getFullPathName()));
    EXPECT_TRUE (elsewhere.loads.isEmpty());
    // Every window hears the one event, edited there or not.
    for (auto* w : { &a, &b, &elsewhere })
        ASSERT_EQ (w->builds.size(), 1);
    EXPECT_EQ (json (elsewhere.builds[0]["events"][0]), R"({"type": "loaded", "via": "connector", "text": "Tone Filter", "sha": ")" + sha
                                                          + R"(", "kind": "effect", "error": "", "rebased": true, "hasUi": false, "params": ["Type", "Cutoff", "Resonance", "Output"], "active": true})");
    EXPECT_EQ (elsewhere.builds[0]["id"], juce::var (id));
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("syncRebased"));
    juce::String builtBy;
    EXPECT_TRUE (Store::builtSession (sha, &builtBy));
    EXPECT_EQ (builtBy, id);

    // One window fails: its words are the event's error; the other still plays it.
    b.failWith = "the slot takes only instruments";
    core->loadBuiltPackage (id, "claude");
    EXPECT_EQ (a.loads.size(), 2);
    const auto failed = a.builds.getLast()["events"][0];
    EXPECT_EQ (failed["error"], juce::var ("the slot takes only instruments"));
    EXPECT_TRUE ((bool) failed["active"]);
    EXPECT_FALSE (failed.hasProperty ("rebased"));
}

TEST_F (AiDrafts, NoPackageARefusedOneOrOneTooLargeLoadsNothing)
{
    const auto folder = project ("Broken");
    const auto id = Sessions::idOf (folder);
    a.session = id;
    const auto bytes = toneFilter();
    const auto writeNewest = [&] (const juce::String& name, const juce::MemoryBlock& content) {
        const auto f = folder.getChildFile (name);
        EXPECT_TRUE (f.replaceWithData (content.getData(), content.getSize()));
        f.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (a.builds.size() + 1.0));
    };
    juce::MemoryBlock tooLarge (bytes);
    tooLarge.setSize (26214401, true);  // a package whose zip ends in zeros: its size is the refusal
    const struct { std::function<void()> make; const char* error; } cases[] = {
        { [] {}, "The new copy has no plugin to load" },
        { [&] { writeNewest ("ORIGINAL.orvek", bytes); }, "The new copy has no plugin to load" },
        { [&] { writeNewest ("big.orvek", tooLarge); }, "The new copy has no plugin to load" },
        { [&] { writeNewest ("text.orvek", juce::MemoryBlock ("not a zip", 9)); }, nullptr },
    };
    for (const auto& c : cases)
    {
        c.make();
        const auto before = a.builds.size();
        core->loadBuiltPackage (id, "orvek");
        ASSERT_EQ (a.builds.size(), before + 1);
        const auto e = a.builds.getLast()["events"][0];
        if (c.error != nullptr)
            EXPECT_EQ (e["error"], juce::var (c.error));
        else
            EXPECT_TRUE (e["error"].toString().isNotEmpty());
        EXPECT_FALSE ((bool) e["active"]);
        EXPECT_FALSE (e.hasProperty ("sha"));
        EXPECT_EQ (e["text"], juce::var (""));
    }
    EXPECT_TRUE (a.loads.isEmpty());

    // A session that does not exist: no event at all.
    core->loadBuiltPackage ("nosuchsession", "orvek");
    core->loadBuiltPackage ("../Builds", "orvek");
    EXPECT_EQ (a.builds.size(), (int) std::size (cases));
}

TEST_F (AiDrafts, AnAgentsDraftTheAccountNamesLateIsFoundPulledFoldedAndLoaded)
{
    // The agent's build on the account: a revision of a new working copy holding the package.
    const auto made = project ("Agent Drive");
    const auto bytes = toneFilter();
    ASSERT_TRUE (made.getChildFile ("Agent Drive.orvek").replaceWithData (bytes.getData(), bytes.getSize()));
    juce::MemoryBlock zip;
    juce::String print, error;
    ASSERT_TRUE (buildSnapshot (made, Sessions::readMeta (made), zip, print, error)) << error;
    const std::string snapshot ((const char*) zip.getData(), zip.getSize());
    (void) Sessions::deleteRecord (made);
    made.deleteRecursively();

    const auto folder = project ("Agent panel");
    const auto id = Sessions::idOf (folder);
    a.session = id;
    // The account's own empty copy of the draft, as a sync made it; and one the person wrote in.
    const auto empty = project ("Agent Drive");
    const auto written = project ("Agent Drive");
    for (const auto& [f, you] : { std::pair { empty, false }, std::pair { written, true } })
        ASSERT_TRUE (Sessions::editMeta (f, [you] (juce::DynamicObject& m) {
            m.setProperty ("plugin", "p_agent");
            m.setProperty ("syncPrint", "");
            if (you)
                m.setProperty ("log", juce::JSON::parse (R"([{"type": "you", "text": "louder", "seq": 1}])"));
            return true;
        }));

    // The account names the draft only after three more sync answers.
    const auto syncs = [this] { return countUnder ("/api/sync"); };
    const auto firstSyncs = syncs();
    core->takeBuiltDraft (id, "p_agent", "claude");
    ASSERT_TRUE (waitFor ([&] { return syncs() >= firstSyncs + 3; }, 10000));
    EXPECT_TRUE (idFromVar (Sessions::readMeta (folder)["plugin"]).isEmpty());
    const int number = service.addWorkingCopy ("p_agent", "Agent Drive");
    service.reviseWorkingCopy (number, snapshot, "Claude", true);

    // The sync's own pull of the account copy may tell the page first; this panel's load is the one.
    const auto ownBuild = [&] {
        for (const auto& payload : a.builds)
            if (payload["id"] == juce::var (id))
                return payload;
        return juce::var();
    };
    ASSERT_TRUE (waitFor ([&] { return ! ownBuild().isVoid(); }, 15000));
    EXPECT_EQ (Sessions::readMeta (folder)["plugin"], juce::var ("p_agent"));
    const auto loaded = ownBuild()["events"][0];
    EXPECT_EQ (loaded["via"], juce::var ("claude"));
    EXPECT_EQ (loaded["sha"], juce::var (Crypto::sha256Hex (bytes.getData(), bytes.getSize())));
    EXPECT_TRUE ((bool) loaded["active"]);
    ASSERT_EQ (a.loads.size(), 1);
    EXPECT_TRUE (juce::File (a.loads[0]).isAChildOf (folder));
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// Agent Drive");
    EXPECT_EQ (core->draftPullsRunning(), 0);
    // The empty copy went; the one the person wrote in stays.
    EXPECT_FALSE (empty.exists());
    EXPECT_FALSE (Sessions::exists (empty));
    EXPECT_TRUE (Sessions::exists (written));

    // Named now: a later report of the same session does nothing.
    const auto gets = countUnder ("/api/working-copies/");
    core->takeBuiltDraft (id, "p_agent", "claude");
    EXPECT_EQ (core->draftPullsRunning(), 0);
    EXPECT_EQ (countUnder ("/api/working-copies/"), gets);
}

TEST_F (AiDrafts, AWorkingCopysIdNamesItsPluginAndBadDraftsDoNothing)
{
    const auto folder = project ("By copy");
    const auto id = Sessions::idOf (folder);
    a.session = id;
    const auto syncs = countUnder ("/api/sync");
    const struct { juce::String session, draft; } bad[] = {
        { id, juce::String::repeatedString ("a", 41) },
        { id, "../p_agent" },
        { id, "" },
        { id, "p agent" },
        { "nosuchsession", "p_agent" },
    };
    for (const auto& c : bad)
    {
        core->takeBuiltDraft (c.session, c.draft, "codex");
        EXPECT_EQ (core->draftPullsRunning(), 0) << c.draft;
    }
    EXPECT_EQ (countUnder ("/api/sync"), syncs);
    EXPECT_TRUE (Sessions::readMeta (folder)["plugin"].toString().isEmpty());

    // The account knows the copy: its id gives the plug-in at once, and the pull's failure (the
    // copy has no revision) loads nothing.
    const int number = service.addWorkingCopy ("p_copy", "By copy");
    core->requestSync (0);
    ASSERT_TRUE (waitFor ([&] { return ! core->syncState().workingCopies.empty(); }));
    const auto copyId = core->syncState().workingCopies.begin()->first;
    ASSERT_EQ ((int) core->syncState().workingCopies.begin()->second["number"], number);
    core->takeBuiltDraft (id, copyId, "codex");
    EXPECT_EQ (Sessions::readMeta (folder)["plugin"], juce::var ("p_copy"));
    EXPECT_EQ (core->draftPullsRunning(), 1);
    ASSERT_TRUE (waitFor ([&] { return core->draftPullsRunning() == 0; }));
    EXPECT_TRUE (a.builds.isEmpty());
    EXPECT_TRUE (a.loads.isEmpty());
}

TEST_F (AiDrafts, AnAccountChangeEndsTheAgentBuildsPullAndNothingLoads)
{
    const auto folder = project ("Pulled");
    const auto id = Sessions::idOf (folder);
    a.session = id;
    const int number = service.addWorkingCopy ("p_slow", "Pulled");
    service.reviseWorkingCopy (number, "not a zip", "Claude", true);
    std::atomic<bool> asked { false };
    service.on ("GET", "/api/working-copies/.*/snapshot", [&asked] (const httplib::Request&, httplib::Response& res) {
        asked = true;
        std::this_thread::sleep_for (std::chrono::milliseconds (4000));
        res.status = 503;
    });
    core->requestSync (0);
    ASSERT_TRUE (waitFor ([&] { return ! core->syncState().workingCopies.empty(); }));

    core->takeBuiltDraft (id, "p_slow", "claude");
    ASSERT_EQ (core->draftPullsRunning(), 1);
    ASSERT_TRUE (waitFor ([&] { return asked.load(); }));
    const auto changed = juce::Time::getMillisecondCounter();
    signOutHere();
    ASSERT_TRUE (waitFor ([&] { return core->draftPullsRunning() == 0; }, 10000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - changed, 3000u) << "the pull ran on after the account changed";
    EXPECT_TRUE (a.builds.isEmpty());
    EXPECT_TRUE (a.loads.isEmpty());
}
