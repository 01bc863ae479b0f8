/*
 * Checks how command-line agent programs are found, probed and asked for their models, against
 * scripted fakes. A test installs a fake with prepared JSON answers, calls the lookup or the model
 * query, and then reads the fake's log to learn how it was started and what it was sent. The
 * fixture supplies a resident account, the install places under HOME and a PATH that begins with
 * two temporary folders. Installing a fake again under the same folder and name deletes its log,
 * so a log has to be read before the next install. The tests on versions, text and effort levels
 * call plain functions and need no fixture.
 */
#include "Agents/AgentProcess.h"
#include "Agents/AgentTools.h"
#include "AgentsTestKit.h"

using namespace AgentsTestKit;

namespace
{
/** Fakes in the home's install places and in folders on PATH, removed again afterwards. */
struct FakeComputer : ::testing::Test
{
    // HOME is read here and not changed, so the install places lie under whatever home the test
    // process has. The account comes first because Agents::folder depends on it, and the probe
    // folder is looked up there.
    void SetUp() override
    {
        useFreshAccount();
        home = juce::File (std::getenv ("HOME"));
        onPath = TestSupport::makeTempDir ("path");
        secondOnPath = TestSupport::makeTempDir ("path2");
        // The temporary folders stand before the system ones, so a fake in them is met first. A
        // pointer holds the variable so that a test can drop it and set another PATH halfway
        // through.
        path = std::make_unique<ScopedVariable> ("PATH", onPath.getFullPathName() + ":" + secondOnPath.getFullPathName() + ":/usr/bin:/bin");
    }
    // Install places win over PATH, so a fake left behind here would be found by the next test.
    // PATH itself is put back later, when the fixture's members are destroyed.
    void TearDown() override
    {
        for (const auto* place : { ".local/bin", ".npm-global/bin", ".claude/local" })
            home.getChildFile (place).deleteRecursively();
    }
    juce::File installPlace (const juce::String& name) { return home.getChildFile (".local/bin").getChildFile (name); }
    juce::File home, onPath, secondOnPath;
    std::unique_ptr<ScopedVariable> path;
};

// findTool answers null for an unknown id, so these two shorthands depend on both ids staying in
// the tool list.
const Agents::Tool& claude() { return *Agents::findTool ("claude"); }
const Agents::Tool& codex() { return *Agents::findTool ("codex"); }

// The flag puts the whole value on one line, which lets the tests compare it with one-line
// literals.
std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }
}

TEST (AgentToolList, HoldsClaudeThenCodex)
{
    // This has to be an ASSERT, as the next lines index the list.
    ASSERT_EQ (Agents::tools().size(), 2);
    EXPECT_EQ (Agents::tools()[0]->id(), "claude");
    EXPECT_EQ (Agents::tools()[1]->displayName(), "Codex");
    // Ids are matched with their case: the capital C finds nothing.
    EXPECT_EQ (Agents::findTool ("Claude"), nullptr);
    EXPECT_EQ (claude().minimumVersion(), "2.1.200");
    EXPECT_EQ (codex().minimumVersion(), "0.134.0");
    EXPECT_EQ (codex().signInHint(), "Open a terminal, type codex login and sign in. Then open this again.");
    EXPECT_TRUE (claude().installHint().startsWith ("Install Claude Code from "));
    EXPECT_EQ (claudeBaseArguments ("/x/claude").size(), 30);
    // With 30 arguments, index 29 is the last one. An argument added to the base list changes the
    // count above and, unless it goes at the end, this index too.
    EXPECT_EQ (claudeBaseArguments ("/x/claude")[29], "{\"disableAllHooks\":true}");
}

