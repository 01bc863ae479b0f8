// The marketplace and library lists, and the release facts they leave in the store and the map.
#include "AccountTestKit.h"
#include "Account/ServiceLists.h"
#include "Stores/StoreLibrary.h"

using namespace AccountTestKit;

namespace
{
// Gives a different, well-formed 64-digit hash for each number: sha (10) is 63 zeros followed by
// "a".
juce::String sha (int n) { return juce::String::toHexString (n).paddedLeft ('0', 64); }

juce::var item (std::initializer_list<std::pair<juce::Identifier, juce::var>> members) { return jsonObject (members); }

// Consecutive hashes from the first number on: shaList (11, 3) holds sha (11), sha (12) and sha
// (13).
juce::var shaList (int from, int count)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
        list.add (sha (from + i));
    return list;
}

// Turns the two callback-style fetches into plain calls that return the answer, so the tests can
// check it on the next line.
class ServiceListsTest : public ServiceTest
{
protected:
    Answer market() { return ask ([&] (auto r) { container->fetchMarket (r); }); }
    Answer library() { return ask ([&] (auto r) { container->fetchLibrary (r); }); }
};
}

TEST (ServiceLists, MarketAnswersForEveryStatus)
{
    const auto result = netResult;
    // An empty error marks a case that must succeed. A 401 counts as a refused key only when
    // signed in, since a signed-out request carries no key to refuse. Status 0 with a proper body
    // is accepted, while -1 means that no connection was made.
    const struct { int status; const char* body; bool signedIn; const char* error; bool refused; } cases[] = {
        { 200, R"({"plugins":[{"a":1}]})", true, "", false },
        { 0, R"({"plugins":[]})", false, "", false },
        { 200, R"({"plugins":{}})", false, "The server did not answer like an orvek marketplace", false },
        { 200, R"([1,2])", false, "The server did not answer like an orvek marketplace", false },
        { -1, "", true, "could not connect to 127.0.0.1", false },
        { 401, "", true, "You were signed out (the key was revoked). Sign in again from the account page.", true },
        { 401, "", false, "the server answered 401", false },
        { 302, "", true, "the server answered 302", false },
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop so that a case which leaves it untouched cannot inherit true
        // from the one before.
        bool refused = false;
        const auto answer = ServiceLists::marketAnswer ("http://127.0.0.1:9", c.signedIn, result (c.status, c.body), refused);
        EXPECT_EQ ((bool) answer["ok"], juce::String (c.error).isEmpty()) << c.status << c.body;
        EXPECT_EQ (answer["error"].toString(), c.error) << c.status << c.body;
        EXPECT_EQ (refused, c.refused) << c.status;
        if ((bool) answer["ok"])
        {
            EXPECT_EQ ((bool) answer["signedIn"], c.signedIn);
            EXPECT_EQ (answer["base"].toString(), "http://127.0.0.1:9");
            EXPECT_TRUE (answer["plugins"].isArray());
        }
    }
}

TEST (ServiceLists, ABadPluginIsDroppedAndCounted)
{
    bool refused = false;
    // The second name is half of a surrogate pair and so not valid text. Only that plug-in goes:
    // three come in, two are kept, "c" moves up to index 1 and dropped is 1.
    const auto answer = ServiceLists::marketAnswer ("http://127.0.0.1:9", false,
                                                    netResult (200, R"({"plugins":[{"name":"a"},{"name":"\ud83d"},{"name":"c"}]})"), refused);
    ASSERT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ (answer["plugins"].size(), 2);
    EXPECT_EQ (answer["plugins"][1]["name"].toString(), "c");
    EXPECT_EQ ((int) answer["dropped"], 1);
}

