#include "Agents/AgentReaders.h"

#include "Agents/AgentTools.h"
#include "Foundation/OutsideJson.h"

namespace
{
const char* const pathChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-";
const char* const draftChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
const juce::String orvekPrefix = "mcp__orvek__";

juce::String pathCleaned (const juce::String& text, int limit)
{
    return text.retainCharacters (pathChars).substring (0, limit);
}

/** The line as a JSON object, or void. */
juce::var objectLine (const juce::String& line)
{
    juce::var value;
    return OutsideJson::parse (line, value) && value.isObject() ? value : juce::var();
}

juce::var parsedOrVoid (const juce::String& text)
{
    juce::var value;
    return OutsideJson::parse (text, value) ? value : juce::var();
}

bool isTrue (const juce::var& value)
{
    return value.isBool() && (bool) value;
}

const juce::Array<juce::var>& elements (const juce::var& value)
{
    static const juce::Array<juce::var> none;
    const auto* list = value.getArray();
    return list != nullptr ? *list : none;
}

void appendText (const juce::var& text, juce::Array<juce::var>& events)
{
    const auto cleaned = Agents::cleanText (text.toString(), 4000);
    if (cleaned.trim().isEmpty())
        return;
    auto event = makeAgentEvent ("text");
    event.getDynamicObject()->setProperty ("text", cleaned);
    events.add (event);
}

bool isClaudeHelper (const juce::String& name)
{
    return name == "EndConversation" || name == "ListMcpResourcesTool" || name == "ReadMcpResourceTool";
}

void readClaudeInit (const juce::var& line, AgentParseState& state)
{
    for (const auto& tool : elements (line["tools"]))
    {
        const auto name = tool.toString();
        if (! name.startsWith (orvekPrefix) && ! isClaudeHelper (name))
        {
            state.stopText = "it had a tool orvek did not give it (" + pathCleaned (name, 80) + ")";
            return;
        }
    }
    for (const auto& server : elements (line["mcp_servers"]))
        if (server["name"].toString() != "orvek")
        {
            state.stopText = "it had another tool server";
            return;
        }
}

juce::String permissionReply (const juce::var& line)
{
    const auto request = line["request"];
    auto* answer = new juce::DynamicObject();
    if (request["subtype"].toString() == "can_use_tool" && request["tool_name"].toString().startsWith (orvekPrefix))
    {
        answer->setProperty ("behavior", "allow");
        answer->setProperty ("updatedInput", request["input"]);
    }
    else
    {
        answer->setProperty ("behavior", "deny");
        answer->setProperty ("message", "orvek only allows its own tools");
    }
    auto* response = new juce::DynamicObject();
    response->setProperty ("subtype", "success");
    response->setProperty ("request_id", line["request_id"]);
    response->setProperty ("response", juce::var (answer));
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("type", "control_response");
    reply->setProperty ("response", juce::var (response));
    return juce::JSON::toString (juce::var (reply), true);
}

void readClaudeAssistant (const juce::var& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    for (const auto& block : elements (line["message"]["content"]))
    {
        const auto kind = block["type"].toString();
        if (kind == "text")
            appendText (block["text"], events);
        else if (kind == "tool_use")
        {
            const auto name = block["name"].toString();
            if (isClaudeHelper (name))
                continue;
            const auto shortName = name.startsWith (orvekPrefix) ? name.substring (orvekPrefix.length()) : juce::String();
            if (Agents::finishTools.contains (shortName))
                continue;
            if (! Agents::serviceTools.contains (shortName))
            {
                state.stopText = "it tried to use a tool orvek did not give it (" + pathCleaned (name, 80) + ")";
                return;
            }
            state.toolIds.set (block["id"].toString().substring (0, 80), shortName);
            state.rememberWorkingCopy (block["input"]);
            events.add (toolEvent (shortName, block["input"]));
        }
    }
}

void readClaudeResults (const juce::var& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    for (const auto& block : elements (line["message"]["content"]))
    {
        if (block["type"].toString() != "tool_result")
            continue;
        const auto id = block["tool_use_id"].toString().substring (0, 80);
        const auto shortName = state.toolIds.containsKey (id) ? state.toolIds[id] : juce::String();
        if (shortName == "build")
            buildResultEvent (contentText (block["content"]), isTrue (block["is_error"]), events);
        else if (shortName == "new" || shortName == "open_draft")
            state.rememberWorkingCopy (parsedOrVoid (contentText (block["content"])));
    }
}

juce::String codexForbiddenWhat (const juce::String& kind)
{
    if (kind == "command_execution") return "run a command";
    if (kind == "file_change") return "change a file";
    if (kind == "web_search") return "search the web";
    return "use " + pathCleaned (kind, 80);
}

void readCodexToolCall (const juce::var& item, bool started, AgentParseState& state, juce::Array<juce::var>& events)
{
    const auto name = item["tool"].toString();
    const bool ours = item["server"].toString() == "orvek";
    if (ours && Agents::finishTools.contains (name))
        return;
    if (! ours || ! Agents::serviceTools.contains (name))
    {
        state.stopText = "it tried to use a tool orvek did not give it";
        return;
    }
    if (started)
    {
        auto arguments = item["arguments"];
        if (arguments.isString())
            arguments = parsedOrVoid (arguments.toString());
        state.rememberWorkingCopy (arguments);
        events.add (toolEvent (name, arguments));
        return;
    }
    const auto result = item["result"];
    if (name == "new" || name == "open_draft")
        state.rememberWorkingCopy (parsedOrVoid (contentText (result["content"])));
    else if (name == "build")
    {
        bool isError = false;
        if (const auto error = item.getProperty ("error", juce::var()); ! error.isVoid() && error.toString().isNotEmpty())
            isError = true;
        else if (const auto flag = result.getProperty ("isError", juce::var()); ! flag.isVoid())
            isError = isTrue (flag);
        else
            isError = isTrue (result["is_error"]);
        buildResultEvent (contentText (result["content"]), isError, events);
    }
}
}