TEST (AgentVersions, AreReadAndCompared)
{
    struct Case { const char* output; const char* version; };
    for (const auto& c : std::initializer_list<Case> {
             { "2.1.300 (Claude Code)\n", "2.1.300" }, { "codex-cli 0.134.2\n", "0.134.2" },
             { "v12.3 then 1.2.3.4 here", "1.2.3.4" }, { "version 10.5\n", "" }, { "garbage\n", "" },
             { "1.2. and v3.4.5", "3.4.5" }, { "1.2. and .3.4.5", "" }, { "", "" } })
        EXPECT_EQ (versionInOutput (c.output), juce::String (c.version)) << c.output;

    // A missing part counts as 0, so 0.134 equals 0.134.0.
    EXPECT_EQ (compareVersions ("0.134.0", "0.134"), 0);
    // Parts are compared as numbers: 99 is below 134, although as text "99" would sort after
    // "134". The next line checks the same from the other side, 200 against 99.
    EXPECT_EQ (compareVersions ("0.99.9", "0.134.0"), -1);
    EXPECT_EQ (compareVersions ("2.1.200", "2.1.99"), 1);
    // Only the leading digits of a part count, so 200beta reads as 200, and a part without digits,
    // like x below, reads as 0.
    EXPECT_EQ (compareVersions ("2.1.200beta", "2.1.200"), 0);
    EXPECT_EQ (compareVersions ("x.1", "0.1"), 0);
}

TEST (AgentText, CleanTextDropsInvisibleAndControlCharacters)
{
    // The two invisible code points and the control character vanish, the tab becomes a space and
    // the newline stays. The literal is split after the hex escapes because b and c are hex digits
    // themselves and would be read as part of the escape.
    EXPECT_EQ (Agents::cleanText (juce::String::fromUTF8 ("a\xe2\x80\x8b" "b\xe2\x80\x8f" "c\td\ne\x01"), 100), "abc d\ne");
    EXPECT_EQ (Agents::cleanText (juce::String::repeatedString ("x", 100), 40).length(), 40);
    // Dropped code points count toward the limit.
    EXPECT_EQ (Agents::cleanText (juce::String::fromUTF8 ("\xef\xbb\xbf\xef\xbb\xbf" "abc"), 3), "a");
}

TEST (AgentEffort, PicksTheNearestOfferedLevel)
{
    // A void effort leaves the property out altogether, which differs from setting it to false.
    auto model = [] (juce::StringArray efforts, juce::var effort = {}) {
        juce::Array<juce::var> list;
        for (const auto& e : efforts)
            list.add (e);
        // The object is reference counted and the returned var holds it, so nothing has to delete
        // it.
        auto* o = new juce::DynamicObject();
        o->setProperty ("efforts", list);
        if (! effort.isVoid())
            o->setProperty ("effort", effort);
        return juce::var (o);
    };
    // When the preferred level is not offered, a neighbour is taken: quick moves up to medium,
    // balanced settles on low when offered low and high, and thorough takes xhigh before max.
    EXPECT_EQ (pickAgentEffort ("claude", "quick", model ({ "medium", "high" })), "medium");
    EXPECT_EQ (pickAgentEffort ("claude", "balanced", model ({ "low", "high" })), "low");
    EXPECT_EQ (pickAgentEffort ("claude", "thorough", model ({ "xhigh", "max" })), "xhigh");
    EXPECT_EQ (pickAgentEffort ("codex", "quick", model ({ "minimal" })), "minimal");
    // Names that are not known levels are no candidates, so the answer is empty and not the first
    // entry of the list.
    EXPECT_EQ (pickAgentEffort ("claude", "balanced", model ({ "--x", "huge" })), "");
    // An effort of false outweighs the list: low is offered, yet nothing is picked.
    EXPECT_EQ (pickAgentEffort ("claude", "thorough", model ({ "low" }, false)), "");
    // Without any offered levels the choice falls back to a fixed level, high for thorough here
    // and medium for the unknown word below.
    EXPECT_EQ (pickAgentEffort ("claude", "thorough", juce::var()), "high");
    EXPECT_EQ (pickAgentEffort ("codex", "other", model ({})), "medium");
}