TEST_F (ServiceListsTest, SignedOutTheCatalogueIsAskedPlainlyAndNotNoted)
{
    service.setPlugins (juce::Array<juce::var> { item ({ { "hash", sha (1) }, { "publicId", "plugOne" }, { "name", "One" } }) });
    const auto answer = market();
    ASSERT_TRUE ((bool) answer["ok"]) << answer["error"].toString();
    EXPECT_FALSE ((bool) answer["signedIn"]);
    EXPECT_EQ (answer["plugins"][0]["name"].toString(), "One");  // items pass through untouched
    const auto sent = service.last ("/api/plugins");
    EXPECT_EQ (sent.param ("scope"), "");
    EXPECT_FALSE (sent.hasHeader ("Authorization"));
    // The hash was in the answer, yet no plug-in is noted for it, because the request was made
    // signed out.
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (1)), "");

    // Signed out, a moved catalogue is followed; signed in it is not.
    service.on ("GET", "/api/plugins", [] (const httplib::Request& req, httplib::Response& res) {
        // Only the signed-in request has a scope, so each kind is sent to its own address. The
        // zero count for /moved at the end shows that a request with a key stops at the redirect
        // and does not carry the key on.
        if (req.has_param ("scope"))
            res.set_redirect ("/moved", 302);
        else
            res.set_redirect ("/api/plugins-moved", 302);
    });
    service.answer ("GET", "/api/plugins-moved", 200, R"({"plugins":[]})");
    EXPECT_TRUE ((bool) market()["ok"]);
    signIn();
    EXPECT_EQ (market()["error"].toString(), "the server answered 302");
    EXPECT_EQ (countUnder ("/moved"), 0u);
}

TEST_F (ServiceListsTest, SignedInTheListsNoteWhichPluginEachReleaseBelongsTo)
{
    signIn();
    const auto own = sha (10), other = sha (20), remix = sha (30), paid = sha (40), forkable = sha (50);
    // These four have a record in the store beforehand. The own release and its further hashes
    // have none, and their plug-in must be noted all the same.
    for (const auto& s : { other, remix, paid, forkable })
        ASSERT_TRUE (Store::setReleaseOrigin (s, "link"));

    // The first two share a licence and differ in price: without one editing is "yes", with
    // priceCents 500 it is "no". The third has no usable hash and must not make the fetch fail.
    service.setPlugins (juce::Array<juce::var> {
        item ({ { "hash", remix }, { "publicId", "remixer" }, { "license", "remix" } }),
        item ({ { "hash", paid }, { "publicId", "paidOne" }, { "license", "remix" }, { "priceCents", 500 } }),
        item ({ { "hash", "NOT-A-SHA" }, { "publicId", "x" } }),
    });
    // All hashes of the first item, the main one and the three in allHashes, must lead to
    // "mineOne". For the other two, canFork alone decides between "yes" and "no".
    service.setLibrary (juce::Array<juce::var> {
        item ({ { "hash", own }, { "publicId", "mineOne" }, { "origin", "mine" }, { "allHashes", shaList (11, 3) } }),
        item ({ { "hash", forkable }, { "publicId", "forkMe" }, { "canFork", true } }),
        item ({ { "hash", other }, { "publicId", "otherOne" }, { "canFork", false } }),
    });

    const auto m = market();
    ASSERT_TRUE ((bool) m["ok"]) << m["error"].toString();
    EXPECT_TRUE ((bool) m["signedIn"]);
    EXPECT_EQ (service.last ("/api/plugins").param ("scope"), "all");
    EXPECT_TRUE (service.last ("/api/plugins").header ("Authorization").rfind ("Bearer orvek_", 0) == 0);
    const auto l = library();
    ASSERT_TRUE ((bool) l["ok"]) << l["error"].toString();
    EXPECT_EQ (l["error"].toString(), "");
    EXPECT_EQ (l["library"].size(), 3);

    EXPECT_EQ (ServiceLists::publicIdForSha (remix), "remixer");
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (13)), "mineOne");
    const auto edit = [] (const juce::String& s) { return Store::readRelease (s).edit; };
    // The store is written after the answer has been delivered, so the test has to wait. It waits
    // for the last hash of the item and later for the last item of the library, and then reads the
    // earlier ones directly, which relies on the notes being written in list order.
    EXPECT_TRUE (waitFor ([&] { return Store::readRelease (sha (13)).plugin == "mineOne"; }));
    for (const auto& s : { own, sha (11), sha (12), sha (13) })
        EXPECT_EQ (Store::readRelease (s).plugin, "mineOne");
    EXPECT_TRUE (waitFor ([&] { return edit (other) == "no"; }));
    EXPECT_EQ (edit (remix), "yes");
    EXPECT_EQ (edit (paid), "no");
    EXPECT_EQ (edit (forkable), "yes");
}

