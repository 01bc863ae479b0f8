// The stand-in's publish jobs: uploads replayed by their key, the job's pace through the account sync,
// the published release in the account's entry and at /p/<sha>, and the switches that refuse uploads.
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/ServiceCalls.h"
#include "Foundation/Crypto.h"
#include "Foundation/SignedStatements.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <gtest/gtest.h>
#include <thread>

using namespace ServiceCalls;

namespace
{
// Without a version these are the embedded bytes unchanged. With one, the package is read and
// written again with that version in its manifest, which gives other bytes and so another hash.
juce::MemoryBlock toneFilter (const juce::String& version = {})
{
    juce::MemoryBlock bytes (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    if (version.isEmpty())
        return bytes;
    juce::String error;
    const auto package = PackageReader::readPackage (bytes, error);
    // The manifest is parsed into a separate value, so the edit does not touch the package read
    // above. The writer is given both.
    auto manifest = juce::JSON::parse (package->manifestJson);
    manifest.getDynamicObject()->setProperty ("version", version);
    return PackageWriter::writePackage (*package, manifest, true, error);
}

// The query is appended to the path as it stands, so it has to bring its own "?". Without a key
// the Idempotency-Key header is left out, and the upload is not tied to an earlier one.
Net::Result upload (LocalService::Server& service, const juce::String& token, const juce::MemoryBlock& bytes,
                    const std::string& query = {}, const juce::String& key = {})
{
    const auto headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\n"
                         + (key.isEmpty() ? juce::String() : "Idempotency-Key: " + key + "\r\n");
    return Net::request ("POST", service.url ("/api/publish-jobs" + query), headers, bytes, 5000, 1 << 20, 0, nullptr);
}

// Makes a new sync request on each call, so it reports the job as it stands at that moment. A job
// that is not listed gives a void var, whose state reads as an empty string.
juce::var syncJob (LocalService::Server& service, const juce::String& token, const juce::String& id)
{
    const auto jobs = jsonOf (call (service.url ("/api/sync"), token))["jobs"];
    for (int i = 0; i < jobs.size(); ++i)
        if (jobs[i]["id"].toString() == id)
            return jobs[i];
    return {};
}
}

TEST (LocalServicePublish, AJobMovesAtItsPaceAndItsReleaseIsServedSigned)
{
    // Declared before the service and therefore destroyed after it, because the service is given a
    // pointer to it below.
    LocalService::Releases releases;
    LocalService::Server service;
    service.releaseThrough (&releases);
    releases.serveOn (service, false);
    // The job takes one step per 1000 ms: queued at first, checking after the first wait of 1100
    // ms and published after the second, at about 2200 ms. The extra 100 ms keep the checks clear
    // of the moment of change.
    service.publishPace (1000);
    const auto token = signIn (service);
    const auto bytes = toneFilter();
    const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());

    const auto first = upload (service, token, bytes, "?visibility=link&notes=first", "j1234abcd");
    ASSERT_EQ (first.status, 202) << first.bodyText();
    const auto answer = jsonOf (first);
    const auto id = answer["job"]["id"].toString();
    EXPECT_EQ (answer["kind"].toString(), "first");
    EXPECT_EQ (answer["job"]["state"].toString(), "queued");
    EXPECT_EQ (answer["job"]["hash"].toString(), sha);
    const auto plugin = answer["job"]["plugin"].toString();
    EXPECT_TRUE (plugin.isNotEmpty());

