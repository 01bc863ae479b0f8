// Added files checked by their first bytes and cleaned: files made by sox, flac, lame and ffmpeg at
// test time give the refusal texts, and the cleaned sounds are judged by soxi, flac -t and the asset
// check, with no metadata left. Dropped paths and folders, files rewritten while they are read, and the
// size words.
#include "DraftsTestKit.h"
#include "Drafts/DraftAssets.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using namespace DraftsTestKit;

namespace
{
// Runs the command with the output path added as its last argument, which is where ffmpeg takes
// its output file. A failed run is only noted with EXPECT, since ASSERT cannot be used in a
// function that returns a value, so the caller may get a file that does not exist.
juce::File made (const juce::File& folder, const juce::String& name, juce::StringArray command)
{
    const auto file = folder.getChildFile (name);
    command.add (file.getFullPathName());
    juce::String output;
    EXPECT_EQ (runTool (command, &output), 0) << command.joinIntoString (" ") << "\n" << output;
    return file;
}

// The null input -n lets synth make the sound from nothing. The order of the parts matters to sox:
// format options given before the file name describe the output, and effects come after the name.
// Both strings are split at spaces, so a single option value cannot hold a space.
juce::File sox (const juce::File& folder, const juce::String& name, const juce::String& options, const juce::String& synth)
{
    juce::StringArray command { "sox", "-n" };
    command.addTokens (options, " ", "");
    command.removeEmptyStrings();
    const auto file = folder.getChildFile (name);
    command.add (file.getFullPathName());
    command.add ("synth");
    command.addTokens (synth, " ", "");
    juce::String output;
    EXPECT_EQ (runTool (command, &output), 0) << command.joinIntoString (" ") << "\n" << output;
    return file;
}

juce::MemoryBlock bytesOf (const juce::File& file) { return TestSupport::readBinary (file); }

bool holds (const juce::MemoryBlock& bytes, const char* text)
{
    const auto n = std::strlen (text);
    const auto* d = static_cast<const char*> (bytes.getData());
    // The sum keeps this right for a block shorter than the text: bytes.getSize() - n would wrap
    // round to a huge unsigned number, while 0 + 11 <= 4 is simply false.
    for (size_t i = 0; i + n <= bytes.getSize(); ++i)
        if (std::memcmp (d + i, text, n) == 0)
            return true;
    return false;
}

// The exit code is not looked at: a file soxi cannot read shows as an answer that differs from the
// expected one.
juce::String soxi (const juce::File& file, const char* option)
{
    juce::String out;
    runTool ({ "soxi", option, file.getFullPathName() }, &out);
    // soxi warns of a float WAV whose fmt chunk has no extension; the answer is the last line.
    return juce::StringArray::fromLines (out.trim()).strings.getLast();
}
}

