// Kept sign-outs: the record written owner-only at a sign-out, withdrawn at the service with the old
// token, kept across a service outage and a killed program, records that cannot be sent dropped, a
// failing record that does not hold up the others, and no token in any log line.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Account/SignOuts.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

#include <sys/stat.h>

using namespace AccountTestKit;

namespace
{
/** Every log line written while it lives. */
struct LogLines : juce::Logger
{
    LogLines() { juce::Logger::setCurrentLogger (this); }
    ~LogLines() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }
    juce::String all() const
    {
        const juce::ScopedLock sl (lock);
        return lines.joinIntoString ("\n");
    }
    juce::CriticalSection lock;
    juce::StringArray lines;
};

juce::Array<juce::File> records()
{
    return SignOuts::signoutsFolder().findChildFiles (juce::File::findFiles, false, "*.json");
}

void writeRecord (const juce::String& name, const juce::String& text)
{
    const auto folder = SignOuts::signoutsFolder();
    ASSERT_TRUE (FileUtil::createPrivateFolderPath (folder));
    ASSERT_TRUE (folder.getChildFile (name).replaceWithText (text));
}

juce::String recordText (const juce::String& base, const juce::String& token, juce::int64 at)
{
    return juce::JSON::toString (OutsideJson::objectOf ({ { "base", base }, { "token", token }, { "at", at } }));
}

class KeptSignOuts : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        // What the first start of the program on this computer does once, before any record is kept.
        AccountFolders::clearSealedAfterRename();
        SignOuts::signoutsFolder().deleteRecursively();
        ClockedServiceTest::SetUp();
    }

    void TearDown() override
    {
        ClockedServiceTest::TearDown();
        SignOuts::signoutsFolder().deleteRecursively();
        EXPECT_FALSE (log.all().contains ("orvek_")) << log.all();
    }

    /** Ten ticks: one look at the queue; then waits until no sign-out is out. */
    void look()
    {
        for (int i = 0; i < 10; ++i)
            core->timerCallback();
        waitFor ([] { return false; }, 150);
        const auto seen = service.requestsUnder ("/api/tokens/current").size();
        waitFor ([&] { return service.requestsUnder ("/api/tokens/current").size() != seen; }, 300);
        waitFor ([] { return false; }, 100);
    }

    LogLines log;
};
}

// Signing out: the service gets DELETE /api/tokens/current with the old token at once, withdraws it,
// and the record goes.
TEST_F (KeptSignOuts, ASignOutWithdrawsTheOldTokenAndLeavesNothingBehind)
{
    signIn();
    core->model();  // the core runs
    const auto token = Account::readAuth().token.toStdString();
    ASSERT_TRUE (service.honours (token));
    forgetAccount (SignOutReason::signedOut);
    ASSERT_TRUE (waitFor ([&] { return service.withdrawnTokens().size() == 1 && records().isEmpty(); }));
    EXPECT_EQ (service.withdrawnTokens()[0], token);
    EXPECT_FALSE (service.honours (token));
    const auto sent = service.last ("/api/tokens/current");
    EXPECT_EQ (sent.method, "DELETE");
    EXPECT_EQ (sent.header ("Accept"), "application/json");
    EXPECT_TRUE (sent.body.empty());
}

// Under umask 000, with the service failing: the record is 0600 in a 0700 folder, named by a random
// number in lowercase hexadecimal, and holds the base, the token and the time.
TEST_F (KeptSignOuts, TheRecordIsPrivateAndSaysWhatToWithdraw)
{
    service.answer ("DELETE", "/api/tokens/current", 503, "{}");
    core->model();
    const auto old = ::umask (0);
    SignOuts::queueSignOut (base(), "orvek_Kept-token_1");
    ::umask (old);
    ASSERT_TRUE (waitFor ([&] { return service.requestsUnder ("/api/tokens/current").size() == 1; }));
    waitFor ([] { return false; }, 200);
    ASSERT_EQ (records().size(), 1);
    EXPECT_EQ (modeOf (records()[0]), 0600);
    EXPECT_EQ (modeOf (SignOuts::signoutsFolder()), 0700);
    const auto record = OutsideJson::parse (records()[0].loadFileAsString());
    EXPECT_EQ (record["base"].toString(), base());
    EXPECT_EQ (record["token"].toString(), "orvek_Kept-token_1");
    EXPECT_EQ ((juce::int64) record["at"], t0);
    const auto name = records()[0].getFileNameWithoutExtension();
    EXPECT_TRUE (name.containsOnly ("0123456789abcdef") && ! name.startsWith ("0") && name.length() <= 16) << name;
    EXPECT_EQ (service.last ("/api/tokens/current").header ("Authorization"), "Bearer orvek_Kept-token_1");

    // Tokens not of the service's form are never kept.
    for (const auto* bad : { "", "abc", "orvek_has space", "orvek_semi;colon", "Orvek_upper" })
        SignOuts::queueSignOut (base(), bad);
    EXPECT_EQ (records().size(), 1);
}

