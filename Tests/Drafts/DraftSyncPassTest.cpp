// The draft syncer against the local service's working copies: an edit uploads with If-Match, every
// answer of the service (and hostile ones) gives its status, message and wait on a test clock, missing
// files are sent by SHA-256, conflicts settle by who made them, a lost answer (a cut connection, or a
// program killed right after its upload) is recognised as our own, an upload that hears nothing gives
// up after 40 s, a project changed while it is sent goes again, a 401 signs out, lock files keep two
// syncers apart, and the destructor ends a long upload at once.
#include "DraftSyncFixture.h"

#include "Drafts/DraftSyncer.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Packages/Package.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <csignal>
#include <set>
#include <thread>

using namespace DraftsTestKit;


// Runs in a child process, so that a test can kill a whole program in the middle of an upload. The
// line "posted" says just that the job is queued; the parent learns from the service when the
// snapshot has been stored.
ORVEK_TEST_ROLE (noteChangeAndHang)
{
    // argv: account id, session id. Notes the session's change on a syncer of its own, then waits to be killed.
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    DraftSyncer syncer;
    syncer.queueNoteChange (juce::String (argv.at (1)));
    std::printf ("posted\n");
    // Standard output to a pipe is buffered, so without the flush the parent's readLine would wait
    // for a line that never leaves this process.
    std::fflush (stdout);
    for (;;)
        juce::Thread::sleep (1000);
}

// Plays the second program that competes for one draft. It ends with "done" and exit code 0, which
// the parent checks to know that all its rounds went through.
ORVEK_TEST_ROLE (editAndSyncRounds)
{
    // argv: account id, session id, rounds. Each round edits the session and notes it on a syncer of its own.
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    DraftSyncer syncer;
    const auto id = juce::String (argv.at (1));
    for (int i = 0; i < std::stoi (argv.at (2)); ++i)
    {
        Sessions::folderOf (id).getChildFile ("dsp.cpp").replaceWithText ("// the other program, round " + juce::String (i));
        std::atomic<bool> done { false };
        syncer.queueNoteChange (id);
        // The marker job runs after the noted change, so each edit has had its turn before the
        // next round overwrites the same file.
        syncer.post ([&done] { done = true; });
        while (! done.load())
            juce::Thread::sleep (5);
    }
    std::printf ("done\n");
    std::fflush (stdout);
    return 0;
}

// Follows one draft through its normal life. A session that was never accepted sends If-Match 0,
// the accepted upload stores the new revision and the content's print in the meta, and that print
// decides whether a later change needs an upload at all.
TEST_F (DraftSync, AnEditUploadsOnceWithIfMatchAndSettlesSynced)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    noteChange (folder);

    const auto puts = snapshotPuts (number);
    ASSERT_EQ (puts.size(), 1u);
    EXPECT_EQ (puts[0].header ("If-Match"), "0");
    EXPECT_EQ (puts[0].header ("Content-Type"), "application/zip");
    EXPECT_EQ (puts[0].header ("Authorization"), "Bearer " + token);
    EXPECT_EQ (view (folder).state, "synced");
    EXPECT_EQ (view (folder).at, startTime);
    EXPECT_EQ ((int) meta (folder)["syncRev"], 1);
    EXPECT_EQ (meta (folder)["syncPrint"].toString(), syncPrintOf (folder, meta (folder)));
    // syncSent holds prints of uploads whose outcome is not known yet, so an accepted upload has
    // to clear it.
    EXPECT_FALSE (meta (folder).hasProperty ("syncSent"));

    // The service holds the snapshot's entries; its print is the one the writer gave.
    const auto stored = service.workingCopy (number);
    EXPECT_EQ (stored.rev, 1);
    EXPECT_EQ (stored.device, "orvek on " + thisDeviceLabel().toStdString());
    juce::MemoryBlock zip (stored.snapshot.data(), stored.snapshot.size());
    juce::MemoryBlock again;
    juce::String h, error;
    // Packing the unchanged folder again must give the same print as the stored zip, which shows
    // that the print depends on the content and not on the moment of packing.
    ASSERT_TRUE (buildSnapshot (folder, meta (folder), again, h, error));
    EXPECT_EQ (snapshotZipPrint (zip), h);

    // Nothing changed: no second upload. The next edit goes with If-Match 1.
    noteChange (folder);
    EXPECT_EQ (snapshotPuts (number).size(), 1u);
    put (folder.getChildFile ("dsp.cpp"), "// changed");
    noteChange (folder);
    ASSERT_EQ (snapshotPuts (number).size(), 2u);
    EXPECT_EQ (snapshotPuts (number)[1].header ("If-Match"), "1");
    EXPECT_EQ ((int) meta (folder)["syncRev"], 2);
    EXPECT_EQ (syncer->allEntries().size(), 1u);
}

// Unlike a noted change, the periodic pass holds an edit back until it has settled. The limit lies
// between the two clock steps: 3999 ms after the first pass is too early, 4100 ms is enough. A
// session without a serverDraft number gets no entry, not even an empty one.
TEST_F (DraftSync, ThePeriodicPassWaitsForTheSettleTimeAndALinkedSessionOnly)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    const auto unlinked = newSession();
    // The kick makes passes come in real time, while the settle time is measured on the test
    // clock, which has not moved yet.
    syncer->WorkerKick (100);
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return syncer->passCount() >= 1; }, 10000));
    settle();
    EXPECT_EQ (view (folder).state, "pending");
    EXPECT_TRUE (snapshotPuts (number).empty());
    EXPECT_EQ (view (unlinked).state, "");
    EXPECT_EQ (syncer->allEntries().count (Sessions::idOf (unlinked)), 0u);

    clock += 3999;
    const auto passes = syncer->passCount();
    // Waiting for another pass shows that the syncer looked again and still held back; without it
    // the empty list below could just mean that nothing had run.
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return syncer->passCount() > passes; }, 10000));
    settle();
    EXPECT_TRUE (snapshotPuts (number).empty());
    clock += 101;
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return view (folder).state == "synced"; }, 10000));
    EXPECT_EQ (snapshotPuts (number).size(), 1u);
}

