// A server AI build end to end: the real AiBuild, the account store and the local service's AI. A
// message is posted once and its job's events become the conversation log; the built version comes
// down into the draft's folder; dropped and silent streams are followed again from the last event;
// a program killed mid-job resumes without posting again; cancels, caps and refusals end as they say.
#include "DraftsTestKit.h"

#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Packages/PackageReader.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <csignal>
#include <thread>

using namespace DraftsTestKit;
using Service = LocalService::Server;

namespace
{
juce::StringArray typesOf (const juce::Array<juce::var>& log)
{
    juce::StringArray out;
    for (const auto& e : log)
        out.add (e["type"].toString());
    return out;
}

juce::var bodyOf (const LocalService::Seen& r) { return juce::JSON::parse (juce::String (r.body)); }

// The names come in the order they stand in the body, as JUCE keeps the properties of a parsed
// object in that order; this lets a test check the order as well as the presence. A body that is
// no object gives an empty list.
juce::StringArray keysOf (const std::string& body)
{
    juce::StringArray keys;
    const auto parsed = juce::JSON::parse (juce::String (body));
    if (auto* o = parsed.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

// Asks the condition first, so one that already holds passes at once, then every 10 ms until the
// time is up. The calling thread only sleeps here, so the condition has to come true through
// another thread.
bool waitFor (const std::function<bool()>& condition, int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (10);
    }
    return true;
}

/** The account signed in at the service, the marketplace pointing at it. */
void signInAt (Service& service)
{
    writeSetting ("marketplace", juce::String (service.baseUrl()));
    Account::Auth auth;
    auth.token = juce::String (service.signInComputer ("orvek on test"));
    auth.handle = "dev";
    // freshAccount() has to run before this, as the id taken here ties the token to the current
    // account.
    auth.accountId = Account::currentId();
    ASSERT_EQ (Account::writeAuth (juce::String (service.baseUrl()), auth), "");
}

// Each test gets its own service, account and session folder with a build loaded on it. The tests
// steer the service with its switches or answer a route themselves, start a message, wait for
// isBuilding() to end, then compare the requests the service saw, the log in memory and the meta
// on disk.
class AiBuildServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        freshAccount();
        signInAt (service);
        folder = newSession();
        build = std::make_unique<AiBuild>();
        build->loadSession (folder);
    }

    void TearDown() override
    {
        // The build goes first, while the service it talks to still stands. The setting is emptied
        // so that later code does not point at a service that is gone.
        build.reset();
        writeSetting ("marketplace", "");
    }

    bool finished (int ms = 20000) { return waitFor ([this] { return ! build->isBuilding(); }, ms); }

    std::vector<LocalService::Seen> posts() const { return service.requestsUnder ("/api/ai/messages"); }
    std::vector<LocalService::Seen> eventGets() const
    {
        std::vector<LocalService::Seen> out;
        for (const auto& r : service.requestsUnder ("/api/ai/jobs/"))
            if (r.method == "GET")
                out.push_back (r);
        return out;
    }

    juce::var meta() const { return Sessions::readMeta (folder); }

    /** The cancel requests of the first job. */
    size_t cancels() const { return service.requestsUnder ("/api/ai/jobs/" + service.aiJobs().at (0).id + "/cancel").size(); }

    /** The first connection is cut after the job's first event; every later one is refused with the
        status. followUps answers when they came. */
    void refuseFollowUps (int status)
    {
        auto s = service.aiSwitches();
        s.cutAfter = 1;
        service.setAiSwitches (s);
        service.on ("GET", "/api/ai/jobs/.*/events", [this, status] (const httplib::Request&, httplib::Response& res) {
            {
                // The handler runs on a thread of the service while the test reads the times,
                // hence the lock here and the copy that followUps() hands out.
                std::lock_guard<std::mutex> g (timesLock);
                times.push_back (juce::Time::currentTimeMillis());
            }
            res.status = status;
            res.set_content ("{}", "application/json");
        });
    }
    std::vector<juce::int64> followUps()
    {
        std::lock_guard<std::mutex> g (timesLock);
        return times;
    }