// The answers: 2xx, 401, 403 and 404 mean withdrawn (the record goes); anything else, no answer
// included, keeps it for a new try a minute later.
TEST_F (KeptSignOuts, TheServicesAnswerDecidesWhetherTheRecordStays)
{
    core->model();
    struct Case { int status; bool kept; };
    for (const auto c : { Case { 200, false }, Case { 204, false }, Case { 401, false }, Case { 403, false }, Case { 404, false },
                          Case { 500, true }, Case { 503, true }, Case { 429, true }, Case { 302, true } })
    {
        SCOPED_TRACE (c.status);
        SignOuts::signoutsFolder().deleteRecursively();
        service.answer ("DELETE", "/api/tokens/current", c.status, "{}");
        const auto before = service.requestsUnder ("/api/tokens/current").size();
        SignOuts::queueSignOut (base(), "orvek_case");
        ASSERT_TRUE (waitFor ([&] { return service.requestsUnder ("/api/tokens/current").size() == before + 1; }));
        waitFor ([] { return false; }, 200);
        EXPECT_EQ (records().size(), c.kept ? 1 : 0);
        if (! c.kept)
            continue;
        // Not again within the minute; at the minute, again.
        AppClock::advanceForTests (59000);
        look();
        EXPECT_EQ (service.requestsUnder ("/api/tokens/current").size(), before + 1);
        AppClock::advanceForTests (1000);
        look();
        EXPECT_EQ (service.requestsUnder ("/api/tokens/current").size(), before + 2);
    }
}

// Records that cannot be sent are dropped without a request; one kept for more than 30 days is dropped
// with a log line; an empty folder is looked at again after 30 s.
TEST_F (KeptSignOuts, RecordsThatCannotBeSentAreDropped)
{
    core->model();
    const auto tok = juce::String ("orvek_good");
    struct Case { const char* what; juce::String text; };
    const Case cases[] = {
        { "not JSON", "{\"base\": " },
        { "an array", "[1, 2]" },
        { "no token", "{\"base\": \"" + base() + "\"}" },
        { "a base of another scheme", recordText ("ftp://127.0.0.1:1", tok, t0) },
        { "a plain http base that is not this computer", recordText ("http://example.com", tok, t0) },
        { "a token of the wrong form", recordText (base(), "secret token", t0) },
        { "a token without the prefix", recordText (base(), "abc_def", t0) },
        { "a token that is a number", "{\"base\": \"" + base() + "\", \"token\": 12, \"at\": 1}" },
    };
    int i = 0;
    for (const auto& c : cases)
        writeRecord (juce::String::toHexString (++i) + "a.json", c.text);
    look();
    EXPECT_TRUE (records().isEmpty());
    EXPECT_TRUE (service.requestsUnder ("/api/tokens/current").empty());

    // An old one: dropped, said in the log by its file name only.
    writeRecord ("aaa.json", recordText (base(), tok, t0 - SignOuts::maxAgeMs - 1));
    writeRecord ("bbb.json", recordText (base(), tok, t0 - SignOuts::maxAgeMs + 60000));
    AppClock::advanceForTests (30000);
    look();
    EXPECT_FALSE (SignOuts::signoutsFolder().getChildFile ("aaa.json").exists());
    EXPECT_TRUE (log.all().contains ("older than 30 days") && log.all().contains ("aaa.json")) << log.all();
    EXPECT_EQ (service.requestsUnder ("/api/tokens/current").size(), 1u);  // bbb, still young enough
    EXPECT_TRUE (records().isEmpty());

    // Nothing kept: the next look is 30 s later.
    look();
    writeRecord ("ccc.json", recordText (base(), tok, t0));
    AppClock::advanceForTests (29000);
    look();
    EXPECT_EQ (records().size(), 1);
    AppClock::advanceForTests (1000);
    look();
    EXPECT_TRUE (records().isEmpty());
}

