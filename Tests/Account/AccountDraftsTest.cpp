// A session's drafts on the account against the local service: the server plug-in made once under its
// kept key, refused copies, and what deleting a session says happened on the account.
#include "AccountTestKit.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

using namespace AccountTestKit;

namespace
{
// Starts each test signed in and after one finished sync. The helpers wait for the core's
// asynchronous answers, so a test can be written as a plain sequence of steps and check the
// service's request log after each.
class AccountDrafts : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        signIn();
        syncOnce();
        // A fatal failure here keeps the test body from running, so no test works on an account
        // that is not syncing.
        ASSERT_EQ (core->syncState().mode, "sync");
    }

    // Calls the timer callback by hand, so the requested sync does not depend on a running timer,
    // and then waits up to 20 seconds for it to end. Tests call it again whenever the core has to
    // learn what changed at the service.
    void syncOnce()
    {
        core->requestSync (0);
        core->timerCallback();
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
    }

    // Makes an "effect" session and lets change alter its meta before the test uses it. That puts
    // a session into a state, such as an edit of p_live, without the account steps that would
    // normally lead there.
    juce::File newSession (std::function<void (juce::DynamicObject&)> change = {})
    {
        const auto folder = Sessions::createNew ("effect");
        EXPECT_TRUE (Sessions::exists (folder));
        if (change)
        {
            EXPECT_TRUE (Sessions::editMeta (folder, [&] (juce::DynamicObject& m) { change (m); return true; }));
        }
        return folder;
    }

    struct Made
    {
        bool arrived = false;
        // Differs from 0, which is a real answer here: nothing was sent, or the answer could not
        // be stored.
        int status = -99;
        juce::var body;
    };

    Made createDraft (const juce::File& folder)
    {
        Made made;
        core->createServerDraft (Sessions::idOf (folder), "Warm Pad", [&made] (int status, const juce::var& body) {
            // Looks at the flag before setting it, so a second answer during the wait fails the
            // test instead of overwriting the first.
            EXPECT_FALSE (made.arrived) << "answered twice";
            made = { true, status, body };
        });
        EXPECT_TRUE (waitFor ([&] { return made.arrived; }));
        return made;
    }

    juce::var deleteSession (const juce::File& folder, bool localOnly)
    {
        return ask ([&] (auto reply) { core->deleteSession (Sessions::idOf (folder), localOnly, reply); }).value;
    }

    // Counts only POSTs to exactly this path, as the list can also hold requests to paths below
    // it, such as the deletion of one plug-in.
    size_t pluginPosts() const
    {
        size_t n = 0;
        for (const auto& seen : service.requestsUnder ("/api/plugins"))
            n += seen.method == "POST" && seen.path == "/api/plugins" ? 1u : 0u;
        return n;
    }
};
}

// The first answer is lost: the second attempt sends the same key and the service holds one plug-in.
TEST_F (AccountDrafts, AServerDraftIsMadeOnceUnderItsKeptKey)
{
    const auto folder = newSession();
    service.losePluginAnswers (1);
    // Only "not 201" is asked for, since what matters is that the caller did not learn of the
    // plug-in the service made.
    EXPECT_NE (createDraft (folder).status, 201);
    const auto made = createDraft (folder);
    ASSERT_EQ (made.status, 201);

    const auto posts = service.requestsUnder ("/api/plugins");
    // Fatal, because the lines below index the first two requests.
    ASSERT_EQ (pluginPosts(), 2u);
    const auto key = posts[0].header ("Idempotency-Key");
    EXPECT_EQ (key.size(), 32u);
    EXPECT_EQ (posts[1].header ("Idempotency-Key"), key);
    ASSERT_EQ (service.pluginsMade().size(), 1u);

    const auto meta = Sessions::readMeta (folder);
    EXPECT_EQ (meta["plugin"].toString().toStdString(), service.pluginsMade()[0]);
    // The key stays in the meta after success and is the one both requests carried.
    EXPECT_EQ (meta["draftKey"].toString().toStdString(), key);
    EXPECT_GT ((int) meta["serverDraft"], 0);
    EXPECT_TRUE (meta["wcId"].toString().startsWith ("w_"));
    EXPECT_EQ (core->pluginIdOfSession (folder), meta["plugin"].toString());

    // Made already, an edit, or a session whose plug-in names no valid key: nothing is sent.
    const auto edit = newSession ([] (auto& m) { m.setProperty ("kind", "edit"); });
    const auto badKey = newSession ([] (auto& m) { m.setProperty ("plugin", "p_other"); m.setProperty ("draftKey", "short"); });
    EXPECT_EQ (createDraft (edit).status, 0);
    EXPECT_EQ (createDraft (badKey).status, 0);
    EXPECT_EQ (pluginPosts(), 2u);
}

