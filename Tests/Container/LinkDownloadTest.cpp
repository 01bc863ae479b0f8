/*
 * Runs link downloads, link previews and the library clean-up against a fake marketplace. Market
 * signs in an account, points the marketplace setting at its own server and trusts its release
 * key; a test then adds releases or extra routes and calls load or resolve, which pump the message
 * loop until the callback has come. Results are read back from the callback, the processor's info
 * and error text, slot 0, the stores and the server's request log. Market is built first in each
 * test, since the rest relies on its account and settings, and its destructor resets both.
 */
#include "ContainerTestKit.h"
#include "Container/LibraryCommands.h"
#include "Container/LocalLibrary.h"
#include "LocalService/ReleaseRoutes.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Foundation/LogLines.h"

using namespace ContainerTestKit;

namespace
{
    // Runs the message loop in slices of 5 ms, so callbacks posted to this thread can arrive while
    // the test waits. The last done() call makes the result depend on the condition and not on the
    // clock: one met in the final slice still counts.
    bool waitFor (const std::function<bool()>& done, int ms = 120000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        while (! done() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return done();
    }

    struct Outcome
    {
        // arrived tells a callback that reported failure from one that has not run yet; ok alone
        // is false in both cases.
        bool arrived = false, ok = false;
        juce::String name, error;
    };

    /** A signed-in-less person with an account, the fake service as marketplace and its release key trusted. */
    struct Market
    {
        // The members below are built before this body runs, so the server's address is known when
        // it is written to the settings.
        explicit Market (bool withLookups = false) : lookups (withLookups)
        {
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            writeSetting ("marketplace", juce::String (service.baseUrl()));
            releases.trust();
            serve();
        }
        ~Market()
        {
            // A handler may still be blocked in waitReleased; it has to be let go before the
            // server member is destroyed after this body.
            service.releaseStalls();
            SignedStatements::useTrustedKeys ({});
            writeSetting ("marketplace", "");
            Account::setResident ({}, Account::signedOut);
        }

        juce::String link (const juce::String& path) const { return juce::String (service.url (path.toStdString())); }

        /** The release routes, added first: a test's own routes, added later, answer before them. */
        void serve()
        {
            // exchange returns the old value, so the routes are added on the first call, the one
            // in the constructor, and later calls change nothing.
            if (! std::exchange (served, true))
                releases.serveOn (service, lookups);
        }

        Outcome load (ContainerProcessor& p, const juce::String& address, bool install = true)
        {
            serve();
            Outcome out;
            // Passes no token and gives the origin as link. The lambda writes to a local variable,
            // hence the wait before returning; with no answer in time the check fails and out
            // comes back with arrived false.
            p.links().loadFromLink (address, {}, install, "link", [&out] (bool ok, const juce::String& name, const juce::String& error) {
                out = { true, ok, name, error };
            });
            EXPECT_TRUE (waitFor ([&] { return out.arrived; }));
            return out;
        }

        juce::var resolve (ContainerProcessor& p, const juce::String& address, bool askFirst)
        {
            serve();
            juce::var answer;
            bool arrived = false;
            p.links().resolveLink (address, [&] (juce::var a) { answer = a; arrived = true; }, askFirst);
            EXPECT_TRUE (waitFor ([&] { return arrived; }));
            return answer;
        }

        // Counts requests by exact path, so that a test can prove a package was fetched once or
        // not at all.
        size_t requestsTo (const std::string& path) const
        {
            size_t n = 0;
            for (const auto& seen : service.requests())
                if (seen.path == path)
                    ++n;
            return n;
        }

        bool lookups = false, served = false;
        LocalService::Server service;
        LocalService::Releases releases;
    };

    juce::String versionShaOf (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

    // Keeps one id whatever the version, so the library sees the results as versions of one
    // package and can hide the older.
    juce::MemoryBlock versioned (const juce::String& version)
    {
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) {
            m.setProperty ("id", "test.versioned");
            m.setProperty ("version", version);
        });
    }
}

