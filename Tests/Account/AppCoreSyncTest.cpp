// The account kept in step with the service: the sync pass over real HTTP to the local service, its
// schedule under a test clock, the update block, sign-outs, a pending sign-in completed by the sync,
// bad answers that change nothing, and the cached account shown stale after a restart.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/OutsideJson.h"
#include "Stores/StoreRecords.h"

#include <chrono>

using namespace AccountTestKit;

namespace
{
constexpr juce::int64 t0 = 1'800'000'000'000;

struct Window : AppCore::Listener
{
    bool visible = false;
    void coreEvent (const juce::String&, const juce::var&) override {}
    bool isWindowVisible() override { return visible; }
};

juce::var items (const char* json) { return OutsideJson::parse (juce::String (json)); }

class AppCoreSync : public ServiceTest
{
protected:
    void SetUp() override
    {
        AppClock::setForTests (t0);
        AppCore::tickByHandForTests (true);
        // What the first start of the program on this computer does once, before any sign-in here.
        AccountFolders::clearSealedAfterRename();
        ServiceTest::SetUp();
    }

    void TearDown() override
    {
        if (core != nullptr)
            core->removeListener (&window);
        ServiceTest::TearDown();
        AppClock::setForTests (0);
        AppCore::tickByHandForTests (false);
    }

    /** Runs the tick at the test clock's now and waits for the sync request it sent, if any. */
    void tick()
    {
        core->timerCallback();
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
    }

    /** Asks for a pass and waits for its answer. */
    void syncOnce()
    {
        core->requestSync (0);
        tick();
    }

    juce::var model() { return core->model(); }
    juce::int64 gap() const { return core->nextSyncTime() - AppClock::now(); }

    Window window;
};
}

// A host that only scans the plug-in: nothing of the account core runs; the first use syncs.
TEST_F (AppCoreSync, NothingRunsUntilThePluginIsFirstUsed)
{
    service.refuseLive (404);  // the schedule without a live line
    signIn();
    core->PluginStart();
    const auto before = service.requests().size();
    TestSupport::pumpUntil ([] { return false; }, 300);
    EXPECT_FALSE (core->isRunning());
    EXPECT_EQ (service.requests().size(), before);

    service.setNotifications (items (R"([{"id":1,"subject":"welcome"}])"));
    core->pluginInUse();
    EXPECT_TRUE (core->isRunning());
    tick();
    ASSERT_EQ (countUnder ("/api/sync"), 1u);
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/protocol") == 1; }));
    const auto first = service.last ("/api/sync");
    EXPECT_EQ (first.header ("X-Orvek-Proto"), "3");
    EXPECT_EQ (first.header ("Authorization"), "Bearer " + Account::readAuth().token.toStdString());
    EXPECT_FALSE (first.params.count ("since"));
    EXPECT_EQ (model()["mode"].toString(), "sync");
    EXPECT_EQ (model()["notifications"]["items"][0]["subject"].toString(), "welcome");
    EXPECT_EQ (core->serviceProtocol(), 3);
    // Plug-in, no window visible: the next pass a minute later.
    EXPECT_EQ (gap(), 60000);

    // A notification added at the service reaches the model at the next pass, sent with the cursor.
    const auto cursor = core->syncState().cursor;
    service.setNotifications (items (R"([{"id":1,"subject":"welcome"},{"id":2,"subject":"news"}])"));
    AppClock::advanceForTests (60000);
    tick();
    EXPECT_EQ (service.last ("/api/sync").param ("since"), cursor.toStdString());
    EXPECT_EQ (model()["notifications"]["items"][0]["subject"].toString(), "news");
    EXPECT_EQ (countUnder ("/api/protocol"), 1u);  // once per sign-in

    // A visible window: asked on the next window check, a pass at once, then every 10 s.
    core->addListener (&window);
    window.visible = true;
    for (int i = 0; i < 5; ++i)
        core->timerCallback();
    EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }));
    tick();
    EXPECT_EQ (gap(), 10000);
}