    // The same key is the same job, however often it comes.
    const auto again = jsonOf (upload (service, token, bytes, "?visibility=link", "j1234abcd"));
    // The repeat leaves out the notes, yet it gets the first job back: the key decides and the
    // query does not make it a new one.
    EXPECT_EQ (again["job"]["id"].toString(), id);
    EXPECT_TRUE ((bool) again["replayed"]);
    EXPECT_EQ (service.publishJobs().size(), 1u);
    EXPECT_EQ (syncJob (service, token, id)["state"].toString(), "queued");
    // The release is not served while its job is still queued, not even to its owner.
    EXPECT_EQ (call (service.url ("/p/" + sha.toStdString()), token).status, 404);

    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    // Asks the job's own route, while the next step reads the account's sync. Both have to follow
    // the same pace.
    EXPECT_EQ (jsonOf (call (service.url ("/api/publish-jobs/" + id.toStdString()), token))["job"]["state"].toString(), "checking");
    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    const auto sync = jsonOf (call (service.url ("/api/sync"), token));
    const auto job = sync["jobs"][0];
    EXPECT_EQ (job["state"].toString(), "published");
    EXPECT_EQ (job["result"]["publicId"].toString(), plugin);
    EXPECT_GT ((int) job["result"]["pluginId"], 0);
    EXPECT_TRUE (job["result"]["page"].toString().contains ("/u/dev/" + plugin));
    // Stays void if no plug-in matches, so the check of "origin" below then fails on an empty
    // string.
    juce::var entry;
    for (int i = 0; i < sync["plugins"].size(); ++i)
        if (sync["plugins"][i]["publicId"].toString() == plugin)
            entry = sync["plugins"][i];
    EXPECT_EQ (entry["origin"].toString(), "mine");
    EXPECT_EQ (entry["release"]["current"]["hash"].toString(), sha);
    EXPECT_TRUE (entry["sharing"]["shareLink"].toString().endsWith ("/l/" + plugin));

    // Served at /p/<sha> with a statement of this plug-in that the trusted key verifies.
    const auto served = call (service.url ("/p/" + sha.toStdString()));
    ASSERT_EQ (served.status, 200);
    // The package comes back byte for byte, so the hash in its path still describes what was
    // served. This request carries no token.
    EXPECT_EQ (served.body, bytes);
    EXPECT_EQ (served.headers["X-Orvek-Plugin"], plugin);
    const auto keys = SignedStatements::parseKeyList (releases.keyList());
    SignedStatements::Release statement;
    // An empty string means that the statement was accepted; otherwise the text is shown by the
    // failed comparison.
    EXPECT_EQ (SignedStatements::checkReleaseStatement (served.headers["X-Orvek-Release-Sig"], sha, plugin, {}, statement, &keys), "");

    // An update of the plug-in is its next release, not a first one.
    const auto update = jsonOf (upload (service, token, toneFilter ("1.0.1"), "?plugin=" + plugin.toStdString() + "&plugin=77", "j1234abcdv"));
    EXPECT_EQ (update["kind"].toString(), "sound");
    // The query names a plug-in twice, and the first value is the one that counts: the job belongs
    // to the published plug-in and not to 77.
    EXPECT_EQ (update["job"]["plugin"].toString(), plugin);
    // The first upload and the update make two. The replay added none, and the update's key
    // differs from the first by its last letter.
    EXPECT_EQ (service.publishJobs().size(), 2u);
}

