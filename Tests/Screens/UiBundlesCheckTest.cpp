// The screen update check against the local service: the verdicts, the download's rules, the
// install, revocations and the app update announcement; and the choice of a window's screen.
#include "Screens/ScreenTestKit.h"
#include "Foundation/LogLines.h"

#include <csignal>
#include <thread>

using namespace ScreenTestKit;

namespace
{
// Fixture for the check tests: Store empties the folder around each test, server answers over
// loopback HTTP, and bundles puts the offers, downloads and revocations on it. The options of a
// check hold pointers to k and busy, so both live as members for as long as the test runs.
struct Check : Store
{
    LocalService::Server server;
    LocalService::ScreenBundles bundles { signer() };
    UiBundles::KeyList k = keys();
    std::atomic<bool> busy { false };

    void SetUp() override
    {
        // Overriding SetUp replaces the one in Store, so it has to be called by hand; without it a
        // test would start on whatever an earlier run left in the folder.
        Store::SetUp();
        bundles.serveOn (server);
        signer().trust();   // the revocations' signing key
    }

    // Runs one complete check and gives back its verdict code. An empty base means the fixture's
    // own server, which speaks plain HTTP and is therefore refused unless allowLoopbackHttp is
    // set.
    juce::String check (const juce::String& base = {})
    {
        UiBundles::CheckOptions options;
        options.allowLoopbackHttp = true;
        options.keys = &k;
        options.busy = &busy;
        return UiBundles::checkScreenUpdate (base.isNotEmpty() ? base : juce::String (server.baseUrl()), {}, nullptr, options);
    }

    // Builds a signed two-file bundle. The colour changes the content under an unchanged version
    // number, which gives a different hash for tests of the pin and of files kept side by side.
    juce::MemoryBlock bundleWith (const juce::String& version, const char* colour = "#123456")
    {
        return bundles.bundle (version, { { "app.css", blockOf (std::string ("body{color:") + colour + "}\n") },
                                          { "screen.json", blockOf ("{\"ready\": true}") } });
    }

    // The download route answers with this handler instead.
    void answerDownload (LocalService::Handler handler) { server.on ("GET", "/ui-bundle/.*", std::move (handler)); }
};

// Names directly inside dir, hidden ones such as .lock included, links not followed. They are
// sorted because the order of a directory listing is not fixed, so the result can be compared as a
// whole.
juce::StringArray namesIn (const juce::File& dir)
{
    juce::StringArray names;
    for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}
}

TEST_F (Check, AcceptedThenHeldWithoutASecondDownload)
{
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    // The counter may already stand above zero from earlier installs in this process, so the test
    // compares against this starting value.
    const int before = UiBundles::acceptedCount();
    EXPECT_EQ (check(), "accepted");
    EXPECT_EQ (UiBundles::acceptedCount(), before + 1);
    EXPECT_EQ (namesIn (UiBundles::folder().getChildFile ("0.3.0")), juce::StringArray ({ "app.css", "bundle.json", "bundle.sig", "screen.json" }));
    const auto s = UiBundles::readState();
    EXPECT_EQ (s.highest, "0.3.0");
    EXPECT_EQ (s.active, "0.3.0");
    EXPECT_EQ (s.pinnedUi, "0.3.0");
    EXPECT_EQ (s.highestSha.length(), 64);
    EXPECT_GT (s.lastCheck, 0);
    EXPECT_FALSE (busy.load());
    // The question carries the app version, the bridge number and a bucket worked out from the
    // stored rollout id. It must not carry an Authorization header.
    const auto question = server.last ("/api/ui");
    EXPECT_EQ (question.param ("app"), "0.4.1");
    EXPECT_EQ (question.param ("bridge"), "31");
    EXPECT_EQ (question.param ("bucket"), std::to_string (UiBundles::rolloutBucket (UiBundles::rolloutId())));
    EXPECT_FALSE (question.hasHeader ("Authorization"));

    // The same offer again matches what is already installed, so the verdict is held, the download
    // count stays at 1 and nothing is counted as accepted a second time.
    EXPECT_EQ (check(), "held");
    EXPECT_EQ (bundles.downloads(), 1);
    EXPECT_EQ (UiBundles::acceptedCount(), before + 1);
    // The protocol question follows every verdict.
    EXPECT_EQ (server.requestsUnder ("/api/protocol").size(), 2u);
}

