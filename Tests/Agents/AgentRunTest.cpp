// One agent run over fake programs: the two command lines, the private mcp.json and its end, and how
// a run ends for each kind of output (result, foreign tools, permission questions, huge lines, no
// result, silence, too much work, a stop), the program always killed.
#include "Agents/AgentRun.h"
#include "Agents/AgentRunServices.h"
#include "Agents/AgentTools.h"
#include "AgentsTestKit.h"

#include <csignal>
#include <sys/stat.h>

using namespace AgentsTestKit;

namespace
{
// A fixed, easily found text, so the tests can search the configuration, the environment and the
// arguments for it.
const juce::String token = "orvekct_" + juce::String::repeatedString ("a", 43);

// What the two callbacks of a run delivered: the batches of events joined into one list, the
// session ids in order of arrival, and whether a batch was marked as the last.
struct Collected
{
    juce::Array<juce::var> events;
    juce::StringArray sessions;
    bool finished = false;
};

// Gives each test its own account and folders, and runToEnd, which takes a fake program through a
// whole run.
class AgentRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useFreshAccount();
        folder = TestSupport::makeTempDir ("run");
        bin = folder.getChildFile ("bin");
        work = folder.getChildFile ("work");
        priv = folder.getChildFile ("priv");
        work.createDirectory();
        priv.createDirectory();
    }
    // The limits are static and outlive a run. Without this call the short ones set by one test
    // would apply to the next.
    void TearDown() override { Agents::Run::setLimitsForTests (0, 0, 0); }

    AgentRunRequest request (const juce::String& model = {}, const juce::String& effort = {}, const juce::String& resume = {}) const
    {
        // The values go in by position, and most are plain strings: a field added in the middle of
        // AgentRunRequest would shift the rest without a compile error.
        return { model, effort, "make a fuzz", resume, "http://127.0.0.1:9/mcp", token, work.getFullPathName(), priv.getFullPathName(), "be brief" };
    }

    /** Runs the tool's fake with the answers to its end and answers its last event. */
    juce::var runToEnd (const juce::String& tool, const juce::String& answers, Collected& got,
                        std::function<void (Agents::Run&)> whileRunning = {})
    {
        // The answers are a JSON text that tells the fake what to print and how to behave, such as
        // staying after its last line (linger) or printing nothing (hang).
        const auto program = installFake (bin, tool, answers);
        Agents::Run run (*Agents::findTool (tool), program.getFullPathName(), request(),
                         [&got] (const juce::var& events, bool last) {
                             // Each batch must be an array, even for one event, since getArray is
                             // dereferenced unchecked.
                             for (const auto& e : *events.getArray())
                                 got.events.add (e);
                             // Once true it stays true, so a later batch cannot undo the end.
                             got.finished = got.finished || last;
                         },
                         [&got] (const juce::String& id) { got.sessions.add (id); });
        juce::String error;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // answer one.
        EXPECT_TRUE (run.start (error)) << error;
        if (whileRunning)
            whileRunning (run);
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return got.finished; }, 20000));
        // Kept in the fixture because run is destroyed on return, while the callers still want to
        // check that the process is gone.
        pid = run.processId();
        return got.events.isEmpty() ? juce::var() : got.events.getLast();
    }

    static juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

    juce::File folder, bin, work, priv;
    int pid = 0;
};

// Writes a value as JSON on one line. Given a text it answers a quoted, escaped string, so a
// second pass over an output line makes it fit for the fake's "lines" array: {"a": 1} becomes
// "{\"a\": 1}".
juce::String line (const juce::var& object)
{
    return juce::JSON::toString (object, true);
}
}