TEST (LocalServicePublish, SwitchesRefuseUploadsAndBadUploadsAreRefused)
{
    LocalService::Server service;
    const auto token = signIn (service);
    // The arrange function runs just before the upload of its row. What it sets lives in the
    // shared service and can reach into later rows.
    struct Case { const char* what; std::function<void()> arrange; juce::MemoryBlock body; juce::String token; int status; const char* code; };
    // The order matters. Each refusal is set for one upload and is used up by its own row. The
    // expected version stays on after the 409, lets the renumbered package through, and is cleared
    // by the row after that.
    const Case cases[] = {
        { "busy", [&] { service.refusePublishUploads (429, 1, R"({"error":"slow down"})", "3"); }, toneFilter(), token, 429, "" },
        { "down", [&] { service.refusePublishUploads (503, 1, R"({"error":"x"})"); }, toneFilter(), token, 503, "" },
        { "version switch", [&] { service.expectVersion ("1.0.12"); }, toneFilter(), token, 409, "version" },
        { "renumbered", [] {}, toneFilter ("1.0.12"), token, 202, "" },
        { "not a package", [&] { service.expectVersion ({}); }, juce::MemoryBlock ("PK-not-a-zip", 12), token, 422, "" },
        { "empty", [] {}, juce::MemoryBlock(), token, 400, "" },
        { "signed out", [] {}, toneFilter(), "nobody", 401, "" },
        { "after the switches", [] {}, toneFilter(), token, 202, "" },
    };
    for (const auto& c : cases)
    {
        c.arrange();
        const auto answer = upload (service, c.token, c.body);
        EXPECT_EQ (answer.status, c.status) << c.what << ": " << answer.bodyText();
        // An answer without a "code" member reads as an empty string, which is what the rows with
        // "" expect.
        EXPECT_EQ (jsonOf (answer)["code"].toString(), c.code) << c.what;
        if (c.status == 409)
        {
            EXPECT_EQ (jsonOf (answer)["expected"].toString(), "1.0.12");
        }
        if (c.status == 429)
        {
            EXPECT_EQ (answer.headers["Retry-After"], "3");
        }
    }
    // Just the two rows with 202 made jobs; the refused uploads left none. The renumbered package
    // came first, hence the version checked next.
    EXPECT_EQ (service.publishJobs().size(), 2u);
    EXPECT_EQ (service.publishJobs()[0].version, "1.0.12");
}

TEST (LocalServicePublish, RejectedAndFailedJobsAndTheRetry)
{
    LocalService::Server service;
    const auto token = signIn (service);

    const juce::var reasons (juce::Array<juce::var> { OutsideJson::objectOf ({ { "check", "loud" }, { "message", "It clips." } }) });
    // Has to be set before the upload. No pace is set in this test, and the job has already
    // reached its outcome by the sync that follows.
    service.publishOutcome ("rejected", reasons);
    const auto rejected = jsonOf (upload (service, token, toneFilter()))["job"]["id"].toString();
    const auto shown = syncJob (service, token, rejected);
    EXPECT_EQ (shown["state"].toString(), "rejected");
    EXPECT_EQ (shown["reasons"][0]["message"].toString(), "It clips.");
    EXPECT_FALSE (shown.hasProperty ("result"));
    // A rejected job cannot be run again as it is, so the retry is a conflict. The failed job
    // below is marked retryable and can be.
    EXPECT_EQ (call (service.url ("/api/publish-jobs/" + rejected.toStdString() + "/retry"), token, "{}", "POST").status, 409);

    service.publishOutcome ("failed");
    const auto failed = jsonOf (upload (service, token, toneFilter ("1.0.3")))["job"]["id"].toString();
    EXPECT_EQ (syncJob (service, token, failed)["state"].toString(), "failed");
    EXPECT_TRUE ((bool) syncJob (service, token, failed)["retryable"]);

    // Another account sees neither the job nor its retry.
    service.joinAs ({ "0b7a3c1e-2d4f-4a6b-8c9d-0e1f2a3b4c5d", "other", "Other" });
    // Signing in after joinAs gives a token of the other account. The first account's token stays
    // valid and is used again for the retry below.
    const auto otherToken = signIn (service);
    // The other account gets the same 404 as for an id that does not exist, so the answer does not
    // tell it that there is such a job.
    EXPECT_EQ (call (service.url ("/api/publish-jobs/" + failed.toStdString()), otherToken).status, 404);
    EXPECT_EQ (call (service.url ("/api/publish-jobs/" + failed.toStdString() + "/retry"), otherToken, "{}", "POST").status, 404);
    EXPECT_EQ (jsonOf (call (service.url ("/api/sync"), otherToken))["jobs"].size(), 0);

    // Changed before the retry, which then ends by the new outcome and not by the "failed" of the
    // first attempt.
    service.publishOutcome ("published");
    const auto retried = call (service.url ("/api/publish-jobs/" + failed.toStdString() + "/retry"), token, "{}", "POST");
    EXPECT_EQ (retried.status, 202) << retried.bodyText();
    const auto polled = jsonOf (call (service.url ("/api/publish-jobs/" + failed.toStdString()), token))["job"];
    EXPECT_EQ (polled["state"].toString(), "published");
    // The retry sent no package, so the version shows that it worked on the one uploaded before.
    EXPECT_EQ (polled["version"].toString(), "1.0.3");
    EXPECT_EQ (call (service.url ("/api/publish-jobs/nosuchjob"), token).status, 404);
}

