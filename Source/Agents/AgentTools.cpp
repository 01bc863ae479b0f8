/*
 * Finds coding-agent programs on this machine, questions them by running them, and works out the
 * arguments and effort word for a run. findAgentProgram takes the first file from a tool's install
 * places or PATH and runs it for its version and, if wanted, its sign-in state. The two model
 * listers send fixed JSON lines to a program, pick the answer out of its output by the id they
 * sent, and turn both programs' replies into one entry shape, which pickAgentEffort reads back.
 * The tools carry no data of their own and live in one registry built on first use.
 */
#include "Agents/AgentTools.h"

#include "Agents/AgentProcess.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

namespace
{
constexpr int versionTimeoutMs = 8000;
constexpr int signInTimeoutMs = 8000;
constexpr int modelsTimeoutMs = 20000;

// Square brackets and the colon are allowed here but not in the Codex set below. A value with any
// other character drops its model from the list.
const char* const claudeModelChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-[]:";
const char* const codexModelChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

juce::String ownVariable (const char* name)
{
    // getenv gives null for an unset variable, which becomes an empty text here, so callers test
    // for emptiness or a prefix and not for null.
    const char* value = std::getenv (name);
    return juce::String (juce::CharPointer_UTF8 (value != nullptr ? value : ""));
}

/** A model value the program may be handed: not empty, only the allowed characters, and not
    something an argument parser would take for an option. */
bool usableModelValue (const juce::String& value, const char* allowed)
{
    // containsOnly also holds for an empty text, so emptiness needs its own test. A hyphen is fine
    // inside a value but not in front: "a-1" passes, "-a" does not.
    return value.isNotEmpty() && value.containsOnly (allowed) && ! value.startsWithChar ('-');
}

/** An effort word as the ladders have them: 1 to 12 of a-z. */
bool isEffortWord (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 12 && text.containsOnly ("abcdefghijklmnopqrstuvwxyz");
}

/** Every output line that reads as a JSON object, in order. */
juce::Array<juce::var> jsonLines (const juce::String& output)
{
    // Programs may print plain text between their JSON lines, so a line that does not parse is
    // passed over without ending the read. Arrays, numbers and strings are dropped too, which lets
    // callers look up properties straight away.
    juce::Array<juce::var> objects;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        juce::var value;
        if (line.isNotEmpty() && OutsideJson::parse (line, value) && value.isObject())
            objects.add (value);
    }
    return objects;
}

juce::var newModelEntry (const juce::String& id, const juce::var& displayName, const juce::Array<juce::var>& efforts,
                         const juce::var& effort, bool isDefault)
{
    // The var returned below holds a counted reference to this object, so it is freed with the
    // last var that refers to it.
    auto* entry = new juce::DynamicObject();
    entry->setProperty ("id", id);
    // A void display name means the program sent none; the id then stands in for it. Either one is
    // cut to 40 code points and cleaned before it is kept.
    entry->setProperty ("name", Agents::cleanText (displayName.isVoid() ? id : displayName.toString(), 40));
    entry->setProperty ("efforts", efforts);
    // This need not be a boolean: the Claude lister passes on whatever the program sent.
    // pickAgentEffort converts it when it reads the entry.
    entry->setProperty ("effort", effort);
    entry->setProperty ("isDefault", isDefault);
    return juce::var (entry);
}

class Claude final : public Agents::Tool
{
public:
    juce::String id() const override { return "claude"; }
    juce::String displayName() const override { return "Claude Code"; }
    juce::String executableName() const override { return "claude"; }
    juce::StringArray installCandidates() const override { return installPlaces ("claude"); }
    juce::String minimumVersion() const override { return "2.1.200"; }
    juce::String installHint() const override
    {
        return "Install Claude Code from docs.claude.com/en/docs/claude-code/setup, then open this again.";
    }
    juce::String signInHint() const override
    {
        return "Open a terminal, type claude and sign in. Then open this again.";
    }