TEST_F (AgentRunTest, ClaudesCommandLineAndItsPrivateToolConfiguration)
{
    // Building the arguments also writes mcp.json into the private folder, which the checks below
    // read. The model "default" and the empty effort and session add no options.
    const auto launch = claudeRunArguments ("/bin/claude", request ("default", "", ""));
    auto expected = claudeBaseArguments ("/bin/claude");
    expected.addArray ({ "--strict-mcp-config", "--mcp-config", priv.getChildFile ("mcp.json").getFullPathName(), "--allowedTools",
                         "mcp__orvek", "--max-turns", "40", "--append-system-prompt", "be brief" });
    EXPECT_EQ (launch.arguments.joinIntoString ("|"), expected.joinIntoString ("|"));
    // One JSON message closed by a newline. The input stays open after it, so that answers to
    // permission questions can follow.
    EXPECT_EQ (launch.input, "{\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": \"make a fuzz\"}}\n");
    EXPECT_FALSE (launch.closeInput);
    EXPECT_EQ (launch.environment.size(), 0);
    EXPECT_EQ (priv.getChildFile ("mcp.json").loadFileAsString(),
               R"({"mcpServers":{"orvek":{"type":"http","url":"http://127.0.0.1:9/mcp?knows=look","headers":{"Authorization":"Bearer )" + token + "\"}}}}");
    struct stat info {};
    ASSERT_EQ (::stat (priv.getChildFile ("mcp.json").getFullPathName().toRawUTF8(), &info), 0);
    // The file holds the token, so only its owner may read or write it; the command line carries
    // just its path.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    // Values that are given are appended at the end, each after its option: model, effort, then
    // the session to resume.
    const auto more = claudeRunArguments ("/bin/claude", request ("opus", "high", "5f3c-01"));
    EXPECT_TRUE (more.arguments.joinIntoString ("|").endsWith ("|--model|opus|--effort|high|--resume|5f3c-01"));
    // An address that already has a query is extended with & where one without gets a question
    // mark.
    EXPECT_EQ (withKnownTools ("http://h/mcp?a=1"), "http://h/mcp?a=1&knows=look");

    // Without its configuration the program is not started at all.
    priv.getChildFile ("mcp.json").deleteFile();
    // Creating a file below mcp.json makes mcp.json a folder, so the configuration cannot be
    // written there. The plain file has to be deleted first.
    priv.getChildFile ("mcp.json").getChildFile ("x").create();
    const auto program = installFake (bin, "claude", R"({"lines": []})");
    Agents::Run run (*Agents::findTool ("claude"), program.getFullPathName(), request(), {}, {});
    juce::String error;
    EXPECT_FALSE (run.start (error));
    EXPECT_EQ (error, "could not start");
    // The fake logs each start, so an empty log proves that it was never launched, beyond start
    // having answered false.
    EXPECT_TRUE (logOf (program, "start").isEmpty());
}

TEST_F (AgentRunTest, CodexGetsItsTokenOnlyInItsEnvironmentAndItsPromptOnAClosedInput)
{
    const auto launch = codexRunArguments ("/bin/codex", request ("gpt-5", "low", "019a-2"));
    const auto args = launch.arguments.joinIntoString ("|");
    EXPECT_TRUE (args.startsWith ("/bin/codex|exec|--json|--skip-git-repo-check|--ignore-user-config|--ignore-rules|-C|" + work.getFullPathName()
                                  + "|-s|read-only|-c|approval_policy=\"never\"|-c|features.shell_tool=false|"));
    // The arguments carry only the name of the variable that holds the token, as other processes
    // on the computer can often read a command line.
    EXPECT_TRUE (args.contains ("|-c|mcp_servers.orvek.url=\"http://127.0.0.1:9/mcp?knows=look\"|-c|mcp_servers.orvek.bearer_token_env_var=\"ORVEK_CONNECTOR_TOKEN\"|"));
    // Options come before resume and its id. The final dash makes the program read its prompt from
    // the input, which is why that input has to be closed afterwards.
    EXPECT_TRUE (args.endsWith ("|-m|gpt-5|-c|model_reasoning_effort=\"low\"|resume|019a-2|-"));
    EXPECT_FALSE (args.contains (token));
    EXPECT_EQ (launch.environment["ORVEK_CONNECTOR_TOKEN"], token);
    // The instructions have no option of their own here: they go in front of the prompt, separated
    // by a blank line.
    EXPECT_EQ (launch.input, "be brief\n\nmake a fuzz");
    EXPECT_TRUE (launch.closeInput);

    Collected got;
    // The id from thread.started must reach the session callback, and turn.completed must end the
    // run as done.
    const auto last = runToEnd ("codex", R"({"lines": [)" + line (R"({"type": "thread.started", "thread_id": "019a-77"})")
                                             + "," + line (R"({"type": "turn.completed"})") + "]}", got);
    EXPECT_EQ (json (last), R"({"type": "done"})");
    EXPECT_EQ (got.sessions.joinIntoString (","), "019a-77");
    const auto started = logOf (bin.getChildFile ("codex"), "start");
    ASSERT_EQ (started.size(), 1);
    // Repeats the check on the process that was really started: the token arrived in its
    // environment and not in its arguments.
    EXPECT_EQ (started[0]["env"]["ORVEK_CONNECTOR_TOKEN"].toString(), token);
    EXPECT_FALSE (juce::JSON::toString (started[0]["args"]).contains (token));
}

TEST_F (AgentRunTest, EachKindOfOutputEndsTheRunAsItShouldAndTheProgramIsKilled)
{
    // Shortened before any run starts, so that the silent, the endless and the lingering programs
    // are ended well within the wait in runToEnd.
    Agents::Run::setLimitsForTests (1500, 600, 300);
    // The fake's "lines" are texts: each output line as a JSON string.
    const auto init = [] (const char* tools) {
        // Parsed and written once to get the output line itself, then written again as a string
        // for the fake's list.
        return line (juce::var (line (juce::JSON::parse (juce::String (R"({"type": "system", "subtype": "init", "session_id": "5f3c", "tools": )") + tools + "}"))));
    };
    const auto result = line (juce::var (R"({"type": "result", "subtype": "success", "is_error": false, "result": "ok"})"));
    // A build answer with a 41-character draft, an odd version and a 1 MB note.
    const auto answer = line (juce::JSON::parse ("{\"draft\": \"" + juce::String::repeatedString ("d", 41)
                                                 + "\", \"result\": \"pass\", \"saved\": true, \"version\": \"7x\", \"note\": {\"summary\": \""
                                                 + juce::String::repeatedString ("n", 1 << 20) + "\"}}"));
    // Built as objects because the content is itself a JSON text, and writing the tree escapes it
    // correctly at each level.
    auto* block = new juce::DynamicObject();
    block->setProperty ("type", "tool_result");
    block->setProperty ("tool_use_id", "b1");
    block->setProperty ("content", answer);
    auto* message = new juce::DynamicObject();
    message->setProperty ("content", juce::Array<juce::var> { juce::var (block) });
    auto* user = new juce::DynamicObject();
    user->setProperty ("type", "user");
    user->setProperty ("message", juce::var (message));
    // Two output lines that belong together: the call of the build tool with id b1, and the user
    // line whose tool_use_id names that call, so the result can be matched to the build.
    const auto hostileBuild = line (juce::var (line (juce::JSON::parse (R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "b1", "name": "mcp__orvek__build", "input": {}}]}})"))))
                              + "," + line (juce::var (line (juce::var (user))));
    const auto quoted = [] (const juce::String& l) { return line (juce::var (l)); };
    // One row of the table: the fake's answers and the exact JSON expected as the last event. The
    // last two fields have defaults, so most rows leave them out.
    struct Case
    {
        const char* what;
        const char* tool;
        juce::String answers;
        juce::String last;
        bool stopByPerson = false;
        std::function<void (const Collected&)> check = {};
    };
    // The first reason to end wins: after the foreign tool Bash, the successful result that
    // follows no longer counts. The big line has 9000000 characters against 8388608 in 8 MiB, yet
    // the result behind it still gives done. Without a result, the last plain text is classified
    // and passed on as detail ("fetch failed" gives offline); with no output at all the code is
    // ended and has no detail.
    const std::vector<Case> cases {
        { "a result, then the program stays", "claude", "{\"linger\": true, \"lines\": [" + init ("[\"mcp__orvek__build\"]") + "," + result + "]}",
          R"({"type": "done"})" },
        { "a tool orvek did not give", "claude", "{\"linger\": true, \"lines\": [" + init ("[\"mcp__orvek__build\", \"Bash\"]") + "," + result + "]}",
          R"x({"type": "failed", "code": "forbidden", "detail": "it had a tool orvek did not give it (Bash)"})x" },
        { "another tool server", "claude", "{\"linger\": true, \"lines\": [" + quoted (line (juce::JSON::parse (R"({"type": "system", "subtype": "init", "tools": [], "mcp_servers": [{"name": "files"}]})"))) + "]}",
          R"({"type": "failed", "code": "forbidden", "detail": "it had another tool server"})" },
        { "a codex command", "codex", "{\"linger\": true, \"lines\": [" + quoted (line (juce::JSON::parse (R"({"type": "item.started", "item": {"type": "command_execution", "command": "ls"}})"))) + "]}",
          R"({"type": "failed", "code": "forbidden", "detail": "it tried to run a command"})" },
        { "a line over 8 MiB, then a result", "claude", "{\"bigLine\": 9000000, \"lines\": [" + result + "]}", R"({"type": "done"})" },
        { "no result line", "claude", R"({"lines": ["{\"type\": \"system\"}", "Error: fetch failed"]})",
          R"({"type": "failed", "code": "offline", "detail": "Error: fetch failed"})" },
        { "nothing at all", "codex", R"({"lines": []})", R"({"type": "failed", "code": "ended"})" },
        { "a failed result", "claude", R"({"lines": ["{\"type\": \"result\", \"subtype\": \"error\", \"is_error\": true, \"result\": \"You hit your Rate Limit\"}"]})",
          R"({"type": "failed", "code": "limit", "detail": "You hit your Rate Limit"})" },
        { "silence", "claude", R"({"hang": true})", R"({"type": "failed", "code": "silent"})" },
        { "work without end", "codex", R"({"chatter": true})", R"({"type": "failed", "code": "toolong"})" },
        { "the person's stop", "claude", R"({"hang": true})", R"({"type": "failed", "code": "stopped"})", true },
        { "a hostile build answer", "claude", "{\"lines\": [" + hostileBuild + "," + result + "]}", R"({"type": "done"})", false,
          [] (const Collected& got) {
              // Checked first, as the lines below index into the list; the last of the three is
              // the done event.
              ASSERT_EQ (got.events.size(), 3);
              EXPECT_EQ (got.events[1]["type"].toString(), "built");
              // A draft of 41 characters and the version "7x" are left out of the event rather
              // than failing the run, and the summary of 1048576 characters is cut to 400.
              EXPECT_FALSE (got.events[1].hasProperty ("draft"));
              EXPECT_FALSE (got.events[1].hasProperty ("version"));
              EXPECT_EQ (got.events[1]["status"]["summary"].toString().length(), 400);
          } },
    };
    for (const auto& c : cases)
    {
        // Adds the name of the row to each failure, as all rows share the same checks.
        SCOPED_TRACE (c.what);
        Collected got;
        const auto last = runToEnd (c.tool, c.answers, got, [&c] (Agents::Run& run) {
            if (c.stopByPerson)
            {
                run.stop ("person");
                run.stop ("window");   // the first cause stays
            }
        });
        EXPECT_EQ (json (last), c.last);
        if (c.check)
            c.check (got);
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that
        // nobody has waited for would still be found, so this also shows that it was reaped. kill
        // reads zero and negative numbers as groups, hence pid > 0.
        EXPECT_TRUE (pid > 0 && ::kill (pid, 0) != 0) << "the program is still there";
        // The file with the token must not outlive the run, however it ended.
        EXPECT_FALSE (priv.getChildFile ("mcp.json").exists());
        // The record shows an empty list, not a missing file: the entry added for this run was
        // taken out again.
        EXPECT_EQ (json (OutsideJson::parse (Agents::folder().getChildFile ("running.json").loadFileAsString())), "[]");
    }
}

