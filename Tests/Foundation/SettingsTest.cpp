// The settings files, the service base and the address and identifier checks.
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Tests that write account keys make this id resident first, because those keys are stored in the
// folder of the account.
const juce::String idA = "0123abcd-0000-4000-8000-00000000000a";

// Pads the hexadecimal form of i with zeros to 64 characters, so each number gives its own
// well-formed hash: sha (35) is 62 zeros and then 23.
juce::String sha (int i) { return juce::String::toHexString (i).paddedLeft ('0', 64); }

// Parses the file itself rather than asking readSetting, so a test can see which file holds a key
// and in what form.
juce::var appSettings() { return juce::JSON::parse (appDataFolder().getChildFile ("settings.json")); }
juce::var accountSettings() { return juce::JSON::parse (Account::folder().getChildFile ("settings.json")); }
}

// Runs in a child process that a test starts by this name. Its first argument is the number of
// writes, and an even number leaves "off" as the last value.
ORVEK_TEST_ROLE (writeUsageRepeatedly)
{
    for (int i = 0; i < std::stoi (argv.at (0)); ++i)
        writeSetting ("usage", i % 2 == 0 ? "on" : "off");
    return 0;
}

TEST (Settings, WritesAreCheckedAndNormalised)
{
    Account::setResident (idA, Account::signedIn);
    juce::StringArray thirtyFive;
    for (int i = 0; i < 35; ++i)
        thirtyFive.add ("\"" + sha (i + 1) + "\"");
    // 37 items: one that is no hash, 35 different hashes, and the first hash again.
    const auto recentInput = "[\"nope\"," + thirtyFive.joinIntoString (",") + ",\"" + sha (1).toUpperCase() + "\"]";

    struct Case { const char* key; juce::String value; juce::String stored; };
    // Accepted text may be stored changed: a profile is trimmed and cut to 200 characters, and
    // "key" for ai is stored as "orvek".
    const Case cases[] = {
        { "profile", juce::String::repeatedString ("p", 300), juce::String::repeatedString ("p", 200) },
        { "profile", "  hello  ", "hello" },
        { "look", "dark", "dark" },
        { "look", "blue", {} },
        { "uiSafeMode", "on", "on" },
        { "uiSafeMode", "yes", {} },
        { "ai", "key", "orvek" },
        { "ai", "codex", "codex" },
        { "ai", "gpt", {} },
        { "aiEffort", "thorough", "thorough" },
        { "aiEffort", "max", {} },
        { "usage", "off", "off" },
        { "errors", "on", "on" },
        { "recent", "[\"x\", 5]", {} },
    };
    for (const auto& c : cases)
    {
        writeSetting (c.key, c.value);
        EXPECT_EQ (readSetting (c.key, "unset"), c.stored.isEmpty() ? "unset" : c.stored) << c.key << " " << c.value;
    }

    writeSetting ("recent", recentInput);
    const auto recent = juce::JSON::parse (readSetting ("recent", {}));
    // The bad item is dropped and the list stops at 30, keeping the order given: sha (1) to sha
    // (30) stay, sha (31) to sha (35) go.
    ASSERT_EQ (recent.size(), 30);
    EXPECT_EQ (recent[0].toString(), sha (1));
    EXPECT_EQ (recent[29].toString(), sha (30));
    EXPECT_FALSE (readSetting ("recent", {}).containsChar ('\n'));

    // Refused values and unknown keys leave the file as it is.
    const auto before = appDataFolder().getChildFile ("settings.json").loadFileAsString();
    writeSetting ("usage", "maybe");
    // Empty text is no value for this key, whereas for marketplace it brings back the built-in
    // base.
    writeSetting ("errors", "");
    writeSetting ("customTitleBar", "on");
    writeSetting ("marketplace", "ftp://example.com");
    // The whole text is compared, so even a rewrite with the same values in another layout would
    // fail here.
    EXPECT_EQ (appDataFolder().getChildFile ("settings.json").loadFileAsString(), before);
    EXPECT_TRUE (before.contains ("\r\n"));

    // App-wide keys and account keys live in their own files.
    EXPECT_TRUE (appSettings().hasProperty ("usage"));
    // The profile was written above, so its absence here shows that it went to the account's file.
    EXPECT_FALSE (appSettings().hasProperty ("profile"));
    EXPECT_TRUE (accountSettings().hasProperty ("profile"));
    EXPECT_EQ (settingsFileFor ("look"), appDataFolder().getChildFile ("settings.json"));
    EXPECT_EQ (settingsFileFor ("aiEffort"), Account::folder().getChildFile ("settings.json"));
}

