// Publish jobs driven by the account core against the local service: the whole road from the upload
// to the finished job and its market submission, the back-off of a busy service, the renumbering
// the service asks for, jobs of another account, forgetting and dismissing, and the release fetch
// with its statement check.
#include "AccountTestKit.h"
#include "Account/PublishJob.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/SignedStatements.h"
#include "LocalService/ReleaseRoutes.h"
#include "Packages/Package.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include "Embedded/examplePackage_toneFilter.h"

using namespace AccountTestKit;

namespace
{
class AppCorePublish : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        service.releaseThrough (&releases);
        releases.serveOn (service, false);
        releases.trust();
        service.publishPace (0);
        AppCore::LibraryHooks hooks;
        hooks.storeInFolder = [this] (const std::shared_ptr<const Package>& package) {
            stored.add (package->sha);
            return package->name + ".orvek";
        };
        hooks.keep = [this] (std::shared_ptr<const Package> package) { kept.add (package->sha); };
        AppCore::setLibraryHooks (hooks);
        signIn();
        core->requestSync (0);
        tick();
        ASSERT_EQ (core->syncState().mode, "sync");
    }

    void TearDown() override
    {
        AppCore::setLibraryHooks ({});
        SignedStatements::useTrustedKeys ({});
        ClockedServiceTest::TearDown();
    }

    /** One tick and the requests it started. */
    void tick()
    {
        core->timerCallback();
        TestSupport::pumpUntil ([] { return false; }, 60);
        waitFor ([&] { return ! core->isSyncInFlight(); }, 10000);
    }

    /** Ticks (a second of the test clock each) until the job's state is the one asked. */
    bool tickUntil (const juce::String& id, const std::function<bool (const PublishJob&)>& done, int ticks = 60)
    {
        for (int i = 0; i < ticks; ++i)
        {
            if (const auto* job = core->publishJob (id); job != nullptr && done (*job))
                return true;
            AppClock::advanceForTests (100);
            tick();
        }
        const auto* job = core->publishJob (id);
        return job != nullptr && done (*job);
    }

    AppCore::PublishRequest requestOf (const juce::MemoryBlock& bytes)
    {
        auto r = publishRequestOf (bytes);
        r.notes = "  first  ";
        r.summary = "a filter";
        r.tags.add ("dub");
        return r;
    }

    static juce::MemoryBlock toneFilter() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }

    juce::var pageJob (const juce::String& id)
    {
        const auto list = core->jobsForPage();
        for (int i = 0; i < list.size(); ++i)
            if (list[i]["id"].toString() == id)
                return list[i];
        return {};
    }

    LocalService::Releases releases;
    juce::StringArray stored, kept;
};
}

// Published from start to end: uploaded, followed through the sync, finished in four steps once,
// listed with its link, and submitted to the marketplace until the listing comes.
TEST_F (AppCorePublish, AJobIsPublishedFinishedAndSubmitted)
{
    auto request = requestOf (toneFilter());
    request.submit = true;
    const auto answer = core->startPublishJob (request);
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    const auto id = answer["job"].toString();
    ASSERT_TRUE (AppCore::jobsFolder().getChildFile (id + ".orvek").existsAsFile());

    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.state == "done" && j.submissionState() == "ok"; }));
    const auto* job = core->publishJob (id);
    EXPECT_EQ (job->steps, PublishJob::allSteps);
    EXPECT_TRUE (job->plugin.isNotEmpty());
    EXPECT_EQ (stored, juce::StringArray (request.sha));
    EXPECT_EQ (Store::pluginOfRelease (request.sha), job->plugin);

    const auto uploads = service.publishJobs();
    ASSERT_EQ (uploads.size(), 2u);  // the upload and its market submission
    EXPECT_EQ (uploads[0].key, id.toStdString());
    EXPECT_NE (uploads[0].query.find ("visibility=link"), std::string::npos);
    EXPECT_NE (uploads[0].query.find ("notes=first&"), std::string::npos) << uploads[0].query;
    EXPECT_EQ (uploads[1].kind, "submission");

    const auto shown = pageJob (id);
    EXPECT_EQ (shown["state"].toString(), "published");
    EXPECT_TRUE (shown["link"].toString().isNotEmpty());
    EXPECT_EQ (shown["submission"]["state"].toString(), "ok");
    EXPECT_FALSE (core->jobIsOpen (*job));

    // Stored as finished: a core that loads the store again finds the same job.
    const auto body = Store::readJob (id);
    EXPECT_EQ (body["state"].toString(), "done");
    EXPECT_EQ ((int) body["steps"], 15);

    // Over: dismissing it removes it with its package copy.
    core->dismissJob (id);
    EXPECT_EQ (core->publishJob (id), nullptr);
    EXPECT_FALSE (AppCore::jobsFolder().getChildFile (id + ".orvek").existsAsFile());
    EXPECT_TRUE (Store::readJob (id).isVoid());
}

