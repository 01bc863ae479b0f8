// Who can get an own plug-in at the stand-in: invites (GET, POST, DELETE), PATCH of visibility, copies
// and demo that the account's sync then carries, and resubmitting and withdrawing a review; unknown
// plug-ins, other people's and bad values are refused.
#include "ServiceCalls.h"

#include <gtest/gtest.h>

using namespace ServiceCalls;

namespace
{
// Member order matters: token is initialised by signing in at service, so service has to be
// declared before it. The constructor body then fills id, which at and synced depend on.
struct Own
{
    LocalService::Server service;
    juce::String token = signIn (service);
    juce::String id;

    Own()
    {
        // The second plug-in belongs to the handle "lin", not to the signed-in account. It lets
        // the tests ask for something that exists but is not theirs, beside ids that do not exist.
        service.setPlugins (juce::JSON::parse (R"([{"publicId":"their-verb","handle":"lin","author":"lin","name":"Their Verb","visibility":"public"}])"));
        const auto made = jsonOf (call (service.url ("/api/plugins"), token, R"({"title":"Warm Pad"})", "POST", "Content-Type: application/json\r\n"));
        id = made["plugin"]["publicId"].toString();
    }
    // An empty rest addresses the plug-in itself. The rest is appended as it is, so a query in it
    // must already be escaped, as in "/invites?email=a%40x.example".
    std::string at (const std::string& rest = {}) const { return service.url ("/api/plugins/" + id.toStdString() + rest); }
    // The account's own entry as the next sync carries it.
    juce::var synced() const
    {
        // No cursor is sent, so each call reads the present state in full and not just what
        // changed since an earlier sync.
        const auto sync = jsonOf (call (service.url ("/api/sync"), token));
        if (const auto* plugins = sync["plugins"].getArray())
            for (const auto& p : *plugins)
                if (p["publicId"].toString() == id)
                    return p;
        // A void value stands for a missing entry. Its properties read as empty text, so
        // comparisons with an expected word fail and nothing crashes.
        return {};
    }
};

juce::StringArray whoOf (const juce::var& answer)
{
    // Keeps the order of the answer and writes each invite as one "who:state" text, such as
    // "@kim:invited", so one comparison covers people, states, order and count. An answer without
    // a list gives the same empty array as a list with nobody in it.
    juce::StringArray out;
    if (const auto* list = answer["invites"].getArray())
        for (const auto& i : *list)
            out.add (i["who"].toString() + ":" + i["state"].toString());
    return out;
}

// A plug-in of another account that the catalogue lists.
bool othersListed (const Own& o, const juce::String& id)
{
    // Asks for the whole catalogue, as the default answer is not what is being checked here. The
    // result shows that a later 404 for this id means "not yours" and not "no such plug-in".
    const auto all = jsonOf (call (o.service.url ("/api/plugins?scope=all"), o.token));
    if (const auto* list = all["plugins"].getArray())
        for (const auto& p : *list)
            if (p["publicId"].toString() == id)
                return true;
    return false;
}
}