namespace Agents
{
const juce::StringArray serviceTools { "new", "read_file", "write_file", "edit_file", "build", "validate", "render",
                                       "look", "guide", "list_drafts", "open_draft", "preview_link" };
const juce::StringArray finishTools { "finished" };

bool acceptableSessionId (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 80 && juce::CharacterFunctions::isLetterOrDigit (text[0])
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEF0123456789-");
}

void readClaudeLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events, juce::String& reply)
{
    const auto json = objectLine (line);
    if (! json.isObject())
    {
        state.lastText = line.substring (0, 400);
        return;
    }
    const auto type = json["type"].toString();
    // Every line repeats the session id; only a new one needs the check.
    if (const auto sid = json["session_id"]; sid.isString() && sid.toString() != state.sessionId && acceptableSessionId (sid.toString()))
        state.sessionId = sid.toString();

    if (type == "system" && json["subtype"].toString() == "init")
        readClaudeInit (json, state);
    else if (type == "control_request")
        reply = permissionReply (json);
    else if (type == "assistant")
        readClaudeAssistant (json, state, events);
    else if (type == "user")
        readClaudeResults (json, state, events);
    else if (type == "result")
    {
        state.resultSeen = true;
        const bool failed = isTrue (json["is_error"]) || json["subtype"].toString() != "success";
        state.resultOk = ! failed;
        if (failed)
        {
            const auto result = json.getProperty ("result", juce::var());
            state.errorText = (result.isVoid() ? json["subtype"] : result).toString().substring (0, 600);
        }
    }
}

void readCodexLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    const auto json = objectLine (line);
    if (! json.isObject())
    {
        state.lastText = line.substring (0, 400);
        return;
    }
    const auto type = json["type"].toString();
    if (type == "thread.started")
    {
        if (const auto sid = json["thread_id"]; sid.isString() && acceptableSessionId (sid.toString()))
            state.sessionId = sid.toString();
    }
    else if (type == "item.started" || type == "item.completed")
    {
        const bool started = type == "item.started";
        const auto item = json["item"];
        const auto kind = item["type"].toString();
        if (kind == "agent_message")
        {
            if (! started)
                appendText (item["text"], events);
        }
        else if (kind == "reasoning" || kind == "todo_list")
            return;
        else if (kind == "error")
            state.errorText = item["message"].toString().substring (0, 600);
        else if (kind == "mcp_tool_call")
            readCodexToolCall (item, started, state, events);
        else
            state.stopText = "it tried to " + codexForbiddenWhat (kind);
    }
    else if (type == "turn.completed")
    {
        state.resultSeen = true;
        state.resultOk = true;
    }
    else if (type == "turn.failed")
    {
        state.resultSeen = true;
        state.resultOk = false;
        state.errorText = json["error"]["message"].toString().substring (0, 600);
    }
    else if (type == "error")
        state.errorText = json["message"].toString().substring (0, 600);
}
}

