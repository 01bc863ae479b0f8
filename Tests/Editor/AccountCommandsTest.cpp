// The page's account commands as the window's command table runs them.
#include "Editor/EditorTestKit.h"
#include "Editor/AccountCommands.h"
#include "Editor/AppLinks.h"
#include "Editor/Bridge.h"
#include "Foundation/Account.h"
#include "Foundation/SignIn.h"
#include "Platform/Clipboard.h"

using namespace AccountTestKit;

namespace
{
// Runs page commands against a local service and checks the answer, the requests the service
// received and how often the state was pushed or a sync asked for. SetUp builds a context whose
// callbacks only count, and run finds a command by name, calls it and waits for its answer. One
// test sends commands through a Bridge instead, with a sink that records events. Some work goes on
// after an answer, so those checks wait for a request or a counter rather than read it at once.
// The colour test needs none of this and calls the parser directly.
class AccountCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    void SetUp() override
    {
        // The base has to run first: container and session are dereferenced in the next statement.
        ServiceTest::SetUp();
        context = std::make_unique<AccountCommands::Context> (AccountCommands::Context {
            *container, *session, [this] { ++pushes; }, [this] (int) { ++syncs; }, [this] { return windowOpen; } });
    }

    // Waits because an answer may come after the handler returns. An unknown name fails the first
    // check, then waits in vain for a reply.
    Answer run (const juce::String& command, const juce::Array<juce::var>& args = {})
    {
        const auto* handler = AccountCommands::find (command);
        EXPECT_NE (handler, nullptr) << command;
        Answer answer;
        if (handler != nullptr)
            (*handler) (*context, args, answer.reply());
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; })) << command;
        return answer;
    }

    int pushes = 0, syncs = 0;
    bool windowOpen = true;
    // Declared last, so it is destroyed before the counters its callbacks use.
    std::unique_ptr<AccountCommands::Context> context;
};
}

TEST_F (AccountCommandsTest, SetSettingWritesWhatThePageMayChangeAndRefusesTheRest)
{
    EXPECT_TRUE (run ("setSetting", { "look", "dark" }).value.isVoid());
    EXPECT_EQ (readSetting ("look", ""), "dark");
    EXPECT_EQ (pushes, 1);

    // The three refusals get the same text, compared as one-line JSON, so the order of the
    // properties counts too. The checks after the loop show that nothing was stored.
    for (const auto& refused : { juce::Array<juce::var> { "marketplace", "https://elsewhere.example" },
                                 juce::Array<juce::var> { "usage", "sometimes" }, juce::Array<juce::var> { "colour", "red" } })
    {
        const auto answer = run ("setSetting", refused);
        EXPECT_EQ (juce::JSON::toString (answer.value, true), R"({"ok": false, "error": "not allowed"})") << refused[0].toString();
    }
    EXPECT_EQ (readSetting ("usage", "unset"), "unset");
    EXPECT_EQ (marketplaceBase(), juce::String (service.baseUrl()));

    // A call without a value changes nothing but is still answered: one more push is expected
    // across the three refusals and this call.
    EXPECT_TRUE (run ("setSetting", { "look" }).value.isVoid());
    EXPECT_EQ (readSetting ("look", ""), "dark");
    EXPECT_EQ (pushes, 2);
}

TEST_F (AccountCommandsTest, SignInThroughTheCommandsRefreshesTheListsAndTheState)
{
    juce::String opened;
    session->deviceSignIn().openBrowser = [&] (const juce::String& url) { opened = url; };
    const auto started = run ("authStart");
    ASSERT_TRUE ((bool) started["ok"]);
    EXPECT_EQ (opened, started["url"].toString());
    EXPECT_EQ (run ("authPoll")["status"].toString(), "pending");
    EXPECT_EQ (pushes, 0);

    ASSERT_TRUE (service.approve (started["user_code"].toString().toStdString()));
    EXPECT_EQ (run ("authPoll")["status"].toString(), "approved");
    EXPECT_EQ (pushes, 1);
    EXPECT_EQ (syncs, 1);
    // Approval fetches both lists in the background. The counts are checked before the list
    // commands below, which send requests to the same paths.
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/library") == 1 && countUnder ("/api/plugins") == 1; }));

    EXPECT_TRUE ((bool) run ("libraryList")["ok"]);
    EXPECT_TRUE ((bool) run ("marketList")["ok"]);
    EXPECT_TRUE ((bool) run ("notifications", { 0, 30 })["ok"]);
    EXPECT_TRUE ((bool) run ("siteApi", { "GET", "/api/billing", "" })["ok"]);
    // One sync came from the approval; the four commands above add just one more.
    EXPECT_EQ (syncs, 2);
}

