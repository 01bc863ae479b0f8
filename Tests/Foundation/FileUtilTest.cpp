// Private files and folders, lock files across threads and processes, durable moves, and reads
// that never follow links.
#include "Foundation/FileUtil.h"
#include "Platform/FileSystem.h"
#include "Support/TestSupport.h"
#include "LogLines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <thread>

namespace
{
// Exercises FileUtil on real temporary folders, checking modes, contents, return values and
// timing. Two roles run as separate processes: holdLock keeps a lock file for a set time, and
// replaceLoop publishes new contents over one target while the test reads it. Parent and child
// keep in step through lines on standard output, so a role has to flush each line before it sleeps
// or lets go. The helpers make contents that can prove themselves whole, which lets a reader spot
// a mixture without knowing which version it got.
int modeOf (const juce::File& f)
{
    struct stat st {};
    // Reads the link's own record if the path is a link. A path that cannot be read gives -1,
    // which matches no expected mode.
    return ::lstat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (int) (st.st_mode & 0777) : -1;
}

int64_t nowMs() { return juce::Time::currentTimeMillis(); }

// Writes the whole content to a sibling, then publishes it over the target.
bool publish (const juce::File& target, const juce::String& text)
{
    // A sibling is on the same file system as a rule, which a rename needs to swap the name in one
    // step. The process id keeps two publishing processes off each other's temporary file.
    auto temp = target.getSiblingFile ("." + target.getFileName() + "-" + juce::String (::getpid()));
    // writeNewPrivateFile refuses a name that exists, so a leftover from an earlier run would
    // block every later publish.
    temp.deleteFile();
    return FileUtil::writeNewPrivateFile (temp, text.toRawUTF8(), text.getNumBytesAsUTF8())
           && FileUtil::replaceFile (temp, target);
}

// A consistent content: a length line, then that many copies of one letter.
juce::String contentNumber (int i)
{
    // Lengths run from 1000 to 60999 and jump about: number 0 has 1000 letters, number 1 has 8919
    // and number 8 has 4352. Neighbouring numbers also differ in letter, so parts of two versions
    // do not fit together.
    const int length = 1000 + (i * 7919) % 60000;
    return juce::String (length) + "\n" + juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) ('a' + i % 26)), length);
}

bool isConsistent (const juce::String& text)
{
    const int nl = text.indexOfChar ('\n');
    // Covers both a missing line break (-1) and an empty length line (0). An empty file is
    // therefore inconsistent.
    if (nl <= 0)
        return false;
    const auto body = text.substring (nl + 1);
    const int length = text.substring (0, nl).getIntValue();
    // A cut file fails on the length, and a mixture of two versions fails on the length or on the
    // second letter.
    return body.length() == length && body.containsOnly (body.substring (0, 1));
}
}

ORVEK_TEST_ROLE (holdLock)
{
    // argv: lock file, hold ms. Prints "held", then the time of release just before releasing.
    FileLock lock;
    // Tries without waiting. The exit code 3 tells the parent that the lock was already taken.
    if (! FileLock::acquire (lock, juce::File (argv.at (0)), 0))
        return 3;
    std::printf ("held\n");
    std::fflush (stdout);
    std::this_thread::sleep_for (std::chrono::milliseconds (std::stoi (argv.at (1))));
    // Printed while the lock is still held, so the time the parent works out includes the release
    // itself.
    std::printf ("%lld\n", (long long) nowMs());
    std::fflush (stdout);
    FileLock::release (lock);
    return 0;
}

ORVEK_TEST_ROLE (replaceLoop)
{
    const juce::File target (argv.at (0));
    // Starts at number 0 again, the content the test has already published, and stops with code 3
    // at the first publish that fails.
    for (int i = 0; i < std::stoi (argv.at (1)); ++i)
        if (! publish (target, contentNumber (i)))
            return 3;
    return 0;
}