TEST_F (Check, VerdictsWithoutADownload)
{
    bundles.offer ("0.3.1", bundleWith ("0.3.1"));
    ASSERT_EQ (check(), "accepted");
    // An empty folder is enough here: it is neither the highest nor the active version, which
    // makes it a candidate for the clean-up checked further down.
    ASSERT_TRUE (UiBundles::folder().getChildFile ("0.3.0").createDirectory().wasOk());   // an old one, unused

    bundles.offer ("0.2.21", bundleWith ("0.2.21"));
    EXPECT_EQ (check(), "not_newer");
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    EXPECT_EQ (check(), "not_newer");   // older than highest
    // An older offer takes the active update out of use but keeps the record of the highest
    // version, so 0.3.1 still decides what counts as newer.
    EXPECT_EQ (UiBundles::readState().active, "");
    EXPECT_EQ (UiBundles::readState().highest, "0.3.1");

    // 0.3.2 is above the highest version 0.3.1, so the offer passes the age test and it is the bad
    // mark that stops it.
    UiBundles::markBad ("0.3.2");
    bundles.offer ("0.3.2", bundleWith ("0.3.2"));
    EXPECT_EQ (check(), "marked_bad");

    bundles.offerNone();
    EXPECT_EQ (check(), "none");
    EXPECT_FALSE (UiBundles::folder().getChildFile ("0.3.0").exists());   // cleaned up
    EXPECT_TRUE (UiBundles::folder().getChildFile ("0.3.1").exists());    // still highest
    EXPECT_EQ (bundles.downloads(), 1);

    // Four answers that hold no usable version: a number instead of text, a version of two parts,
    // an array, and text that is not JSON. Each must leave the time of the last check alone, so a
    // broken answer does not pass for a completed check.
    const juce::String answers[] = { R"({"ui":5})", R"({"ui":"0.3"})", "[]", "not json" };
    for (const auto& a : answers)
    {
        server.answer ("GET", "/api/ui", 200, a.toStdString());
        const auto last = UiBundles::readState().lastCheck;
        EXPECT_EQ (check(), "no_answer") << a;
        EXPECT_EQ (UiBundles::readState().lastCheck, last);
    }
}

TEST_F (Check, OriginsThatMayNotBeAskedAndAServiceThatIsDown)
{
    // Plain HTTP to a host that is not loopback, an HTTPS address with a path, another scheme, and
    // no scheme at all. The loopback allowance is on for these, so it does not excuse them.
    for (auto* base : { "http://example.com", "https://127.0.0.1:1/api", "ftp://127.0.0.1", "127.0.0.1" })
        EXPECT_EQ (check (base), "origin") << base;
    EXPECT_TRUE (server.requests().empty());
    // The same server address that works in the other tests is refused here, because the loopback
    // allowance is left at its default.
    UiBundles::CheckOptions strict;
    strict.keys = &k;
    EXPECT_EQ (UiBundles::checkScreenUpdate (juce::String (server.baseUrl()), {}, nullptr, strict), "origin");
    // The origin is an acceptable one this time, so the verdict comes from the empty key list:
    // without a key no bundle could be verified.
    const UiBundles::KeyList none;
    strict.keys = &none;
    EXPECT_EQ (UiBundles::checkScreenUpdate ("https://orvek.app", {}, nullptr, strict), "off");

    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    // Trailing slashes on the base are tolerated and do not end up in the request paths.
    EXPECT_EQ (check (juce::String (server.baseUrl()) + "///"), "accepted");
    // Starting a server and letting it go out of scope yields a port number that was just free, so
    // the connection finds nobody listening.
    int closedPort = 0;
    {
        LocalService::Server gone;
        closedPort = gone.port();
    }
    EXPECT_EQ (check ("http://127.0.0.1:" + juce::String (closedPort)), "no_answer");
}

