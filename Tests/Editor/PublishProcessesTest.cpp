// Publish jobs across programs on one HOME and account, in real time: while one program finishes a
// published job the other waits on the job's lock and then takes the finished record as it stands;
// a program killed while its upload stalls, and again between finishing steps, leaves after its
// restarts one job on the service, one library file, and the job finished in all four steps.
#include "Account/AccountTestKit.h"
#include "Account/PublishJob.h"
#include "Container/LocalLibrary.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

using namespace AccountTestKit;

namespace
{
void say (const juce::String& line)
{
    std::printf ("%s\n", line.toRawUTF8());
    std::fflush (stdout);
}

juce::MemoryBlock toneFilter() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }

AppCore::PublishRequest requestOf (const juce::MemoryBlock& bytes, bool submit)
{
    auto r = publishRequestOf (bytes);
    r.submit = submit;
    return r;
}

bool finished (const PublishJob* job) { return job != nullptr && job->state == "done" && job->steps == PublishJob::allSteps; }

/** The library's rows of the sha and the package files in the Plugins folder. */
std::pair<int, int> libraryCopies (const juce::String& sha)
{
    int rows = 0;
    for (const auto& entry : Store::listLibrary())
        rows += entry.sha == sha ? 1 : 0;
    return { rows, pluginsFolder().getNumberOfChildFiles (juce::File::findFiles, "*.orvek") };
}
}

// A test host's plug-in on this HOME, on its real 100 ms tick. argv[0]:
//   "publish"  starts a publish job of the example effect ("started <id>") and runs until killed;
//   "finish"   follows the stored job argv[1] until it is finished ("done", or "not done <state> <steps>");
//   "slow"     as finish, but holds for 2.5 s after the first finishing step ("finishing");
//   "stop"     as finish, but stops for good after the first finishing step ("between").
ORVEK_TEST_ROLE (publishingProgram)
{
    const auto what = argv.at (0);
    installAccountLibraryHooks();
    if (what == "slow" || what == "stop")
    {
        AppCore::LibraryHooks hooks;
        hooks.storeInFolder = [] (const std::shared_ptr<const Package>& package) {
            return storeInLibraryFolder (package->packageBytes, package->name, package->sha, package);
        };
        hooks.hideOlderCopies = [what] (const Package& package) {
            say (what == "slow" ? "finishing" : "between");
            for (int i = 0; what == "stop" || i < 1; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (2500));
            (void) hideOlderLibraryCopies (package);
        };
        AppCore::setLibraryHooks (std::move (hooks));
    }
    auto core = AppCore::shared();
    core->PluginStart();
    core->pluginInUse();
    core->requestSync (0);
    if (what == "publish")
    {
        say ("started " + core->startPublishJob (requestOf (toneFilter(), false))["job"].toString());
        waitFor ([] { return false; }, 60000);
        return 1;
    }
    const juce::String id (argv.at (1));
    if (core->publishJob (id) == nullptr)
    {
        say ("missing");
        return 1;
    }
    // Finished, and a wanted submission answered.
    const bool done = waitFor ([&] {
        const auto* job = core->publishJob (id);
        return finished (job) && (! job->submit || job->submission.hasProperty ("job") || job->submissionState() != "pending");
    }, 30000);
    const auto* job = core->publishJob (id);
    say (done ? juce::String ("done") : "not done " + job->state + " " + juce::String (job->steps));
    core.reset();
    return done ? 0 : 1;
}

namespace
{
class PublishProcesses : public ServiceTest
{
protected:
    void SetUp() override
    {
        AppCore::tickByHandForTests (true);
        ServiceTest::SetUp();
        installAccountLibraryHooks();
        signIn();
        // The library of earlier tests goes: each test counts its own files.
        for (const auto& entry : Store::listLibrary())
            (void) Store::removeFromLibrary (entry.sha);
        for (const auto& file : pluginsFolder().findChildFiles (juce::File::findFiles, false))
            (void) file.deleteFile();
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        AppCore::tickByHandForTests (false);
    }

    /** One sync of this program's core (ticked by hand) and the passes its answer runs. */
    void syncHere()
    {
        core->requestSync (0);
        core->timerCallback();
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
        TestSupport::pumpUntil ([] { return false; }, 100);
    }
};
}

