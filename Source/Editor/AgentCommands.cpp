// The page's agent commands that look at the coding-agent programs on this computer: which are here
// and usable (agentTools) and the models one offers (agentModels), over one process-wide cache of
// probes, so the page may ask often without starting the programs each time.
#include "Editor/AgentCommands.h"

#include "Agents/AgentProcess.h"
#include "Container/ContainerProcessor.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/FileUtil.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace
{
// Age in milliseconds under which the tools list and its probes are answered from the cache. The
// test is strict: a list made at 100000 still serves at 159999 and is probed afresh at 160000.
constexpr int64_t listFreshMs = 60000;
constexpr int64_t modelsFreshMs = 600000;

/** Milliseconds on a 64-bit monotonic clock: never wraps, never steps with the wall clock. */
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The probes of the agent programs and their model lists, shared by every window of the process.
    The mutex is held only while the cache is read or written, never while a program runs. */
struct AgentToolCache
{
    static AgentToolCache& get()
    {
        // Built on the first call; C++ makes that initialisation thread-safe, which matters
        // because the worker threads of answerLater come here at the same time.
        static AgentToolCache cache;
        return cache;
    }

    std::mutex lock;
    juce::var list;                 // the last tools list (an array), void before the first
    // Dates both list and probes: agentToolsInfo writes the three together under one lock, so
    // probeAgentTool can judge a probe's age by it.
    int64_t listMadeAt = 0;
    std::map<juce::String, AgentProgram> probes;
    // By tool id, the model entries with the time they were read, so each tool's list ages
    // separately from the others and from the probes.
    std::map<juce::String, std::pair<juce::var, int64_t>> models;
};

// The hint names the first obstacle in the order missing, too old, not signed in, and stays empty
// for a usable program. A program that is both old and signed out shows the update hint first.
juce::var toolItem (const Agents::Tool& tool, const AgentProgram& probe)
{
    juce::String hint;
    if (probe.path.isEmpty())
        hint = tool.installHint();
    else if (probe.tooOld)
        hint = "Update " + tool.displayName() + " to " + tool.minimumVersion() + " or newer, then open this again.";
    else if (! probe.signedIn)
        hint = tool.signInHint();
    return Bridge::makeObject ({ { "id", tool.id() }, { "name", tool.displayName() }, { "found", probe.path.isNotEmpty() },
                                 { "version", probe.version }, { "tooOld", probe.tooOld }, { "signedIn", probe.signedIn },
                                 { "min", tool.minimumVersion() }, { "hint", hint } });
}

bool hasList (const juce::var& list)
{
    return list.isArray() && list.size() > 0;
}

// Three ways in: force always probes; quick takes a list of any age as long as the programs found
// still check out; otherwise a list younger than listFreshMs serves. What fails its test falls
// through to a full probe of every tool, which replaces the cache.
juce::var agentToolsInfo (bool force, bool quick)
{
    auto& cache = AgentToolCache::get();
    juce::var cachedList;
    std::map<juce::String, AgentProgram> cachedProbes;
    {
        std::lock_guard<std::mutex> guard (cache.lock);
        if (! force && ! quick && hasList (cache.list) && nowMs() - cache.listMadeAt < listFreshMs)
            return cache.list;
        // Copies, so the validity checks below run without the lock.
        cachedList = cache.list;
        cachedProbes = cache.probes;
    }
    if (quick && hasList (cachedList))
    {
        bool stillValid = true;
        for (const auto* tool : Agents::tools())
        {
            // A tool without a probe in the cache counts as invalid, and one invalid tool is
            // enough to probe them all again.
            const auto found = cachedProbes.find (tool->id());
            stillValid = stillValid && found != cachedProbes.end() && tool->cachedFindStillValid (found->second.path);
        }
        if (stillValid)
            return cachedList;
    }

    std::map<juce::String, AgentProgram> probes;
    juce::Array<juce::var> items;
    for (const auto* tool : Agents::tools())
    {
        const auto probe = findAgentProgram (*tool, true);
        probes[tool->id()] = probe;
        items.add (toolItem (*tool, probe));
    }
    const juce::var list (items);
    // Locked only once every program has been asked. Two callers may therefore probe at the same
    // time; the later one's result stays.
    std::lock_guard<std::mutex> guard (cache.lock);
    cache.list = list;
    cache.listMadeAt = nowMs();
    cache.probes = std::move (probes);
    return list;
}

}

