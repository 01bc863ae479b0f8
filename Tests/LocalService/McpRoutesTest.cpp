// The coding agents' tool endpoint: JSON-RPC over POST /mcp with a run's connector token; the tools
// work on the account's working copies, and build compiles the agent's dsp.cpp for wasm32, packs it
// and stores it as the copy's next revision, or answers the compiler's first lines.
#include "ServiceCalls.h"
#include "Packages/PackageReader.h"

#include <gtest/gtest.h>

using namespace ServiceCalls;

namespace
{
// One agent's run against /mcp. It carries the run's connector token and, once initialize() has
// succeeded, the session id that post() adds to later requests. The service is held by reference
// and must outlive the agent.
struct Agent
{
    Agent (LocalService::Server& s, const juce::String& t) : service (s), token (t) {}

    LocalService::Server& service;
    juce::String token, session;
    // The JSON-RPC id of the next request made by rpc() or initialize(). Messages built by hand
    // and given to post() bring their own id, or none.
    int next = 1;

    /** One JSON-RPC request; the answer as it came. */
    Net::Result post (const juce::var& message, const juce::String& bearer)
    {
        const auto body = juce::JSON::toString (message, true);
        auto headers = "Authorization: Bearer " + bearer + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
        // Empty until initialize() has run, so the first request goes out without the header. The
        // bearer is a parameter of its own so that a test can send this session with a token that
        // does not belong to it.
        if (session.isNotEmpty())
            headers += "Mcp-Session-Id: " + session + "\r\n";
        return Net::request ("POST", service.url ("/mcp"), headers, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), 60000, 1 << 22, 0, nullptr);
    }

    // Expects status 200 even where the method is refused, because a JSON-RPC error travels in the
    // body under "error". Messages that should get another status have to go through post().
    juce::var rpc (const juce::String& method, const juce::var& params = {})
    {
        const auto r = post (OutsideJson::objectOf ({ { "jsonrpc", "2.0" }, { "id", next++ }, { "method", method }, { "params", params } }), token);
        EXPECT_EQ (r.status, 200) << r.bodyText();
        return jsonOf (r);
    }

    // Must return void, since ASSERT macros leave the function with a plain return. A failed one
    // ends this method but not the test that called it.
    void initialize()
    {
        // Goes through post() and not rpc(), because the session id comes in a response header and
        // rpc() hands back the body alone.
        const auto r = post (OutsideJson::objectOf ({ { "jsonrpc", "2.0" }, { "id", next++ }, { "method", "initialize" },
                                                      { "params", OutsideJson::objectOf ({ { "protocolVersion", "2025-06-18" } }) } }), token);
        ASSERT_EQ (r.status, 200);
        session = r.headers["Mcp-Session-Id"];
        ASSERT_TRUE (session.isNotEmpty());
    }

    /** A tool's answer: its JSON text read back, with "isError" beside it. */
    juce::var tool (const juce::String& name, const juce::var& args)
    {
        // The tool's answer is JSON inside a JSON string: the outer reply is parsed by rpc(), and
        // the text of its first content item is parsed again below.
        const auto answer = rpc ("tools/call", OutsideJson::objectOf ({ { "name", name }, { "arguments", args } }));
        const auto result = answer["result"];
        auto value = OutsideJson::parse (result["content"][0]["text"].toString());
        // An answer whose text is not an object stays without "isError", which then reads as
        // false. Tests that expect an error therefore also need the text to be an object.
        if (value.isObject())
            value.getDynamicObject()->setProperty ("isError", result["isError"]);
        return value;
    }
};

// The account's token is exchanged for one that belongs to a single run. Two calls for the same
// account give separate tokens, which the refusal test relies on.
juce::String connectorToken (LocalService::Server& service, const juce::String& account)
{
    return jsonOf (call (service.url ("/api/connector/local"), account, R"({"tool":"Claude Code"})", "POST"))["token"].toString();
}