// Each row is one answer to a snapshot upload and the entry it must leave behind. A row gets a
// session of its own, so the failure counts of earlier rows cannot lengthen its wait: every row
// that ends offline expects the first step, 16000.
TEST_F (DraftSync, EveryAnswerGivesItsStatusMessageAndWait)
{
    const juce::String long250 = juce::String::repeatedString ("x", 250);
    // Builds a list of 10000 entries, to show that a very long list of missing files ends in an
    // ordinary error with a wait.
    std::string tenThousand = "\"a\"";
    for (int i = 1; i < 10000; ++i)
        tenThousand += ",\"a\"";
    struct Case
    {
        int status;
        // retryAfter is the header's text. A usable number gives that many seconds plus 500 ms, so
        // 10 becomes 10500. Zero counts as 1 s (1500) and 900 is cut to 600 s (600500). Text, a
        // number in quotes and values far out of range fall back to 1500, and a body's retryAfter
        // of 30 counts when the header says -5.
        std::string body, retryAfter;
        const char* state;
        // The server's own error text if it is a string, cut to 200 characters, otherwise a fixed
        // sentence. An error of 42 or a body that is an array therefore gives the fixed one.
        juce::String message;
        juce::int64 wait;   // -1: no wait set
        // Whether the entry remembers the print of the refused content. That holds for refusals
        // about the content or the number of plugins, where sending the same thing again would not
        // help; the other answers leave it empty.
        bool failedPrint;
    };
    // The state depends on more than the status. A 503 with a wait of 10 s stays pending, but with
    // no wait or with 61 s it is an error for 300000 ms. A 403 or 409 is told apart by its code. A
    // 200 with a body of more than 70000 bytes counts as no answer, although it contains a
    // revision.
    const Case cases[] = {
        { 429, "{}", "0", "pending", "", 1500, false },
        { 429, "{}", "900", "pending", "", 600500, false },
        { 429, R"({"retryAfter":30})", "-5", "pending", "", 30500, false },
        { 429, "not json", "soon", "pending", "", 1500, false },
        { 429, R"({"retryAfter":"99"})", "", "pending", "", 1500, false },
        { 429, R"({"retryAfter":3e9})", "99999999999999", "pending", "", 1500, false },
        { 503, "{}", "10", "pending", "", 10500, false },
        { 503, "{}", "", "error", "stored plugins are not available right now", 300000, false },
        { 503, "{}", "61", "error", "stored plugins are not available right now", 300000, false },
        { 403, R"({"code":"drafts"})", "", "drafts", "You are trying 5 plugins. Keep one or delete one to build this one.", -1, true },
        { 403, R"({"code":"drafts","error":")" + long250.toStdString() + "\"}", "", "drafts", long250.substring (0, 200), -1, true },
        { 403, "{}", "", "error", "this computer's sign-in may not sync drafts: sign out and in again", 600000, false },
        { 413, R"({"error":"too big"})", "", "error", "too big", -1, true },
        { 422, "[1,2]", "", "error", "the server refused this plugin", -1, true },
        { 422, R"({"error":42})", "", "error", "the server refused this plugin", -1, true },
        { 404, "", "", "gone", "this plugin is not on your account any more", -1, false },
        { 409, R"({"code":"published"})", "", "published", "shared from another computer: what you send from here is a new version", -1, false },
        { 409, R"({"code":"renamed"})", "", "gone", "this plugin is not on your account any more", -1, false },
        { 424, R"({"code":"other"})", "", "offline", "", 16000, false },
        { 424, R"({"code":"missing","missing":"abc"})", "", "error", "the server asked for this draft's files in a way this app does not understand", 60000, false },
        { 424, R"({"code":"missing","missing":[")" + std::string (64, 'a') + "\"]}", "", "error", "not synced: the server asks for a file this computer does not have", 60000, false },
        { 424, R"({"code":"missing","missing":[)" + tenThousand + "]}", "", "error", "not synced: the server asks for a file this computer does not have", 60000, false },
        { 500, "{}", "", "offline", "", 16000, false },
        { 302, "", "", "offline", "", 16000, false },
        { 200, R"({"rev":5,"pad":")" + std::string (70000, 'x') + "\"}", "", "offline", "", 16000, false },
        { 409, R"({"code":"conflict","rev":7,"device":"orvek on Studio ","sameInstall":false,"snapshotAt":1700000000})", "", "conflict", "", -1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.status) + " " + c.body + " Retry-After " + c.retryAfter);
        int number = 0;
        const auto folder = linkedSession (&number);
        // One answer is replaced, for the next upload only, so the following row starts with a
        // service that behaves normally.
        service.failUploads (c.status, 1, c.body, c.retryAfter);
        noteChange (folder);
        EXPECT_EQ (snapshotPuts (number).size(), 1u);
        EXPECT_EQ (view (folder).state, c.state);
        EXPECT_EQ (view (folder).message, c.message);
        if (c.wait >= 0)
        {
            EXPECT_EQ (waitOf (folder), c.wait);
        }
        EXPECT_EQ (detail (folder).failedPrint.isNotEmpty(), c.failedPrint);
        // None of these answers may mark the content as synced, or the draft would never be sent
        // again.
        EXPECT_FALSE (meta (folder).hasProperty ("syncPrint"));
    }

    // The conflict's device, revision and time, in the entry and the meta.
    const auto all = syncer->allEntries();
    bool sawConflict = false;
    for (const auto& [id, v] : all)
        if (v.state == "conflict")
        {
            sawConflict = true;
            EXPECT_EQ (v.device, "Studio");
            EXPECT_EQ (v.rev, 7);
            // The service gives snapshotAt in seconds and the entry keeps milliseconds, so
            // 1700000000 becomes 1700000000000.
            EXPECT_EQ (v.at, 1700000000000);
            const auto c = Sessions::readMeta (Sessions::folderOf (id))["syncConflict"];
            EXPECT_EQ ((int) c["rev"], 7);
            EXPECT_EQ (c["device"].toString(), "Studio");
        }
    EXPECT_TRUE (sawConflict);
    // Entering "error" reports one usage error per session that entered it.
    EXPECT_EQ (errors.size(), 9);
    // The nine are the two 503 rows that give up, the 403 without a code, the 413, both 422 rows
    // and the three 424 rows whose missing list cannot be met. The states drafts, gone, published,
    // offline and conflict report nothing.
    EXPECT_EQ (errors[0], "sync_failed");
}

