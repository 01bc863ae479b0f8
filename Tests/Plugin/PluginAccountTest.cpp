// The plug-in's account core in the test host, signed in to the local service: a host that only scans
// the plug-in sends nothing and opens no takedown list, the first use syncs, and a host whose last
// instance goes while the sync stalls ends at once.
#include "TestHost.h"
#include "Account/AccountTestKit.h"
#include "Account/Takedowns.h"

#include <chrono>
#include <cstdio>

namespace
{
using Clock = std::chrono::steady_clock;

juce::File closeSignal() { return TestSupport::homeDir().getChildFile ("close-the-instance"); }

class PluginAccount : public AccountTestKit::ServiceTest
{
protected:
    void TearDown() override
    {
        service.releaseStalls();
        ServiceTest::TearDown();
    }

    bool pumpUntil (const std::function<bool()>& done, int ms = 10000) { return TestHost::waitFor (done, ms); }
};
}

// A host with one instance in use, that lets it go once told to (the file closeSignal appears) and ends.
ORVEK_TEST_ROLE (hostClosingItsInstance)
{
    auto instance = TestHost::make (TestHost::Kind::effect);
    if (instance == nullptr)
        return 1;
    TestHost::prepare (*instance, 48000.0, 512);
    if (! TestHost::waitFor ([] { return closeSignal().existsAsFile(); }, 20000))
        return 2;
    std::printf ("closing\n");
    std::fflush (stdout);
    instance.reset();
    return 0;
}

TEST_F (PluginAccount, AScanSendsNothingAndTheFirstUseSyncs)
{
    signIn();
    const auto before = service.requests().size();
    {
        // What a host's scan does: the bundle's class, an instance, its buses and parameters.
        (void) TestHost::describe (TestHost::Kind::effect);
        auto scanned = TestHost::make (TestHost::Kind::effect);
        ASSERT_TRUE (scanned);
        EXPECT_GE (scanned->getParameters().size(), 64);
        pumpUntil ([] { return false; }, 1500);
    }
    EXPECT_EQ (service.requests().size(), before);

    auto used = TestHost::make (TestHost::Kind::effect);
    ASSERT_TRUE (used);
    TestHost::prepare (*used, 48000.0, 512);
    ASSERT_TRUE (pumpUntil ([&] { return countUnder ("/api/sync") == 1 && countUnder ("/api/protocol") == 1; }));
    const auto sync = service.last ("/api/sync");
    EXPECT_EQ (sync.header ("X-Orvek-Proto"), "3");
    EXPECT_EQ (sync.header ("Authorization"), "Bearer " + Account::readAuth().token.toStdString());
    EXPECT_FALSE (sync.params.count ("since"));
}

// What a host's scan does, in a process of its own: the bundle's class, an instance, deleted again.
ORVEK_TEST_ROLE (hostThatScans)
{
    (void) TestHost::describe (TestHost::Kind::effect);
    auto scanned = TestHost::make (TestHost::Kind::effect);
    if (scanned == nullptr)
        return 1;
    scanned.reset();
    TestHost::waitFor ([] { return false; }, 500);
    return 0;
}

// The scanning host under strace: every file it opens is in the trace, and the takedown list is not.
TEST_F (PluginAccount, AScanNeverOpensTheTakedownList)
{
    signIn();
    ASSERT_TRUE (Takedowns::applyPluginEntries (juce::JSON::parse (
        "[{\"publicId\":\"scanned-plugin\",\"takenDown\":[\"" + juce::String::repeatedString ("ab", 32) + "\"]}]")));
    ASSERT_TRUE (Takedowns::file().existsAsFile());
    const auto before = service.requests().size();

    const auto trace = TestSupport::homeDir().getChildFile ("scan.strace");
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    juce::ChildProcess strace;
    ASSERT_TRUE (strace.start (juce::StringArray { "strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o",
                                                   trace.getFullPathName(), "-E", "ORVEK_TEST_ROLE=hostThatScans",
                                                   // the leak check does not work under ptrace
                                                   "-E", "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0", self }));
    const auto output = strace.readAllProcessOutput();
    ASSERT_TRUE (strace.waitForProcessToFinish (180000));
    EXPECT_EQ (strace.getExitCode(), 0u) << output;
    const auto opened = trace.loadFileAsString();
    EXPECT_TRUE (opened.contains ("orvek.vst3")) << "the trace holds no load of the bundle";
    EXPECT_FALSE (opened.contains ("takedowns.json"));
    EXPECT_EQ (service.requests().size(), before);
}

TEST_F (PluginAccount, AHostWhoseLastInstanceGoesWhileTheSyncStallsEndsWithinASecond)
{
    signIn();
    for (const auto* path : { "/api/sync", "/api/protocol" })
        service.on ("GET", path, [this] (const httplib::Request&, httplib::Response& res) {
            service.waitReleased (60000);
            res.status = 503;
        });
    auto host = TestSupport::spawnRole ("hostClosingItsInstance");
    ASSERT_TRUE (pumpUntil ([&] { return countUnder ("/api/sync") == 1; }, 20000));
    ASSERT_TRUE (closeSignal().create());
    ASSERT_EQ (host.readLine(), "closing");
    const auto start = Clock::now();
    EXPECT_EQ (host.wait(), 0);
    EXPECT_LT (std::chrono::duration<double> (Clock::now() - start).count(), 1.0);
}