TEST_F (FakeComputer, AnInstallPlaceWinsOverPathAndTheFirstOnPathWins)
{
    const auto installed = installFake (installPlace ("claude").getParentDirectory(), "claude", R"({"version": "2.1.201", "signedIn": true})");
    // This fake has the higher version, so the result shows that the place decides and not the
    // version.
    const auto onPathToo = installFake (onPath, "claude", R"({"version": "9.9.9"})");
    const auto found = findAgentProgram (claude(), true);
    EXPECT_EQ (found.path, installed.getFullPathName());
    EXPECT_EQ (found.version, "2.1.201");
    EXPECT_FALSE (found.tooOld);
    EXPECT_TRUE (found.signedIn);
    // An empty log proves that the losing program was not even started.
    EXPECT_TRUE (logOf (onPathToo).isEmpty());
    // The probe runs in the account's probe folder, whose path is also its temporary folder.
    const auto probe = Agents::folder().getChildFile ("probe");
    EXPECT_EQ (logOf (installed, "start")[0]["cwd"].toString(), probe.getFullPathName());
    EXPECT_EQ (logOf (installed, "start")[0]["env"]["TMPDIR"].toString(), probe.getFullPathName());
    // The first start asks for the version and the second for the sign-in state, hence index 1.
    EXPECT_EQ (json (logOf (installed, "start")[1]["args"]), "[\"auth\", \"status\"]");

    // On PATH: a folder, an unexecutable file and a name with a suffix are passed over; the first wins.
    onPath.getChildFile ("codex").createDirectory();
    secondOnPath.getChildFile ("codex-old").replaceWithText ("x");
    const auto first = installFake (secondOnPath, "codex", R"({"version": "0.134.0", "signedIn": true})");
    const auto third = TestSupport::makeTempDir ("path3");
    // The old variable must go before the new one is made. Assigning directly would build the new
    // one first, and the old one's destructor would then overwrite PATH with the value from before
    // the test.
    path.reset();
    path = std::make_unique<ScopedVariable> ("PATH", onPath.getFullPathName() + ":relative:" + secondOnPath.getFullPathName() + ":" + third.getFullPathName() + ":/usr/bin:/bin");
    // The newest version sits in the last folder, so picking 0.134.0 shows that the order of PATH
    // decides.
    installFake (third, "codex", R"({"version": "0.200.0"})");
    EXPECT_EQ (findAgentOnPath ("codex"), first.getFullPathName());
    const auto codexFound = findAgentProgram (codex(), true);
    EXPECT_EQ (codexFound.version, "0.134.0");
    EXPECT_TRUE (codexFound.signedIn);
    EXPECT_EQ (json (logOf (first, "start")[1]["args"]), "[\"login\", \"status\"]");
}

