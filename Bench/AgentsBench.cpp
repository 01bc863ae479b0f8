// The coding agents: probing one program (its "--version" and its sign-in check, two starts of a node
// script) beside two bare starts of node in the same environment, so the system's own share shows; and
// the output readers over 8 MiB of recorded output lines.
#include "Agents/AgentProcess.h"
#include "Agents/AgentTools.h"
#include "BenchHome.h"
#include "Foundation/OutsideJson.h"

#include <benchmark/benchmark.h>

namespace
{
/** A fake Claude Code installed in ~/.local/bin of a temporary HOME with a resident account. */
const juce::File& fakeProgram()
{
    static TempBenchHome home ("orvek-agents-bench");
    static const juce::File program = [] {
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        Account::folder().createDirectory();
        const auto folder = home.folder.getChildFile (".local/bin");
        folder.createDirectory();
        const auto p = folder.getChildFile ("claude");
        juce::File (ORVEK_TESTS_SOURCE_DIR).getChildFile ("Agents/fixtures/fake-agent.js").copyFileTo (p);
        p.setExecutePermission (true);
        folder.getChildFile ("claude.json").replaceWithText (R"({"version": "2.1.300", "signedIn": true})");
        return p;
    }();
    return program;
}

void BM_AgentProbe (benchmark::State& state)
{
    fakeProgram();
    const auto* tool = Agents::findTool ("claude");
    for (auto _ : state)
    {
        const auto found = findAgentProgram (*tool, true);
        if (! found.signedIn)
            state.SkipWithError ("the fake was not found signed in");
        fakeProgram().getSiblingFile ("claude.log").deleteFile();
    }
}
BENCHMARK (BM_AgentProbe)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (3.0);

// node starting with an empty script and ending, twice, through the same layer and environment as
// the probe's two starts: node's own share of the probe. (The agent environment leaves out variables
// such as NODE_EXTRA_CA_CERTS, which cost node about 100 ms a start.)
void BM_AgentProbeNodeAlone (benchmark::State& state)
{
    const auto folder = fakeProgram().getParentDirectory();
    const auto env = agentEnvironment (juce::File ("/usr/bin/node"), folder);
    for (auto _ : state)
        for (int i = 0; i < 2; ++i)
        {
            juce::String output;
            if (runAndCollect ({ "/usr/bin/node", "-e", "" }, env, folder, 8000, output) != 0)
                state.SkipWithError ("node failed");
        }
}
BENCHMARK (BM_AgentProbeNodeAlone)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (3.0);

/** Recorded output lines of one tool's runs, repeated to 8 MiB. */
juce::StringArray recordedLines (bool claude)
{
    const juce::StringArray claudeTurn {
        R"({"type":"system","subtype":"init","session_id":"0a1b2c3d-4e5f","tools":["mcp__orvek__build","mcp__orvek__new"],"mcp_servers":[{"name":"orvek","status":"connected"}]})",
        R"({"type":"assistant","session_id":"0a1b2c3d-4e5f","message":{"content":[{"type":"text","text":"I'll make a warm pad with two detuned saws and a slow filter sweep, then build it."}]}})",
        R"({"type":"assistant","session_id":"0a1b2c3d-4e5f","message":{"content":[{"type":"tool_use","id":"toolu_01","name":"mcp__orvek__write_file","input":{"path":"dsp.cpp","note":"the engine","content":"float gain = 1.0f; // and a few hundred more characters of source code in a real run"}}]}})",
        R"({"type":"user","session_id":"0a1b2c3d-4e5f","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_01","content":[{"type":"text","text":"{\"ok\":true}"}]}]}})",
        R"({"type":"assistant","session_id":"0a1b2c3d-4e5f","message":{"content":[{"type":"tool_use","id":"toolu_02","name":"mcp__orvek__build","input":{"work":"w_abcdefghijklmnopqrstuv"}}]}})",
        R"({"type":"user","session_id":"0a1b2c3d-4e5f","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_02","content":"{\"draft\":\"d_42\",\"result\":\"pass\",\"saved\":true,\"name\":\"Warm Pad\",\"version\":3,\"failed\":[]}"}]}})",
        R"({"type":"result","subtype":"success","is_error":false,"session_id":"0a1b2c3d-4e5f","result":"Done."})",
    };
    const juce::StringArray codexTurn {
        R"({"type":"thread.started","thread_id":"0199a7c2-aaaa"})",
        R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"I'll make a warm pad with two detuned saws and a slow filter sweep, then build it."}})",
        R"({"type":"item.started","item":{"id":"i2","type":"mcp_tool_call","server":"orvek","tool":"write_file","arguments":{"path":"dsp.cpp","content":"float gain = 1.0f; // and more"}}})",
        R"({"type":"item.started","item":{"id":"i3","type":"mcp_tool_call","server":"orvek","tool":"build","arguments":{"work":"w_abcdefghijklmnopqrstuv"}}})",
        R"({"type":"item.completed","item":{"id":"i3","type":"mcp_tool_call","server":"orvek","tool":"build","result":{"content":[{"type":"text","text":"{\"draft\":\"abcd\",\"result\":\"pass\",\"saved\":true,\"name\":\"Pad\"}"}]}}})",
        R"({"type":"turn.completed","usage":{"input_tokens":1200}})",
    };
    juce::StringArray lines;
    size_t bytes = 0;
    while (bytes < 8u * 1024 * 1024)
        for (const auto& line : claude ? claudeTurn : codexTurn)
        {
            lines.add (line);
            bytes += (size_t) line.getNumBytesAsUTF8() + 1;
        }
    return lines;
}