// The job is made here and sent; the other program finishes it, and while it is in the middle of
// that this program's finishing waits on the lock. Then this program takes the finished record,
// its submission included, and writes nothing of its own into the library.
TEST_F (PublishProcesses, OneProgramFinishesTheJobWhileTheOtherWaitsOnItsLock)
{
    service.publishPace (300);
    const auto request = requestOf (toneFilter(), true);
    const auto id = core->startPublishJob (request)["job"].toString();
    ASSERT_TRUE (waitFor ([&] { return core->publishJob (id)->state == "sent"; }, 20000));

    auto other = TestSupport::spawnRole ("publishingProgram", { "slow", id.toStdString() });
    ASSERT_EQ (other.readLine(), "finishing");
    syncHere();
    const auto* job = core->publishJob (id);
    ASSERT_EQ (core->syncState().jobs.count (job->serverId), 1u);
    EXPECT_EQ (core->syncState().jobs.at (job->serverId)["state"].toString(), "published");
    EXPECT_EQ (job->state, "sent");
    EXPECT_EQ (job->steps, 0);
    EXPECT_EQ ((int) Store::readJob (id)["steps"], PublishJob::libraryStep);

    EXPECT_EQ (other.readLine(), "done");
    EXPECT_EQ (other.wait(), 0);
    const auto stored = Store::readJob (id);
    ASSERT_EQ (stored["submission"]["state"].toString(), "pending");
    syncHere();
    EXPECT_TRUE (finished (job));
    EXPECT_TRUE (job->ended);
    EXPECT_EQ (job->submission["job"], stored["submission"]["job"]);
    EXPECT_EQ (Store::readJob (id)["submission"]["job"], stored["submission"]["job"]);
    EXPECT_EQ (libraryCopies (request.sha), std::make_pair (1, 1));
    size_t uploads = 0;
    for (const auto& made : service.publishJobs())
        uploads += made.kind == "publish" ? 1u : 0u;
    EXPECT_EQ (uploads, 1u);
}

// Killed while the service holds its upload, then killed again after the first finishing step: the
// restarted program sends the job once more under the same key and finishes the steps left.
TEST_F (PublishProcesses, AProgramKilledMidUploadAndMidFinishingEndsWithOneJobAndOneFile)
{
    service.delayPublishUploads (2000);
    juce::String id;
    {
        auto killed = TestSupport::spawnRole ("publishingProgram", { "publish" });
        const auto started = juce::String (killed.readLine());
        ASSERT_TRUE (started.startsWith ("started j")) << started;
        id = started.fromFirstOccurrenceOf (" ", false, false);
        ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/publish-jobs") == 1; }, 20000));
        killed.kill();
        EXPECT_EQ (killed.wait(), 128 + SIGKILL);
    }
    // The service made the job; its answer went nowhere.
    service.delayPublishUploads (0);
    ASSERT_TRUE (waitFor ([&] { return service.publishJobs().size() == 1; }, 10000));
    EXPECT_EQ (Store::readJob (id)["state"].toString(), "uploading");
    const auto sha = Store::readJob (id)["hash"].toString();

    {
        auto killed = TestSupport::spawnRole ("publishingProgram", { "stop", id.toStdString() });
        ASSERT_EQ (killed.readLine(), "between");
        killed.kill();
        EXPECT_EQ (killed.wait(), 128 + SIGKILL);
    }
    const auto between = Store::readJob (id);
    EXPECT_EQ (between["state"].toString(), "done");
    EXPECT_EQ ((int) between["steps"], PublishJob::libraryStep);
    EXPECT_EQ (libraryCopies (sha), std::make_pair (1, 1));

    auto restarted = TestSupport::spawnRole ("publishingProgram", { "finish", id.toStdString() });
    EXPECT_EQ (restarted.readLine(), "done");
    EXPECT_EQ (restarted.wait(), 0);
    EXPECT_EQ ((int) Store::readJob (id)["steps"], PublishJob::allSteps);
    EXPECT_EQ (libraryCopies (sha), std::make_pair (1, 1));
    size_t uploads = 0;
    for (const auto& seen : service.requestsUnder ("/api/publish-jobs"))
        uploads += seen.method == "POST" && seen.path == "/api/publish-jobs" ? 1u : 0u;
    EXPECT_EQ (uploads, 2u);
    ASSERT_EQ (service.publishJobs().size(), 1u);
    EXPECT_EQ (service.publishJobs()[0].key, id.toStdString());
    EXPECT_EQ (service.publishJobs()[0].hash, sha.toStdString());
}