TEST (LinkDownload, InstallsASignedReleaseFromItsLink)
{
    Market market;
    ContainerProcessor p (false, false);
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes());

    auto out = market.load (p, "  " + market.link ("/p/" + sha) + " ");
    ASSERT_TRUE (out.ok) << out.error;
    EXPECT_EQ (out.name, "Tone Filter");
    EXPECT_EQ (p.infoText(), "loaded Tone Filter from link (hash verified)");
    EXPECT_EQ (p.slotPlugin (0)->sha, sha);
    EXPECT_TRUE (Store::isInLibrary (sha));
    EXPECT_EQ (Store::readRelease (sha).origin, "link");
    // The plug-in id comes from the signed statement; the link itself held just the sha.
    EXPECT_EQ (Store::verifiedPluginOfRelease (sha), "tone-filter");
    EXPECT_FALSE (p.links().isDownloading());

    // A plug-in link names no sha: the words say so.
    out = market.load (p, market.link ("/l/tone-filter"));
    ASSERT_TRUE (out.ok) << out.error;
    EXPECT_EQ (p.infoText(), "loaded Tone Filter from link (not hash-addressed, unverified)");

    // Loaded again from the library.
    EXPECT_EQ (LibraryCommands::loadLibrary (p, juce::Array<juce::var> { sha }).toString(), "");
}

// The person sees one message for all these refusals; the code that tells them apart goes to the
// log. After each refusal in the loop the library and slot 0 must be as before.
TEST (LinkDownload, UnsignedOrBadReleasesAreRefusedWithTheirCodes)
{
    Market market;
    ContainerProcessor p (false, false);
    const auto bytes = effectVariant ("test.refused");
    const auto sha = market.releases.add ("refused", bytes);
    const auto otherSha = juce::String::repeatedString ("c", 64);
    // Signs with a key of its own that is never trusted here, so its statement fails on the
    // signature though the content is right.
    const LocalService::Releases rogue;

    struct Case { const char* code; std::function<void (LocalService::Releases::Release&)> change; juce::String path; };
    // The two wrong_plugin cases differ: in one the link asks for refused and the service declares
    // other, in the second the declaration is right but the validly signed statement is for other.
    // The payloads for bad_kid and statement_too_new are signed with the trusted key too, so it is
    // the kid or the version 2 that is refused and not the signature.
    const Case cases[] = {
        { "missing", [] (auto& r) { r.statement.clear(); }, "/p/" + sha },
        { "no_plugin", [] (auto& r) { r.declared.clear(); }, "/p/" + sha },
        { "wrong_plugin", [] (auto& r) { r.declared = "other"; }, "/l/refused" },
        { "wrong_plugin", [&] (auto& r) { r.statement = market.releases.statement ("other", sha).toStdString(); }, "/p/" + sha },
        { "bad_sig", [&] (auto& r) { r.statement = rogue.statement ("refused", sha).toStdString(); }, "/p/" + sha },
        { "release_mismatch", [&] (auto& r) { r.statement = market.releases.statement ("refused", otherSha).toStdString(); }, "/p/" + sha },
        { "bad_kid", [&] (auto& r) { r.statement = market.releases.signPayload (R"({"v":1,"kind":"release","kid":"other","plugin":"refused","release":")" + sha + R"(","iat":1})").toStdString(); }, "/p/" + sha },
        { "statement_too_new", [&] (auto& r) { r.statement = market.releases.signPayload (R"({"v":2,"kind":"release","kid":"test","plugin":"refused","release":")" + sha + R"(","iat":1})").toStdString(); }, "/p/" + sha },
        { "bad_statement", [] (auto& r) { r.statement = "not.a-statement"; }, "/p/" + sha },
    };
    const auto good = market.releases.statement ("refused", sha).toStdString();
    for (const auto& c : cases)
    {
        // Restores a valid release before applying the change, since edits stay on the service;
        // otherwise a case would also carry the changes of those before it.
        market.releases.edit (sha, [&] (auto& r) { r.statement = good; r.declared = "refused"; c.change (r); });
        LogLines log;
        const auto out = market.load (p, market.link (c.path));
        EXPECT_FALSE (out.ok) << c.code;
        EXPECT_EQ (out.error, "This plugin did not come signed from the marketplace") << c.code;
        EXPECT_EQ (p.errorText(), out.error);
        EXPECT_TRUE (log.lines.contains ("orvek: refused a package without a valid release statement (" + juce::String (c.code) + ")"))
            << c.code << ": " << log.lines.joinIntoString ("|");
        EXPECT_FALSE (Store::isInLibrary (sha));
        // Slot 0 starts out with the tone filter, and a refused package must not push it out.
        EXPECT_EQ (p.slotPlugin (0)->sha, versionShaOf (toneFilterBytes()));
    }

    // A good statement by a key the service has revoked.
    market.releases.edit (sha, [&] (auto& r) { r.statement = good; r.declared = "refused"; });
    {
        // Revoked key ids are read from the meta table as a JSON array, and test is the kid of the
        // fake service's key. The inner scope closes the store before the download starts.
        PackageStore store;
        ASSERT_TRUE (store.open());
        ASSERT_TRUE (store.exec ("INSERT OR REPLACE INTO meta (k, v) VALUES ('revoked_kids', '[\"test\"]')"));
    }
    LogLines log;
    EXPECT_EQ (market.load (p, market.link ("/p/" + sha)).error, "This plugin did not come signed from the marketplace");
    EXPECT_TRUE (log.lines.contains ("orvek: refused a package without a valid release statement (kid_revoked)"));
}

