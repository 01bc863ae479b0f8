// Device sign-in against the local service: start, the connect page, approval and its record.
#include "AccountTestKit.h"
#include "Account/DeviceSignIn.h"

using namespace AccountTestKit;

namespace
{
// Runs the device sign-in from the first request to the stored account. start() fetches a device
// code and a user code and opens the connect page; poll() then asks for the outcome until
// approval, denial or cancelling ends the sign-in. The session's deviceSignIn() holds the waiting
// state and the user code in between, and an approval writes the account record the tests read
// back through Account. A start must have succeeded before a poll has anything to ask. Scripted
// answers replace the local service's own where a test needs a malformed or failing one.
juce::var json (const juce::String& text) { return juce::JSON::parse (text); }

class DeviceSignInTest : public ServiceTest
{
protected:
    // Replaces the browser hook after the base has made the session, so no real browser opens and
    // the addresses can be compared.
    void SetUp() override
    {
        ServiceTest::SetUp();
        session->deviceSignIn().openBrowser = [this] (const juce::String& url) { opened.add (url); };
    }

    Answer start() { return ask ([&] (auto r) { session->authStart (r); }); }
    // Reduces the answer to its status word; an answer without one gives an empty string.
    juce::String poll() { return ask ([&] (auto r) { session->authPoll (r); })["status"].toString(); }

    juce::StringArray opened;
};
}

TEST (DeviceSignInLabel, KeepsOnlyThePlainCharactersAndCutsToSixty)
{
    // Characters outside the kept set vanish without a replacement: the accented letter and # go,
    // so the third name ends as "caf1 box".
    const struct { const char* name; const char* label; } cases[] = {
        { "studio-pc", "orvek on studio-pc" },
        { "Jo's mac.local", "orvek on Jo's mac.local" },
        { "caf\xc3\xa9#1 box", "orvek on caf1 box" },
        { "a\"b\\c<d>", "orvek on abcd" },
    };
    // The names are UTF-8 bytes, so they are decoded explicitly before the label is made.
    for (const auto& c : cases)
        EXPECT_EQ (DeviceSignIn::signInLabel (juce::String::fromUTF8 (c.name)), c.label) << c.name;

    // The limit counts the whole label: "orvek on " takes 9 characters, which leaves 51 of the
    // 100.
    const auto cut = DeviceSignIn::signInLabel (juce::String::repeatedString ("x", 100));
    EXPECT_EQ (cut.length(), 60);
    EXPECT_TRUE (cut.startsWith ("orvek on xxx"));
}

TEST_F (DeviceSignInTest, ApprovedOnTheConnectPageSignsInAndTheTokenWorksOnLaterRequests)
{
    const auto started = start();
    ASSERT_TRUE ((bool) started["ok"]) << juce::JSON::toString (started.value);
    const auto code = started["user_code"].toString();
    EXPECT_EQ (code.length(), 9);
    EXPECT_EQ (started["url"].toString(), base() + "/connect?code=" + code);
    EXPECT_EQ (opened, juce::StringArray (started["url"].toString()));
    EXPECT_EQ (session->deviceSignIn().userCode(), code);

    // The label and no token went to the service.
    const auto sent = service.last ("/api/device/start");
    EXPECT_TRUE (json (sent.body)["label"].toString().startsWith ("orvek on "));
    // Nobody is signed in yet, so there is no token that could go along.
    EXPECT_FALSE (sent.hasHeader ("Authorization"));
    EXPECT_EQ (sent.header ("Content-Type"), "application/json");

    EXPECT_EQ (poll(), "pending");
    EXPECT_TRUE (session->deviceSignIn().isWaiting());

    // The page the browser opens shows the code and approves it.
    const auto page = Net::request ("GET", started["url"].toString(), {}, {}, 5000, 1 << 16, 0, nullptr);
    // The test plays the person's part here, with plain requests outside the session.
    EXPECT_EQ (page.status, 200);
    EXPECT_TRUE (page.bodyText().contains (code));
    EXPECT_TRUE (page.bodyText().contains ("Approve"));
    // This changes the state at the service alone; the session learns of it with its next poll.
    const auto approved = Net::request ("POST", base() + "/connect/approve?code=" + code, {}, {}, 5000, 1 << 16, 0, nullptr);
    EXPECT_EQ (approved.status, 200);

    EXPECT_EQ (poll(), "approved");
    EXPECT_FALSE (session->deviceSignIn().isWaiting());
    // Position 1 is right after the opening brace, so device_code is the first member of the body.
    EXPECT_EQ (service.last ("/api/device/poll").body.find ("\"device_code\""), 1u);

    const auto person = service.person();
    EXPECT_EQ (Account::currentId(), juce::String (person.id));
    const auto auth = Account::readAuth();
    EXPECT_FALSE (auth.pending);
    EXPECT_EQ (auth.handle, juce::String (person.handle));
    EXPECT_EQ (auth.name, juce::String (person.displayName));
    // Asks the service itself whether it accepts the stored token, rather than comparing text.
    EXPECT_TRUE (service.honours (auth.token.toStdString()));
    const auto file = Account::folder().getChildFile ("auth.json");
    // The file holds the token, so its mode gives read and write to the owner and nothing to
    // others.
    EXPECT_EQ (modeOf (file), 0600);
    EXPECT_FALSE (Account::pendingAuthFile().exists());
    EXPECT_FALSE (file.loadFileAsString().isEmpty());

    // The sign-in is over: a further poll asks nothing.
    const auto polls = countUnder ("/api/device/poll");
    EXPECT_EQ (poll(), "expired");
    EXPECT_EQ (countUnder ("/api/device/poll"), polls);

    // The token works on the service's later routes.
    const auto library = ask ([&] (auto r) { session->fetchLibrary (r); });
    EXPECT_TRUE ((bool) library["ok"]) << library["error"].toString();
}

