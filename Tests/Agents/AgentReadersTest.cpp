/*
 * Feeds output lines of the two agent tools to their readers and checks what each line leaves
 * behind: events for the page, a reply for the tool, and a state that lasts from line to line.
 * Read holds one such state, so the rows of a recorded turn build on one another and must stay in
 * order: a Claude result, for instance, is understood through the id of an earlier call. Session
 * id, working copies, last text and outcome gather in the state. A stop text there says why the
 * tool has to be ended.
 */
#include "Agents/AgentReaders.h"
#include "Agents/AgentTools.h"
#include "Platform/InstanceSocket.h"

#include <gtest/gtest.h>

namespace
{
// One line of text, with properties in the order the reader set them, so the expected texts below
// depend on that order.
std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

// Use one for a whole turn, and a new one wherever earlier lines must not count: state and events
// grow with each call, while reply is cleared at its start.
struct Read
{
    AgentParseState state;
    juce::Array<juce::var> events;
    juce::String reply;

    /** Reads the lines with the tool's reader; answers the events they added and the last reply. */
    std::string lines (const char* toolId, std::initializer_list<const char*> input)
    {
        // Remembers where the new events begin, so a row is compared with its own events and not
        // with those of the rows before it.
        const int before = events.size();
        reply = {};
        for (const auto* line : input)
        {
            juce::String lineReply;
            // The tool is not checked for null, so toolId has to be one that findTool knows.
            Agents::findTool (toolId)->parseLine (juce::String::fromUTF8 (line), state, events, lineReply);
            // A later line without a reply does not wipe out an earlier one from the same call.
            if (lineReply.isNotEmpty())
                reply = lineReply;
        }
        juce::Array<juce::var> added;
        for (int i = before; i < events.size(); ++i)
            added.add (events[i]);
        return json (added);
    }
};

// "w_" and 22 more characters, 24 in all, the length a working copy's name must have. Both
// recorded turns contain it as text, so they have to change together with it.
const char* const workA = "w_abcdefghijklmnopqrstuv";
}