    bool checkSignedIn (const juce::String& program, const juce::StringPairArray& environment,
                        const juce::File& folder) const override
    {
        juce::String output;
        // A result other than 0 already means no. The output is looked at only after a 0, where it
        // can still turn the answer into a no.
        if (runAndCollect ({ program, "auth", "status" }, environment, folder, signInTimeoutMs, output) != 0)
            return false;
        // Text may come before the JSON, so parsing starts at the first brace.
        const int brace = output.indexOfChar ('{');
        juce::var answer;
        // With a result of 0 and no readable object, the result alone decides and the person
        // counts as signed in.
        if (brace < 0 || ! OutsideJson::parse (output.substring (brace), answer) || ! answer.isObject())
            return true;
        // Only an authMethod that is present and reads "none" says no; a reply without that field
        // leaves the yes standing.
        const auto method = answer.getProperty ("authMethod", juce::var());
        return method.isVoid() || method.toString() != "none";
    }

    juce::var listModels (const juce::String& program, const juce::StringPairArray& environment,
                          const juce::File& folder) const override
    {
        auto arguments = claudeBaseArguments (program);
        arguments.addArray ({ "--no-session-persistence", "--strict-mcp-config" });
        juce::String output;
        // The result is ignored on purpose of the loop below: the lines that were collected
        // decide, and output without a matching answer gives an empty list.
        runAndCollect (arguments, environment, folder, modelsTimeoutMs, output,
                       "{\"type\":\"control_request\",\"request_id\":\"orvek-models\",\"request\":{\"subtype\":\"initialize\"}}\n");

        juce::Array<juce::var> models;
        for (const auto& line : jsonLines (output))
        {
            const auto response = line["response"];
            // The request_id is the one sent above, so other traffic on the stream is skipped. A
            // missing property reads as void, and so does a property of a void, so these chains
            // need no checks in between; getArray on a void gives null.
            if (line["type"].toString() != "control_response" || response["request_id"].toString() != "orvek-models")
                continue;
            const auto* list = response["response"]["models"].getArray();
            if (list == nullptr)
                continue;
            for (const auto& item : *list)
            {
                // The cut comes before the check, so what is checked is exactly what gets listed.
                const auto value = item["value"].toString().substring (0, 80);
                if (! usableModelValue (value, claudeModelChars))
                    continue;
                juce::Array<juce::var> efforts;
                if (const auto* levels = item["supportedEffortLevels"].getArray())
                    for (const auto& level : *levels)
                        if (const auto word = level.toString().substring (0, 12); isEffortWord (word))
                            efforts.add (word);
                // If the program does not say whether the model takes an effort, its list of
                // levels decides: "low" and "high" listed gives true, an empty or unusable list
                // gives false.
                const auto supports = item.getProperty ("supportsEffort", juce::var());
                models.add (newModelEntry (value, item.getProperty ("displayName", juce::var()), efforts,
                                           supports.isVoid() ? juce::var (! efforts.isEmpty()) : supports,
                                           value == "default"));
            }
        }
        return models;
    }

    AgentLaunch runArguments (const juce::String& program, const AgentRunRequest& request) const override
    {
        return claudeRunArguments (program, request);
    }

    void parseLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events,
                    juce::String& reply) const override
    {
        Agents::readClaudeLine (line, state, events, reply);
    }
};

class Codex final : public Agents::Tool
{
public:
    juce::String id() const override { return "codex"; }
    juce::String displayName() const override { return "Codex"; }
    juce::String executableName() const override { return "codex"; }
    juce::StringArray installCandidates() const override { return installPlaces ("codex"); }
    juce::String minimumVersion() const override { return "0.134.0"; }
    juce::String installHint() const override
    {
        return "Install Codex from developers.openai.com/codex/cli, then open this again.";
    }
    juce::String signInHint() const override
    {
        return "Open a terminal, type codex login and sign in. Then open this again.";
    }

    bool checkSignedIn (const juce::String& program, const juce::StringPairArray& environment,
                        const juce::File& folder) const override
    {
        juce::String output;
        // The result alone decides here; the collected output is not read.
        return runAndCollect ({ program, "login", "status" }, environment, folder, signInTimeoutMs, output) == 0;
    }

