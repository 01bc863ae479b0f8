// A window's agent run from agentSend to the built plug-in in its slot, against the local service's
// tool endpoint and fake agent programs in ~/.local/bin: the events, the stored program session, the
// refusals in their order, the end of a run (its token withdrawn, its folder gone, its program too)
// and the machine-wide limit of two.
#include "Editor/EditorTestKit.h"
#include "Agents/AgentsTestKit.h"
#include "Editor/Bridge.h"
#include "Agents/AgentRun.h"
#include "Agents/AgentTools.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"

#include "Agents/AgentProcess.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace AccountTestKit;

// A program in the middle of a run, as the window would hold it: its run folder's owner lock taken and
// its agent program started; it prints the program's id, then waits to be killed.
ORVEK_TEST_ROLE (hold_agent_run)
{
    // The folder must already exist, since open creates only the lock file in it. The exit codes
    // tell the failures apart: 1 for the lock, 2 for the agent program.
    const juce::File folder (argv.at (0));
    // The descriptor is never closed, so the lock lasts as long as this process and the system
    // drops it when the process is killed. LOCK_NB makes a lock held elsewhere fail at once
    // instead of waiting.
    const int lock = ::open (folder.getChildFile ("owner.lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock (lock, LOCK_EX | LOCK_NB) != 0)
        return 1;
    // The loop below never leaves this scope, so no destructor of agent runs when the process is
    // killed. The agent program has to end by other means, which the last test checks.
    AgentProcess agent;
    juce::String error;
    if (! startAgentProcess (agent, { juce::String (argv.at (1)) }, agentEnvironment ({}, folder), folder, error))
        return 2;
    std::printf ("%d\n", (int) agent.processId);
    // Output to a pipe is held in a buffer. Without the flush the test would wait for the id while
    // this process sleeps.
    std::fflush (stdout);
    for (;;)
        ::pause();
}

namespace
{
// Keeps the "agent" payloads whole, because a test needs their session and finished members as
// well as the events inside them.
struct EventSink : Bridge::Sink
{
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "agent")
            agent.add (payload);
    }
    void pageReport (const juce::String&, const juce::String&) override {}

    /** Every event of every "agent" payload, in order. */
    juce::Array<juce::var> events() const
    {
        juce::Array<juce::var> all;
        // Each payload must carry an events array: getArray gives null for anything else, and it
        // is dereferenced here.
        for (const auto& p : agent)
            for (const auto& e : *p["events"].getArray())
                all.add (e);
        return all;
    }
    // Looks at the last payload only. A test that sends a second message must empty agent first,
    // or the end of the earlier run counts as the end of the new one.
    bool finished() const { return ! agent.isEmpty() && (bool) agent.getLast()["finished"]; }

    juce::Array<juce::var> agent;
};

// Tests send through a Bridge, wait for the sink to report the end, then compare three sources:
// the events, the fake program's log and the service's record of tokens and requests.
class AgentRunsTest : public EditorTestKit::ServiceTest
{
protected:
    void SetUp() override
    {
        EditorTestKit::ServiceTest::SetUp();
        signIn();
        // A static setting that outlives the test, so TearDown puts it back to 0.
        AppCore::builtDraftRetryForTests (100);
    }
    void TearDown() override
    {
        AppCore::builtDraftRetryForTests (0);
        home.getChildFile (".local/bin").deleteRecursively();
        EditorTestKit::ServiceTest::TearDown();
    }

    /** Installs the fake agent as name in ~/.local/bin with its answers; answers its path. */
    juce::File install (const juce::String& name, const juce::String& answers)
    {
        return AgentsTestKit::installFake (home.getChildFile (".local/bin"), name, answers);
    }

    // The log lies beside the program, claude.log for claude. Blank or unreadable lines have no
    // kind and drop out.
    static juce::Array<juce::var> logOf (const juce::File& program, const juce::String& kind)
    {
        juce::Array<juce::var> entries;
        for (const auto& line : juce::StringArray::fromLines (program.getSiblingFile (program.getFileName() + ".log").loadFileAsString()))
            if (const auto entry = OutsideJson::parse (line); entry["kind"].toString() == kind)
                entries.add (entry);
        return entries;
    }

    /** The starts of runs (not of probes), in order. */
    static juce::Array<juce::var> runStarts (const juce::File& program)
    {
        juce::Array<juce::var> runs;
        for (const auto& start : logOf (program, "start"))
            if (const auto args = json (start["args"]); args.contains ("--mcp-config") || args.startsWith ("[\"exec\""))
                runs.add (start);
        return runs;
    }

    /** The input lines one program read. */
    static juce::StringArray inputsOf (const juce::File& program, const juce::var& start)
    {
        juce::StringArray lines;
        for (const auto& entry : logOf (program, "input"))
            if ((int) entry["pid"] == (int) start["pid"])
                lines.add (entry["line"].toString());
        return lines;
    }

    /** Sends one message and waits for its answer. */
    juce::var send (Bridge& bridge, const juce::String& session, const juce::String& tool, const juce::String& message,
                    const juce::String& model = {})
    {
        return call (bridge, "agentSend", { session, tool, model, "balanced", message, "", "", juce::var(), juce::var() });
    }

    // Asks Agents::folder() anew at each call, so the answer can differ after an account change.
    juce::File runs() const { return Agents::folder().getChildFile ("runs"); }
    int runFolders() const { return runs().getNumberOfChildFiles (juce::File::findDirectories); }

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    juce::File home { std::getenv ("HOME") };
    // Members without their braces, so that a test can add its own: "{" + fakes + R"(, "stay":
    // true})". The version lies above the minimum of 2.1.200.
    const juce::String fakes = R"("version": "2.1.300", "signedIn": true)";
    // Exactly the minimum version, which must still pass.
    const juce::String codexFakes = R"("version": "0.134.0", "signedIn": true)";
};

// Folds a run into one comparable line, such as "text,tool:new,built,done", where a tool event
// also shows which tool it was.
juce::String typesOf (const juce::Array<juce::var>& events)
{
    juce::StringArray types;
    for (const auto& e : events)
        types.add (e["type"].toString() + (e.hasProperty ("tool") ? ":" + e["tool"].toString() : juce::String()));
    return types.joinIntoString (",");
}
}