// A recorded Claude Code turn, line by line, with the events, stop texts and replies each gives.
TEST (ClaudeReader, ReadsARecordedTurn)
{
    // A control request gets a reply under its own request id whatever it asks. One of orvek's
    // tools is allowed, with its input handed back unchanged; "Bash" is denied, and so is
    // "hook_callback", a kind of request the reader does not grant. A denial sets no stop text:
    // the turn goes on.
    struct Case { const char* line; const char* events; const char* stop; const char* reply; };
    // Texts are cleaned for display: the zero-width space and the control character vanish, a tab
    // becomes a space, and a text of blanks gives no event. A path loses characters too, so
    // "src/dsp.cpp; rm" becomes "src/dsp.cpprm". "EndConversation" is neither shown nor a reason
    // to stop, and "finished" gives no event. A call loses its "mcp__orvek__" prefix in the event.
    const Case cases[] = {
        { R"({"type":"system","subtype":"init","session_id":"0a1b2c3d-4e5f","tools":["mcp__orvek__build","EndConversation","ListMcpResourcesTool"],"mcp_servers":[{"name":"orvek","status":"connected"}]})", "[]", "", "" },
        { R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"mcp__orvek__build","input":{"path":"dsp.cpp","n":1}}})", "[]", "",
          R"({"type": "control_response", "response": {"subtype": "success", "request_id": "r1", "response": {"behavior": "allow", "updatedInput": {"path": "dsp.cpp", "n": 1}}}})" },
        { R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf /"}}})", "[]", "",
          R"({"type": "control_response", "response": {"subtype": "success", "request_id": "r2", "response": {"behavior": "deny", "message": "orvek only allows its own tools"}}})" },
        { R"({"type":"control_request","request_id":"r3","request":{"subtype":"hook_callback"}})", "[]", "",
          R"({"type": "control_response", "response": {"subtype": "success", "request_id": "r3", "response": {"behavior": "deny", "message": "orvek only allows its own tools"}}})" },
        { R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Making it\u200b now.\t"},{"type":"text","text":"  \n "},{"type":"tool_use","id":"tu1","name":"mcp__orvek__new","input":{"note":"a new one\u0001"}}]}})",
          R"([{"type": "text", "text": "Making it now. "}, {"type": "tool", "tool": "new", "note": "a new one"}])", "", "" },
        { R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":"{\"work\":\"w_abcdefghijklmnopqrstuv\",\"draft\":\"d123\"}"}]}]}})", "[]", "", "" },
        { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu2","name":"mcp__orvek__open_draft","input":{"work":"w_0123456789012345678901"}},{"type":"tool_use","id":"tu3","name":"mcp__orvek__build","input":{"path":"src/dsp.cpp; rm","note":""}},{"type":"tool_use","id":"x","name":"EndConversation","input":{}}]}})",
          R"([{"type": "tool", "tool": "open_draft"}, {"type": "tool", "tool": "build", "path": "src/dsp.cpprm"}])", "", "" },
        { R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"TU3","content":"{\"draft\":\"d_42\",\"result\":\"pass\",\"saved\":true,\"name\":\"Warm Pad\",\"version\":7.9,\"screen\":true,\"failed\":[]}"}]}})",
          R"([{"type": "built", "draft": "d_42", "ok": true, "name": "Warm Pad", "failed": [], "version": 7, "stage": "screen"}])", "", "" },
        { R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu3","is_error":true,"content":[{"type":"text","text":"{\"result\":\"pass\",\"saved\":true,\"error\":\"the build broke\",\"version\":1e9,\"note\":{\"summary\":\"s\",\"changes\":[\"one\",\"\",2,\"two\"],\"stage\":\"engine\"}}"}]}]}})",
          R"([{"type": "built", "ok": false, "name": "", "failed": ["the build broke"], "stage": "engine", "status": {"summary": "s", "changes": ["one", "two"]}}])", "", "" },
        { R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu3","content":"{\"result\":\"fail\",\"saved\":true,\"version\":-1,\"unavailable\":true,\"screen\":false,\"failed\":[{\"message\":\"m1\"},{\"check\":\"c2\"},{\"message\":\"m3\"},{\"message\":\"m4\"}]}"},{"type":"tool_result","tool_use_id":"unknown","content":"{\"result\":\"pass\"}"}]}})",
          R"([{"type": "built", "ok": false, "name": "", "unavailable": true, "failed": ["m1", "c2", "m3"], "stage": "engine"}])", "", "" },
        { R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu3","content":"not json"}]}})", "[]", "", "" },
        { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"f","name":"mcp__orvek__finished","input":{}}]}})", "[]", "", "" },
        { R"({"type":"result","subtype":"success","is_error":false,"session_id":"0a1b2c3d-4e5f"})", "[]", "", "" },
    };
    // One Read for all rows, since the build results further down need the call "tu3" from an
    // earlier row. "TU3" finds it as well, so case does not matter; the id "unknown" matches no
    // call and gives nothing.
    Read read;
    // In the build rows, version 7.9 becomes 7, while 1e9 and -1 are left out. An error flag beats
    // "pass" and "saved". Of four failures the first three are listed, by "message" or else by
    // "check". A true "screen" gives the stage "screen" and a false one gives "engine". In
    // "changes", the empty text and the number are skipped.
    for (const auto& c : cases)
    {
        EXPECT_EQ (read.lines ("claude", { c.line }), c.events) << c.line;
        EXPECT_EQ (read.state.stopText, juce::String (c.stop)) << c.line;
        EXPECT_EQ (read.reply, juce::String (c.reply)) << c.line;
    }
    // Taken from the first row and unchanged by the last, which carries the same id.
    EXPECT_EQ (read.state.sessionId, "0a1b2c3d-4e5f");
    EXPECT_TRUE (read.state.resultSeen);
    EXPECT_TRUE (read.state.resultOk);
    // The first name came from the result of "new", the second from the input of "open_draft":
    // both places are read, and the names stay in the order they were met.
    EXPECT_EQ (read.state.workingCopies.joinIntoString (","), juce::String (workA) + ",w_0123456789012345678901");
}