    juce::var listModels (const juce::String& program, const juce::StringPairArray& environment,
                          const juce::File& folder) const override
    {
        juce::String output;
        // The order matters: initialize (id 0) opens the conversation, the initialized
        // notification carries no id because it wants no answer, and model/list (id 1) is the
        // request whose reply is read below.
        runAndCollect ({ program, "app-server", "--disable", "apps" }, environment, folder, modelsTimeoutMs, output,
                       "{\"method\":\"initialize\",\"id\":0,\"params\":{\"clientInfo\":{\"name\":\"orvek\",\"title\":\"orvek\",\"version\":\"1\"}}}\n"
                       "{\"method\":\"initialized\"}\n"
                       "{\"method\":\"model/list\",\"id\":1,\"params\":{\"limit\":50}}\n");

        juce::Array<juce::var> models;
        for (const auto& line : jsonLines (output))
        {
            const auto idValue = line.getProperty ("id", juce::var());
            // Notifications have no id and count as -1, and the reply to initialize has 0, so just
            // the reply to model/list gets through.
            if ((idValue.isVoid() ? -1 : (int) idValue) != 1)
                continue;
            const auto* list = line["result"]["data"].getArray();
            if (list == nullptr)
                continue;
            for (const auto& item : *list)
            {
                // A hidden mark counts only as a real boolean true; any other type leaves the
                // model in the list.
                if (item["hidden"].isBool() && (bool) item["hidden"])
                    continue;
                const auto model = item.getProperty ("model", juce::var());
                // The model field is preferred, and id is used when it is absent.
                const auto value = (model.isVoid() ? item["id"] : model).toString().substring (0, 80);
                if (! usableModelValue (value, codexModelChars))
                    continue;
                juce::Array<juce::var> efforts;
                if (const auto* levels = item["supportedReasoningEfforts"].getArray())
                    for (const auto& level : *levels)
                    {
                        // A level may be an object with a reasoningEffort field or the bare word
                        // itself. getProperty on a bare word gives the void default, which selects
                        // the word.
                        const auto named = level.getProperty ("reasoningEffort", juce::var());
                        if (const auto word = (named.isVoid() ? level : named).toString().substring (0, 12); isEffortWord (word))
                            efforts.add (word);
                    }
                const auto isDefault = item["isDefault"];
                // Codex entries take an effort exactly when at least one usable level was listed.
                models.add (newModelEntry (value, item.getProperty ("displayName", juce::var()), efforts,
                                           ! efforts.isEmpty(), isDefault.isBool() && (bool) isDefault));
            }
        }
        return models;
    }

    AgentLaunch runArguments (const juce::String& program, const AgentRunRequest& request) const override
    {
        return codexRunArguments (program, request);
    }

    // The reply parameter stays unnamed because readCodexLine reports through the state and the
    // events alone.
    void parseLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events,
                    juce::String&) const override
    {
        Agents::readCodexLine (line, state, events);
    }
};

juce::OwnedArray<Agents::Tool> toolRegistry()
{
    // The array owns the tools and deletes them with itself. The order of the add calls is the
    // order that tools() hands out and findTool searches.
    juce::OwnedArray<Agents::Tool> list;
    list.add (new Claude());
    list.add (new Codex());
    return list;
}
}

