// The stand-in's AI: a message starts one job per Idempotency-Key and answers its numbered events;
// the events route follows from Last-Event-ID with keep-alives; cancel ends the job; every job stores
// the builder's package (read back by the package reader) as a new revision of the draft's working copy.
#include "ServiceCalls.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"

#include <gtest/gtest.h>

using namespace ServiceCalls;

namespace
{
/** The whole stream of one request: its text, and each event as "id name". */
struct Streamed
{
    int status = 0;
    std::string text;
    juce::StringArray events;
    juce::String body;
};

Streamed stream (const std::string& url, const juce::String& token, const juce::String& body, const juce::String& headers,
                 const char* method = "POST")
{
    Streamed out;
    const auto r = Net::stream (method, url, "Authorization: Bearer " + token + "\r\n" + headers,
                                juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), 5000, 16384, nullptr,
                                [&] (const char* b, int n) { out.text.append (b, (size_t) n); return true; });
    out.status = r.status;
    out.body = r.bodyText();
    juce::StringArray lines;
    lines.addLines (juce::String (out.text));
    juce::String id;
    for (const auto& line : lines)
    {
        if (line.startsWith ("id: "))
            id = line.substring (4);
        if (line.startsWith ("event: "))
            out.events.add (id + " " + line.substring (7));
    }
    return out;
}

juce::String keyHeader (const char* key) { return "Content-Type: application/json\r\nIdempotency-Key: " + juce::String (key) + "\r\n"; }

const char* const keyA = "0123456789abcdef0123456789abcdef";
const char* const keyB = "fedcba9876543210fedcba9876543210";
const juce::StringArray allEvents { "1 job", "2 step", "3 text", "4 text", "5 cost", "6 loaded", "7 done" };
}

TEST (AiRoutes, AMessageStartsOneJobPerKeyAndStoresTheBuild)
{
    LocalService::Server service;
    const auto token = signIn (service);
    const auto first = stream (service.url ("/api/ai/messages"), token, R"({"text":"a warm drive","effort":"balanced"})", keyHeader (keyA));
    ASSERT_EQ (first.status, 200) << first.body;
    EXPECT_EQ (first.events, allEvents) << first.text << first.events.joinIntoString ("|");
    EXPECT_EQ (first.text.rfind (": ", 0), 0u);  // a comment opens the stream

    // The same key: the same job, its events again; no second build.
    const auto replay = stream (service.url ("/api/ai/messages"), token, R"({"text":"a warm drive"})", keyHeader (keyA));
    EXPECT_EQ (replay.text, first.text);
    ASSERT_EQ (service.aiJobs().size(), 1u);
    const auto job = service.aiJobs()[0];

    // The working copy holds the build: its package passes the reader, named from the draft.
    const auto copy = service.workingCopy (job.number);
    EXPECT_EQ (copy.rev, 1);
    EXPECT_EQ (copy.plugin, job.plugin);
    juce::MemoryInputStream in (copy.snapshot.data(), copy.snapshot.size(), false);
    juce::ZipFile zip (in);
    juce::StringArray names;
    for (int i = 0; i < zip.getNumEntries(); ++i)
        names.add (zip.getEntry (i)->filename);
    juce::StringArray expected { "chat.json", "meta.json" };
    expected.add ("files/" + juce::String (job.plugin) + ".orvek");
    expected.addArray (juce::StringArray { "files/dsp.cpp", "files/manifest.json" });
    EXPECT_EQ (names, expected);
    juce::MemoryBlock package;
    std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (2));
    entry->readIntoMemoryBlock (package);
    EXPECT_EQ (Crypto::sha256Hex (package.getData(), package.getSize()).toStdString(), job.packageSha);
    juce::String error;
    const auto read = PackageReader::readPackage (package, error);
    ASSERT_NE (read, nullptr) << error;
    EXPECT_EQ (read->name, "A Warm Drive");
    EXPECT_EQ (read->version, "1.0.1");
    EXPECT_EQ (read->params.size(), 3u);

    // The working copies of the plug-in, for a session that is not linked yet.
    const auto list = jsonOf (call (service.url ("/api/plugins/" + job.plugin + "/working-copies"), token));
    EXPECT_EQ ((int) list["workingCopies"][0]["number"], job.number);

    // A new key in the conversation: its next build, the next revision of the same copy.
    const auto next = stream (service.url ("/api/ai/messages"), token,
                              "{\"text\":\"more\",\"conversation\":\"" + juce::String (job.conversation) + "\"}", keyHeader (keyB));
    EXPECT_EQ (next.events, allEvents);
    ASSERT_EQ (service.aiJobs().size(), 2u);
    EXPECT_EQ (service.aiJobs()[1].build, 2);
    EXPECT_EQ (service.workingCopy (job.number).rev, 2);
    EXPECT_NE (service.aiJobs()[1].packageSha, job.packageSha);  // its version differs
}