// The first attempt reaches the service, gets 403 and leaves copyRefused in the meta. The second
// gives the same status from that mark alone, which the unchanged count of one POST shows.
TEST_F (AccountDrafts, ACopyTheMakerClosedIsRefusedOnceAndThenWithoutARequest)
{
    service.closeCopies ("p_closed");
    const auto folder = newSession ([] (auto& m) { m.setProperty ("copyOf", OutsideJson::objectOf ({ { "plugin", "p_closed" } })); });
    const auto first = createDraft (folder);
    EXPECT_EQ (first.status, 403);
    EXPECT_EQ (first.body["code"].toString(), "no_copy");
    // Compares the raw request text, including the space after the colon, so a change in how the
    // JSON is laid out would fail here as well.
    EXPECT_EQ (juce::String (service.last ("/api/plugins").body).contains ("\"forked_from\": \"p_closed\""), true);
    EXPECT_TRUE ((bool) Sessions::readMeta (folder)["copyRefused"]);

    const auto second = createDraft (folder);
    EXPECT_EQ (second.status, 403);
    EXPECT_EQ (second.body["error"].toString(), "This plugin does not allow copies.");
    EXPECT_EQ (pluginPosts(), 1u);
}

// Answers that cannot be stored: status 0 and the meta as it was.
TEST_F (AccountDrafts, AnAnswerWithoutItsIdsOrForAnotherPluginIsNotStored)
{
    const auto folder = newSession();
    // This answer lacks the working copy's number, the next one the plug-in. Both come with status
    // 201, so success alone must not be enough to store anything.
    service.answer ("POST", "/api/plugins", 201, R"({"plugin":{"publicId":"p_one"},"workingCopy":{"id":"w_x"}})");
    EXPECT_EQ (createDraft (folder).status, 0);
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("plugin"));
    service.answer ("POST", "/api/plugins", 201, R"({"workingCopy":{"id":"w_x","number":4}})");
    EXPECT_EQ (createDraft (folder).status, 0);
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("serverDraft"));

    // Meanwhile the session names another plug-in (with its own key).
    (void) Sessions::editMeta (folder, [] (auto& m) { m.setProperty ("plugin", "p_mine"); return true; });
    // This answer carries both ids and the number; what keeps it out is that it names p_two while
    // the session already names p_mine.
    service.answer ("POST", "/api/plugins", 201, R"({"plugin":{"publicId":"p_two"},"workingCopy":{"id":"w_y","number":5}})");
    EXPECT_EQ (createDraft (folder).status, 0);
    EXPECT_EQ (Sessions::readMeta (folder)["plugin"].toString(), "p_mine");
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("serverDraft"));
}

TEST_F (AccountDrafts, DeletingASessionTellsWhatHappenedOnTheAccount)
{
    // No session, and one that builds in another holder.
    EXPECT_EQ (deleteSession (Sessions::folderOf ("abcdefabcdef"), false)["error"].toString(), "no such session");
    const auto busy = newSession();
    {
        // Stands for a build running elsewhere: the session's "work" lock is held while the
        // deletion is tried. It is confined to this block so that it does not outlast the check.
        FileLock held;
        ASSERT_TRUE (FileLock::acquire (held, Sessions::lockFile (busy, "work"), 0));
        const auto refused = deleteSession (busy, false);
        EXPECT_FALSE ((bool) refused["ok"]);
        EXPECT_EQ (refused["error"].toString(), "It is still building. Stop it first.");
        EXPECT_TRUE (Sessions::exists (busy));
    }

    // Only here: the folder goes to the trash, the account's draft stays.
    const int kept = service.addWorkingCopy ("", "Kept");
    const auto local = newSession ([kept] (auto& m) { m.setProperty ("serverDraft", kept); });
    const auto id = Sessions::idOf (local);
    const auto reply = deleteSession (local, true);
    EXPECT_TRUE ((bool) reply["ok"]);
    EXPECT_FALSE ((bool) reply["removedFromAccount"]);
    EXPECT_EQ (reply["deleted"].toString(), "");
    EXPECT_FALSE (local.exists());
    EXPECT_FALSE (Sessions::exists (local));
    // The folder keeps its session id as its name in the trash. juce::File expands the leading ~
    // to the user's home folder, and the rest is the trash location of Linux desktops.
    EXPECT_TRUE (juce::File ("~/.local/share/Trash/files").getChildFile (id).isDirectory());
    EXPECT_EQ (service.workingCopy (kept).number, kept);

    // A new draft without a plug-in: DELETE /api/drafts/<n>, "for good" after the service's answer.
    const auto draft = newSession ([kept] (auto& m) { m.setProperty ("serverDraft", kept); });
    const auto gone = deleteSession (draft, false);
    EXPECT_EQ (service.last ("/api/drafts/" + std::to_string (kept)).method, "DELETE");
    EXPECT_TRUE ((bool) gone["removedFromAccount"]);
    EXPECT_EQ (gone["deleted"].toString(), "for good");
    // Number 0 is how the service shows that it no longer has the working copy.
    EXPECT_EQ (service.workingCopy (kept).number, 0);
}