// A 200 means the content is stored even if its body is useless, so the print is recorded and the
// draft is synced. The revision changes only if the body gives a usable one.
TEST_F (DraftSync, AnAcceptedAnswerWithoutAUsableRevisionKeepsTheOldOne)
{
    // These sessions have no revision yet, so keeping the old one reads as 0. 3e9 does not fit an
    // int and is dropped, as is "7" in quotes, while -2e9 fits and is taken as it is.
    const std::pair<std::string, int> cases[] = {
        { R"({"rev":5})", 5 }, { "{}", 0 }, { R"({"rev":3e9})", 0 }, { R"({"rev":"7"})", 0 }, { "[7]", 0 }, { "", 0 }, { R"({"rev":-2e9})", -2000000000 },
    };
    for (const auto& [body, rev] : cases)
    {
        SCOPED_TRACE (body);
        const auto folder = linkedSession();
        service.failUploads (200, 1, body);
        noteChange (folder);
        EXPECT_EQ (view (folder).state, "synced");
        EXPECT_EQ ((int) meta (folder)["syncRev"], rev);
        EXPECT_EQ (meta (folder)["syncPrint"].toString(), syncPrintOf (folder, meta (folder)));
    }
}

// The first check gets the 413 and remembers the print of what was refused. The second finds the
// same print and sends nothing, and the edit changes the print and so lifts the block. The error
// is reported once, when the state is entered, not again by the second check.
TEST_F (DraftSync, RefusedContentIsNotSentAgainUntilItChanges)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    service.failUploads (413, 1, R"({"error":"too big"})");
    noteChange (folder);
    noteChange (folder);
    EXPECT_EQ (snapshotPuts (number).size(), 1u);
    EXPECT_EQ (view (folder).state, "error");
    put (folder.getChildFile ("dsp.cpp"), "// smaller");
    noteChange (folder);
    EXPECT_EQ (snapshotPuts (number).size(), 2u);
    EXPECT_EQ (view (folder).state, "synced");
    EXPECT_EQ (errors.size(), 1);
}

// A short 503 is taken as a busy moment, but only three times in a row. The clock is never moved
// here: a noted change goes out at once, whatever wait is set.
TEST_F (DraftSync, ABusyServiceIsWaitedForThreeTimesThenGivesUpForFiveMinutes)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    // Four answers: three that are waited for, 10 s plus 500 ms each, and the fourth that turns
    // the state into an error.
    service.failUploads (503, 4, "{}", "10");
    for (int i = 0; i < 3; ++i)
    {
        noteChange (folder);
        EXPECT_EQ (view (folder).state, "pending");
        EXPECT_EQ (waitOf (folder), 10500);
    }
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "error");
    EXPECT_EQ (view (folder).message, "stored plugins are not available right now");
    EXPECT_EQ (waitOf (folder), 300000);
    // Accepted at last: the counts start again.
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "synced");
    // Without this reset, the next short 503 would count as the fourth and end in an error at
    // once.
    EXPECT_EQ (detail (folder).busyCount, 0);
}

// The wait doubles with each upload that gets no answer, from 16000 to 256000. The next step would
// be 512000 and is cut to 300000, where it stays.
TEST_F (DraftSync, UploadsWithoutAnAnswerBackOffUpToFiveMinutes)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    // Every upload's connection is cut before its answer.
    service.on ("PUT", "/api/working-copies/[0-9]+/snapshot", [] (const httplib::Request&, httplib::Response& res) {
        // Ten bytes are promised and none are sent. Returning false makes the server drop the
        // connection, so the client sees the answer break off.
        res.set_content_provider (10, "application/json", [] (size_t, size_t, httplib::DataSink&) { return false; });
    });
    const juce::int64 waits[] = { 16000, 32000, 64000, 128000, 256000, 300000, 300000 };
    for (const auto expected : waits)
    {
        // The retry time holds back a periodic check; a noted change does not wait for it.
        noteChange (folder);
        EXPECT_EQ (view (folder).state, "offline");
        EXPECT_EQ (waitOf (folder), expected);
        clock += expected;
    }
    // Seven uploads failed, but the count stops at 6, where the wait has already reached its
    // longest.
    EXPECT_EQ (detail (folder).failCount, 6);
    EXPECT_EQ (snapshotPuts (number).size(), 7u);
}