TEST_F (AccountCommandsTest, CancelEndsTheSignInAndAClosedWindowHearsNothing)
{
    session->deviceSignIn().openBrowser = [] (const juce::String&) {};
    ASSERT_TRUE ((bool) run ("authStart")["ok"]);
    EXPECT_TRUE (run ("authCancel").value.isVoid());
    EXPECT_EQ (session->deviceSignIn().userCode(), "");
    EXPECT_EQ (run ("authPoll")["status"].toString(), "expired");

    windowOpen = false;
    bool heard = false;
    (*AccountCommands::find ("marketList")) (*context, {}, [&] (const juce::var&) { heard = true; });
    waitFor ([&] { return countUnder ("/api/plugins") == 1; });
    // The condition is never true, so this uses up 200 ms, time in which a late answer would show.
    waitFor ([] { return false; }, 200);
    EXPECT_FALSE (heard);
    EXPECT_EQ (AccountCommands::find ("noSuchCommand"), nullptr);
}

TEST_F (AccountCommandsTest, TheWindowsBridgeRunsThemAndDropsAnswersOnceItIsGone)
{
    struct Sink : Bridge::Sink
    {
        juce::StringArray events;
        void emitEvent (const juce::String& name, const juce::var&) override { events.add (name); }
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;
    int asked = 0;
    // A shared hook that captures a local, so it is cleared at the end of the test.
    AppLinks::requestSync = [&asked] (int) { ++asked; };
    auto bridge = std::make_unique<Bridge> (sink, *container);
    const auto call = [&] (const juce::String& name, const juce::Array<juce::var>& args) {
        Answer answer;
        bridge->handleNative (name, args, [reply = answer.reply()] (juce::var v) { reply (v); });
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; })) << name;
        return answer;
    };

    EXPECT_TRUE (call ("setSetting", { "look", "dark" }).value.isVoid());
    EXPECT_EQ (readSetting ("look", ""), "dark");
    EXPECT_EQ (sink.events, juce::StringArray ({ "state" }));

    signIn();
    EXPECT_TRUE ((bool) call ("marketList", {})["ok"]);
    EXPECT_TRUE ((bool) call ("siteApi", { "GET", "/api/billing", "" })["ok"]);
    EXPECT_EQ (asked, 1);

    bool heard = false;
    const auto before = countUnder ("/api/library");
    bridge->handleNative ("libraryList", {}, [&heard] (juce::var) { heard = true; });
    // Destroyed right after the call, so that the answer has no bridge to come back through. The
    // wait compares with the earlier count to notice this new request.
    bridge.reset();
    waitFor ([&] { return countUnder ("/api/library") > before; });
    waitFor ([] { return false; }, 200);
    EXPECT_FALSE (heard);
    AppLinks::requestSync = nullptr;
}

TEST (AccountCommandsColour, PaperColoursFromThePagesCss)
{
    // Zero stands for refused. Short hex doubles its digits and alpha is dropped: #abcd gives
    // ffaabbcc. Percentages scale to 255 and round, so 50% is 127.5 and becomes 80 in hex, and 300
    // is cut to 255. A negative number or a missing bracket is refused, while an empty part
    // between commas is skipped.
    const struct { const char* text; juce::uint32 argb; } cases[] = {
        { "#abc", 0xffaabbcc },      { "#abcd", 0xffaabbcc },   { "#11223344", 0xff112233 },
        { " #A0B1C2 ", 0xffa0b1c2 }, { "#12345", 0 },           { "#ggg", 0 },
        { "RGB(10%, 50%, 100%)", 0xff1a80ff }, { "rgba(300 -1 2 / 0.5)", 0 }, { "rgba(300 1 2 / 0.5)", 0xffff0102 },
        { "rgb(1 2)", 0 },           { "rgb(1,2,3", 0 },        { "rgb(1,,2,3)", 0xff010203 },
        { "rgb(1.2.3,2,3)", 0 },     { "red", 0 },              { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AccountCommands::parseColour (c.text).getARGB(), c.argb) << c.text;
}

TEST_F (AccountCommandsTest, PaperAndClipboard)
{
    juce::Array<juce::Colour> papers;
    context->setPaper = [&] (juce::Colour c) { papers.add (c); };
    EXPECT_TRUE (run ("setPaper", { "#102030" }).value.isVoid());
    // Text that is no colour still reaches setPaper, as the default transparent colour.
    EXPECT_TRUE (run ("setPaper", { "no colour" }).value.isVoid());
    EXPECT_EQ (papers, juce::Array<juce::Colour> ({ juce::Colour (0xff102030), juce::Colour() }));

    Platform::useOwnClipboard();
    Platform::copyTextToClipboard ("before");
    EXPECT_TRUE (run ("copyText").value.isVoid());
    EXPECT_EQ (Platform::textFromClipboard(), "before");
    EXPECT_TRUE (run ("copyText", { juce::String::repeatedString ("x", 2500) }).value.isVoid());
    EXPECT_EQ (Platform::textFromClipboard(), juce::String::repeatedString ("x", 2000));

    // A pasted link is downloaded with no token, even when it points at the service.
    signIn();
    const auto sha = juce::String::repeatedString ("ab", 32);
    Platform::copyTextToClipboard (juce::String (service.url ("/p/")) + sha);
    EXPECT_TRUE (run ("pasteLink").value.isVoid());
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/p/") == 1; }));
    EXPECT_FALSE (service.last ("/p/" + sha.toStdString()).hasHeader ("Authorization"));
}

TEST_F (AccountCommandsTest, MarketplaceDownloadsCarryTheTokenAndOneRunsAtATime)
{
    signIn();
    const auto sha = juce::String::repeatedString ("cd", 32);
    // The id is 64 lower-case hex digits; 63 digits or capitals are refused before a request is
    // sent.
    EXPECT_FALSE ((bool) run ("marketDownload", { sha.substring (1) }).value);
    EXPECT_FALSE ((bool) run ("marketDownload", { sha.toUpperCase() }).value);
    EXPECT_TRUE (run ("marketInstall", { "nope" }).value.isVoid());
    EXPECT_EQ (countUnder ("/p/"), 0u);

    // Holds the answer back until releaseStalls below, so the second call meets a download that is
    // still running. The 404 then makes that download fail.
    service.on ("GET", "/p/.*", [this] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (20000);
        res.status = 404;
    });
    EXPECT_TRUE ((bool) run ("marketDownload", { sha }).value);
    EXPECT_FALSE ((bool) run ("marketDownload", { sha }).value) << "a second download while one runs";
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/p/") == 1; }));
    EXPECT_TRUE (service.last ("/p/" + sha.toStdString()).header ("Authorization").rfind ("Bearer orvek_", 0) == 0);
    // Read while the download is still held, so the push at its end is the one counted.
    const int pushesBefore = pushes;
    service.releaseStalls();
    EXPECT_TRUE (waitFor ([&] { return ! container->links().isDownloading(); }));
    // The page waits for the library in the state: the download's end pushes it, failed or not.
    EXPECT_TRUE (waitFor ([&] { return pushes == pushesBefore + 1; }));

    EXPECT_TRUE (run ("marketInstall", { sha }).value.isVoid());
    // isDownloading is also false before a download starts, so the request count has to be part of
    // the same condition.
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/p/") == 2 && ! container->links().isDownloading() && pushes == pushesBefore + 2; }));
}

