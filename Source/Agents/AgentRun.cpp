/*
 * Takes one agent program from a request to its closing event. The argument builders turn the
 * request into a launch, Run::start starts the process and writes the first input, and Run::run
 * then reads the output on its own thread, cuts it into lines and lets the tool's reader fill the
 * parse state and the event list. Results go to the owner through callbacks queued on the message
 * thread and guarded by a shared alive flag. The parse state belongs to the run's thread until
 * that has ended, while the stop cause is shared under a mutex.
 */
#include "Agents/AgentRun.h"

#include "Agents/AgentRunServices.h"
#include "Agents/AgentTools.h"

#include <juce_events/juce_events.h>
#include <chrono>
#include <vector>

namespace
{
constexpr int readBytes = 32768;
constexpr size_t maxLineBytes = 8388608;
constexpr int windowWaitMs = 5000;

// Atomic because a test may set them while a run's thread loads them; run copies all three once,
// so a change does not reach a run already in its loop.
std::atomic<int> workLimitMs { 1200000 };
std::atomic<int> silenceLimitMs { 300000 };
std::atomic<int> afterResultMs { 10000 };

const juce::StringArray knownTools { "look" };

// The steady clock does not follow changes of the system time, so setting the clock can neither
// trip nor extend a limit.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

juce::String jsonString (const juce::String& text)
{
    return juce::JSON::toString (juce::var (text), true);
}

bool passesModel (const juce::String& model)
{
    return model.isNotEmpty() && model != "default";
}
}

// An address "a" becomes "a?knows=look", and "a?x=1" becomes "a?x=1&knows=look".
juce::String withKnownTools (const juce::String& address)
{
    return address + (address.containsChar ('?') ? "&" : "?") + "knows=" + knownTools.joinIntoString (",");
}

// The groups are tried in order and the first phrase found decides: "Network error: rate limit"
// gives "limit", though "network" is an offline phrase. The phrases must be lower case, since they
// are sought in lowered text. Empty text gives "ended".
juce::String classifyAgentError (const juce::String& text)
{
    static const std::vector<std::pair<const char*, juce::StringArray>> groups {
        { "limit", { "usage limit", "limit reached", "hit your limit", "rate limit", "quota", "usagelimitexceeded",
                     "limit will reset", "out of extra usage" } },
        { "signin", { "not logged in", "/login", "please log in", "please login", "unauthorized", "invalid api key",
                      "authentication", "not signed in", "codex login" } },
        { "offline", { "enotfound", "econnrefused", "econnreset", "network", "offline", "fetch failed", "getaddrinfo",
                       "could not resolve", "connection error", "timed out", "httpconnectionfailed" } },
    };
    const auto lower = text.toLowerCase();
    for (const auto& [kind, phrases] : groups)
        for (const auto& phrase : phrases)
            if (lower.contains (phrase))
                return kind;
    return "ended";
}

AgentLaunch claudeRunArguments (const juce::String& program, const AgentRunRequest& request)
{
    AgentLaunch launch;
    const auto config = juce::File (request.privFolder).getChildFile ("mcp.json");
    // Address and header value go through jsonString, so quotes or backslashes in them cannot
    // break the JSON. The four closing braces end headers, orvek, mcpServers and the outer object.
    const auto text = R"({"mcpServers":{"orvek":{"type":"http","url":)" + jsonString (withKnownTools (request.toolServer))
                      + R"(,"headers":{"Authorization":)" + jsonString ("Bearer " + request.token) + "}}}}";
    if (! writePrivateText (config, text))
        return launch;   // without its tool configuration the program must not start

    launch.arguments = claudeBaseArguments (program);
    launch.arguments.addArray ({ "--strict-mcp-config", "--mcp-config", config.getFullPathName(), "--allowedTools", "mcp__orvek",
                                 "--max-turns", "40" });
    if (request.systemPrompt.isNotEmpty())
        launch.arguments.addArray ({ "--append-system-prompt", request.systemPrompt });
    if (passesModel (request.model))
        launch.arguments.addArray ({ "--model", request.model });
    if (request.effort.isNotEmpty())
        launch.arguments.addArray ({ "--effort", request.effort });
    if (request.resumeId.isNotEmpty())
        launch.arguments.addArray ({ "--resume", request.resumeId });

    // The input is one line of JSON ended by a newline. closeInput stays false, because run still
    // writes replies to the program and closes its input once a result is seen.
    auto* message = new juce::DynamicObject();
    message->setProperty ("role", "user");
    message->setProperty ("content", request.message);
    auto* line = new juce::DynamicObject();
    line->setProperty ("type", "user");
    line->setProperty ("message", juce::var (message));
    launch.input = juce::JSON::toString (juce::var (line), true) + "\n";
    return launch;
}