// The bytes go in without a file name, so kind, length and channels must come from the content,
// and the texts begin with the verb that would follow a name.
TEST (AddedFiles, EachKindOfFileGivesItsRefusal)
{
    const auto dir = TestSupport::makeTempDir ("refused");
    const auto wav = sox (dir, "tone.wav", "-r 44100 -c 1 -b 16", "1 sine 440");
    auto cut = bytesOf (wav);
    // One second of 16-bit mono at 44100 Hz is 88200 bytes of samples. Cutting at half keeps the
    // header at the front, which still promises all of them.
    cut.setSize (cut.getSize() / 2);

    struct Case { const char* what; juce::MemoryBlock bytes; juce::String error; };
    // The 11-minute sounds are 660 s at 8000 Hz and one byte a sample: 5280000 bytes, about 5 MB,
    // so their length and not their size gets them refused. The 70 MB block is 70 * 1048576 bytes.
    // The ttf bytes are given with their length of 8, because the literal begins with a zero byte
    // and would otherwise make an empty string.
    const Case cases[] = {
        { "m4a", bytesOf (made (dir, "s.m4a", { "ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac" })),
          "cannot be read on this computer. Save it as wav or mp3 first." },
        { "png", TestSupport::readBinary (PackageTestKit::assetFixture ("plain.png")),
          "cannot be added on this computer yet. Pictures are cleaned on a Mac only for now." },
        { "aifc with u-law", bytesOf (made (dir, "u.aifc", { "ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "pcm_mulaw", "-f", "aiff" })),
          "uses a kind of aiff orvek cannot read. Save it as wav." },
        { "9-channel wav", bytesOf (sox (dir, "nine.wav", "-r 44100 -c 9 -b 16", "0.2 sine 440")),
          "has more than 8 channels. Save it as mono or stereo." },
        { "9-channel aiff", bytesOf (sox (dir, "nine.aiff", "-r 44100 -c 9 -b 16", "0.2 sine 440")),
          "has 9 channels. A sound can have up to 8." },
        { "11-minute wav", bytesOf (sox (dir, "long.wav", "-r 8000 -c 1 -b 8", "660 sine 440")),
          "is too long. A sound can be 10 minutes, and 16 MB once cleaned." },
        { "11-minute aiff", bytesOf (sox (dir, "long.aiff", "-r 8000 -c 1 -b 8", "660 sine 440")),
          "is 11 minutes long. A sound can be 10 minutes." },
        { "aiff at 4 kHz", bytesOf (sox (dir, "slow.aiff", "-r 4000 -c 1 -b 16", "0.5 sine 440")),
          "has a sample rate orvek cannot use. Save it at 44.1 or 48 kHz." },
        { "cut wav", cut, "looks damaged or cut off. Save it again and add it once more." },
        { "empty", juce::MemoryBlock(), "is empty." },
        { "70 MB", juce::MemoryBlock (73400320, true), "is 70 MB. A file can be 16 MB." },
        { "ttf", PackageTestKit::blockOf (std::string ("\0\1\0\0\0\x0b\0\x80", 8) + std::string (64, 'x')),
          "is a ttf font. Fonts can be added as woff2 only for now." },
        { "otf", PackageTestKit::blockOf ("OTTO" + std::string (64, 'x')), "is a otf font. Fonts can be added as woff2 only for now." },
        { "a damaged woff2", PackageTestKit::blockOf ("wOF2" + std::string (64, 'x')), "is a font orvek cannot check. Save it again as woff2." },
        { "text", PackageTestKit::blockOf ("hello there"),
          "cannot be added. Use a picture (png, jpg, heic), a sound (wav, mp3, aiff) or a woff2 font." },
    };
    for (const auto& c : cases)
    {
        const auto result = checkAddedFile (c.bytes);
        EXPECT_EQ (result.error, c.error) << c.what;
        EXPECT_TRUE (result.bytes.isEmpty()) << c.what;
    }
    // A real TrueType font when the system has one.
    const juce::File dejaVu ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (dejaVu.existsAsFile())
    {
        EXPECT_EQ (checkAddedFile (bytesOf (dejaVu)).error, "is a ttf font. Fonts can be added as woff2 only for now.");
    }
}

// Plants the word "secretwords" in the AIFF comment, the FLAC title and the MP3 title, cleans the
// files and searches the results for it. Outside tools then judge whether what is left is still a
// proper sound.
TEST (AddedFiles, CleanedSoundsPassTheToolsWithoutMetadata)
{
    const auto dir = TestSupport::makeTempDir ("cleaned");
    const auto listWav = putBytes (dir.getChildFile ("list.wav"), TestSupport::readBinary (PackageTestKit::assetFixture ("with-list.wav")));
    const auto tagged = sox (dir, "tagged.wav", "-r 44100 -c 2 -b 16", "0.5 sine 440");
    const auto stereo24 = sox (dir, "s24.wav", "-r 48000 -c 2 -b 24", "0.5 sine 440");
    const auto flac24 = dir.getChildFile ("s24.flac");
    ASSERT_EQ (runTool ({ "flac", "-s", "-f", "--tag=TITLE=secretwords", "-o", flac24.getFullPathName(), stereo24.getFullPathName() }), 0);
    const auto mp3 = dir.getChildFile ("s.mp3");
    ASSERT_EQ (runTool ({ "lame", "--quiet", "--tt", "secretwords", tagged.getFullPathName(), mp3.getFullPathName() }), 0);

    struct Case { const char* what; juce::File source; juce::String format, channels, bits, rate; };
    // The first case expects what soxi reads from the source itself, so cleaning must leave its
    // channels, bits and rate alone. The others give fixed values: AIFF and MP3 come out as WAV,
    // and 8 channels are still accepted but come out as 2.
    const Case cases[] = {
        { "wav with a LIST chunk", listWav, "wav", soxi (listWav, "-c"), soxi (listWav, "-b"), soxi (listWav, "-r") },
        { "aiff", sox (dir, "a.aiff", "-r 44100 -c 2 -b 16 --comment secretwords", "0.5 sine 440"), "wav", "2", "16", "44100" },
        { "24-bit aiff", sox (dir, "a24.aiff", "-r 48000 -c 1 -b 24", "0.5 sine 440"), "wav", "1", "24", "48000" },
        { "32-bit float wav", sox (dir, "f.wav", "-r 48000 -c 1 -e floating-point -b 32", "0.5 sine 440"), "wav", "1", "32", "48000" },
        { "24-bit flac stays flac", flac24, "flac", "2", "24", "48000" },
        { "mp3 with tags", mp3, "wav", "2", "16", "44100" },
        { "8-channel wav keeps two", sox (dir, "eight.wav", "-r 44100 -c 8 -b 16", "0.2 sine 440"), "wav", "2", "16", "44100" },
    };
    for (const auto& c : cases)
    {
        const auto source = bytesOf (c.source);
        const auto result = checkAddedFile (source);
        ASSERT_EQ (result.error, "") << c.what;
        EXPECT_EQ (result.format, c.format) << c.what;
        EXPECT_TRUE (result.description.endsWith (" sound")) << c.what;
        const auto out = putBytes (dir.getChildFile (juce::String ("out-") + c.what + "." + c.format), result.bytes);
        EXPECT_EQ (soxi (out, "-c"), c.channels) << c.what;
        EXPECT_EQ (soxi (out, "-b"), c.bits) << c.what;
        EXPECT_EQ (soxi (out, "-r"), c.rate) << c.what;
        if (c.format == "flac")
        {
            EXPECT_EQ (runTool ({ "flac", "-t", "-s", out.getFullPathName() }), 0) << c.what;
        }
        PackageAssets::Info info;
        EXPECT_EQ (PackageAssets::checkAsset ("x." + c.format, static_cast<const juce::uint8*> (result.bytes.getData()),
                                              result.bytes.getSize(), info), "") << c.what;
        EXPECT_FALSE (holds (result.bytes, "secretwords")) << c.what;
        EXPECT_FALSE (holds (result.bytes, "LIST")) << c.what;
    }
    // The counter-check: the words are really in the sources and this search can find them.
    // Without it the two checks above would pass even if the tools had written no tag.
    EXPECT_TRUE (holds (bytesOf (listWav), "LIST"));
    EXPECT_TRUE (holds (bytesOf (mp3), "secretwords"));
    EXPECT_TRUE (holds (bytesOf (flac24), "secretwords"));

    // A page font is taken as it is.
    const auto font = bytesOf (TestSupport::sourceDir().getParentDirectory().getChildFile ("Resources/Page/fonts/Nunito.woff2"));
    const auto taken = checkAddedFile (font);
    EXPECT_EQ (taken.error, "");
    EXPECT_EQ (taken.format, "woff2");
    EXPECT_EQ (taken.description, "woff2 font");
    EXPECT_EQ (taken.bytes, font);

    // Nothing of this process is left in the temporary folder (tests beside it clean their own).
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File::getSpecialLocation (juce::File::tempDirectory), false,
                                                            "orvek-clean-" + juce::String ((int) ::getpid()) + "-*",
                                                            juce::File::findDirectories))
        ADD_FAILURE() << entry.getFile().getFullPathName();
}

// What decides is the size of the decoded sound at 44100 Hz, 2 channels and 2 bytes a sample. 180
// s make 31752000 bytes, more than the 16 MB a cleaned sound may have, so it is packed as FLAC. 60
// s make 10584000 bytes and fit as WAV.
TEST (AddedFiles, ALongMp3BecomesFlacAShortOneAWav)
{
    const auto dir = TestSupport::makeTempDir ("mp3");
    for (const auto& [seconds, format] : { std::pair<int, const char*> { 180, "flac" }, { 60, "wav" } })
    {
        const auto wav = sox (dir, "m.wav", "-r 44100 -c 2 -b 16", juce::String (seconds) + " sine 220");
        const auto mp3 = dir.getChildFile (juce::String (seconds) + ".mp3");
        ASSERT_EQ (runTool ({ "lame", "--quiet", "-b", "64", wav.getFullPathName(), mp3.getFullPathName() }), 0);
        const auto result = checkAddedFile (bytesOf (mp3));
        ASSERT_EQ (result.error, "") << seconds;
        EXPECT_EQ (result.format, format) << seconds;
        const auto out = putBytes (dir.getChildFile (juce::String ("out.") + format), result.bytes);
        EXPECT_EQ (soxi (out, "-b"), "16");
        // MP3 holds whole frames of 1152 samples, about 26 ms each at this rate, and encoders pad
        // the start and end, so the length cannot be expected to be exact.
        EXPECT_NEAR (soxi (out, "-D").getDoubleValue(), (double) seconds, 0.2);
    }
}

TEST (AddedFiles, SniffedKindsAndSizeWords)
{
    struct Sniff { std::string bytes; const char* kind; };
    // Near misses stand beside the real marks. "BM" counts with 26 bytes and not with 3, so a
    // short text that starts that way is no picture. The digits in the RIFF, FORM and ftyp samples
    // fill the size fields, which shows that those are not checked here. 0xff 0xe0 passes as mp3
    // and 0xff 0xdf does not: the three highest bits of the second byte are set only in the first.
    const Sniff sniffs[] = {
        { "\x89PNG\r\n\x1a\n", "png" }, { "\xff\xd8\xff\xe0", "jpeg" }, { "RIFF0000WEBP", "webp" }, { "RIFF0000WAVE", "wav" },
        { "GIF89a", "gif" }, { "GIF87a", "gif" }, { "GIF88a", "" }, { "BM" + std::string (24, 'x'), "bmp" }, { "BMx", "" },
        { std::string ("II*\0", 4), "tiff" }, { std::string ("MM\0*", 4), "tiff" }, { "fLaC", "flac" }, { "FORM0000AIFC", "aiff" },
        { "wOF2", "woff2" }, { "wOFF", "woff" }, { "OTTO", "otf" }, { "true", "ttf" }, { "0000ftypheic", "heic" },
        { "0000ftypM4A ", "m4a" }, { "0000ftypqt  ", "" }, { "\xff\xf1", "aac" }, { "\xff\xf9", "aac" }, { "ID3", "mp3" },
        { "\xff\xfb", "mp3" }, { "\xff\xe0", "mp3" }, { "\xff\xdf", "" }, { "", "" },
    };
    for (const auto& s : sniffs)
        EXPECT_EQ (DraftAssets::sniffKind (s.bytes.data(), s.bytes.size()), s.kind) << s.bytes;

    struct Size { juce::int64 bytes; const char* text; };
    // The edges of each unit. One byte already counts as 1 KB, one byte less than 1 MB is still
    // 1024 KB, and from 10 MB the decimal goes. 10433331 bytes are a hair less than 9.95 MB and so
    // read 9.9 MB, not 10.
    const Size sizes[] = { { 0, "0 MB" }, { 1000, "1 KB" }, { 1, "1 KB" }, { 1048575, "1024 KB" }, { 4194304, "4.0 MB" },
                           { 32505856, "31 MB" }, { 10485760, "10 MB" }, { 10433331, "9.9 MB" }, { 73400320, "70 MB" } };
    for (const auto& s : sizes)
        EXPECT_EQ (DraftAssets::sizeText (s.bytes), s.text) << s.bytes;

    EXPECT_EQ (DraftAssets::makeSmallerCopy (juce::MemoryBlock (10, true)).error, "the smaller copy could not be made");
}

// Seven paths go in, and both answers, problems and taken, keep their order. Two kinds are passed
// over without a word: a relative path and a hidden file inside a folder.
TEST (AddedFiles, DroppedPathsAndFolders)
{
    const auto dir = TestSupport::makeTempDir ("drop");
    const auto tone = sox (dir, "My Tone.WAV", "-r 44100 -c 1 -b 16", "0.1 sine 440");
    const auto many = dir.getChildFile ("many");
    ASSERT_TRUE (many.createDirectory());
    // 70 is more than the limit of 64. The two digits make the order by name the same as the order
    // by number, so the last file taken can be foretold.
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE (tone.copyFileTo (many.getChildFile (juce::String::formatted ("t%02d.wav", i))));
    put (many.getChildFile (".hidden.wav"), "x");
    dir.getChildFile ("linked").createDirectory();
    ASSERT_TRUE (tone.createSymbolicLink (dir.getChildFile ("linked/in.wav"), true));
    put (dir.getChildFile ("Something.app/x"), "x");
    ASSERT_TRUE (many.createSymbolicLink (dir.getChildFile ("folderlink"), true));

    juce::StringArray problems;
    std::vector<DraftAssets::Taken> taken;
    DraftAssets::takeDroppedFiles ({ "relative/path.wav", tone.getFullPathName(), dir.getChildFile ("gone.wav").getFullPathName(),
                                     dir.getChildFile ("Something.app").getFullPathName(), dir.getChildFile ("folderlink").getFullPathName(),
                                     dir.getChildFile ("linked").getFullPathName(), many.getFullPathName() },
                                   problems, [&taken] (DraftAssets::Taken& t) { taken.push_back (t); });
    EXPECT_EQ (problems.joinIntoString ("\n"),
               "gone.wav could not be read.\n"
               "Something.app is an app or a bundle. Those cannot be added.\n"
               "folderlink is a link to a folder. Drop the folder itself.\n"
               "linked/in.wav is a link. Inside a folder only plain files are taken.\n"
               "only the first 64 files were looked at");
    // The one dropped sound plus t00 to t62 make 64. The missing file and the refused links have
    // not used up a place.
    ASSERT_EQ (taken.size(), 64u);
    EXPECT_EQ (taken[0].displayName, "My Tone.WAV");
    EXPECT_EQ (taken[0].fileName, "My Tone.WAV");
    EXPECT_EQ (taken[0].format, "wav");
    EXPECT_EQ (taken[0].description, "wav sound");
    EXPECT_EQ (taken[0].info.channels, 1);
    EXPECT_EQ (taken[1].displayName, "many/t00.wav");
    EXPECT_EQ (taken[63].displayName, "many/t62.wav");
}

TEST (AddedFiles, ReadingRefusesWhatIsNoPlainFileOfTheRightSize)
{
    const auto dir = TestSupport::makeTempDir ("read");
    const auto fifo = dir.getChildFile ("pipe");
    // Opening a pipe for reading normally blocks until someone opens it to write. Nobody does
    // here, so a reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ (runTool ({ "mkfifo", fifo.getFullPathName() }), 0);
    put (dir.getChildFile ("empty.wav"), "");
    putBytes (dir.getChildFile ("big.wav"), juce::MemoryBlock (2 * 1048576 + 1, true));
    const auto fine = putBytes (dir.getChildFile ("fine.wav"), juce::MemoryBlock (1000, true));
    struct Case { const char* name; juce::int64 limit; juce::String error; };
    // The limit itself is still allowed: fine.wav has 1000 bytes and a limit of 1000. The 16 MB in
    // the text for big.wav is fixed wording and not the limit passed in, which is 2 MB there.
    const Case cases[] = {
        { "gone.wav", 100000, "gone.wav could not be read." },
        { "pipe", 100000, "pipe is not a plain file." },
        { "", 100000, " is not a plain file." },   // the folder itself
        { "empty.wav", 100000, "empty.wav is empty." },
        { "big.wav", 2 * 1048576, "big.wav is 2.0 MB. A file can be 16 MB." },
        { "fine.wav", 1000, "" },
    };
    for (const auto& c : cases)
    {
        const auto read = DraftAssets::readAddedFile (juce::String (c.name).isEmpty() ? dir : dir.getChildFile (c.name), c.name, c.limit);
        EXPECT_EQ (read.error, c.error) << c.name;
        EXPECT_EQ (read.bytes.getSize(), c.error.isEmpty() ? (size_t) 1000 : (size_t) 0) << c.name;
    }
    // A link is followed to the file it names.
    ASSERT_TRUE (fine.createSymbolicLink (dir.getChildFile ("link.wav"), true));
    EXPECT_EQ (DraftAssets::readAddedFile (dir.getChildFile ("link.wav"), "link.wav", 1000).error, "");
}

ORVEK_TEST_ROLE (rewriteInPlace)
{
    // argv: file. Writes it over in place every 150 ms, as 4 MiB of "a" or 4 MiB + 1 of "b" (truncated
    // first, then in pieces of 256 KiB a millisecond apart, as a slow download would), printing
    // "going" after the first, until killed.
    const juce::File file (argv.at (0));
    // The versions differ in both length and letter. The length tells the reader which version it
    // has, and one wrong letter gives a mixture away.
    const std::string a (4194304, 'a'), b (4194305, 'b');
    for (int n = 0;; ++n)
    {
        const auto& text = n % 2 == 0 ? a : b;
        // O_TRUNC empties the same file instead of putting a new one in its place, so a reader
        // that has it open sees it shrink and grow under it.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
        if (fd < 0)
            return 3;
        for (size_t at = 0; at < text.size(); at += 262144)
        {
            const auto piece = std::min<size_t> (262144, text.size() - at);
            if (::write (fd, text.data() + at, piece) != (ssize_t) piece)
                return 3;
            juce::Thread::sleep (1);
        }
        ::close (fd);
        // Told after the close, so the reader starts when one whole version is there. The flush is
        // needed because output to a pipe is buffered, and the parent would go on waiting for the
        // line.
        if (n == 0)
        {
            std::printf ("going\n");
            std::fflush (stdout);
        }
        juce::Thread::sleep (150);
    }
}

TEST (AddedFiles, AFileRewrittenWhileItIsReadIsRefusedNeverTakenHalfWritten)
{
    const auto dir = TestSupport::makeTempDir ("rewritten");
    const auto file = dir.getChildFile ("loop.wav");
    auto writer = TestSupport::spawnRole ("rewriteInPlace", { file.getFullPathName().toStdString() });
    ASSERT_EQ (writer.readLine(), "going");

    // For 4 s at least, every answer is one whole version or a refusal, and both turn up.
    int whole = 0, changed = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Runs for 4 s, longer if one of the two outcomes has not been seen, but 20 s at most, so a
    // reader that never refuses or never succeeds fails at the two counts below.
    for (auto now = start; (whole == 0 || changed == 0 || now < start + 4000.0) && now < start + 20000.0;
         now = juce::Time::getMillisecondCounterHiRes())
    {
        const auto read = DraftAssets::readAddedFile (file, "loop.wav", DraftAssets::maxLookedAtBytes, true);
        if (read.error.isNotEmpty())
        {
            // "is empty" is a right answer too: the read can fall between the truncation and the
            // first piece.
            EXPECT_TRUE (read.error == "loop.wav changed while it was being added. Try again." || read.error == "loop.wav is empty.")
                << read.error;
            EXPECT_EQ (read.bytes.getSize(), (size_t) 0);
            // Empty reads are not counted, so a count above 0 means that a rewrite was noticed
            // during a read.
            changed += read.error.contains ("changed") ? 1 : 0;
            continue;
        }
        const auto size = read.bytes.getSize();
        ASSERT_TRUE (size == 4194304 || size == 4194305) << size;
        const auto* d = static_cast<const char*> (read.bytes.getData());
        const char letter = size == 4194304 ? 'a' : 'b';
        ASSERT_EQ (std::count (d, d + size, letter), (std::ptrdiff_t) size) << "a mixed read was taken";
        ++whole;
    }
    writer.kill();
    writer.wait();
    EXPECT_GT (whole, 0);
    EXPECT_GT (changed, 0);
}