void BM_AgentReader (benchmark::State& state)
{
    const bool claude = state.range (0) == 0;
    const auto lines = recordedLines (claude);
    int64_t bytes = 0;
    for (const auto& line : lines)
        bytes += (int64_t) line.getNumBytesAsUTF8() + 1;
    const auto* tool = Agents::findTool (claude ? "claude" : "codex");
    for (auto _ : state)
    {
        AgentParseState parse;
        juce::Array<juce::var> events;
        for (const auto& line : lines)
        {
            juce::String reply;
            tool->parseLine (line, parse, events, reply);
        }
        benchmark::DoNotOptimize (events.size());
    }
    state.SetBytesProcessed (state.iterations() * bytes);
    state.SetLabel (claude ? "claude" : "codex");
}
BENCHMARK (BM_AgentReader)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

// The strict JSON parse alone over the same lines: the share of the readers that is the parser's.
void BM_AgentReaderParseAlone (benchmark::State& state)
{
    const auto lines = recordedLines (state.range (0) == 0);
    int64_t bytes = 0;
    for (const auto& line : lines)
        bytes += (int64_t) line.getNumBytesAsUTF8() + 1;
    for (auto _ : state)
        for (const auto& line : lines)
        {
            juce::var value;
            benchmark::DoNotOptimize (OutsideJson::parse (line, value));
        }
    state.SetBytesProcessed (state.iterations() * bytes);
    state.SetLabel (state.range (0) == 0 ? "claude" : "codex");
}
BENCHMARK (BM_AgentReaderParseAlone)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

// The flat document's parse alone (what the readers parse each line into) over the same lines.
void BM_AgentReaderDocumentAlone (benchmark::State& state)
{
    const auto lines = recordedLines (state.range (0) == 0);
    int64_t bytes = 0;
    for (const auto& line : lines)
        bytes += (int64_t) line.getNumBytesAsUTF8() + 1;
    OutsideJson::Document doc;
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize (OutsideJson::parse (line.toRawUTF8(), line.getNumBytesAsUTF8(), doc));
    state.SetBytesProcessed (state.iterations() * bytes);
    state.SetLabel (state.range (0) == 0 ? "claude" : "codex");
}
BENCHMARK (BM_AgentReaderDocumentAlone)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
}
