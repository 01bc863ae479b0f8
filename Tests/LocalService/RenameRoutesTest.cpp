// A new name for an own plug-in at the stand-in: PATCH /api/plugins/<id> {title} with the token; the
// account's sync carries the name; a bad title or no token is refused.
#include "ServiceCalls.h"

#include <gtest/gtest.h>

using namespace ServiceCalls;

// The new title has to show in two places: the answer to the PATCH and a sync fetched afterwards,
// so an answer that only echoes the title would not pass.
TEST (RenameRoutes, AnOwnPluginTakesItsNewNameOthersAreRefused)
{
    LocalService::Server service;
    const auto token = signIn (service);
    // The extra header goes straight after the Authorization line that call builds, so it has to
    // bring its own line end.
    const auto made = jsonOf (call (service.url ("/api/plugins"), token, R"({"title":"Warm Pad"})", "POST", "Content-Type: application/json\r\n"));
    const auto id = made["plugin"]["publicId"].toString();
    ASSERT_TRUE (id.startsWith ("p_")) << juce::JSON::toString (made);
    const auto at = service.url ("/api/plugins/" + id.toStdString());

    const auto renamed = call (at, token, R"({"title":"  Warm Filter "})", "PATCH");
    ASSERT_EQ (renamed.status, 200) << renamed.bodyText();
    EXPECT_EQ (jsonOf (renamed)["title"].toString(), "Warm Filter");
    EXPECT_EQ (call (at, token, R"({"visibility":"link"})", "PATCH").status, 200) << "other changes pass as before";
    // A sync without a plug-in list skips the loop and leaves this false, so the expectation fails
    // instead of the loop reading through null.
    bool seen = false;
    const auto sync = jsonOf (call (service.url ("/api/sync"), token));
    if (const auto* plugins = sync["plugins"].getArray())
        for (const auto& p : *plugins)
            seen = seen || (p["publicId"].toString() == id && p["name"].toString() == "Warm Filter");
    EXPECT_TRUE (seen) << "the account's sync carries the new name";

    struct Case { const char* what; std::string url; juce::String token, body; int status; };
    // An empty token makes call leave out the Authorization header, hence 401. Three spaces count
    // as empty because the title is trimmed first, as "  Warm Filter " was above.
    const Case cases[] {
        { "no token", at, {}, R"({"title":"X"})", 401 },
        { "empty title", at, token, R"({"title":"   "})", 400 },
        { "61 characters", at, token, "{\"title\":\"" + juce::String::repeatedString ("a", 61) + "\"}", 400 },
        { "not a text", at, token, R"({"title":7})", 400 },
        { "not json", at, token, "title=X", 400 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (c.url, c.token, c.body, "PATCH").status, c.status) << c.what;
}
