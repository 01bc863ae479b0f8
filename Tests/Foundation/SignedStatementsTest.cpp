// Release statements and screen-key revocations signed with the openssl command
// (fixtures/statements/make-statements.sh).
#include "Foundation/Crypto.h"
#include "Foundation/SignedStatements.h"
#include "Foundation/StatementFixtures.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
using StatementFixtures::sha;
using StatementFixtures::statement;

juce::String testKeyText() { return StatementFixtures::keyText(); }

juce::String b64 (const std::string& bytes) { return Crypto::toBase64Url (bytes.data(), bytes.size()); }
}

TEST (SignedStatements, ReleaseStatementsGiveTheirCodes)
{
    const auto keys = SignedStatements::parseKeyList (testKeyText());
    ASSERT_EQ (keys.size(), 2u);

    struct Case { const char* name; const char* expectedPlugin; const char* revoked; const char* code; };
    const Case cases[] = {
        { "good", "", "", "" },
        { "good", "tone-filter", "", "" },
        { "good-by-test2", "", "", "" },
        { "good", "analog-poly", "", "wrong_plugin" },
        { "other-release", "", "", "release_mismatch" },
        { "no-context", "", "", "bad_sig" },
        { "revoke-context", "", "", "bad_sig" },
        { "rogue", "", "", "bad_sig" },
        { "good", "", "test1", "kid_revoked" },
        { "kid-of-other", "", "", "bad_kid" },
        { "v2", "", "", "statement_too_new" },
        { "v0", "", "", "bad_statement" },
        { "v-text", "", "", "bad_statement" },
        { "v-fraction", "", "", "bad_statement" },
        { "kind-other", "", "", "bad_statement" },
        { "release-upper", "", "", "bad_statement" },
        { "plugin-bad", "", "", "bad_statement" },
        { "not-object", "", "", "bad_statement" },
        { "no-iat", "", "", "bad_statement" },
    };
    for (const auto& c : cases)
    {
        SignedStatements::Release out;
        juce::StringArray revoked;
        if (*c.revoked != 0)
            revoked.add (c.revoked);
        EXPECT_EQ (SignedStatements::checkReleaseStatement (statement (c.name), sha, c.expectedPlugin, revoked, out, &keys), c.code)
            << c.name << " " << c.expectedPlugin;
    }

    SignedStatements::Release out;
    ASSERT_EQ (SignedStatements::checkReleaseStatement ("  " + statement ("good") + "\n", sha, {}, {}, out, &keys), "");
    EXPECT_EQ (out.keyId, "test1");
    EXPECT_EQ (out.pluginId, "tone-filter");
    EXPECT_EQ (out.release, sha);
    EXPECT_EQ (out.issuedAt, 1765000000);
}

TEST (SignedStatements, DamagedStatementsAreRefused)
{
    const auto keys = SignedStatements::parseKeyList (testKeyText());
    const auto good = statement ("good");
    const auto payload = good.upToFirstOccurrenceOf (".", false, false);
    const auto signature = good.fromFirstOccurrenceOf (".", false, false);

    std::vector<uint8_t> sig;
    ASSERT_TRUE (Crypto::fromBase64Url (signature, sig));
    sig[5] ^= 0x10;
    const auto flipped = payload + "." + Crypto::toBase64Url (sig.data(), sig.size());

    struct Case { juce::String text; const char* code; };
    const Case cases[] = {
        { flipped, "bad_sig" },
        { "", "bad_statement" },
        { payload + "." + signature + ".x", "bad_statement" },
        { payload + "=." + signature, "bad_statement" },
        { "." + signature, "bad_statement" },
        { payload + "." + signature.dropLastCharacters (2), "bad_statement" },                 // 63 bytes
        { b64 (std::string (4097, '{')) + "." + signature, "bad_statement" },
        { b64 (std::string (8935, 'a')) + "." + signature, "bad_statement" },                 // 12001 characters
        { payload.replaceCharacter ('e', '+') + "." + signature, "bad_statement" },
    };
    EXPECT_EQ (cases[7].text.length(), 12001);
    for (const auto& c : cases)
    {
        SignedStatements::Release out;
        EXPECT_EQ (SignedStatements::checkReleaseStatement (c.text, sha, {}, {}, out, &keys), c.code) << c.text.substring (0, 60);
    }
}

TEST (SignedStatements, TrustedListIsEmptyUntilKeysAreInstalled)
{
    SignedStatements::Release out;
    EXPECT_TRUE (SignedStatements::trustedKeys().empty());
    EXPECT_EQ (SignedStatements::checkReleaseStatement (statement ("good"), sha, {}, {}, out), "bad_sig");

    SignedStatements::useTrustedKeys (testKeyText() + ", bad id:AAAA, short:AAAA, nocolon," + juce::String::repeatedString ("k", 17)
                                      + ":" + testKeyText().fromFirstOccurrenceOf (":", false, false).upToFirstOccurrenceOf (",", false, false));
    const auto trusted = SignedStatements::trustedKeys();
    ASSERT_EQ (trusted.size(), 2u);
    EXPECT_EQ (trusted[1].id, "test2");
    EXPECT_EQ (SignedStatements::checkReleaseStatement (statement ("good"), sha, {}, {}, out), "");
    SignedStatements::useTrustedKeys ({});
}

TEST (SignedStatements, DownloadVerdict)
{
    SignedStatements::useTrustedKeys (testKeyText());
    juce::String plugin = "stale";

    struct Case { SignedStatements::Download download; const char* verdict; const char* plugin; };
    const Case cases[] = {
        { { "", "", "x" }, "missing", "" },
        { { statement ("good"), "", "" }, "no_plugin", "" },
        { { statement ("good"), "tone-filter", "analog-poly" }, "wrong_plugin", "" },
        { { statement ("good"), "analog-poly", "" }, "wrong_plugin", "" },
        { { statement ("rogue"), "tone-filter", "" }, "bad_sig", "" },
        { { statement ("good"), "tone-filter", "tone-filter" }, "", "tone-filter" },
        { { statement ("good"), "tone-filter", "" }, "", "tone-filter" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (checkReleaseSignature (c.download, sha, plugin), c.verdict) << c.download.statement.substring (0, 10) << c.download.declaredPlugin;
        EXPECT_EQ (plugin, c.plugin);
    }

    SignedStatements::useTrustedKeys ({});
}

TEST (SignedStatements, ScreenKeyRevocations)
{
    const auto keys = SignedStatements::parseKeyList (testKeyText());
    struct Case { const char* name; const char* code; juce::StringArray ids; };
    const Case cases[] = {
        { "revoke-good", "", juce::StringArray ("old-a", "old_b") },
        { "revoke-17", "bad_statement", {} },
        { "revoke-long-id", "bad_statement", {} },
        { "revoke-as-release", "bad_sig", {} },
        { "good", "bad_sig", {} },
    };
    for (const auto& c : cases)
    {
        juce::StringArray out ("left", "over");
        EXPECT_EQ (SignedStatements::checkScreenKeyRevocation (statement (c.name), {}, out, &keys), c.code) << c.name;
        EXPECT_EQ (out, c.ids) << c.name;
    }

    juce::StringArray out;
    EXPECT_EQ (SignedStatements::checkScreenKeyRevocation (statement ("revoke-good"), juce::StringArray ("test1"), out, &keys), "kid_revoked");
}
