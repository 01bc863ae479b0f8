// agentTools and agentModels as the window's command table runs them, over fake agent programs.
#include "Editor/EditorTestKit.h"
#include "Editor/Bridge.h"

using namespace AccountTestKit;

namespace
{
// Tests put fake programs into ~/.local/bin and read back the log each one leaves there. A log
// only grows while a test runs, so the start counts in a test are running totals.
class AgentCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    void TearDown() override
    {
        // The fakes, their answers and their logs all go here, so the next test starts with no
        // agent installed.
        home.getChildFile (".local/bin").deleteRecursively();
        EditorTestKit::ServiceTest::TearDown();
    }

    /** Installs the fake agent as name in ~/.local/bin with its answers; answers its log file. */
    juce::File install (const juce::String& name, const juce::String& answers)
    {
        const auto folder = home.getChildFile (".local/bin");
        folder.createDirectory();
        const auto program = folder.getChildFile (name);
        program.deleteFile();
        EXPECT_TRUE (TestSupport::sourceDir().getChildFile ("Agents/fixtures/fake-agent.js").copyFileTo (program));
        program.setExecutePermission (true);
        EXPECT_TRUE (folder.getChildFile (name + ".json").replaceWithText (answers));
        return folder.getChildFile (name + ".log");
    }

    // Counts by plain text, so it relies on the fake writing its log without a space after the
    // colon. A missing log counts as 0.
    static int starts (const juce::File& log)
    {
        int n = 0;
        for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
            n += line.contains ("\"kind\":\"start\"") ? 1 : 0;
        return n;
    }

    juce::File home { std::getenv ("HOME") };
};

struct Sink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};
}

TEST_F (AgentCommandsTest, ToolsAreProbedOnceAndLookedAtQuicklyAfterwards)
{
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    // A timeout is reported by EXPECT, not ASSERT, because ASSERT cannot be used in a lambda that
    // returns a value.
    const auto call = [&] (const juce::String& name, juce::Array<juce::var> args = {}) {
        Answer answer;
        bridge.handleNative (name, args, [reply = answer.reply()] (juce::var v) { reply (v); });
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; }, 30000)) << name;
        return answer.value;
    };
    // One line per value, with members in the order they were set, so the literals below check the
    // order too.
    const auto json = [] (const juce::var& v) { return juce::JSON::toString (v, true); };

    // 2.1.99 sorts after 2.1.200 as text but is older as numbers (99 < 200), so this catches a
    // plain string comparison.
    const auto claudeLog = install ("claude", R"({"version": "2.1.99", "signedIn": true})");
    const auto tools = call ("agentTools", { true });
    EXPECT_EQ (json (tools),
               R"({"ok": true, "sandboxed": false, "standalone": false, "tools": [)"
               R"({"id": "claude", "name": "Claude Code", "found": true, "version": "2.1.99", "tooOld": true, "signedIn": false, "min": "2.1.200", )"
               R"("hint": "Update Claude Code to 2.1.200 or newer, then open this again."}, )"
               R"({"id": "codex", "name": "Codex", "found": false, "version": "", "tooOld": false, "signedIn": false, "min": "0.134.0", )"
               R"("hint": "Install Codex from developers.openai.com/codex/cli, then open this again."}]})");
    // One start is enough for a program that is too old: signedIn stays false above although the
    // fake would say true.
    EXPECT_EQ (starts (claudeLog), 1);

    // Within a minute the list comes from the cache, and a quick look starts nothing while nothing changed.
    EXPECT_EQ (json (call ("agentTools", { false })), json (tools));
    EXPECT_EQ (json (call ("agentTools", { false, "quick" })), json (tools));
    EXPECT_EQ (starts (claudeLog), 1);
    // A program that is found but too old answers like an absent one, and so does gemini, an id
    // outside the list of tools.
    EXPECT_EQ (json (call ("agentModels", { "claude" })), R"({"ok": false, "code": "missing", "error": "not on this computer"})");
    EXPECT_EQ (json (call ("agentModels", { "gemini" })), R"({"ok": false, "code": "missing", "error": "not on this computer"})");

    // Codex appears in an install place: the quick look probes again.
    const auto codexLog = install ("codex", R"({"version": "0.134.1", "signedIn": false, "models": [{"model": "gpt-5", "displayName": "GPT-5", "isDefault": true}]})");
    const auto again = call ("agentTools", { false, "quick" });
    // 0.134.1 passes the minimum of 0.134.0, so the hint moves on from installing to signing in.
    EXPECT_EQ (json (again["tools"][1]["hint"]), R"("Open a terminal, type codex login and sign in. Then open this again.")");
    EXPECT_TRUE ((bool) again["tools"][1]["found"]);
    // Two starts here against Claude Code's one: a program that is new enough is also asked about
    // its sign-in.
    EXPECT_EQ (starts (codexLog), 2);

    // Models are read whatever the sign-in, then kept.
    const auto models = R"({"ok": true, "models": [{"id": "gpt-5", "name": "GPT-5", "efforts": [], "effort": false, "isDefault": true}]})";
    EXPECT_EQ (json (call ("agentModels", { "codex" })), models);
    EXPECT_EQ (json (call ("agentModels", { "codex" })), models);
    // Only one start more for two agentModels calls: the second answer came from what the first
    // one read.
    EXPECT_EQ (starts (codexLog), 3);

    // Uninstalled: the quick look fails and the full probe says not found.
    home.getChildFile (".local/bin/claude").deleteFile();
    EXPECT_FALSE ((bool) call ("agentTools", { false, "quick" })["tools"][0]["found"]);
}