TEST_F (AgentRunsTest, AMessageBuildsThePluginIntoTheSlotAndTheNextOneResumesTheConversation)
{
    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    const auto claude = install ("claude", "{" + fakes + R"(, "run": {"sessionId": "5f3c0a1e-0000-4000-8000-00000000a1b2"}})");

    // The answer comes while the run is still going, which the next two checks rely on. The blanks
    // around the message are trimmed: the program reads "a warm fuzz" further down.
    EXPECT_EQ (json (send (bridge, session, "claude", "  a warm fuzz  ")), R"({"ok": true, "resumed": false})");
    EXPECT_EQ (bridge.buildState()["agentRunning"].toString(), session);
    EXPECT_TRUE ((bool) call (bridge, "agentInfo", { session, session })["running"]);
    ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 30000));
    EXPECT_EQ (typesOf (sink.events()), "text,tool:new,tool:read_file,tool:write_file,tool:read_file,tool:write_file,tool:build,built,text,done");
    // Index 7 is the built event in the list above, counted from 0: text is 0, tool:new is 1 and
    // tool:build is 6. The second run has open_draft in place of new, so the index holds there
    // too.
    const auto built = sink.events()[7];
    EXPECT_TRUE ((bool) built["ok"]) << json (built);
    EXPECT_EQ (sink.agent[0]["session"].toString(), session);

    // The build reaches the slot through the session's draft.
    ASSERT_TRUE (waitFor ([&] { return container->activePlugin() != nullptr && container->activePlugin()->name == "Fake Drive"; }, 20000));
    const auto plugin = Sessions::readMeta (Sessions::folderOf (session))["plugin"].toString();
    // Kept to tell the second build from the first, as both may carry the same name.
    const auto firstSha = container->activePlugin()->sha;
    EXPECT_TRUE (plugin.startsWith ("p_")) << plugin;

    // What the program was handed: mcp.json owner-only and gone afterwards, the token never on its command line.
    const auto start = runStarts (claude)[0];
    // The fake logged the file's mode while it ran. By now the file itself is gone, so the log is
    // the only place to read it from. 0600 is octal, so the logged number must be 384.
    const auto mcp = logOf (claude, "mcp")[0];
    EXPECT_EQ ((int) mcp["mode"], 0600);
    EXPECT_TRUE (mcp["url"].toString().endsWith ("/mcp?knows=look"));
    EXPECT_FALSE (juce::File (mcp["config"].toString()).exists());
    EXPECT_FALSE (json (start["args"]).contains ("orvekct_"));
    // Claude Code gets its token through mcp.json alone, so its environment must not hold one
    // either. Codex, in the next test, differs in this.
    EXPECT_FALSE (json (start["env"]).contains ("orvekct_"));
    // The logged input is itself JSON text, so its line breaks appear as a backslash and an n. A
    // first message carries an instruction ahead of the person's words.
    EXPECT_TRUE (inputsOf (claude, start)[0].contains ("Make a new orvek plugin for the person: start with new.\\n\\nThe person says: a warm fuzz"));
    EXPECT_EQ (runFolders(), 0);
    EXPECT_TRUE (service.connectorTokens().empty());
    const auto withdrawn = service.requestsUnder ("/api/connector/local");
    // The count is asserted because the next lines read the second request, the one that withdraws
    // the token and names the finished run.
    ASSERT_EQ (withdrawn.size(), 2u);
    EXPECT_EQ (withdrawn[1].method, "DELETE");
    EXPECT_TRUE (juce::String (withdrawn[1].body).contains ("\"finished\": [\"w_")) << withdrawn[1].body;
    EXPECT_FALSE (bridge.buildState().hasProperty ("agentRunning"));

    // The program's session follows the plug-in; the next message resumes it and builds again.
    EXPECT_EQ (json (call (bridge, "agentInfo", { session, plugin })), R"({"ok": true, "running": false, "claude": true, "codex": false})");
    // Without this, finished() would be true at once from the first run and the checks would read
    // its events.
    sink.agent.clear();
    EXPECT_EQ (json (send (bridge, session, "claude", "brighter")), R"({"ok": true, "resumed": true})");
    ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 30000));
    EXPECT_EQ (typesOf (sink.events()), "text,tool:open_draft,tool:read_file,tool:write_file,tool:read_file,tool:write_file,tool:build,built,text,done");
    EXPECT_EQ ((int) sink.events()[7]["version"], 2);
    ASSERT_TRUE (waitFor ([&] { return container->activePlugin()->sha != firstSha; }, 20000)) << "the second build did not reach the slot";
    const auto again = runStarts (claude)[1];
    EXPECT_TRUE (json (again["args"]).contains (R"("--resume", "5f3c0a1e-0000-4000-8000-00000000a1b2")"));
    // A resumed program already knows its task, so it gets the person's words and nothing before
    // them.
    EXPECT_EQ (inputsOf (claude, again)[0], R"({"type": "user", "message": {"role": "user", "content": "brighter"}})");
}