TEST (AiRoutes, EventsFollowFromTheLastIdAndCancelEndsTheJob)
{
    LocalService::Server service;
    const auto token = signIn (service);
    auto s = service.aiSwitches();
    s.cutAfter = 3;
    service.setAiSwitches (s);
    const auto cut = stream (service.url ("/api/ai/messages"), token, R"({"text":"a warm drive"})", keyHeader (keyA));
    EXPECT_EQ (cut.events, juce::StringArray ({ "1 job", "2 step", "3 text" }));
    const auto id = service.aiJobs()[0].id;
    const auto events = service.url ("/api/ai/jobs/" + id + "/events");

    const auto rest = stream (events, token, {}, "Last-Event-ID: 5\r\n", "GET");
    EXPECT_EQ (rest.events, juce::StringArray ({ "6 loaded", "7 done" }));
    EXPECT_EQ (stream (events, token, {}, {}, "GET").events, allEvents);

    // Keep-alives while the next event waits.
    s = service.aiSwitches();
    s.gapMs = 300;
    s.keepAliveMs = 100;
    service.setAiSwitches (s);
    const auto slow = stream (events, token, {}, "Last-Event-ID: 6\r\n", "GET");
    EXPECT_EQ (slow.events, juce::StringArray ({ "7 done" }));
    EXPECT_GE (juce::String (slow.text).indexOf (": keep-alive"), 0);
    s.gapMs = 0;
    service.setAiSwitches (s);

    // Ending without "done", then a cancelled job's "done".
    s.endWithoutDone = true;
    service.setAiSwitches (s);
    EXPECT_EQ (stream (events, token, {}, "Last-Event-ID: 5\r\n", "GET").events, juce::StringArray ({ "6 loaded" }));
    s.endWithoutDone = false;
    service.setAiSwitches (s);
    EXPECT_EQ (call (service.url ("/api/ai/jobs/" + id + "/cancel"), token, "{}", "POST").status, 200);
    const auto cancelled = stream (events, token, {}, "Last-Event-ID: 2\r\n", "GET");
    EXPECT_EQ (cancelled.events, juce::StringArray ({ "7 done" }));
    EXPECT_NE (cancelled.text.find ("\"cancelled\""), std::string::npos);

    EXPECT_EQ (call (service.url ("/api/ai/jobs/j_nothing/events"), token).status, 404);
    EXPECT_EQ (call (service.url ("/api/ai/jobs/" + id + "/cancel"), {}, "{}", "POST").status, 401);
}

TEST (AiRoutes, RefusalsAndSwitches)
{
    LocalService::Server service;
    const auto token = signIn (service);
    const auto post = [&] (const juce::String& body, const char* key) {
        return call (service.url ("/api/ai/messages"), token, body, "POST", keyHeader (key));
    };
    EXPECT_EQ (call (service.url ("/api/ai/messages"), {}, R"({"text":"x"})", "POST", keyHeader (keyA)).status, 401);
    EXPECT_EQ (jsonOf (post (R"({"text":"x"})", "short"))["code"].toString(), "no_key");
    EXPECT_EQ (jsonOf (post ("[1]", keyA))["code"].toString(), "bad_message");
    EXPECT_EQ (jsonOf (post (R"({"text":"   "})", keyA))["code"].toString(), "bad_message");
    EXPECT_EQ (jsonOf (post (R"({"text":"x","conversation":"c_unknown"})", keyA))["code"].toString(), "no_conversation");

    auto s = service.aiSwitches();
    s.refuseStatus = 402;
    s.refuseCount = 1;
    s.refuseBody = R"({"code":"credits","error":"You need more credits.","missing":2})";
    service.setAiSwitches (s);
    const auto refused = post (R"({"text":"x"})", keyA);
    EXPECT_EQ (refused.status, 402);
    EXPECT_EQ ((int) jsonOf (refused)["missing"], 2);
    EXPECT_TRUE (service.aiJobs().empty());
    EXPECT_EQ (service.aiSwitches().refuseCount, 0);
}

TEST (AiRoutes, TheBalanceCountsTheJobsAndSaysWhenThePausedAccountCannotUseIt)
{
    LocalService::Server service;
    EXPECT_EQ (call (service.url ("/api/ai/balance")).status, 401);
    const auto token = signIn (service);
    const auto before = jsonOf (call (service.url ("/api/ai/balance"), token));
    EXPECT_TRUE ((bool) before["on"]);
    EXPECT_EQ ((int) before["available"], 99);
    EXPECT_EQ ((int) before["estimateBy"]["balanced"]["new"]["high"], 4);
    EXPECT_EQ ((int) before["picture"]["change"]["low"], 1);

    // A job uses one credit: the balance then says what its "done" said was left.
    const auto job = stream (service.url ("/api/ai/messages"), token, R"({"text":"a warm drive"})", keyHeader (keyA));
    ASSERT_TRUE (job.text.find ("\"available\": 98") != std::string::npos || job.text.find ("\"available\":98") != std::string::npos) << job.text;
    EXPECT_EQ ((int) jsonOf (call (service.url ("/api/ai/balance"), token))["available"], 98);

    service.setAiBalance ({ false, "ceiling", 99, {} });
    const auto paused = jsonOf (call (service.url ("/api/ai/balance"), token));
    EXPECT_FALSE ((bool) paused["on"]);
    EXPECT_EQ (paused["code"].toString(), "ceiling");

    service.setAiBalance ({ true, {}, 99, R"({"on":true,"available":"lots","credits":"12"})" });
    EXPECT_EQ (jsonOf (call (service.url ("/api/ai/balance"), token))["available"].toString(), "lots");
}