// The service answers the first snapshot with the hashes it lacks, the syncer sends those files
// and then the snapshot again, which makes three requests. The second half lets the file upload
// itself fail, which must stop the sequence before the second snapshot.
TEST_F (DraftSync, MissingFilesAreSentBySha256WithTheirNameThenTheUploadAgain)
{
    AssetSyncOn assetSync;
    int number = 0;
    const auto folder = linkedSession (&number, true);
    juce::MemoryBlock wav;
    const auto sha = assetSha (folder, wav);

    noteChange (folder);
    EXPECT_EQ (view (folder).state, "synced");
    const auto all = service.requestsUnder ("/api/working-copies/" + std::to_string (number));
    ASSERT_EQ (all.size(), 3u);
    EXPECT_EQ (all[0].path, "/api/working-copies/" + std::to_string (number) + "/snapshot");
    EXPECT_EQ (all[1].method, "PUT");
    // The path names the content by its hash; the file's own name travels only as a parameter.
    EXPECT_EQ (all[1].path, "/api/working-copies/" + std::to_string (number) + "/assets/" + sha);
    EXPECT_EQ (all[1].param ("name"), "loop.wav");
    EXPECT_EQ (all[1].header ("Content-Type"), "application/octet-stream");
    EXPECT_EQ (all[1].body.size(), wav.getSize());
    EXPECT_EQ (all[2].path, all[0].path);
    EXPECT_EQ (service.workingCopy (number).assets.count (sha), 1u);

    // A file the service refuses, and one that changed on disk after it was listed.
    struct AssetCase
    {
        int status;
        std::string body, retryAfter;
        const char* state;
        juce::String message;
        juce::int64 wait;
    };
    // These answers are for the file upload, and its waits differ from the snapshot's: 1 s gives
    // 2000 here, and 900 s is cut to exactly 600000. A body that is not JSON gives a sentence
    // naming the file.
    const AssetCase cases[] = {
        { 413, R"({"error":"that file is too large"})", "", "error", "not synced: that file is too large", -1 },
        { 400, "oops", "", "error", "not synced: the server refused loop.wav", -1 },
        { 429, "{}", "1", "pending", "", 2000 },
        { 409, R"({"retryAfter":900})", "", "pending", "", 600000 },
        { 404, "{}", "", "gone", "this plugin is not on your account any more", -1 },
        { 500, "{}", "", "offline", "", 16000 },
        { 401, "{}", "", "signin", "sign in again to sync", -1 },  // last: it signs out
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.status) + " " + c.body);
        int n = 0;
        const auto f = linkedSession (&n, true);
        // The last argument aims the failure at the file upload, so the snapshot before it gets
        // its normal answer.
        service.failUploads (c.status, 1, c.body, c.retryAfter, true);
        noteChange (f);
        EXPECT_EQ (view (f).state, c.state);
        EXPECT_EQ (view (f).message, c.message);
        if (c.wait >= 0)
        {
            EXPECT_EQ (waitOf (f), c.wait);
        }
        // After a failed file the snapshot is not sent again, since the service would only ask for
        // the same file once more.
        EXPECT_EQ (snapshotPuts (n).size(), 1u);
    }
    // The 401 signed the account out here.
    EXPECT_TRUE (TestSupport::pumpUntil ([] { return Account::readAuth().token.isEmpty(); }, 10000));
}

// Here the file exists and is sent each time, unlike a hash this computer does not have, so each
// round looks like progress. The limit on rounds is what keeps the syncer from looping.
TEST_F (DraftSync, AServiceThatAsksForFilesAgainAndAgainIsWaitedForAfterThreeTransfers)
{
    AssetSyncOn assetSync;
    int number = 0;
    const auto folder = linkedSession (&number, true);
    // The service asks again and again: three transfers, then a wait of 15 s.
    juce::MemoryBlock wav;
    const auto sha = assetSha (folder, wav);
    service.failUploads (424, 4, R"({"code":"missing","missing":[")" + sha + "\"]}");
    noteChange (folder);
    // The first snapshot plus one after each of the three transfers makes four, and each of them
    // is answered with 424.
    EXPECT_EQ (snapshotPuts (number).size(), 4u);
    EXPECT_EQ (view (folder).state, "pending");
    EXPECT_EQ (waitOf (folder), 15000);
}

// The session still stands at revision 0 while the service is at 2, so If-Match 0 is refused. The
// content stored there is not something this computer sent, so the refusal becomes a conflict, and
// its revision is kept for the choice that follows.
TEST_F (DraftSync, AConflictFromAnotherComputerWaitsForTheChoiceAndMineUploadsOverIt)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    service.reviseWorkingCopy (number, "not a zip", "orvek on Studio", false);
    service.reviseWorkingCopy (number, "not a zip", "orvek on Studio", false);
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "conflict");
    EXPECT_EQ (view (folder).device, "Studio");
    EXPECT_EQ (view (folder).rev, 2);
    // It stays until the person chooses; further checks send nothing.
    noteChange (folder);
    EXPECT_EQ (snapshotPuts (number).size(), 1u);

    const auto id = Sessions::idOf (folder);
    // An unknown choice or session is answered with an error and uploads nothing: the snapshot
    // count below is 2, the refused one and the one for "mine".
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueResolveConflict (id, "sideways", r); })["error"].toString(), "unknown choice");
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueResolveConflict ("nosuchsessio", "mine", r); })["error"].toString(), "no such session");
    const auto mine = replyOf ([&] (auto r) { syncer->queueResolveConflict (id, "mine", r); });
    EXPECT_TRUE ((bool) mine["ok"]);
    const auto puts = snapshotPuts (number);
    ASSERT_EQ (puts.size(), 2u);
    // Choosing "mine" sends the local content against the conflict's revision 2 instead of the
    // session's own, so the service accepts it and moves to 3.
    EXPECT_EQ (puts[1].header ("If-Match"), "2");
    EXPECT_EQ (view (folder).state, "synced");
    EXPECT_EQ (service.workingCopy (number).rev, 3);
    EXPECT_FALSE (meta (folder).hasProperty ("syncConflict"));
}