// A busy service: offline with its words and back-off 20 s then 40 s; sent once it takes it.
TEST_F (AppCorePublish, ABusyServiceBacksOffAndTheJobGoesLater)
{
    service.refusePublishUploads (503, 2, R"({"error":"x"})");
    const auto id = core->startPublishJob (requestOf (toneFilter()))["job"].toString();
    ASSERT_TRUE (waitFor ([&] { return core->publishJob (id)->state == "offline"; }));
    const auto* job = core->publishJob (id);
    EXPECT_EQ (job->error, "x");
    const auto firstTry = AppClock::now();
    EXPECT_EQ (job->nextTry, (double) firstTry + 20000);
    EXPECT_TRUE ((bool) pageJob (id)["retryable"]);

    AppClock::advanceForTests (19000);
    tick();
    EXPECT_EQ (service.publishJobs().size(), 0u);
    EXPECT_EQ (job->attempts, 1);

    AppClock::advanceForTests (1000);
    for (int i = 0; i < 10 && job->attempts < 2; ++i)
        tick();
    ASSERT_TRUE (waitFor ([&] { return job->state == "offline" && ! job->inFlight; }));
    EXPECT_EQ (job->nextTry, (double) AppClock::now() + 40000);

    // The page's retry sends it at once.
    const auto retried = ask ([&] (auto r) { core->retryJob (id, r); });
    EXPECT_TRUE ((bool) retried["ok"]);
    ASSERT_TRUE (waitFor ([&] { return job->state == "sent"; }));
    EXPECT_EQ (service.publishJobs().size(), 1u);
    EXPECT_FALSE ((bool) ask ([&] (auto r) { core->retryJob ("jnosuchjob0000", r); })["ok"]);
}

// The service numbers the release: the job's copy is renumbered and sent again under "<id>v", and
// the library gets the renumbered package, not the one the job was made with.
TEST_F (AppCorePublish, AVersionConflictRenumbersTheCopyAndSendsItAgain)
{
    service.expectVersion ("1.0.12");
    auto request = requestOf (toneFilter());
    juce::String error;
    request.package = PackageReader::readPackage (request.bytes, error);
    const auto id = core->startPublishJob (request)["job"].toString();
    ASSERT_TRUE (waitFor ([&] { return core->publishJob (id)->state == "sent"; }));
    const auto* job = core->publishJob (id);
    EXPECT_TRUE (job->restamped);
    EXPECT_EQ (job->version, "1.0.12");
    EXPECT_NE (job->hash, request.sha);

    juce::MemoryBlock copy;
    ASSERT_TRUE (AppCore::jobsFolder().getChildFile (id + ".orvek").loadFileAsData (copy));
    EXPECT_EQ (Crypto::sha256Hex (copy.getData(), copy.getSize()), job->hash);
    const auto uploads = service.publishJobs();
    ASSERT_EQ (uploads.size(), 1u);
    EXPECT_EQ (uploads[0].key, (id + "v").toStdString());
    EXPECT_EQ (uploads[0].version, "1.0.12");

    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.state == "done"; }));
    EXPECT_EQ (stored, juce::StringArray (job->hash));
}