TEST_F (Check, DownloadRules)
{
    const auto zip = bundleWith ("0.3.0");
    const std::string bytes (static_cast<const char*> (zip.getData()), zip.getSize());
    const auto sha = Crypto::sha256Hex (zip.getData(), zip.getSize()).toStdString();
    const auto path = "/ui-bundle/ui-0.3.0-" + sha + ".zip";
    // The size goes into the JSON exactly as given, without quotes, so a case can pass a number
    // or, as with "\"12\"", a JSON string of the wrong type.
    const auto answerUi = [this, &sha, &path] (const std::string& url, const std::string& size, const std::string& hash) {
        server.answer ("GET", "/api/ui", 200, R"({"ui":"0.3.0","url":")" + url + R"(","sha256":")" + hash + R"(","size":)" + size + "}");
    };
    const auto size = std::to_string (bytes.size());
    struct Answer { std::string url, size, sha; };
    // Each case breaks one thing in an otherwise correct answer: size zero, a size one byte over 8
    // MiB (8 x 1048576 + 1 = 8388609), a size given as text, a file name with another version,
    // another directory, and a hash of 63 digits instead of 64. They are refused as bad answers
    // before the content matters.
    for (const auto& a : { Answer { path, "0", sha }, Answer { path, "8388609", sha }, Answer { path, "\"12\"", sha },
                           Answer { "/ui-bundle/ui-0.3.1-" + sha + ".zip", size, sha }, Answer { "/x/ui-0.3.0-" + sha + ".zip", size, sha },
                           Answer { path, size, sha.substr (1) } })
    {
        answerUi (a.url, a.size, a.sha);
        EXPECT_EQ (check(), "download:bad_answer") << a.url << " " << a.size;
    }
    answerUi (path, size, sha);
    // The redirect leads to the same server and port under the name localhost. It still counts as
    // leaving the host, so names are compared, not where they lead.
    const std::string other = "http://localhost:" + std::to_string (server.port()) + path;
    answerDownload ([other] (const httplib::Request&, httplib::Response& res) { res.set_redirect (other, 302); });
    EXPECT_EQ (check(), "download:redirect_off_host");
    // The path redirects to itself, so the download would go round forever without a limit on the
    // number of redirects.
    answerDownload ([path] (const httplib::Request&, httplib::Response& res) { res.set_redirect (path, 302); });
    EXPECT_EQ (check(), "download:redirects");
    // A 302 without a Location header has nowhere to go and gets its own code, distinct from too
    // many redirects.
    answerDownload ([] (const httplib::Request&, httplib::Response& res) { res.status = 302; });
    EXPECT_EQ (check(), "download:redirect");
    answerDownload ([] (const httplib::Request&, httplib::Response& res) { res.status = 404; });
    EXPECT_EQ (check(), "download:status_404");
    // One byte more than the listed size is already too big; in the next case one byte less ends
    // as a mismatch. The announced size is thus binding in both directions.
    answerDownload ([bytes] (const httplib::Request&, httplib::Response& res) { res.set_content (bytes + "x", "application/zip"); });
    EXPECT_EQ (check(), "download:too_big");
    answerDownload ([bytes] (const httplib::Request&, httplib::Response& res) { res.set_content (bytes.substr (1), "application/zip"); });
    EXPECT_EQ (check(), "download:mismatch");
    EXPECT_FALSE (UiBundles::folder().getChildFile ("0.3.0").exists());
    EXPECT_EQ (UiBundles::readState().lastCheck, 0);
    EXPECT_FALSE (busy.load());

    // A redirect on the same host is followed.
    server.on ("GET", "/moved.zip", [bytes] (const httplib::Request&, httplib::Response& res) { res.set_content (bytes, "application/zip"); });
    answerDownload ([] (const httplib::Request&, httplib::Response& res) { res.set_redirect ("/moved.zip", 302); });
    EXPECT_EQ (check(), "accepted");
}