    // Declared before the service, so the lock and the list are destroyed after it: a handler that
    // is still running cannot write into a list that is gone.
    std::mutex timesLock;
    std::vector<juce::int64> times;
    Service service;
    juce::File folder;
    std::unique_ptr<AiBuild> build;
};

const juce::StringArray fullRun { "you", "keep", "tool", "text", "cost", "done" };
}

TEST_F (AiBuildServer, ABuildPostsOnceStreamsIntoTheLogAndPullsTheVersion)
{
    ASSERT_EQ (build->startBuild ("orvek", "  a warm drive for vocals  ", "", {}, {}), "");
    // A second message is refused and not queued; the count of posts below stays 1.
    EXPECT_EQ (build->startBuild ("orvek", "again", "", {}, {}), "A build is already running");
    ASSERT_TRUE (finished());

    ASSERT_EQ (posts().size(), 1u);
    const auto post = posts()[0];
    const auto key = post.header ("Idempotency-Key");
    EXPECT_EQ (key.size(), 32u);
    EXPECT_EQ (key.find_first_not_of ("0123456789abcdef"), std::string::npos);
    EXPECT_EQ (post.header ("Accept"), "text/event-stream");
    EXPECT_EQ (post.header ("Authorization").rfind ("Bearer orvek_", 0), 0u);
    // The body's keys in order: text, then conversation or draft, effort, refs.
    EXPECT_EQ (post.body.find ('\n'), std::string::npos);
    EXPECT_EQ (keysOf (post.body), juce::StringArray ({ "text", "effort" }));
    EXPECT_EQ (bodyOf (post)["text"].toString(), "a warm drive for vocals");
    EXPECT_EQ (bodyOf (post)["effort"].toString(), "balanced");

    const auto log = build->log();
    EXPECT_EQ (typesOf (log), fullRun);
    EXPECT_EQ (log[0]["text"].toString(), "a warm drive for vocals");
    EXPECT_EQ (log[3]["text"].toString(), "I made A Warm Drive For, a warm drive: the input goes through a soft clipper and a low-pass filter.");
    for (int i = 0; i < log.size(); ++i)
        EXPECT_EQ ((int) log[i]["seq"], i + 1);
    EXPECT_EQ (log[5]["outcome"].toString(), "done");
    EXPECT_TRUE (build->takeNewVersion());

    // The version came down: the package, its source and manifest, and the session linked.
    const auto jobs = service.aiJobs();
    ASSERT_EQ (jobs.size(), 1u);
    const auto package = folder.getChildFile (juce::String (jobs[0].plugin) + ".orvek");
    ASSERT_TRUE (package.existsAsFile());
    juce::MemoryBlock bytes;
    ASSERT_TRUE (package.loadFileAsData (bytes));
    // The hash of the file on disk is that of the package the service built, so it came down byte
    // for byte.
    EXPECT_EQ (Crypto::sha256Hex (bytes.getData(), bytes.getSize()).toStdString(), jobs[0].packageSha);
    juce::String error;
    const auto read = PackageReader::readPackage (bytes, error);
    ASSERT_NE (read, nullptr) << error;
    EXPECT_EQ (read->version, "1.0.1");
    EXPECT_TRUE (folder.getChildFile ("dsp.cpp").loadFileAsString().contains ("a warm drive"));
    EXPECT_TRUE (folder.getChildFile ("manifest.json").existsAsFile());

    const auto m = meta();
    EXPECT_EQ (m["plugin"].toString(), juce::String (jobs[0].plugin));
    EXPECT_EQ ((int) m["serverDraft"], jobs[0].number);
    EXPECT_EQ (m["aiConversation"].toString(), juce::String (jobs[0].conversation));
    // While a job runs, aiJob and building mark it for a resume. After a finished run both must be
    // cleared, or a restart would follow a job that is over.
    EXPECT_EQ (m["aiJob"].toString(), "");
    EXPECT_FALSE ((bool) m["building"]);
    EXPECT_EQ (typesOf (*m["log"].getArray()), fullRun);
    EXPECT_EQ (Sessions::folderForPackage (read->id), folder);

    // The next message continues the conversation: the same plug-in, its next version.
    ASSERT_EQ (build->startBuild ("orvek", "more drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    ASSERT_EQ (posts().size(), 2u);
    EXPECT_EQ (keysOf (posts()[1].body), juce::StringArray ({ "text", "conversation", "effort" }));
    EXPECT_EQ (bodyOf (posts()[1])["conversation"].toString(), juce::String (jobs[0].conversation));
    // A new message needs a new key, as the same key would mark it as a repeat of the first post.
    EXPECT_NE (posts()[1].header ("Idempotency-Key"), key);
    ASSERT_EQ (service.aiJobs().size(), 2u);
    EXPECT_EQ (service.aiJobs()[1].plugin, jobs[0].plugin);
    EXPECT_EQ (service.aiJobs()[1].build, 2);
}

TEST_F (AiBuildServer, TheSameConversationGivesTheSameEventsAndPackage)
{
    // A second service gets the same message: the same job names and the same package bytes.
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    const auto first = service.aiJobs().at (0);

    Service other;
    freshAccount();
    signInAt (other);
    const auto otherFolder = newSession();
    AiBuild second;
    second.loadSession (otherFolder);
    ASSERT_EQ (second.startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (waitFor ([&] { return ! second.isBuilding(); }, 20000));
    const auto again = other.aiJobs().at (0);
    EXPECT_EQ (again.id, first.id);
    EXPECT_EQ (again.plugin, first.plugin);
    EXPECT_EQ (again.packageSha, first.packageSha);
    EXPECT_EQ (typesOf (second.log()), fullRun);
}

// Cuts the stream after event 5 and refuses the next five connections. By the waits that
// RealWaitsBetweenConnections measures, 0.5 + 1 + 2 + 4 + 4 + 4 s come to 15.5 s, hence the 40 s
// allowed for the end.
TEST_F (AiBuildServer, ACutStreamIsFollowedFromTheLastEventWithGrowingWaits)
{
    auto s = service.aiSwitches();
    s.cutAfter = 5;
    s.refuseRoute = "events";
    s.refuseStatus = 503;
    s.refuseCount = 5;
    service.setAiSwitches (s);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished (40000));

    EXPECT_EQ (posts().size(), 1u);
    const auto gets = eventGets();
    ASSERT_EQ (gets.size(), 6u);  // five refused, then the rest
    // The number stays 5 through the refusals, since no event came in between. Moving it on would
    // lose the end of the run, and going back would bring events a second time.
    for (const auto& g : gets)
        EXPECT_EQ (g.header ("Last-Event-ID"), "5");
    EXPECT_EQ (typesOf (build->log()), fullRun);
    EXPECT_TRUE (folder.getChildFile (juce::String (service.aiJobs()[0].plugin) + ".orvek").existsAsFile());
}

TEST_F (AiBuildServer, TheWaitsBetweenConnectionsGrowThenTheWaitingLineShows)
{
    // Timed at the service: every connection after the first is refused with 503 (the job known).
    refuseFollowUps (503);
    auto limits = AiBuild::Limits();
    // The waits follow the tick: 5, 10, 20 and 40 ticks of 20 ms give 100 to 800 ms, a fifth of
    // the real waits that the next test measures.
    limits.tickMs = 20;  // waits of 100, 200, 400, 800, 800, 800 ms, then 4000
    limits.cancelWaitMs = 1000;
    build->setLimitsForTests (limits);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (waitFor ([&] { return followUps().size() >= 7; }, 20000));
    ASSERT_TRUE (build->requestCancel() == false);
    // Refused connections cannot bring the end of the job, so the run ends by itself once
    // cancelWaitMs, 1000 here, has passed.
    ASSERT_TRUE (finished (20000));

    const auto at = followUps();
    // The first wait of 100 ms lies before the first follow-up and so is not among the gaps: seven
    // times give six gaps, beginning with 200. Each may be up to 350 ms longer, for the connection
    // itself and a busy machine.
    const int expected[] = { 200, 400, 800, 800, 800, 4000 };
    for (size_t i = 0; i + 1 < 7; ++i)
    {
        const auto gap = at[i + 1] - at[i];
        EXPECT_GE (gap, expected[i]) << i;
        EXPECT_LT (gap, expected[i] + 350) << i;
    }
    int waitingLines = 0;
    for (const auto& e : build->log())
        waitingLines += e["code"].toString() == "waiting_line" ? 1 : 0;
    EXPECT_EQ (waitingLines, 1);
    EXPECT_EQ (cancels(), 1u);
    EXPECT_EQ (build->log().getLast()["code"].toString(), "stopped");
}

TEST_F (AiBuildServer, RealWaitsBetweenConnections)
{
    // The waits at their real length: 0.5, 1, 2, 4, 4 and 4 s.
    refuseFollowUps (502);
    const auto started = juce::Time::currentTimeMillis();
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (waitFor ([&] { return followUps().size() >= 6; }, 25000));
    build.reset();  // ends the wait at once, keeps the job for a resume

    const auto at = followUps();
    const int expected[] = { 500, 1000, 2000, 4000, 4000, 4000 };
    juce::int64 previous = started;
    for (size_t i = 0; i < 6; ++i)
    {
        const auto gap = at[i] - previous;
        EXPECT_GE (gap, expected[i]) << i;
        // The first gap also holds the message's own post, which a loaded machine makes slow.
        EXPECT_LT (gap, expected[i] + (i == 0 ? 1500 : 400)) << i;
        previous = at[i];
    }
    // Destroying the build is not a cancel: the meta keeps both the job and the building mark.
    EXPECT_TRUE ((bool) meta()["building"]);
    EXPECT_NE (meta()["aiJob"].toString(), "");
}

// The child: starts a build of the session in the given folder and waits to be killed.
ORVEK_TEST_ROLE (aiBuildChild)
{
    AiBuild child;
    child.loadSession (juce::File (argv.at (0)));
    const auto error = child.startBuild ("orvek", "a warm drive", "", {}, {});
    // The parent reads this one line, so an error text would fail its comparison. The flush is
    // needed because output to a pipe is buffered and this process does not end soon by itself.
    std::printf ("%s\n", error.isEmpty() ? "started" : error.toRawUTF8());
    std::fflush (stdout);
    // Returning would destroy the build in good order; the sleep keeps it alive until the kill,
    // which runs no destructor.
    juce::Thread::sleep (60000);
    return 0;
}

TEST_F (AiBuildServer, AKilledProgramResumesTheJobWithoutPostingAgain)
{
    // The reference: a run that was never interrupted.
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    const auto reference = build->log();

    const auto second = newSession();
    auto s = service.aiSwitches();
    // Events 700 ms apart leave time to hit the job between its first steps and its end; without
    // the gap it could be over before the kill.
    s.gapMs = 700;
    service.setAiSwitches (s);
    auto child = TestSupport::spawnRole ("aiBuildChild", { second.getFullPathName().toStdString() });
    ASSERT_EQ (child.readLine(), "started");
    // Killed once the meta records the job and the log holds its step.
    ASSERT_TRUE (waitFor ([&] {
        const auto m = Sessions::readMeta (second);
        return m["aiJob"].toString().isNotEmpty() && (int) m["aiLast"] >= 2 && m["log"].getArray() != nullptr && m["log"].getArray()->size() >= 3;
    }, 20000));
    child.kill();
    // A death by signal is reported as 128 plus its number, so this shows that the child was cut
    // off and did not end by itself.
    EXPECT_EQ (child.wait(), 128 + SIGKILL);
    EXPECT_TRUE ((bool) Sessions::readMeta (second)["building"]);
    // Holds the post of the reference run and that of the child. A resume must follow the job by
    // its id and leave this number as it is.
    const auto postsBefore = posts().size();

    s.gapMs = 0;
    service.setAiSwitches (s);
    AiBuild again;
    again.loadSession (second);
    again.resumeJob();
    EXPECT_TRUE (again.isBuilding());
    ASSERT_TRUE (waitFor ([&] { return ! again.isBuilding(); }, 20000));
    EXPECT_EQ (posts().size(), postsBefore);  // the service saw one post of this job
    EXPECT_FALSE (eventGets().empty());
    // The same types in the same order as the uninterrupted run: events logged before the kill are
    // not repeated, and none after it is lost.
    EXPECT_EQ (typesOf (again.log()), typesOf (reference));
    const auto m = Sessions::readMeta (second);
    EXPECT_FALSE ((bool) m["building"]);
    EXPECT_EQ (m["aiJob"].toString(), "");
    EXPECT_TRUE (second.getChildFile (juce::String (service.aiJobs().back().plugin) + ".orvek").existsAsFile());
}

TEST_F (AiBuildServer, CancelSendsOneCancelAndStops)
{
    auto s = service.aiSwitches();
    s.gapMs = 300;
    service.setAiSwitches (s);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    // The path of a cancel holds the job's id, so the test waits until the build knows it.
    ASSERT_TRUE (waitFor ([this] { return build->jobId().isNotEmpty(); }, 10000));
    EXPECT_FALSE (build->requestCancel());
    // The answer says whether a cancel had been asked for before: false the first time, true now.
    // Only one request goes out for the two calls.
    EXPECT_TRUE (build->requestCancel());
    ASSERT_TRUE (finished());
    EXPECT_EQ (cancels(), 1u);
    const auto last = build->log().getLast();
    EXPECT_EQ (last["type"].toString(), "failed");
    EXPECT_EQ (last["text"].toString(), "Stopped");
    // Here the service ends the job itself, which gives the outcome "cancelled"; the next test
    // ends without the service's word and gets the code "stopped".
    EXPECT_EQ (last["outcome"].toString(), "cancelled");
}

TEST_F (AiBuildServer, AServiceThatNeverEndsIsCutAfterTheCancelWait)
{
    auto s = service.aiSwitches();
    s.neverEnd = true;
    // The keep-alives go on after the last event, so the stream does not fall silent and the
    // cancel wait is what ends this run.
    s.keepAliveMs = 200;
    service.setAiSwitches (s);
    auto limits = AiBuild::Limits();
    limits.cancelWaitMs = 1500;
    build->setLimitsForTests (limits);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    // The log's size is tested first, and && leaves takeNewVersion() alone until it fits. Five
    // entries are all of fullRun but "done", so only the end of the job is still open.
    ASSERT_TRUE (waitFor ([this] { return build->log().size() >= 5 && build->takeNewVersion(); }, 10000));
    const auto cancelledAt = juce::Time::getMillisecondCounter();
    build->requestCancel();
    ASSERT_TRUE (finished());
    const auto took = (int) (juce::Time::getMillisecondCounter() - cancelledAt);
    EXPECT_GE (took, 1500);
    EXPECT_LT (took, 4000);
    EXPECT_EQ (cancels(), 1u);
    EXPECT_EQ (build->log().getLast()["code"].toString(), "stopped");
    EXPECT_EQ (build->log().getLast()["text"].toString(), "Stopped");
}

TEST_F (AiBuildServer, SilenceIsCutAndFollowedAgain)
{
    auto s = service.aiSwitches();
    s.silentAfter = 3;
    service.setAiSwitches (s);
    auto limits = AiBuild::Limits();
    // The stream stays open after event 3 but sends nothing more. After 800 ms that counts as a
    // lost connection, and one new request from event 3 on brings the rest.
    limits.silenceMs = 800;
    build->setLimitsForTests (limits);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    ASSERT_EQ (eventGets().size(), 1u);
    EXPECT_EQ (eventGets()[0].header ("Last-Event-ID"), "3");
    EXPECT_EQ (typesOf (build->log()), fullRun);
}

TEST_F (AiBuildServer, TheLongestRunIsCappedAndTheJobCancelled)
{
    auto s = service.aiSwitches();
    s.neverEnd = true;
    s.keepAliveMs = 100;
    service.setAiSwitches (s);
    auto limits = AiBuild::Limits();
    // Keep-alives every 100 ms do not save the run, as its whole length is what counts here. The
    // job is also cancelled at the service, where it would otherwise go on.
    limits.longestRunMs = 1500;
    build->setLimitsForTests (limits);
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    EXPECT_EQ (cancels(), 1u);
    const auto last = build->log().getLast();
    EXPECT_EQ (last["code"].toString(), "capped_here");
    EXPECT_EQ (last["text"].toString(), "orvek AI sent more than one message may hold here, so it was stopped. What it did so far is kept");
    EXPECT_FALSE ((bool) meta()["building"]);
}

TEST_F (AiBuildServer, RefusalsAndTheirCodes)
{
    struct Case { int status; std::string body; const char* code; const char* text; };
    // Each row pairs an answer with what is kept of it. A body without a usable error gives the
    // standard text with the status. A line break in the service's text becomes a space.
    // "Bad-Code" is not taken over as a code and turns into "refused". The 302 is not followed.
    // For 426 the text comes from error, not from message.
    const Case cases[] = {
        { 402, R"({"code":"credits","error":"You need 2 more credits.","have":0,"missing":2,"next":"pro","tier":"free","limit":5000})", "credits", "You need 2 more credits." },
        { 401, "{}", "signin", "orvek AI could not take that message (401)" },
        { 503, R"({"error":"busy\nnow"})", "server", "busy now" },
        { 302, "", "elsewhere", "orvek AI could not take that message (302)" },
        { 400, R"({"code":"Bad-Code"})", "refused", "orvek AI could not take that message (400)" },
        { 426, R"({"error":"update_needed","min_app":"9.0.0","message":"Update"})", "refused", "update_needed" },
    };
    for (const auto& c : cases)
    {
        auto s = service.aiSwitches();
        s.refuseStatus = c.status;
        s.refuseBody = c.body;
        s.refuseCount = 1;
        service.setAiSwitches (s);
        ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
        ASSERT_TRUE (finished());
        const auto last = build->log().getLast();
        EXPECT_EQ (last["type"].toString(), "failed") << c.status;
        EXPECT_EQ (last["code"].toString(), c.code) << c.status;
        EXPECT_EQ (last["text"].toString(), c.text) << c.status;
        if (c.status == 402)
        {
            EXPECT_EQ ((int) last["missing"], 2);
            // The body says 5000: this number from outside is capped at 1000, while the small 2
            // above stays as it is.
            EXPECT_EQ ((int) last["limit"], 1000);
            EXPECT_EQ (last["next"].toString(), "pro");
            EXPECT_EQ (last["tier"].toString(), "free");
        }
        EXPECT_FALSE ((bool) meta()["building"]);
    }
    EXPECT_TRUE (service.aiJobs().empty());
    EXPECT_TRUE (juce::JSON::parse (juce::JSON::toString (meta())).isObject());
}

TEST_F (AiBuildServer, AForgottenConversationIsPostedAgainWithANewKey)
{
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    auto s = service.aiSwitches();
    // The service answers the next post as if it did not know the conversation. The build then
    // sends the same message again by itself, without the conversation: one post for the first
    // message and two for the second make three.
    s.noConversationOnce = true;
    service.setAiSwitches (s);
    ASSERT_EQ (build->startBuild ("orvek", "more", "", {}, {}), "");
    ASSERT_TRUE (finished());
    const auto all = posts();
    ASSERT_EQ (all.size(), 3u);
    EXPECT_NE (all[1].body.find ("\"conversation\""), std::string::npos);
    EXPECT_EQ (all[2].body.find ("\"conversation\""), std::string::npos);
    EXPECT_NE (all[1].header ("Idempotency-Key"), all[2].header ("Idempotency-Key"));
    EXPECT_EQ (build->log().getLast()["type"].toString(), "done");
}

TEST_F (AiBuildServer, BusyProjectsAndReadOnlyManifests)
{
    FileLock other;
    // The test takes the work lock itself and so plays another run that is busy with the project.
    ASSERT_TRUE (FileLock::acquire (other, Sessions::lockFile (folder, "work"), 0));
    const auto before = tree (folder);
    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), AiBuild::busyText);
    // startBuild waits for the lock on the calling thread before it gives up, so a lock held only
    // for a moment does not refuse a message.
    EXPECT_GE ((int) (juce::Time::getMillisecondCounter() - started), 2400);
    EXPECT_TRUE (posts().empty());
    EXPECT_EQ (tree (folder), before);

    // A pull outside a run waits briefly for the lock too.
    juce::String error;
    build->pullServerBuild (error, "ai-0123456789ab");
    EXPECT_EQ (error, AiBuild::busyText);
    FileLock::release (other);

    EXPECT_TRUE (build->writeManifest (juce::JSON::parse (R"({"name":"Hand Edit","type":"effect"})")));
    EXPECT_TRUE (folder.getChildFile ("manifest.json").loadFileAsString().contains ("\"Hand Edit\""));
    EXPECT_TRUE (folder.getChildFile ("manifest.json").loadFileAsString().contains ("\r\n"));
    EXPECT_FALSE (build->writeManifest (juce::var ("not an object")));
    // A project whose manifest cannot be replaced (the tests may run as root, whom modes do not stop).
    folder.getChildFile ("manifest.json").deleteFile();
    // A folder with a file in it stands where the manifest should go, and a file cannot replace
    // that, even for root.
    put (folder.getChildFile ("manifest.json/blocked"), "x");
    EXPECT_FALSE (build->writeManifest (juce::JSON::parse (R"({"name":"Lost","type":"effect"})")));
    folder.getChildFile ("manifest.json").deleteRecursively();

    EXPECT_EQ (build->startBuild ("claude", "a warm drive", "", {}, {}), "That AI is not available");
    EXPECT_EQ (build->startBuild ("orvek", "   ", "", {}, {}), "describe the plugin you want first");
    EXPECT_EQ (build->startBuild ("orvek", juce::String::repeatedString ("x", 4001), "", {}, {}),
               "Your message is too long (4001 characters; at most 4000). Shorten it and send it again.");
}

