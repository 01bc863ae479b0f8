/*
 * Exercises the socket through which a program start passes its command line to an instance that
 * is already running. A listener is built on a path with a callback, and a client, either a child
 * process calling handOver or a raw socket, sends one line to it. The test then pumps until the
 * callback has filled a local variable, because a client being finished does not mean that its
 * line was delivered. Other cases check which paths and folders a listener accepts, and how
 * damaged or over-long bytes are turned into text. Received values are captured by reference, so
 * they are declared before the listener that writes to them.
 */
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
    // The first argument is the socket path and the second the command line. The result can only
    // leave this process as its exit code, so a successful hand-over becomes 0, which the waiting
    // test compares against.
    const bool taken = Platform::InstanceSocket::handOver (juce::File (argv.at (0)), juce::String (argv.at (1)));
    return taken ? 0 : 1;
}

TEST (InstanceSocket, ALaterStartHandsItsCommandLineToTheFirst)
{
    // The "run" folder is not created here, so the listener has to make it. The mode checks below
    // therefore cover what the listener itself sets: 0700 on the folder and 0600 on the socket.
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

    // The quotes and the space belong to the command line and must arrive unchanged as one string.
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
    // Nothing exists at the path yet, so the hand-over has to report failure instead of waiting
    // for a listener.
    EXPECT_FALSE (Platform::InstanceSocket::handOver (path, "orvek:x"));

    // A socket file left by a program that ended is replaced.
    {
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves a file that nobody listens on.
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
    // Each "y" is one byte in UTF-8, so the character count equals the byte limit: 100000 go in
    // and 16384 come out. The child still exits with 0, so a cut line counts as handed over.
    EXPECT_EQ (got.length(), 16384);
}

TEST (InstanceSocket, APathTooLongForASocketListensNowhere)
{
    // On Linux a socket address holds 108 bytes of path, and this file name alone has 120.
    const auto path = TestSupport::makeTempDir ("sock").getChildFile (juce::String::repeatedString ("n", 120));
    Platform::InstanceSocket listener (path, [] (const juce::String&) {});
    EXPECT_FALSE (listener.isListening());
    EXPECT_FALSE (Platform::InstanceSocket::handOver (path, "x"));
}

TEST (InstanceSocket, ASocketPlaceFitsEvenForALongAppDataPath)
{
    const auto path = Platform::instanceSocketPath();
    // The byte count leaves out the terminating zero, so at most 107 bytes plus the terminator fit
    // into the 108.
    EXPECT_LT (path.getFullPathName().getNumBytesAsUTF8(), 108u);
    Platform::InstanceSocket listener (path, [] (const juce::String&) {});
    EXPECT_TRUE (listener.isListening());
}

TEST (InstanceSocket, AFolderOthersMayEnterIsRefused)
{
    const auto folder = TestSupport::makeTempDir ("open");
    // The folder belongs to this user, so its mode alone decides: 0755 lets group and others in,
    // unlike the 0700 used elsewhere.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    Platform::InstanceSocket listener (folder.getChildFile ("instance.sock"), [] (const juce::String&) {});
    EXPECT_FALSE (listener.isListening());
}

namespace
{
/** A raw client of the socket: connects, sends the bytes and closes its side (or stays silent). */
int rawClient (const juce::File& path, const std::string& bytes, bool silent)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, path.getFullPathName().toRawUTF8());
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    if (! silent)
    {
        // Without MSG_NOSIGNAL, a listener that has already closed the connection would end the
        // test process with SIGPIPE. The shutdown afterwards marks the end of the line while the
        // descriptor stays open.
        [[maybe_unused]] auto sent = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown (fd, SHUT_WR);
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

juce::File privateSocketPath()
{
    const auto folder = TestSupport::makeTempDir ("sock");
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0700), 0);
    return folder.getChildFile ("instance.sock");
}
}