TEST_F (AgentRunsTest, CodexReachesTheToolsThroughItsOptionsAndADspThatDoesNotCompileComesBackFailed)
{
    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    // The \n stays as written in the raw string and becomes a line break when the JSON is read,
    // which leaves int x = ; on the second line of the source.
    const auto codex = install ("codex", "{" + codexFakes + R"(, "run": {"dsp": "#include <stdio.h>\nint x = ;"}})");
    call (bridge, "agentTools", { true });
    EXPECT_EQ (json (send (bridge, session, "codex", "a fuzz")), R"({"ok": true, "resumed": false})");
    ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 30000));
    const auto events = sink.events();
    EXPECT_EQ (typesOf (events), "text,tool:new,tool:write_file,tool:read_file,tool:write_file,tool:build,built,text,done");
    // Index 6 is the built event here, as this run has one read_file fewer before the build. A
    // failed compile is a result, not a failed run: the events still end with done.
    EXPECT_FALSE ((bool) events[6]["ok"]);
    EXPECT_GT (events[6]["failed"].size(), 0) << json (events[6]);
    EXPECT_EQ (logOf (codex, "mcp")[0]["variable"].toString(), "ORVEK_CONNECTOR_TOKEN");
    // The probe from agentTools is in the same log, but runStarts leaves it out.
    ASSERT_EQ (runStarts (codex).size(), 1);
    EXPECT_FALSE (json (runStarts (codex)[0]["args"]).contains ("orvekct_"));
    // Codex takes its token from this environment variable; the command line stays free of it, as
    // the line above checks.
    EXPECT_TRUE (runStarts (codex)[0]["env"]["ORVEK_CONNECTOR_TOKEN"].toString().startsWith ("orvekct_"));
    // A build that fails gives the session no plug-in.
    EXPECT_TRUE (Sessions::readMeta (Sessions::folderOf (session))["plugin"].toString().isEmpty());
    EXPECT_EQ (runFolders(), 0);
}