TEST_F (AiBuildServer, TheDestructorEndsALongPullAndAStreamAtOnce)
{
    // A stream that never ends and a pull whose answer never comes.
    auto s = service.aiSwitches();
    s.neverEnd = true;
    service.setAiSwitches (s);
    service.on ("GET", "/api/working-copies/.*/snapshot", [&] (const httplib::Request&, httplib::Response& res) {
        // Holds the answer back for up to 60 s, so the pull is stuck in its request when the build
        // is destroyed.
        service.waitReleased (60000);
        res.status = 503;
    });
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    // Waits until the pull has really begun; destroying the build earlier would test only the
    // stream.
    ASSERT_TRUE (waitFor ([&] { return service.requestsUnder ("/api/working-copies/").size() >= 1; }, 10000));
    const auto started = juce::Time::getMillisecondCounter();
    build.reset();
    EXPECT_LT ((int) (juce::Time::getMillisecondCounter() - started), 1000);
    EXPECT_TRUE ((bool) meta()["building"]);  // kept for a resume
    // Lets the held handler return, which would otherwise keep a thread of the service for the
    // rest of its 60 s.
    service.releaseStalls();
}

TEST_F (AiBuildServer, AStoredCopyTooLargeOrHostileIsNotLoadedAndTheJobGoesOn)
{
    struct Case { std::string body; const char* reason; };
    // The first body is one byte over 2 MB (2 * 1048576 + 1) and is refused for its size. The
    // second begins like a zip file without being one; its reason is left open with nullptr, so
    // only the opening words and the length of its text are checked.
    const Case cases[] = {
        { std::string (2097153, 'z'), "the stored copy is too large" },
        { "PK\x03\x04 not a zip at all", nullptr },
    };
    for (const auto& c : cases)
    {
        service.on ("GET", "/api/working-copies/.*/snapshot", [body = c.body] (const httplib::Request&, httplib::Response& res) {
            res.set_header ("X-Draft-Rev", "1");
            res.set_content (body, "application/zip");
        });
        const auto before = tree (folder);
        ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
        ASSERT_TRUE (finished());
        const auto log = build->log();
        // The failed pull is logged as a tool entry just before the last one; the job itself still
        // ends as done.
        const auto tool = log[log.size() - 2];
        EXPECT_EQ (tool["type"].toString(), "tool");
        EXPECT_TRUE (tool["text"].toString().startsWith ("The new version could not be loaded here: ")) << tool["text"].toString();
        if (c.reason != nullptr)
            EXPECT_EQ (tool["text"].toString(), "The new version could not be loaded here: " + juce::String (c.reason));
        // The opening words take 42 characters, so this holds the reason that follows them to
        // about 160.
        EXPECT_LE (tool["text"].toString().length(), 43 + 160);
        EXPECT_EQ (log.getLast()["type"].toString(), "done");
        EXPECT_FALSE (build->takeNewVersion());
        EXPECT_EQ (tree (folder), before);
        EXPECT_TRUE (OutsideJson::parse (juce::JSON::toString (meta())).isObject());
    }
}