TEST (LinkDownload, BadLinksAndBodiesGetTheirWords)
{
    Market market;
    ContainerProcessor p (false, false);
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes());
    // The sha of one package, under which the route below serves the bytes of another: the hash of
    // what arrives cannot match the link.
    const auto fake = versionShaOf (effectVariant ("test.other"));
    market.service.answer ("GET", "/l/empty", 200, "", "application/octet-stream");
    // 26214401 bytes is 25 times 1024 times 1024 plus one, a single byte over the limit.
    market.service.on ("GET", "/l/huge", [] (const httplib::Request&, httplib::Response& response) {
        response.set_content (std::string (26214401, 'x'), "application/octet-stream");
    });
    market.service.answer ("GET", "/l/private", 401, "{}");
    market.service.on ("GET", "/p/" + fake.toStdString(), [] (const httplib::Request&, httplib::Response& response) {
        const auto bytes = toneFilterBytes();   // another package than the link names
        response.set_content (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()), "application/octet-stream");
    });

    struct Case { juce::String link; juce::String error; };
    // A path with a dot segment is refused in the same words as a foreign host, though its host is
    // right. No route is set for the link ending in nothing, which gives the plain 404.
    const Case cases[] = {
        { "   ", "nothing to load: copy a plugin link first" },
        { "ftp://127.0.0.1/p/" + sha, "Only http and https links are supported" },
        { "https://evil.example/p/" + sha, "This app only opens plugin links from 127.0.0.1" },
        { market.link ("/p/../l/x"), "This app only opens plugin links from 127.0.0.1" },
        { market.link ("/l/empty"), "the server sent an empty file" },
        { market.link ("/l/huge"), "The download is larger than 25 MB, refusing it" },
        { market.link ("/l/private"), "sign in to download" },
        { market.link ("/l/nothing"), "the server answered 404 (no such plugin)" },
        { market.link ("/p/" + fake), "The downloaded file does not match its link (hash mismatch), refusing it" },
    };
    for (const auto& c : cases)
    {
        const auto out = market.load (p, c.link);
        EXPECT_FALSE (out.ok) << c.link;
        EXPECT_EQ (out.error, c.error) << c.link;
        EXPECT_EQ (p.errorText(), c.error);
        EXPECT_EQ (p.slotPlugin (0)->sha, versionShaOf (toneFilterBytes()));
    }
    EXPECT_TRUE (Store::listLibrary().empty());
}

