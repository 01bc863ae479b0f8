#include "Editor/PageHost.h"
#include "Editor/PageStorage.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace
{
// Runs the message loop until the condition holds or about 5 s pass.
bool waitFor (const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return done();
}

struct Recorder : NativeHandler
{
    juce::StringArray names;
    std::vector<std::function<void (juce::var)>> kept;
    void handleNative (const juce::String& name, const juce::Array<juce::var>& args, std::function<void (juce::var)> done) override
    {
        names.add (name + ":" + juce::JSON::toString (juce::var (args), true));
        kept.push_back (std::move (done));
    }
};

std::string body (const juce::String& key, const juce::String& name, uint64_t stream, int id, juce::Array<juce::var> rest = {})
{
    juce::Array<juce::var> args;
    args.add (key);
    args.addArray (rest);
    auto* o = new juce::DynamicObject();
    o->setProperty ("s", (juce::int64) stream);
    o->setProperty ("i", id);
    o->setProperty ("n", name);
    o->setProperty ("a", args);
    return juce::JSON::toString (juce::var (o), true).toStdString();
}

std::vector<std::string> drain (PageStream& stream)
{
    std::vector<std::string> out;
    stream.take (out, 0);
    return out;
}

struct PageHostTest : ::testing::Test
{
    PageStorage storage { TestSupport::makeTempDir ("ps").getChildFile ("page-storage.json") };
    std::shared_ptr<PageHost> host;
    Recorder recorder;

    void SetUp() override
    {
        PageHost::Options options;
        options.storage = &storage;
        host = PageHost::create (options);
        host->setHandler (&recorder);
        ASSERT_TRUE (host->isServed());
    }
    void TearDown() override { host->close(); }
};
}

TEST (PageHostKey, ConstantTimeEqualsNeedsSameNonEmptyBytes)
{
    const struct { const char* a; const char* b; bool equal; } cases[] = {
        { "abc", "abc", true }, { "", "", false }, { "abc", "abd", false }, { "abc", "ab", false },
        { "abc", "ABC", false }, { "ab\xc3\xa9", "ab\xc3\xa9", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PageHost::constantTimeEquals (juce::String::fromUTF8 (c.a), juce::String::fromUTF8 (c.b)), c.equal) << c.a << " / " << c.b;
}

TEST_F (PageHostTest, KeyIsHexAndTravelsOnlyInTheFragment)
{
    EXPECT_EQ (host->key().length(), 64);
    EXPECT_TRUE (host->key().containsOnly ("0123456789abcdef"));
    EXPECT_TRUE (host->pageUrl().endsWith (host->root() + "#k=" + host->key()));
    const auto shim = host->resource ("juce/index.js");
    EXPECT_EQ (shim.mime.rfind ("text/javascript", 0), 0u);
    EXPECT_EQ (shim.body.find (host->key().toStdString()), std::string::npos);
    EXPECT_NE (shim.body.find ("\"loadLibrary\""), std::string::npos);
    const auto index = host->resource ("");
    EXPECT_NE (index.body.find ("connect-src 'self';"), std::string::npos);
    EXPECT_EQ (index.body.find ("8787"), std::string::npos);
    EXPECT_FALSE (host->resource ("fonts/Nunito.woff2").mime.empty());
    EXPECT_TRUE (host->resource ("nothing.js").mime.empty());
}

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
    ASSERT_TRUE (waitFor ([&] { return recorder.names.size() == 1 && host->refusalCount() == 3; }));
    EXPECT_EQ (recorder.names[0], "setParam:[1, 0.5]");

    host->emitEvent ("state", juce::JSON::parse ("{\"a\":1}"));
    recorder.kept[0] (juce::var (7));
    const auto got = drain (*stream);
    ASSERT_EQ (got.size(), 2u);
    EXPECT_EQ (got[0], R"({"t": "e", "n": "state", "p": {"a": 1}})");
    EXPECT_EQ (got[1], R"({"t": "a", "i": 4, "v": 7})");
}

TEST_F (PageHostTest, AnswersOfAReplacedPageAreDropped)
{
    auto first = host->openStream();
    host->call (body (host->key(), "model", first->id, 1));
    ASSERT_TRUE (waitFor ([&] { return recorder.kept.size() == 1; }));
    auto second = host->openStream();
    EXPECT_FALSE (first->isOpen());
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
    host->setHandler (nullptr);
    auto stream = host->openStream();
    host->call (body (host->key(), "heartbeat", stream->id, 9));
    std::vector<std::string> got;
    ASSERT_TRUE (waitFor ([&] { stream->take (got, 0); return ! got.empty(); }));
    EXPECT_EQ (got[0], R"({"t": "a", "i": 9})");
}

TEST_F (PageHostTest, TheServerRefusesForeignHostsMissingKeysAndPathTricks)
{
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
    for (const char* path : { "../index.html", "%2e%2e/index.html", "a/..%2findex.html", "a%5cindex.html", "fonts/%00x" })
        EXPECT_EQ (client.Get (root + path)->status, 404) << path;

    EXPECT_EQ (client.Get (root + "native/storage")->status, 403);
    EXPECT_EQ (client.Get (root + "native/storage", upperKey)->status, 403);
    EXPECT_EQ (client.Get (root + "native/events")->status, 403);
    EXPECT_EQ (client.Get (root + "native/events", upperKey)->status, 403);
    EXPECT_EQ (client.Post (root + "native/storage", R"({"set":{"a":"1"}})", "application/json")->status, 403);
    auto stored = client.Get (root + "native/storage", keyed);
    ASSERT_TRUE (stored);
    EXPECT_EQ (stored->status, 200);
    EXPECT_EQ (stored->body, "{}");

    EXPECT_EQ (client.Post (root + "native/call", "not json", "application/json")->status, 400);
    EXPECT_EQ (client.Post (root + "native/call", std::string (PageServer::maxBody + 1, ' '), "application/json")->status, 413);
    // A call without the key is taken in and never reaches the handler.
    EXPECT_EQ (client.Post (root + "native/call", R"({"s":1,"i":1,"n":"getState","a":[""]})", "application/json")->status, 204);
    ASSERT_TRUE (waitFor ([&] { return host->refusalCount() == 1; }));
    EXPECT_TRUE (recorder.names.isEmpty());
}

TEST (PageStorageFile, ItemsSurviveANewInstanceAndBadItemsAreNotStored)
{
    const auto file = TestSupport::makeTempDir ("ps").getChildFile ("page-storage.json");
    {
        PageStorage storage (file);
        storage.apply (juce::JSON::parse (R"({"set":{"kyt.theme":"\"dark\"","n":1},"remove":[]})"));
        storage.apply (juce::JSON::parse ("{\"set\":{\"" + juce::String::repeatedString ("k", PageStorage::maxKeyLength + 1) + "\":\"x\"}}"));
        storage.apply (juce::JSON::parse (R"({"set":{"gone":"1"}})"));
        storage.apply (juce::JSON::parse (R"({"remove":["gone"]})"));
    }
    PageStorage again (file);
    EXPECT_EQ (again.readAll(), R"({"kyt.theme": "\"dark\""})");
}