juce::var args (std::vector<juce::NamedValueSet::NamedValue>&& members) { return OutsideJson::objectOf (std::move (members)); }

/** A small plug-in on the maths header, as an agent would write it. */
const char* const goodDsp = R"(extern "C" {
#include "example_dsp.h"
}
namespace { float io[2 * 512]; float level = 1.0f; }
extern "C" {
int io_ptr (void) { return (int) (unsigned long) io; }
int io_stride (void) { return 512; }
void reset (float) {}
void set_param (int id, float value) { if (id == 2) level = ex_clampf (value, 0.0f, 4.0f); }
void process (int frames) { for (int i = 0; i < 2 * frames; ++i) io[i] *= level; }
}
)";

// Returns the entry's unpacked bytes, or an empty string if the archive has no entry of that name.
// The stream reads the zip in place without copying it, which holds because the caller's string
// outlives this function.
std::string fileOf (const std::string& zip, const juce::String& name)
{
    juce::MemoryInputStream in (zip.data(), zip.size(), false);
    juce::ZipFile file (in);
    const auto* entry = file.getEntry (name);
    if (entry == nullptr)
        return {};
    std::unique_ptr<juce::InputStream> stream (file.createStreamForEntry (*entry));
    juce::MemoryBlock bytes;
    stream->readIntoMemoryBlock (bytes);
    // Built with an explicit size, so zero bytes inside a binary entry such as a package are kept.
    return std::string ((const char*) bytes.getData(), bytes.getSize());
}
}

TEST (McpRoutes, InitializeListAndCallRoundTrip)
{
    LocalService::Server service;
    Agent agent { service, connectorToken (service, signIn (service)) };
    agent.initialize();

    const auto tools = agent.rpc ("tools/list")["result"]["tools"];
    juce::StringArray names;
    for (const auto& t : *tools.getArray())
        names.add (t["name"].toString());
    // Compares the joined names, so the order of the list is checked as well as its contents.
    EXPECT_EQ (names.joinIntoString (","), "new,open_draft,read_file,write_file,edit_file,build,finished");

    const auto made = agent.tool ("new", args ({ { "name", "Soft Gain" }, { "note", "starting" } }));
    const auto work = made["work"].toString();
    // The id is the prefix "w_" and 22 further characters.
    EXPECT_TRUE (work.startsWith ("w_") && work.length() == 24);
    EXPECT_FALSE ((bool) made["isError"]);

    EXPECT_TRUE ((bool) agent.tool ("write_file", args ({ { "work", work }, { "path", "notes/plan.txt" }, { "text", "one two three" } }))["ok"]);
    EXPECT_TRUE ((bool) agent.tool ("edit_file", args ({ { "work", work }, { "path", "notes/plan.txt" }, { "old", "two" }, { "new", "2" } }))["ok"]);
    EXPECT_EQ (agent.tool ("read_file", args ({ { "work", work }, { "path", "notes/plan.txt" } }))["text"].toString(), "one 2 three");
    // The old text does not occur in the file, so the edit is an error and not a silent success
    // that changes nothing.
    EXPECT_TRUE ((bool) agent.tool ("edit_file", args ({ { "work", work }, { "path", "notes/plan.txt" }, { "old", "missing" }, { "new", "x" } }))["isError"]);

    // The working copy's own id is accepted as a draft and leads back to the same copy. A later
    // test opens one by its plug-in's id.
    const auto opened = agent.tool ("open_draft", args ({ { "draft", work } }));
    EXPECT_EQ (opened["work"].toString(), work);
    EXPECT_TRUE (opened["files"].getArray()->contains ("notes/plan.txt"));
    EXPECT_EQ (agent.tool ("build", args ({ { "work", work } }))["result"].toString(), "pass");  // the starter files build as they are
    EXPECT_TRUE ((bool) agent.tool ("finished", args ({}))["ok"]);

    // Unknown tools and methods are JSON-RPC errors; a notification gets no answer.
    EXPECT_EQ ((int) agent.rpc ("tools/call", args ({ { "name", "shell" } }))["error"]["code"], -32602);
    // In JSON-RPC, -32601 means that the method is not found, while the -32602 above means invalid
    // params: tools/call exists, but the tool it names does not.
    EXPECT_EQ ((int) agent.rpc ("resources/list")["error"]["code"], -32601);
    // The message has no id, which makes it a notification. It is sent with post() because 202
    // would fail the check for 200 in rpc().
    EXPECT_EQ (agent.post (args ({ { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } }), agent.token).status, 202);
}

