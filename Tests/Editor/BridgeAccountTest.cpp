// The window's Bridge follows the account: sign-outs (with the account's data removed, or a list's
// 401), the account core's events relayed to every window, and its model sent as it changes.
#include "Editor/EditorTestKit.h"
#include "Editor/Bridge.h"
#include "Foundation/Crypto.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

using namespace AccountTestKit;

namespace
{
struct Sink : Bridge::Sink
{
    juce::StringArray events;
    std::vector<juce::var> payloads;
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "meters" || name == "transport" || name == "notes" || name == "param")
            return;
        events.add (name);
        payloads.push_back (payload);
    }
    void pageReport (const juce::String&, const juce::String&) override {}
    int count (const juce::String& name) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e == name ? 1 : 0;
        return n;
    }
    /** The payload of the last event of that name; void when none came. */
    juce::var last (const juce::String& name) const
    {
        for (int i = events.size(); --i >= 0;)
            if (events[i] == name)
                return payloads[(size_t) i];
        return {};
    }
    void clear()
    {
        events.clear();
        payloads.clear();
    }
};

class BridgeAccountTest : public EditorTestKit::ServiceTest
{
protected:
    juce::var ask (Bridge& bridge, const juce::String& name, juce::Array<juce::var> args = {})
    {
        juce::var answer ("not answered");
        bool arrived = false;
        bridge.handleNative (name, args, [&] (juce::var v) { answer = v; arrived = true; });
        EXPECT_TRUE (waitFor ([&] { return arrived; })) << name;
        return answer;
    }

    /** The editor's ticks for a while (a sixth of a second of them), the message loop in between. */
    void ticks (Bridge& bridge, int n = 5)
    {
        for (int i = 0; i < n; ++i)
        {
            waitFor ([] { return false; }, 33);
            bridge.tick();
        }
    }
};
}

TEST_F (BridgeAccountTest, SignOutWithRemoveEmptiesTheAccountAndThePageHearsOfItOnce)
{
    signIn();
    const auto accountId = Account::currentId();
    ASSERT_TRUE (Account::isValidId (accountId));
    const auto sha = Crypto::sha256Hex ("kept", 4);
    ASSERT_TRUE (Store::addToLibrary (sha, "Kept.orvek"));
    {
        PackageStore store;
        ASSERT_TRUE (store.open());
    }
    ASSERT_TRUE (PackageStore::storeFile().existsAsFile());

    Sink sink;
    Bridge bridge (sink, *container);
    ticks (bridge);
    sink.clear();

    EXPECT_TRUE (ask (bridge, "signOut", { "remove" }).isVoid());
    // At once, before any tick: the model is signed out and the page has its state.
    EXPECT_EQ (bridge.accountCore().model()["mode"].toString(), "signedout");
    EXPECT_EQ (sink.count ("state"), 1);
    ticks (bridge, 10);
    EXPECT_EQ (sink.count ("state"), 1) << sink.events.joinIntoString (",");
    EXPECT_TRUE (sink.last ("state")["account"]["signedIn"].isBool());
    EXPECT_FALSE ((bool) sink.last ("state")["account"]["signedIn"]);

    // The account's rows and its package store are gone from this computer.
    EXPECT_FALSE (Account::hasAccount());
    Account::setResident (accountId, Account::signedOut);
    EXPECT_TRUE (Store::listLibrary().empty());
    EXPECT_FALSE (PackageStore::storeFile().existsAsFile());
}

TEST_F (BridgeAccountTest, AListRefusedWithA401BringsTheSignedOutStateExactlyOnce)
{
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    ticks (bridge);
    sink.clear();

    service.revokeTokens();
    (void) ask (bridge, "marketList");
    EXPECT_FALSE (Bridge::isSignedIn());
    ticks (bridge, 10);
    EXPECT_EQ (sink.count ("state"), 1) << sink.events.joinIntoString (",");
    EXPECT_FALSE ((bool) sink.last ("state")["account"]["signedIn"]);
    EXPECT_EQ (sink.last ("state")["account"]["outWhy"].toString(), "refused");
}

