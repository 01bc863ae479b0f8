/*
 * Checks the page host and its loopback HTTP server from two sides: by calling the host object
 * directly, and by sending real requests to 127.0.0.1. The fixtures create a host in SetUp and
 * close it in TearDown, and the tests run the message loop through waitFor before they look at
 * what a call caused. Recorder and the route fixture keep what reached the handler or the lookups,
 * while a drained PageStream shows what would go back to the page. The later tests use raw sockets
 * and a second process to send unfinished or malformed requests and to crowd the server.
 */
#include "Editor/PageHost.h"
#include "Editor/PageStorage.h"
#include "Foundation/Account.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Runs the message loop until the condition holds or about 5 s pass.
bool waitFor (const std::function<bool()>& done)
{
    // The condition is tested before each 10 ms turn of the loop, so one that already holds costs
    // no wait. 500 turns of 10 ms make the 5 s.
    for (int i = 0; i < 500 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    // Asked once more, so a condition met during the last turn still counts. It therefore runs
    // again after it was true, and has to stay true when repeated.
    return done();
}

// Stores the answer callbacks instead of calling them, so a test decides when, and after which
// other events, a call is answered.
struct Recorder : NativeHandler
{
    // One entry per call, the name and its arguments as one-line JSON, such as "setParam:[1,
    // 0.5]". The callback at the same index in kept belongs to it.
    juce::StringArray names;
    std::vector<std::function<void (juce::var)>> kept;
    void handleNative (const juce::String& name, const juce::Array<juce::var>& args, std::function<void (juce::var)> done) override
    {
        names.add (name + ":" + juce::JSON::toString (juce::var (args), true));
        kept.push_back (std::move (done));
    }
};

// Builds the JSON text of a page call. The key goes in as the first argument, ahead of the
// caller's own: for setParam with { 1, 0.5 } the "a" array is [key, 1, 0.5]. The handler later
// sees only [1, 0.5].
std::string body (const juce::String& key, const juce::String& name, uint64_t stream, int id, juce::Array<juce::var> rest = {})
{
    juce::Array<juce::var> args;
    args.add (key);
    args.addArray (rest);
    // Not deleted by hand: the object is reference counted, and the var made from it in the return
    // statement takes it over.
    auto* o = new juce::DynamicObject();
    // juce::var has no constructor for an unsigned 64-bit number, so the stream id is cast to the
    // signed type.
    o->setProperty ("s", (juce::int64) stream);
    o->setProperty ("i", id);
    o->setProperty ("n", name);
    o->setProperty ("a", args);
    return juce::JSON::toString (juce::var (o), true).toStdString();
}

// Returns what is queued for the page at this moment. An empty result is how the tests show that
// an answer was dropped.
std::vector<std::string> drain (PageStream& stream)
{
    std::vector<std::string> out;
    stream.take (out, 0);
    return out;
}

struct PageHostTest : ::testing::Test
{
    // Declared before the host, which is given its address: members are destroyed in reverse
    // order, so the storage outlives the fixture's hold on the host.
    PageStorage storage { TestSupport::makeTempDir ("ps").getChildFile ("page-storage.json") };
    std::shared_ptr<PageHost> host;
    Recorder recorder;

    void SetUp() override
    {
        PageHost::Options options;
        options.storage = &storage;
        host = PageHost::create (options);
        host->setHandler (&recorder);
        // A fatal failure in SetUp skips the test body, so no test runs against a host that the
        // server does not serve.
        ASSERT_TRUE (host->isServed());
    }
    // Closes the host while the recorder it points to still exists, since the fixture's members
    // are destroyed only after TearDown.
    void TearDown() override { host->close(); }
};
}

TEST (PageHostKey, ConstantTimeEqualsNeedsSameNonEmptyBytes)
{
    const struct { const char* a; const char* b; bool equal; } cases[] = {
        { "abc", "abc", true }, { "", "", false }, { "abc", "abd", false }, { "abc", "ab", false },
        { "abc", "ABC", false }, { "ab\xc3\xa9", "ab\xc3\xa9", true },
    };
    // Built with fromUTF8 because the last pair holds bytes beyond ASCII. Neither a shared
    // beginning ("abc" and "ab") nor a difference of case alone ("abc" and "ABC") counts as equal.
    for (const auto& c : cases)
        EXPECT_EQ (PageHost::constantTimeEquals (juce::String::fromUTF8 (c.a), juce::String::fromUTF8 (c.b)), c.equal) << c.a << " / " << c.b;
}