TEST_F (FakeComputer, ProbesGiveTheAnswersOfBadPrograms)
{
    // The starts field tells how far the probe got: 1 means that it ended after the version, 2
    // that it also asked about the sign-in.
    struct Case { const char* answers; bool found; const char* version; bool tooOld; bool signedIn; int starts; };
    // A version that is too old or unreadable ends the probe: the program counts as found but too
    // old, and its signedIn answer goes unasked. A failing exit code or a signal during the
    // version call makes it no program at all. For the sign-in, text that is not JSON passes for
    // signed in, while an authMethod of none or a failing exit code means signed out, even beside
    // signedIn true.
    for (const auto& c : std::initializer_list<Case> {
             { R"({"version": "2.1.99", "signedIn": true})", true, "2.1.99", true, false, 1 },
             { R"({"versionText": "Claude Code\n"})", true, "", true, false, 1 },
             { R"({"versionText": "\u0000\u0001 10.2 garbage"})", true, "", true, false, 1 },
             { R"({"version": "2.1.200", "versionExit": 1})", false, "", false, false, 1 },
             { R"({"signal": true})", false, "", false, false, 1 },
             { R"({"version": "2.1.200", "signedIn": false})", true, "2.1.200", false, false, 2 },
             { R"({"version": "2.1.200", "authText": "Signed in.\n{\"email\": \"a@b\"}\n"})", true, "2.1.200", false, true, 2 },
             { R"({"version": "2.1.200", "authText": "not json at all\n"})", true, "2.1.200", false, true, 2 },
             { R"({"version": "2.1.200", "authText": "{\"authMethod\": \"none\"}", "authExit": 0})", true, "2.1.200", false, false, 2 },
             { R"({"version": "2.1.200", "signedIn": true, "authExit": 1})", true, "2.1.200", false, false, 2 } })
    {
        // Each install deletes the log of the case before, so the count of starts below belongs to
        // this case alone.
        const auto program = installFake (installPlace ("claude").getParentDirectory(), "claude", c.answers);
        const auto found = findAgentProgram (claude(), true);
        EXPECT_EQ (found.path.isNotEmpty(), c.found) << c.answers;
        EXPECT_EQ (found.version, juce::String (c.version)) << c.answers;
        EXPECT_EQ (found.tooOld, c.tooOld) << c.answers;
        EXPECT_EQ (found.signedIn, c.signedIn) << c.answers;
        EXPECT_EQ (logOf (program, "start").size(), c.starts) << c.answers;
    }
    // A link to a program is followed; a dangling link is no program.
    const auto real = installFake (onPath, "claude-real", "{}");
    const auto link = installPlace ("claude");
    // The last case's fake still occupies this name and has to go before the link can take it.
    link.deleteFile();
    ASSERT_TRUE (real.createSymbolicLink (link, true));
    link.getSiblingFile ("claude.json").replaceWithText (R"({"version": "2.1.250"})");  // the fake answers by the name it was started as
    EXPECT_EQ (findAgentProgram (claude(), false).version, "2.1.250");
    // Removing the target leaves the link itself in place, now pointing at nothing.
    real.deleteFile();
    EXPECT_EQ (findAgentProgram (claude(), false).path, "");
}

TEST_F (FakeComputer, CachedFindsHoldUntilFilesChange)
{
    // An empty path stands for a cached "not found", which holds until a program turns up in an
    // install place.
    EXPECT_TRUE (claude().cachedFindStillValid (""));
    const auto program = installFake (installPlace ("claude").getParentDirectory(), "claude", "{}");
    EXPECT_FALSE (claude().cachedFindStillValid (""));
    EXPECT_TRUE (claude().cachedFindStillValid (program.getFullPathName()));
    program.deleteFile();
    EXPECT_FALSE (claude().cachedFindStillValid (program.getFullPathName()));
    // Joining the places into one string checks their order and their number at once.
    EXPECT_EQ (installPlaces ("codex").joinIntoString ("|"),
               home.getChildFile (".local/bin/codex").getFullPathName() + "|" + home.getChildFile (".npm-global/bin/codex").getFullPathName()
                   + "|" + home.getChildFile (".claude/local/codex").getFullPathName() + "|/usr/local/bin/codex");
}