TEST_F (AppCoreSync, APendingSignInBecomesResidentWhenTheSyncNamesIt)
{
    service.approveWithoutAccount (true);
    signIn();
    ASSERT_TRUE (Account::readAuth().pending);
    EXPECT_FALSE (Account::hasAccount());
    core->addListener (&window);
    const auto syncs = countUnder ("/api/sync");
    syncOnce();
    EXPECT_EQ (Account::currentId(), juce::String (service.person().id));
    EXPECT_FALSE (Account::readAuth().pending);
    EXPECT_TRUE (Account::folder().getChildFile ("auth.json").existsAsFile());
    EXPECT_FALSE (Account::pendingAuthFile().exists());
    // And syncs again at once.
    EXPECT_EQ (core->nextSyncTime(), AppClock::now());
    tick();
    EXPECT_EQ (countUnder ("/api/sync"), syncs + 2);
    EXPECT_EQ (model()["mode"].toString(), "sync");
}

TEST_F (AppCoreSync, AnswersAboutAnotherAccountOrRefusedSignOut)
{
    for (const bool revoke : { false, true })
    {
        signIn();
        AppClock::advanceForTests (1000);  // the account check looks again after a second
        core->addListener (&window);
        syncOnce();
        ASSERT_EQ (model()["mode"].toString(), "sync");
        if (revoke)
            service.revokeTokens();
        else
            service.answer ("GET", "/api/sync", 200, R"({"cursor":"x","account":{"id":"11111111-2222-3333-4444-555555555555"}})");
        syncOnce();
        EXPECT_TRUE (Account::readAuth().token.isEmpty()) << revoke;
        EXPECT_EQ (Account::signedOutReason(), "refused") << revoke;
        EXPECT_EQ (model()["mode"].toString(), "signedout") << revoke;
        service.on ("GET", "/api/sync", nullptr);
    }
}

TEST_F (AppCoreSync, TheUpdateBlockAsksOnlyTheProtocolEvery180SecondsUntilLifted)
{
    signIn();
    core->PluginStart();
    core->pluginInUse();
    tick();
    service.requireApp ("9.0.0");
    syncOnce();
    auto m = model();
    EXPECT_EQ (m["mode"].toString(), "update");
    EXPECT_EQ (m["update"]["min_app"].toString(), "9.0.0");
    EXPECT_TRUE (core->isUpdatePending());
    EXPECT_EQ (gap(), 180000);

    const auto syncs = countUnder ("/api/sync");
    const auto protocols = countUnder ("/api/protocol");
    AppClock::advanceForTests (90000);
    tick();
    EXPECT_EQ (countUnder ("/api/protocol"), protocols);
    AppClock::advanceForTests (90000);
    tick();
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/protocol") == protocols + 1; }));
    TestSupport::pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (model()["mode"].toString(), "update");  // 9.0.0 is still above this version

    service.requireApp ("0.4.1");
    AppClock::advanceForTests (180000);
    tick();
    EXPECT_TRUE (waitFor ([&] { return core->syncState().mode != "update"; }));
    EXPECT_EQ (countUnder ("/api/sync"), syncs);  // none during the block
    EXPECT_EQ (core->nextSyncTime(), AppClock::now());
    tick();
    EXPECT_EQ (model()["mode"].toString(), "sync");
    EXPECT_FALSE (core->isUpdatePending());
}

// The service gone: "could not connect", offline from the second pass, back-off in the plug-in only.
TEST_F (AppCoreSync, AStoppedServiceBacksOffInThePluginAndWaitsInTheStandaloneProgram)
{
    auto gone = std::make_unique<LocalService::Server>();
    signInAt (*gone);
    gone.reset();
    for (const bool plugin : { true, false })
    {
        if (plugin)
        {
            core->PluginStart();
            core->pluginInUse();
            tick();
        }
        else
        {
            core->addListener (&window);
            syncOnce();
        }
        auto m = model();
        EXPECT_EQ (m["error"].toString(), "could not connect");
        EXPECT_EQ (m["mode"].toString(), "offline");
        EXPECT_FALSE ((bool) m["offline"]);
        if (! plugin)
        {
            EXPECT_EQ (core->nextSyncTime(), 0);  // the standalone program waits for a window or the page
            break;
        }
        for (const int expected : { 10000, 20000, 40000, 60000, 60000 })
        {
            const auto wait = gap();
            EXPECT_EQ (wait, expected) << expected;
            AppClock::advanceForTests (wait);
            tick();
            EXPECT_TRUE ((bool) model()["offline"]);
        }
        // The next test case: a fresh core of the standalone program.
        core.reset();
        core = AppCore::shared();
    }
}