namespace Agents
{
const juce::OwnedArray<Tool>& tools()
{
    // A function's static is initialised once even when several threads arrive together, and the
    // list is const afterwards, so readers need no lock.
    static const juce::OwnedArray<Tool> list = toolRegistry();
    return list;
}

const Tool* findTool (const juce::String& id)
{
    for (const auto* tool : tools())
        if (tool->id() == id)
            return tool;
    return nullptr;
}

juce::File folder()
{
    return Account::folder().getChildFile ("Agents");
}

bool Tool::cachedFindStillValid (const juce::String& earlierPath) const
{
    // A kept path is judged by itself: candidates that would now come before it in a search are
    // not considered.
    if (earlierPath.isNotEmpty())
        return juce::File (earlierPath).existsAsFile();
    // One candidate that exists is enough to ask for a new search. PATH is not searched here.
    for (const auto& candidate : installCandidates())
        if (juce::File (candidate).existsAsFile())
            return false;
    return true;
}

juce::String cleanText (const juce::String& text, int limit)
{
    // Gathered as UTF-8 and made a juce::String once: appending to one measures it each time.
    std::string out;
    auto p = text.getCharPointer();
    // Dropped characters use up the limit too. With limit 4, "ab", a zero-width space and "cd"
    // read as a, b, the space and c, so the result is "abc".
    for (int taken = 0; taken < limit && ! p.isEmpty(); ++taken)
    {
        const auto c = (uint32_t) p.getAndAdvance();
        // The first two ranges leave out 9 and 10, which is how tab and line feed get past; a
        // carriage return (13) is dropped.
        const bool dropped = c <= 8 || (c >= 11 && c <= 31) || (c >= 127 && c <= 159) || c == 0x061c
                             || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)
                             || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
        if (dropped)
            continue;
        // One code point takes at most four bytes in UTF-8, so eight are enough. write moves the
        // pointer on, and the distance from the start is the number of bytes to append.
        char bytes[8];
        juce::CharPointer_UTF8 end (bytes);
        end.write ((juce::juce_wchar) (c == '\t' ? ' ' : c));
        out.append (bytes, (size_t) (end.getAddress() - bytes));
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}
}

juce::StringArray installPlaces (const juce::String& name)
{
    juce::StringArray places;
    // juce::File wants an absolute path, so a HOME that is unset or relative adds nothing and just
    // /usr/local/bin remains.
    if (const auto home = ownVariable ("HOME"); home.startsWithChar ('/'))
        for (const auto* place : { ".local/bin", ".npm-global/bin", ".claude/local" })
            places.add (juce::File (home).getChildFile (place).getChildFile (name).getFullPathName());
    places.add ("/usr/local/bin/" + name);
    return places;
}

juce::String findAgentOnPath (const juce::String& name)
{
    return firstOnPath (name, ownVariable ("PATH"));
}

AgentProgram findAgentProgram (const Agents::Tool& tool, bool checkSignIn)
{
    juce::String path;
    // The order of the candidates decides which file wins when several exist, and PATH is asked
    // only if none of them does.
    for (const auto& candidate : tool.installCandidates())
        if (juce::File (candidate).existsAsFile())
        {
            path = candidate;
            break;
        }
    if (path.isEmpty())
        path = findAgentOnPath (tool.executableName());
    if (path.isEmpty())
        return {};

    // The program starts below are given this folder, so it is made before the first of them.
    const auto probe = Agents::folder().getChildFile ("probe");
    FileUtil::createPrivateFolderPath (probe);
    const auto environment = agentEnvironment (juce::File (path), probe);

    juce::String output;
    // A file that does not answer --version with a result of 0 is reported like one that was not
    // found; the search does not go on to another place.
    if (runAndCollect ({ path, "--version" }, environment, probe, versionTimeoutMs, output) != 0)
        return {};

    AgentProgram program;
    program.path = path;
    program.version = versionInOutput (output);
    program.tooOld = program.version.isEmpty() || compareVersions (program.version, tool.minimumVersion()) < 0;
    // signedIn keeps its false when the question is not put, so a caller must look at tooOld and
    // its own checkSignIn before reading it as a no.
    if (checkSignIn && ! program.tooOld)
        program.signedIn = tool.checkSignedIn (path, environment, probe);
    return program;
}