void AgentParseState::rememberWorkingCopy (const juce::var& value)
{
    const auto work = value["work"].toString();
    if (work.length() == 24 && work.startsWith ("w_") && work.substring (2).containsOnly (draftChars)
        && ! workingCopies.contains (work) && workingCopies.size() < 16)
        workingCopies.add (work);
}

juce::var makeAgentEvent (const juce::String& type)
{
    auto* event = new juce::DynamicObject();
    event->setProperty ("type", type);
    return juce::var (event);
}

juce::var toolEvent (const juce::String& shortName, const juce::var& input)
{
    auto event = makeAgentEvent ("tool");
    auto* object = event.getDynamicObject();
    object->setProperty ("tool", shortName);
    if (const auto path = pathCleaned (input["path"].toString(), 80); path.isNotEmpty())
        object->setProperty ("path", path);
    if (const auto note = Agents::cleanText (input["note"].toString(), 160); note.isNotEmpty())
        object->setProperty ("note", note);
    return event;
}

void buildResultEvent (const juce::String& answerText, bool isError, juce::Array<juce::var>& events)
{
    const auto answer = objectLine (answerText);
    if (! answer.isObject())
        return;
    auto event = makeAgentEvent ("built");
    auto* e = event.getDynamicObject();

    if (const auto draft = answer["draft"].toString(); draft.length() >= 4 && draft.length() <= 40 && draft.containsOnly (draftChars))
        e->setProperty ("draft", draft);
    e->setProperty ("ok", ! isError && answer["result"].toString() == "pass" && isTrue (answer["saved"]));
    e->setProperty ("name", Agents::cleanText (answer["name"].toString(), 60));
    if (isTrue (answer["unavailable"]))
        e->setProperty ("unavailable", true);

    juce::Array<juce::var> failed;
    for (const auto& check : elements (answer["failed"]))
    {
        if (failed.size() == 3)
            break;
        const auto message = check.getProperty ("message", juce::var());
        failed.add (Agents::cleanText ((message.isVoid() ? check["check"] : message).toString(), 160));
    }
    if (failed.isEmpty() && isError)
        failed.add (Agents::cleanText (answer["error"].toString(), 200));
    e->setProperty ("failed", failed);

    if (const auto version = answer["version"]; (version.isInt() || version.isInt64() || version.isDouble())
                                                && (double) version >= 0 && (double) version < 1000000000.0)
        e->setProperty ("version", (int) std::floor ((double) version));
    if (answer.hasProperty ("screen"))
        e->setProperty ("stage", isTrue (answer["screen"]) ? "screen" : "engine");

    if (const auto note = answer["note"]; note.isObject())
    {
        auto* status = new juce::DynamicObject();
        if (const auto summary = Agents::cleanText (note["summary"].toString(), 400); summary.isNotEmpty())
            status->setProperty ("summary", summary);
        if (const auto look = Agents::cleanText (note["look"].toString(), 160); look.isNotEmpty())
            status->setProperty ("look", look);
        juce::Array<juce::var> changes;
        int seen = 0;
        for (const auto& change : elements (note["changes"]))
        {
            if (! change.isString())
                continue;
            if (seen++ == 12)
                break;
            if (const auto text = Agents::cleanText (change.toString(), 160); text.isNotEmpty())
                changes.add (text);
        }
        if (! changes.isEmpty())
            status->setProperty ("changes", changes);
        if (const auto stage = note["stage"].toString(); stage == "engine" || stage == "screen")
            e->setProperty ("stage", stage);
        e->setProperty ("status", juce::var (status));
    }
    events.add (event);
}

juce::String contentText (const juce::var& content)
{
    if (content.isString())
        return content.toString();
    for (const auto& element : elements (content))
        if (element["type"].toString() == "text")
            return element["text"].toString();
    return {};
}