TEST (LocalServicePublish, MarketSubmissionsOfAPublishedPlugin)
{
    LocalService::Server service;
    // Slows the job down so that there is a time in which the plug-in exists but is not published
    // yet, which the first submission below needs.
    service.publishPace (1000);
    const auto token = signIn (service);
    const auto plugin = jsonOf (upload (service, token, toneFilter()))["job"]["plugin"].toString().toStdString();
    const auto submit = [&] (const std::string& id, const juce::String& body = R"({"summary":"A warm filter.","tags":["filter"]})") {
        return call (service.url ("/api/plugins/" + id + "/submission?async=1"), token, body, "POST");
    };
    EXPECT_EQ (submit (plugin).status, 404);   // not published yet
    // Two steps of 1000 ms and a margin of 100 ms bring the publish job to its end.
    std::this_thread::sleep_for (std::chrono::milliseconds (2100));
    EXPECT_EQ (submit ("someone-elses").status, 404);
    EXPECT_EQ (submit (plugin, "not json").status, 400);

    // The same call that was answered 404 before the wait is now accepted, as the plug-in has been
    // published in between.
    const auto pending = submit (plugin);
    ASSERT_EQ (pending.status, 202) << pending.bodyText();
    const auto id = jsonOf (pending)["job"]["id"].toString();
    EXPECT_EQ (jsonOf (pending)["job"]["kind"].toString(), "submission");
    EXPECT_EQ (jsonOf (pending)["job"]["state"].toString(), "queued");
    // A submission moves at the same pace as a publish job, so the same wait takes it from queued
    // to its end.
    std::this_thread::sleep_for (std::chrono::milliseconds (2100));
    const auto submitted = syncJob (service, token, id);
    EXPECT_EQ (submitted["state"].toString(), "submitted");
    EXPECT_TRUE (submitted["result"]["listing"].toString().endsWith ("/m/" + juce::String (plugin)));

    // Fifteen entries with messages of 5000 letters each: the service has to pass on a long list
    // whole, as the two counts of 15 below check.
    juce::Array<juce::var> checks;
    for (int i = 0; i < 15; ++i)
        checks.add (OutsideJson::objectOf ({ { "check", "c" + juce::String (i) }, { "message", juce::String::repeatedString ("m", 5000) } }));
    service.submissionOutcome ("rejected", checks);
    // With no pace the submission is decided at once, so the answer to the request itself already
    // says "rejected" and no wait is needed.
    service.publishPace (0);
    const auto rejected = jsonOf (submit (plugin))["job"];
    EXPECT_EQ (rejected["state"].toString(), "rejected");
    EXPECT_EQ (rejected["reasons"].size(), 15);

    // Unlike "rejected", this outcome refuses the request itself: the status is 422 and the list
    // stands at the top of the answer under "checks", not as a job's reasons.
    service.submissionOutcome ("checks", checks);
    const auto refused = submit (plugin);
    EXPECT_EQ (refused.status, 422);
    EXPECT_EQ (jsonOf (refused)["checks"].size(), 15);

    // Here the answer is 200 and not 202, and the listing stands at its top level. After a queued
    // submission it is found in the job's result.
    service.submissionOutcome ("accepted");
    const auto accepted = submit (plugin);
    EXPECT_EQ (accepted.status, 200);
    EXPECT_TRUE (jsonOf (accepted)["listing"].toString().endsWith ("/m/" + juce::String (plugin)));
}
