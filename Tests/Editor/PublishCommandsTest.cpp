// The page's publishing commands on a real container: the refusals of "publishPlugin", the options it
// keeps, a published job that ends with the package in the library, and the job commands.
#include "EditorTestKit.h"
#include "Account/PublishJob.h"
#include "Container/LocalLibrary.h"
#include "LocalService/ReleaseRoutes.h"
#include "Stores/StoreLibrary.h"

namespace
{
struct Sink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

class PublishCommands : public EditorTestKit::ServiceTest
{
protected:
    juce::var publish (Bridge& bridge, const char* options) { return call (bridge, "publishPlugin", { juce::String (options) }); }
};
}

TEST_F (PublishCommands, RefusalsOptionsAndAPublishedJobInTheLibrary)
{
    LocalService::Releases releases;
    service.releaseThrough (&releases);
    releases.serveOn (service, false);
    service.publishPace (0);
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    const auto package = container->activePlugin();
    ASSERT_NE (package, nullptr);

    EXPECT_EQ (publish (bridge, "{}")["error"].toString(), "You can only share plugins you made");
    ASSERT_TRUE (recordBuilt (package->sha, {}));
    EXPECT_EQ (publish (bridge, R"({"visibility":"public"})")["error"].toString(), "choose only you, people, link or marketplace");

    const auto answer = publish (bridge, R"({"visibility":"link","tags":["Lo-Fi","x","a b","dub","1","2"],"notes":"  n  ","summary":"s"})");
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    const auto id = answer["job"].toString();
    auto& core = container->appCore();
    const auto* job = core.publishJob (id);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->tags, juce::StringArray ({ "lo-fi", "ab", "dub" }));
    EXPECT_EQ (job->notes, "n");
    EXPECT_EQ (job->visibility, "link");
    EXPECT_EQ (job->hash, package->sha);

    // The sync brings the published job; its finishing puts the package into the library.
    ASSERT_TRUE (AccountTestKit::waitFor ([&] {
        core.requestSync (0);
        return job->state == "done" && job->steps == PublishJob::allSteps;
    }, 30000));
    EXPECT_TRUE (Store::isInLibrary (package->sha));
    bool inFolder = false;
    for (const auto& item : scanLibrary())
        inFolder = inFolder || item.package->sha == package->sha;
    EXPECT_TRUE (inFolder);
    EXPECT_EQ (Store::pluginOfRelease (package->sha), job->plugin);

    const auto listed = call (bridge, "model")["myJobs"];
    ASSERT_EQ (listed.size(), 1);
    EXPECT_EQ (listed[0]["state"].toString(), "published");

    EXPECT_EQ (call (bridge, "jobRetry", { "jnosuchjob00000" })["error"].toString(), "That share is gone");
    EXPECT_EQ (call (bridge, "jobRetry", { id })["error"].toString(), "This one cannot be tried again: send it again");
    EXPECT_EQ (call (bridge, "submitPlugin", { job->plugin, "list", "{}" })["error"].toString(), "not allowed");
    EXPECT_TRUE (call (bridge, "jobDismiss", { id }).isVoid());
    EXPECT_EQ (core.publishJob (id), nullptr);
}