TEST (FileUtil, PrivateFoldersAndFilesArePrivateFromBirth)
{
    const auto dir = TestSupport::makeTempDir();
    const auto folder = dir.getChildFile ("secret");

    EXPECT_TRUE (FileUtil::createPrivateFolder (folder));
    EXPECT_EQ (modeOf (folder), 0700);
    EXPECT_FALSE (FileUtil::createPrivateFolder (folder));                          // exists
    EXPECT_FALSE (FileUtil::createPrivateFolder (dir.getChildFile ("no/such")));     // parent missing
    EXPECT_TRUE (FileUtil::isPrivate (folder.getFullPathName()));

    const auto deep = dir.getChildFile ("x/y/z");
    // Unlike createPrivateFolder, the path version makes missing parents and also succeeds when
    // the folder is already there, as the second call shows.
    EXPECT_TRUE (FileUtil::createPrivateFolderPath (deep));
    EXPECT_EQ (modeOf (deep), 0700);
    EXPECT_TRUE (FileUtil::createPrivateFolderPath (deep));

    const auto file = folder.getChildFile ("token");
    EXPECT_TRUE (FileUtil::writeNewPrivateFile (file, "abc", 3));
    EXPECT_EQ (modeOf (file), 0600);
    EXPECT_EQ (file.loadFileAsString(), "abc");
    // Neither the length nor the text of the refused write may reach the existing file.
    EXPECT_FALSE (FileUtil::writeNewPrivateFile (file, "xyz!", 4));
    EXPECT_EQ (file.loadFileAsString(), "abc");

    const auto empty = folder.getChildFile ("empty");
    // A null pointer is fine with a length of zero and still creates the file.
    EXPECT_TRUE (FileUtil::writeNewPrivateFile (empty, nullptr, 0));
    EXPECT_TRUE (empty.existsAsFile());
    EXPECT_EQ (empty.getSize(), 0);
}

TEST (FileUtil, MakePrivateChangesOnlyWhatIsOpenAndReportsFailure)
{
    LogLines log;
    const auto dir = TestSupport::makeTempDir();
    const auto open = dir.getChildFile ("open");
    open.createDirectory();
    ::chmod (open.getFullPathName().toRawUTF8(), 0755);
    const auto file = dir.getChildFile ("f.txt");
    file.replaceWithText ("x");
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    EXPECT_FALSE (FileUtil::isPrivate (open.getFullPathName()));
    EXPECT_TRUE (FileUtil::makeFolderPrivate (open));
    EXPECT_TRUE (FileUtil::makeFilePrivate (file));
    EXPECT_EQ (modeOf (open), 0700);
    EXPECT_EQ (modeOf (file), 0600);
    // Repeating the call on a folder that is already private succeeds, and none of the successes
    // may write a log line.
    EXPECT_TRUE (FileUtil::makeFolderPrivate (open));
    EXPECT_TRUE (log.lines.isEmpty());

    EXPECT_FALSE (FileUtil::makeFolderPrivate (dir.getChildFile ("missing")));
    ASSERT_EQ (log.lines.size(), 1);
    // The line carries the system's error number and then the full path, hence the slash at the
    // end.
    EXPECT_TRUE (log.lines[0].startsWith ("orvek: could not make this private (error " + juce::String (ENOENT) + "): /"));
}

TEST (FileUtil, LockWaitsForAnotherProcessAndGetsInAtOnceOnRelease)
{
    const auto lockPath = TestSupport::makeTempDir().getChildFile ("Locks/shared.lock");
    lockPath.getParentDirectory().createDirectory();
    auto child = TestSupport::spawnRole ("holdLock", { lockPath.getFullPathName().toStdString(), "1000" });
    // The child prints this only once it owns the lock. Without waiting for it, the tries below
    // could get in first.
    ASSERT_EQ (child.readLine(), "held");

    auto started = nowMs();
    // A wait of 0 means one try, which has to come back at once with -1.
    EXPECT_EQ (FileUtil::lockFile (lockPath, 0), -1);
    EXPECT_LT (nowMs() - started, 100);

    started = nowMs();
    EXPECT_EQ (FileUtil::lockFile (lockPath, 100), -1);
    // The 5 ms below the asked 100 allow for rounding in the clock and the sleep.
    EXPECT_GE (nowMs() - started, 95);

    FileLock lock;
    // The child holds for 1000 ms and the tries above use up roughly 100, so this call really
    // waits and is let in by the release, well before its own 5000 ms run out.
    ASSERT_TRUE (FileLock::acquire (lock, lockPath, 5000));
    // Read before the child's line is fetched, so the pipe read does not count towards the delay.
    const auto gotIn = nowMs();
    const auto released = std::stoll (child.readLine());
    EXPECT_LT (gotIn - released, 150);
    EXPECT_EQ (child.wait(), 0);
    EXPECT_EQ (lockPath.getSize(), 0);  // the content is never written
}