TEST_F (PageHostTest, KeyIsHexAndTravelsOnlyInTheFragment)
{
    EXPECT_EQ (host->key().length(), 64);
    EXPECT_TRUE (host->key().containsOnly ("0123456789abcdef"));
    // Browsers keep the part after # to themselves and do not send it in a request, so the key is
    // not in the address the server receives.
    EXPECT_TRUE (host->pageUrl().endsWith (host->root() + "#k=" + host->key()));
    const auto shim = host->resource ("juce/index.js");
    // rfind with position 0 matches only at the start, so a charset after the type does not
    // matter.
    EXPECT_EQ (shim.mime.rfind ("text/javascript", 0), 0u);
    // The script is handed out to requests without a key, so the key must not appear in its text.
    EXPECT_EQ (shim.body.find (host->key().toStdString()), std::string::npos);
    EXPECT_NE (shim.body.find ("\"loadLibrary\""), std::string::npos);
    const auto index = host->resource ("");
    // The semicolon straight after 'self' is part of the check: it shows that connect-src lists no
    // further source.
    EXPECT_NE (index.body.find ("connect-src 'self';"), std::string::npos);
    EXPECT_EQ (index.body.find ("8787"), std::string::npos);
    // An empty type is how resource says that there is no such file.
    EXPECT_FALSE (host->resource ("fonts/Nunito.woff2").mime.empty());
    EXPECT_TRUE (host->resource ("nothing.js").mime.empty());
    // Files are found by their whole path: a nested file's name alone, or under another folder, is none.
    EXPECT_TRUE (host->resource ("Nunito.woff2").mime.empty());
    EXPECT_TRUE (host->resource ("x/fonts/Nunito.woff2").mime.empty());
}

TEST_F (PageHostTest, ThePageCarriesTheStoredLookForItsFirstPaint)
{
    // Cuts the page after the ">" that closes the html tag. The search for ">" starts at "<html",
    // so one in an earlier doctype is passed over.
    const auto rootOf = [this] { const auto page = host->resource ("index.html").body; return page.substr (0, page.find ('>', page.find ("<html")) + 1); };
    EXPECT_NE (rootOf().find ("<html lang=\"en\" data-theme=\"light\">"), std::string::npos) << rootOf();
    // Stored values are themselves JSON text, so the value is "dark" with its quotes, and the page
    // has to parse it before writing the attribute.
    storage.apply (juce::JSON::parse (R"({"set":{"kyt.theme":"\"dark\""}})"));
    EXPECT_NE (rootOf().find ("<html lang=\"en\" data-theme=\"dark\">"), std::string::npos) << rootOf();
    // A value with markup in it must not reach the attribute. The light look is used instead of
    // the stored text.
    storage.apply (juce::JSON::parse (R"({"set":{"kyt.theme":"\"<b>\""}})"));
    EXPECT_NE (rootOf().find ("data-theme=\"light\""), std::string::npos) << "any other value is the light look";
}

// Sends three calls that must be refused (the key in upper case, an empty key, no arguments at
// all) and then one that must pass.
TEST_F (PageHostTest, OnlyCallsWithTheKeyReachTheHandlerAndAnswersFollowEarlierEvents)
{
    auto stream = host->openStream();
    const auto upper = host->key().toUpperCase();
    host->call (body (upper, "getState", stream->id, 1));
    host->call (body ("", "getState", stream->id, 2));
    auto* noArgs = new juce::DynamicObject();
    noArgs->setProperty ("s", (juce::int64) stream->id);
    noArgs->setProperty ("i", 3);
    noArgs->setProperty ("n", "getState");
    noArgs->setProperty ("a", juce::Array<juce::var>());
    host->call (juce::JSON::toString (juce::var (noArgs), true).toStdString());
    host->call (body (host->key(), "setParam", stream->id, 4, { 1, 0.5 }));
    // Waits for both counts together. One recorded call alone would not show that the three before
    // it were counted as refused.
    ASSERT_TRUE (waitFor ([&] { return recorder.names.size() == 1 && host->refusalCount() == 3; }));
    // The recorded arguments begin with 1, so the key was taken off before the handler was called.
    EXPECT_EQ (recorder.names[0], "setParam:[1, 0.5]");

    // The event is sent before the kept answer is given, and the stream must hand them over in
    // that order. Otherwise a page could act on an answer before the state change that preceded
    // it.
    host->emitEvent ("state", juce::JSON::parse ("{\"a\":1}"));
    recorder.kept[0] (juce::var (7));
    const auto got = drain (*stream);
    // Fatal, because the next lines index into the vector.
    ASSERT_EQ (got.size(), 2u);
    EXPECT_EQ (got[0], R"({"t": "e", "n": "state", "p": {"a": 1}})");
    EXPECT_EQ (got[1], R"({"t": "a", "i": 4, "v": 7})");
}

// Opening a second stream stands for a page reload: it closes the first, and answers owed to the
// first must not turn up in the second.
TEST_F (PageHostTest, AnswersOfAReplacedPageAreDropped)
{
    auto first = host->openStream();
    host->call (body (host->key(), "model", first->id, 1));
    ASSERT_TRUE (waitFor ([&] { return recorder.kept.size() == 1; }));
    auto second = host->openStream();
    EXPECT_FALSE (first->isOpen());
    // This call came in while the first stream was open but is answered after the replacement.
    // Both pages may use the same call ids, so delivering it could settle the wrong call.
    recorder.kept[0] (juce::var (1));
    EXPECT_TRUE (drain (*second).empty());
    // A call naming the old stream is still handled, but its answer has nowhere to go.
    host->call (body (host->key(), "model", first->id, 2));
    ASSERT_TRUE (waitFor ([&] { return recorder.kept.size() == 2; }));
    recorder.kept[1] (juce::var (2));
    EXPECT_TRUE (drain (*second).empty());
}

