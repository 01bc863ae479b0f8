// What a publish job makes of the service's upload answers (hostile ones included), the upload's query,
// the renumbering of its package copy and the released sha.
#include "Account/PublishJobAnswers.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"
#include "Support/TestSupport.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <gtest/gtest.h>

using PublishJobAnswers::Next;

namespace
{
// The body is stored as raw UTF-8 bytes without a terminating zero, because getNumBytesAsUTF8
// leaves the terminator out of its count.
Net::Result answer (int status, const juce::String& body)
{
    Net::Result r;
    r.status = status;
    r.body = juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8());
    return r;
}

// A job in the middle of its first upload. With attempts at 1 a failed try backs off by the
// shortest step of 20 s, and inFlight starts true so that a test can see an answer clear it.
PublishJob aJob()
{
    PublishJob job;
    job.id = "jabcdef1234567890abcdef12";
    job.attempts = 1;
    job.inFlight = true;
    return job;
}
}

// Each row hands one status and body to a fresh job and checks both sides of the result: the
// returned outcome and the fields changed on the job itself.
TEST (PublishJobAnswers, UploadAnswersMoveTheJob)
{
    // Longer than both cuts tested below: an error text is cut to 300 characters and a code to 40.
    const auto long5000 = juce::String::repeatedString ("e", 5000);
    struct Case
    {
        const char* what;
        int status;
        juce::String body;
        Next next;
        const char* state;
        juce::String error;
        // In milliseconds, added to the fixed clock of 1000 in the loop: 20000 gives a nextTry of
        // 21000.
        double wait;   // next try after now; 0: none
        // Optional extra checks. A row with {} holds an empty function, which tests as false and
        // is skipped.
        std::function<void (const PublishJob&, const PublishJobAnswers::UploadOutcome&)> check;
    };
    // The body matters as much as the status. A 200 or 202 whose job object has no usable id is
    // tried again after 15 s, while a 200 without any job is refused. No answer, 429 and 5xx wait
    // for the back-off, and other statuses refuse the job, except a 409 with code "version", which
    // asks for a renumbering.
    const Case cases[] = {
        { "accepted", 202, R"({"job":{"id":"abc","plugin":"p1","state":"queued"},"kind":"look"})", Next::sent, "sent", "", 0,
          [] (const PublishJob& j, const PublishJobAnswers::UploadOutcome& o) {
              EXPECT_EQ (j.serverId, "abc");
              EXPECT_EQ (j.plugin, "p1");
              // The kind stands beside the job object in the body, not inside it. An unknown kind
              // such as "other" leaves the job's value as it was.
              EXPECT_EQ (j.rkind, "look");
              EXPECT_EQ (o.serverJob["state"].toString(), "queued");
          } },
        { "kind other", 202, R"({"kind":"other","job":{"id":"abc"}})", Next::sent, "sent", "", 0,
          [] (const PublishJob& j, const PublishJobAnswers::UploadOutcome&) { EXPECT_EQ (j.rkind, "sound"); } },
        { "job without an id", 202, R"({"job":{"state":"queued"}})", Next::offline, "offline", "", 15000, {} },
        { "job with a bad id", 200, R"({"job":{"id":"../x"}})", Next::offline, "offline", "", 15000, {} },
        { "no answer", -1, "", Next::offline, "offline", "You're offline. This is sent when you are back.", 20000, {} },
        { "503 with its error", 503, R"({"error":"x"})", Next::offline, "offline", "x", 20000, {} },
        { "429 without a body", 429, "", Next::offline, "offline", "The server is busy: it is sent again in a moment", 20000, {} },
        { "500 with a long error", 500, "{\"error\":\"" + long5000 + "\"}", Next::offline, "offline", juce::String::repeatedString ("e", 300), 20000, {} },
        { "version", 409, R"({"code":"version","expected":"1.0.12"})", Next::restamp, "uploading", "", 0,
          [] (const PublishJob&, const PublishJobAnswers::UploadOutcome& o) { EXPECT_EQ (o.expected, "1.0.12"); } },
        { "other conflict", 409, R"({"code":"name"})", Next::refused, "refused", "It was not accepted (409)", 0, {} },
        { "401", 401, R"({"error":"unauthorized","code":"auth"})", Next::refused, "refused", "sign in again (the key was revoked)", 0, {} },
        { "200 without a job", 200, R"({"ok":true})", Next::refused, "refused", "It was not accepted (200)", 0, {} },
        { "422 with its words", 422, "{\"error\":\"It clips.\",\"code\":\"" + long5000 + "\"}", Next::refused, "refused", "It clips.", 0,
          [] (const PublishJob& j, const PublishJobAnswers::UploadOutcome&) { EXPECT_EQ (j.code.length(), 40); } },
        { "not JSON", 400, "<html>", Next::refused, "refused", "It was not accepted (400)", 0, {} },
    };
    for (const auto& c : cases)
    {
        auto job = aJob();
        // Set before the answer so that the row with an unknown kind can show that the old value
        // survives.
        job.rkind = "sound";
        const auto outcome = PublishJobAnswers::takeUploadAnswer (job, answer (c.status, c.body), 1000.0);
        EXPECT_EQ ((int) outcome.next, (int) c.next) << c.what;
        EXPECT_EQ (job.state, c.state) << c.what;
        EXPECT_EQ (job.error, c.error) << c.what;
        // A wait of 0 means that nextTry itself is 0, not "now plus nothing", so sent, restamped
        // and refused jobs have no retry time left over.
        EXPECT_EQ (job.nextTry, c.wait == 0 ? 0.0 : 1000.0 + c.wait) << c.what;
        // Whatever the answer, the try is finished. A flag left set would make the job look as if
        // it were still uploading.
        EXPECT_FALSE (job.inFlight) << c.what;
        if (c.check)
            c.check (job, outcome);
    }

    // The back-off doubles from 20 s and stops at 300 s; a restamped job's version answer is a refusal.
    for (const auto& [attempts, wait] : std::vector<std::pair<int, double>> { { 2, 40000 }, { 4, 160000 }, { 5, 300000 }, { 9, 300000 } })
    {
        auto job = aJob();
        // The count already includes the try being answered: the wait is 20 s doubled attempts - 1
        // times, so 2 gives 40 s, 4 gives 160 s, and 5 would give 320 s but is held at 300 s.
        job.attempts = attempts;
        // With the clock at 0, nextTry equals the wait itself.
        PublishJobAnswers::takeUploadAnswer (job, answer (-1, ""), 0);
        EXPECT_EQ (job.nextTry, wait) << attempts;
    }
    auto restamped = aJob();
    // This flag is the only difference from the "version" row above. It keeps a job from going
    // round in renumbering and conflict without end.
    restamped.restamped = true;
    EXPECT_EQ ((int) PublishJobAnswers::takeUploadAnswer (restamped, answer (409, R"({"code":"version","expected":"1.0.12"})"), 0).next,
               (int) Next::refused);
    EXPECT_EQ (restamped.error, "It was not accepted (409)");
}