// A stalled question or download ends with the check when it is cancelled (as at quitting), with the
// check's code, nothing half-written and the last check's time unchanged.
TEST_F (Check, StalledAnswersEndWhenTheCheckIsCancelledAndLeaveNothing)
{
    const auto zip = bundleWith ("0.3.0");
    const std::string bytes (static_cast<const char*> (zip.getData()), zip.getSize());
    bundles.offer ("0.3.0", zip);
    // Shared ownership, because the server's handlers hold copies of stall and may still be
    // reading the flag on their own threads.
    auto release = std::make_shared<std::atomic<bool>> (false);
    // Blocks for at most 500 x 20 ms = 10 s. The checks below must return in under 5 s, so a pass
    // shows that the cancel ended them and not the stall running out.
    const auto stall = [release] { for (int i = 0; i < 500 && ! release->load(); ++i) std::this_thread::sleep_for (std::chrono::milliseconds (20)); };
    const auto cancelledCheck = [this] {
        Net::CancelGroup group;
        UiBundles::CheckOptions options;
        options.allowLoopbackHttp = true;
        options.keys = &k;
        options.busy = &busy;
        std::thread canceller ([&group] { std::this_thread::sleep_for (std::chrono::milliseconds (400)); group.cancelAll(); });
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        const auto code = UiBundles::checkScreenUpdate (juce::String (server.baseUrl()), {}, &group, options);
        // The thread refers to group, a local of this lambda, so it must have finished before
        // group is destroyed.
        canceller.join();
        return std::pair { code, juce::Time::getMillisecondCounterHiRes() - t0 };
    };

    // Half the bundle, then nothing.
    answerDownload ([bytes, stall] (const httplib::Request&, httplib::Response& res) {
        // The full length is announced, but the first call, at offset 0, sends half of it. The
        // next call comes with an offset above 0, stalls, and then returns false to break off the
        // response.
        res.set_content_provider (bytes.size(), "application/zip", [bytes, stall] (size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) { stall(); return false; }
            sink.write (bytes.data(), bytes.size() / 2);
            return true;
        });
    });
    const auto [downloadCode, downloadMs] = cancelledCheck();
    EXPECT_TRUE (downloadCode.startsWith ("download:")) << downloadCode;
    EXPECT_LT (downloadMs, 5000.0);
    // The rollout id is written before the download begins and is expected to stay; a version
    // folder or an unpack folder would show up here as a leftover.
    EXPECT_EQ (namesIn (UiBundles::folder()).joinIntoString (","), "rollout-id");
    EXPECT_EQ (UiBundles::readState().lastCheck, 0);
    EXPECT_FALSE (busy.load());

    // Nothing left behind stands in the way of the next check.
    answerDownload ([bytes] (const httplib::Request&, httplib::Response& res) { res.set_content (bytes, "application/zip"); });
    ASSERT_EQ (check(), "accepted");
    const auto lastCheck = UiBundles::readState().lastCheck;

    // The question itself stalls.
    server.on ("GET", "/api/ui", [stall] (const httplib::Request&, httplib::Response& res) { stall(); res.set_content ("{}", "application/json"); });
    const auto [questionCode, questionMs] = cancelledCheck();
    EXPECT_EQ (questionCode, "no_answer");
    EXPECT_LT (questionMs, 5000.0);
    EXPECT_EQ (UiBundles::readState().lastCheck, lastCheck);
    EXPECT_EQ (UiBundles::readState().active, "0.3.0");
    // Lets handlers that are still stalling return at once, rather than sit out the rest of their
    // 10 s while the server shuts down.
    release->store (true);
}