TEST (InstanceSocket, CommandLinesThatAreNotUtf8ArriveMended)
{
    struct Case { std::string bytes; juce::String text; };
    // These three bytes are U+FFFD, the Unicode replacement character.
    const juce::String bad = juce::CharPointer_UTF8 ("\xef\xbf\xbd");
    // Each byte that is not part of a valid character becomes one replacement, so the three-byte
    // surrogate gives three. A zero byte is replaced too, and its case passes a length because the
    // literal would otherwise end there. The "b" after \xaf is a separate literal, since it would
    // be read as another hex digit.
    const Case cases[] = {
        { "orvek://open?link=\xc3", "orvek://open?link=" + bad },
        { "\xc3", bad },
        { "orvek:\xff\xfe x", "orvek:" + bad + bad + " x" },
        { "a\xc0\xaf" "b", "a" + bad + bad + "b" },                  // overlong '/'
        { "\xed\xa0\x80", bad + bad + bad },                          // a surrogate
        { "\xf4\x90\x80\x80", bad + bad + bad + bad },                // past U+10FFFF
        { "\xf0\x9f\x8e", bad + bad + bad },                          // cut short at the end
        { std::string ("a\0b", 3), "a" + bad + "b" },
        { "caf\xc3\xa9 \xf0\x9f\x8e\xb9", juce::CharPointer_UTF8 ("caf\xc3\xa9 \xf0\x9f\x8e\xb9") },
    };
    for (const auto& c : cases)
    {
        const auto text = Platform::commandLineText (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (text, c.text);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), 1 << 20));
    }

    // Sent to a running instance, each arrives as valid text, also when the cut at the limit splits a character.
    const auto path = privateSocketPath();
    juce::StringArray received;
    Platform::InstanceSocket listener (path, [&] (const juce::String& line) { received.add (line); });
    ASSERT_TRUE (listener.isListening());
    std::vector<std::string> payloads;
    for (const auto& c : cases)
        payloads.push_back (c.bytes);
    // This makes 16385 bytes, so a cut at 16384 keeps \xc3 and loses the \xa9 that completes the
    // character.
    payloads.push_back (std::string (16383, 'x') + "\xc3\xa9");
    for (const auto& p : payloads)
        ::close (rawClient (path, p, false));
    ASSERT_TRUE (pumpUntil ([&] { return received.size() == (int) payloads.size(); }));
    for (const auto& line : received)
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (line.toRawUTF8(), 1 << 20));
}

TEST (InstanceSocket, SilentClientsDoNotHoldUpALaterStart)
{
    const auto path = privateSocketPath();
    juce::StringArray received;
    Platform::InstanceSocket listener (path, [&] (const juce::String& line) { received.add (line); });
    ASSERT_TRUE (listener.isListening());
    std::vector<int> silent;
    // These clients connect but neither send nor close, and they stay open until the late line has
    // arrived. A listener that waited for each one to finish would not get to it.
    for (int i = 0; i < 40; ++i)
        silent.push_back (rawClient (path, {}, true));
    for (const int fd : silent)
        EXPECT_GE (fd, 0);
    auto child = TestSupport::spawnRole ("handOverCommandLine", { path.getFullPathName().toStdString(), "orvek:late" });
    EXPECT_EQ (child.wait(), 0);
    ASSERT_TRUE (pumpUntil ([&] { return received.contains ("orvek:late"); }));
    for (const int fd : silent)
        ::close (fd);
}

TEST (InstanceSocket, ARuntimeFolderOfAnotherUserOrALongAppDataPathStillKeepsOneInstance)
{
    // A runtime folder that is not this user's private one is not used: here it belongs to a stranger
    // (or, without the right to give it away, is open to everyone).
    const auto runtime = TestSupport::makeTempDir ("runtime");
    if (::geteuid() == 0)
        ASSERT_EQ (::chown (runtime.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    else
        ASSERT_EQ (::chmod (runtime.getFullPathName().toRawUTF8(), 0777), 0);
    auto data = TestSupport::makeTempDir ("data");
    // Three names of 60 characters with their separators add 183 bytes, more than a socket address
    // holds. The listener must still work here, because the length is in the folder and not in the
    // file name.
    for (int i = 0; i < 3; ++i)
        data = data.getChildFile (juce::String::repeatedString ("d", 60));
    ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);
    // The variables matter only for this call; the listeners and the child are given the resulting
    // path.
    const auto path = Platform::instanceSocketPath();
    ::unsetenv ("XDG_RUNTIME_DIR");
    ::unsetenv ("XDG_DATA_HOME");

    EXPECT_EQ (path, data.getChildFile ("orvek").getChildFile ("instance.sock"));
    juce::StringArray received;
    Platform::InstanceSocket first (path, [&] (const juce::String& line) { received.add (line); });
    ASSERT_TRUE (first.isListening());
    Platform::InstanceSocket second (path, [] (const juce::String&) {});
    EXPECT_FALSE (second.isListening());
    auto child = TestSupport::spawnRole ("handOverCommandLine", { path.getFullPathName().toStdString(), "orvek:long" });
    EXPECT_EQ (child.wait(), 0);
    ASSERT_TRUE (pumpUntil ([&] { return received.contains ("orvek:long"); }));
}