TEST (Settings, StoredKeyOfAiReadsAsStoredAndIsRewrittenOnTheNextWrite)
{
    Account::setResident (idA, Account::signedIn);
    // Written directly, because writeSetting would turn "key" into "orvek" before it reached the
    // file.
    Account::folder().getChildFile ("settings.json").replaceWithText ("{\"ai\": \"key\"}");
    EXPECT_EQ (readSetting ("ai", {}), "key");
    // This must be another account key: it shares a file with ai, and rewriting that file is what
    // converts the old value. An app-wide key such as look would leave it untouched.
    writeSetting ("profile", "me");
    EXPECT_EQ (readSetting ("ai", {}), "orvek");
    EXPECT_EQ (readSetting ("profile", {}), "me");
}

TEST (Settings, KeysTheProgramDoesNotKnowSurviveWrites)
{
    const auto file = appDataFolder().getChildFile ("settings.json");
    file.getParentDirectory().createDirectory();
    // Holds an unknown text, an unknown nested value and an account key in the app-wide file. The
    // first two must survive the next write, the third must not.
    file.replaceWithText ("{\"customTitleBar\": \"on\", \"otherTool\": {\"a\": [1, 2]}, \"profile\": \"stray\"}");

    writeSetting ("look", "light");
    const auto after = appSettings();
    EXPECT_EQ (after["customTitleBar"].toString(), "on");
    EXPECT_EQ (after["otherTool"]["a"][1], juce::var (2));
    EXPECT_EQ (after["look"].toString(), "light");
    EXPECT_FALSE (after.hasProperty ("profile"));  // a known key of the other file
}

TEST (Settings, TwoProcessesWritingDifferentKeysLoseNeither)
{
    writeSetting ("look", "dark");
    // Both processes now write to the same file, each changing one key and having to keep the
    // other's. If this one read the file before the child's last write and saved after it, usage
    // would go back to "on".
    auto child = TestSupport::spawnRole ("writeUsageRepeatedly", { "60" });
    for (int i = 0; i < 60; ++i)
        writeSetting ("look", i % 2 == 0 ? "light" : "dark");
    // Wait before reading, or the child could still be changing usage. Both loops end at i = 59,
    // which is odd, hence "dark" and "off".
    EXPECT_EQ (child.wait(), 0);
    EXPECT_EQ (readSetting ("look", {}), "dark");
    EXPECT_EQ (readSetting ("usage", {}), "off");
}

TEST (Settings, DamagedOrHostileFilesReadAsDefaults)
{
    const auto file = appDataFolder().getChildFile ("settings.json");
    file.getParentDirectory().createDirectory();
    // None of these yields a text for look. The last is well-formed and does say "dark", but
    // 1,100,000 spaces make it too large, so it must be refused for its size alone.
    const juce::String contents[] = {
        "", "not json", "[\"look\", \"dark\"]", "{\"look\": 5}", "{\"look\": {\"x\": 1}}", "{\"look\": [\"dark\"]}",
        "{\"look\": \"dark\"" + juce::String::repeatedString (" ", 1100000) + "}",
    };
    for (const auto& content : contents)
    {
        file.replaceWithText (content);
        EXPECT_EQ (readSetting ("look", "default"), "default") << content.substring (0, 40);
    }
    // The oversized file is still in place here, so this shows that a write replaces an unreadable
    // file with a good one instead of failing.
    writeSetting ("errors", "on");
    EXPECT_EQ (appSettings()["errors"].toString(), "on");
}