TEST_F (AgentRunsTest, TheRefusalsOfAMessageComeInTheirOrderWithTheirCodes)
{
    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    // The program stays running until it is stopped, so the second message further down surely
    // meets a run in progress.
    install ("claude", "{" + fakes + R"(, "stay": true})");
    const juce::String tooLong = juce::String::repeatedString ("a", 20001);
    struct Case
    {
        juce::var args;
        const char* answer;
    };
    const auto args = [&] (juce::String s, juce::String tool, juce::String model, juce::String message, juce::String plugin = {}) {
        return juce::var (juce::Array<juce::var> { s, tool, model, "quick", message, plugin, "", juce::var(), juce::var() });
    };
    // Each case but the last breaks several rules at once, and its answer shows which check comes
    // first. The first has an unknown tool, an empty message and the bad model "x y", yet is
    // refused for the tool. Each later case mends the fault just reported, down to the last, where
    // only the model is wrong.
    const std::vector<Case> cases {
        { args (session, "gemini", "x y", ""), R"({"ok": false, "code": "unknown", "error": "That AI is not one orvek can start"})" },
        { args ("nope", "claude", "x y", ""), R"({"ok": false, "code": "unknown", "error": "This plugin is not on this computer any more. Open it again."})" },
        { args (session, "claude", "x y", "", "bad id!"), R"({"ok": false, "code": "unknown", "error": "This plugin's id is not one orvek knows"})" },
        { args (session, "claude", "x y", "   "), R"({"ok": false, "code": "empty", "error": "Write a message for the AI first."})" },
        { args (session, "claude", "x y", tooLong), R"({"ok": false, "code": "too_long", "error": "That message is too long. Make it shorter."})" },
        { args (session, "claude", "x y", "hi"), R"({"ok": false, "code": "unknown", "error": "That model name is not one orvek can pass on. Pick another model."})" },
    };
    for (const auto& c : cases)
    {
        Answer answer;
        bridge.handleNative ("agentSend", *c.args.getArray(), [reply = answer.reply()] (juce::var v) { reply (v); });
        ASSERT_TRUE (waitFor ([&] { return answer.arrived; }));
        EXPECT_EQ (json (answer.value), c.answer);
    }
    // 20000 characters and a model with . : [ ] pass; a second message while one runs does not.
    EXPECT_EQ (json (send (bridge, session, "claude", tooLong.substring (1), "claude-4.5[1m]:x")), R"({"ok": true, "resumed": false})");
    EXPECT_EQ (json (send (bridge, session, "claude", "more")), R"({"ok": false, "code": "running", "error": "A message is still running. Wait for it, or stop it."})");
    // Stopping a session that has no run is no error: the answer is the same ok.
    EXPECT_EQ (json (call (bridge, "agentStop", { "another" })), R"({"ok": true})");
    EXPECT_EQ (json (call (bridge, "agentStop", { session })), R"({"ok": true})");
    ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 10000));
    // A stopped run ends with failed and the code stopped, never with done, so the window can tell
    // the two apart.
    EXPECT_EQ (json (sink.events().getLast()), R"({"type": "failed", "code": "stopped"})");

    // Missing, too old and signed-out programs are told after the probe.
    const auto probeAnswer = [&] (const juce::String& answers) {
        install ("claude", answers);
        call (bridge, "agentTools", { true });
        return json (send (bridge, session, "claude", "hi"));
    };
    EXPECT_EQ (probeAnswer (R"({"version": "2.1.100", "signedIn": true})"),
               R"({"ok": false, "code": "old", "error": "Claude Code 2.1.100 is too old. Update it to 2.1.200 or newer."})");
    EXPECT_EQ (probeAnswer (R"({"version": "2.1.300", "signedIn": false})"),
               R"({"ok": false, "code": "notsigned", "error": "Claude Code is not signed in. Open a terminal, type claude and sign in. Then open this again."})");
    // Codex was never installed in this test, so the refusal carries the same install hint as the
    // tool list.
    EXPECT_EQ (json (send (bridge, session, "codex", "hi")),
               R"({"ok": false, "code": "missing", "error": "Codex is not on this computer. Install Codex from developers.openai.com/codex/cli, then open this again."})");
}

