// Server AI builds started from a window: buildStart's events reach the page, the built version is
// loaded into both containers that edit the draft (once each, the state first), a held draft keeps
// what it plays; at most two builds run; a copy its maker closed answers "no_copy" with nothing
// uploaded; buildCancel answers nothing.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Account/UsageEvents.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"

using namespace AccountTestKit;

namespace
{
class BuildCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String& name, const juce::var& payload) override
        {
            if (name == "build" || name == "state" || name == "refs")
                events.add (Bridge::makeObject ({ { "name", name }, { "payload", payload } }));
        }
        void emitEventJson (const juce::String& name, const std::string&) override
        {
            if (name == "state")
                events.add (Bridge::makeObject ({ { "name", name } }));
        }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::Array<juce::var> events;
    } sink;

    void SetUp() override
    {
        EditorTestKit::ServiceTest::SetUp();
        signIn();
        second = std::make_unique<ContainerProcessor> (false, false);
        UsageEvents::clear();
    }

    void TearDown() override
    {
        second.reset();
        EditorTestKit::ServiceTest::TearDown();
        UsageEvents::clear();
    }

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    /** The "loaded" events the page heard, in order. */
    juce::Array<juce::var> loadedEvents() const
    {
        juce::Array<juce::var> out;
        for (const auto& e : sink.events)
            if (e["name"] == juce::var ("build"))
                for (const auto& b : *e["payload"]["events"].getArray())
                    if (b["type"] == juce::var ("loaded"))
                        out.add (b);
        return out;
    }

    juce::StringArray buildTypes() const
    {
        juce::StringArray out;
        for (const auto& e : sink.events)
            if (e["name"] == juce::var ("build"))
                for (const auto& b : *e["payload"]["events"].getArray())
                    out.add (b["type"].toString());
        return out;
    }

    juce::var start (Bridge& bridge, const juce::String& session, const juce::String& message, juce::var files = juce::Array<juce::var>())
    {
        return call (bridge, "buildStart", { session, "orvek", message, false, "", {}, files });
    }

    std::unique_ptr<ContainerProcessor> second;
};
}

TEST_F (BuildCommandsTest, ABuildsEventsReachThePageAndItsVersionPlaysInEveryWindowOfTheDraft)
{
    const auto draft = Sessions::idOf (Sessions::createNew ("effect"));
    ContainerProbe::setEditedSession (*container, draft);
    ContainerProbe::setEditedSession (*second, draft);
    Bridge bridge (sink, *container);

    EXPECT_EQ (json (start (bridge, draft, "a warm drive for vocals")), R"({"ok": true, "error": ""})");
    // The version comes with the job's "loaded"; its "done" may follow in a later tick.
    ASSERT_TRUE (waitFor ([&] { return loadedEvents().size() == 1 && buildTypes().contains ("done"); }, 30000));
    const auto jobs = service.aiJobs();
    ASSERT_EQ (jobs.size(), 1u);
    const juce::String sha (jobs[0].packageSha);

    // The AI's lines first, the version after them, and the state pushed before it.
    const auto types = buildTypes();
    for (const auto* type : { "tool", "text" })
    {
        EXPECT_GE (types.indexOf (type), 0) << type;
        EXPECT_LT (types.indexOf (type), types.indexOf ("loaded")) << type;
    }
    int loadedAt = -1;
    for (int i = 0; i < sink.events.size(); ++i)
        if (sink.events[i]["name"] == juce::var ("build") && json (sink.events[i]).contains ("\"loaded\""))
            loadedAt = i;
    ASSERT_GE (loadedAt, 1);
    EXPECT_EQ (sink.events[loadedAt - 1]["name"], juce::var ("state"));
    EXPECT_EQ (json (loadedEvents()[0]), R"({"type": "loaded", "via": "orvek", "text": "A Warm Drive For", "sha": ")" + sha
                                           + R"(", "kind": "effect", "error": "", "hasUi": false, "params": ["Drive", "Tone", "Output"], "active": true})");
    EXPECT_EQ (container->editedSlotSha(), sha);
    EXPECT_EQ (second->editedSlotSha(), sha);
    // The build counted for the usage events: started once, finished well.
    const auto usage = juce::JSON::parse (UsageEvents::takeBatch (true, 20))["events"];
    juce::StringArray kinds;
    for (const auto& e : *usage.getArray())
        kinds.add (e["kind"].toString() + (e["props"].hasProperty ("ok") ? (bool) e["props"]["ok"] ? "+ok" : "+not" : ""));
    EXPECT_EQ (kinds.joinIntoString (" "), "build_started build_finished+ok");

    // Held by a window (fine-tune open): the next version is kept and linked, and neither window
    // is replaced.
    container->appCore().draftSyncer().setHeldSessions ({ draft });
    EXPECT_TRUE ((bool) start (bridge, draft, "brighter")["ok"]);
    ASSERT_TRUE (waitFor ([&] { return loadedEvents().size() == 2; }, 30000));
    const auto held = loadedEvents()[1];
    EXPECT_EQ (held["error"], juce::var (""));
    EXPECT_FALSE ((bool) held["active"]);
    EXPECT_NE (held["sha"].toString(), sha);
    EXPECT_EQ (container->editedSlotSha(), sha);
    EXPECT_EQ (second->editedSlotSha(), sha);
    EXPECT_EQ (Sessions::folderForPackage ("orvek.ai." + juce::String (jobs[0].plugin)), Sessions::folderOf (draft));
    container->appCore().draftSyncer().setHeldSessions ({});
}

