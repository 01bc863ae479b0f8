// The page's publishing commands on a real container: the refusals of "publishPlugin", the options it
// keeps, a published job that ends with the package in the library, the job commands, and a copy of
// another maker's plug-in that first becomes the person's own draft on the service.
#include "EditorTestKit.h"
#include "Account/PublishJob.h"
#include "Container/ContainerProbe.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "LocalService/ReleaseRoutes.h"
#include "Stores/StoreLibrary.h"

namespace
{
// Drops both callbacks on purpose: these tests judge a command by its returned answer and by what
// the container, the library and the service hold afterwards.
struct Sink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

class PublishCommands : public EditorTestKit::ServiceTest
{
protected:
    // The options travel as JSON text in one string argument, so "{}" is a request that chooses
    // nothing.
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

    // Ownership is settled before the options matter. The same package gets past this refusal once
    // recordBuilt has run, and only then does the visibility word decide.
    EXPECT_EQ (publish (bridge, "{}")["error"].toString(), "You can only share plugins you made");
    ASSERT_TRUE (recordBuilt (package->sha, {}));
    EXPECT_EQ (publish (bridge, R"({"visibility":"public"})")["error"].toString(), "choose only you, people, link or marketplace");

    // Traced through the tags: "Lo-Fi" is lowered to "lo-fi", "a b" loses its space and becomes
    // "ab", "dub" stays, and the one-character entries "x", "1" and "2" do not come through. The
    // notes lose their outer spaces and become "n".
    const auto answer = publish (bridge, R"({"visibility":"link","tags":["Lo-Fi","x","a b","dub","1","2"],"notes":"  n  ","summary":"s"})");
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    const auto id = answer["job"].toString();
    auto& core = container->appCore();
    // The core owns this record. The test keeps the pointer and rereads it while syncs change the
    // job, so it must not be used once jobDismiss has removed the job.
    const auto* job = core.publishJob (id);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->tags, juce::StringArray ({ "lo-fi", "ab", "dub" }));
    EXPECT_EQ (job->notes, "n");
    EXPECT_EQ (job->visibility, "link");
    EXPECT_EQ (job->hash, package->sha);

    // The sync brings the published job; its finishing puts the package into the library.
    ASSERT_TRUE (AccountTestKit::waitFor ([&] {
        // Asked again on every pass, because the job moves on only when a sync answer reports it.
        // Both conditions are needed: a job can already be "done" while some of its finishing
        // steps are still open.
        core.requestSync (0);
        return job->state == "done" && job->steps == PublishJob::allSteps;
    }, 30000));
    EXPECT_TRUE (Store::isInLibrary (package->sha));
    // The library record and the folder are separate stores, so the file is looked for by its sha
    // in a real scan as well.
    bool inFolder = false;
    for (const auto& item : scanLibrary())
        inFolder = inFolder || item.package->sha == package->sha;
    EXPECT_TRUE (inFolder);
    EXPECT_EQ (Store::pluginOfRelease (package->sha), job->plugin);

    // The page has its own word for the state: the record says "done" where the listed job says
    // "published". The size is asserted first because the next line reads entry 0.
    const auto listed = call (bridge, "model")["myJobs"];
    ASSERT_EQ (listed.size(), 1);
    EXPECT_EQ (listed[0]["state"].toString(), "published");

    // An unknown id and a finished job are both refused, with different words, so the page can
    // tell a job that is gone from one that has nothing to retry.
    EXPECT_EQ (call (bridge, "jobRetry", { "jnosuchjob00000" })["error"].toString(), "That share is gone");
    EXPECT_EQ (call (bridge, "jobRetry", { id })["error"].toString(), "This one cannot be tried again: send it again");
    EXPECT_EQ (call (bridge, "submitPlugin", { job->plugin, "list", "{}" })["error"].toString(), "not allowed");
    // A void answer is success here; the lookup by id then finds nothing.
    EXPECT_TRUE (call (bridge, "jobDismiss", { id }).isVoid());
    EXPECT_EQ (core.publishJob (id), nullptr);
}

// A copy whose maker turned copies off is refused with its words, nothing uploaded and no job made,
// the second time without asking the service; an open copy gets its own plug-in first and the job
// publishes under it.
TEST_F (PublishCommands, ACopyBecomesTheOwnDraftFirstOrIsRefusedWithNothingSent)
{
    service.closeCopies ("p_closed");
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    const auto package = container->activePlugin();
    ASSERT_NE (package, nullptr);
    // Without this record publish would stop at the ownership refusal and never reach the check on
    // copies.
    ASSERT_TRUE (recordBuilt (package->sha, {}));
    // Makes a new session, marks it as a copy of the given plug-in and makes it the edited one.
    // The publish options do not name the origin: it is found through the edited session.
    const auto copyOf = [&] (const char* plugin) {
        const auto folder = Sessions::createNew ("effect");
        EXPECT_TRUE (Sessions::editMeta (folder, [plugin] (juce::DynamicObject& m) {
            m.setProperty ("copyOf", OutsideJson::objectOf ({ { "plugin", plugin } }));
            return true;
        }));
        ContainerProbe::setEditedSession (*container, Sessions::idOf (folder));
        return folder;
    };
    const auto draftPosts = [&] {
        size_t n = 0;
        // requestsUnder also returns deeper paths and other methods, so only a POST to exactly
        // this path counts as making a draft.
        for (const auto& seen : service.requestsUnder ("/api/plugins"))
            n += seen.method == "POST" && seen.path == "/api/plugins" ? 1u : 0u;
        return n;
    };
    auto& core = container->appCore();

    const auto closed = copyOf ("p_closed");
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto answer = publish (bridge, "{}");
        EXPECT_FALSE ((bool) answer["ok"]);
        EXPECT_EQ (answer["code"].toString(), "no_copy");
        EXPECT_EQ (answer["error"].toString(), "Its maker turned copies off since you got it. Your work is kept on this computer.");
        EXPECT_FALSE (answer.hasProperty ("job"));
    }
    // Attempt 0 sends the one POST; attempt 1 gives the same answer and adds none, with
    // copyRefused now kept in the session's meta.
    EXPECT_EQ (draftPosts(), 1u);
    EXPECT_TRUE ((bool) Sessions::readMeta (closed)["copyRefused"]);
    EXPECT_EQ (core.jobsForPage().size(), 0);
    EXPECT_TRUE (service.publishJobs().empty());
    // The jobs folder may not exist at all, so a missing folder and an empty one both pass.
    EXPECT_FALSE (AppCore::jobsFolder().isDirectory() && AppCore::jobsFolder().getNumberOfChildFiles (juce::File::findFiles) > 0);

    const auto open = copyOf ("p_open");
    const auto answer = publish (bridge, "{}");
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    ASSERT_EQ (service.pluginsMade().size(), 1u);
    const auto own = juce::String (service.pluginsMade()[0]);
    // Compared as raw text, so the single space after the colon is part of the expectation.
    EXPECT_TRUE (juce::String (service.last ("/api/plugins").body).contains ("\"forked_from\": \"p_open\""));
    EXPECT_EQ (Sessions::readMeta (open)["plugin"].toString(), own);
    const auto* job = core.publishJob (answer["job"].toString());
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->plugin, own);
    // The command answers with a job id before the upload has reached the service, so the
    // service's list has to be waited for.
    ASSERT_TRUE (AccountTestKit::waitFor ([&] { return ! service.publishJobs().empty(); }, 20000));
    EXPECT_EQ (service.publishJobs()[0].plugin, own.toStdString());
}