// The last argument marks the revision as the connector's, which the syncer may try to take over
// by itself. "zip" is not a readable archive, so the attempt fails and has to clean up after
// itself.
TEST_F (DraftSync, AConnectorRevisionThatCannotBeTakenStaysAConflictWithNoCopyLeft)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    service.reviseWorkingCopy (number, "zip", "", true);
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "conflict");
    // Still the one session made above: a session left over from the failed attempt would be
    // counted here.
    EXPECT_EQ (Sessions::listAll().size(), 1u);
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueResolveConflict (Sessions::idOf (folder), "rebase", r); })["ok"], juce::var (false));
}

// In each case the service is at revision 1 while the session still believes 0, so the next upload
// is refused like a real conflict. Either the service says that the same install made the
// revision, or the stored zip's print is found in syncSent.
TEST_F (DraftSync, ALostAnswerIsSettledAsOurOwnNeverAsAConflict)
{
    // The service stored the snapshot, then cut the connection; or the program that sent it was
    // killed (SIGKILL) before it heard back, its lock going with it.
    for (const bool killed : { false, true })
        for (const bool sameInstallKnown : { true, false })
        {
            SCOPED_TRACE (std::string (killed ? "killed" : "cut") + (sameInstallKnown ? ", sameInstall" : ", zip print in syncSent"));
            service.tellSameInstall (sameInstallKnown);
            int number = 0;
            const auto folder = linkedSession (&number);
            if (killed)
            {
                // The service stores the snapshot but holds back its answer, which gives the
                // parent time to see revision 1 and kill the child before it hears anything.
                service.holdUploadAnswers (1);
                auto child = TestSupport::spawnRole ("noteChangeAndHang", { Account::currentId().toStdString(), Sessions::idOf (folder).toStdString() });
                ASSERT_EQ (child.readLine(), "posted");
                ASSERT_TRUE (TestSupport::pumpUntil ([&] { return service.workingCopy (number).rev == 1; }, 20000));
                child.kill();
                EXPECT_EQ (child.wait(), 128 + SIGKILL);
                EXPECT_FALSE (meta (folder).hasProperty ("syncPrint"));
            }
            else
            {
                service.loseUploadAnswers (1);
                noteChange (folder);
                EXPECT_EQ (view (folder).state, "offline");
                clock += 16000;
            }
            EXPECT_EQ (service.workingCopy (number).rev, 1);
            // The killed child never heard an answer, so this print must have been written before
            // the upload began. Recorded afterwards, it would be missing exactly when it is
            // needed.
            EXPECT_EQ (meta (folder)["syncSent"].size(), 1);

            noteChange (folder);
            EXPECT_EQ (view (folder).state, "synced");
            EXPECT_EQ (meta (folder)["syncPrint"].toString(), syncPrintOf (folder, meta (folder)));
            // With sameInstall the same content goes again at the service's revision; found in syncSent it
            // is taken as accepted and nothing more is sent.
            EXPECT_EQ ((int) meta (folder)["syncRev"], sameInstallKnown ? 2 : 1);
            // With sameInstall: the lost upload, the one refused for If-Match 0 and the one sent
            // against revision 1, which makes 3 and leaves revision 2. Otherwise only the first
            // two, and the revision stays 1.
            EXPECT_EQ (snapshotPuts (number).size(), sameInstallKnown ? 3u : 2u);
            EXPECT_FALSE (meta (folder).hasProperty ("syncConflict"));
        }
    // The answers held back for the killed children are still waiting in the service and are let
    // go here.
    service.releaseStalls();
}

// This test takes about 40 s of real time, because the upload's limit is measured by the real
// clock and not by the test clock.
TEST_F (DraftSync, AnUploadThatHearsNothingGivesUpAfter40SecondsAsOffline)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    service.on ("PUT", "/api/working-copies/[0-9]+/snapshot", [this] (const httplib::Request&, httplib::Response& res) {
        // Holds the answer for up to 120 s, well past the 40 s limit, so it is the syncer that
        // gives up and not the service that answers.
        service.waitReleased (120000);
        res.status = 500;
    });
    const auto started = juce::Time::getMillisecondCounterHiRes();
    syncer->queueNoteChange (Sessions::idOf (folder));
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return snapshotPuts (number).size() == 1; }, 20000));
    EXPECT_EQ (view (folder).state, "syncing");
    settle();
    const auto waited = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_GE (waited, 39500.0);
    // The lower bound allows for a slightly early timer. The upper one stays under the 60 s of
    // settle, so a slow run fails here with its measured time.
    EXPECT_LT (waited, 58000.0);
    EXPECT_EQ (view (folder).state, "offline");
    // The test clock did not move during the 40 s, so the full first step of 16000 is still ahead.
    EXPECT_EQ (waitOf (folder), 16000);
    EXPECT_FALSE (meta (folder).hasProperty ("syncPrint"));
    service.releaseStalls();
}