TEST_F (Check, TamperedBundlesAreRefusedAndLeaveNothing)
{
    LocalService::Releases stranger;
    LocalService::ScreenBundles foreign { stranger };
    LogLines log;
    bundles.offer ("0.3.0", foreign.bundle ("0.3.0", { { "app.css", blockOf ("x") } }));
    EXPECT_EQ (check(), "refused:bad_sig");
    Bundle changed;
    // The wrong hash is written into the manifest before signing, so the signature holds and the
    // refusal has to come from comparing the file with its listed hash.
    changed.listedShas["app.css"] = shaOf ("else").toStdString();
    bundles.offer ("0.3.0", blockOf (changed.zip()));
    EXPECT_EQ (check(), "refused:bad_hash");
    Bundle wrong;
    // This bundle is sound and properly signed, but its manifest says 0.3.5 while the service
    // offered 0.3.0. Without this test a genuine bundle could be passed off under another number.
    wrong.ui = "0.3.5";
    bundles.offer ("0.3.0", blockOf (wrong.zip()));
    EXPECT_EQ (check(), "refused:wrong_version");
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("orvek: refused the screen update 0.3.0 (bad_sig)"));
    EXPECT_EQ (namesIn (UiBundles::folder()).joinIntoString (","), ".lock,rollout-id,state.json");
    EXPECT_EQ (UiBundles::readState().lastCheck, 0);

    // A lost record with a sound folder: downloaded again, accepted without rewriting the folder.
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    ASSERT_EQ (check(), "accepted");
    UiBundles::folder().getChildFile ("state.json").deleteFile();
    const auto stamp = UiBundles::folder().getChildFile ("0.3.0/app.css").getLastModificationTime();
    // Puts enough time between the two installs for a rewritten file to show a different
    // modification time.
    juce::Thread::sleep (20);
    EXPECT_EQ (check(), "accepted");
    EXPECT_EQ (UiBundles::folder().getChildFile ("0.3.0/app.css").getLastModificationTime(), stamp);
    // A changed bundle.json under the same version no longer matches the pin.
    UiBundles::deleteWithoutFollowing (UiBundles::folder().getChildFile ("0.3.0"));
    bundles.offer ("0.3.0", bundleWith ("0.3.0", "#654321"));
    EXPECT_EQ (check(), "refused:not_same");
}

TEST_F (Check, RevocationDeletesTheKeysUpdates)
{
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    ASSERT_EQ (check(), "accepted");
    const int before = UiBundles::revocationCount();
    // A malformed statement is rejected without counting: the total after the real revocation is
    // still before + 1.
    EXPECT_EQ (UiBundles::applyRevocation ("not.a statement", &k, nullptr), "bad_statement");
    bundles.setRevocation (signer().screenKeyRevocation ({ "test" }));
    EXPECT_EQ (check(), "none");
    EXPECT_EQ (UiBundles::revocationCount(), before + 1);
    EXPECT_TRUE (UiBundles::isKeyRevoked ("test"));
    EXPECT_FALSE (UiBundles::folder().getChildFile ("0.3.0").exists());
    // The highest version is cleared along with the active one, so a number reached under the
    // revoked key no longer makes lower versions count as not newer.
    const auto s = UiBundles::readState();
    EXPECT_EQ (s.highest, "");
    EXPECT_EQ (s.active, "");
    EXPECT_EQ (s.pinnedUi, "");
    // The same statement again adds nothing.
    EXPECT_EQ (UiBundles::applyRevocation (signer().screenKeyRevocation ({ "test" }), &k, nullptr), "");
    EXPECT_EQ (UiBundles::revocationCount(), before + 1);
    EXPECT_EQ (UiBundles::chooseScreen (false, &k), nullptr);
}

