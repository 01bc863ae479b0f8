#include "Platform/InstanceSocket.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using TestSupport::pumpUntil;

ORVEK_TEST_ROLE (handOverCommandLine)
{
    const bool taken = Platform::InstanceSocket::handOver (juce::File (argv.at (0)), juce::String (argv.at (1)));
    return taken ? 0 : 1;
}

TEST (InstanceSocket, ALaterStartHandsItsCommandLineToTheFirst)
{
    const auto path = TestSupport::makeTempDir ("sock").getChildFile ("run").getChildFile ("instance.sock");
    ASSERT_EQ (::chmod (path.getParentDirectory().getParentDirectory().getFullPathName().toRawUTF8(), 0700), 0);
    juce::StringArray received;
    Platform::InstanceSocket first (path, [&] (const juce::String& line) { received.add (line); });
    ASSERT_TRUE (first.isListening());
    struct stat info {};
    ASSERT_EQ (::stat (path.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    ASSERT_EQ (::stat (path.getParentDirectory().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    auto child = TestSupport::spawnRole ("handOverCommandLine", { path.getFullPathName().toStdString(), "\"orvek://open?link=a b\"" });
    EXPECT_EQ (child.wait(), 0);
    ASSERT_TRUE (pumpUntil ([&] { return received.size() == 1; }));
    EXPECT_EQ (received[0], "\"orvek://open?link=a b\"");

    // A second listener on the same place does not take over.
    Platform::InstanceSocket second (path, [] (const juce::String&) {});
    EXPECT_FALSE (second.isListening());
}

TEST (InstanceSocket, NobodyListeningMeansNoHandOver)
{
    const auto folder = TestSupport::makeTempDir ("sock");
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0700), 0);
    const auto path = folder.getChildFile ("instance.sock");
    EXPECT_FALSE (Platform::InstanceSocket::handOver (path, "orvek:x"));

    // A socket file left by a program that ended is replaced.
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, path.getFullPathName().toRawUTF8());
        ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        ::close (fd);
    }
    ASSERT_TRUE (path.exists());
    juce::String got;
    Platform::InstanceSocket listener (path, [&] (const juce::String& line) { got = line; });
    EXPECT_TRUE (listener.isListening());

    // Over-long command lines arrive cut.
    const auto huge = juce::String::repeatedString ("y", 100000);
    auto child = TestSupport::spawnRole ("handOverCommandLine", { path.getFullPathName().toStdString(), huge.toStdString() });
    EXPECT_EQ (child.wait(), 0);
    ASSERT_TRUE (pumpUntil ([&] { return got.isNotEmpty(); }));
    EXPECT_EQ (got.length(), 16384);
}

TEST (InstanceSocket, APathTooLongForASocketListensNowhere)
{
    const auto path = TestSupport::makeTempDir ("sock").getChildFile (juce::String::repeatedString ("n", 120));
    Platform::InstanceSocket listener (path, [] (const juce::String&) {});
    EXPECT_FALSE (listener.isListening());
    EXPECT_FALSE (Platform::InstanceSocket::handOver (path, "x"));
}

TEST (InstanceSocket, ASocketPlaceFitsEvenForALongAppDataPath)
{
    const auto path = Platform::instanceSocketPath();
    EXPECT_LT (path.getFullPathName().getNumBytesAsUTF8(), 108u);
    Platform::InstanceSocket listener (path, [] (const juce::String&) {});
    EXPECT_TRUE (listener.isListening());
}

TEST (InstanceSocket, AFolderOthersMayEnterIsRefused)
{
    const auto folder = TestSupport::makeTempDir ("open");
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    Platform::InstanceSocket listener (folder.getChildFile ("instance.sock"), [] (const juce::String&) {});
    EXPECT_FALSE (listener.isListening());
}