TEST_F (PageHostTest, WithoutAHandlerAPassedCallIsAnsweredVoid)
{
    // With no handler set, a call with the right key must still be answered, or the page would
    // wait for it.
    host->setHandler (nullptr);
    auto stream = host->openStream();
    host->call (body (host->key(), "heartbeat", stream->id, 9));
    std::vector<std::string> got;
    // take adds to the vector over repeated turns, so the condition stays true when waitFor asks
    // it a last time.
    ASSERT_TRUE (waitFor ([&] { stream->take (got, 0); return ! got.empty(); }));
    // A void answer has no "v" member at all, unlike the 7 in the earlier test.
    EXPECT_EQ (got[0], R"({"t": "a", "i": 9})");
}

TEST_F (PageHostTest, TheServerRefusesForeignHostsMissingKeysAndPathTricks)
{
    // These requests block the message thread, as no other thread is used here. The routes below
    // must therefore be answered without the message loop running.
    httplib::Client client ("127.0.0.1", PageServer::instance().port());
    client.set_read_timeout (5, 0);
    const std::string root = host->root().toStdString();
    const std::string key = host->key().toStdString();
    const httplib::Headers keyed { { "X-Orvek-Key", key } };
    const httplib::Headers upperKey { { "X-Orvek-Key", host->key().toUpperCase().toStdString() } };

    EXPECT_EQ (client.Get (root)->status, 200);
    EXPECT_EQ (client.Get (root, { { "Host", "evil.example:80" } })->status, 403);
    EXPECT_EQ (client.Get (root, { { "Host", "localhost:" + std::to_string (PageServer::instance().port()) } })->status, 403);
    EXPECT_EQ (client.Get ("/w/" + std::string (32, '0') + "/")->status, 404);
    // The same step out of the folder, plain and with its dots or slash escaped, then an escaped
    // backslash (%5c) and an escaped zero byte (%00).
    for (const char* path : { "../index.html", "%2e%2e/index.html", "a/..%2findex.html", "a%5cindex.html", "fonts/%00x" })
        EXPECT_EQ (client.Get (root + path)->status, 404) << path;

    // The storage and event routes take the key from a header, and both a missing one and one in
    // the wrong case give 403.
    EXPECT_EQ (client.Get (root + "native/storage")->status, 403);
    EXPECT_EQ (client.Get (root + "native/storage", upperKey)->status, 403);
    EXPECT_EQ (client.Get (root + "native/events")->status, 403);
    EXPECT_EQ (client.Get (root + "native/events", upperKey)->status, 403);
    EXPECT_EQ (client.Post (root + "native/storage", R"({"set":{"a":"1"}})", "application/json")->status, 403);
    auto stored = client.Get (root + "native/storage", keyed);
    ASSERT_TRUE (stored);
    EXPECT_EQ (stored->status, 200);
    // An empty object also shows that the refused POST above stored nothing.
    EXPECT_EQ (stored->body, "{}");

    EXPECT_EQ (client.Post (root + "native/call", "not json", "application/json")->status, 400);
    // One byte over the limit. Spaces are no JSON either, so 413 rather than 400 shows that the
    // length is judged before the content.
    EXPECT_EQ (client.Post (root + "native/call", std::string (PageServer::maxBody + 1, ' '), "application/json")->status, 413);
    // A call without the key is taken in and never reaches the handler.
    EXPECT_EQ (client.Post (root + "native/call", R"({"s":1,"i":1,"n":"getState","a":[""]})", "application/json")->status, 204);
    // 204 only says that the call was taken in. The key inside its arguments is checked later, so
    // the refusal shows up once the loop has run.
    ASSERT_TRUE (waitFor ([&] { return host->refusalCount() == 1; }));
    EXPECT_TRUE (recorder.names.isEmpty());
}

TEST (PageStorageFile, ItemsSurviveANewInstanceAndBadItemsAreNotStored)
{
    const auto file = TestSupport::makeTempDir ("ps").getChildFile ("page-storage.json");
    {
        // Lives in its own block so that it is destroyed before the second instance reads the
        // file. What that one finds can only have come from disk.
        PageStorage storage (file);
        // One bad item does not spoil the others: "n" is a number rather than a string and is left
        // out, while the theme beside it is kept.
        storage.apply (juce::JSON::parse (R"({"set":{"kyt.theme":"\"dark\"","n":1},"remove":[]})"));
        // The key is one character longer than allowed.
        storage.apply (juce::JSON::parse ("{\"set\":{\"" + juce::String::repeatedString ("k", PageStorage::maxKeyLength + 1) + "\":\"x\"}}"));
        storage.apply (juce::JSON::parse (R"({"set":{"gone":"1"}})"));
        storage.apply (juce::JSON::parse (R"({"remove":["gone"]})"));
    }
    PageStorage again (file);
    // Only the theme is left: the number and the long key were not stored, and "gone" was removed
    // by a change without a "set" part.
    EXPECT_EQ (again.readAll(), R"({"kyt.theme": "\"dark\""})");
}