TEST (McpRoutes, TokensThatAreNotTheRunsAreRefused)
{
    LocalService::Server service;
    const auto account = signIn (service);
    Agent first { service, connectorToken (service, account) };
    first.initialize();
    // Left without initialize() for now, so it has a token but no session while the first run's
    // token is tried and withdrawn.
    Agent second { service, connectorToken (service, account) };

    const auto list = args ({ { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/list" } });
    EXPECT_EQ (first.post (list, first.token).status, 200);
    EXPECT_EQ (first.post (list, second.token).status, 401);  // the first run's session with another run's token
    EXPECT_EQ (first.post (list, account).status, 401);       // an account token is no connector token
    EXPECT_EQ (first.post (list, "").status, 401);

    // The account's token authorises the withdrawal, and the connector token to be withdrawn is
    // named in the body.
    EXPECT_EQ (call (service.url ("/api/connector/local"), account, "{\"token\":\"" + first.token + "\"}", "DELETE").status, 200);
    const auto withdrawn = first.post (list, first.token);
    EXPECT_EQ (withdrawn.status, 401);
    EXPECT_TRUE (withdrawn.headers["WWW-Authenticate"].startsWith ("Bearer"));
    // Withdrawing the first run's token leaves this one working. The request carries no session
    // header, as this agent has not been initialized yet, and is still answered.
    EXPECT_EQ (second.post (list, second.token).status, 200);

    // A session ended by its client is gone; another run cannot end it.
    second.initialize();
    // Sends the second run's session id with whichever bearer is given, so that the token alone
    // decides between the two answers below.
    const auto end = [&] (const juce::String& bearer) {
        return call (service.url ("/mcp"), bearer, {}, "DELETE", "Mcp-Session-Id: " + second.session + "\r\n").status;
    };
    EXPECT_EQ (end (account), 401);
    EXPECT_EQ (end (second.token), 204);
    // The token is still good, so the ended session is reported as 404 and not as the 401 of a
    // refused token.
    EXPECT_EQ (second.post (list, second.token).status, 404);
}

TEST (McpRoutes, AGoodDspBuildsIntoTheNextRevision)
{
    LocalService::Server service;
    Agent agent { service, connectorToken (service, signIn (service)) };
    agent.initialize();
    const auto work = agent.tool ("new", args ({ { "name", "Level" } }))["work"].toString();
    agent.tool ("write_file", args ({ { "work", work }, { "path", "dsp.cpp" }, { "text", goodDsp } }));

    const auto built = agent.tool ("build", args ({ { "work", work }, { "note", "first build" } }));
    ASSERT_EQ (built["result"].toString(), "pass") << juce::JSON::toString (built);
    EXPECT_TRUE ((bool) built["saved"]);
    EXPECT_EQ (built["draft"].toString(), juce::String (service.workingCopy (1).plugin));   // the plug-in's, which later messages name
    EXPECT_EQ ((int) built["version"], 1);

    // Looked up by plug-in, there is still one copy: the build stored a revision in the copy made
    // by "new" and did not start another.
    const auto numbers = service.workingCopiesOf (service.workingCopy (1).plugin);
    ASSERT_EQ (numbers.size(), 1u);
    const auto copy = service.workingCopy (numbers.front());
    EXPECT_EQ (copy.rev, 1);
    EXPECT_EQ (copy.via, "connector");
    EXPECT_EQ (fileOf (copy.snapshot, "files/dsp.cpp"), goodDsp);
    // Inside the snapshot the built package lies beside the sources and is named after the
    // plug-in's id.
    const auto package = fileOf (copy.snapshot, "files/" + juce::String (copy.plugin) + ".orvek");
    juce::String why;
    const auto read = PackageReader::readPackage (juce::MemoryBlock (package.data(), package.size()), why);
    ASSERT_NE (read, nullptr) << why;
    EXPECT_EQ (read->name, "Level");
    // The header of a wasm module, its magic and version, takes 8 bytes. More than that means that
    // the module has some content.
    EXPECT_GT (read->moduleBytes.getSize(), 8u);

    // A second build is the revision after; open_draft reads the files back from the snapshot.
    EXPECT_EQ ((int) agent.tool ("build", args ({ { "work", work } }))["version"], 2);

    // A revision from another computer replaces the files the agent had not built.
    agent.tool ("write_file", args ({ { "work", work }, { "path", "dsp.cpp" }, { "text", "not built" } }));
    // Puts the copy's own last snapshot back as a further revision. The agent's unbuilt text is
    // dropped, so read_file gives the source from the snapshot again.
    service.reviseWorkingCopy (copy.number, service.workingCopy (copy.number).snapshot, "orvek on desk", false);
    EXPECT_EQ (agent.tool ("read_file", args ({ { "work", work }, { "path", "dsp.cpp" } }))["text"].toString(), goodDsp);
    // A new sign-in and a new run of the same person. It knows the plug-in's id but has no work id
    // from the first run.
    Agent other { service, connectorToken (service, signIn (service)) };
    other.initialize();
    EXPECT_TRUE (other.tool ("open_draft", args ({ { "draft", juce::String (copy.plugin) } }))["files"].getArray()->contains ("dsp.cpp"));
}

TEST (McpRoutes, SourcesThatDoNotBuildAnswerFailed)
{
    LocalService::Server service;
    Agent agent { service, connectorToken (service, signIn (service)) };
    agent.initialize();
    const auto work = agent.tool ("new", args ({}))["work"].toString();

    struct Case
    {
        const char* what;
        std::string source;
        const char* expected;  // in the first message
        int limitMs;
    };
    // Doubles at every level: A0 repeats its argument 2 times, A1 4 times, and A30 2^31 times,
    // about two thousand million. A source of some thirty lines thus keeps the compiler busy long
    // past the limit of 400 ms.
    std::string runAway = "#define A0(x) x x\n";
    for (int i = 1; i <= 30; ++i)
        runAway += "#define A" + std::to_string (i) + "(x) A" + std::to_string (i - 1) + "(x) A" + std::to_string (i - 1) + "(x)\n";
    // Each copy of "1+" needs an operand after it, and the closing 0 supplies the last one. The
    // expression is well formed, so it is its size and not a syntax error that ends the build.
    runAway += "int f() { return A30(1+) 0; }\n";
    const Case cases[] = {
        { "a type error", "extern \"C\" int f (void) { return undefined_name; }\n", "undefined_name", 0 },
        { "a system header", "#include <stdio.h>\nextern \"C\" int f (void) { return 0; }\n", "may be included", 0 },
        { "a file of the computer", "#  include \"/etc/passwd\"\n", "may be included", 0 },
        { "an include through a line splice", "#inc\\\nlude </etc/hostname>\n", "may be included", 0 },
        { "an include after a comment", "%: /* x */ include_next <stdint.h>\n", "may be included", 0 },
        { "a function no one gives", "extern \"C\" void outside (void);\nextern \"C\" void process (int) { outside(); }\n", "outside", 0 },
        { "a run-away compile", runAway, "was stopped", 400 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Set anew in every round, so the 400 of the last case does not apply to the ones before
        // it.
        service.limitBuilds (c.limitMs);
        // All cases overwrite the same file of the same working copy, so each build sees its own
        // source and nothing left by the previous case.
        agent.tool ("write_file", args ({ { "work", work }, { "path", "dsp.cpp" }, { "text", juce::String (c.source) } }));
        const auto built = agent.tool ("build", args ({ { "work", work } }));
        ASSERT_TRUE (built.isObject()) << c.what;
        EXPECT_EQ (built["result"].toString(), "fail") << c.what;
        EXPECT_FALSE ((bool) built["saved"]) << c.what;
        const auto message = built["failed"][0]["message"].toString();
        EXPECT_TRUE (message.contains (c.expected)) << c.what << ": " << message;
        // A passwd file usually begins with "root:", so this would show the text of an included
        // file reaching the answer. The next check does the same for paths of temporary files.
        EXPECT_FALSE (message.contains ("root:")) << c.what;
        EXPECT_FALSE (message.contains ("/tmp/")) << c.what;
    }
    // Seven failed builds have left the copy at revision 0: a failure stores nothing.
    EXPECT_EQ (service.workingCopy (1).rev, 0);
}

TEST (McpRoutes, HostileFieldsAreRefusedOrCut)
{
    LocalService::Server service;
    Agent agent { service, connectorToken (service, signIn (service)) };
    agent.initialize();
    const auto work = agent.tool ("new", args ({ { "name", juce::String::repeatedString ("N", 5000) } }))["work"].toString();
    // The name of 5000 letters is cut, not refused, so "new" still gives a copy to work with.
    EXPECT_LE (service.workingCopy (1).title.size(), 24u);

    EXPECT_TRUE ((bool) agent.tool ("open_draft", args ({ { "draft", juce::String::repeatedString ("a", 41) } }))["isError"]);
    // An id that merely begins with a real one must not match it.
    EXPECT_TRUE ((bool) agent.tool ("read_file", args ({ { "work", work + "x" }, { "path", "dsp.cpp" } }))["isError"]);
    // Covers steps to a parent, absolute paths, "." and empty parts, an empty path, the package's
    // own extension, a space and a path five parts deep. The text is the same short one each time,
    // so the path decides.
    for (const auto* path : { "../dsp.cpp", "/etc/passwd", "a/../../b", "./dsp.cpp", "", "a//b", "x.orvek", "a b", "a/b/c/d/e" })
        EXPECT_TRUE ((bool) agent.tool ("write_file", args ({ { "work", work }, { "path", path }, { "text", "x" } }))["isError"]) << path;

    // A 1 MB note is taken and left out of the answer; a 1 MB file is too big.
    const auto note = juce::String::repeatedString ("n", 1 << 20);
    // Sent with post() and not tool(), because the size of the raw answer is what counts: over a
    // million bytes go in and fewer than 1000 may come back.
    const auto written = agent.post (args ({ { "jsonrpc", "2.0" }, { "id", 9 }, { "method", "tools/call" },
                                             { "params", args ({ { "name", "write_file" },
                                                                 { "arguments", args ({ { "work", work }, { "path", "a.txt" }, { "text", "x" }, { "note", note } }) } }) } }),
                                       agent.token);
    EXPECT_EQ (written.status, 200);
    EXPECT_LT (written.body.getSize(), 1000u);
    // The same string that passed as a note is refused as a file's text, so the limit belongs to
    // the file and not to the request as a whole.
    EXPECT_TRUE ((bool) agent.tool ("write_file", args ({ { "work", work }, { "path", "big.txt" }, { "text", note } }))["isError"]);

    // Not JSON-RPC: a parse error, a batch, an odd id.
    EXPECT_EQ (agent.post ("not json", agent.token).status, 400);
    // Appending to a void var turns it into an array, which gives a batch holding one otherwise
    // valid request.
    juce::var batch;
    batch.append (args ({ { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "ping" } }));
    EXPECT_EQ (agent.post (batch, agent.token).status, 400);
    // The id is an object here, whereas JSON-RPC allows a string, a number or null.
    EXPECT_EQ (agent.post (args ({ { "jsonrpc", "2.0" }, { "id", args ({}) }, { "method", "ping" } }), agent.token).status, 400);
}