TEST (FileUtil, SecondLockFromTheSameProcessWaitsLikeAnyOther)
{
    const auto lockPath = TestSupport::makeTempDir().getChildFile ("a/b/one.lock");
    FileLock first;
    ASSERT_TRUE (FileLock::acquire (first, lockPath, 0));  // makes the parent folders

    auto started = nowMs();
    FileLock second;
    // The same process gets no special treatment: a second FileLock on the path is shut out until
    // the first is released.
    EXPECT_FALSE (FileLock::acquire (second, lockPath, 200));
    EXPECT_GE (nowMs() - started, 195);

    std::thread releaser ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        // Released from a different thread than the one that acquired it, so ownership must not be
        // tied to a thread.
        FileLock::release (first);
    });
    started = nowMs();
    EXPECT_TRUE (FileLock::acquire (second, lockPath, 3000));
    // The release comes after about 100 ms. The 400 ms limit shows that the waiter notices it soon
    // and does not sleep through its 3000 ms.
    EXPECT_LT (nowMs() - started, 400);
    releaser.join();

    FileLock::release (second);
    const int fd = FileUtil::lockFile (lockPath, 0);
    EXPECT_GE (fd, 0);
    FileUtil::unlockFile (fd);
    // -1 is what lockFile returns on failure, so unlocking it must do nothing.
    FileUtil::unlockFile (-1);
}

TEST (FileUtil, ReaderNeverSeesAPartialFileWhileAnotherProcessReplacesIt)
{
    const auto target = TestSupport::makeTempDir().getChildFile ("data.json");
    // The target has to exist before the reader starts, because the loop counts a failed open as
    // an error.
    ASSERT_TRUE (publish (target, contentNumber (0)));
    auto writer = TestSupport::spawnRole ("replaceLoop", { target.getFullPathName().toStdString(), "400" });

    int reads = 0, bad = 0;
    for (;;)
    {
        // Must be zeroed: with WNOHANG, si_pid stays 0 while the child is still running. WNOWAIT
        // leaves the exit status in place for writer.wait() further down.
        siginfo_t info {};
        ::waitid (P_PID, (id_t) writer.pid(), &info, WEXITED | WNOHANG | WNOWAIT);
        // Noted before the file is read, so the last round is always a full read made after the
        // writer has ended.
        const bool writerDone = info.si_pid != 0;
        FileUtil::Handle h;
        if (FileUtil::openForRead (h, target))
        {
            juce::MemoryOutputStream out;
            char buffer[8192];
            // Ends on 0 at the end of the file and on -1 for an error. A read broken off by an
            // error is then caught by isConsistent.
            for (int64_t n; (n = FileUtil::readHandle (h, buffer, sizeof buffer)) > 0;)
                out.write (buffer, (size_t) n);
            ++reads;
            if (! isConsistent (out.toString()))
                ++bad;
        }
        else
            ++bad;
        if (writerDone)
            break;
    }
    EXPECT_EQ (writer.wait(), 0);
    EXPECT_EQ (bad, 0);
    // Makes sure the reader got enough turns for the test to mean something.
    EXPECT_GT (reads, 50);
    EXPECT_TRUE (isConsistent (target.loadFileAsString()));
}

TEST (FileUtil, MovesReplaceOnlyWhenAskedAndFailAtOnceWithoutSource)
{
    const auto dir = TestSupport::makeTempDir();
    const auto a = dir.getChildFile ("a"), b = dir.getChildFile ("b"), c = dir.getChildFile ("c");
    a.replaceWithText ("A");
    b.replaceWithText ("B");

    // moveFile refuses a target that exists and leaves both files as they were; replaceFile below
    // is the call that overwrites.
    EXPECT_FALSE (FileUtil::moveFile (a, b));
    EXPECT_EQ (a.loadFileAsString(), "A");
    EXPECT_EQ (b.loadFileAsString(), "B");

    EXPECT_TRUE (FileUtil::moveFile (a, c));
    EXPECT_FALSE (a.exists());
    EXPECT_TRUE (FileUtil::replaceFile (c, b));
    EXPECT_EQ (b.loadFileAsString(), "A");

    const auto started = nowMs();
    EXPECT_FALSE (FileUtil::replaceFile (dir.getChildFile ("missing"), b));
    // A missing source will not appear by waiting, so the failure has to come without a delay for
    // retries.
    EXPECT_LT (nowMs() - started, 200);

    const auto folder = dir.getChildFile ("folder");
    folder.getChildFile ("x").create();
    // Folders can be moved too, and take their contents along.
    EXPECT_TRUE (FileUtil::replaceFile (folder, dir.getChildFile ("moved")));
    EXPECT_TRUE (dir.getChildFile ("moved/x").existsAsFile());
}