TEST_F (Check, TheAppUpdateAnnouncement)
{
    bundles.offerNone();
    const int before = UiBundles::noticeCount();
    server.setProtocolFields (juce::JSON::parse (R"({"latest_app":"0.5.0","notes":"Faster <b>knobs</b>\u202e."})"));
    EXPECT_EQ (check(), "none");
    EXPECT_EQ (UiBundles::noticeCount(), before + 1);
    auto notice = UiBundles::appUpdateNotice();
    EXPECT_EQ (notice["latest"].toString(), "0.5.0");
    EXPECT_EQ (notice["notes"].toString(), "Faster <b>knobs</b> .");
    EXPECT_EQ (check(), "none");
    // An announcement that has not changed is not counted again.
    EXPECT_EQ (UiBundles::noticeCount(), before + 1);
    // 0.4.1 is the version this app reports, so there is nothing to announce.
    server.setProtocolFields (juce::JSON::parse (R"({"latest_app":"0.4.1","notes":"same"})"));
    check();
    EXPECT_TRUE (UiBundles::appUpdateNotice().isVoid());
    // Notes without a version are dropped too, and both stored fields end up empty.
    server.setProtocolFields (juce::JSON::parse (R"({"notes":"no version"})"));
    check();
    EXPECT_EQ (UiBundles::readState().latestApp, "");
    EXPECT_EQ (UiBundles::readState().notes, "");
    // The service down: the announcement stays as it was.
    server.setProtocolFields (juce::JSON::parse (R"({"latest_app":"0.10.0"})"));
    check();
    // A failed answer differs from one without a version: it keeps the stored announcement. 0.10.0
    // also shows that parts compare as numbers, since as text it would sort before 0.4.1.
    server.answer ("GET", "/api/protocol", 500, "{}");
    check();
    EXPECT_EQ (UiBundles::appUpdateNotice()["latest"].toString(), "0.10.0");
}

//==============================================================================
using Choice = Check;

TEST_F (Choice, TheActiveUpdateAndItsFiles)
{
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    ASSERT_EQ (check(), "accepted");
    // With true as the first argument no update is chosen, although a sound one is active; null
    // stands for the built-in screen.
    EXPECT_EQ (UiBundles::chooseScreen (true, &k), nullptr);
    auto selected = UiBundles::chooseScreen (false, &k);
    ASSERT_NE (selected, nullptr);
    EXPECT_EQ (selected->version, "0.3.0");
    EXPECT_TRUE (selected->screenReady);
    EXPECT_FALSE (selected->fallback);
    EXPECT_TRUE (UiBundles::versionsInUse().contains ("0.3.0"));
    juce::MemoryBlock bytes;
    // The results tell three cases apart: 1 for a file that matches the manifest, 0 for a name the
    // update does not serve, 2 for a listed file whose content has changed. bundle.json gives 0
    // although it lies in the folder.
    EXPECT_EQ (selected->readFile ("app.css", bytes), 1);
    EXPECT_EQ (bytes.toString(), "body{color:#123456}\n");
    EXPECT_EQ (selected->readFile ("base.css", bytes), 0);
    EXPECT_EQ (selected->readFile ("bundle.json", bytes), 0);
    // The change comes after the version was chosen, so the content has to be verified at each
    // read and not just once on opening. On a mismatch the buffer comes back empty.
    ASSERT_TRUE (UiBundles::folder().getChildFile ("0.3.0/app.css").replaceWithText ("body{color:red}\n"));
    EXPECT_EQ (selected->readFile ("app.css", bytes), 2);
    EXPECT_EQ (bytes.getSize(), 0u);
    // The selection itself marks the version as in use; releasing it ends that and lets a clean-up
    // remove the folder.
    selected.reset();
    EXPECT_FALSE (UiBundles::versionsInUse().contains ("0.3.0"));
}