TEST_F (BridgeAccountTest, CoreEventsReachEveryWindowWithTheStateWhereTheyChangeIt)
{
    Sink first, second;
    auto one = std::make_unique<Bridge> (first, *container);
    Bridge two (second, *container);

    core->sendEvent ("draftPublished", Bridge::makeObject ({ { "id", "abc" } }));
    for (const auto* sink : { &first, &second })
        EXPECT_EQ (sink->events.joinIntoString (","), "draftPublished,state");

    struct Case { const char* name; juce::var payload; const char* heard; };
    const auto build = [] (const char* json) { return juce::JSON::parse (juce::String (json)); };
    const Case cases[] = {
        { "build", build (R"({"id":"s","events":[{"type":"log"},{"type":"loaded"}]})"), "state,build" },
        { "build", build (R"({"id":"s","events":[{"type":"log"}]})"), "build" },
        { "build", build (R"({"id":"s"})"), "build" },
        { "build", build (R"({"id":"s","events":{"type":"loaded"}})"), "build" },
        { "build", juce::var ("not an object"), "build" },
        { "aiPreloaded", build (R"({"id":"d"})"), "state,aiPreloaded" },
        { "update", juce::var(), "update" },
    };
    for (const auto& c : cases)
    {
        first.clear();
        core->sendEvent (c.name, c.payload);
        EXPECT_EQ (first.events.joinIntoString (","), juce::String (c.heard)) << c.name << " " << juce::JSON::toString (c.payload, true);
        EXPECT_EQ (juce::JSON::toString (first.payloads.back(), true), juce::JSON::toString (c.payload, true));
    }

    // A window closed: the other one keeps hearing.
    one.reset();
    second.clear();
    core->sendEvent ("draftPublished", {});
    EXPECT_EQ (second.events.joinIntoString (","), "draftPublished,state");
}

TEST_F (BridgeAccountTest, TheModelGoesOutWhenItChangesAndAnAccountChangePushesTheState)
{
    Sink sink;
    Bridge bridge (sink, *container);
    ticks (bridge);
    EXPECT_GE (sink.count ("model"), 1);   // the first look sends it (and the core's start may move it once more)
    sink.clear();
    ticks (bridge);
    EXPECT_EQ (sink.count ("model"), 0);

    core->modelChanged();
    ticks (bridge, 2);
    EXPECT_EQ (sink.count ("model"), 1);
    EXPECT_EQ (sink.count ("state"), 0);

    // A burst of changes is held to the allowance: at most 3 at once.
    sink.clear();
    for (int i = 0; i < 10; ++i)
    {
        core->modelChanged();
        bridge.tick();
    }
    EXPECT_LE (sink.count ("model"), 3);

    sink.clear();
    signIn();
    ticks (bridge);
    EXPECT_GE (sink.count ("state"), 1);
    EXPECT_TRUE ((bool) sink.last ("state")["account"]["signedIn"]);
}

TEST_F (BridgeAccountTest, AiFollowRecordsTheWindowAndItsContainerUntilItFollowsNothing)
{
    signIn();
    Sink sink;
    auto bridge = std::make_unique<Bridge> (sink, *container);
    auto& core = container->appCore();
    EXPECT_EQ (ask (*bridge, "aiFollow", { "w_draft", "p_plugin", true }), juce::var (true));
    ASSERT_EQ (core.followEntries().size(), 1u);
    const auto& entry = core.followEntries().begin()->second;
    EXPECT_EQ (core.followEntries().begin()->first, &bridge->coreListener());
    EXPECT_EQ (entry.client, static_cast<AppCore::Client*> (container.get()));
    EXPECT_EQ (entry.draft + "|" + entry.plugin, "w_draft|p_plugin");
    EXPECT_TRUE (entry.hold);
    // Two arguments: no hold; ids past 40 characters are cut; bad ones count as none.
    (void) ask (*bridge, "aiFollow", { juce::var (juce::String::repeatedString ("d", 45)), "a b" });
    EXPECT_EQ (core.followEntries().begin()->second.draft, juce::String::repeatedString ("d", 40));
    EXPECT_EQ (core.followEntries().begin()->second.plugin, "");
    EXPECT_FALSE (core.followEntries().begin()->second.hold);
    (void) ask (*bridge, "aiFollow", {});
    EXPECT_TRUE (core.followEntries().empty());
    // A closed window's entry goes with it.
    (void) ask (*bridge, "aiFollow", { "w_draft", juce::var(), true });
    bridge.reset();
    EXPECT_TRUE (core.followEntries().empty());
}
