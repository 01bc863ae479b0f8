// The page's drop relay on the native side: the drag reports and the upload of a drop's files through
// the window's page host, with the key, the Host, the size limits and the file names it insists on.
#include "Container/ContainerProcessor.h"
#include "Editor/DropRelay.h"
#include "Editor/PageHost.h"
#include "Foundation/FileUtil.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <cstdlib>

namespace
{
struct Sent
{
    std::string name;
    std::string bytes;
    // Lets a test announce sizes it does not send: { "huge.wav", "abc", big + 1 } travels as three
    // bytes of data but claims to be over the limit.
    juce::int64 claimed = -1;  // the size the header gives, when not the bytes' own
};

// A drop's body as the page's relay sends it.
std::string dropBody (const std::vector<Sent>& files, double x = 10, double y = 20)
{
    juce::Array<juce::var> list;
    std::string data;
    for (const auto& f : files)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("name", juce::String::fromUTF8 (f.name.data(), (int) f.name.size()));
        o->setProperty ("size", f.claimed >= 0 ? f.claimed : (juce::int64) f.bytes.size());
        list.add (juce::var (o));
        // The files' bytes follow each other in list order with nothing between them, so the sizes
        // in the header are the one way to split them again.
        data += f.bytes;
    }
    auto* header = new juce::DynamicObject();
    header->setProperty ("x", x);
    header->setProperty ("y", y);
    header->setProperty ("files", list);
    const auto head = juce::JSON::toString (juce::var (header), true).toStdString();
    // The body starts with the header's length in bytes, lowest byte first: a header of 300 bytes
    // (0x12c) gives 2c 01 00 00. The JSON and then the data follow.
    std::string body (4, '\0');
    for (int i = 0; i < 4; ++i)
        body[(size_t) i] = (char) ((head.size() >> (8 * i)) & 0xff);
    return body + head + data;
}

// Fixture with a served page host whose callbacks write down what the window would be told: drags
// as text in order of arrival, drops as values. The host hands these on through the message loop,
// so a test calls settle() before it reads either list.
class DropRelayTest : public ::testing::Test
{
protected:
    // TMPDIR is set before the host exists, so temporary folders looked up from then on belong to
    // this test. setenv copies the text, so the path string may go away.
    void SetUp() override
    {
        ::setenv ("TMPDIR", TestSupport::makeTempDir ("tmp").getFullPathName().toRawUTF8(), 1);
        PageHost::Options options;
        options.fileDragOver = [this] (int count, bool audio, juce::Point<float> at) {
            drags.add ("over " + juce::String (count) + (audio ? " sound " : " other ") + juce::String (at.x) + "," + juce::String (at.y));
        };
        options.fileDragLeft = [this] (int count) { drags.add ("leave " + juce::String (count)); };
        options.filesDropped = [this] (const juce::StringArray& files, juce::Point<float> at, const juce::File& folder) {
            drops.push_back ({ files, at, folder });
        };
        host = PageHost::create (options);
        ASSERT_TRUE (host->isServed());
    }
    void TearDown() override
    {
        // The callbacks capture this fixture, and drags and drops are destroyed before host, so
        // the host is closed first. One test has closed it already; a second close must do no
        // harm.
        host->close();
        ::unsetenv ("TMPDIR");
    }

    httplib::Result post (const std::string& path, const std::string& body, httplib::Headers headers = {}, bool keyed = true)
    {
        httplib::Client client ("127.0.0.1", PageServer::instance().port());
        client.set_read_timeout (20, 0);
        // Headers can hold a name twice, so this adds the right key beside one the caller gave. A
        // test of a wrong key therefore passes keyed as false.
        if (keyed)
            headers.emplace ("X-Orvek-Key", host->key().toStdString());
        return client.Post (host->root().toStdString() + path, headers, body, "application/octet-stream");
    }

    // Runs the message loop a while, for what the host hands on.
    static void settle() { juce::MessageManager::getInstance()->runDispatchLoopUntil (100); }

    std::shared_ptr<PageHost> host;
    juce::StringArray drags;
    std::vector<DropRelay::Dropped> drops;
};
}