TEST (ClaudeReader, StopsOnForeignToolsAndServers)
{
    // The first foreign tool is named, "Bash" and not "Read". Orvek's prefix alone is not enough:
    // the name behind it must be a known tool. The name is cleaned before it goes into the text,
    // so "; " is lost from it. A list of servers with orvek alone is fine, and a missing list of
    // tools is no reason to stop.
    struct Case { const char* line; const char* stop; };
    for (const auto& c : std::initializer_list<Case> {
             { R"({"type":"system","subtype":"init","tools":["mcp__orvek__build","Bash","Read"]})", "it had a tool orvek did not give it (Bash)" },
             { R"({"type":"system","subtype":"init","tools":["mcp__orvek__build"],"mcp_servers":[{"name":"orvek"},{"name":"github"}]})", "it had another tool server" },
             { R"({"type":"system","subtype":"init","mcp_servers":[{"name":"orvek"}]})", "" },
             { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"mcp__orvek__delete_everything; rm","input":{}},{"type":"text","text":"after"}]}})",
               "it tried to use a tool orvek did not give it (mcp__orvek__delete_everythingrm)" },
             { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Write","input":{}}]}})", "it tried to use a tool orvek did not give it (Write)" } })
    {
        // A fresh state for each row, or a stop text from one would still stand in the next.
        Read read;
        // No events at all, not even for the text "after" that follows the foreign call in the
        // same message: nothing behind a stop is shown.
        EXPECT_EQ (read.lines ("claude", { c.line }), "[]") << c.line;
        EXPECT_EQ (read.state.stopText, juce::String (c.stop)) << c.line;
    }
}