TEST (PublishJobAnswers, TheUploadQueryAndKey)
{
    auto job = aJob();
    // A job with nothing set sends no parameters at all, not empty ones.
    EXPECT_EQ (PublishJobAnswers::uploadQuery (job), "");
    // The older number is used only while the job has no public id.
    job.legacyPluginNum = 77;
    EXPECT_EQ (PublishJobAnswers::uploadQuery (job), "plugin=77");
    // With a public id the older number is left out: "plugin=" comes once.
    job.plugin = "tone-filter";
    // "keep" adds nothing to the query; a different choice such as "link" below is written out.
    job.visibility = "keep";
    // Tags travel as one parameter joined by commas, and the comma is escaped as %2C.
    job.tags = { "warm", "lo-fi" };
    // The outer blanks are trimmed. The & has to become %26, since a bare one would end the notes
    // and start another parameter; parentheses stay as they are.
    job.notes = "  Less hiss & more (air)  ";
    job.fixes = true;
    EXPECT_EQ (PublishJobAnswers::uploadQuery (job), "plugin=tone-filter&tags=warm%2Clo-fi&notes=Less%20hiss%20%26%20more%20(air)&fixes=1");
    job.sourceRevision = 4;
    job.visibility = "link";
    // Notes of blanks only are empty after trimming, so the parameter is dropped.
    job.notes = "   ";
    job.tags.clear();
    job.fixes = false;
    // Compared as a whole string, so the order of the parameters is fixed too: source_rev comes
    // straight after plugin, ahead of visibility.
    EXPECT_EQ (PublishJobAnswers::uploadQuery (job), "plugin=tone-filter&source_rev=4&visibility=link");
    // One character of two UTF-8 bytes: each byte is escaped by itself, giving %C3%A9.
    job.notes = juce::String::fromUTF8 ("\xc3\xa9");
    EXPECT_TRUE (PublishJobAnswers::uploadQuery (job).endsWith ("notes=%C3%A9"));

    // The key is the job's id, so repeated tries of the same upload carry the same key. The line
    // brings its own line end, as a header line needs.
    EXPECT_EQ (PublishJobAnswers::uploadHeader (job), "Idempotency-Key: jabcdef1234567890abcdef12\r\n");
    // A renumbered package has other bytes than the first upload, so it gets a key of its own: the
    // id followed by "v".
    job.restamped = true;
    EXPECT_EQ (PublishJobAnswers::uploadHeader (job), "Idempotency-Key: jabcdef1234567890abcdef12v\r\n");
}