// Both kinds of slash end a folder part and the last part is kept. Leading dots, spaces and tildes
// go, as do control characters and the text direction mark; when nothing is left the name is
// "dropped".
TEST (DropRelayNames, ADroppedNameBecomesASafeBaseName)
{
    // Long names lose characters before the extension, which stays. 95 letters and ".flac" make
    // 100 characters, as do 96 two-byte letters and ".wav" (196 bytes). The three-byte sign stops
    // at 65, since 65 * 3 + 4 is 199 bytes and one more would make 202: a limit in bytes applies
    // too. The control character case is written as two literals because the b would otherwise be
    // read as part of the hex escape.
    const std::pair<juce::String, juce::String> cases[] = {
        { "Loop.WAV", "Loop.WAV" },
        { "../../escape.wav", "escape.wav" },
        { "/etc/passwd", "passwd" },
        { "C:\\Users\\me\\take.flac", "take.flac" },
        { "a\\..\\b.wav", "b.wav" },
        { "..", "dropped" },
        { "...", "dropped" },
        { "x/..", "dropped" },
        { "", "dropped" },
        { ".hidden.wav", "hidden.wav" },
        { "~", "dropped" },
        { "~root", "root" },
        { " . ~ .profile", "profile" },
        { "a\x01" "b\tc.wav", "abc.wav" },
        { juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xaevaw.exe")), "vaw.exe" },
        { "  spaced out .mp3  ", "spaced out .mp3" },
        { juce::String::repeatedString ("a", 300) + ".flac", juce::String::repeatedString ("a", 95) + ".flac" },
        { juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 150) + ".wav",
          juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 96) + ".wav" },
        { juce::String::repeatedString (juce::CharPointer_UTF8 ("\xe2\x82\xac"), 90) + ".wav",
          juce::String::repeatedString (juce::CharPointer_UTF8 ("\xe2\x82\xac"), 65) + ".wav" },
    };
    for (const auto& [given, kept] : cases)
        EXPECT_EQ (DropRelay::safeName (given), kept) << given;
}

TEST_F (DropRelayTest, AWholeDropLandsInANewPrivateFolderUnderItsSafeNames)
{
    const auto result = post ("native/drop", dropBody ({ { "../../escape.wav", "RIFF one" }, { "C:\\me\\take.WAV", "two" },
                                                          { "..", "" }, { "take.WAV", "three" } }, 12.5, 40));
    ASSERT_TRUE (result);
    EXPECT_EQ (result->status, 204);
    settle();
    ASSERT_EQ (drops.size(), 1u);
    const auto& drop = drops.front();
    EXPECT_EQ (drop.position, juce::Point<float> (12.5f, 40.0f));
    EXPECT_EQ (drop.folder.getParentDirectory(), ContainerProcessor::dropFolder());
    EXPECT_TRUE (FileUtil::isPrivate (drop.folder.getFullPathName()));
    // Two of the sent names come down to "take.WAV". The first keeps it and the later one gets a
    // number before its extension, so neither overwrites the other.
    const juce::StringArray names { "escape.wav", "take.WAV", "dropped", "take-2.WAV" };
    const char* contents[] = { "RIFF one", "two", "", "three" };
    ASSERT_EQ (drop.files.size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        const juce::File file (drop.files[i]);
        EXPECT_EQ (file, drop.folder.getChildFile (names[i]));
        EXPECT_EQ (file.loadFileAsString(), contents[i]);
        EXPECT_TRUE (FileUtil::isPrivate (file.getFullPathName())) << names[i];
    }
    EXPECT_EQ (ContainerProcessor::dropFolder().findChildFiles (juce::File::findFilesAndDirectories, true, "escape.wav").size(), 1);
    // Taken as it was sent, "../../escape.wav" would climb from the drop's own folder past
    // dropFolder() and land right beside it, which is where this looks.
    EXPECT_FALSE (ContainerProcessor::dropFolder().getSiblingFile ("escape.wav").exists());

    // An accepted drop stays on disk until its receiver deletes the folder, files included.
    DropRelay::deleteCopy (drop.folder);
    EXPECT_FALSE (drop.folder.exists());
}