TEST_F (AiBuildServer, APullOfAnotherPluginOrWithoutOneIsRefused)
{
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("plugin", "plug-a"); return true; }));
    juce::String error;
    // Both pulls are refused from the names alone: the session belongs to plug-a, and "bad id!" is
    // not accepted as an id. The last line checks that no working copy was asked for.
    build->pullServerBuild (error, "plug-b");
    EXPECT_EQ (error, "the server built another plugin");
    build->pullServerBuild (error, "bad id!");
    EXPECT_EQ (error, "the server named no plugin");
    EXPECT_TRUE (service.requestsUnder ("/api/").empty() || service.requestsUnder ("/api/working-copies").empty());
}

TEST_F (AiBuildServer, AVersionBuiltElsewhereIsPulledOnAThreadOfItsOwn)
{
    ASSERT_EQ (build->startBuild ("orvek", "a warm drive", "", {}, {}), "");
    ASSERT_TRUE (finished());
    const auto plugin = juce::String (service.aiJobs()[0].plugin);

    // Another session of no plug-in yet takes the version; the last holder of its build is the pull.
    const auto other = newSession();
    auto shared = std::make_shared<AiBuild>();
    shared->loadSession (other);
    // The error is written before done is set and read only after done is seen, so the atomic also
    // orders the access to the string between the two threads.
    std::atomic<bool> done { false };
    juce::String error ("not yet");
    AiBuild::pullInBackground (shared, plugin, [&] (const juce::String& e) { error = e; done = true; });
    shared.reset();
    ASSERT_TRUE (waitFor ([&] { return done.load(); }, 20000));
    EXPECT_EQ (error, "");
    EXPECT_TRUE (other.getChildFile (plugin + ".orvek").existsAsFile());
    EXPECT_EQ (Sessions::readMeta (other)["plugin"].toString(), plugin);
    // Neither session was linked to a working copy, so both pulls asked the plug-in's list.
    EXPECT_EQ (service.requestsUnder ("/api/plugins/" + plugin.toStdString() + "/working-copies").size(), 2u);
}