TEST_F (ServiceListsTest, TheWalkEndsAtTheLimitAndAtTheFirstNonObject)
{
    juce::Array<juce::var> items;
    // Indexes 0 to 2000 make one item more than the limit: index 1999 is the last one noted and
    // 2000 is left out.
    for (int i = 0; i < 2001; ++i)
        items.add (item ({ { "hash", sha (1000 + i) }, { "publicId", "bulk" + juce::String (i) } }));
    ServiceLists::parseServerPluginItem (items, false);
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (1000 + 1999)), "bulk1999");
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (1000 + 2000)), "");

    // The number 7 ends the walk instead of being skipped, so the valid item behind it is not
    // noted either.
    ServiceLists::parseServerPluginItem (juce::Array<juce::var> { item ({ { "hash", sha (5000) }, { "publicId", "first" } }), 7,
                                                                  item ({ { "hash", sha (5001) }, { "publicId", "after" } }) },
                                         false);
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (5000)), "first");
    EXPECT_EQ (ServiceLists::publicIdForSha (sha (5001)), "");
}

TEST_F (ServiceListsTest, ARefusedKeySignsOutBeforeTheAnswer)
{
    signIn();
    // Only the service forgets the key; this computer still has it and learns of the refusal from
    // the 401.
    service.revokeTokens();
    const auto answer = market();
    EXPECT_EQ (answer["error"].toString(), "You were signed out (the key was revoked). Sign in again from the account page.");
    // Read without waiting, so the key must already be gone when the answer is delivered.
    EXPECT_EQ (Account::readAuth().token, "");
    EXPECT_EQ (Account::signedOutReason(), "refused");
}

TEST_F (ServiceListsTest, LibraryFailuresAreWorded)
{
    const auto out = library();
    EXPECT_FALSE ((bool) out["ok"]);
    EXPECT_EQ (out["library"].size(), 0);
    // Signed out is not an error, so the member must be absent. Comparing its text would not show
    // that, as a missing member also reads as an empty string.
    EXPECT_FALSE (out.value.getDynamicObject()->hasProperty ("error"));
    EXPECT_EQ (countUnder ("/api/library"), 0u);

    signIn();
    // The status and the shape are both needed: the first body is well formed but comes with a
    // 500, and the other two come with a 200 but have no "library" array.
    const struct { int status; const char* body; const char* error; } cases[] = {
        { 500, R"({"library":[]})", "the server answered 500" },
        { 200, R"({"items":[]})", "the server answered 200" },
        { 200, "[]", "the server answered 200" },
    };
    for (const auto& c : cases)
    {
        service.answer ("GET", "/api/library", c.status, c.body);
        const auto answer = library();
        EXPECT_FALSE ((bool) answer["ok"]);
        EXPECT_EQ (answer["error"].toString(), c.error);
        // The list is an array even after a failure, so a reader can loop over it without checking
        // first.
        EXPECT_TRUE (answer["library"].isArray());
    }
    // An answer over the cap is cut and reads as a wrong answer.
    service.answer ("GET", "/api/library", 200, "{\"library\":[\"" + std::string (300000, 'x') + "\"]}");
    EXPECT_EQ (library()["error"].toString(), "the server answered 200");
}

TEST_F (ServiceListsTest, RefreshAsksOncePerProcessUnlessForced)
{
    container->refreshAccountLists (true);  // signed out: nothing
    signIn();
    // Signing in may already have asked for the library, so the test counts from here and not from
    // zero.
    const auto before = countUnder ("/api/library");
    container->refreshAccountLists (true);
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/library") == before + 1 && countUnder ("/api/plugins") >= 1; }));
    // The lists have been asked for once by now, so this call must send nothing. Only the forced
    // call after it adds a request, which makes two in all and not three.
    container->refreshAccountLists (false);
    container->refreshAccountLists (true);
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/library") == before + 2; }));
    // The condition is never true, so this simply lets 100 ms pass in which an unwanted third
    // request could arrive before the final count.
    waitFor ([] { return false; }, 100);
    EXPECT_EQ (countUnder ("/api/library"), before + 2);
}