// A failed account side keeps the local deletion and says so; a 404 counts as gone.
TEST_F (AccountDrafts, AFailedAccountSideIsReportedNotHidden)
{
    struct Case
    {
        int status;  // 0: the connection is cut before an answer
        bool removed;
        const char* accountError;
    };
    // The cut connection and the 500 leave the draft on the account, so each needs its own text.
    // With 404 the draft is gone already, which is what was wanted, so the text stays empty.
    const Case cases[] = {
        { 0, false, "Could not connect: the changes stay on your account. Try again when you are online." },
        { 500, false, "The server answered 500: the changes stay on your account" },
        { 404, true, "" },
    };
    for (const auto& c : cases)
    {
        // Draft 12 is never added to the service: the answer for its path is set by hand in each
        // case.
        const auto folder = newSession ([] (auto& m) { m.setProperty ("serverDraft", 12); });
        if (c.status == 0)
            service.on ("DELETE", "/api/drafts/12", [] (const httplib::Request&, httplib::Response& res) {
                // Announces 2 bytes and then returns false without sending them, which makes
                // httplib drop the connection, so the client never gets a whole answer.
                res.set_content_provider (2, "application/json", [] (size_t, size_t, httplib::DataSink&) { return false; });
            });
        else
            service.answer ("DELETE", "/api/drafts/12", c.status, "{}");
        const auto reply = deleteSession (folder, false);
        // ok speaks for the local deletion and is true in all three cases; the account's side is
        // told only by removedFromAccount and accountError. The status is printed to show which
        // case failed.
        EXPECT_TRUE ((bool) reply["ok"]) << c.status;
        EXPECT_FALSE (folder.exists()) << c.status;
        EXPECT_EQ ((bool) reply["removedFromAccount"], c.removed) << c.status;
        EXPECT_EQ (reply["accountError"].toString(), c.accountError) << c.status;
    }
}

