// Connector tokens for coding agent runs: made and withdrawn at the service, refused before sending.
#include "AccountTestKit.h"
#include "Account/ConnectorTokens.h"

using namespace AccountTestKit;

namespace
{
// Checks the rules for making and withdrawing connector tokens, from the form checks up to the
// requests that reach the local service. The fixture's request() passes a tool, a token and
// finished ids to the session and waits for its JSON answer; the tests then compare that answer
// with what the service recorded. Scripted service answers stand in where the real route would not
// give the case under test. A successful request needs signIn() first.
const juce::String goodToken = ConnectorTokens::prefix + juce::String::repeatedString ("a", 43);

// Pads the number to 22 characters, so 7 becomes "w_", 21 times x and then 7: the length and
// characters isFinishedId accepts, and a different id for each number.
juce::String finishedId (int n) { return "w_" + juce::String (n).paddedLeft ('x', 22); }

class ConnectorTokensTest : public ServiceTest
{
protected:
    // The token decides the direction: an empty one asks for a new token for the tool, a filled
    // one withdraws that token and sends the finished ids along.
    Answer request (const juce::String& tool, const juce::String& token, const juce::StringArray& finished = {})
    {
        return ask ([&] (auto r) { session->requestConnectorToken (tool, token, r, finished); });
    }
};
}

TEST (ConnectorTokens, TheFormsOfTokensAndFinishedIds)
{
    EXPECT_EQ (ConnectorTokens::prefix.length(), 8);
    EXPECT_TRUE (ConnectorTokens::isConnectorToken (goodToken));
    EXPECT_FALSE (ConnectorTokens::isConnectorToken (goodToken.dropLastCharacters (1)));
    EXPECT_FALSE (ConnectorTokens::isConnectorToken (goodToken + "a"));
    // Same length as a good token, so the prefix alone decides here.
    EXPECT_FALSE (ConnectorTokens::isConnectorToken ("orvekxx_" + juce::String::repeatedString ("a", 43)));

    EXPECT_TRUE (ConnectorTokens::isFinishedId ("w_abcdefghijklmnopqrs_-9"));
    // One fault each: 21 characters after "w_", another first letter, a character outside the set,
    // 23 characters.
    for (const auto* bad : { "w_abcdefghijklmnopqrs_-", "x_abcdefghijklmnopqrs_-9", "w_abcdefghijklmnopqrs_!9", "w_abcdefghijklmnopqrs_-99" })
        EXPECT_FALSE (ConnectorTokens::isFinishedId (bad)) << bad;
}

TEST_F (ConnectorTokensTest, RefusalsSendNothing)
{
    // Still signed out, so the 401 is made here; the count at the end covers this call too.
    const auto out = request ("Codex", {});
    EXPECT_EQ (juce::JSON::toString (out.value, true), R"({"ok": false, "status": 401, "error": "sign in first"})");

    signIn();
    // Tool names must match exactly, case included. The last token keeps the full length, 7 + 44 =
    // 51 characters, and fails by its prefix.
    const struct { const char* tool; juce::String token; } cases[] = {
        { "codex", {} }, { "Claude code", {} }, { "", {} },
        { "", goodToken.dropLastCharacters (1) }, { "", goodToken + "b" }, { "", "orvek_x" + goodToken.substring (7) },
    };
    for (const auto& c : cases)
    {
        const auto answer = request (c.tool, c.token);
        EXPECT_EQ ((int) answer["status"], 0) << c.tool << c.token;
        EXPECT_EQ (answer["error"].toString(), "not allowed");
    }
    EXPECT_EQ (countUnder ("/api/connector"), 0u);
}

TEST_F (ConnectorTokensTest, NewAndWithdrawnAtTheService)
{
    signIn();
    const auto made = request ("Claude Code", {});
    ASSERT_TRUE ((bool) made["ok"]) << made["error"].toString();
    EXPECT_EQ ((int) made["status"], 201);
    const auto token = made["token"].toString();
    EXPECT_TRUE (ConnectorTokens::isConnectorToken (token));
    EXPECT_GT ((juce::int64) made["expires"], 0);
    EXPECT_EQ (made["code"].toString(), "");
    const auto sent = service.last ("/api/connector/local");
    EXPECT_EQ (sent.method, "POST");
    EXPECT_EQ (sent.body, R"({"tool": "Claude Code"})");
    EXPECT_EQ (sent.header ("Content-Type"), "application/json");
    EXPECT_TRUE (sent.header ("Authorization").rfind ("Bearer orvek_", 0) == 0);

    // Of these 22 entries "bad" is dropped and the repeated id 0 counts once, which leaves 20; the
    // first 16, ids 0 to 15, are sent in their order.
    juce::StringArray finished { "bad", finishedId (0) };
    for (int i = 0; i < 20; ++i)
        finished.add (finishedId (i));
    const auto withdrawn = request ({}, token, finished);
    EXPECT_TRUE ((bool) withdrawn["ok"]);
    EXPECT_FALSE (withdrawn.value.getDynamicObject()->hasProperty ("token"));
    const auto body = juce::JSON::parse (juce::String (service.last ("/api/connector/local").body));
    EXPECT_EQ (service.last ("/api/connector/local").method, "DELETE");
    EXPECT_EQ (body["token"].toString(), token);
    ASSERT_EQ (body["finished"].size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (body["finished"][i].toString(), finishedId (i));
    EXPECT_TRUE (service.connectorTokens().empty());

    // Only invalid ids: no "finished" member at all.
    service.answer ("DELETE", "/api/connector/local", 200, "{}");
    // The body is compared as text, so an empty "finished" list would fail as well.
    request ({}, goodToken, { "nope" });
    EXPECT_EQ (service.last ("/api/connector/local").body, "{\"token\": \"" + goodToken.toStdString() + "\"}");
}

TEST_F (ConnectorTokensTest, ServiceAnswersAndNoAnswerAreWorded)
{
    signIn();
    service.answer ("POST", "/api/connector/local", 403, R"({"error":"Agents are paused","code":"paused"})");
    const auto refused = request ("Codex", {});
    EXPECT_EQ (juce::JSON::toString (refused.value, true),
               R"({"ok": false, "status": 403, "code": "paused", "error": "Agents are paused"})");

    // A body that is not JSON has no error text to show, so the status goes into the wording.
    service.answer ("POST", "/api/connector/local", 500, "gateway trouble");
    EXPECT_EQ (request ("Codex", {})["error"].toString(), "It was not accepted (500)");

    // The token is too short to pass the form check. The answer stays ok, but token and expires
    // are both left out, so a caller has to look for the token itself.
    service.answer ("POST", "/api/connector/local", 201, R"({"token":"orvekct_short","expires":5})");
    const auto malformed = request ("Codex", {});
    EXPECT_TRUE ((bool) malformed["ok"]);
    EXPECT_FALSE (malformed.value.getDynamicObject()->hasProperty ("token"));
    EXPECT_FALSE (malformed.value.getDynamicObject()->hasProperty ("expires"));

    // Signed in at a service that then goes away.
    auto away = std::make_unique<LocalService::Server>();
    signInAt (*away);
    away.reset();
    const auto offline = request ("Codex", {});
    EXPECT_EQ ((int) offline["status"], -1);
    EXPECT_EQ (offline["code"].toString(), "offline");
    EXPECT_EQ (offline["error"].toString(), "could not connect");
}