TEST (AgentReaders, BadLinesAreRememberedAndNeverThrow)
{
    Read read;
    // 9 MiB, to show that an oversized line costs neither an event nor an exception.
    const auto longLine = std::string (9 * 1024 * 1024, 'z');
    EXPECT_EQ (read.lines ("claude", { "[1,2,3]", "\"text\"", "{not json", R"({"type":"result","subtype":"error_max_turns"})" }), "[]");
    // The line that is not JSON is kept, as it may be the tool's own error message. The result
    // line after it is read normally and does not replace it.
    EXPECT_EQ (read.state.lastText, "{not json");
    EXPECT_TRUE (read.state.resultSeen);
    // The result carries no error flag, but its subtype is not "success", and that is enough to
    // fail it. With no better message there, the subtype becomes the error text.
    EXPECT_FALSE (read.state.resultOk);
    EXPECT_EQ (read.state.errorText, "error_max_turns");
    EXPECT_EQ (read.lines ("codex", { longLine.c_str() }), "[]");
    const char invalid[] = "\xff\xfe{\"type\":\"error\"}";
    juce::String reply;
    // Goes round Read.lines to start from raw bytes: commandLineText turns them into text first,
    // and sizeof less 1 leaves out the closing zero. The bytes that are not UTF-8 arrive as the
    // replacement character, the three bytes compared below, so the line is not JSON and becomes
    // the last text.
    Agents::findTool ("codex")->parseLine (Platform::commandLineText (invalid, sizeof invalid - 1), read.state, read.events, reply);
    EXPECT_TRUE (read.state.lastText.startsWith (juce::String::fromUTF8 ("\xef\xbf\xbd")));
    // Sent again because the broken line above has taken its place as the last text. Of its 9 MiB,
    // 400 characters are kept.
    read.lines ("codex", { longLine.c_str() });
    EXPECT_EQ (read.state.lastText.length(), 400);
    // A text where a list belongs, a number where an object belongs, and a line cut off in the
    // middle: none gives an event.
    EXPECT_EQ (read.lines ("claude", { R"({"type":"assistant","message":{"content":"not an array"}})", R"({"type":"user","message":7})",
                                       R"({"type":"result","is_error":true,"subtype":"success","result":")" }), "[]");

    // Session ids: lowercase hexadecimal-like ids with dashes only, 1 to 80 characters.
    struct Case { const char* id; bool taken; };
    // Letters go as far as F in either case, so "abc-DEF-123" passes and "abcG" does not. A dash
    // may stand inside but not in front.
    for (const auto& c : std::initializer_list<Case> {
             { "abc-DEF-123", true }, { "abcG", false }, { "-abc", false }, { "", false }, { "a b", false } })
        EXPECT_EQ (Agents::acceptableSessionId (c.id), c.taken) << c.id;
    EXPECT_TRUE (Agents::acceptableSessionId (juce::String::repeatedString ("a", 80)));
    EXPECT_FALSE (Agents::acceptableSessionId (juce::String::repeatedString ("a", 81)));
    Read ids;
    // The id is read from a line of any type. "Zed" and the number 5 are not acceptable, and
    // neither clears the good id from the first line.
    ids.lines ("claude", { R"({"type":"x","session_id":"first-1"})", R"({"type":"x","session_id":"Zed"})", R"({"type":"x","session_id":5})" });
    EXPECT_EQ (ids.state.sessionId, "first-1");
}

TEST (CodexReader, ReadsARecordedTurn)
{
    // The tool event comes when a call starts and the built event when it completes; a message is
    // shown on completion, so that it does not appear twice. Arguments may be an object or a text
    // with JSON in it, as for "new". A completed item names its own tool, which is why "i4" and
    // "i5" give built events without a start.
    struct Case { const char* line; const char* events; const char* stop; };
    // "i4" has an error beside its result, so it is not ok in spite of "pass", and the failure
    // listed is the result's own "late", not "timed out". In "i5" both spellings of the error flag
    // are there and "isError" wins: false makes the build ok although "is_error" is true.
    const Case cases[] = {
        { R"({"type":"thread.started","thread_id":"0199a7c2-aaaa"})", "[]", "" },
        { R"({"type":"turn.started"})", "[]", "" },
        { R"({"type":"item.started","item":{"id":"i0","type":"reasoning","text":"hm"}})", "[]", "" },
        { R"({"type":"item.started","item":{"id":"i1","type":"agent_message","text":"ignored while it starts"}})", "[]", "" },
        { R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"On it."}})", R"([{"type": "text", "text": "On it."}])", "" },
        { R"({"type":"item.started","item":{"id":"i2","type":"mcp_tool_call","server":"orvek","tool":"new","arguments":"{\"note\":\"pad\"}"}})", R"([{"type": "tool", "tool": "new", "note": "pad"}])", "" },
        { R"({"type":"item.completed","item":{"id":"i2","type":"mcp_tool_call","server":"orvek","tool":"new","result":{"content":[{"type":"text","text":"{\"work\":\"w_abcdefghijklmnopqrstuv\"}"}]}}})", "[]", "" },
        { R"({"type":"item.started","item":{"id":"i3","type":"mcp_tool_call","server":"orvek","tool":"build","arguments":{"path":"dsp.cpp","work":"w_abcdefghijklmnopqrstuv"}}})", R"([{"type": "tool", "tool": "build", "path": "dsp.cpp"}])", "" },
        { R"({"type":"item.completed","item":{"id":"i3","type":"mcp_tool_call","server":"orvek","tool":"build","result":{"content":[{"type":"text","text":"{\"draft\":\"abcd\",\"result\":\"pass\",\"saved\":true,\"name\":\"Pad\"}"}]}}})",
          R"([{"type": "built", "draft": "abcd", "ok": true, "name": "Pad", "failed": []}])", "" },
        { R"({"type":"item.completed","item":{"id":"i4","type":"mcp_tool_call","server":"orvek","tool":"build","error":{"message":"timed out"},"result":{"content":"{\"result\":\"pass\",\"saved\":true,\"error\":\"late\"}"}}})",
          R"([{"type": "built", "ok": false, "name": "", "failed": ["late"]}])", "" },
        { R"({"type":"item.completed","item":{"id":"i5","type":"mcp_tool_call","server":"orvek","tool":"build","result":{"isError":false,"is_error":true,"content":"{\"result\":\"pass\",\"saved\":true}"}}})",
          R"([{"type": "built", "ok": true, "name": "", "failed": []}])", "" },
        { R"({"type":"item.completed","item":{"id":"i6","type":"mcp_tool_call","server":"orvek","tool":"finished"}})", "[]", "" },
        { R"({"type":"item.completed","item":{"id":"i7","type":"error","message":"a warning"}})", "[]", "" },
        { R"({"type":"turn.completed","usage":{}})", "[]", "" },
    };
    Read read;
    for (const auto& c : cases)
    {
        EXPECT_EQ (read.lines ("codex", { c.line }), c.events) << c.line;
        EXPECT_EQ (read.state.stopText, juce::String (c.stop)) << c.line;
        // None of these lines asks for an answer, unlike the control requests in the Claude turn.
        EXPECT_TRUE (read.reply.isEmpty());
    }
    EXPECT_EQ (read.state.sessionId, "0199a7c2-aaaa");
    // A warning leaves its text here although the turn goes well, so an error text alone does not
    // mean failure; resultOk decides that.
    EXPECT_EQ (read.state.errorText, "a warning");
    EXPECT_TRUE (read.state.resultSeen && read.state.resultOk);
    EXPECT_EQ (read.state.workingCopies.joinIntoString (","), workA);
}