// Deletes three sessions of plug-ins that must survive: one without a working copy, one with a
// working copy, and one whose plug-in the core still takes for a draft.
TEST_F (AccountDrafts, APublishedPluginAlwaysStaysOnTheAccount)
{
    service.setPlugins (OutsideJson::parse (juce::String (R"([{"publicId":"p_live","handle":"dev","name":"Live","stage":"published"}])")));
    // Without this sync the core would not yet know p_live as the account's own plug-in, which the
    // deletions below rely on.
    syncOnce();
    ASSERT_TRUE (core->isOwnPlugin ("p_live"));

    // No active working copy: kept without a request.
    const auto plain = newSession ([] (auto& m) { m.setProperty ("plugin", "p_live"); m.setProperty ("kind", "edit"); });
    // Counted just before the deletion, so an equal count afterwards proves that the core decided
    // from what it had synced.
    const auto requests = service.requests().size();
    const auto kept = deleteSession (plain, false);
    EXPECT_EQ (kept["deleted"].toString(), "kept");
    EXPECT_TRUE ((bool) kept["kept"]);
    EXPECT_FALSE ((bool) kept["removedFromAccount"]);
    EXPECT_EQ (service.requests().size(), requests);

    // Its working copy goes, the plug-in stays.
    const int n = service.addWorkingCopy ("p_live", "Live");
    // Lets the core learn of the working copy just added; the deletion before it ran while there
    // was none.
    syncOnce();
    const auto edit = newSession ([] (auto& m) { m.setProperty ("plugin", "p_live"); m.setProperty ("kind", "edit"); });
    const auto reply = deleteSession (edit, false);
    EXPECT_EQ (reply["deleted"].toString(), "working copy");
    EXPECT_TRUE ((bool) reply["removedFromAccount"]);
    EXPECT_EQ (service.workingCopy (n).number, 0);

    // A new session of a plug-in published meanwhile: the draft step hears "not_draft".
    const auto made = newSession();
    // The sync below sees this plug-in as a draft. The 409 set afterwards plays a publication the
    // core has not heard of, so it still sends the deletion, limited by only=draft, and has to
    // turn the refusal into "kept".
    ASSERT_EQ (createDraft (made).status, 201);
    syncOnce();
    const auto plugin = Sessions::readMeta (made)["plugin"].toString().toStdString();
    service.answer ("DELETE", "/api/plugins/" + plugin, 409, R"({"code":"not_draft"})");
    const auto late = deleteSession (made, false);
    EXPECT_EQ (service.last ("/api/plugins/" + plugin).param ("only"), "draft");
    EXPECT_EQ (late["deleted"].toString(), "kept");
    EXPECT_TRUE ((bool) late["kept"]);
}

// The counterpart of the published case: the plug-in was never published, so deleting its session
// removes it together with its working copy.
TEST_F (AccountDrafts, AnUnpublishedDraftOfTheAccountGoesForGood)
{
    const auto folder = newSession();
    ASSERT_EQ (createDraft (folder).status, 201);
    syncOnce();
    const auto plugin = Sessions::readMeta (folder)["plugin"].toString();
    const auto reply = deleteSession (folder, false);
    EXPECT_EQ (reply["deleted"].toString(), "for good");
    EXPECT_TRUE ((bool) reply["removedFromAccount"]);
    // The core's own list is checked after a fresh sync, so the test sees the service's state and
    // not only the reply.
    syncOnce();
    EXPECT_FALSE (core->isOwnPlugin (plugin));
    EXPECT_TRUE (service.workingCopiesOf (plugin.toStdString()).empty());
}

TEST_F (AccountDrafts, AnEditOfAPublishedPluginGetsOneWorkingCopy)
{
    service.setPlugins (OutsideJson::parse (juce::String (R"([{"publicId":"p_live","handle":"dev","name":"Live","stage":"published"}])")));
    syncOnce();
    const auto posts = [this] { return service.requestsUnder ("/api/plugins/p_live/working-copies").size(); };

    const auto edit = newSession ([] (auto& m) { m.setProperty ("plugin", "p_live"); m.setProperty ("kind", "edit"); });
    core->createWorkingCopy (Sessions::idOf (edit));
    // createWorkingCopy takes no callback, so the test watches the meta until the draft number
    // appears.
    ASSERT_TRUE (waitFor ([&] { return (int) Sessions::readMeta (edit)["serverDraft"] > 0; }));
    const auto meta = Sessions::readMeta (edit);
    EXPECT_TRUE (meta["wc"].toString().startsWith ("w_"));
    ASSERT_EQ (service.workingCopiesOf ("p_live").size(), 1u);
    // The meta keeps two references to the same working copy: its number in serverDraft and its id
    // in wc.
    EXPECT_EQ ((int) meta["serverDraft"], service.workingCopiesOf ("p_live")[0]);
    // No sync was run since the creation, so the core must have entered the new working copy into
    // its state itself.
    EXPECT_EQ (core->syncState().workingCopies.count (meta["wc"].toString()), 1u);

    // Linked already, a new draft, or a plug-in not published: nothing is asked.
    core->createWorkingCopy (Sessions::idOf (edit));
    // Without kind "edit" the session counts as a new draft, even though it names a published
    // plug-in.
    core->createWorkingCopy (Sessions::idOf (newSession ([] (auto& m) { m.setProperty ("plugin", "p_live"); })));
    core->createWorkingCopy (Sessions::idOf (newSession ([] (auto& m) { m.setProperty ("plugin", "p_other"); m.setProperty ("kind", "edit"); })));
    (void) waitFor ([] { return false; }, 300);
    EXPECT_EQ (posts(), 1u);
}