// What the store holds: a job of another account is neither sent nor listed; an over job older than
// seven days is forgotten at load with its files, a younger one stays; refusals and a gone copy.
TEST_F (AppCorePublish, StoredJobsOfOtherAccountsAndOldOnesAtLoad)
{
    const auto now = (double) AppClock::now();
    auto other = OutsideJson::parse (juce::String (R"({"id":"jotheraccount01","account":"http://127.0.0.1:1|someone","state":"uploading","created":0})"));
    auto old = OutsideJson::parse (R"({"id":"joldrefused0001","state":"refused","created":)" + juce::String ((juce::int64) (now - 604800001.0)) + "}");
    auto young = OutsideJson::parse (R"({"id":"jyoungrefused01","state":"refused","created":)" + juce::String ((juce::int64) (now - 1000.0)) + "}");
    young.getDynamicObject()->setProperty ("account", AppCore::accountKey());
    for (const auto& body : { other, old, young })
        ASSERT_TRUE (Store::writeJob (body["id"].toString(), body));
    ASSERT_TRUE (AppCore::jobsFolder().createDirectory());
    ASSERT_TRUE (AppCore::jobsFolder().getChildFile ("joldrefused0001.orvek").replaceWithText ("x"));
    ASSERT_TRUE (Store::writeJob ("BAD id", OutsideJson::parse (juce::String (R"({"id":"BAD id"})"))));

    core->loadJobs();
    EXPECT_EQ (core->publishJob ("joldrefused0001"), nullptr);
    EXPECT_TRUE (Store::readJob ("joldrefused0001").isVoid());
    EXPECT_FALSE (AppCore::jobsFolder().getChildFile ("joldrefused0001.orvek").exists());
    ASSERT_NE (core->publishJob ("jyoungrefused01"), nullptr);
    ASSERT_NE (core->publishJob ("jotheraccount01"), nullptr);
    EXPECT_EQ (core->jobsForPage().size(), 1);

    for (int i = 0; i < 3; ++i)
    {
        AppClock::advanceForTests (1000);
        tick();
    }
    EXPECT_EQ (service.publishJobs().size(), 0u);
    EXPECT_EQ (core->publishJob ("jotheraccount01")->state, "uploading");
    EXPECT_FALSE (core->publishingBusy());

    // A job whose copy went is refused with its words at its next upload.
    service.refusePublishUploads (503, 1, "{}");
    const auto id = core->startPublishJob (requestOf (toneFilter()))["job"].toString();
    ASSERT_TRUE (waitFor ([&] { return core->publishJob (id)->state == "offline"; }));
    ASSERT_TRUE (AppCore::jobsFolder().getChildFile (id + ".orvek").deleteFile());
    EXPECT_TRUE ((bool) ask ([&] (auto r) { core->retryJob (id, r); })["ok"]);
    const auto* job = core->publishJob (id);
    EXPECT_EQ (job->state, "refused");
    EXPECT_EQ (job->code, "gone");
    EXPECT_EQ (job->error, "The copy of the plugin to publish is gone");
    EXPECT_TRUE (job->ended);
    EXPECT_EQ (service.publishJobs().size(), 0u);

    EXPECT_EQ (core->startPublishJob ({})["error"].toString(), "No plugin is open");
}

// The release fetch: from the service with its statement checked; a statement of an untrusted key
// gives -2 and keeps nothing; bad ids are not asked.
TEST_F (AppCorePublish, ASharedReleaseIsFetchedOnlyWithAValidStatement)
{
    const auto request = requestOf (toneFilter());
    const auto id = core->startPublishJob (request)["job"].toString();
    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.state == "done"; }));
    const auto plugin = core->publishJob (id)->plugin;

    struct Fetched { bool arrived = false; int status = 99; std::shared_ptr<const Package> package; };
    auto fetch = [&] (const juce::String& p, const juce::String& sha) {
        auto f = std::make_shared<Fetched>();
        core->fetchSharedRelease (p, sha, [f] (std::shared_ptr<const Package> package, int status) {
            f->arrived = true;
            f->status = status;
            f->package = package;
        });
        EXPECT_TRUE (waitFor ([f] { return f->arrived; }));
        return *f;
    };

    EXPECT_EQ (fetch (plugin, "abc").status, 0);
    EXPECT_EQ (fetch ("bad id", request.sha).status, 0);

    LocalService::Releases stranger;
    stranger.trust();
    const auto refused = fetch (plugin, request.sha);
    EXPECT_EQ (refused.status, -2);
    EXPECT_EQ (refused.package, nullptr);
    EXPECT_TRUE (kept.isEmpty());
    EXPECT_TRUE (Store::verifiedPluginOfRelease (request.sha).isEmpty());

    releases.trust();
    const auto good = fetch (plugin, request.sha);
    EXPECT_EQ (good.status, 200);
    ASSERT_NE (good.package, nullptr);
    EXPECT_EQ (good.package->sha, request.sha);
    EXPECT_EQ (kept, juce::StringArray (request.sha));
    EXPECT_EQ (Store::verifiedPluginOfRelease (request.sha), plugin);
}