TEST (LinkDownload, OneDownloadAtATimeAndRedirectsOnlyWithoutToken)
{
    Market market;
    ContainerProcessor p (false, false);
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes());
    // Holds the download open until releaseStalls, or 15 seconds at most, so that a second one can
    // be tried meanwhile.
    market.service.on ("GET", "/l/slow", [&] (const httplib::Request&, httplib::Response& response) {
        market.service.waitReleased (15000);
        response.status = 404;
    });
    // hop1 leads to the package and each higher hop to the one below, so hop3 needs three
    // redirects, which are followed, and hop4 needs one too many. i is copied, as the loop is over
    // when the handlers run.
    for (int i = 1; i <= 4; ++i)
        market.service.on ("GET", "/p/hop" + std::to_string (i), [&, i] (const httplib::Request&, httplib::Response& response) {
            response.set_redirect (i == 1 ? "/p/" + sha.toStdString() : "/p/hop" + std::to_string (i - 1));
        });

    market.serve();
    Outcome first, second;
    p.links().loadFromLink (market.link ("/l/slow"), {}, true, "link", [&] (bool ok, auto& name, auto& error) { first = { true, ok, name, error }; });
    EXPECT_TRUE (p.links().isDownloading());
    p.links().loadFromLink (market.link ("/p/" + sha), {}, true, "link", [&] (bool ok, auto& name, auto& error) { second = { true, ok, name, error }; });
    // Checked without waiting: the refusal is delivered before loadFromLink returns.
    EXPECT_TRUE (second.arrived);
    EXPECT_EQ (second.error, "Another download is still running. Try again in a moment.");
    market.service.releaseStalls();
    ASSERT_TRUE (waitFor ([&] { return first.arrived; }));
    EXPECT_EQ (first.error, "the server answered 404 (no such plugin)");

    const auto followed = market.load (p, market.link ("/p/hop3"));
    EXPECT_TRUE (followed.ok) << followed.error;
    EXPECT_FALSE (market.load (p, market.link ("/p/hop4")).ok);
}

TEST (LinkDownload, LibraryOnlyDownloadsKeepTheNewestShown)
{
    Market market;
    ContainerProcessor effect (false, false), standalone (false, true);
    const auto poly = market.releases.add ("analog-poly", analogPolyBytes());
    auto out = market.load (effect, market.link ("/p/" + poly), false);
    // An instrument is refused by the effect even when it would go to the library and not into a
    // slot.
    EXPECT_EQ (out.error, "\"Analog Poly\" is an instrument: open it in orvek instrument");
    EXPECT_FALSE (Store::isInLibrary (poly));
    out = market.load (standalone, market.link ("/p/" + poly), false);
    ASSERT_TRUE (out.ok) << out.error;
    EXPECT_EQ (standalone.infoText(), "downloaded Analog Poly");
    const auto files = pluginsFolder().getNumberOfChildFiles (juce::File::findFiles);
    out = market.load (standalone, market.link ("/p/" + poly), false);
    EXPECT_TRUE (out.ok);
    EXPECT_EQ (standalone.infoText(), "Analog Poly is already in your plugins");
    EXPECT_EQ (pluginsFolder().getNumberOfChildFiles (juce::File::findFiles), files);

    const auto v12 = market.releases.add ("versioned", versioned ("1.2.0"));
    const auto v110 = market.releases.add ("versioned", versioned ("1.10.0"));
    // The newer version goes in first, so the older one has to be hidden on arrival. Parts compare
    // as numbers: 10 is above 2, while as text 1.10.0 would sort before 1.2.0.
    ASSERT_TRUE (market.load (effect, market.link ("/p/" + v110), false).ok);
    ASSERT_TRUE (market.load (effect, market.link ("/p/" + v12), false).ok);
    for (const auto& item : scanLibrary())
    {
        if (item.package->id == "test.versioned")
        {
            EXPECT_EQ (item.hidden, item.package->version == "1.2.0");
        }
    }
}