TEST_F (AgentRunsTest, TwoAgentsRunOnOneComputerAndTheThirdIsBusyAndClosingAWindowEndsItsRun)
{
    const auto claude = install ("claude", "{" + fakes + R"(, "stay": true})");
    EventSink sinks[3];
    // On the heap, so that this window can be closed in the middle of the test while the others
    // live on.
    auto first = std::make_unique<Bridge> (sinks[0], *container);
    ContainerProcessor other (false, false), third (false, false);
    // Declared after their containers, so these windows are destroyed before the containers they
    // were given.
    Bridge second (sinks[1], other), last (sinks[2], third);
    const auto s1 = call (*first, "sessionNew")["id"].toString();
    const auto s2 = call (second, "sessionNew")["id"].toString();
    const auto s3 = call (last, "sessionNew")["id"].toString();
    EXPECT_TRUE ((bool) send (*first, s1, "claude", "one")["ok"]);
    // The first program must have logged its start before the second is sent, or index 0 might be
    // the other window's and the wrong process would be checked below.
    ASSERT_TRUE (waitFor ([&] { return runStarts (claude).size() == 1; }, 10000));
    const int firstPid = (int) runStarts (claude)[0]["pid"];
    EXPECT_TRUE ((bool) send (second, s2, "claude", "two")["ok"]);
    EXPECT_EQ (json (send (last, s3, "claude", "three")),
               R"({"ok": false, "code": "busy", "error": "Two AIs are already working on this computer. Wait for one to finish."})");
    ASSERT_TRUE (waitFor ([&] { return runStarts (claude).size() == 2; }, 10000));
    // Two and not three: the refused message left no run folder behind.
    EXPECT_EQ (runFolders(), 2);

    // The first window closes mid-run: its token is withdrawn, its folder and program are gone, and
    // the third window may start.
    const auto tokens = service.connectorTokens().size();
    first.reset();
    // The closing window hears nothing of its run's end, not even a failed event.
    EXPECT_TRUE (sinks[0].agent.isEmpty());
    // Signal 0 is not delivered; it only asks whether the process exists. There is no wait here,
    // so the window's destructor must itself have ended the program and collected its exit,
    // because an uncollected process would still be found.
    EXPECT_NE (::kill (firstPid, 0), 0);
    EXPECT_EQ (runFolders(), 1);
    // The withdrawal is a request to the service and may arrive after the window is gone, so this
    // check waits where the two above do not.
    ASSERT_TRUE (waitFor ([&] { return service.connectorTokens().size() == tokens - 1; }, 5000));
    EXPECT_TRUE ((bool) send (last, s3, "claude", "three")["ok"]);
    // Without a session, agentStop ends the run of the window that was asked.
    EXPECT_EQ (json (call (second, "agentStop")), R"({"ok": true})");
    EXPECT_EQ (json (call (last, "agentStop")), R"({"ok": true})");
    ASSERT_TRUE (waitFor ([&] { return sinks[1].finished() && sinks[2].finished(); }, 10000));
    EXPECT_EQ (runFolders(), 0);
    ASSERT_TRUE (waitFor ([&] { return service.connectorTokens().empty(); }, 5000));
}

TEST_F (AgentRunsTest, ARunFolderLeftByACrashGoesAtTheNextStartItsTokenWithdrawnFirst)
{
    // A token the service handed out, still named in a left-over mcp.json.
    Answer made;
    // This session is the fixture's account session. The local session further down hides it and
    // holds an editor session's id instead.
    session->requestConnectorToken ("Claude Code", {}, made.reply());
    ASSERT_TRUE (waitFor ([&] { return made.arrived; }));
    const auto leftToken = made["token"].toString();
    ASSERT_TRUE (leftToken.startsWith ("orvekct_"));
    const auto left = runs().getChildFile ("0123456789ab");
    left.getChildFile ("priv").createDirectory();
    // The lock file exists but no process holds a lock on it. That marks the folder as left over,
    // not its age or its contents.
    left.getChildFile ("owner.lock").create();
    left.getChildFile ("priv/mcp.json").replaceWithText (R"({"mcpServers":{"orvek":{"type":"http","url":"x","headers":{"Authorization":"Bearer )" + leftToken + "\"}}}}");

    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    // The fake prints this one result line and ends, so the run is done without a tool call or a
    // build.
    install ("claude", "{" + fakes + R"(, "lines": ["{\"type\": \"result\", \"subtype\": \"success\", \"result\": \"ok\"}"]})");
    EXPECT_TRUE ((bool) send (bridge, session, "claude", "hi")["ok"]);
    // Checked without a wait: left-over folders are cleared before agentSend answers.
    EXPECT_FALSE (left.exists());
    ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 10000));
    EXPECT_EQ (json (sink.events().getLast()), R"({"type": "done"})");
    // Empty means both tokens are withdrawn, the new run's and the left-over one. The latter was
    // named only in the removed mcp.json, so it had to be read before the folder went.
    ASSERT_TRUE (waitFor ([&] { return service.connectorTokens().empty(); }, 5000));
    EXPECT_EQ (runFolders(), 0);
}