AgentProgram probeAgentTool (const juce::String& toolId)
{
    auto& cache = AgentToolCache::get();
    {
        std::lock_guard<std::mutex> guard (cache.lock);
        if (const auto found = cache.probes.find (toolId); found != cache.probes.end() && nowMs() - cache.listMadeAt < listFreshMs)
            return found->second;
    }
    // Forced, so the list is made anew and the probes with it. An id that is no tool's is still
    // absent afterwards and gives an empty AgentProgram, whose empty path callers read as not
    // found.
    agentToolsInfo (true, false);
    std::lock_guard<std::mutex> guard (cache.lock);
    const auto found = cache.probes.find (toolId);
    return found != cache.probes.end() ? found->second : AgentProgram();
}

// The cache is keyed by the tool's id alone, so within the ten minutes the given probe's path
// plays no part in the answer.
juce::var agentModelsOf (const Agents::Tool& tool, const AgentProgram& probe)
{
    auto& cache = AgentToolCache::get();
    {
        std::lock_guard<std::mutex> guard (cache.lock);
        if (const auto found = cache.models.find (tool.id()); found != cache.models.end() && nowMs() - found->second.second < modelsFreshMs)
            return found->second.first;
    }
    const auto folder = Agents::folder().getChildFile ("probe");
    FileUtil::createPrivateFolderPath (folder);
    const auto models = tool.listModels (probe.path, agentEnvironment (juce::File (probe.path), folder), folder);
    std::lock_guard<std::mutex> guard (cache.lock);
    cache.models[tool.id()] = { models, nowMs() };
    return models;
}

namespace
{
/** Runs work on a detached thread and answers its result on the message thread while the window lives. */
void answerLater (Bridge& bridge, Bridge::Completion done, std::function<juce::var()> work)
{
    // The worker holds only the weak token, never the bridge. The token is tested on the message
    // thread, right before the answer is given.
    std::thread ([token = bridge.aliveToken(), done = std::move (done), work = std::move (work)] {
        auto answer = work();
        juce::MessageManager::callAsync ([token, done, answer] {
            if (! token.expired())
                done (answer);
        });
    }).detach();
}

juce::var notHere()
{
    return Bridge::makeObject ({ { "ok", false }, { "code", "missing" }, { "error", "not on this computer" } });
}

void agentTools (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const bool force = CommandArgs::flag (args, 0);
    const bool quick = CommandArgs::text (args, 1) == "quick";
    // Read here, before the worker starts, so that the thread needs nothing from the bridge.
    const bool standalone = bridge.container.isStandalone();
    answerLater (bridge, std::move (done), [force, quick, standalone] {
        return Bridge::makeObject ({ { "ok", true }, { "sandboxed", false }, { "standalone", standalone },
                                     { "tools", agentToolsInfo (force, quick) } });
    });
}

void agentModels (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto* tool = Agents::findTool (CommandArgs::text (args, 0));
    if (tool == nullptr)
    {
        done (notHere());
        return;
    }
    answerLater (bridge, std::move (done), [tool] {
        const auto probe = probeAgentTool (tool->id());
        // Sign-in is not required here: a signed-out program is still asked for its models, while
        // a missing or too old one gives the same answer as an unknown tool.
        if (probe.path.isEmpty() || probe.tooOld)
            return notHere();
        return Bridge::makeObject ({ { "ok", true }, { "models", agentModelsOf (*tool, probe) } });
    });
}
}

namespace CommandFamilies
{
void addAgentCommands (Bridge::CommandTable& table)
{
    table["agentTools"] = { agentTools };
    table["agentModels"] = { agentModels };
    addAgentRunCommands (table);
}
}