TEST_F (AgentRunTest, APermissionQuestionForAnotherToolIsDeniedOnTheProgramsInput)
{
    // The program asks to use Bash, gets its answer on its input and then lingers without a
    // result, so only the stop below ends the run.
    const auto ask = line (juce::JSON::parse (R"({"type": "control_request", "request_id": "q1", "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "ls"}}})"));
    Collected got;
    const auto last = runToEnd ("claude", "{\"linger\": true, \"lines\": [" + line (juce::var (ask)) + "]}", got, [] (Agents::Run& run) {
        // Leaves time for the question to be printed and answered; stopping at once could kill the
        // program before the reply was written.
        juce::Thread::sleep (1500);
        run.stop ("person");
    });
    EXPECT_EQ (json (last), R"({"type": "failed", "code": "stopped"})");
    const auto inputs = logOf (bin.getChildFile ("claude"), "input");
    // The first input is the prompt, the second the reply. The reply repeats the id q1, which ties
    // it to the question.
    ASSERT_EQ (inputs.size(), 2);
    EXPECT_EQ (inputs[1]["line"].toString(),
               R"({"type": "control_response", "response": {"subtype": "success", "request_id": "q1", "response": {"behavior": "deny", "message": "orvek only allows its own tools"}}})");
}

TEST_F (AgentRunTest, TheRunningRecordLockedElsewhereNeverHoldsUpTheStart)
{
    // The child runs the role registered in AgentRunServicesTest.cpp, so both files must be linked
    // into the same test program.
    auto other = TestSupport::spawnRole ("hold-agent-locks", { "running" });
    ASSERT_EQ (other.readLine(), "held");
    Collected got;
    // The lock is held for the whole run, since the child is killed only afterwards. The run must
    // still reach done, with its record skipped.
    const auto last = runToEnd ("claude", R"({"lines": ["{\"type\": \"result\", \"subtype\": \"success\", \"result\": \"ok\"}"]})", got);
    EXPECT_EQ (json (last), R"({"type": "done"})");
    other.kill();
    other.wait();
}

TEST (AgentErrors, TheFirstGroupWithAPhraseInTheTextGivesTheKind)
{
    // Case does not matter, as RATE LIMIT shows. "quota gone, network down" names two causes and
    // the limit group wins, so the order of the groups is part of the behaviour. An empty text and
    // one without a known phrase both give ended.
    const std::vector<std::pair<const char*, const char*>> cases {
        { "RATE LIMIT exceeded", "limit" }, { "quota gone, network down", "limit" }, { "run /login first", "signin" },
        { "getaddrinfo ENOTFOUND api", "offline" }, { "", "ended" }, { "something odd", "ended" },
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ (classifyAgentError (text), kind) << text;
}