// Two sessions change while their first upload is under way, one with a sound file and one
// without, because the outcome differs: the first is asked for content that no longer exists, the
// second is accepted with what is by then old content.
TEST_F (DraftSync, AProjectChangedWhileItIsSentGoesAgainAndNothingHereIsChanged)
{
    AssetSyncOn assetSync;
    int withSound = 0, plain = 0;
    const auto folder = linkedSession (&withSound, true);
    const auto other = linkedSession (&plain);
    service.delayUploads (400);
    // Both change while their first upload waits for its answer.
    const auto changeWhileSent = [&] (const juce::File& f, int number) {
        syncer->queueNoteChange (Sessions::idOf (f));
        // The service counts the upload when it arrives and answers 400 ms later. Waiting for the
        // count puts the edit between packing and answer.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return service.workingCopy (number).uploads == 1; }, 20000));
        put (f.getChildFile ("dsp.cpp"), "// changed while it was sent");
        if (f.getChildFile ("assets/loop.wav").exists())
            putBytes (f.getChildFile ("assets/loop.wav"), makeWav (2000, 77));
        settle();
    };
    changeWhileSent (folder, withSound);
    changeWhileSent (other, plain);
    service.delayUploads (0);
    // Taken after the test's own edits, so the comparison at the end shows whether syncing itself
    // wrote to the project.
    const auto onDisk = tree (folder);
    const auto otherOnDisk = tree (other);

    // The service asked for the sound it was told of, which has changed since: nothing is sent for it.
    EXPECT_EQ (view (folder).state, "pending");
    EXPECT_EQ (waitOf (folder), 4000);
    EXPECT_TRUE (service.requestsUnder ("/api/working-copies/" + std::to_string (withSound) + "/assets").empty());
    // The other was accepted as it was packed; what changed since goes next time.
    EXPECT_EQ (view (other).state, "synced");
    // The stored print is that of the packed content, not of the files as they are now. If it were
    // taken from the disk after the answer, the later edit would look synced and never be sent.
    EXPECT_NE (meta (other)["syncPrint"].toString(), syncPrintOf (other, meta (other)));

    clock += 4000;
    for (const auto& [f, number] : { std::pair<juce::File, int> { folder, withSound }, { other, plain } })
    {
        noteChange (f);
        EXPECT_EQ (view (f).state, "synced");
        juce::MemoryBlock zip;
        juce::String h, error;
        ASSERT_TRUE (buildSnapshot (f, meta (f), zip, h, error));
        const auto stored = service.workingCopy (number);
        EXPECT_EQ (snapshotZipPrint (juce::MemoryBlock (stored.snapshot.data(), stored.snapshot.size())), h);
    }
    juce::MemoryBlock wav;
    EXPECT_EQ (service.workingCopy (withSound).assets.count (assetSha (folder, wav)), 1u);
    EXPECT_EQ (snapshotPuts (plain).size(), 2u);
    // The first upload was accepted as revision 1, so the second builds on it.
    EXPECT_EQ (snapshotPuts (plain)[1].header ("If-Match"), "1");
    EXPECT_EQ (tree (folder), onDisk);
    EXPECT_EQ (tree (other), otherOnDisk);
}

// Each failed upload leaves its print behind, since a 500 does not tell whether the snapshot was
// stored. Six different contents are sent and four prints remain, so the list in the meta cannot
// grow without end.
TEST_F (DraftSync, SyncSentKeepsFourDistinctPrints)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    for (int i = 0; i < 6; ++i)
    {
        put (folder.getChildFile ("dsp.cpp"), "// version " + juce::String (i));
        service.failUploads (500, 1, "{}");
        noteChange (folder);
        // Longer than the longest wait of 300000, so each round starts with its retry time passed.
        clock += 400000;
    }
    const auto sent = meta (folder)["syncSent"];
    ASSERT_EQ (sent.size(), 4);
    std::set<juce::String> prints;
    for (const auto& item : *sent.getArray())
        prints.insert (item["h"].toString());
    // Four entries could still repeat one print; the set shows that they do not.
    EXPECT_EQ (prints.size(), 4u);
}

// A refused token ends the sign-in for the whole account, not just for this draft. The count of
// sign-outs is there at once, but the stored token disappears a little later, which is why that is
// waited for.
TEST_F (DraftSync, A401SignsOutHereAsRefused)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    service.failUploads (401, 1, R"({"error":"unauthorized"})");
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "signin");
    EXPECT_EQ (view (folder).message, "sign in again to sync");
    EXPECT_EQ (syncer->signOuts(), 1);
    EXPECT_TRUE (TestSupport::pumpUntil ([] { return Account::readAuth().token.isEmpty(); }, 10000));
    EXPECT_EQ (Account::signedOutReason(), "refused");
    // Signed out, nothing more is sent and sync-now says so.
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueSyncNow (Sessions::idOf (folder), r); })["error"].toString(), "not on your account");
    EXPECT_EQ (snapshotPuts (number).size(), 1u);
}

// Sync-now reports on the upload it made itself, so the caller gets the revision that was stored,
// or a reason and no revision.
TEST_F (DraftSync, SyncNowAnswersTheStoredRevision)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    const auto answer = replyOf ([&] (auto r) { syncer->queueSyncNow (Sessions::idOf (folder), r); });
    EXPECT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ ((int) answer["rev"], 1);
    // A refusal: no rev, the reason.
    put (folder.getChildFile ("dsp.cpp"), "// other");
    service.failUploads (413, 1, "{}");
    // The 413 has no error text of its own, and the reply then carries a general sentence.
    EXPECT_EQ (replyOf ([&] (auto r) { syncer->queueSyncNow (Sessions::idOf (folder), r); })["error"].toString(),
               "the project could not be stored just now");
}