namespace
{
// A window whose keyed routes answer from recorded lookups.
struct PageRoutesTest : ::testing::Test
{
    std::shared_ptr<PageHost> host;
    // Guards asked, since a lookup may be noted on another thread than the one reading the list.
    std::mutex lock;
    juce::StringArray asked;     // "cap:<sha>/<index>", "pic:<name>", "thumb:<sha>"
    // Starts true and is only ever set to false, so one lookup on a wrong thread is remembered to
    // the end of the test.
    std::atomic<bool> onMessageThread { true };

    void SetUp() override
    {
        PageHost::Options options;
        // Copied into the three callbacks below. It holds a pointer to the fixture, so the host is
        // closed in TearDown before the fixture goes.
        const auto note = [this] (const juce::String& what) {
            std::lock_guard<std::mutex> hold (lock);
            asked.add (what);
            if (! juce::MessageManager::existsAndIsCurrentThread())
                onMessageThread = false;
        };
        options.capAsset = [note] (const juce::String& sha, int index) -> PageEndpoint::Resource {
            note ("cap:" + sha + "/" + juce::String (index));
            return { "image/png", "cap bytes" };
        };
        options.refPicture = [note] (const juce::String& name) -> PageEndpoint::Resource {
            note ("pic:" + name);
            return { "image/jpeg", "picture bytes" };
        };
        options.fetchThumbnail = [note] (const juce::String& sha) { note ("thumb:" + sha); };
        // Gives this window the screen version 0.3.0, the one the "u/<version>/" addresses in
        // these tests must match.
        options.selectedScreen = [] { return std::make_shared<const UiBundles::Selected> ("0.3.0", juce::File(), false); };
        host = PageHost::create (options);
        ASSERT_TRUE (host->isServed());
    }
    void TearDown() override { host->close(); }

    // Returns a copy made under the lock, so the caller can read it while further lookups arrive.
    juce::StringArray seen()
    {
        std::lock_guard<std::mutex> hold (lock);
        return asked;
    }

    // A GET from another thread while this (message) thread runs the loop; the status.
    int get (const std::string& path, std::string* body = nullptr)
    {
        // -1 means still waiting and 0 means that no answer came. Other values are the HTTP
        // status.
        std::atomic<int> status { -1 };
        std::string got;
        // The lookups run on the message thread, which is this one. A blocking request made here
        // would wait for a loop that nobody runs.
        std::thread client ([&] {
            httplib::Client c ("127.0.0.1", PageServer::instance().port());
            c.set_read_timeout (10, 0);
            const auto r = c.Get (host->root().toStdString() + path);
            got = r ? r->body : std::string();
            status = r ? r->status : 0;
        });
        waitFor ([&] { return status.load() >= 0; });
        // If waitFor gives up after 5 s, this still waits for the client, which stops reading
        // after 10 s. The thread uses locals of this function and must end before it returns.
        client.join();
        if (body != nullptr)
            *body = got;
        return status;
    }
};
}

TEST_F (PageRoutesTest, KeyedRoutesAnswerOnlyWellFormedAddressesAndLookUpOnTheMessageThread)
{
    const std::string key = host->key().toStdString();
    const std::string sha (64, 'a');
    std::string body;
    EXPECT_EQ (get ("capasset/" + key + "/" + sha + "/12?v=3", &body), 200);
    EXPECT_EQ (body, "cap bytes");
    // The picture is looked up by its decoded name: both "%20" and "+" become spaces, giving "my
    // shot 1.png".
    EXPECT_EQ (get ("draftasset/" + key + "/my%20shot+1.png?v=2", &body), 200);
    EXPECT_EQ (body, "picture bytes");
    EXPECT_EQ (get ("u/0.3.0/capasset/" + key + "/" + sha + "/0"), 200);
    // The queries "?v=3" and "?v=2" are not part of what is looked up, and the address behind
    // "u/0.3.0/" leads to the same lookup as one without it.
    EXPECT_EQ (seen().joinIntoString (","), "cap:" + juce::String (sha) + "/12,pic:my shot 1.png,cap:" + juce::String (sha) + "/0");
    EXPECT_TRUE (onMessageThread);

    const std::string upper = host->key().toUpperCase().toStdString();
    // The hash must be exactly 64 lower-case hex digits and the index a short plain number: 12
    // passes, while 1234, -1 and an empty one do not. In "%252e" the percent sign is itself
    // escaped, so one decoding leaves "%2e" and a second one a dot. "%25zz" and a final "%25" end
    // up as broken escapes.
    const std::string refused[] = {
        "capasset/" + upper + "/" + sha + "/1",
        "capasset//" + sha + "/1",
        "capasset/" + key + "/" + sha + "a/1",
        "capasset/" + key + "/" + std::string (64, 'A') + "/1",
        "capasset/" + key + "/" + sha + "/1234",
        "capasset/" + key + "/" + sha + "/",
        "capasset/" + key + "/" + sha + "/-1",
        "capasset/" + key + "/" + sha + "/1/2",
        "capasset/" + key + "/" + sha,
        "draftasset/" + upper + "/a.png",
        "draftasset/" + key,
        "draftasset/" + key + "/",
        // Decoded before the checks: an escaped "../", "/", "\" or control byte is refused.
        "draftasset/" + key + "/%252e%252e%252fstate.json",
        "draftasset/" + key + "/%252E%252E",
        "draftasset/" + key + "/a%252fb.png",
        "draftasset/" + key + "/a%255cb.png",
        "draftasset/" + key + "/a%2500.png",
        "draftasset/" + key + "/a%250a.png",
        "draftasset/" + key + "/a%25zz.png",
        "draftasset/" + key + "/a%25",
        "draftasset/" + key + "/a/b.png",
        "u/0.3.1/capasset/" + key + "/" + sha + "/1",
        "u/0.03.0/index.html",
        "u/../index.html",
        "thumb/" + std::string (63, 'a') + ".png",
        "thumb/" + std::string (64, 'A') + ".png",
        "thumb/..%2f" + sha + ".png",
    };
    for (const auto& path : refused)
        EXPECT_EQ (get (path), 404) << path;
    // Still the three lookups from the accepted addresses, so the refused ones were turned away
    // before a callback was asked.
    EXPECT_EQ (seen().size(), 3) << seen().joinIntoString (", ").toStdString();
}