AgentLaunch codexRunArguments (const juce::String& program, const AgentRunRequest& request)
{
    AgentLaunch launch;
    launch.arguments = { program, "exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
                         "-C", request.workFolder, "-s", "read-only" };
    // The fixed texts are wrapped in juce::String because a braced list in a range-for needs a
    // single element type. Each value follows its own "-c", and string values carry their own
    // quotes.
    for (const auto& value : { juce::String ("approval_policy=\"never\""), juce::String ("features.shell_tool=false"),
                               juce::String ("features.unified_exec=false"), juce::String ("web_search=\"disabled\""),
                               juce::String ("features.apps=false"), juce::String ("features.multi_agent=false"),
                               juce::String ("features.hooks=false"), juce::String ("features.memories=false"),
                               juce::String ("tools.view_image=false"), juce::String ("include_apply_patch_tool=false"),
                               "mcp_servers.orvek.url=" + jsonString (withKnownTools (request.toolServer)),
                               juce::String ("mcp_servers.orvek.bearer_token_env_var=\"ORVEK_CONNECTOR_TOKEN\""),
                               juce::String ("mcp_servers.orvek.default_tools_approval_mode=\"approve\"") })
        launch.arguments.addArray ({ "-c", value });
    if (passesModel (request.model))
        launch.arguments.addArray ({ "-m", request.model });
    if (request.effort.isNotEmpty())
        launch.arguments.addArray ({ "-c", "model_reasoning_effort=" + jsonString (request.effort) });
    if (request.resumeId.isNotEmpty())
        launch.arguments.addArray ({ "resume", request.resumeId });
    // "-" makes Codex read the prompt from its input, so that input must be closed for the prompt
    // to end. The token travels in the environment variable named above, not in the arguments.
    launch.arguments.add ("-");
    launch.environment.set ("ORVEK_CONNECTOR_TOKEN", request.token);
    launch.input = (request.systemPrompt.isNotEmpty() ? request.systemPrompt + "\n\n" : juce::String()) + request.message;
    launch.closeInput = true;
    return launch;
}