TEST_F (BuildCommandsTest, AThirdDraftWaitsWhileTwoBuildAndACancelAnswersNothing)
{
    auto switches = service.aiSwitches();
    switches.neverEnd = true;
    service.setAiSwitches (switches);
    Bridge bridge (sink, *container);
    juce::StringArray drafts;
    for (int i = 0; i < 3; ++i)
        drafts.add (Sessions::idOf (Sessions::createNew ("effect")));

    EXPECT_TRUE ((bool) start (bridge, drafts[0], "one")["ok"]);
    EXPECT_TRUE ((bool) start (bridge, drafts[1], "two")["ok"]);
    EXPECT_EQ (json (start (bridge, drafts[2], "three")),
               R"({"ok": false, "error": "Two builds are already running. Wait for one to finish, or stop one."})");
    // The same draft again goes on to its own build, which refuses in its words.
    EXPECT_EQ (json (start (bridge, drafts[0], "again")), R"({"ok": false, "error": "A build is already running"})");
    // The two messages go out on their own time; the third never does.
    EXPECT_TRUE (AccountTestKit::waitFor ([&] { return service.requestsUnder ("/api/ai/messages").size() >= 2; }));
    EXPECT_EQ (service.requestsUnder ("/api/ai/messages").size(), 2u);

    EXPECT_TRUE (call (bridge, "buildCancel", { drafts[2] }).isVoid());  // never built: nothing happens
    EXPECT_TRUE (call (bridge, "buildCancel", {}).isVoid());
    EXPECT_TRUE (call (bridge, "buildCancel", { drafts[0] }).isVoid());
    ASSERT_TRUE (waitFor ([&] { return service.requestsUnder ("/api/ai/jobs/" + service.aiJobs().at (0).id + "/cancel").size() == 1; }));
    EXPECT_TRUE (service.requestsUnder ("/api/ai/jobs/" + service.aiJobs().at (1).id + "/cancel").empty());
}

TEST_F (BuildCommandsTest, RefusalsBeforeTheHandOver)
{
    Bridge bridge (sink, *container);

    // A copy whose maker turned copies off since: nothing made, synced, uploaded or posted.
    const auto copy = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::editMeta (copy, [] (juce::DynamicObject& m) {
        m.setProperty ("copyOf", Bridge::makeObject ({ { "plugin", "p_maker" }, { "name", "Their Drive" } }));
        m.setProperty ("title", "Their Drive");
        return true;
    }));
    service.closeCopies ("p_maker");
    const auto before = service.requests().size();
    EXPECT_EQ (json (start (bridge, Sessions::idOf (copy), "make it mine", juce::Array<juce::var> { "kick.wav" })),
               R"({"ok": false, "code": "no_copy", "error": "Its maker turned copies off since you got it. Your work is kept on this computer."})");
    EXPECT_TRUE (service.pluginsMade().empty());
    // The account's background reads (live line, activity) may come meanwhile; nothing else is sent.
    for (size_t i = before; i < service.requests().size(); ++i)
        if (service.requests()[i].method != "GET")
            EXPECT_EQ (service.requests()[i].method + " " + service.requests()[i].path, "POST /api/plugins");
    EXPECT_TRUE (service.requestsUnder ("/api/ai/messages").empty());

    // Wrong sessions, and a session while signed out.
    const struct { juce::var id; const char* answer; } cases[] = {
        { "nosuchsession1", R"({"ok": false, "error": "no such session"})" },
        { "../Builds", R"({"ok": false, "error": "no such session"})" },
        { 42, R"({"ok": false, "error": "no such session"})" },
        { juce::String::repeatedString ("a", 300), R"({"ok": false, "error": "no such session"})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (json (call (bridge, "buildStart", { c.id, "orvek", "hello" })), c.answer) << c.id.toString();
    const auto draft = Sessions::idOf (Sessions::createNew ("effect"));
    writeSetting ("marketplace", "http://127.0.0.1:9");  // the sign-in holds no token for this service
    EXPECT_EQ (json (start (bridge, draft, "hello")), R"({"ok": false, "error": "sign in first", "signedOut": true})");
    EXPECT_TRUE (service.requestsUnder ("/api/ai/messages").empty());
}