TEST (Settings, ServiceBaseAndAcceptableAddresses)
{
    EXPECT_EQ (marketplaceBase(), builtInServiceBase());
    EXPECT_FALSE (builtInServiceBase().endsWithChar ('/'));

    // Plain http is accepted for this machine, and both trailing slashes are removed.
    writeSetting ("marketplace", "http://127.0.0.1:4567//");
    EXPECT_EQ (marketplaceBase(), "http://127.0.0.1:4567");
    writeSetting ("marketplace", "");
    EXPECT_EQ (marketplaceBase(), builtInServiceBase());

    // A hand-edited file cannot point the token at plain http elsewhere.
    appDataFolder().getChildFile ("settings.json").replaceWithText ("{\"marketplace\": \"http://example.com\"}");
    // The address was put into the file without writeSetting, so the check has to be made on
    // reading as well.
    EXPECT_EQ (marketplaceBase(), builtInServiceBase());

    struct Case { const char* address; bool acceptable; };
    const Case cases[] = {
        { "https://orvek.example", true },
        { "HTTPS://Orvek.Example/x", true },
        { "http://127.0.0.1", true },
        { "http://localhost:8080/api", true },
        { "http://example.com", false },
        { "http://[::1]:80", false },
        { "ftp://example.com", false },
        { "https://", false },
        { "https://user@host", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isAcceptableServerUrl (c.address), c.acceptable) << c.address;

    // A trailing slash makes no difference to the built-in base, which is known even at -1. A
    // local address needs the higher number, and at 1 an https address elsewhere is still unknown.
    EXPECT_TRUE (isKnownMarketplaceUrl (builtInServiceBase() + "/", -1));
    EXPECT_FALSE (isKnownMarketplaceUrl ("http://localhost:9000", -1));
    EXPECT_TRUE (isKnownMarketplaceUrl ("http://localhost:9000", 1));
    EXPECT_FALSE (isKnownMarketplaceUrl ("https://example.com", 1));
}

TEST (Settings, WhoMayChangeWhat)
{
    struct Case { const char* key; const char* value; int trust; bool allowed; };
    // Trust matters for marketplace, and even at 1 the address must be acceptable. Ordinary keys
    // pass at -1, while a key the program does not know is refused even at 5.
    const Case cases[] = {
        { "marketplace", "http://localhost:9000", -1, false },
        { "marketplace", "http://localhost:9000", 1, true },
        { "marketplace", "", 1, true },
        { "marketplace", "http://example.com", 1, false },
        { "look", "dark", -1, true },
        { "aiEffort", "quick", -1, true },
        { "customTitleBar", "on", 5, false },
        { "anything", "x", 1, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (settingAllowed (c.key, c.value, c.trust), c.allowed) << c.key << " " << c.value << " " << c.trust;
}

TEST (Settings, IdentifierForms)
{
    EXPECT_TRUE (isSha256Hex (sha (7)));
    // 63 capital As and a 7: the length and the digits are right, so only the capitals can cause
    // the refusal.
    EXPECT_FALSE (isSha256Hex (sha (7).toUpperCase().replace ("0", "A")));
    EXPECT_FALSE (isSha256Hex (sha (7).substring (1)));

    struct Case { juce::String text; bool plugin; bool id; };
    // Both forms take letters, digits, "_" and "-" up to 40 characters. They differ at the short
    // end: a plugin id needs at least 4, so "abc" passes only as an id.
    const Case cases[] = {
        { "abc", false, true },
        { "abcd", true, true },
        { juce::String::repeatedString ("a", 40), true, true },
        { juce::String::repeatedString ("a", 41), false, false },
        { "ab cd", false, false },
        { "A_b-9", true, true },
        { "ab.cd", false, false },
        { "", false, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (isValidPluginId (c.text), c.plugin) << c.text;
        EXPECT_EQ (idFromVar (c.text), c.id ? c.text : juce::String()) << c.text;
    }
    // A number is refused for its type: as text, "1234" would have the right form.
    EXPECT_EQ (idFromVar (juce::var (1234)), "");
    // Changing the program's version means changing this line too.
    EXPECT_EQ (appVersion(), "0.4.1");
}