TEST_F (AgentRunsTest, AnAccountChangeMidRunEndsTheRunAndWithdrawsItsToken)
{
    const auto claude = install ("claude", "{" + fakes + R"(, "stay": true})");
    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    EXPECT_TRUE ((bool) send (bridge, session, "claude", "hi")["ok"]);
    ASSERT_TRUE (waitFor ([&] { return runStarts (claude).size() == 1; }, 10000));
    const int pid = (int) runStarts (claude)[0]["pid"];
    ASSERT_EQ (service.connectorTokens().size(), 1u);
    // Taken before the account changes, because runs() could point to another folder afterwards
    // and the check below would then pass without looking at this run.
    const auto folder = runs();
    ASSERT_EQ (runFolders(), 1);

    // Another account becomes resident while this one is still signed in.
    Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
    // The run must be over by the time setResident returns: program, folder and running state are
    // checked at once, and only the token's withdrawal is waited for.
    EXPECT_NE (::kill (pid, 0), 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findDirectories), 0);
    EXPECT_FALSE (bridge.buildState().hasProperty ("agentRunning"));
    ASSERT_TRUE (waitFor ([&] { return service.connectorTokens().empty(); }, 5000));
}

TEST_F (AgentRunsTest, AProgramKilledMidRunTakesItsAgentAlongAndItsFolderGoesAtTheNextStartOnly)
{
    const auto claude = install ("claude", "{" + fakes + R"(, "lines": ["{\"type\": \"result\", \"subtype\": \"success\", \"result\": \"ok\"}"], "stay": false})");
    // Only the program's path is used: the other process starts it directly, and hang keeps it
    // alive until something ends it.
    const auto staying = install ("codex", R"({"hang": true})");
    const auto held = runs().getChildFile ("a1b2c3d4e5f6");
    held.getChildFile ("priv").createDirectory();
    auto other = TestSupport::spawnRole ("hold_agent_run", { held.getFullPathName().toStdString(), staying.getFullPathName().toStdString() });
    // The id is printed after the lock is taken and the agent started, so once it is read both are
    // in place. If the other process gave up, there is no number and atoi gives 0.
    const int agentPid = std::atoi (other.readLine().c_str());
    // Also guards the kill below: process id 0 means the caller's own process group, which always
    // exists.
    ASSERT_GT (agentPid, 0);

    EventSink sink;
    Bridge bridge (sink, *container);
    const auto session = call (bridge, "sessionNew")["id"].toString();
    // An ASSERT here leaves only the lambda, which must return nothing for it to compile; the test
    // itself goes on.
    const auto runOnce = [&] {
        sink.agent.clear();
        EXPECT_TRUE ((bool) send (bridge, session, "claude", "hi")["ok"]);
        ASSERT_TRUE (waitFor ([&] { return sink.finished(); }, 10000));
    };
    runOnce();
    EXPECT_TRUE (held.isDirectory()) << "a live run's folder was removed";

    // After the wait the process is surely gone and its lock with it, so the next start can take
    // the folder for abandoned.
    other.kill();
    other.wait();
    ASSERT_TRUE (waitFor ([&] { return ::kill (agentPid, 0) != 0; }, 5000)) << "the agent outlived its program";
    // Nothing watches for dead runs: the folder stays until a message is sent and clears it.
    EXPECT_TRUE (held.isDirectory());
    runOnce();
    EXPECT_FALSE (held.exists());
    EXPECT_EQ (runStarts (claude).size(), 2);
}
