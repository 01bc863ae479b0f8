// The account core across processes and under stalls, in real time: two programs on one HOME follow
// each other's sign-out, a program killed mid-sync leaves its cached account to show stale at the next
// start with the service down, a stalled sync ends at its time-out while the core keeps answering,
// and a program whose last holder of the core lets go while its requests stall ends at once.
#include "AccountTestKit.h"
#include "Foundation/OutsideJson.h"

#include <chrono>
#include <csignal>
#include <cstdio>

using namespace AccountTestKit;
using Clock = std::chrono::steady_clock;

namespace
{
struct Window : AppCore::Listener
{
    bool visible = true;
    void coreEvent (const juce::String&, const juce::var&) override {}
    bool isWindowVisible() override { return visible; }
};

void say (const juce::String& line)
{
    std::printf ("%s\n", line.toRawUTF8());
    std::fflush (stdout);
}

juce::String mode (AppCore& core) { return core.model()["mode"].toString(); }

double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

/** Stalls every answer of the path until the service lets its stalls go. */
void stall (LocalService::Server& service, const std::string& path)
{
    service.on ("GET", path, [&service] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (60000);
        res.status = 503;
    });
}
}

// Another program on this HOME with its own account core on its real 100 ms tick.
// argv[0]: "plugin" (started and in use, no window) or "standalone" (one visible window).
// argv[1], what it does:
//   "watch"   after its first good sync ("synced"), waits to be signed out from elsewhere ("signedout");
//   "signout" after its first good sync, signs out itself ("signedout");
//   "stall"   after its first good sync, asks for passes until one has been out for a second ("stalled");
//   "report"  prints its model at once and again after its first pass, as JSON lines;
//   "close"   once a sync has been out for half a second, lets the core go ("closing") and ends.
ORVEK_TEST_ROLE (accountCoreProgram)
{
    const bool plugin = argv.at (0) == "plugin";
    const auto what = argv.at (1);
    Window window;
    auto core = AppCore::shared();
    if (plugin)
    {
        core->PluginStart();
        core->pluginInUse();
    }
    else
    {
        core->addListener (&window);
        core->requestSync (0);
    }

    const auto describe = [&core] {
        const auto m = core->model();
        return juce::JSON::toString (OutsideJson::objectOf ({ { "mode", m["mode"] }, { "stale", m["stale"] }, { "error", m["error"] },
                                                              { "plugins", m["plugins"].size() },
                                                              { "first", m["plugins"][0]["publicId"] } }), true);
    };
    const auto inFlightFor = [&core] (int ms) {
        return waitFor ([&] { return core->isSyncInFlight(); }, 20000) && ! waitFor ([&] { return ! core->isSyncInFlight(); }, ms);
    };

    int exitCode = 0;
    if (what == "report")
    {
        say (describe());
        waitFor ([&] { return core->syncState().errorText.isNotEmpty() || ! core->syncState().stale; }, 20000);
        say (describe());
    }
    else if (what == "close")
    {
        if (! inFlightFor (500))
            return 1;
        say ("closing");
        core->removeListener (&window);
        core.reset();
        return 0;
    }
    else
    {
        if (! waitFor ([&] { return mode (*core) == "sync"; }, 20000))
            return 1;
        say ("synced");
        if (what == "watch")
        {
            exitCode = waitFor ([&] { return mode (*core) == "signedout"; }, 20000) ? 0 : 1;
            say (exitCode == 0 ? "signedout" : "still " + mode (*core));
        }
        else if (what == "signout")
        {
            bool done = false;
            core->account().signOut ([&] { done = true; }, false);
            say (done && Account::readAuth().token.isEmpty() ? "signedout" : "not signed out");
        }
        else if (what == "stall")
        {
            for (;;)
            {
                core->requestSync (0);
                if (inFlightFor (1000))
                    say ("stalled");
                waitFor ([] { return false; }, 300);
            }
        }
    }
    core->removeListener (&window);
    core.reset();
    return exitCode;
}

namespace
{
class AppCoreProcesses : public ServiceTest
{
protected:
    void TearDown() override
    {
        if (core != nullptr)
            core->removeListener (&window);
        service.releaseStalls();
        ServiceTest::TearDown();
    }

    Window window;
};
}