TEST (CodexReader, StopsOnWhatItWasNotGivenAndReadsFailures)
{
    // Whether the item starts or is already completed makes no difference. An unknown kind is
    // named after cleaning, so brackets and spaces go and "shellx" is left. For a tool call both
    // parts must fit: "build" from another server stops the turn, and so does "shell" from orvek.
    struct Case { const char* line; const char* stop; };
    for (const auto& c : std::initializer_list<Case> {
             { R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})", "it tried to run a command" },
             { R"({"type":"item.completed","item":{"type":"file_change"}})", "it tried to change a file" },
             { R"({"type":"item.started","item":{"type":"web_search"}})", "it tried to search the web" },
             { R"({"type":"item.started","item":{"type":"shell <x>"}})", "it tried to use shellx" },
             { R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"github","tool":"build"}})", "it tried to use a tool orvek did not give it" },
             { R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"orvek","tool":"shell"}})", "it tried to use a tool orvek did not give it" } })
    {
        Read read;
        EXPECT_EQ (read.lines ("codex", { c.line }), "[]") << c.line;
        EXPECT_EQ (read.state.stopText, juce::String (c.stop)) << c.line;
    }
    // A failed turn is a result that was seen and is not ok, which sets it apart from a turn that
    // has not ended yet.
    Read failed;
    failed.lines ("codex", { R"({"type":"turn.failed","error":{"message":"usage limit reached"}})" });
    EXPECT_TRUE (failed.state.resultSeen);
    EXPECT_FALSE (failed.state.resultOk);
    EXPECT_EQ (failed.state.errorText, "usage limit reached");
    // Same Read as before, so this shows that a later error replaces the earlier text.
    failed.lines ("codex", { R"({"type":"error","message":"stream closed"})" });
    EXPECT_EQ (failed.state.errorText, "stream closed");
}

TEST (AgentReaders, WorkingCopiesAreCheckedAndCapped)
{
    AgentParseState state;
    // The var takes over the new object and frees it when the last reference goes, so nothing has
    // to be deleted.
    auto work = [] (const juce::String& w) { auto* o = new juce::DynamicObject(); o->setProperty ("work", w); return juce::var (o); };
    state.rememberWorkingCopy (work ("w_abcdefghijklmnopqrstu"));   // 23 characters
    // The right length but the wrong first letter; the next one has a dot, which a name may not
    // contain.
    state.rememberWorkingCopy (work ("x_abcdefghijklmnopqrstuv"));
    state.rememberWorkingCopy (work ("w_abcdefghijklmnopqrst.v"));
    EXPECT_TRUE (state.workingCopies.isEmpty());
    // 22 fixed characters and two digits make valid names of 24. The list is full at 16, so "00"
    // to "15" stay and "16" to "19" are turned away: the first ones are kept, not the latest.
    for (int i = 0; i < 20; ++i)
        state.rememberWorkingCopy (work ("w_abcdefghijklmnopqrst" + juce::String::formatted ("%02d", i)));
    // A name that is already in the list adds no entry.
    state.rememberWorkingCopy (work ("w_abcdefghijklmnopqrst00"));
    EXPECT_EQ (state.workingCopies.size(), 16);
    EXPECT_EQ (state.workingCopies[15], "w_abcdefghijklmnopqrst15");
    OutsideJson::Document doc;
    const std::string contents = R"(["plain", 7, [{"type": "image"}, {"type": "text", "text": "first"}, {"type": "text", "text": "second"}]])";
    ASSERT_TRUE (OutsideJson::parse (contents.data(), contents.size(), doc));
    const auto items = doc.root().elements();
    // A plain text is taken as it is, and a number gives an empty text. From a list of parts comes
    // the first text part: the image before it is passed over, and "second" is not joined on.
    EXPECT_EQ (contentText (items[0]), "plain");
    EXPECT_EQ (contentText (items[1]), "");
    EXPECT_EQ (contentText (items[2]), "first");
}