namespace Agents
{
// The request is copied, but the tool is kept by reference and must outlive the run.
Run::Run (const Tool& t, const juce::String& path, const AgentRunRequest& r, EventsCallback events, SessionCallback session)
    : juce::Thread ("orvek agent"), tool (t), program (path), request (r), onEvents (std::move (events)), onSession (std::move (session))
{
}

// The flag is cleared first, so callbacks already queued on the message thread do nothing once the
// run is gone. A cause recorded earlier survives the stop here.
Run::~Run()
{
    alive->store (false);
    stop ("window");
    stopThread (windowWaitMs);
}

void Run::setLimitsForTests (int workMs, int silenceMs, int resultMs)
{
    workLimitMs.store (workMs > 0 ? workMs : 1200000);
    silenceLimitMs.store (silenceMs > 0 ? silenceMs : 300000);
    afterResultMs.store (resultMs > 0 ? resultMs : 10000);
}

bool Run::start (juce::String& error)
{
    const juce::File priv (request.privFolder);
    const auto temporary = priv.getChildFile ("tmp");
    temporary.createDirectory();
    const auto launch = tool.runArguments (program, request);

    auto environment = agentEnvironment (juce::File (program), temporary);
    for (int i = 0; i < launch.environment.size(); ++i)
        environment.set (launch.environment.getAllKeys()[i], launch.environment.getAllValues()[i]);

    // Empty arguments skip the process start, which would have set the error, so the text is
    // filled in below. On either failure no thread will run to delete "mcp.json", which can hold
    // the token, so it is removed here.
    if (launch.arguments.isEmpty() || ! startAgentProcess (process, launch.arguments, environment, juce::File (request.workFolder), error))
    {
        if (launch.arguments.isEmpty())
            error = "could not start";
        priv.getChildFile ("mcp.json").deleteFile();
        return false;
    }
    // The record of running programs is written on the run's thread: its lock may be held elsewhere.
    process.writeInput (launch.input);
    if (launch.closeInput)
        process.closeInput();
    startThread();
    return true;
}

// The first cause wins: "person" followed by "window" still ends as "stopped". It is recorded
// before the signal, so the thread finds it when it sees the exit request.
void Run::stop (const juce::String& why)
{
    {
        std::lock_guard<std::mutex> guard (causeLock);
        if (cause.isEmpty())
            cause = why;
    }
    signalThreadShouldExit();
}

juce::String Run::stopCause()
{
    std::lock_guard<std::mutex> guard (causeLock);
    return cause;
}

juce::StringArray Run::stopForWindow()
{
    stop ("window");
    // The working copies are read only after the thread has ended, since its reader changes them
    // without a lock.
    if (! stopThread (windowWaitMs))
        return {};
    return state.workingCopies;
}

void Run::post (juce::Array<juce::var> events, bool last)
{
    if (events.isEmpty() && ! last)
        return;
    // The lambda holds copies and not this, so it may outlive the run. The flag is tested on the
    // message thread, where the owner also destroys the run, so the run cannot go between test and
    // call.
    juce::MessageManager::callAsync ([flag = alive, callback = onEvents, events = std::move (events), last] {
        if (flag->load() && callback)
            callback (juce::var (events), last);
    });
}

void Run::postSession (const juce::String& id)
{
    juce::MessageManager::callAsync ([flag = alive, callback = onSession, id] {
        if (flag->load() && callback)
            callback (id);
    });
}

void Run::run()
{
    markAgentRunning (process.processId, process.startSeconds, program, true);

    const auto work = workLimitMs.load(), silence = silenceLimitMs.load(), grace = afterResultMs.load();
    const auto started = nowMs();
    auto lastOutput = started;
    // Stays -1 until the program reports a result; then it is the time at which waiting for its
    // exit ends.
    int64_t endAt = -1;
    std::string buffer;
    bool skipping = false;
    juce::String code, detail, postedSession;
    std::vector<char> chunk (readBytes);

    for (;;)
    {
        // Stop requests and limits are checked before each read, the stop first, so it wins over a
        // limit passed in the same round.
        if (threadShouldExit())
        {
            code = stopCause() == "person" ? "stopped" : "window";
            break;
        }
        const auto now = nowMs();
        if (now - started > work)
        {
            code = "toolong";
            break;
        }
        if (now - lastOutput > silence)
        {
            code = "silent";
            break;
        }
        if (endAt >= 0 && now > endAt)
            break;

        // -2 leads back to the checks above without counting as output. Zero or another negative
        // value ends the loop with no code, and the parse state then decides the outcome.
        const int n = process.read (chunk.data(), readBytes);
        if (n == -2)
            continue;
        if (n <= 0)
            break;
        lastOutput = nowMs();
        buffer.append (chunk.data(), (size_t) n);

        juce::Array<juce::var> events;
        size_t from = 0;
        // Parses whole lines and keeps the rest: of "a\nb\nc" it hands on "a" and "b", from
        // becomes 4 and "c" waits for the next read. Decoding whole lines keeps a UTF-8 character
        // split between two reads intact. Once stopText is set, later lines are not parsed.
        for (size_t at; state.stopText.isEmpty() && (at = buffer.find ('\n', from)) != std::string::npos; from = at + 1)
        {
            if (std::exchange (skipping, false))
                continue;
            juce::String reply;
            tool.parseLine (juce::String::fromUTF8 (buffer.data() + from, (int) (at - from)), state, events, reply);
            if (reply.isNotEmpty())
                process.writeInput (reply + "\n");
        }
        buffer.erase (0, from);
        // More than 8388608 bytes without a newline are dropped to bound memory. skipping then
        // discards the remainder of that line up to its newline, so its tail is not parsed as a
        // line of its own.
        if (state.stopText.isEmpty() && buffer.size() > maxLineBytes)
        {
            buffer.clear();
            skipping = true;
        }

        // Posted once for each change of id, and before this read's events, so the owner learns
        // the session first.
        if (state.sessionId.isNotEmpty() && state.sessionId != postedSession)
            postSession (postedSession = state.sessionId);

        post (std::move (events), false);
        if (state.stopText.isNotEmpty())
        {
            code = "forbidden";
            detail = state.stopText;
            break;
        }
        // Closing the input lets the program end by itself. Reading goes on until its output ends
        // or the grace time is over; the endAt test keeps later rounds from extending it.
        if (state.resultSeen && endAt < 0)
        {
            process.closeInput();
            endAt = nowMs() + grace;
        }
    }

    // The process is killed on every way out of the loop, and its record is removed only
    // afterwards, so running.json does not lose a program still running.
    process.kill();
    markAgentRunning (process.processId, 0, {}, false);
    juce::File (request.privFolder).getChildFile ("mcp.json").deleteFile();

    juce::Array<juce::var> last;
    // "done" needs a successful result and no code: a stop or limit that ends the loop after a
    // good result still gives "failed".
    if (code.isEmpty() && state.resultSeen && state.resultOk)
        last.add (makeAgentEvent ("done"));
    else
    {
        if (code.isEmpty())
        {
            // The program's own error is preferred to its last plain line. "Usage limit reached"
            // gives code "limit" with that text as detail; with both empty the code is "ended" and
            // no detail is set.
            const auto text = state.errorText.isNotEmpty() ? state.errorText : state.lastText;
            code = classifyAgentError (text);
            detail = Agents::cleanText (text, 300);
        }
        auto failed = makeAgentEvent ("failed");
        failed.getDynamicObject()->setProperty ("code", code);
        if (detail.isNotEmpty())
            failed.getDynamicObject()->setProperty ("detail", detail);
        last.add (failed);
    }
    // Set before the last post, so hasFinished is already true when the owner's final callback
    // runs.
    finished.store (1);
    post (std::move (last), true);
}
}