// The standalone program and the plug-in on one HOME: a sign-out in either resets the other within 2 s.
TEST_F (AppCoreProcesses, SigningOutInOneProgramResetsTheOtherWithinTwoSeconds)
{
    signIn();
    {
        // Signed out here: the plug-in in the other process follows.
        auto other = TestSupport::spawnRole ("accountCoreProgram", { "plugin", "watch" });
        ASSERT_EQ (other.readLine(), "synced");
        const auto start = Clock::now();
        bool done = false;
        session->signOut ([&] { done = true; }, false);
        ASSERT_TRUE (done);
        EXPECT_EQ (other.readLine(), "signedout");
        EXPECT_LT (secondsSince (start), 2.0);
        EXPECT_EQ (other.wait(), 0);
    }
    {
        // Signed out in the other process: this program's window follows.
        signIn();
        core->addListener (&window);
        core->requestSync (0);
        ASSERT_TRUE (waitFor ([&] { return mode (*core) == "sync"; }, 20000));
        auto other = TestSupport::spawnRole ("accountCoreProgram", { "standalone", "signout" });
        ASSERT_EQ (other.readLine(), "synced");
        ASSERT_EQ (other.readLine(), "signedout");
        const auto start = Clock::now();
        EXPECT_TRUE (waitFor ([&] { return mode (*core) == "signedout"; }, 5000));
        EXPECT_LT (secondsSince (start), 2.0);
        EXPECT_EQ (other.wait(), 0);
    }
}

// Killed while a sync is out, then started again with the service gone: the last known account at
// once, stale, and still after the pass that could not connect.
TEST_F (AppCoreProcesses, AProgramKilledMidSyncShowsItsCachedAccountStaleWithTheServiceDown)
{
    auto own = std::make_unique<LocalService::Server>();
    own->setLibrary (OutsideJson::parse (juce::String (R"([{"publicId":"lib-one","hash":"h1"}])")));
    signInAt (*own);
    {
        auto killed = TestSupport::spawnRole ("accountCoreProgram", { "plugin", "stall" });
        ASSERT_EQ (killed.readLine(), "synced");
        stall (*own, "/api/sync");
        ASSERT_EQ (killed.readLine(), "stalled");
        killed.kill();
        EXPECT_EQ (killed.wait(), 128 + SIGKILL);
    }
    own.reset();

    auto restarted = TestSupport::spawnRole ("accountCoreProgram", { "plugin", "report" });
    for (const auto* when : { "at start", "after the first pass" })
    {
        const auto m = OutsideJson::parse (juce::String (restarted.readLine()));
        EXPECT_EQ (m["mode"].toString(), "sync") << when;
        EXPECT_TRUE ((bool) m["stale"]) << when;
        EXPECT_EQ ((int) m["plugins"], 1) << when;
        EXPECT_EQ (m["first"].toString(), "lib-one") << when;
        if (juce::String (when) != "at start")
            EXPECT_EQ (m["error"].toString(), "could not connect");
    }
    EXPECT_EQ (restarted.wait(), 0);
}

// A sync whose answer never comes ends after 15 s; meanwhile the model answers at once, the tick
// runs and the account session's requests are answered.
TEST_F (AppCoreProcesses, AStalledSyncEndsAtFifteenSecondsWhileTheCoreKeepsAnswering)
{
    signIn();
    service.setNotifications (OutsideJson::parse (juce::String (R"([{"id":1,"subject":"welcome"}])")));
    stall (service, "/api/sync");
    core->addListener (&window);
    core->requestSync (0);
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/sync") == 1; }));
    const auto start = Clock::now();

    double slowestModel = 0;
    int notificationAnswers = 0;
    while (core->isSyncInFlight() && secondsSince (start) < 30)
    {
        core->modelChanged();
        const auto before = Clock::now();
        EXPECT_EQ (mode (*core), "unknown");
        slowestModel = std::max (slowestModel, secondsSince (before));
        if (notificationAnswers < 3)
        {
            const auto answer = ask ([&] (auto r) { session->fetchNotifications (0, 30, r); });
            notificationAnswers += answer["items"][0]["subject"].toString() == "welcome" ? 1 : 0;
        }
        waitFor ([] { return false; }, 200);
    }
    const auto took = secondsSince (start);
    EXPECT_GT (took, 14.0);
    EXPECT_LT (took, 20.0);
    EXPECT_LT (slowestModel, 0.25);
    EXPECT_EQ (notificationAnswers, 3);
    EXPECT_EQ (core->syncState().errorText, "could not connect");
    EXPECT_EQ (countUnder ("/api/sync"), 1u);
}

// The last holder of the core lets go while its sync and protocol requests stall: the program ends
// within a second.
TEST_F (AppCoreProcesses, AProgramWhoseRequestsStallEndsWithinASecondOfLettingGo)
{
    signIn();
    stall (service, "/api/sync");
    stall (service, "/api/protocol");
    auto program = TestSupport::spawnRole ("accountCoreProgram", { "plugin", "close" });
    ASSERT_EQ (program.readLine(), "closing");
    const auto start = Clock::now();
    EXPECT_EQ (program.wait(), 0);
    EXPECT_LT (secondsSince (start), 1.0);
    EXPECT_EQ (countUnder ("/api/sync"), 1u);
}