// While a build holds the session's work lock, its files may be half written, so the syncer packs
// nothing and leaves the draft pending. A separate process has to hold the lock, because record
// locks do not conflict within one process.
TEST_F (DraftSync, ABuildHoldingTheWorkLockKeepsTheDraftPending)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    const auto lockFile = Sessions::lockFile (folder, "work");
    // Python's open creates the lock file but not its folder, so the folder has to exist first.
    ASSERT_TRUE (FileUtil::createPrivateFolderPath (lockFile.getParentDirectory()));
    // Another process holds it (a POSIX record lock, which conflicts with ours).
    juce::ChildProcess holder;
    ASSERT_TRUE (holder.start (juce::StringArray { "python3", "-c",
        "import fcntl,sys,time\nf=open(sys.argv[1],'a')\nfcntl.lockf(f,fcntl.LOCK_EX)\nprint('held',flush=True)\ntime.sleep(30)",
        lockFile.getFullPathName() }));
    char buffer[8] = {};
    // Blocks until the four letters of "held" arrive, so the lock is certain to be taken before
    // the change is noted.
    ASSERT_EQ (holder.readProcessOutput (buffer, 4), 4);
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "pending");
    EXPECT_TRUE (snapshotPuts (number).empty());
    // The system releases a record lock when its process ends, so killing the holder is enough to
    // free the draft.
    holder.kill();
    holder.waitForProcessToFinish (5000);
    noteChange (folder);
    EXPECT_EQ (view (folder).state, "synced");
}

// Three syncers compete for one draft, two of them in this process. Both pairings matter, because
// a record lock keeps other programs out but not a second syncer in the same process.
TEST_F (DraftSync, TwoSyncersNeverUploadOneDraftAtOnce)
{
    // Another syncer of this process, and one of another program on the same account.
    int number = 0;
    const auto folder = linkedSession (&number);
    // Each upload stays open for 300 ms, long enough for an overlap to happen if the locks did not
    // prevent it.
    service.delayUploads (300);
    DraftSyncer other;
    auto program = TestSupport::spawnRole ("editAndSyncRounds", { Account::currentId().toStdString(), Sessions::idOf (folder).toStdString(), "4" });
    for (int i = 0; i < 3; ++i)
    {
        put (folder.getChildFile ("dsp.cpp"), "// round " + juce::String (i));
        other.queueNoteChange (Sessions::idOf (folder));
        syncer->queueNoteChange (Sessions::idOf (folder));
        settle();
        std::atomic<bool> done { false };
        // settle covers only the fixture's syncer, so the other one gets a marker of its own
        // before the next round.
        other.post ([&done] { done = true; });
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return done.load(); }, 30000));
    }
    EXPECT_EQ (program.readLine(), "done");
    EXPECT_EQ (program.wait(), 0);
    const auto copy = service.workingCopy (number);
    // The exact number depends on who comes first, since one upload can cover an edit that another
    // syncer was told of. Only the overlaps must be exactly 0.
    EXPECT_GE (copy.uploads, 3);
    EXPECT_EQ (copy.overlaps, 0);
}

// Destroying the syncer has to cut off a request that is waiting for its answer, not sit out the
// limit. The job queued behind it never runs, yet its caller still gets a reply.
TEST_F (DraftSync, TheDestructorEndsALongUploadAtOnceAndQueuedJobsAnswerStopped)
{
    // An asset file's upload (300 s allowed), then the snapshot's (40 s allowed), each stalled.
    AssetSyncOn assetSync;
    // Outside the loop, because the stalled handlers keep references to these flags and are not
    // released until the end of the test.
    std::atomic<bool> arrivals[2] = { false, false };
    for (const bool asset : { true, false })
    {
        SCOPED_TRACE (asset ? "asset upload" : "snapshot upload");
        // The first round destroyed the fixture's syncer, so the second needs a new one. It uses
        // the same hooks, which are still set.
        if (syncer == nullptr)
            syncer = std::make_unique<DraftSyncer>();
        int number = 0;
        const auto folder = linkedSession (&number, asset);
        auto& arrived = arrivals[asset ? 0 : 1];
        service.on ("PUT", asset ? "/api/working-copies/[0-9]+/assets/[0-9a-f]+" : "/api/working-copies/[0-9]+/snapshot",
                    [this, &arrived] (const httplib::Request&, httplib::Response& res) {
            arrived = true;
            service.waitReleased (300000);
            res.status = 500;
        });
        syncer->queueNoteChange (Sessions::idOf (folder));
        // Only once the handler has been entered is the upload really waiting; ending the syncer
        // sooner would test less.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return arrived.load(); }, 20000));
        juce::var queued;
        syncer->queueSyncNow (Sessions::idOf (folder), [&] (juce::var v) { queued = v; });
        const auto started = juce::Time::getMillisecondCounterHiRes();
        syncer.reset();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 1000.0);
        // The reply comes through the message loop and may arrive after the syncer is gone, so it
        // is pumped for while its variable is still alive.
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return queued.isObject(); }, 5000));
        EXPECT_EQ (queued["error"].toString(), "stopped");
    }
    service.releaseStalls();
}

// On a 429, sync-now waits out the given time before it tries again, here 10 s or a little more.
// The destructor has to wake that wait: ending within 1 s shows that it was not slept through.
TEST_F (DraftSync, TheDestructorWakesSyncNowFromItsWait)
{
    int number = 0;
    const auto folder = linkedSession (&number);
    // Two refusals, so that even a second attempt could not turn the answer into a success.
    service.failUploads (429, 2, "{}", "10");
    juce::var answer;
    syncer->queueSyncNow (Sessions::idOf (folder), [&] (juce::var v) { answer = v; });
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return snapshotPuts (number).size() == 1; }, 20000));
    // The request has been seen by the service, but its answer may still be on the way. The pause
    // gives the worker time to read it and begin its wait.
    juce::Thread::sleep (200);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    syncer.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 1000.0);
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return answer.isObject(); }, 5000));
    EXPECT_FALSE ((bool) answer["ok"]);
}

