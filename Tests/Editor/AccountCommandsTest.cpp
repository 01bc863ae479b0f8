// The page's account commands as the window's command table runs them.
#include "Account/AccountTestKit.h"
#include "Editor/AccountCommands.h"
#include "Editor/AppLinks.h"
#include "Editor/Bridge.h"

using namespace AccountTestKit;

namespace
{
class AccountCommandsTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        context = std::make_unique<AccountCommands::Context> (AccountCommands::Context {
            *container, [this] { ++pushes; }, [this] (int) { ++syncs; }, [this] { return windowOpen; } });
    }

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
    std::unique_ptr<AccountCommands::Context> context;
};
}

TEST_F (AccountCommandsTest, SetSettingWritesWhatThePageMayChangeAndRefusesTheRest)
{
    EXPECT_TRUE (run ("setSetting", { "look", "dark" }).value.isVoid());
    EXPECT_EQ (readSetting ("look", ""), "dark");
    EXPECT_EQ (pushes, 1);

    for (const auto& refused : { juce::Array<juce::var> { "marketplace", "https://elsewhere.example" },
                                 juce::Array<juce::var> { "usage", "sometimes" }, juce::Array<juce::var> { "colour", "red" } })
    {
        const auto answer = run ("setSetting", refused);
        EXPECT_EQ (juce::JSON::toString (answer.value, true), R"({"ok": false, "error": "not allowed"})") << refused[0].toString();
    }
    EXPECT_EQ (readSetting ("usage", "unset"), "unset");
    EXPECT_EQ (marketplaceBase(), juce::String (service.baseUrl()));

    EXPECT_TRUE (run ("setSetting", { "look" }).value.isVoid());
    EXPECT_EQ (readSetting ("look", ""), "dark");
    EXPECT_EQ (pushes, 2);
}

TEST_F (AccountCommandsTest, SignInThroughTheCommandsRefreshesTheListsAndTheState)
{
    juce::String opened;
    container->deviceSignIn().openBrowser = [&] (const juce::String& url) { opened = url; };
    const auto started = run ("authStart");
    ASSERT_TRUE ((bool) started["ok"]);
    EXPECT_EQ (opened, started["url"].toString());
    EXPECT_EQ (run ("authPoll")["status"].toString(), "pending");
    EXPECT_EQ (pushes, 0);

    ASSERT_TRUE (service.approve (started["user_code"].toString().toStdString()));
    EXPECT_EQ (run ("authPoll")["status"].toString(), "approved");
    EXPECT_EQ (pushes, 1);
    EXPECT_EQ (syncs, 1);
    EXPECT_TRUE (waitFor ([&] { return countUnder ("/api/library") == 1 && countUnder ("/api/plugins") == 1; }));

    EXPECT_TRUE ((bool) run ("libraryList")["ok"]);
    EXPECT_TRUE ((bool) run ("marketList")["ok"]);
    EXPECT_TRUE ((bool) run ("notifications", { 0, 30 })["ok"]);
    EXPECT_TRUE ((bool) run ("siteApi", { "GET", "/api/billing", "" })["ok"]);
    EXPECT_EQ (syncs, 2);
}

TEST_F (AccountCommandsTest, CancelEndsTheSignInAndAClosedWindowHearsNothing)
{
    container->deviceSignIn().openBrowser = [] (const juce::String&) {};
    ASSERT_TRUE ((bool) run ("authStart")["ok"]);
    EXPECT_TRUE (run ("authCancel").value.isVoid());
    EXPECT_EQ (container->deviceSignIn().userCode(), "");
    EXPECT_EQ (run ("authPoll")["status"].toString(), "expired");

    windowOpen = false;
    bool heard = false;
    (*AccountCommands::find ("marketList")) (*context, {}, [&] (const juce::var&) { heard = true; });
    waitFor ([&] { return countUnder ("/api/plugins") == 1; });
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
    bridge.reset();
    waitFor ([&] { return countUnder ("/api/library") > before; });
    waitFor ([] { return false; }, 200);
    EXPECT_FALSE (heard);
    AppLinks::requestSync = nullptr;
}