TEST_F (DeviceSignInTest, StartRefusalsLeaveNothingWaiting)
{
    // A start is accepted with status 200 exactly, a device code that is a string of sufficient
    // length, and a user code of 9 characters. The first row's device code has 19 characters,
    // while the other well-formed ones have 21. A 201 is refused even with a good body, and 429
    // has its own wording.
    const struct { int status; const char* body; const char* error; } cases[] = {
        { 200, R"({"device_code":"abcdefghijklmnopqrs","user_code":"ABCD-EFGH"})", "The server did not accept the request" },  // 19
        { 200, R"({"device_code":"abcdefghijklmnopqrstu","user_code":"ABCD-EFG"})", "The server did not accept the request" },
        { 200, R"({"device_code":"abcdefghijklmnopqrstu","user_code":"ABCD-EFGHI"})", "The server did not accept the request" },
        { 200, R"({"device_code":12345678901234567890123,"user_code":"ABCD-EFGH"})", "The server did not accept the request" },
        { 200, "not json", "The server did not accept the request" },
        { 201, R"({"device_code":"abcdefghijklmnopqrstu","user_code":"ABCD-EFGH"})", "The server did not accept the request" },
        { 429, R"({"error":"rate_limited"})", "too many attempts, wait a bit" },
    };
    for (const auto& c : cases)
    {
        service.answer ("POST", "/api/device/start", c.status, c.body);
        const auto answer = start();
        EXPECT_FALSE ((bool) answer["ok"]) << c.body;
        EXPECT_EQ (answer["error"].toString(), c.error) << c.body;
        EXPECT_FALSE (session->deviceSignIn().isWaiting()) << c.body;
    }
    // Checked after all the cases: a refused start must not send the person to a connect page.
    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (DeviceSignInTest, AnUnreachableOrUnsafeServiceIsNamed)
{
    // The server takes a port and gives it up at the end of the block, so the address is well
    // formed but nothing listens there.
    int closedPort = 0;
    {
        LocalService::Server gone;
        closedPort = gone.port();
    }
    writeSetting ("marketplace", "http://127.0.0.1:" + juce::String (closedPort));
    EXPECT_EQ (start()["error"].toString(), "could not reach 127.0.0.1:" + juce::String (closedPort));

    // Only a loopback address may be plain http; the setting refuses any other, and the built-in
    // address stands in, so the check is made on the address itself.
    writeSetting ("marketplace", "");
    const auto before = service.requests().size();
    // If the built-in address is acceptable, start() is not called at all, so the test does not
    // contact it.
    if (! isAcceptableServerUrl (marketplaceBase()))
        EXPECT_EQ (start()["error"].toString(), "Sign-in needs an https marketplace address");
    EXPECT_EQ (service.requests().size(), before);
}

TEST_F (DeviceSignInTest, PollOutcomesKeepOrEndTheSignIn)
{
    ASSERT_TRUE ((bool) start()["ok"]);

    // The HTTP status outranks the body: "approved" in a 503 is still an error. Five failures in a
    // row do not end the sign-in, so a passing outage costs the person nothing.
    service.answer ("POST", "/api/device/poll", 503, R"({"status":"approved"})");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (poll(), "error");
    EXPECT_TRUE (session->deviceSignIn().isWaiting());

    service.answer ("POST", "/api/device/poll", 429, R"({"status":"slow_down"})");
    EXPECT_EQ (poll(), "slow_down");
    // With no status word in the body the caller gets an empty one, and the sign-in goes on
    // waiting.
    service.answer ("POST", "/api/device/poll", 429, "{}");
    EXPECT_EQ (poll(), "");
    EXPECT_TRUE (session->deviceSignIn().isWaiting());

    // A denial is final, unlike the answers above: the waiting ends and no token is stored.
    service.answer ("POST", "/api/device/poll", 200, R"({"status":"denied"})");
    EXPECT_EQ (poll(), "denied");
    EXPECT_FALSE (session->deviceSignIn().isWaiting());
    EXPECT_EQ (Account::readAuth().token, "");
}

TEST_F (DeviceSignInTest, ATokenOfTheWrongFormIsAnErrorAndStoresNothing)
{
    ASSERT_TRUE ((bool) start()["ok"]);
    const auto person = service.person();
    // In turn: another prefix, a space inside, 206 characters in total, and empty. The account id
    // in the body is a real one, so the token is the one thing wrong.
    for (const auto& token : juce::StringArray { "bearer_abc", "orvek_has space", "orvek_" + juce::String::repeatedString ("a", 200), "" })
    {
        const auto body = jsonObject ({ { "status", "approved" }, { "token", token },
                                        { "user", jsonObject ({ { "handle", "h" }, { "display_name", "n" } }) },
                                        { "account", juce::String (person.id) } });
        service.answer ("POST", "/api/device/poll", 200, juce::JSON::toString (body).toStdString());
        EXPECT_EQ (poll(), "error") << token;
        // The sign-in survives a bad token, which is why the loop can poll again without a new
        // start.
        EXPECT_TRUE (session->deviceSignIn().isWaiting());
    }
    EXPECT_EQ (Account::readAuth().token, "");
    EXPECT_FALSE (Account::hasAccount());
}

TEST_F (DeviceSignInTest, ALateApprovalAfterCancelIsExpiredAndStoresNothing)
{
    ASSERT_TRUE ((bool) start()["ok"]);
    ASSERT_TRUE (service.approve (service.lastUserCode()));

    Answer late;
    // The code is already approved at the service, so the answer on its way carries an approval.
    // Cancelling before it is handled must win, yet the caller still gets an answer, "expired",
    // and is not left waiting.
    session->authPoll (late.reply());
    session->authCancel();  // before the approval arrives
    ASSERT_TRUE (waitFor ([&] { return late.arrived; }));
    EXPECT_EQ (late["status"].toString(), "expired");
    EXPECT_EQ (Account::readAuth().token, "");
    EXPECT_FALSE (Account::hasAccount());
    EXPECT_EQ (session->deviceSignIn().userCode(), "");
}

TEST_F (DeviceSignInTest, AnApprovalWithoutAnAccountIdIsKeptAsPendingAndPrivate)
{
    ASSERT_TRUE ((bool) start()["ok"]);
    service.answer ("POST", "/api/device/poll", 200,
                    R"({"status":"approved","token":"orvek_abc123","user":{"handle":"h","display_name":"n"},"account":"NOT-AN-ID"})");
    // The approval still counts for the caller. Without a valid account id the token has no
    // account to belong to, so it goes to the pending file, with the same owner-only mode as
    // auth.json.
    EXPECT_EQ (poll(), "approved");
    EXPECT_FALSE (Account::hasAccount());
    const auto auth = Account::readAuth();
    EXPECT_TRUE (auth.pending);
    EXPECT_EQ (auth.token, "orvek_abc123");
    EXPECT_EQ (modeOf (Account::pendingAuthFile()), 0600);
}

TEST_F (DeviceSignInTest, CodesFromTheServiceStayDataInTheBodyAndTheAddress)
{
    // A device code with quote and backslash is one JSON string; a user code with URL characters is
    // escaped in the address the browser opens.
    const juce::String deviceCode = R"(abc"def\ghi","x":"jklmnopqrstu)";
    service.answer ("POST", "/api/device/start", 200,
                    juce::JSON::toString (jsonObject ({ { "device_code", deviceCode }, { "user_code", "A&B C$(x)" } })).toStdString());
    const auto started = start();
    ASSERT_TRUE ((bool) started["ok"]);
    EXPECT_EQ (started["user_code"].toString(), "A&B C$(x)");
    // Unescaped, the & would end the code parameter after "A".
    EXPECT_EQ (started["url"].toString(), base() + "/connect?code=A%26B%20C%24%28x%29");

    service.answer ("POST", "/api/device/poll", 200, R"({"status":"pending"})");
    EXPECT_EQ (poll(), "pending");
    const auto body = json (juce::String (service.last ("/api/device/poll").body));
    EXPECT_EQ (body["device_code"].toString(), deviceCode);
    // The device code contains text that looks like a further member "x". One member in the parsed
    // body shows that it stayed inside the string.
    EXPECT_EQ (body.getDynamicObject()->getProperties().size(), 1);
}

TEST_F (DeviceSignInTest, NoAnswerReachesTheCallerOnceTheSessionIsGone)
{
    // The handler waits before it answers, so the session and the core can go while the request is
    // still open.
    service.on ("POST", "/api/device/start", [this] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (200);
        res.set_content (R"({"device_code":"abcdefghijklmnopqrstu","user_code":"ABCD-EFGH"})", "application/json");
    });
    bool called = false;
    session->authStart ([&] (const juce::var&) { called = true; });
    session = nullptr;
    core.reset();
    // A pass uses up the full 500 ms, since the wait ends early only when the callback runs; its
    // result is therefore ignored.
    waitFor ([&] { return called; }, 500);
    EXPECT_FALSE (called);
}