// The sign-in file is deleted behind the syncer's back, so it is the periodic pass that has to
// notice. The count of changes must rise as well, so that whoever watches it learns that the
// statuses are gone.
TEST_F (DraftSync, SignedOutThePassClearsEveryStatus)
{
    const auto folder = linkedSession();
    noteChange (folder);
    ASSERT_EQ (view (folder).state, "synced");
    Account::folder().getChildFile ("auth.json").deleteFile();
    const auto changes = syncer->changes();
    syncer->WorkerKick (100);
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return view (folder).state.isEmpty(); }, 10000));
    EXPECT_GT (syncer->changes(), changes);
    EXPECT_TRUE (syncer->allEntries().empty());
}

// Covers the small helpers without the service or a syncer. Labels are trimmed, lose the prefix
// "orvek on" however often it is repeated, and are cut to 60 characters.
TEST (DraftSyncParts, LabelsRepliesAndZipPrints)
{
    EXPECT_EQ (deviceLabel ("orvek on Studio "), "Studio");
    EXPECT_EQ (deviceLabel ("  orvek on orvek on X"), "X");
    EXPECT_EQ (deviceLabel (juce::String::repeatedString ("a", 80)).length(), 60);
    EXPECT_EQ (thisDeviceLabel(), thisDeviceLabel());
    EXPECT_FALSE (thisDeviceLabel().contains ("orvek on"));

    EXPECT_EQ (juce::JSON::toString (replyJson (true, {}), true), R"({"ok": true})");
    EXPECT_EQ (replyJson (false, "no")["error"].toString(), "no");

    // once: the first answer only, on the message thread; an unanswered reply says "stopped".
    juce::Array<juce::var> got;
    {
        auto r = once ([&] (juce::var v) { EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread()); got.add (v); });
        // Both answers come from another thread, while the callback checks that it runs on the
        // message thread. That is also why got needs no lock.
        std::thread ([r] { r (1); r (2); }).join();
    }
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return got.size() == 1; }, 5000));
    (void) TestSupport::pumpUntil ([] { return false; }, 100);
    // The pump just before gave a second answer 100 ms to arrive, so a count of 1 means that it
    // was dropped and not merely late.
    EXPECT_EQ (got.size(), 1);
    EXPECT_EQ ((int) got[0], 1);
    {
        // This one goes out of scope without an answer, and losing its last copy is what sends
        // "stopped". A caller is therefore never left waiting.
        auto r = once ([&] (juce::var v) { got.add (v); });
    }
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return got.size() == 2; }, 5000));
    EXPECT_EQ (got[1]["error"].toString(), "stopped");

    // Zip prints: hostile zips give nothing.
    EXPECT_EQ (snapshotZipPrint (juce::MemoryBlock ("not a zip", 9)), "");
    juce::ZipFile::Builder big;
    // A valid archive, but its one entry of 600000 bytes is more than the reader accepts. Only the
    // size matters: the block's bytes are not set. The builder takes ownership of the stream.
    big.addEntry (new juce::MemoryInputStream (juce::MemoryBlock (600000), true), 0, "files/big.bin", juce::Time());
    juce::MemoryOutputStream out;
    ASSERT_TRUE (big.writeToStream (out, nullptr));
    EXPECT_EQ (snapshotZipPrint (out.getMemoryBlock()), "");
}

// With only original.orvek in the folder there is no built package, so the result is void. Once
// edited.orvek is there, its manifest becomes the base, reduced to a few keys.
TEST (DraftSyncParts, TheBaseOfFineTuneEditsComesFromTheNewestBuiltPackageNeverTheOriginal)
{
    freshAccount();
    const auto folder = newSession();
    putBytes (folder.getChildFile ("original.orvek"), toneFilterBytes());
    EXPECT_TRUE (newestBuiltManifest (folder).isVoid());

    const auto built = putBytes (folder.getChildFile ("edited.orvek"), analogPolyBytes());
    // A minute ahead, so that it is clearly the newest file, however coarse the file system's
    // times are.
    built.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1));
    std::shared_ptr<const Package> package;
    const auto manifest = newestBuiltManifest (folder, &package);
    ASSERT_TRUE (manifest.isObject());
    EXPECT_NE (package, nullptr);

    writeBaseEdits (folder, manifest);
    const auto base = OutsideJson::parse (folder.getChildFile (".orvek-base.json").loadFileAsString());
    ASSERT_TRUE (base.isObject());
    EXPECT_EQ (base["name"], manifest["name"]);
    juce::StringArray keys;
    for (const auto& p : base.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    for (const auto& key : keys)
        EXPECT_TRUE (juce::StringArray ({ "name", "uiedit", "layout", "params" }).contains (key)) << key;
    // The base is written under a temporary name first, and nothing of that may remain.
    EXPECT_FALSE (folder.getChildFile (".orvek-base.json.tmp").exists());

    // Not an object, or a package the reader refuses: nothing changes.
    const auto before = folder.getChildFile (".orvek-base.json").loadFileAsString();
    writeBaseEdits (folder, OutsideJson::parse (juce::String ("[1]")));
    writeBaseEdits (folder, {});
    EXPECT_EQ (folder.getChildFile (".orvek-base.json").loadFileAsString(), before);
    put (folder.getChildFile ("broken.orvek"), "not a zip").setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (2));
    // The broken file is now the newest by a minute. The search does not fall back to the older
    // edited.orvek, so an unreadable newest package gives no base at all.
    EXPECT_TRUE (newestBuiltManifest (folder).isVoid());
}