// The steps build on each other: two invites, a repeat, a removal and a second removal all act on
// the same list, so their order cannot change.
TEST (SharingRoutes, InvitesAreListedAddedOnceAndRemoved)
{
    Own o;
    ASSERT_TRUE (o.id.startsWith ("p_"));
    EXPECT_EQ (whoOf (jsonOf (call (o.at ("/invites"), o.token))), juce::StringArray());
    ASSERT_EQ (call (o.at ("/invites"), o.token, R"({"who":"a@x.example","email":"a@x.example"})", "POST").status, 200);
    ASSERT_EQ (call (o.at ("/invites"), o.token, R"({"who":"@kim","email":"@kim"})", "POST").status, 200);
    // Addresses are compared without regard to case. The repeat leaves the first spelling and the
    // order as they were, so the list still holds two invites and starts with the lower-case
    // address.
    const auto twice = call (o.at ("/invites"), o.token, R"({"who":"A@X.example","email":"A@X.example"})", "POST");
    EXPECT_EQ (whoOf (jsonOf (twice)), juce::StringArray ({ "a@x.example:invited", "@kim:invited" })) << "the same person is invited once";
    EXPECT_EQ (call (o.at ("/invites?email=a%40x.example"), o.token, {}, "DELETE").status, 200);
    EXPECT_EQ (whoOf (jsonOf (call (o.at ("/invites"), o.token))), juce::StringArray ({ "@kim:invited" }));
    EXPECT_EQ (call (o.at ("/invites?email=a%40x.example"), o.token, {}, "DELETE").status, 404) << "no longer invited";

    // Without this check the "not yours" cases below could pass just because their-verb was never
    // there.
    ASSERT_TRUE (othersListed (o, "their-verb"));
    const auto theirs = o.service.url ("/api/plugins/their-verb/invites");
    const auto unknown = o.service.url ("/api/plugins/p_nothing/invites");
    struct Case { const char* what; std::string url; juce::String token, body; const char* method; int status; };
    // The requests for other plug-ins carry usable addresses, so their 404 comes from the plug-in
    // and not from the value. "@kim" was accepted above, while "kim" and "@" are refused. The long
    // address is well formed apart from its length: 120 letters plus the 10 characters of
    // "@x.example" make 130.
    const Case cases[] {
        { "no token", o.at ("/invites"), {}, {}, "GET", 401 },
        { "unknown plug-in", unknown, o.token, {}, "GET", 404 },
        { "not yours", theirs, o.token, {}, "GET", 404 },
        { "add to one not yours", theirs, o.token, R"({"who":"b@x.example"})", "POST", 404 },
        { "remove from one not yours", o.service.url ("/api/plugins/their-verb/invites?email=b%40x.example"), o.token, {}, "DELETE", 404 },
        { "no one", o.at ("/invites"), o.token, R"({"who":"  "})", "POST", 400 },
        { "not an address", o.at ("/invites"), o.token, R"({"who":"kim"})", "POST", 400 },
        { "no dot in the domain", o.at ("/invites"), o.token, R"({"who":"a@b"})", "POST", 400 },
        { "markup", o.at ("/invites"), o.token, R"({"who":"<b>@x.example"})", "POST", 400 },
        { "a bare at sign", o.at ("/invites"), o.token, R"({"who":"@"})", "POST", 400 },
        { "too long", o.at ("/invites"), o.token, "{\"who\":\"" + juce::String::repeatedString ("a", 120) + "@x.example\"}", "POST", 400 },
        { "not a text", o.at ("/invites"), o.token, R"({"who":7})", "POST", 400 },
        { "not json", o.at ("/invites"), o.token, "who=a@x.example", "POST", 400 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (c.url, c.token, c.body, c.method).status, c.status) << c.what;
}

// One plug-in goes through all the changes, and the sync is read again after them, because an
// entry fetched earlier does not follow later changes.
TEST (SharingRoutes, VisibilityCopiesAndDemoReachTheNextSync)
{
    Own o;
    ASSERT_EQ (call (o.at(), o.token, R"({"visibility":"link"})", "PATCH").status, 200);
    auto entry = o.synced();
    EXPECT_EQ (entry["visibility"].toString(), "link");
    // The link is built from the service's own address and the plug-in's id, so it differs with
    // each service started.
    EXPECT_EQ (entry["sharing"]["shareLink"].toString(), juce::String (o.service.url ("/l/" + o.id.toStdString())));
    ASSERT_EQ (call (o.at(), o.token, R"({"remix":"copy"})", "PATCH").status, 200);
    ASSERT_EQ (call (o.at(), o.token, R"({"demo":{"first":"drums","sounds":["drums"]}})", "PATCH").status, 200);
    entry = o.synced();
    // The two sides use different words for copies: a PATCH of remix "copy" reads back as license
    // "remix", and "none" reads back as "use" further down.
    EXPECT_EQ (entry["license"].toString(), "remix");
    EXPECT_EQ (entry["demo"]["sounds"].size(), 1);
    // Two fields travel in one PATCH, and the checks below show that both took effect.
    ASSERT_EQ (call (o.at(), o.token, R"({"visibility":"private","remix":"none"})", "PATCH").status, 200);
    entry = o.synced();
    EXPECT_EQ (entry["visibility"].toString(), "private");
    EXPECT_EQ (entry["license"].toString(), "use");
    // A missing entry would have no such property either. The visibility and license checks before
    // it show that the entry was found.
    EXPECT_FALSE (entry.hasProperty ("sharing")) << "the link goes with the link";

    struct Case { const char* what; std::string url; juce::String body; int status; };
    // The entries for unknown and other people's plug-ins hold values that are accepted elsewhere,
    // so ownership decides them. The long demo repeats "a" with a comma 16 times and adds one
    // more, which makes 17 sounds.
    const Case cases[] {
        { "unknown plug-in", o.service.url ("/api/plugins/p_nothing"), R"({"visibility":"link"})", 404 },
        { "not yours", o.service.url ("/api/plugins/their-verb"), R"({"visibility":"private"})", 404 },
        { "not yours, copies", o.service.url ("/api/plugins/their-verb"), R"({"remix":"copy"})", 404 },
        { "a bad visibility", o.at(), R"({"visibility":"everyone"})", 400 },
        { "visibility not a text", o.at(), R"({"visibility":1})", 400 },
        { "a bad copies value", o.at(), R"({"remix":"yes"})", 400 },
        { "a demo without sounds", o.at(), R"({"demo":{"first":"drums","sounds":[]}})", 400 },
        { "a demo of 17 sounds", o.at(), "{\"demo\":{\"first\":\"a\",\"sounds\":[" + juce::String::repeatedString ("\"a\",", 16) + "\"a\"]}}", 400 },
        { "a sound that is not a text", o.at(), R"({"demo":{"first":"a","sounds":[{"name":"a"}]}})", 400 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (c.url, o.token, c.body, "PATCH").status, c.status) << c.what;
    // The plug-in was private before the loop, and the refused requests tried "everyone" and 1 on
    // it, so this one read shows that neither got through.
    EXPECT_EQ (o.synced()["visibility"].toString(), "private") << "a refused change changes nothing";
}

// Resubmitting works from changes_requested and declined, withdrawing from submitted; the other
// states tried here answer 409. Each call moves the state on, so the expectations hold only in
// this order.
TEST (SharingRoutes, AReviewIsResubmittedAndWithdrawnOnlyFromItsStates)
{
    Own o;
    // Both helpers send a new request at each call and keep just the status. They capture by
    // reference and so act on the one plug-in in o.
    const auto resubmit = [&] { return call (o.at ("/submission/resubmit"), o.token, "{}", "POST").status; };
    const auto withdraw = [&] { return call (o.at ("/submission"), o.token, {}, "DELETE").status; };
    EXPECT_EQ (resubmit(), 409) << "nothing asked for changes";
    EXPECT_EQ (withdraw(), 409) << "nothing is in review";
    // Sets the listing state directly at the service, as no request in this test leads to it.
    o.service.setListing (o.id.toStdString(), "changes_requested", "Too loud.");
    EXPECT_EQ (resubmit(), 200);
    EXPECT_EQ (o.synced()["listing"]["state"].toString(), "submitted");
    EXPECT_EQ (resubmit(), 409) << "already in review";
    EXPECT_EQ (withdraw(), 200);
    EXPECT_EQ (o.synced()["listing"]["state"].toString(), "withdrawn");
    // The first withdrawal left the state at withdrawn, so there is nothing in review to take
    // back.
    EXPECT_EQ (withdraw(), 409);
    o.service.setListing (o.id.toStdString(), "declined");
    EXPECT_EQ (resubmit(), 200) << "a declined review may go again";

    // Neither id answers 409, which an own plug-in outside a review would get: the plug-in is
    // looked up before its state counts.
    for (const auto* other : { "p_nothing", "their-verb" })
    {
        const auto base = o.service.url ("/api/plugins/" + std::string (other) + "/submission");
        EXPECT_EQ (call (base + "/resubmit", o.token, "{}", "POST").status, 404) << other;
        EXPECT_EQ (call (base, o.token, {}, "DELETE").status, 404) << other;
    }
    // The plug-in is in review again after the last resubmit, so with a token this request would
    // be in order. Only the missing token refuses it.
    EXPECT_EQ (call (o.at ("/submission"), {}, {}, "DELETE").status, 401);
}