// A "u/<version>/" address serves the ordinary page files, but only for the version this window
// has selected. A well-formed other version gives 404 just like a malformed one.
TEST_F (PageRoutesTest, TheScreenUpdatePrefixNeedsTheWindowsOwnVersion)
{
    std::string body;
    EXPECT_EQ (get ("u/0.3.0/", &body), 200);
    EXPECT_NE (body.find ("connect-src 'self'"), std::string::npos);
    EXPECT_EQ (get ("u/0.3.0/index.html?x=1"), 200);
    EXPECT_EQ (get ("u/0.3.0/juce/index.js"), 200);
    EXPECT_EQ (get ("u/0.3.1/index.html"), 404);
    EXPECT_EQ (get ("u/1.2/index.html"), 404);
    EXPECT_EQ (get ("index.html?x=1"), 200);
    EXPECT_EQ (get ("mock.js"), 404);

    // A version has exactly three numeric parts without leading zeros, though 0 itself is fine.
    // Six digits in a part pass (999999) and seven do not (1234567).
    const struct { const char* text; bool version; } cases[] = {
        { "0.3.0", true }, { "10.0.999999", true }, { "0.3", false }, { "0.3.0.1", false }, { "01.3.0", false },
        { "0.3.1234567", false }, { "0.3.a", false }, { "", false }, { "0..3", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PageHost::isScreenVersion (c.text), c.version) << c.text;
}

TEST_F (PageRoutesTest, ThumbnailsAreServedFromTheAccountByContentOrFetchedOnce)
{
    const juce::String id ("01234567-89ab-cdef-0123-456789abcdef");
    // Signing in comes first, because the folder asked for on the next line belongs to the
    // resident account.
    Account::setResident (id, Account::signedIn);
    const auto thumbs = Account::folder().getChildFile ("Thumbs");
    ASSERT_TRUE (thumbs.createDirectory());
    const std::string pngSha (64, 'b'), textSha (64, 'c'), bigSha (64, 'd'), missingSha (64, 'e');
    // The eight signature bytes of a PNG and three more. That is enough, as the type is judged
    // from the first bytes and the picture is not decoded.
    const unsigned char png[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3 };
    thumbs.getChildFile (pngSha + ".png").replaceWithData (png, sizeof (png));
    thumbs.getChildFile (textSha + ".png").replaceWithText ("not a picture");
    // One byte over the limit and filled with zeros. The PNG signature is copied to its start so
    // that only the size can be the reason for the 404.
    juce::MemoryBlock big (PageHost::maxThumbBytes + 1, true);
    std::memcpy (big.getData(), png, sizeof (png));
    thumbs.getChildFile (bigSha + ".png").replaceWithData (big.getData(), big.getSize());

    std::string body;
    EXPECT_EQ (get ("thumb/" + pngSha + ".png?v=4", &body), 200);
    EXPECT_EQ (body, std::string (reinterpret_cast<const char*> (png), sizeof (png)));
    EXPECT_EQ (get ("thumb/" + textSha + ".png"), 404);
    EXPECT_EQ (get ("thumb/" + bigSha + ".png"), 404);
    EXPECT_EQ (get ("thumb/" + missingSha + ".png?v=1"), 404);
    // The 404 does not wait for the fetch, so the request for it may be noted a little later.
    EXPECT_TRUE (waitFor ([&] { return seen().contains ("thumb:" + juce::String (missingSha)); }));
    // Exactly one entry: the missing picture was asked for once, and the text file and the
    // oversized one, which do exist, were not fetched again.
    EXPECT_EQ (seen().joinIntoString (","), "thumb:" + juce::String (missingSha));
    // The resident account is shared by the whole process, so it is put back for the tests that
    // follow.
    Account::setResident ({}, Account::signedOut);

    // A PNG needs all eight signature bytes, so seven give no type. RIFF is a container for
    // several formats, so the four letters at offset 8 decide: WEBP is a picture and WAVE is not.
    const struct { std::vector<unsigned char> bytes; const char* mime; } cases[] = {
        { { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a }, "image/png" },
        { { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a }, "" },
        { { 0xff, 0xd8, 0xff }, "image/jpeg" },
        { { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P' }, "image/webp" },
        { { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E' }, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PageHost::imageMimeOf (c.bytes.data(), c.bytes.size()), juce::String (c.mime)) << c.mime;
}

TEST_F (PageRoutesTest, AClosedWindowLooksNothingUp)
{
    const std::string key = host->key().toStdString();
    const auto keep = host;
    // TearDown closes the same host again, so close has to bear a second call.
    host->close();
    // Asked of the host directly with an address that is valid while the window is open, so only
    // the closing can explain the empty answer.
    EXPECT_TRUE (host->resource ("capasset/" + key + "/" + std::string (64, 'a') + "/1").mime.empty());
    EXPECT_TRUE (seen().isEmpty());
}

TEST (PageGuard, TheGuardFollowsTheDropRelayInTheInteropModuleAndLeadsFrameHtml)
{
    auto host = PageHost::create ({});
    const auto guard = PageHost::frameGuardScript (false);
    EXPECT_TRUE (guard.startsWith ("/*orvek-frame-guard*/"));
    EXPECT_TRUE (guard.contains ("const allowMenu = false;"));
    EXPECT_TRUE (PageHost::frameGuardScript (true).contains ("const allowMenu = true;"));
    EXPECT_EQ (host->resource ("juce/guard.js").body, guard.toStdString());

    // The top document's drop relay takes file drags before the guard would stop them.
    const auto module = host->resource ("juce/index.js").body;
    const auto relayAt = module.find ("window.addEventListener('drop'");
    const auto guardAt = module.find (guard.toStdString());
    // Both positions are checked before they are compared: npos is the largest value, so a missing
    // guard would otherwise pass as coming last.
    ASSERT_NE (relayAt, std::string::npos);
    ASSERT_NE (guardAt, std::string::npos);
    EXPECT_LT (module.find ("let key = '';"), relayAt);
    EXPECT_LT (relayAt, guardAt);

    // The screen's wrapper runs the guard as its first script and hands the same text on.
    const auto frame = host->resource ("frame.html").body;
    const auto expected = "<script id=\"orvek-frame-guard\">" + guard.toStdString() + "</script>";
    // Finds the first script tag in the page and compares the text from there, so any script
    // placed ahead of the guard makes this fail.
    const auto at = frame.find ("<script");
    EXPECT_EQ (frame.substr (at, expected.size()), expected);
    EXPECT_LT (at, frame.find ("</head>"));
    EXPECT_NE (frame.find ("getElementById('orvek-frame-guard')"), std::string::npos);
    host->close();
}

//==============================================================================
// Other processes on the same computer, without the window's root or key.
namespace
{
// Opens a plain connection to the page server. The caller owns the descriptor and closes it; -1
// means that no connection was made.
int connectToServer()
{
    // SOCK_CLOEXEC keeps the connection from being inherited by a program started later.
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) PageServer::instance().port());
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

// Sends the bytes on a new connection and answers the head of the answer ("" when none came in 5 s).
std::string exchange (const std::string& request, std::string* rest = nullptr)
{
    const int fd = connectToServer();
    if (fd < 0)
        return {};
    // The server may refuse and close before everything is sent. MSG_NOSIGNAL turns that into an
    // error result instead of a signal that would end the test process, and the result is ignored
    // because the answer is what counts.
    [[maybe_unused]] auto sent = ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[65536];
    for (;;)
    {
        // The 5 s apply to each wait for data, not to the whole exchange.
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 5000) <= 0)
            break;
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        got.append (buffer, (size_t) n);
        // Without rest, the head is enough. With it, reading goes on until the server closes, so
        // such callers send "Connection: close" to avoid the 5 s wait.
        if (rest == nullptr && got.find ("\r\n\r\n") != std::string::npos)
            break;
    }
    ::close (fd);
    const auto end = got.find ("\r\n\r\n");
    if (rest != nullptr && end != std::string::npos)
        *rest = got.substr (end + 4);
    // When no blank line came, end is npos and this returns everything received.
    return got.substr (0, end);
}

std::string serverHost() { return "Host: 127.0.0.1:" + std::to_string (PageServer::instance().port()) + "\r\n"; }

// Counts the entries of Linux's /proc/self/fd. Listing the folder may itself hold one open, which
// cancels out when two counts are subtracted.
int openDescriptors()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}
}

ORVEK_TEST_ROLE (crowdThePageServer)
{
    // 1,000 idle connections and 200 that send half a request head and stop, kept for the seconds.
    const int port = std::stoi (argv.at (0));
    const auto seconds = (unsigned) std::stoi (argv.at (1));
    // Nothing closes these sockets: they stay open until the process ends, which is the purpose of
    // the role.
    std::vector<int> held;
    for (int i = 0; i < 1200; ++i)
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Leaves before "ready" is printed, so the waiting test fails at once instead of running
        // without its crowd.
        if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            return 2;
        if (i >= 1000)
        {
            // Stops inside a header name with no blank line after it, so the server is left
            // waiting for the rest of the head.
            const std::string half = "GET /w/" + std::string (32, '0') + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\nX-";
            [[maybe_unused]] auto sent = ::send (fd, half.data(), half.size(), MSG_NOSIGNAL);
        }
        held.push_back (fd);
    }
    std::printf ("ready\n");
    // Output to a pipe is buffered, so without the flush the test would not see the line until the
    // sleep is over.
    std::fflush (stdout);
    ::sleep (seconds);
    return 0;
}

TEST_F (PageHostTest, AnotherProcessHoldingConnectionsDoesNotStarveTheWindow)
{
    struct Answering : NativeHandler
    {
        // Answers within the call itself, so any delay measured here comes from the server and the
        // loop.
        void handleNative (const juce::String&, const juce::Array<juce::var>&, std::function<void (juce::var)> done) override { done ("ok"); }
    } answering;
    host->setHandler (&answering);
    // Counted before the crowd arrives, so that the later count shows only what was added.
    const auto descriptorsBefore = openDescriptors();
    auto crowd = TestSupport::spawnRole ("crowdThePageServer", { std::to_string (PageServer::instance().port()), "30" });
    ASSERT_EQ (crowd.readLine(), "ready");

    auto stream = host->openStream();
    const std::string root = host->root().toStdString();
    const httplib::Headers keyed { { "X-Orvek-Key", host->key().toStdString() } };
    std::atomic<int> receipts { 0 }, failures { 0 };
    std::atomic<bool> done { false }, streamHello { false }, eventsEnded { false };
    // The calls run on their own thread because this one has to keep the message loop turning for
    // the handler.
    std::thread calls ([&] {
        httplib::Client kept ("127.0.0.1", PageServer::instance().port());
        kept.set_read_timeout (3, 0);
        for (int i = 0; i < 100; ++i)
        {
            // Most calls on the kept connection, some on new ones.
            httplib::Client fresh ("127.0.0.1", PageServer::instance().port());
            fresh.set_read_timeout (3, 0);
            // Calls 0, 10, 20 and so on to 90 use a new connection, ten in all. The other ninety
            // share one.
            auto& client = i % 10 == 0 ? fresh : kept;
            const auto r = client.Post (root + "native/call", body (host->key(), "heartbeat", stream->id, i), "application/json");
            ++(r && r->status == 204 ? receipts : failures);
        }
        done = true;
    });
    std::vector<std::string> answers;
    // A 204 only confirms receipt, so the 100 answers on the stream are counted as well.
    EXPECT_TRUE (waitFor ([&] { stream->take (answers, 0); return done.load() && answers.size() == 100; }));
    calls.join();
    // A new page load's event stream over the same crowd (it replaces the stream above).
    std::thread events ([&] {
        httplib::Client c ("127.0.0.1", PageServer::instance().port());
        c.set_read_timeout (3, 0);
        // The stream has no end of its own. Returning false after the first piece makes the client
        // drop the connection, and the hello must be in that piece.
        c.Get (root + "native/events", keyed, [&] (const char* data, size_t size) {
            streamHello = std::string (data, size).find ("\"hello\"") != std::string::npos;
            return false;
        });
        eventsEnded = true;
    });
    waitFor ([&] { return eventsEnded.load(); });
    events.join();
    EXPECT_EQ (receipts.load(), 100);
    EXPECT_EQ (failures.load(), 0);
    EXPECT_TRUE (streamHello.load());
    // The crowd's connections are closed rather than kept: the process's descriptors stay few.
    EXPECT_LT (openDescriptors() - descriptorsBefore, 400);
    crowd.kill();
}

TEST_F (PageHostTest, EventStreamsOfClosedPagesMakeRoomForNewOnes)
{
    // Pages of many windows opened and closed in turn, twice as many as the server keeps streams at once:
    // a stream whose page went ends within a moment, not at its next keep-alive.
    const auto openAndClose = [] (PageHost& page) {
        httplib::Client c ("127.0.0.1", PageServer::instance().port());
        c.set_read_timeout (3, 0);
        bool hello = false;
        c.Get (page.root().toStdString() + "native/events", httplib::Headers { { "X-Orvek-Key", page.key().toStdString() } },
               [&] (const char* data, size_t size) {
                   // Only the first piece is looked at. Returning false then disconnects, as a
                   // page that goes away does.
                   hello = std::string (data, size).find ("\"hello\"") != std::string::npos;
                   return false;
               });
        return hello;
    };
    std::vector<std::shared_ptr<PageHost>> pages;
    for (int round = 0; round < 2; ++round)
    {
        for (int i = 0; i < 30; ++i)
        {
            PageHost::Options options;
            options.storage = &storage;
            // Kept in the list and closed only at the end, so places can come free only because
            // the server notices the lost connections.
            pages.push_back (PageHost::create (options));
            EXPECT_TRUE (openAndClose (*pages.back())) << "round " << round << ", page " << i;
        }
        // Gives the server time to notice the 30 connections that have gone before the next 30
        // pages come.
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    }
    for (auto& page : pages)
        page->close();
}

TEST_F (PageHostTest, BodiesAreRefusedBeforeTheyAreReadAndRangesAreNotServed)
{
    const std::string root = host->root().toStdString();
    const std::string key = "X-Orvek-Key: " + host->key().toStdString() + "\r\n";
    // Announces 256 MiB and sends none of it. An answer can then only have been decided from the
    // head.
    const std::string huge = "Content-Length: 268435456\r\n\r\n";
    struct Case { std::string request; const char* status; };
    // The expected codes also show the order of the checks: an unknown address gives 404 and a
    // missing key 403, even with a huge length. native/call has its key in the body, so there the
    // length decides at once. The limit depends on the route, as 5,000 bytes are too many for
    // native/drag. A body without a plain length gets 411.
    const Case cases[] = {
        { "POST /w/" + std::string (32, '0') + "/native/call HTTP/1.1\r\n" + serverHost() + huge, "404" },
        { "POST " + root + "anything HTTP/1.1\r\n" + serverHost() + huge, "404" },
        { "POST " + root + "native/drop HTTP/1.1\r\n" + serverHost() + huge, "403" },
        { "POST " + root + "native/storage HTTP/1.1\r\n" + serverHost() + huge, "403" },
        { "POST " + root + "native/drop HTTP/1.1\r\n" + serverHost() + key + "Content-Length: 300000000\r\n\r\n", "413" },
        { "POST " + root + "native/call HTTP/1.1\r\n" + serverHost() + huge, "413" },
        { "POST " + root + "native/drag HTTP/1.1\r\n" + serverHost() + key + "Content-Length: 5000\r\n\r\n", "413" },
        { "POST " + root + "native/call HTTP/1.1\r\n" + serverHost() + "Transfer-Encoding: chunked\r\n\r\n", "411" },
        { "POST " + root + "native/call HTTP/1.1\r\n" + serverHost() + "\r\n", "411" },
        { "POST " + root + "native/call HTTP/1.1\r\nHost: evil.example\r\n" + huge, "403" },
        { "GET " + root + " HTTP/1.1\r\n" + serverHost() + "Host: again\r\n\r\n", "400" },
        { "PUT " + root + " HTTP/1.1\r\n" + serverHost() + "\r\n", "405" },
        { "GET " + root + std::string (20000, 'a') + " HTTP/1.1\r\n" + serverHost() + "\r\n", "431" },
    };
    for (const auto& c : cases)
    {
        const auto head = exchange (c.request);
        // "HTTP/1.1 " has nine characters and the code three, hence the 12.
        EXPECT_EQ (head.substr (0, 12), std::string ("HTTP/1.1 ") + c.status) << c.request.substr (0, 120);
    }

    // One whole page file however many ranges are asked for.
    std::string whole, ranged;
    exchange ("GET " + root + " HTTP/1.1\r\n" + serverHost() + "Connection: close\r\n\r\n", &whole);
    std::string ranges = "bytes=0-0";
    // Together with "0-0" this asks for 1,800 ranges of one byte each.
    for (int i = 1; i < 1800; ++i)
        ranges += "," + std::to_string (i) + "-" + std::to_string (i);
    const auto head = exchange ("GET " + root + " HTTP/1.1\r\n" + serverHost() + "Range: " + ranges + "\r\nConnection: close\r\n\r\n", &ranged);
    EXPECT_EQ (head.substr (0, 12), "HTTP/1.1 200");
    EXPECT_FALSE (whole.empty());
    // The Range header is ignored: the status is 200 rather than 206, and the body is the same
    // single copy of the file.
    EXPECT_EQ (ranged, whole);

    // A head that never ends is closed within its deadline.
    const int fd = connectToServer();
    const std::string half = "GET " + root + " HTTP/1.1\r\n";
    [[maybe_unused]] auto sent = ::send (fd, half.data(), half.size(), MSG_NOSIGNAL);
    pollfd p { fd, POLLIN, 0 };
    char byte;
    // The descriptor must become readable within 8 s, and recv must then return 0, meaning that
    // the server closed without sending anything.
    EXPECT_TRUE (::poll (&p, 1, 8000) == 1 && ::recv (fd, &byte, 1, 0) == 0);
    ::close (fd);

    // A call whose object has 80,000 members, named as no XML attribute could be, is read and
    // answered like any other (it once held a thread for a minute).
    std::string members;
    // Makes members such as "m 0" and "m 1". The space is what no attribute name could contain.
    for (int i = 0; i < 80000; ++i)
        members += (i > 0 ? ",\"m " : "\"m ") + std::to_string (i) + "\":0";
    httplib::Client client ("127.0.0.1", PageServer::instance().port());
    client.set_read_timeout (20, 0);
    const auto r = client.Post (root + "native/call", R"({"s":1,"i":1,"n":"heartbeat","a":[{)" + members + "}]}", "application/json");
    ASSERT_TRUE (r);
    EXPECT_EQ (r->status, 204);
}