// Market submissions from the page: refusals without a request, the checks of a 422, and the
// fields sent.
TEST_F (AppCorePublish, ThePagesSubmissionAnswers)
{
    const auto id = core->startPublishJob (requestOf (toneFilter()))["job"].toString();
    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.state == "done"; }));
    const auto plugin = core->publishJob (id)->plugin;
    const auto before = service.publishJobs().size();

    const auto notAllowed = ask ([&] (auto r) { core->submitToMarket (plugin, "remove", "{}", r); });
    EXPECT_EQ (notAllowed["error"].toString(), "not allowed");
    EXPECT_EQ ((int) notAllowed["status"], 0);

    juce::Array<juce::var> checks;
    for (int i = 0; i < 15; ++i)
        checks.add (OutsideJson::objectOf ({ { "id", "c" + juce::String (i) }, { "status", "fail" }, { "message", juce::String::repeatedString ("m", 5000) } }));
    service.submissionOutcome ("checks", checks);
    const auto bounced = ask ([&] (auto r) { core->submitToMarket (plugin, "submit", R"({"description":"d","other":1})", r); });
    EXPECT_FALSE ((bool) bounced["ok"]);
    EXPECT_EQ ((int) bounced["status"], 422);
    EXPECT_TRUE (bounced["error"].toString().isNotEmpty());

    // A job's own submission keeps at most 12 reasons, each cut to 240 characters.
    auto request = requestOf (toneFilter());
    request.submit = true;
    request.wasLive = true;
    const auto second = core->startPublishJob (request)["job"].toString();
    ASSERT_TRUE (tickUntil (second, [] (const PublishJob& j) { return j.submissionState() == "bounced"; }));
    const auto submission = core->publishJob (second)->submission;
    ASSERT_EQ (submission["reasons"].size(), 12);
    EXPECT_EQ (submission["reasons"][11]["id"].toString(), "c11");
    EXPECT_EQ (submission["reasons"][0]["message"].toString().length(), 240);

    service.submissionOutcome ("submitted");
    const auto pending = ask ([&] (auto r) { core->submitToMarket (plugin, "update", "{}", r); });
    EXPECT_TRUE ((bool) pending["ok"]);
    EXPECT_EQ ((int) pending["status"], 202);
    EXPECT_TRUE (pending["job"].toString().isNotEmpty());
    EXPECT_GT (service.publishJobs().size(), before);
}

// A service job that failed: the job ends showing the service's state; the page's retry goes
// through the service, opens the job again, and it is published.
TEST_F (AppCorePublish, AFailedServiceJobIsTriedAgainThroughTheService)
{
    service.publishOutcome ("failed");
    const auto id = core->startPublishJob (requestOf (toneFilter()))["job"].toString();
    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.ended; }));
    EXPECT_EQ (core->publishJob (id)->state, "sent");
    EXPECT_EQ (pageJob (id)["state"].toString(), "failed");

    service.publishOutcome ("published");
    const auto retried = ask ([&] (auto r) { core->retryJob (id, r); });
    EXPECT_TRUE ((bool) retried["ok"]) << juce::JSON::toString (retried.value);
    EXPECT_FALSE (core->publishJob (id)->ended);
    ASSERT_TRUE (tickUntil (id, [] (const PublishJob& j) { return j.state == "done" && j.steps == PublishJob::allSteps; }));
    EXPECT_EQ (service.publishJobs().size(), 1u);
}