TEST_F (FakeComputer, ModelListsAreReadFromBothExchanges)
{
    const auto longName = juce::String::repeatedString ("a", 10240);
    // Three of the eight entries survive. Dropped are the values with a space, a leading dash or a
    // control character, the empty one and the missing one. The overlong value is kept but cut, to
    // 80 characters as id and 40 as name.
    const auto claudeProgram = installFake (onPath, "claude", R"({"models": [
        {"value": "default", "displayName": "Default, recommended", "supportedEffortLevels": ["low", "medium", "--x", "high"]},
        {"value": "opus-4.5[1m]", "displayName": "Opus\u200b\u0007 4.5", "supportsEffort": false},
        {"value": "bad name"}, {"value": "-x"}, {"value": "ctl\u0001"}, {"value": ""}, {"displayName": "no value"},
        {"value": ")" + longName + R"(", "displayName": ")" + longName + R"("}]})");
    const auto probe = TestSupport::makeTempDir ("probe");
    const auto models = claude().listModels (claudeProgram.getFullPathName(), agentEnvironment (claudeProgram, probe), probe);
    ASSERT_EQ (models.size(), 3) << json (models);
    EXPECT_EQ (json (models[0]), R"({"id": "default", "name": "Default, recommended", "efforts": ["low", "medium", "high"], "effort": true, "isDefault": true})");
    EXPECT_EQ (json (models[1]), R"({"id": "opus-4.5[1m]", "name": "Opus 4.5", "efforts": [], "effort": false, "isDefault": false})");
    EXPECT_EQ (models[2]["id"].toString().length(), 80);
    EXPECT_EQ (models[2]["name"].toString().length(), 40);
    // The request went in as one line, and the input was closed after the answer.
    const auto inputs = logOf (claudeProgram, "input");
    ASSERT_EQ (inputs.size(), 1);
    EXPECT_EQ (inputs[0]["line"].toString(), R"({"type":"control_request","request_id":"orvek-models","request":{"subtype":"initialize"}})");
    EXPECT_EQ (logOf (claudeProgram, "input-closed").size(), 1);
    const auto args = logOf (claudeProgram, "start")[0]["args"];
    EXPECT_EQ (args[args.size() - 1].toString(), "--strict-mcp-config");

    // Codex efforts may be objects or plain strings, and -rf is dropped. A hidden model is
    // skipped, an entry without a model falls back to its id, and brackets, which Claude's ids may
    // hold, rule an entry out here.
    const auto codexProgram = installFake (onPath, "codex", R"({"models": [
        {"id": "gpt-5.1-codex", "model": "gpt-5.1-codex", "displayName": "GPT-5.1 Codex", "isDefault": true,
         "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "high"}, "xhigh", {"reasoningEffort": "-rf"}]},
        {"id": "secret", "hidden": true}, {"id": "fallback-id"}, {"model": "with[bracket]"}]})");
    const auto codexModels = codex().listModels (codexProgram.getFullPathName(), agentEnvironment (codexProgram, probe), probe);
    ASSERT_EQ (codexModels.size(), 2) << json (codexModels);
    EXPECT_EQ (json (codexModels[0]), R"({"id": "gpt-5.1-codex", "name": "GPT-5.1 Codex", "efforts": ["low", "high", "xhigh"], "effort": true, "isDefault": true})");
    EXPECT_EQ (json (codexModels[1]), R"({"id": "fallback-id", "name": "fallback-id", "efforts": [], "effort": false, "isDefault": false})");
    EXPECT_EQ (logOf (codexProgram, "input").size(), 3);
    EXPECT_EQ (json (logOf (codexProgram, "start")[0]["args"]), R"(["app-server", "--disable", "apps"])");

    // A program that answers nothing gives an empty list.
    const auto silent = installFake (onPath, "codex", R"({"lines": []})");
    EXPECT_EQ (codex().listModels (silent.getFullPathName(), agentEnvironment (silent, probe), probe).size(), 0);
}

TEST (AgentProbe, WithNoResidentAccountEveryToolReadsAsMissing)
{
    // The program below is on PATH and new enough, so the missing account is what makes the answer
    // empty. The account stays signed out afterwards; a test that needs one sets its own, as
    // FakeComputer does.
    Account::setResident ("", Account::signedOut);
    const auto bin = TestSupport::makeTempDir ("bin");
    installFake (bin, "codex", R"({"version": "0.200.0"})");
    ScopedVariable path ("PATH", bin.getFullPathName() + ":/usr/bin:/bin");
    EXPECT_EQ (findAgentProgram (codex(), true).path, "");
}