TEST_F (AccountCommandsTest, OpenLinkLendsTheTokenOnlyToTheService)
{
    signIn();
    LocalService::Server elsewhere;
    const auto path = "/p/" + juce::String::repeatedString ("ef", 32).toStdString();
    // The spaces and the line break are there to be trimmed: the request still arrives at the
    // exact path.
    const auto ours = run ("openLink", { "  " + juce::String (service.url (path)) + "\n", true });
    EXPECT_FALSE ((bool) ours["ok"]);
    EXPECT_TRUE (ours.value.getDynamicObject()->hasProperty ("name"));
    ASSERT_EQ (service.requestsUnder (path).size(), 1u);
    EXPECT_TRUE (service.last (path).header ("Authorization").rfind ("Bearer orvek_", 0) == 0);

    // Another host gets neither the token nor a request.
    const auto theirs = run ("openLink", { juce::String (elsewhere.url (path)) });
    EXPECT_TRUE (theirs["error"].toString().startsWith ("This app only opens plugin links from ")) << theirs["error"].toString();
    const auto looked = run ("resolveLink", { juce::String (elsewhere.url (path)), "incoming" });
    EXPECT_EQ (looked["error"].toString(), theirs["error"].toString());
    EXPECT_EQ ((int) looked["status"], 0);
    EXPECT_TRUE (elsewhere.requests().empty());
}

TEST_F (AccountCommandsTest, SignOutForgetsTheSignInAndPushesTheState)
{
    // Both forms drop the token and the waiting sign-in; only remove also forgets the account and
    // leaves a reason. authStart is run while signed in so that there is a waiting one to end.
    for (const bool remove : { false, true })
    {
        signIn();
        session->deviceSignIn().openBrowser = [] (const juce::String&) {};
        ASSERT_TRUE ((bool) run ("authStart")["ok"]);
        const int pushesBefore = pushes;
        EXPECT_TRUE (run ("signOut", { remove ? "remove" : "" }).value.isVoid());
        EXPECT_EQ (pushes, pushesBefore + 1);
        EXPECT_TRUE (Account::readAuth().token.isEmpty());
        EXPECT_FALSE (session->deviceSignIn().isWaiting());
        EXPECT_EQ (session->deviceSignIn().userCode(), "");
        EXPECT_EQ (Account::signedOutReason(), remove ? "removed" : "");
        EXPECT_EQ (Account::hasAccount(), ! remove);
        EXPECT_EQ (run ("authPoll")["status"].toString(), "expired");
    }
}

TEST_F (AccountCommandsTest, ARefusedTokenSignsOutAndTheWindowHearsOfIt)
{
    signIn();
    // The app still holds its token here; it learns of the refusal from the next request, and that
    // command is still answered.
    service.revokeTokens();
    const auto answer = run ("marketList");
    EXPECT_EQ (answer["error"].toString(), "You were signed out (the key was revoked). Sign in again from the account page.");
    EXPECT_FALSE (Bridge::isSignedIn());
    EXPECT_EQ (Account::signedOutReason(), "refused");
    EXPECT_EQ (pushes, 0);   // the window pushes it, moved by the account core's account-event counter
}