// A record for a service that never answers does not hold up the others: the oldest due goes first,
// a failed one waits its minute on its own, and the others go one after the other, never together.
TEST_F (KeptSignOuts, AFailingRecordDoesNotHoldUpTheOthers)
{
    int open = 0, most = 0;
    std::mutex m;
    service.on ("DELETE", "/api/tokens/current", [&] (const httplib::Request&, httplib::Response& res) {
        {
            const std::lock_guard<std::mutex> g (m);
            most = std::max (most, ++open);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        {
            const std::lock_guard<std::mutex> g (m);
            --open;
        }
        res.status = 204;
    });
    juce::String unreachable;
    {
        LocalService::Server gone;
        unreachable = gone.baseUrl();
    }
    writeRecord ("1.json", recordText (unreachable, "orvek_lost", t0 - 3000));  // the oldest
    writeRecord ("2.json", recordText (base(), "orvek_second", t0 - 1000));
    writeRecord ("3.json", recordText (base(), "orvek_first", t0 - 2000));
    core->model();
    for (int i = 0; i < 4; ++i)
        look();
    const auto sent = service.requestsUnder ("/api/tokens/current");
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer orvek_first");
    EXPECT_EQ (sent[1].header ("Authorization"), "Bearer orvek_second");
    EXPECT_EQ (most, 1);
    ASSERT_EQ (records().size(), 1);
    EXPECT_EQ (records()[0].getFileName(), "1.json");
}

// A program killed with its record written and the service down: the next program on this computer
// sends it once the service is back, at the record's own base.
ORVEK_TEST_ROLE (signOutKeeper)
{
    auto core = AppCore::shared();
    core->model();
    SignOuts::queueSignOut (juce::String (argv.at (0)), juce::String (argv.at (1)));
    std::printf ("kept\n");
    std::fflush (stdout);
    waitFor ([] { return false; }, 60000);
    return 0;
}

TEST_F (KeptSignOuts, ARecordOutlivesAKilledProgramAndADownService)
{
    AppClock::setForTests (0);  // the programs keep their records at the wall clock's time
    const auto data = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvek-signouts-" + juce::Uuid().toString());
    LocalService::Options options;
    options.dataFolder = data;
    std::string tokenA, tokenB;
    {
        LocalService::Server first (options);
        options.port = first.port();
        tokenA = first.signInComputer ("one");
        tokenB = first.signInComputer ("two");
    }
    const auto downBase = "http://127.0.0.1:" + std::to_string (options.port);
    {
        // Two programs on this computer, each killed after keeping its sign-out with the service down.
        auto one = TestSupport::spawnRole ("signOutKeeper", { downBase, tokenA });
        auto two = TestSupport::spawnRole ("signOutKeeper", { downBase, tokenB });
        ASSERT_EQ (one.readLine(), "kept");
        ASSERT_EQ (two.readLine(), "kept");
        one.kill();
        two.kill();
        (void) one.wait();
        (void) two.wait();
    }
    ASSERT_EQ (records().size(), 2);

    // The service comes back on its port with its tokens: the next core sends both.
    LocalService::Server back (options);
    ASSERT_TRUE (back.honours (tokenA) && back.honours (tokenB));
    core->model();
    for (int i = 0; i < 4 && back.withdrawnTokens().size() < 2; ++i)
        look();
    EXPECT_EQ (back.withdrawnTokens().size(), 2u);
    EXPECT_FALSE (back.honours (tokenA) || back.honours (tokenB));
    EXPECT_TRUE (records().isEmpty());
    data.deleteRecursively();
}