TEST_F (DropRelayTest, RefusedDropsKeepNothingAndSayWhy)
{
    const auto big = DropRelay::maxFileBytes;
    std::vector<Sent> many (65, Sent { "a.wav", "x" });
    auto shortHeader = dropBody ({ { "a.wav", "abc" } });
    // Overwrites the lowest length byte. The header is shorter than 256 bytes, so the other three
    // are zero and the length now reads 1: just the opening brace, which is no JSON.
    shortHeader[0] = 1;
    // The limits are judged by the sizes announced, as hardly any data is sent. Two files of
    // exactly the file limit fill the 256 MB total, so the third, claiming one byte, tips it over.
    const struct
    {
        const char* what;
        std::string body;
        httplib::Headers headers;
        bool keyed;
        int status;
        std::string words;
    } cases[] = {
        { "no key", dropBody ({ { "a.wav", "abc" } }), {}, false, 403, "" },
        { "a wrong key", dropBody ({ { "a.wav", "abc" } }), { { "X-Orvek-Key", host->key().toUpperCase().toStdString() } }, false, 403, "" },
        { "a foreign Host", dropBody ({ { "a.wav", "abc" } }), { { "Host", "evil.example" } }, true, 403, "" },
        { "65 files", dropBody (many), {}, true, 413, "A drop can hold at most 64 files." },
        { "a file over the limit", dropBody ({ { "huge.wav", "abc", big + 1 } }), {}, true, 413,
          "A dropped file can be at most 128 MB: huge.wav is larger." },
        { "files over the limit together", dropBody ({ { "a.wav", "", big }, { "b.wav", "", big }, { "c.wav", "", 1 } }), {}, true, 413,
          "The dropped files can be at most 256 MB together." },
        { "fewer bytes than announced", dropBody ({ { "a.wav", "abc", 10 } }), {}, true, 400, "That was not a drop of files." },
        { "more bytes than announced", dropBody ({ { "a.wav", "abc", 2 } }), {}, true, 400, "That was not a drop of files." },
        { "a header cut short", shortHeader, {}, true, 400, "That was not a drop of files." },
        { "no files", dropBody ({}), {}, true, 400, "That was not a drop of files." },
        { "no header", std::string (4, '\0'), {}, true, 400, "That was not a drop of files." },
    };
    for (const auto& c : cases)
    {
        const auto result = post ("native/drop", c.body, c.headers, c.keyed);
        ASSERT_TRUE (result) << c.what;
        EXPECT_EQ (result->status, c.status) << c.what;
        EXPECT_EQ (result->body, c.words) << c.what;
    }
    // Without this a drop accepted by mistake could still be waiting in the message loop, and the
    // check for no drops would pass too early.
    settle();
    EXPECT_TRUE (drops.empty());
    EXPECT_TRUE (ContainerProcessor::dropFolder().findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty())
        << "refused drops delete their folders";

    // A window that takes no drops has no such route.
    auto plain = PageHost::create ({});
    httplib::Client client ("127.0.0.1", PageServer::instance().port());
    const auto none = client.Post (plain->root().toStdString() + "native/drop", { { "X-Orvek-Key", plain->key().toStdString() } },
                                   dropBody ({ { "a.wav", "abc" } }), "application/octet-stream");
    ASSERT_TRUE (none);
    EXPECT_EQ (none->status, 404);
    plain->close();
}

TEST_F (DropRelayTest, DragReportsNeedTheKeyAndReachTheWindowInOrder)
{
    EXPECT_EQ (post ("native/drag", R"({"n":2,"x":10,"y":20.5,"a":true})", {}, false)->status, 403);
    // A coordinate sent as text is refused, not converted.
    EXPECT_EQ (post ("native/drag", R"({"n":2,"x":"10","y":20})")->status, 400);
    EXPECT_EQ (post ("native/drag", "not json")->status, 400);
    EXPECT_EQ (post ("native/drag", R"({"n":2,"x":10,"y":20.5,"a":true})")->status, 204);
    EXPECT_EQ (post ("native/drag", R"({"n":1,"x":-3,"y":7})")->status, 204);
    EXPECT_EQ (post ("native/drag", R"({"leave":true,"n":2})")->status, 204);
    // 5000 spaces are no JSON either, yet the answer is 413 and not 400: the length is judged
    // before the content.
    EXPECT_EQ (post ("native/drag", std::string (5000, ' '))->status, 413);
    settle();
    // The refused reports leave no trace. A report without "a" counts as other than sound, and a
    // negative position is passed on as it is.
    EXPECT_EQ (drags, juce::StringArray ({ "over 2 sound 10,20.5", "over 1 other -3,7", "leave 2" }));
}

TEST_F (DropRelayTest, AClosedWindowDeletesADropThatArrivesLate)
{
    const auto result = post ("native/drop", dropBody ({ { "late.wav", "abc" } }));
    ASSERT_TRUE (result);
    EXPECT_EQ (result->status, 204);
    // The upload has been answered with 204, but the window hears of it through the message loop,
    // which has not run yet. Closing before settle() makes the drop late; no receiver is left to
    // delete its folder, so the host's side has to.
    host->close();
    settle();
    EXPECT_TRUE (drops.empty());
    EXPECT_TRUE (ContainerProcessor::dropFolder().findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
}