// Wrong shapes: each counts as a failed pass and applies nothing; the cached model stays.
TEST_F (AppCoreSync, BadAnswersApplyNothingAndKeepTheCache)
{
    service.setLibrary (items (R"([{"publicId":"lib-one","hash":"h1"}])"));
    signIn();
    core->addListener (&window);
    syncOnce();
    ASSERT_EQ (core->syncState().plugins.size(), 1u);
    const auto cached = juce::JSON::toString (Store::loadModel(), true);
    const auto cursor = core->syncState().cursor;

    const std::string prefix = R"({"cursor":"x","full":true,"pad":")", suffix = "\"}";
    const auto big = prefix + std::string (4194305 - prefix.size() - suffix.size(), ' ') + suffix;
    const struct { const char* name; int status; std::string body; const char* error; } cases[] = {
        { "not JSON", 200, "{\"cursor\": NaN, \"plugins\": []}", "the server answered 200" },
        { "no cursor", 200, R"({"plugins":[],"full":true})", "the server answered 200" },
        { "an array", 200, R"([{"cursor":"x"}])", "the server answered 200" },
        { "4 MiB + 1", 200, big, "the server answered 200" },
        { "deeper than JSON allows", 200, std::string (70, '[') + std::string (70, ']'), "the server answered 200" },
        { "a server error", 503, R"({"cursor":"x","full":true})", "the server answered 503" },
    };
    for (const auto& c : cases)
    {
        service.answer ("GET", "/api/sync", c.status, c.body);
        syncOnce();
        EXPECT_EQ (core->syncState().errorText, c.error) << c.name;
        EXPECT_EQ (core->syncState().plugins.size(), 1u) << c.name;
        EXPECT_EQ (core->syncState().cursor, cursor) << c.name;
        EXPECT_EQ (juce::JSON::toString (Store::loadModel(), true), cached) << c.name;
    }

    // A cursor with "&" and "#" is sent back escaped and arrives whole.
    service.answer ("GET", "/api/sync", 200, R"({"cursor":"a&b#c d","account":{"id":")" + service.person().id + R"("}})");
    syncOnce();
    service.on ("GET", "/api/sync", nullptr);
    syncOnce();
    EXPECT_EQ (service.last ("/api/sync").param ("since"), "a&b#c d");
    EXPECT_EQ (core->syncState().errorText, "");
}

// A restart shows the last known account at once, stale; a model of another handle is not shown.
TEST_F (AppCoreSync, ARestartShowsTheCachedAccountStale)
{
    service.setLibrary (items (R"([{"publicId":"lib-one","hash":"h1"}])"));
    signIn();
    core->addListener (&window);
    syncOnce();
    core->removeListener (&window);
    core.reset();

    {
        // The service is not asked before the model is shown.
        const auto before = service.requests().size();
        core = AppCore::shared();
        const auto m = model();
        EXPECT_EQ (service.requests().size(), before);
        EXPECT_TRUE ((bool) m["stale"]);
        EXPECT_EQ (m["mode"].toString(), "sync");
        EXPECT_EQ (m["plugins"][0]["publicId"].toString(), "lib-one");
    }

    // The cached model of another handle (or a damaged one) is not restored.
    auto other = Store::loadModel();
    other.getDynamicObject()->setProperty ("key", base() + "|someone-else");
    ASSERT_TRUE (Store::saveModel (other));
    core.reset();
    core = AppCore::shared();
    EXPECT_EQ (model()["mode"].toString(), "unknown");
    EXPECT_EQ (model()["plugins"].size(), 0);
}

// The last holder lets go while a sync stalls: the destructor cancels and returns at once.
TEST_F (AppCoreSync, TheCoreEndsAtOnceWhileASyncStalls)
{
    signIn();
    service.on ("GET", "/api/sync", [this] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (30000);
        res.status = 200;
    });
    core->addListener (&window);
    core->requestSync (0);
    core->timerCallback();
    ASSERT_TRUE (core->isSyncInFlight());
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/sync") == 1; }));
    core->removeListener (&window);
    session = nullptr;
    const auto start = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (1));
    service.releaseStalls();
}

TEST (AppCoreVersions, OlderIsComparedPartByPartAsNumbers)
{
    const struct { const char* a; const char* b; bool older; } cases[] = {
        { "0.4.1", "0.4.10", true }, { "0.5", "0.4.9", false }, { "1.0", "1", false }, { "1", "1.0.1", true },
        { " 0.4.1 ", "0.4.1", false }, { "0.4.1", "0.4.2-beta", true }, { "0.4.x", "0.4.0", false }, { "", "0.0.1", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AppCore::versionIsOlder (c.a, c.b), c.older) << c.a << " < " << c.b;
}