TEST_F (Choice, FallbackDeletionAndRevokedKeys)
{
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    ASSERT_EQ (check(), "accepted");
    UiBundles::noteReady ("0.3.0");
    bundles.offer ("0.3.1", bundleWith ("0.3.1"));
    ASSERT_EQ (check(), "accepted");
    // 0.3.1 did not start: the window opens on the one that last started here.
    UiBundles::markBad ("0.3.1");
    auto selected = UiBundles::chooseScreen (false, &k);
    ASSERT_NE (selected, nullptr);
    EXPECT_EQ (selected->version, "0.3.0");
    EXPECT_TRUE (selected->fallback);
    selected.reset();

    // A folder that lost bundle.sig is deleted when chosen.
    auto s = UiBundles::readState();
    s.active = s.highest;
    s.bad.clear();
    ASSERT_TRUE (UiBundles::writeState (s));
    UiBundles::folder().getChildFile ("0.3.1/bundle.sig").deleteFile();
    LogLines log;
    selected = UiBundles::chooseScreen (false, &k);
    ASSERT_NE (selected, nullptr);
    EXPECT_EQ (selected->version, "0.3.0");
    EXPECT_FALSE (UiBundles::folder().getChildFile ("0.3.1").exists());
    EXPECT_EQ (UiBundles::readState().active, "");
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("orvek: the screen update 0.3.1 failed its check (bad_manifest); deleted"));
    selected.reset();

    // Every key revoked: the built-in screen.
    ASSERT_TRUE (UiBundles::writeRevoked ({ "test" }, 1));
    EXPECT_EQ (UiBundles::chooseScreen (false, &k), nullptr);
}

TEST_F (Choice, RefusedVersionsAreSkippedNotDeleted)
{
    // Installed under a newer app; this app goes back to an older one.
    Bundle newer;
    newer.minApp = "0.9.0";
    UiBundles::BundleInfo info;
    // Installing with facts that claim app 0.9.0 satisfies the bundle's minimum. The later choice
    // runs with the real version, 0.4.1, and finds the same bundle too new.
    auto facts = UiBundles::factsFrom ({});
    facts.appVersion = "0.9.0";
    ASSERT_EQ (UiBundles::installZip (blockOf (newer.zip()), info, &k, &facts, {}), "");
    // installZip was called directly, so the record is written by hand. Both the active version
    // and the one that last started under 0.4.1 point to 0.3.0, which makes the choice refuse it
    // by either route.
    UiBundles::State s;
    s.highest = s.active = "0.3.0";
    s.ready["0.4.1"] = "0.3.0";
    ASSERT_TRUE (UiBundles::writeState (s));
    EXPECT_EQ (UiBundles::chooseScreen (false, &k), nullptr);
    // The folder stays because the bundle itself is sound and a newer app could still use it.
    EXPECT_TRUE (UiBundles::folder().getChildFile ("0.3.0").isDirectory());
}

//==============================================================================
// Several processes on one store.

ORVEK_TEST_ROLE (markMany)
{
    // argv: first minor number, count. Marks 0.<first + i>.0 bad, one at a time.
    for (int i = 0; i < std::stoi (argv.at (1)); ++i)
        UiBundles::markBad ("0." + juce::String (std::stoi (argv.at (0)) + i) + ".0");
    return 0;
}

ORVEK_TEST_ROLE (installForever)
{
    // Installs bundles of growing versions until it is killed.
    Bundle b;
    for (int i = 0;; ++i)
    {
        b.ui = "1." + std::to_string (i) + ".0";
        // Two million bytes of one letter, from a to z and round again (i = 27 gives b), so that
        // unpacking takes long enough for the parent to catch it half done.
        b.files["big.js"] = std::string (2000000, 'a' + (char) (i % 26));
        install (b);
    }
    return 0;
}

ORVEK_TEST_ROLE (checkOnce)
{
    // argv: the service base. One check, as another program's plug-in window would start it.
    const auto k = keys();
    UiBundles::CheckOptions options;
    options.allowLoopbackHttp = true;
    options.keys = &k;
    // The exit code is all the parent sees, so any verdict other than accepted becomes 1.
    return UiBundles::checkScreenUpdate (juce::String (argv.at (0)), {}, nullptr, options) == "accepted" ? 0 : 1;
}