TEST (LinkDownload, PreviewThenInstallDownloadsOnce)
{
    Market market;
    ContainerProcessor p (false, false);
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes());
    const auto link = market.link ("/p/" + sha);

    // This service cannot look links up: the page is asked first, then the link is downloaded.
    auto answer = market.resolve (p, link, true);
    EXPECT_TRUE ((bool) answer["confirm"]);
    EXPECT_EQ (answer["error"].toString(), "Look this link up? (This marketplace can only look it up by downloading it)");
    // The preview downloads the package and keeps it for the install. The blank in front is absent
    // from the later install call, so the two must match on the trimmed link.
    answer = market.resolve (p, " " + link, false);
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    EXPECT_EQ (answer["sha"].toString(), sha);
    EXPECT_EQ (answer["name"].toString(), "Tone Filter");
    EXPECT_EQ (answer["type"].toString(), "effect");
    EXPECT_FALSE ((bool) answer["have"]);
    EXPECT_FALSE (answer.hasProperty ("meta"));
    EXPECT_EQ (market.requestsTo ("/p/" + sha.toStdString()), 1u);

    Outcome out;
    // The callback has run by the time this returns, hence no wait. The request count stays at one
    // because the kept bytes are used, and they can be used once: the same call further down
    // returns false.
    ASSERT_TRUE (p.links().installRecentDownload (link, [&] (bool ok, auto& name, auto& error) { out = { true, ok, name, error }; }));
    EXPECT_TRUE (out.ok) << out.error;
    EXPECT_EQ (p.infoText(), "loaded Tone Filter from link (hash verified)");
    EXPECT_EQ (market.requestsTo ("/p/" + sha.toStdString()), 1u);
    EXPECT_FALSE (p.links().installRecentDownload (link, [] (bool, auto&, auto&) {}));

    EXPECT_EQ (market.resolve (p, link + juce::String::repeatedString ("x", 601), false)["error"].toString(),
               "That is not a link this app can open");
    EXPECT_EQ (market.resolve (p, "https://evil.example/p/" + sha, false)["error"].toString(),
               "This app only opens plugin links from 127.0.0.1");
}

TEST (LinkDownload, LookupAnswersFromTheServiceRecord)
{
    Market market (true);
    ContainerProcessor p (false, false);
    auto* meta = new juce::DynamicObject();
    meta->setProperty ("name", "Tone Filter");
    meta->setProperty ("author", "orvek");
    meta->setProperty ("version", "1.0.0");
    // The package itself is an effect; the differing type in the record shows which of the two an
    // answer was taken from.
    meta->setProperty ("type", "instrument");
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes(), juce::var (meta));
    ASSERT_TRUE (addPackageToLibrary (toneFilterBytes(), "Tone Filter", sha));

    auto answer = market.resolve (p, market.link ("/l/tone-filter"), true);
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    EXPECT_TRUE ((bool) answer["meta"]);
    EXPECT_TRUE ((bool) answer["have"]);
    EXPECT_EQ (answer["type"].toString(), "instrument");
    // The service's record was enough: no package was fetched, and askFirst led to no question.
    EXPECT_EQ (market.requestsTo ("/l/tone-filter"), 0u);

    answer = market.resolve (p, market.link ("/p/" + juce::String::repeatedString ("d", 64)), true);
    EXPECT_EQ (answer["error"].toString(), "the server answered 404 (no such plugin)");
    EXPECT_EQ ((int) answer["status"], 404);

    // The link names one sha, the service's record another.
    market.releases.edit (sha, [] (auto& r) { r.lookupSha = std::string (64, 'e'); });
    // Link and record disagree about the sha, so the link is refused before any download. The file
    // extension after the sha is accepted, and the status is 200 because the lookup itself
    // succeeded.
    answer = market.resolve (p, " " + market.link ("/p/" + sha + ".orvek"), true);
    EXPECT_EQ (answer["error"].toString(), "The file does not match its link (hash mismatch)");
    EXPECT_EQ ((int) answer["status"], 200);
    EXPECT_EQ (market.requestsTo ("/p/" + sha.toStdString() + ".orvek"), 0u);
}