TEST (FileUtil, LinksAreDescribedNotFollowedWhenReading)
{
    const auto dir = TestSupport::makeTempDir();
    const auto real = dir.getChildFile ("real.txt");
    real.replaceWithText ("hello");
    const auto link = dir.getChildFile ("link.txt");
    ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    FileUtil::Handle h;
    // The link points at a readable file, so only the link itself can be the reason for the
    // refusal.
    EXPECT_FALSE (FileUtil::openForRead (h, link));
    EXPECT_TRUE (FileUtil::isLink (link));
    EXPECT_FALSE (FileUtil::isLink (real));
    EXPECT_FALSE (FileUtil::isLink (dir.getChildFile ("missing")));
    // realPath does follow links, in contrast to openForRead and statPath, and gives an empty text
    // for a missing path.
    EXPECT_EQ (FileUtil::realPath (link), FileUtil::realPath (real));
    EXPECT_TRUE (FileUtil::realPath (real).endsWith ("/real.txt"));
    EXPECT_EQ (FileUtil::realPath (dir.getChildFile ("missing")), "");

    FileStat ofLink, ofReal, ofFolder, ofOpen;
    ASSERT_TRUE (FileUtil::statPath (link, ofLink));
    ASSERT_TRUE (FileUtil::statPath (real, ofReal));
    ASSERT_TRUE (FileUtil::statPath (dir, ofFolder));
    EXPECT_FALSE (ofLink.regular);
    EXPECT_TRUE (ofReal.regular);
    EXPECT_FALSE (ofFolder.regular);
    EXPECT_NE (ofLink.fileIndex, ofReal.fileIndex);

    // A hard link is a second name for the same file, not a link in the sense of isLink. It opens
    // normally and shows the same file index and volume, with a link count of 2.
    ASSERT_TRUE (FileUtil::hardLink (real, dir.getChildFile ("second.txt")));
    ASSERT_TRUE (FileUtil::openForRead (h, dir.getChildFile ("second.txt")));
    ASSERT_TRUE (FileUtil::statHandle (h, ofOpen));
    EXPECT_EQ (ofOpen.fileIndex, ofReal.fileIndex);
    EXPECT_EQ (ofOpen.volumeSerial, ofReal.volumeSerial);
    EXPECT_EQ (ofOpen.links, 2u);
    EXPECT_EQ (ofOpen.size, 5u);
    // Zeroed so that the five bytes read are followed by a terminator when the buffer is turned
    // into a string.
    char buffer[16] {};
    EXPECT_EQ (FileUtil::readHandle (h, buffer, sizeof buffer), 5);
    EXPECT_EQ (std::string (buffer), "hello");

    FileUtil::closeHandle (h);
    // A closed handle reports failure instead of reading from a descriptor number that may since
    // belong to another file.
    EXPECT_EQ (FileUtil::readHandle (h, buffer, 1), -1);
    EXPECT_FALSE (FileUtil::statHandle (h, ofOpen));

    // A folder read: each entry once with its own record, the link not followed.
    dir.getChildFile ("inner").createDirectory();
    std::vector<FolderEntry> entries;
    ASSERT_TRUE (Platform::readFolder (dir.getFullPathName().toRawUTF8(), entries));
    std::map<std::string, FileStat> byName;
    for (const auto& e : entries)
        byName[e.name] = e.stat;
    // The four are real.txt, link.txt, second.txt and inner, so the folder's own "." and ".." must
    // be left out.
    ASSERT_EQ (byName.size(), 4u);
    EXPECT_TRUE (byName["link.txt"].link);
    EXPECT_EQ (byName["real.txt"].fileIndex, ofReal.fileIndex);
    EXPECT_EQ (byName["second.txt"].lastChange, byName["real.txt"].lastChange);
    // Adding the hard link altered the file's record but not its content, so the change time may
    // be later than the write time.
    EXPECT_GE (byName["real.txt"].lastChange, byName["real.txt"].lastWrite);
    EXPECT_TRUE (byName["inner"].folder);
    EXPECT_FALSE (byName["real.txt"].folder);
    EXPECT_FALSE (Platform::readFolder (dir.getChildFile ("missing").getFullPathName().toRawUTF8(), entries));
    // The vector still held the four entries from the read before, so a failed read has to clear
    // it.
    EXPECT_TRUE (entries.empty());
}

TEST (FileUtil, UtcCalendarFields)
{
    std::tm t {};
    ASSERT_TRUE (toUtcTm (951782400, t));  // 2000-02-29 00:00:00 UTC
    // tm_year counts from 1900 and tm_mon from 0, so 100 is the year 2000 and 1 is February.
    EXPECT_EQ (t.tm_year, 100);
    EXPECT_EQ (t.tm_mon, 1);
    EXPECT_EQ (t.tm_mday, 29);
}