TEST_F (Check, AWindowKeepsItsVersionWhileAnotherProcessTakesANewer)
{
    bundles.offer ("0.3.0", bundleWith ("0.3.0"));
    ASSERT_EQ (check(), "accepted");
    auto open = UiBundles::chooseScreen (false, &k);
    ASSERT_NE (open, nullptr);
    UiBundles::noteReady ("0.3.0");
    bundles.offer ("0.3.1", bundleWith ("0.3.1", "#abcdef"));
    // The child works on the same store but has its own memory, so it knows of the open window
    // only through what is on disk.
    auto other = TestSupport::spawnRole ("checkOnce", { server.baseUrl() });
    ASSERT_EQ (other.wait(), 0);
    EXPECT_EQ (UiBundles::readState().active, "0.3.1");
    // The open window still reads its own files; the next window opens on the newer one.
    juce::MemoryBlock bytes;
    EXPECT_EQ (open->readFile ("app.css", bytes), 1);
    EXPECT_EQ (bytes.toString(), "body{color:#123456}\n");
    auto next = UiBundles::chooseScreen (false, &k);
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (next->version, "0.3.1");
    EXPECT_EQ (next->readFile ("app.css", bytes), 1);
    EXPECT_EQ (bytes.toString(), "body{color:#abcdef}\n");
    // Once 0.3.1 has started here, 0.3.0 goes at the next clean-up.
    UiBundles::noteReady ("0.3.1");
    // The window has to let go first: while it holds 0.3.0 the version is in use and the clean-up
    // would keep it.
    open.reset();
    UiBundles::removeUnused();
    EXPECT_FALSE (UiBundles::folder().getChildFile ("0.3.0").exists());
    EXPECT_TRUE (UiBundles::folder().getChildFile ("0.3.1").isDirectory());
}

TEST_F (Store, TwoProcessesMarkAtOnceAndLoseNothing)
{
    // The ranges do not overlap: 0.100.0 to 0.124.0 here and 0.200.0 to 0.224.0 in the other
    // process. If one overwrote the other's change to state.json, fewer than 25 + 25 = 50 marks
    // would remain.
    auto a = TestSupport::spawnRole ("markMany", { "100", "25" });
    auto b = TestSupport::spawnRole ("markMany", { "200", "25" });
    for (int i = 0; i < 25; ++i)
    {
        const auto s = UiBundles::readState();   // always parses: never a half-written file
        EXPECT_TRUE (juce::JSON::parse (UiBundles::folder().getChildFile ("state.json").loadFileAsString()).isObject()
                     || ! UiBundles::folder().getChildFile ("state.json").exists());
        juce::ignoreUnused (s);
        juce::Thread::sleep (5);
    }
    EXPECT_EQ (a.wait(), 0);
    EXPECT_EQ (b.wait(), 0);
    EXPECT_EQ (UiBundles::readState().bad["0.4.1"].size(), 50);
}

TEST_F (Store, AKilledInstallLeavesOnlyItsUnpackFolder)
{
    auto child = TestSupport::spawnRole ("installForever");
    // Waits for an unpack folder to appear, so the kill is aimed at the middle of an install.
    ASSERT_TRUE (TestSupport::pumpUntil ([] {
        return ! UiBundles::folder().findChildFiles (juce::File::findDirectories, false, ".unpack-*").isEmpty();
    }, 20000));
    child.kill();
    // The process must be gone before the folders are examined, or they could still change during
    // the loop.
    child.wait();
    for (const auto& dir : UiBundles::folder().findChildFiles (juce::File::findDirectories, false, "*"))
    {
        // Folders starting with a dot are work in progress and may be incomplete; those with a
        // version as their name must pass the full check.
        if (dir.getFileName().startsWith ("."))
            continue;
        UiBundles::BundleInfo info;
        EXPECT_EQ (UiBundles::checkFolder (dir, info, keys()), "") << dir.getFileName();   // never half a version
    }
    // The clean-up also clears what a dead process left behind, so killed installs do not pile up
    // in the store.
    UiBundles::removeUnused();
    EXPECT_TRUE (UiBundles::folder().findChildFiles (juce::File::findDirectories, false, ".unpack-*").isEmpty());
}
