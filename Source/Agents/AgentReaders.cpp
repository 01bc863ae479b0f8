/*
 * Turns the JSON lines printed by the Claude and Codex command-line programs into common events
 * ("text", "tool", "built") and into notes in an AgentParseState. Each line is parsed into a
 * per-thread document and handled by its type; JSON held as text inside a line goes into a second
 * document, so references into the line stay valid. Lines must be read in the order they were
 * printed, because a Claude tool result carries just the id of an earlier call, whose name is
 * looked up in the state. A tool outside the allowed lists sets stopText, and the end of a run
 * sets resultSeen and resultOk.
 */
#include "Agents/AgentReaders.h"

#include "Agents/AgentTools.h"
#include "Foundation/OutsideJson.h"

#include <cstring>

namespace
{
// Spaces, colons, quotes and control characters are missing on purpose: texts filtered by this set
// end up in events and stop messages.
const char* const pathChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-";
const char* const draftChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
const juce::String orvekPrefix = "mcp__orvek__";

juce::String pathCleaned (const juce::String& text, int limit)
{
    // Filters first and cuts second, so the limit counts kept characters: "src/my file.cpp"
    // becomes "src/myfile.cpp" and then has 14 characters.
    return text.retainCharacters (pathChars).substring (0, limit);
}

using Ref = OutsideJson::Document::Ref;

/** As pathCleaned on the value's text, without making a juce::String of what is dropped (every kept
    character is ASCII, so a byte of a longer UTF-8 sequence is never kept). */
juce::String pathCleaned (const Ref& value, int limit)
{
    // A number or other value that is not a string has no text to walk through, so it takes the
    // slower way over its text form.
    if (! value.isString())
        return pathCleaned (value.toString(), limit);
    std::string kept;
    for (const char c : value.text())
    {
        // Counts what was kept, not what was read, which gives the same cut as the juce::String
        // version.
        if ((int) kept.size() == limit)
            break;
        // strchr also finds the terminating zero of the set, so a zero byte would pass as allowed
        // without the first test.
        if (c != 0 && std::strchr (pathChars, c) != nullptr)
            kept += c;
    }
    return juce::String (kept.data(), kept.size());
}

/** Names of the events' members, made once: a juce::Identifier made from text looks in JUCE's one
    locked pool of names. */
struct EventNames
{
    const juce::Identifier type { "type" }, text { "text" }, tool { "tool" }, path { "path" }, note { "note" },
        draft { "draft" }, ok { "ok" }, name { "name" }, unavailable { "unavailable" }, failed { "failed" },
        version { "version" }, stage { "stage" }, summary { "summary" }, look { "look" }, changes { "changes" },
        status { "status" };
};

const EventNames& names()
{
    static const EventNames instance;
    return instance;
}

/** The document of texts found inside a line (a tool's answer or arguments), used again as the
    line's own is; never while another inner text is read. */
OutsideJson::Document& innerDocument()
{
    thread_local OutsideJson::Document doc;
    return doc;
}

/** Parses the text into doc; answers its root when that is an object or an array (what
    juce::var calls an object), else missing. */
Ref objectOf (const juce::String& text, OutsideJson::Document& doc)
{
    const auto* bytes = text.toRawUTF8();
    if (! OutsideJson::parse (bytes, std::strlen (bytes), doc))
        return {};
    // A bare number or string is valid JSON too, but has no members to read, so it is treated like
    // text that did not parse.
    const auto root = doc.root();
    return root.isObject() || root.isArray() ? root : Ref();
}

/** An output line as a JSON object or array, parsed into this thread's document (used again for every
    line: no allocation per line; valid until the thread's next line). A line that is not one is kept
    as the reader's last text. */
Ref lineObject (const juce::String& line, AgentParseState& state)
{
    thread_local OutsideJson::Document doc;
    auto json = objectOf (line, doc);
    // Plain text, such as an error message printed outside the JSON stream, is kept here, cut to
    // 400 characters. Each such line replaces the one before.
    if (! json.exists())
        state.lastText = line.substring (0, 400);
    return json;
}

/** Missing, or JSON null: what juce::var holds as void. */
bool isVoid (const Ref& value)
{
    return value.kind() == OutsideJson::Document::Kind::missing || value.kind() == OutsideJson::Document::Kind::null;
}

void appendText (const Ref& text, juce::Array<juce::var>& events)
{
    // Trimming serves only the test for blank text; the event keeps the cleaned text with its
    // outer spaces.
    const auto cleaned = Agents::cleanText (text.toString(), 4000);
    if (cleaned.trim().isEmpty())
        return;
    static const juce::String textType ("text");
    auto event = makeAgentEvent (textType);
    event.getDynamicObject()->setProperty (names().text, cleaned);
    events.add (event);
}

// Tools that Claude brings along itself. They are tolerated in the tool list and skipped when
// called, so they neither stop the run nor make an event.
bool isClaudeHelper (const juce::String& name)
{
    return name == "EndConversation" || name == "ListMcpResourcesTool" || name == "ReadMcpResourceTool";
}

// Checks the tools and servers Claude announces at its start, before any of them is called. The
// first foreign one sets stopText and ends the check.
void readClaudeInit (const Ref& line, AgentParseState& state)
{
    for (const auto& tool : line["tools"].elements())
    {
        const auto name = tool.toString();
        if (! name.startsWith (orvekPrefix) && ! isClaudeHelper (name))
        {
            state.stopText = "it had a tool orvek did not give it (" + pathCleaned (name, 80) + ")";
            return;
        }
    }
    // Checked apart from the tools, because a server that offers none would not show up in the
    // tool list.
    for (const auto& server : line["mcp_servers"].elements())
        if (server["name"].text() != "orvek")
        {
            state.stopText = "it had another tool server";
            return;
        }
}

// Answers a permission request by the tool's name: "mcp__orvek__build" is allowed, "Bash" is
// denied. This tests the prefix alone; whether the short name is a known tool is checked in
// readClaudeAssistant when the call itself is read.
juce::String permissionReply (const Ref& line)
{
    const auto request = line["request"];
    auto* answer = new juce::DynamicObject();
    if (request["subtype"].text() == "can_use_tool" && request["tool_name"].toString().startsWith (orvekPrefix))
    {
        answer->setProperty ("behavior", "allow");
        // The input goes back unchanged, as the input the tool is to run with.
        answer->setProperty ("updatedInput", request["input"].toVar());
    }
    else
    {
        answer->setProperty ("behavior", "deny");
        answer->setProperty ("message", "orvek only allows its own tools");
    }
    auto* response = new juce::DynamicObject();
    // "success" says that the request was answered, also when the answer is a denial. The request
    // id is returned as it came, so the program can match the reply to its question.
    response->setProperty ("subtype", "success");
    response->setProperty ("request_id", line["request_id"].toVar());
    response->setProperty ("response", juce::var (answer));
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("type", "control_response");
    reply->setProperty ("response", juce::var (response));
    // true puts everything on one line, as the exchange is one JSON object per line. The line end
    // is not part of the text.
    return juce::JSON::toString (juce::var (reply), true);
}

// Reads the blocks of one message in order. A forbidden tool ends the reading, but events already
// added from earlier blocks stay.
void readClaudeAssistant (const Ref& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    for (const auto& block : line["message"]["content"].elements())
    {
        const auto kind = block["type"].text();
        if (kind == "text")
            appendText (block["text"], events);
        else if (kind == "tool_use")
        {
            const auto name = block["name"].toString();
            if (isClaudeHelper (name))
                continue;
            // A name without the prefix becomes an empty text, which is in neither list, so it
            // reaches the stop below. A foreign tool that is simply called "build" is therefore
            // not taken for ours.
            const auto shortName = name.startsWith (orvekPrefix) ? name.substring (orvekPrefix.length()) : juce::String();
            // A finish tool is allowed but makes no event, and its id is not stored, so its result
            // is passed over later.
            if (Agents::finishTools.contains (shortName))
                continue;
            if (! Agents::serviceTools.contains (shortName))
            {
                state.stopText = "it tried to use a tool orvek did not give it (" + pathCleaned (name, 80) + ")";
                return;
            }
            // Stored for readClaudeResults, which finds the name by this id. Both places cut the
            // id at 80 characters; a different cut in one of them would lose the match for longer
            // ids.
            state.toolIds.set (block["id"].toString().substring (0, 80), shortName);
            state.rememberWorkingCopy (block["input"]);
            events.add (toolEvent (shortName, block["input"]));
        }
    }
}

/** The working copy named in a tool's answer text, when it is JSON. */
void rememberAnswerWorkingCopy (const juce::String& answer, AgentParseState& state)
{
    auto& doc = innerDocument();
    const auto* bytes = answer.toRawUTF8();
    if (OutsideJson::parse (bytes, std::strlen (bytes), doc))
        state.rememberWorkingCopy (doc.root());
}

// Reads the answers to earlier tool calls. Only "build" makes an event; "new" and "open_draft" are
// searched for the working copy they name, and other tools are ignored.
void readClaudeResults (const Ref& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    for (const auto& block : line["message"]["content"].elements())
    {
        if (block["type"].text() != "tool_result")
            continue;
        const auto id = block["tool_use_id"].toString().substring (0, 80);
        // An id that was never stored gives an empty name, which matches no case below.
        const auto shortName = state.toolIds.containsKey (id) ? state.toolIds[id] : juce::String();
        if (shortName == "build")
            buildResultEvent (contentText (block["content"]), block["is_error"].isTrue(), events);
        else if (shortName == "new" || shortName == "open_draft")
            rememberAnswerWorkingCopy (contentText (block["content"]), state);
    }
}

juce::String codexForbiddenWhat (const juce::String& kind)
{
    if (kind == "command_execution") return "run a command";
    if (kind == "file_change") return "change a file";
    if (kind == "web_search") return "search the web";
    // A kind without wording of its own is shown by name, filtered and cut, since it comes from
    // the program's output.
    return "use " + pathCleaned (kind, 80);
}

// Runs twice for a call: at its start it adds the "tool" event, at its end it reads the result.
// The item names the tool both times, so no table of ids is needed, and the permission check is
// repeated each time.
void readCodexToolCall (const Ref& item, bool started, AgentParseState& state, juce::Array<juce::var>& events)
{
    const auto name = item["tool"].toString();
    const bool ours = item["server"].text() == "orvek";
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
        auto& parsedArguments = innerDocument();
        // Arguments may come as an object or as JSON held in a string. The string is parsed into
        // the inner document, because the outer one still holds the item. If parsing fails, the
        // arguments count as missing and the event is added without path or note.
        if (arguments.isString())
        {
            const auto text = arguments.text();
            arguments = OutsideJson::parse (text.data(), text.size(), parsedArguments) ? parsedArguments.root() : Ref();
        }
        state.rememberWorkingCopy (arguments);
        events.add (toolEvent (name, arguments));
        return;
    }
    const auto result = item["result"];
    if (name == "new" || name == "open_draft")
        rememberAnswerWorkingCopy (contentText (result["content"]), state);
    else if (name == "build")
    {
        bool isError = false;
        // The first usable sign decides: a non-empty error, then isError, then is_error. With
        // error null and isError false the build did not fail here, whatever is_error says.
        if (const auto error = item["error"]; ! isVoid (error) && error.toString().isNotEmpty())
            isError = true;
        else if (const auto flag = result["isError"]; ! isVoid (flag))
            isError = flag.isTrue();
        else
            isError = result["is_error"].isTrue();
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
    // The length is tested first, so text[0] is a real character. The first must be a letter or
    // digit: "0a-1" passes, "-0a1" does not. containsOnly then narrows the letters to a to z and A
    // to F.
    return text.length() >= 1 && text.length() <= 80 && juce::CharacterFunctions::isLetterOrDigit (text[0])
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEF0123456789-");
}

// Handles one Claude line. reply is set for a control request alone and left as the caller passed
// it otherwise.
void readClaudeLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events, juce::String& reply)
{
    const auto json = lineObject (line, state);
    if (! json.exists())
        return;
    const auto type = json["type"].text();
    // Every line repeats the session id; only a new one needs the check.
    if (const auto sid = json["session_id"]; sid.isString() && sid.text() != state.sessionId.toRawUTF8() && acceptableSessionId (sid.toString()))
        state.sessionId = sid.toString();

    if (type == "system" && json["subtype"].text() == "init")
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
        // Either sign is enough for a failure, so a line without the subtype "success" counts as
        // failed even when is_error is absent.
        const bool failed = json["is_error"].isTrue() || json["subtype"].text() != "success";
        state.resultOk = ! failed;
        if (failed)
        {
            const auto result = json["result"];
            // When the result is absent or null, the subtype serves as the error text: {"subtype":
            // "error_x"} gives "error_x".
            state.errorText = (isVoid (result) ? json["subtype"] : result).toString().substring (0, 600);
        }
    }
}

