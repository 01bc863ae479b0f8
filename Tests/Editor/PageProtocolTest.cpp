// The declared page protocol: each name registered once or listed as still to come, who may run it,
// and what a name still to come answers.
#include "Editor/EditorTestKit.h"
#include "Editor/Bridge.h"
#include "Editor/CommandFamilies.h"
#include "Editor/CommandNames.h"

using namespace AccountTestKit;

namespace
{
// Discards what the bridge sends on its own account, since these tests look only at the answers to
// commands.
struct Sink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

// Runs one command and returns its answer. The callback writes to a local variable, so this suits
// only commands that answer before handleNative returns.
juce::var ask (Bridge& bridge, const juce::String& name, juce::Array<juce::var> args = {})
{
    // Starts as text, so a command that was never answered can be told from one answered with
    // void.
    juce::var answer ("not answered");
    bridge.handleNative (name, args, [&answer] (juce::var v) { answer = v; });
    return answer;
}

std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

class PageProtocolTest : public EditorTestKit::ServiceTest
{
protected:
    Sink sink;
};
}

TEST (PageProtocol, EveryNameIsRegisteredWithAHandlerOrListedAsToCome)
{
    const auto& table = CommandFamilies::all();
    for (const auto& name : CommandNames::namesToCome())
        EXPECT_EQ (table.count (name), 0u) << name << " is registered and listed as to come";
    for (const auto& [name, registration] : table)
        EXPECT_TRUE (registration.run != nullptr) << name;
    // Equal totals alone could hide a name that is in both lists, which is why the first loop
    // rules that out.
    EXPECT_EQ ((size_t) CommandNames::commandNames().size(), table.size() + (size_t) CommandNames::namesToCome().size());
    for (const auto& name : CommandNames::signedOutCommands())
        EXPECT_EQ (table.count (name), 1u) << name << " runs signed out but has no handler";
    EXPECT_EQ (CommandNames::standaloneAudioNames().joinIntoString (","), "audioPlay,audioSet,audioSource,audioState,micSettings,titleAreas");
    const auto declared = juce::JSON::parse (CommandNames::declaredJson());
    EXPECT_EQ (declared["names"].size(), CommandNames::commandNames().size());
    EXPECT_EQ (declared["toCome"].size(), CommandNames::namesToCome().size());
}

TEST_F (PageProtocolTest, AnAgentCommandIsGatedSignedOutAndAnsweredSignedIn)
{
    Bridge bridge (sink, *container);
    // The same command is asked before and after signing in, so only the account state can explain
    // the different answer.
    EXPECT_EQ (json (ask (bridge, "agentInfo")), R"({"ok": false, "error": "sign in first", "signedOut": true})");
    signIn();
    EXPECT_EQ (json (ask (bridge, "agentInfo")), R"({"ok": true, "running": false, "claude": false, "codex": false})");
    EXPECT_EQ (json (ask (bridge, "agentSend", { "hi" })), R"({"ok": false, "code": "unknown", "error": "That AI is not one orvek can start"})");
    // An unknown name is still answered, with void, so the page is not left waiting.
    EXPECT_TRUE (ask (bridge, "noSuchCommand").isVoid());
}

TEST_F (PageProtocolTest, TheSavedViewIsKeptSignedOutAndIgnoredWhenItIsNoObject)
{
    Bridge bridge (sink, *container);
    EXPECT_TRUE (ask (bridge, "setUiState", { R"({"tab": "rack",  "open": [1, 2]})" }).isVoid());
    // The text is parsed and written anew: the two spaces after "rack" have become one.
    EXPECT_EQ (container->savedUi(), R"({"tab": "rack", "open": [1, 2]})");
    // An array and a missing argument are both ignored, and the view saved before stays as it was.
    ask (bridge, "setUiState", { "[1]" });
    ask (bridge, "setUiState");
    EXPECT_EQ (container->savedUi(), R"({"tab": "rack", "open": [1, 2]})");
}
