// The local service itself: its connect page, its kept data and its own answers.
#include "LocalService/LocalService.h"
#include "Foundation/Net.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
// The body is sent as its UTF-8 bytes without a terminating zero. An empty token leaves the
// Authorization header out altogether, which is how the tests here make signed-out requests.
Net::Result call (const std::string& method, const std::string& url, const juce::String& body = {}, const juce::String& token = {})
{
    const auto headers = token.isEmpty() ? juce::String() : "Authorization: Bearer " + token + "\r\n";
    return Net::request (method, url, headers, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), 5000, 1 << 20, 0, nullptr);
}

// Text that does not parse gives a void var, and reading members of that gives void again. A wrong
// answer therefore shows up as a failed comparison with an empty string.
juce::var jsonOf (const Net::Result& r) { return juce::JSON::parse (r.bodyText()); }
}

TEST (LocalService, ApprovedAtOnceAndKeptInItsDataFolder)
{
    const auto folder = TestSupport::makeTempDir ("service").getChildFile ("data");
    // Declared outside the block because it has to outlive the first service and be shown to the
    // second one.
    juce::String token;
    {
        // The block ends this service before another opens the same folder. With true as the
        // second setting the first poll already answers "approved", without a call to
        // /connect/approve.
        LocalService::Server service ({ folder, true });
        const auto started = jsonOf (call ("POST", service.url ("/api/device/start"), R"({"label":"orvek on test"})"));
        EXPECT_EQ (started["user_code"].toString().length(), 9);
        EXPECT_GE (started["device_code"].toString().length(), 20);
        const auto approved = jsonOf (call ("POST", service.url ("/api/device/poll"),
                                            "{\"device_code\":\"" + started["device_code"].toString() + "\"}"));
        EXPECT_EQ (approved["status"].toString(), "approved");
        token = approved["token"].toString();
        EXPECT_TRUE (token.startsWith ("orvek_"));
        EXPECT_EQ (approved["account"].toString(), juce::String (service.person().id));
    }
    struct stat st {};
    ASSERT_EQ (::stat (folder.getChildFile ("service.json").getFullPathName().toRawUTF8(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: 0600 is read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ (st.st_mode & 0777, 0600u);

    // A restarted service still honours the token it handed out.
    LocalService::Server again ({ folder, false });
    // Nobody signs in to this second service, so it can know the token only from the data folder.
    EXPECT_TRUE (again.honours (token.toStdString()));
    EXPECT_EQ (call ("GET", again.url ("/api/library"), {}, token).status, 200);
    EXPECT_EQ (call ("GET", again.url ("/api/library"), {}, "orvek_someoneelse").status, 401);
    EXPECT_EQ (jsonOf (call ("GET", again.url ("/api/library")))["error"].toString(), "unauthorized");
}

TEST (LocalService, TheConnectPageShowsTheCodeAsText)
{
    LocalService::Server service;
    // The code decodes to <script>x</script>. The page has to show it with its angle brackets
    // escaped, and the raw tag must not appear anywhere in the page.
    const auto page = call ("GET", service.url ("/connect?code=%3Cscript%3Ex%3C%2Fscript%3E"));
    EXPECT_EQ (page.status, 200);
    EXPECT_TRUE (page.bodyText().contains ("&lt;script&gt;x&lt;/script&gt;"));
    EXPECT_FALSE (page.bodyText().contains ("<script>"));
    EXPECT_EQ (call ("POST", service.url ("/connect/approve?code=NONE-HERE")).status, 404);
    const auto signup = call ("GET", service.url ("/signup"));
    EXPECT_EQ (signup.status, 200);
    EXPECT_TRUE (signup.bodyText().contains ("It has one account, @")) << signup.bodyText();

    const auto started = jsonOf (call ("POST", service.url ("/api/device/start"), R"({"label":"x"})"));
    const auto code = started["user_code"].toString();
    EXPECT_EQ (call ("POST", service.url ("/connect/deny?code=" + code.toStdString())).status, 200);
    // Each call sends a new request with the same device code, so the order of the two polls below
    // matters: the first one uses up the answer.
    const auto poll = [&] {
        return jsonOf (call ("POST", service.url ("/api/device/poll"), "{\"device_code\":\"" + started["device_code"].toString() + "\"}"))["status"].toString();
    };
    EXPECT_EQ (poll(), "denied");
    EXPECT_EQ (poll(), "expired");  // an ending answer is given once
    EXPECT_EQ (call ("POST", service.url ("/api/device/start"), "{}").status, 400);
}

TEST (LocalService, TestAnswersStandInFrontOfTheServiceRoutes)
{
    LocalService::Server service;
    EXPECT_EQ (call ("GET", service.url ("/api/plugins")).status, 200);
    // A later answer for the same method and path replaces the earlier one: 503 here, then 204
    // below.
    service.answer ("GET", "/api/plugins", 503, "{}");
    EXPECT_EQ (call ("GET", service.url ("/api/plugins")).status, 503);
    service.answer ("GET", "/api/plugins", 204, "");
    EXPECT_EQ (call ("GET", service.url ("/api/plugins")).status, 204);
    EXPECT_EQ (call ("GET", service.url ("/nothing")).status, 404);
    // The four calls gave 200, 503, 204 and 404, so requests met by a set answer or by no route at
    // all are recorded too.
    EXPECT_EQ (service.requests().size(), 4u);
}