juce::String versionInOutput (const juce::String& output)
{
    const int n = output.length();
    // The range test is part of the lambda, so i - 1 at the start and end + 1 at the end of the
    // text may be asked about freely.
    auto isDigit = [&] (int i) { return i >= 0 && i < n && juce::CharacterFunctions::isDigit (output[i]); };
    for (int i = 0; i < n; ++i)
    {
        if (! isDigit (i) || isDigit (i - 1) || (i > 0 && output[i - 1] == '.'))
            continue;
        int end = i, points = 0;
        // A point is taken in only if a digit follows, so "1.2.3." ends as "1.2.3". In "node 20.1,
        // tool 2.1.200" the first run has one point and is passed over; the second has two and is
        // returned.
        while (end < n && (isDigit (end) || (output[end] == '.' && isDigit (end + 1))))
            points += output[end++] == '.' ? 1 : 0;
        if (points >= 2)
            return output.substring (i, end);
        // The character at end cannot start a version, so it does no harm that the loop's own step
        // skips it.
        i = end;
    }
    return {};
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    const auto partsA = juce::StringArray::fromTokens (a, ".", "");
    const auto partsB = juce::StringArray::fromTokens (b, ".", "");
    // Reads the digits at the front of a part, so "3-beta" counts as 3. Reading stops once the
    // value reaches 1000000000, which keeps it under ten thousand million and far from overflowing
    // the 64 bits.
    auto leading = [] (const juce::StringArray& parts, int i) {
        int64_t value = 0;
        if (i < parts.size())
            for (auto p = parts[i].getCharPointer(); juce::CharacterFunctions::isDigit (*p) && value < 1000000000; ++p)
                value = value * 10 + (*p - '0');
        return value;
    };
    // The first part that differs decides, compared as numbers: "0.99.0" is below "0.134.0"
    // because 99 is below 134, though as text it would sort after it. "2.1" equals "2.1.0".
    for (int i = 0; i < std::max (partsA.size(), partsB.size()); ++i)
        if (const auto x = leading (partsA, i), y = leading (partsB, i); x != y)
            return x < y ? -1 : 1;
    return 0;
}

juce::StringArray claudeBaseArguments (const juce::String& program)
{
    // The tool names belong to --disallowedTools, so no other argument may go between them. Both
    // directions speak stream-json, one JSON object a line, which is the form jsonLines reads.
    // Callers append their own options at the end.
    return { program, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
             "--setting-sources=", "--tools=", "--disallowedTools", "Bash", "Read", "Write", "Edit", "MultiEdit",
             "Glob", "Grep", "LS", "WebFetch", "WebSearch", "Task", "Agent", "NotebookEdit", "Skill", "SlashCommand",
             "--permission-mode", "dontAsk", "--disable-slash-commands", "--settings", "{\"disableAllHooks\":true}" };
}

juce::String pickAgentEffort (const juce::String& toolId, const juce::String& effortSetting, const juce::var& model)
{
    // Only an effort property that is present and false means no effort is passed. A void model,
    // or an entry without the property, goes on to the choice below.
    if (model.isObject())
        if (const auto takes = model.getProperty ("effort", juce::var()); ! takes.isVoid() && ! (bool) takes)
            return {};
    // Any setting other than "quick" and "thorough" is treated as balanced.
    const juce::String wanted = effortSetting == "quick" ? "low" : effortSetting == "thorough" ? "high" : "medium";

    juce::StringArray offered;
    if (const auto* list = model["efforts"].getArray())
        for (const auto& e : *list)
            offered.add (e.toString());
    // Without a list there is nothing to check the wanted word against, so it is passed as it is.
    if (offered.isEmpty() || offered.contains (wanted))
        return wanted;

    const juce::StringArray ladder = toolId == "codex" ? juce::StringArray { "minimal", "low", "medium", "high", "xhigh" }
                                                       : juce::StringArray { "low", "medium", "high", "xhigh", "max" };
    // The three wanted words are on both ladders, so k is a valid place.
    const int k = ladder.indexOf (wanted);
    // Looks outwards from the wanted word, the lower neighbour before the higher one at equal
    // distance. For "thorough" on the second ladder with "low" and "max" offered, k is 2: distance
    // 1 finds neither medium nor xhigh, and distance 2 finds low before max.
    for (int d = 1; d < ladder.size(); ++d)
        for (const int place : { k - d, k + d })
            if (place >= 0 && place < ladder.size() && offered.contains (ladder[place]))
                return ladder[place];
    // Reached when none of the offered words is on the ladder.
    return {};
}