// Handles one Codex line. Tools and other actions arrive as items with a start and an end, the
// outcome as a turn line.
void readCodexLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events)
{
    const auto json = lineObject (line, state);
    if (! json.exists())
        return;
    const auto type = json["type"].text();
    if (type == "thread.started")
    {
        if (const auto sid = json["thread_id"]; sid.isString() && acceptableSessionId (sid.toString()))
            state.sessionId = sid.toString();
    }
    else if (type == "item.started" || type == "item.completed")
    {
        const bool started = type == "item.started";
        const auto item = json["item"];
        const auto kind = item["type"].text();
        // A message is taken at its end only; reading it at the start as well could show the same
        // text twice.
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
            state.stopText = "it tried to " + codexForbiddenWhat (item["type"].toString());
    }
    else if (type == "turn.completed")
    {
        // The turn's own line decides the outcome. Error lines and error items just store their
        // text and leave resultSeen and resultOk alone.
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
    rememberWorkingCopyId (value["work"].toString());
}

void AgentParseState::rememberWorkingCopy (const OutsideJson::Document::Ref& value)
{
    // Most values hold no working copy: only a text of the right shape becomes a juce::String.
    const auto work = value["work"];
    // A byte count is enough here, because a valid id is plain ASCII. A missing value or one that
    // is not a string goes on, and the length test in rememberWorkingCopyId drops it when it does
    // not fit.
    if (work.isString() && (work.text().size() != 24 || work.text().substr (0, 2) != "w_"))
        return;
    rememberWorkingCopyId (work.toString());
}

void AgentParseState::rememberWorkingCopyId (const juce::String& work)
{
    // A valid id is "w_" and 22 characters from draftChars, 24 in all. Repeats are ignored, and
    // once 16 are held later ones are dropped while the first stay.
    if (work.length() == 24 && work.startsWith ("w_") && work.substring (2).containsOnly (draftChars)
        && ! workingCopies.contains (work) && workingCopies.size() < 16)
        workingCopies.add (work);
}

juce::var makeAgentEvent (const juce::String& type)
{
    auto* event = new juce::DynamicObject();
    event->setProperty (names().type, type);
    // The var shares ownership of the object, so a pointer from getDynamicObject is good for as
    // long as some var holds it.
    return juce::var (event);
}

// Describes a call by tool, path and note. The last two are left out when nothing remains after
// cleaning, so a reader of the event must allow for their absence.
juce::var toolEvent (const juce::String& shortName, const OutsideJson::Document::Ref& input)
{
    static const juce::String toolType ("tool");
    auto event = makeAgentEvent (toolType);
    auto* object = event.getDynamicObject();
    object->setProperty (names().tool, shortName);
    if (const auto path = pathCleaned (input["path"], 80); path.isNotEmpty())
        object->setProperty (names().path, path);
    if (const auto noteValue = input["note"]; noteValue.exists())
        if (const auto note = Agents::cleanText (noteValue.toString(), 160); note.isNotEmpty())
            object->setProperty (names().note, note);
    return event;
}

// Turns a build's JSON answer into a "built" event. An answer that is no object or array adds
// nothing, even when isError is set. The inner document is parsed anew here, so references into
// its earlier content must no longer be in use.
void buildResultEvent (const juce::String& answerText, bool isError, juce::Array<juce::var>& events)
{
    auto& doc = innerDocument();
    const auto answer = objectOf (answerText, doc);
    if (! answer.exists())
        return;
    static const juce::String builtType ("built");
    auto event = makeAgentEvent (builtType);
    auto* e = event.getDynamicObject();

    // An id of unfitting length or characters is left out of the event, not shortened, since a cut
    // id would name a different draft.
    if (const auto draft = answer["draft"].toString(); draft.length() >= 4 && draft.length() <= 40 && draft.containsOnly (draftChars))
        e->setProperty (names().draft, draft);
    // All three signs must agree: a passed build that was not saved is not ok.
    e->setProperty (names().ok, ! isError && answer["result"].text() == "pass" && answer["saved"].isTrue());
    e->setProperty (names().name, Agents::cleanText (answer["name"].toString(), 60));
    if (answer["unavailable"].isTrue())
        e->setProperty (names().unavailable, true);

    juce::Array<juce::var> failed;
    for (const auto& check : answer["failed"].elements())
    {
        // Tested before adding, so at most three failed checks are listed. Each shows its message,
        // or the check's name when it has none.
        if (failed.size() == 3)
            break;
        const auto message = check["message"];
        failed.add (Agents::cleanText ((isVoid (message) ? check["check"] : message).toString(), 160));
    }
    // An error may come before any check has run, so the answer's own error text then takes the
    // list's place.
    if (failed.isEmpty() && isError)
        failed.add (Agents::cleanText (answer["error"].toString(), 200));
    e->setProperty (names().failed, failed);

    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. A version of 3.7 becomes 3; a negative one is left out.
    if (const auto version = answer["version"].toVar(); (version.isInt() || version.isInt64() || version.isDouble())
                                                        && (double) version >= 0 && (double) version < 1000000000.0)
        e->setProperty (names().version, (int) std::floor ((double) version));
    if (answer["screen"].exists())
        e->setProperty (names().stage, answer["screen"].isTrue() ? "screen" : "engine");

    // Only a structured note is read. Its empty parts are left out, but the status object is set
    // even when nothing is in it.
    if (const auto note = answer["note"]; note.isObject() || note.isArray())
    {
        auto* status = new juce::DynamicObject();
        if (const auto summary = Agents::cleanText (note["summary"].toString(), 400); summary.isNotEmpty())
            status->setProperty (names().summary, summary);
        if (const auto look = Agents::cleanText (note["look"].toString(), 160); look.isNotEmpty())
            status->setProperty (names().look, look);
        juce::Array<juce::var> changes;
        int seen = 0;
        for (const auto& change : note["changes"].elements())
        {
            if (! change.isString())
                continue;
            // Counts the texts looked at, not those added: twelve are examined, and one that is
            // empty after cleaning still uses up a place. Entries that are not strings do not
            // count.
            if (seen++ == 12)
                break;
            if (const auto text = Agents::cleanText (change.toString(), 160); text.isNotEmpty())
                changes.add (text);
        }
        if (! changes.isEmpty())
            status->setProperty (names().changes, changes);
        // Comes after the "screen" flag on purpose: a stage named in the note replaces the one
        // derived from the flag. Other values leave it as it was.
        if (const auto stage = note["stage"].text(); stage == "engine" || stage == "screen")
            e->setProperty (names().stage, juce::String (stage.data(), stage.size()));
        e->setProperty (names().status, juce::var (status));
    }
    events.add (event);
}

juce::String contentText (const OutsideJson::Document::Ref& content)
{
    // A tool's content is either plain text or a list of typed blocks. From a list, the first text
    // block alone is taken, and later ones are ignored; with none the result is empty, which the
    // JSON readers above pass over.
    if (content.isString())
        return content.toString();
    for (const auto& element : content.elements())
        if (element["type"].text() == "text")
            return element["text"].toString();
    return {};
}