TEST (PublishJobAnswers, RenumberingReplacesTheCopyOnlyWithAGoodVersion)
{
    const auto folder = TestSupport::makeTempDir ("restamp");
    const auto copy = folder.getChildFile ("Jobs/jabcdef1234567890abcdef12.orvek");
    // The folder has to exist before the copy is written. It holds nothing but that copy, which
    // the file count at the end relies on.
    ASSERT_TRUE (copy.getParentDirectory().createDirectory());
    const juce::MemoryBlock original (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    ASSERT_TRUE (copy.replaceWithData (original.getData(), original.getSize()));

    // Too few parts, too many, a part of four digits at either end, a letter, nothing at all and
    // an empty part in the middle. An expected version comes from the service, so it is checked
    // before the copy is touched.
    for (const auto* bad : { "1.2", "1.2.3.4", "1.2.3456", "1.0.x", "", "1..2", "0001.0.0" })
    {
        auto job = aJob();
        job.version = "1.0.0";
        EXPECT_TRUE (PublishJobAnswers::restampPackage (job, copy, bad).isEmpty()) << bad;
        EXPECT_EQ (job.version, "1.0.0");
    }
    // Read once after all the bad versions: none of them may have changed a single byte of the
    // copy.
    juce::MemoryBlock still;
    ASSERT_TRUE (copy.loadFileAsData (still));
    EXPECT_EQ (still, original);

    auto job = aJob();
    // The new package bytes are the return value, and an empty block means that nothing was
    // renumbered.
    const auto bytes = PublishJobAnswers::restampPackage (job, copy, "10.0.1");
    ASSERT_FALSE (bytes.isEmpty());
    EXPECT_EQ (job.version, "10.0.1");
    // The hash has to follow the new bytes, since the one taken before the renumbering no longer
    // describes the package.
    EXPECT_EQ (job.hash, Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
    juce::String error;
    // Reads the file on disk, not the returned block, to show that the copy was replaced too and
    // is still a valid package.
    const auto reread = PackageReader::readPackage (TestSupport::readBinary (copy), error);
    ASSERT_NE (reread, nullptr) << error;
    EXPECT_EQ (reread->version, "10.0.1");
    EXPECT_EQ (copy.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"), 1);  // no temporary left

    // A missing copy renumbers nothing.
    auto gone = aJob();
    // The version is a good one here, so only the missing file can explain the empty answer.
    EXPECT_TRUE (PublishJobAnswers::restampPackage (gone, folder.getChildFile ("Jobs/none.orvek"), "1.0.12").isEmpty());
}

TEST (PublishJobAnswers, TheReleasedShaIsTheServicesOnlyWhenItIsOne)
{
    auto job = aJob();
    job.hash = juce::String::repeatedString ("a", 64);
    const auto other = juce::String::repeatedString ("b", 64);
    EXPECT_EQ (PublishJobAnswers::releasedHash (job, juce::JSON::parse ("{\"hash\":\"" + other + "\"}")), other);
    // The first two have the right length but wrong letters: upper case and non-hex. The others
    // are too short, a number, and no object at all. Each falls back to the job's own hash.
    for (const auto& bad : { juce::String ("{\"hash\":\"") + juce::String::repeatedString ("B", 64) + "\"}",
                             juce::String ("{\"hash\":\"") + juce::String::repeatedString ("z", 64) + "\"}",
                             juce::String ("{\"hash\":\"abc\"}"), juce::String ("{\"hash\":64}"), juce::String ("[]") })
        EXPECT_EQ (PublishJobAnswers::releasedHash (job, juce::JSON::parse (bad)), job.hash) << bad;
}

TEST (PublishJobAnswers, PollAnswersOpenJobsAndThePagesList)
{
    auto job = aJob();
    job.state = "sent";
    job.serverId = "pj1";
    EXPECT_EQ (PublishJobAnswers::takePollAnswer (job, answer (200, R"({"job":{"id":"pj1","state":"checking"}})"))["state"].toString(), "checking");
    // A failed poll, like the malformed body after it, yields a void value and says nothing about
    // the job, which stays "sent" and can be asked about again.
    EXPECT_TRUE (PublishJobAnswers::takePollAnswer (job, answer (500, "{}")).isVoid());
    EXPECT_TRUE (PublishJobAnswers::takePollAnswer (job, answer (200, R"({"job":"pj1"})")).isVoid());
    EXPECT_EQ (job.state, "sent");
    // A 404 is different: the service no longer knows the job, so it ends here as refused with the
    // code "gone".
    EXPECT_TRUE (PublishJobAnswers::takePollAnswer (job, answer (404, "")).isVoid());
    EXPECT_EQ (job.state, "refused");
    EXPECT_EQ (job.code, "gone");
    EXPECT_EQ (job.error, "This share is gone from your account (it may have been deleted)");

    // A job counts as open only for the account it was made under; the row with "|other" differs
    // in nothing else.
    const juce::String key ("http://127.0.0.1:1|dev");
    struct Case { const char* state; const char* serverState; const char* submission; const char* account; bool open; const char* shown; };
    // "sent" shows the service's state, with "checking" for both no state and "queued". A rejected
    // job is closed, while a "done" one stays open as long as its submission is pending.
    const Case cases[] = {
        { "uploading", "", "", "http://127.0.0.1:1|dev", true, "uploading" },
        { "offline", "", "", "http://127.0.0.1:1|dev", true, "offline" },
        { "offline", "", "", "http://127.0.0.1:1|other", false, "offline" },
        { "sent", "", "", "http://127.0.0.1:1|dev", true, "checking" },
        { "sent", "queued", "", "http://127.0.0.1:1|dev", true, "checking" },
        { "sent", "published", "", "http://127.0.0.1:1|dev", true, "published" },
        { "sent", "rejected", "", "http://127.0.0.1:1|dev", false, "rejected" },
        { "done", "published", "pending", "http://127.0.0.1:1|dev", true, "published" },
        { "done", "published", "ok", "http://127.0.0.1:1|dev", false, "published" },
        { "refused", "", "", "http://127.0.0.1:1|dev", false, "refused" },
    };
    // Carries a page of its own, which differs from the one in the job's result, so the checks can
    // tell which of the two was used.
    const auto entry = juce::JSON::parse (R"({"publicId":"p1","page":"http://h/u/dev/p1","sharing":{"shareLink":"http://h/l/p1"}})");
    for (const auto& c : cases)
    {
        auto j = aJob();
        j.state = c.state;
        j.account = c.account;
        // An empty string leaves the submission unset, as for a job that was never submitted.
        if (*c.submission != 0)
            j.submission = juce::JSON::parse (juce::String ("{\"state\":\"") + c.submission + "\"}");
        const auto serverJob = *c.serverState == 0 ? juce::var()
                                                   : juce::JSON::parse (juce::String ("{\"state\":\"") + c.serverState
                                                                        + "\",\"result\":{\"page\":\"http://h/r\"}}");
        EXPECT_EQ (PublishJobAnswers::isOpen (j, serverJob, key), c.open) << c.state << " " << c.serverState;
        const auto shown = PublishJobAnswers::forPage (j, serverJob, entry);
        EXPECT_EQ (shown["state"].toString(), c.shown) << c.state << " " << c.serverState;
        // The share link comes from the account's entry and is given for published jobs only.
        EXPECT_EQ (shown["link"].toString(), juce::String (c.shown) == "published" ? "http://h/l/p1" : "") << c.state;
        if (juce::String (c.shown) == "published")
        {
            // The page in the service's result wins over the one in the entry.
            EXPECT_EQ (shown["page"].toString(), "http://h/r");
        }
    }

    auto old = aJob();
    old.state = "refused";
    // Created at 0, so the time passed in is the job's age: 604800000 ms is seven days, and the
    // job has to be older than that, not just as old.
    old.created = 0;
    EXPECT_TRUE (PublishJobAnswers::forgottenAtLoad (old, 604800001.0));
    EXPECT_FALSE (PublishJobAnswers::forgottenAtLoad (old, 604800000.0));
    // An unsent job is kept however old it is; 1e13 ms is more than 300 years.
    old.state = "offline";
    EXPECT_FALSE (PublishJobAnswers::forgottenAtLoad (old, 1e13));
}