TEST (LinkDownload, CleanupTakesOpenBuildsOffTheListOnce)
{
    Market market;
    const auto built = effectVariant ("test.built");
    ASSERT_TRUE (addPackageToLibrary (built, "Built", versionShaOf (built)));
    ASSERT_TRUE (addPackageToLibrary (toneFilterBytes(), "Tone Filter", versionShaOf (toneFilterBytes())));
    const auto session = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::isSessionFolder (session));
    // The session holds the same bytes as the library entry, which is what marks that entry as an
    // open build.
    ASSERT_TRUE (session.getChildFile ("build.orvek").replaceWithData (built.getData(), built.getSize()));

    int pushes = 0;
    EXPECT_EQ ((int) LibraryCommands::cleanupLibrary ({}, [&] { ++pushes; }), 1);
    EXPECT_EQ (pushes, 1);
    EXPECT_FALSE (Store::isInLibrary (versionShaOf (built)));
    EXPECT_TRUE (Store::isInLibrary (versionShaOf (toneFilterBytes())));
    ASSERT_TRUE (addPackageToLibrary (built, "Built", versionShaOf (built)));
    // Added again after the first run, the build stays: the clean-up does not take it off a second
    // time.
    EXPECT_EQ ((int) LibraryCommands::cleanupLibrary ({}, [&] { ++pushes; }), 0);
    EXPECT_TRUE (Store::isInLibrary (versionShaOf (built)));
}

TEST (LinkDownload, SignedInDownloadsCarryTheTokenAndRecordTheEditAnswer)
{
    Market market;
    ContainerProcessor p (false, false);
    const juce::String token = "orvek_abcDEF123-_x";
    Account::Auth auth;
    auth.token = token;
    auth.accountId = Account::currentId();
    // Stores the token as the account's own for this marketplace. A download carries the token it
    // is given if it equals this one, as the last part of the test shows.
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
    const auto sha = market.releases.add ("tone-filter", toneFilterBytes());
    market.releases.edit (sha, [] (auto& r) { r.edit = "yes"; });
    market.service.on ("GET", "/p/hop", [&] (const httplib::Request&, httplib::Response& response) {
        response.set_redirect ("/p/" + sha.toStdString());
    });
    market.serve();

    Outcome out;
    p.links().loadFromLink (market.link ("/l/tone-filter"), token, true, "market",
                    [&] (bool ok, auto& name, auto& error) { out = { true, ok, name, error }; });
    ASSERT_TRUE (waitFor ([&] { return out.arrived; }));
    EXPECT_TRUE (out.ok) << out.error;
    EXPECT_EQ (market.service.last ("/l/tone-filter").header ("Authorization"), "Bearer " + token.toStdString());
    const auto release = Store::readRelease (sha);
    EXPECT_EQ (release.origin, "market");
    EXPECT_EQ (release.edit, "yes");
    EXPECT_EQ (release.plugin, "tone-filter");

    // With a token no redirect is followed; a token that is not the account's is never sent.
    out = {};
    p.links().loadFromLink (market.link ("/p/hop"), token, true, "link", [&] (bool ok, auto& name, auto& error) { out = { true, ok, name, error }; });
    ASSERT_TRUE (waitFor ([&] { return out.arrived; }));
    EXPECT_FALSE (out.ok);
    out = {};
    p.links().loadFromLink (market.link ("/l/tone-filter"), "orvek_someoneElse1", true, "link",
                    [&] (bool ok, auto& name, auto& error) { out = { true, ok, name, error }; });
    ASSERT_TRUE (waitFor ([&] { return out.arrived; }));
    // Had no new request been made, last would still return the first one with its Bearer header;
    // the empty value shows that the download went out without the token.
    EXPECT_EQ (market.service.last ("/l/tone-filter").header ("Authorization"), "");
}
