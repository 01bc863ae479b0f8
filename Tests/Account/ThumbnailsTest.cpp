// Plug-in pictures: fetched from the local service for a missing thumbnail, stored under the account
// folder's Thumbs whatever their kind, refused when they are no picture or too long, asked again only
// after their wait, and never more than 6 at a time.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "LocalService/ExamplePictures.h"

using namespace AccountTestKit;

namespace
{
// Writes n as lower-case hexadecimal and fills it with zeros on the left up to 64 characters, so
// 10 becomes 63 zeros and an "a". Different numbers give different names, which keeps the pictures
// in a test apart.
std::string shaOf (int n)
{
    const auto hex = juce::String::toHexString (n);
    return (juce::String::repeatedString ("0", 64 - hex.length()) + hex).toStdString();
}

class Thumbnails : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        signIn();
        core->model();
        // Empties the folder last, once the account is signed in: a picture left there from before
        // would make fetch answer false for its name.
        thumbs().deleteRecursively();
    }
    void TearDown() override
    {
        // Comes first because a test that ended early may still have requests held in the service,
        // which would otherwise wait out their limit.
        service.releaseStalls();
        thumbs().deleteRecursively();
        ClockedServiceTest::TearDown();
    }

    static juce::File thumbs() { return Account::folder().getChildFile ("Thumbs"); }
    static juce::File thumb (const std::string& sha) { return thumbs().getChildFile (juce::String (sha) + ".png"); }

    /** Asks for the picture and waits for the answer; answers whether a request went. */
    bool fetch (const std::string& sha)
    {
        // The count is read before asking, so exactly one more request proves that this call sent
        // it. The wait below also needs thumbnailsOut to be 0: the service has the request before
        // the core has dealt with the answer.
        const auto before = service.requestsUnder ("/api/shot/").size();
        if (! core->fetchThumbnail (juce::String (sha)))
            return false;
        EXPECT_TRUE (waitFor ([&] { return service.requestsUnder ("/api/shot/").size() == before + 1 && core->thumbnailsOut() == 0; }));
        return true;
    }
};
}

TEST_F (Thumbnails, AnswersAreStoredOrWaitedOnByWhatTheyAre)
{
    const auto png = LocalService::examplePng();
    // Copies the example and brings it to n bytes with "x", so the two size rows differ by one
    // byte and not in how they begin.
    auto pngOf = [&png] (size_t n) { auto b = png; b.resize (n, 'x'); return b; };
    struct Case { const char* what; int status; std::string bytes; bool stored; juce::int64 waitMs; };
    // 1048576 is 1024 * 1024, the longest answer stored. The waits are 30 minutes for a refusal or
    // unfit bytes, 3 minutes for a 404 and 2 minutes for a 500. The 403 row carries a good PNG, so
    // its status alone keeps it from being stored. Stored rows leave the loop before their wait is
    // used.
    const Case cases[] = {
        { "a PNG", 200, png, true, 0 },
        { "a JPEG", 200, LocalService::exampleJpeg(), true, 0 },
        { "a WebP", 200, LocalService::exampleWebp(), true, 0 },
        { "1048576 bytes", 200, pngOf (1048576), true, 0 },
        { "1048577 bytes", 200, pngOf (1048577), false, 1800000 },
        { "a GIF", 200, "GIF89a\x01\x00\x01\x00", false, 1800000 },
        { "empty", 200, "", false, 1800000 },
        { "a PNG signature cut short", 200, png.substr (0, 7), false, 1800000 },
        { "RIFF without WEBP", 200, "RIFF\x10\x00\x00\x00WAVEfmt ", false, 1800000 },
        { "refused", 403, png, false, 1800000 },
        { "not signed in", 401, "{}", false, 1800000 },
        { "none there", 404, "{}", false, 180000 },
        { "a server error", 500, "{}", false, 120000 },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new name for each row, so no row meets the file or the wait of the one before. The row
        // after a failure is asked for at once, which shows that a wait holds for one picture and
        // not for all.
        const auto sha = shaOf (++n);
        service.answerShot (sha, c.status, c.bytes, "application/octet-stream");
        const auto saved = core->thumbnailCount();
        ASSERT_TRUE (fetch (sha));
        EXPECT_EQ (thumb (sha).existsAsFile(), c.stored);
        EXPECT_EQ (core->thumbnailCount(), saved + (c.stored ? 1 : 0));
        if (c.stored)
        {
            juce::MemoryBlock kept;
            ASSERT_TRUE (thumb (sha).loadFileAsData (kept));
            EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), c.bytes);
            EXPECT_FALSE (fetch (sha));  // there: never asked again
            continue;
        }
        // Not again before its wait; at its end, again.
        AppClock::advanceForTests (c.waitMs - 1);
        // For the 404 row the clock stands at 179999 ms here and the request is held back; one
        // more millisecond makes it 180000 and it goes.
        EXPECT_FALSE (fetch (sha));
        AppClock::advanceForTests (1);
        EXPECT_TRUE (fetch (sha));
    }
    // The pattern matches names that begin with a dot, so a hidden leftover beside the stored
    // pictures fails the test.
    EXPECT_TRUE (thumbs().findChildFiles (juce::File::findFiles, false, ".*").isEmpty());
}

TEST_F (Thumbnails, AtMostSixAtATimeAndNothingForABadName)
{
    // Holds the requests open until releaseStalls, so that the six from the loop below are out
    // together when the seventh is tried.
    service.on ("GET", "/api/shot/.*", [this] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (20000);
        res.status = 404;
    });
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE (core->fetchThumbnail (juce::String (shaOf (i))));
    EXPECT_FALSE (core->fetchThumbnail (juce::String (shaOf (1))));  // in flight
    EXPECT_FALSE (core->fetchThumbnail (juce::String (shaOf (7))));
    for (const auto* bad : { "", "abc", "0000000000000000000000000000000000000000000000000000000000000000a",
                             "000000000000000000000000000000000000000000000000000000000000000A", "../../../../etc/passwd" })
        EXPECT_FALSE (core->fetchThumbnail (bad)) << bad;
    service.releaseStalls();
    // Polled, because a place comes free when the core has handled an answer, not when the service
    // lets go. The clock is not moved here, so the refusal of picture 7 above started no wait for
    // it.
    ASSERT_TRUE (waitFor ([&] { return core->fetchThumbnail (juce::String (shaOf (7))); }));
}
