// The screen bundle store: the record, the versions, the key list, the bundle rules and the install.
#include "Screens/ScreenTestKit.h"
#include "Foundation/LogLines.h"

using namespace ScreenTestKit;

namespace
{
// The parent folder is made first because a fresh store may not have one yet. ASSERT_TRUE in a
// helper leaves the helper alone, so the calling test carries on after a failed write.
void writeText (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText (text));
}
}

TEST (UiBundlesVersions, TextsAndOrder)
{
    // A version is three dot-separated numbers without leading zeros or spaces. 999999 passes and
    // 1234567 does not, so a part may have six digits but not seven.
    for (auto* good : { "0.2.21", "1.0.0", "999999.0.1", "0.10.0" })
        EXPECT_TRUE (UiBundles::isVersion (good)) << good;
    for (auto* bad : { "", "1.02.3", "1.2", "1.2.3.4", "01.2.3", "0.10", "1.2.x", "1234567.0.0", " 1.2.3" })
        EXPECT_FALSE (UiBundles::isVersion (bad)) << bad;
    // Parts compare as numbers, from the left: 9 is less than 10, although as text "0.10.0" would
    // sort before "0.9.9".
    EXPECT_TRUE (UiBundles::versionLess ("0.9.9", "0.10.0"));
    EXPECT_TRUE (UiBundles::versionLess ("0.999.0", "1.0.0"));
    EXPECT_FALSE (UiBundles::versionLess ("1.0.0", "1.0.0"));
    // The middle part decides here, 1001 against 1000, and the larger last part 9 must not
    // outweigh it. Parts above 999 must therefore not spill into their neighbours.
    EXPECT_FALSE (UiBundles::versionLess ("0.1001.0", "0.1000.9"));
}

TEST (UiBundlesKeys, ListTextKeepsOnlyGoodEntries)
{
    const auto key = keys()[0];
    const auto b64 = Crypto::toBase64Url (key.publicKey.data(), 32);
    // One byte below and one byte above the 32 bytes of a public key, so both sides of the length
    // rule are tried.
    std::vector<uint8_t> shortKey (31, 1), longKey (33, 1);
    // Spaces around the id and the key are trimmed, and the empty entry between two commas is
    // skipped. The others each break one rule: a capital in the id, no colon, 31 bytes, 33 bytes,
    // and text that does not decode. A bad entry costs only itself, so main-1 survives.
    const auto list = UiBundles::parseKeyList ("  main-1 :  " + b64 + "  ,, Upper:" + b64 + ",nocolon" + b64
                                               + ",short:" + Crypto::toBase64Url (shortKey.data(), 31)
                                               + ",long:" + Crypto::toBase64Url (longKey.data(), 33) + ",bad:!!!");
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].id, "main-1");
    EXPECT_EQ (list[0].publicKey, key.publicKey);
}

TEST (UiBundlesKeys, TestBuildTrustsOnlyTheBuiltInTestKey)
{
    // Nothing read at run time: the environment and settings play no part.
    ::setenv ("ORVEK_SCREEN_KEYS", "x:AAAA", 1);
    // The list is taken while the variable is set, and the variable is removed before the first
    // ASSERT. A failing ASSERT returns at once and would otherwise leave it set for later tests in
    // this process.
    const auto trusted = UiBundles::trustedKeys();
    ::unsetenv ("ORVEK_SCREEN_KEYS");
    ASSERT_EQ (trusted.size(), 1u);
    EXPECT_EQ (trusted[0].id, "uitest");
    // The expected key comes from the PEM file on disk. Its list text, id then colon then
    // base64url key, must equal the text built from the trusted key, so the two cannot drift apart
    // unnoticed.
    LocalService::Releases testKey;
    ASSERT_TRUE (testKey.useKeyFile (TestSupport::sourceDir().getChildFile ("Support/fixtures/keys/screen-test-key.pem"), "uitest"));
    EXPECT_EQ (testKey.keyList(), "uitest:" + Crypto::toBase64Url (trusted[0].publicKey.data(), 32));
}

TEST (UiBundlesNotes, CleanedAndCut)
{
    // The second argument is the longest length allowed: 250 characters in, 200 out.
    EXPECT_EQ (UiBundles::cleanNotes (juce::String::repeatedString ("a", 250), 200).length(), 200);
    // Text made of nothing but control characters ends up empty, not as a row of spaces.
    EXPECT_EQ (UiBundles::cleanNotes ("\x01\x02\t\n", 200), "");
    // The three bytes e2 80 ae are U+202E, which reverses the reading direction, and 7f is DEL;
    // each becomes one space. The literal is split before "c" because the compiler would otherwise
    // read that letter as another hex digit of \x7f.
    EXPECT_EQ (UiBundles::cleanNotes (juce::String::fromUTF8 ("a\xe2\x80\xae" "b\x7f" "c"), 200), "a b c");
    EXPECT_EQ (UiBundles::cleanNotes ("<b>bold</b>", 200), "<b>bold</b>");   // markup stays text; the page shows text only
}

using UiBundlesRecord = Store;

TEST_F (UiBundlesRecord, ReadsWhatHoldsAndDropsTheRest)
{
    const auto file = UiBundles::folder().getChildFile ("state.json");
    // A SHA-256 written in hex has 64 digits; the 63-digit text is the near miss.
    const juce::String sha64 (juce::String::repeatedString ("a", 64)), sha63 (juce::String::repeatedString ("a", 63));
    struct Case { juce::String json; juce::String highest, active, pinned; int64_t lastCheck; };
    // Fields are judged one by one, so a bad one does not take the good ones with it. In the first
    // case active 0.3.0 is dropped beside highest 0.3.1, while the second keeps it because the two
    // are equal. The second also loses pinned_ui, since its hash is a digit short, and reads
    // last_check 1.5 as 0. Text that is not a JSON object gives an empty state.
    const Case cases[] = {
        { R"({"highest":"0.3.1","active":"0.3.0","highest_sha":")" + sha64 + R"(","pinned_ui":"0.3.1","last_check":1700000000})", "0.3.1", "", "0.3.1", 1700000000 },
        { R"({"highest":"0.3.1","active":"0.3.1","highest_sha":")" + sha63 + R"(","pinned_ui":"0.3.1","last_check":1.5})", "0.3.1", "0.3.1", "", 0 },
        { R"({"highest":"1.02.3","active":7,"last_check":"5"})", "", "", "", 0 },
        { "not json", "", "", "", 0 },
        { "[1,2]", "", "", "", 0 },
    };
    for (const auto& c : cases)
    {
        writeText (file, c.json);
        const auto s = UiBundles::readState();
        EXPECT_EQ (s.highest, c.highest) << c.json;
        EXPECT_EQ (s.active, c.active) << c.json;
        EXPECT_EQ (s.pinnedUi, c.pinned) << c.json;
        // The hash and pinned_ui count only as a pair, so the expected pin also tells whether a
        // hash may be left.
        EXPECT_EQ (s.highestSha.isEmpty(), c.pinned.isEmpty()) << c.json;
        EXPECT_EQ (s.lastCheck, c.lastCheck) << c.json;
    }
    // Inside a list the repeated 0.3.0 is kept once, and "x" and 5 are dropped. The outer keys
    // must be versions too, so the list under "bad" goes, and so does the ready entry whose value
    // is a number.
    writeText (file, R"({"bad":{"0.4.1":["0.3.0","0.3.0","x",5],"bad":["0.3.1"]},"ready":{"0.4.1":"0.3.2","0.4.0":1}})");
    const auto s = UiBundles::readState();
    ASSERT_EQ (s.bad.size(), 1u);
    EXPECT_EQ (s.bad.at ("0.4.1"), juce::StringArray ("0.3.0"));
    ASSERT_EQ (s.ready.size(), 1u);
    EXPECT_EQ (s.ready.at ("0.4.1"), "0.3.2");
}

TEST_F (UiBundlesRecord, WrittenInOrderWithCrlfAndReadBack)
{
    UiBundles::State s;
    s.highest = s.active = "0.3.0";
    s.highestSha = juce::String::repeatedString ("b", 64);   // without pinned_ui both go out empty
    s.lastCheck = 1700000001;
    // The two maps are keyed by one version and hold others: here 0.2.99 is bad under 0.4.1, and
    // 0.3.0 is ready under it.
    s.bad["0.4.1"].add ("0.2.99");
    s.ready["0.4.1"] = "0.3.0";
    ASSERT_TRUE (UiBundles::writeState (s));
    const auto text = UiBundles::folder().getChildFile ("state.json").loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With the CRLF pairs taken out, a remaining \n would be a line that ended without its \r.
    EXPECT_FALSE (text.replace ("\r\n", "").contains ("\n"));
    // The quotes belong to the search text: without them "highest" would also match inside
    // highest_sha. The keys latest_app and notes must be written although this state never set
    // them.
    juce::StringArray order { "\"highest\"", "\"active\"", "\"highest_sha\"", "\"pinned_ui\"", "\"last_check\"", "\"latest_app\"", "\"notes\"", "\"bad\"", "\"ready\"" };
    // Starting at -1 lets the first key stand at index 0. A missing key gives -1, which is never
    // greater than the position before it, so absence fails the same check as wrong order.
    int at = -1;
    for (const auto& key : order)
    {
        const int next = text.indexOf (key);
        EXPECT_GT (next, at) << key;
        at = next;
    }
    const auto back = UiBundles::readState();
    EXPECT_EQ (back.highest, "0.3.0");
    EXPECT_EQ (back.highestSha, "");
    EXPECT_EQ (back.lastCheck, 1700000001);
    EXPECT_EQ (back.ready.at ("0.4.1"), "0.3.0");
    // No temporary sibling stays.
    EXPECT_EQ (UiBundles::folder().findChildFiles (juce::File::findFiles, false, ".state-*").size(), 0);
}

TEST_F (UiBundlesRecord, MarkBadAndNoteReadyAndFailedWrites)
{
    LogLines log;
    UiBundles::State s;
    s.highest = s.active = "0.3.0";
    s.ready["0.4.1"] = "0.3.0";
    ASSERT_TRUE (UiBundles::writeState (s));
    // Marking twice leaves one entry, and "../x" is no version and leaves none. The version is
    // filed under 0.4.1, which the call does not pass. Marking also clears active and removes the
    // ready entry that named 0.3.0, so a bad version is not left in use.
    UiBundles::markBad ("0.3.0");
    UiBundles::markBad ("0.3.0");
    UiBundles::markBad ("../x");
    auto back = UiBundles::readState();
    EXPECT_EQ (back.bad["0.4.1"], juce::StringArray ("0.3.0"));
    EXPECT_EQ (back.active, "");
    EXPECT_EQ (back.ready.count ("0.4.1"), 0u);

    UiBundles::noteReady ("0.3.1");
    const auto stamp = UiBundles::folder().getChildFile ("state.json").getLastModificationTime();
    log.lines.clear();
    // The pause lets a second write show as a later modification time; without it both writes
    // could carry the same stamp.
    juce::Thread::sleep (20);
    UiBundles::noteReady ("0.3.1");   // already recorded: nothing written, nothing said
    EXPECT_EQ (UiBundles::folder().getChildFile ("state.json").getLastModificationTime(), stamp);
    EXPECT_TRUE (log.lines.isEmpty());

    // A record that cannot be written is said so, never "marked bad" or "reached ready".
    const auto file = UiBundles::folder().getChildFile ("state.json");
    file.deleteFile();
    // A folder with a file in it now stands where state.json belongs, so the finished text cannot
    // be moved into place and the write has to fail.
    ASSERT_TRUE (file.getChildFile ("in-the-way").create().wasOk());
    log.lines.clear();
    UiBundles::markBad ("0.3.2");
    UiBundles::noteReady ("0.3.2");
    EXPECT_FALSE (log.lines.joinIntoString ("\n").contains ("marked bad")) << log.lines.joinIntoString ("\n");
    EXPECT_FALSE (log.lines.joinIntoString ("\n").contains ("reached ready on"));
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("could not record that the screen update 0.3.2 did not start"));
    // A failed write has to clear away its temporary file as well.
    EXPECT_EQ (UiBundles::folder().findChildFiles (juce::File::findFiles, false, ".state-*").size(), 0);
}

TEST_F (UiBundlesRecord, ALockHeldElsewhereSkipsTheWrite)
{
    UiBundles::State s;
    s.highest = s.active = "0.3.0";
    ASSERT_TRUE (UiBundles::writeState (s));
    FileLock other;
    // A wait of 0 takes the lock at once or fails. It stays held until the end of the test, so
    // markBad below can never get it.
    ASSERT_TRUE (FileLock::acquire (other, UiBundles::folder().getChildFile (".lock"), 0));
    LogLines log;
    const auto started = juce::Time::getMillisecondCounter();
    UiBundles::markBad ("0.3.0");
    // markBad waits about 10 s before it gives up, so this test is slow by design. The limit of
    // 9900 ms leaves 100 ms for timer rounding.
    EXPECT_GE (juce::Time::getMillisecondCounter() - started, 9900u);
    // The record can still be read while the other lock is held.
    EXPECT_EQ (UiBundles::readState().active, "0.3.0");   // not written unlocked
    EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("stayed locked for 10 s"));
}

TEST_F (UiBundlesRecord, RolloutIdIsKeptAndMended)
{
    const auto id = UiBundles::rolloutId();
    EXPECT_EQ (id.length(), 32);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    // The second call has to return the stored id. A new one each time would move this
    // installation to another bucket.
    EXPECT_EQ (UiBundles::rolloutId(), id);
    EXPECT_EQ (UiBundles::folder().getChildFile ("rollout-id").loadFileAsString(), id);
    // "XYZ" has neither the length nor the digits of an id, so it is replaced by a fresh one
    // instead of being used or reported as an error.
    writeText (UiBundles::folder().getChildFile ("rollout-id"), "XYZ");
    const auto mended = UiBundles::rolloutId();
    EXPECT_NE (mended, id);
    EXPECT_EQ (mended.length(), 32);
    // The bucket depends on the id alone, so asking twice gives the same answer. It stays below
    // 100, which allows a rollout to be set in percent.
    EXPECT_EQ (UiBundles::rolloutBucket ("00000000000000000000000000000000"), UiBundles::rolloutBucket ("00000000000000000000000000000000"));
    EXPECT_LT (UiBundles::rolloutBucket (mended), 100);
}

TEST_F (UiBundlesRecord, CleanUpKeepsWhatIsNamedAndNeverFollowsALink)
{
    const auto ui = UiBundles::folder();
    // Each name has its own reason to stay or go: 0.3.0 is active, 0.3.1 is named under ready,
    // 0.3.2 is counted as open, and nothing names 0.3.3. The .unpack- folder stands for a
    // broken-off install, and .other is a dot folder the store does not know.
    for (auto* name : { "0.3.0", "0.3.1", "0.3.2", "0.3.3", ".unpack-1f", ".other" })
        ASSERT_TRUE (ui.getChildFile (name).createDirectory().wasOk());
    writeText (ui.getChildFile ("notes.txt"), "a file");
    const auto outside = TestSupport::makeTempDir ("outside");
    writeText (outside.getChildFile ("precious.txt"), "keep me");
    // The link is made inside the store under a version name and points at the outside folder. A
    // clean-up that walked through it would delete precious.txt.
    ASSERT_TRUE (outside.createSymbolicLink (ui.getChildFile ("0.9.9"), true));
    UiBundles::State s;
    s.highest = s.active = "0.3.0";
    s.ready["0.4.0"] = "0.3.1";
    ASSERT_TRUE (UiBundles::writeState (s));
    // The open count alone protects 0.3.2, as the record does not mention it. Each +1 needs its
    // -1, or the version would still be listed by versionsInUse at the end.
    UiBundles::countOpen ("0.3.2", 1);
    UiBundles::removeUnused();
    UiBundles::countOpen ("0.3.2", -1);
    for (auto* kept : { "0.3.0", "0.3.1", "0.3.2", ".other", "notes.txt" })
        EXPECT_TRUE (ui.getChildFile (kept).exists()) << kept;
    for (auto* gone : { "0.3.3", ".unpack-1f" })
        EXPECT_FALSE (ui.getChildFile (gone).exists()) << gone;
    // The link itself is removed, and what it points to stays whole.
    EXPECT_FALSE (FileUtil::isLink (ui.getChildFile ("0.9.9")));
    EXPECT_TRUE (outside.getChildFile ("precious.txt").existsAsFile());
    EXPECT_TRUE (UiBundles::versionsInUse().isEmpty());
}

//==============================================================================
using UiBundlesInstall = Store;

TEST_F (UiBundlesInstall, AGoodBundleHoldsExactlyItsFiles)
{
    Bundle b;
    UiBundles::BundleInfo info;
    ASSERT_EQ (install (b, &info), "");
    EXPECT_EQ (info.ui, "0.3.0");
    EXPECT_EQ (info.kid, "test");
    EXPECT_EQ (info.manifestSha, shaOf (b.manifest()));
    const auto dir = UiBundles::folder().getChildFile ("0.3.0");
    juce::StringArray names;
    // Folders are listed too, so an unexpected subfolder would show up in the comparison. The
    // manifest and its signature are kept beside the listed files, which lets checkFolder verify
    // the folder again later.
    for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (f.getFileName());
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "app.css", "bundle.json", "bundle.sig", "screen.json" }));
    EXPECT_EQ (dir.getChildFile ("app.css").loadFileAsString(), "body{color:#123456}\n");
    EXPECT_EQ (UiBundles::folder().findChildFiles (juce::File::findDirectories, false, ".unpack-*").size(), 0);
    UiBundles::BundleInfo again;
    EXPECT_EQ (UiBundles::checkFolder (dir, again, keys()), "");
    // The same bundle again is not written again.
    const auto stamp = dir.getChildFile ("app.css").getLastModificationTime();
    juce::Thread::sleep (20);
    // Installing a version that is already there counts as success, not as an error.
    ASSERT_EQ (install (b), "");
    EXPECT_EQ (dir.getChildFile ("app.css").getLastModificationTime(), stamp);
}

TEST_F (UiBundlesInstall, EveryRuleBrokenOnce)
{
    LocalService::Releases stranger;
    const std::string over16 = std::to_string (UiBundles::maxFileBytes);
    // Each case changes a fresh, valid bundle in one respect, so the code returned belongs to that
    // change. Sizes are given as text and go into the manifest as they stand.
    struct Case { const char* what; std::function<void (Bundle&)> change; juce::String expected; };
    // The codes also show the order of the checks: an unlisted index.html gives bad_path and an
    // unlisted extra.js gives bad_list, so names are judged before the list. Swapping app.css for
    // other.js keeps the number of files equal, which a mere count would miss. A whole v above 1
    // is too_new, while text or a fraction is bad_manifest.
    const Case cases[] = {
        { "names equal but for case", [] (Bundle& b) { b.files["App.css"] = "x"; }, "bad_zip" },
        { "an HTML page", [] (Bundle& b) { b.unlisted = { "index.html" }; }, "bad_path" },
        { "a..js", [] (Bundle& b) { b.unlisted = { "a..js" }; }, "bad_path" },
        { "a name starting with a dot", [] (Bundle& b) { b.unlisted = { ".x.js" }; }, "bad_path" },
        { "a folder", [] (Bundle& b) { b.unlisted = { "core/app.js" }; }, "bad_path" },
        { "a listed HTML page", [] (Bundle& b) { b.files["index.html"] = "<p>"; }, "bad_path" },
        { "sizes one byte over 16 MiB", [over16] (Bundle& b) {
              // Eight sizes of maxFileBytes, 2 MiB each, already make 16 MiB. The files themselves
              // are empty, yet the answer is bad_file and not bad_size, so the listed total is
              // judged before real sizes are compared.
              for (int i = 0; i < 8; ++i) { const auto n = "f" + std::to_string (i) + ".js"; b.files[n] = ""; b.listedSizes[n] = over16; }
              b.files["g.js"] = ""; b.listedSizes["g.js"] = "1"; }, "bad_file" },
        { "an extra manifest key", [] (Bundle& b) { b.extraKey = "\"later\":true"; }, "too_new" },
        { "v 2", [] (Bundle& b) { b.v = "2"; }, "too_new" },
        { "v as text", [] (Bundle& b) { b.v = "\"1\""; }, "bad_manifest" },
        { "v 1.0", [] (Bundle& b) { b.v = "1.5"; }, "bad_manifest" },
        { "needs_bridge 0", [] (Bundle& b) { b.needsBridge = "0"; }, "bad_manifest" },
        { "a foreign signature", [&stranger] (Bundle& b) { b.signedBy = &stranger; }, "bad_sig" },
        { "an unlisted file", [] (Bundle& b) { b.unlisted = { "extra.js" }; }, "bad_list" },
        { "a listed file missing", [] (Bundle& b) { b.notInZip = { "app.css" }; b.unlisted = { "other.js" }; }, "bad_list" },
        { "a listed size that is not the file's", [] (Bundle& b) { b.listedSizes["app.css"] = "3"; }, "bad_size" },
        { "other content", [] (Bundle& b) { b.listedShas["app.css"] = shaOf ("else").toStdString(); }, "bad_hash" },
        { "not newer than the built-in", [] (Bundle& b) { b.ui = "0.2.21"; }, "not_newer" },
        { "a newer app needed", [] (Bundle& b) { b.minApp = "0.5.0"; }, "needs_newer_app" },
        { "a newer bridge needed", [] (Bundle& b) { b.needsBridge = "32"; }, "needs_newer_bridge" },
    };
    for (const auto& c : cases)
    {
        Bundle b;
        c.change (b);
        EXPECT_EQ (install (b), c.expected) << c.what;
        // The folder is looked up by b.ui because one case changes the version. A refused bundle
        // must leave neither its version folder nor an unpacking folder behind.
        EXPECT_FALSE (UiBundles::folder().getChildFile (b.ui).exists()) << c.what;
        EXPECT_EQ (UiBundles::folder().findChildFiles (juce::File::findDirectories, false, ".unpack-*").size(), 0) << c.what;
    }
}

TEST_F (UiBundlesInstall, ZipsThatAreNotBundles)
{
    const auto k = keys();
    UiBundles::BundleInfo info;
    // No facts are passed, so the record plays no part here. The last argument is the version the
    // caller expects; left empty, it demands none.
    const auto installRaw = [&] (const std::string& bytes, const juce::String& expected = {}) {
        return UiBundles::installZip (blockOf (bytes), info, &k, nullptr, expected);
    };
    Bundle b;
    auto link = b.zip();
    // The upper 16 bits of a zip entry's external attributes hold the Unix mode. 0xA1FF is octal
    // 120777, a symbolic link with full permissions.
    setExternalAttributes (link, 2, 0xA1FF0000u);
    EXPECT_EQ (installRaw (link), "symlink");
    EXPECT_EQ (installRaw (""), "bad_zip");
    // The filler is no zip at all, yet the answer is too_big, so the length is judged before the
    // bytes are parsed.
    EXPECT_EQ (installRaw (std::string ((size_t) UiBundles::maxZipBytes + 1, 'x')), "too_big");
    // Bytes after the end of the archive are refused, even when the archive before them is good.
    EXPECT_EQ (installRaw (b.zip() + "comment"), "bad_zip");
    EXPECT_EQ (installRaw (PackageTestKit::makeZip ({ PackageTestKit::entry ("bundle.json", b.manifest()), PackageTestKit::entry ("app.css", "x") })), "bad_zip");
    auto noSig = b.entries();
    // Entry 1 is the signature. Renaming it leaves a zip with the right number of entries but no
    // bundle.sig.
    noSig[1].name = "other.txt";
    EXPECT_EQ (installRaw (PackageTestKit::makeZip (noSig)), "bad_zip");
    auto bigSig = b.entries();
    bigSig[1].data = std::string (1025, 'A');
    EXPECT_EQ (installRaw (PackageTestKit::makeZip (bigSig)), "too_big");
    EXPECT_EQ (installRaw (b.zip(), "0.3.1"), "wrong_version");
    // With an empty key list nothing could be verified, so even a good bundle is answered with
    // "off".
    const UiBundles::KeyList none;
    EXPECT_EQ (UiBundles::installZip (blockOf (b.zip()), info, &none, nullptr, {}), "off");
}

TEST_F (UiBundlesInstall, JudgedAgainstTheRecord)
{
    Bundle b;
    const auto k = keys();
    UiBundles::BundleInfo info;
    auto facts = UiBundles::factsFrom ({});
    // Each step below lifts the previous refusal and adds the next. A highest of 0.3.1 makes 0.3.0
    // too old; an equal highest is allowed, but only with the pinned manifest hash; and with the
    // right hash the bad list still refuses it.
    facts.highest = "0.3.1";
    EXPECT_EQ (UiBundles::installZip (blockOf (b.zip()), info, &k, &facts, {}), "not_newer");
    facts.highest = "0.3.0";
    facts.pinnedSha = shaOf ("another manifest");
    EXPECT_EQ (UiBundles::installZip (blockOf (b.zip()), info, &k, &facts, {}), "not_same");
    facts.pinnedSha = shaOf (b.manifest());
    facts.badList.add ("0.3.0");
    EXPECT_EQ (UiBundles::installZip (blockOf (b.zip()), info, &k, &facts, {}), "marked_bad");
    facts.badList.clear();
    EXPECT_EQ (UiBundles::installZip (blockOf (b.zip()), info, &k, &facts, {}), "");
}

TEST_F (UiBundlesInstall, AFolderIsCheckedAgainstItsName)
{
    Bundle b;
    ASSERT_EQ (install (b), "");
    const auto ui = UiBundles::folder();
    // The content is untouched, but the manifest says 0.3.0 and the folder is now called 0.3.1.
    ASSERT_TRUE (ui.getChildFile ("0.3.0").moveFileTo (ui.getChildFile ("0.3.1")));
    UiBundles::BundleInfo info;
    EXPECT_EQ (UiBundles::checkFolder (ui.getChildFile ("0.3.1"), info, keys()), "bad_manifest");
    // The link 0.3.0 points at the real folder 0.3.1, so name and manifest agree again. What is
    // left to refuse is the link itself.
    ASSERT_TRUE (ui.getChildFile ("0.3.1").createSymbolicLink (ui.getChildFile ("0.3.0"), true));
    EXPECT_EQ (UiBundles::checkFolder (ui.getChildFile ("0.3.0"), info, keys()), "bad_manifest");
}

TEST (UiBundlesManifest, SizesUpToExactly16MiB)
{
    // The signature covers the exact manifest bytes together with a context text, so a signature
    // made for another purpose with the same key does not fit here.
    const auto sign = [] (const std::string& text) { return signer().signWithContext ("ORVEK-UI-v1", text.data(), text.size()); };
    // Eight files of the largest size, and a ninth of the given size when it is not 0.
    const auto withSizes = [] (int64_t ninth) {
        Bundle b;
        // The bundle's own files are removed first, because their sizes would add to the total and
        // blur the exact limit.
        b.files.clear();
        for (int i = 0; i < (ninth > 0 ? 9 : 8); ++i)
        {
            const auto n = "f" + std::to_string (i) + ".js";
            b.files[n] = "";
            b.listedSizes[n] = std::to_string (i < 8 ? UiBundles::maxFileBytes : ninth);
        }
        return b.manifest();
    };
    UiBundles::BundleInfo info;
    const auto exact = withSizes (0), over = withSizes (1);
    EXPECT_EQ (UiBundles::verifyBundle (blockOf (exact), sign (exact), info, keys()), "");
    EXPECT_EQ (info.files.size(), 8u);
    EXPECT_EQ (UiBundles::verifyBundle (blockOf (over), sign (over), info, keys()), "bad_file");
    // The successful call before had filled info. A failure empties it, so a caller cannot go on
    // with the values of an earlier bundle.
    EXPECT_TRUE (info.ui.isEmpty());
    // White space around the signature is ignored, as a text file often ends with a newline; a
    // lost character is not.
    EXPECT_EQ (UiBundles::verifyBundle (blockOf (exact), "  " + sign (exact) + "\n", info, keys()), "");
    EXPECT_EQ (UiBundles::verifyBundle (blockOf (exact), sign (exact).substring (1), info, keys()), "bad_sig");
    // These texts carry valid signatures, so the refusal comes from their form: an array, a plain
    // text, a cut-off object and null are not manifests.
    for (const std::string other : { "[1,2]", "\"text\"", "{\"v\":1", "null" })
        EXPECT_EQ (UiBundles::verifyBundle (blockOf (other), sign (other), info, keys()), "bad_manifest") << other;
}

TEST_F (UiBundlesRecord, ADamagedRevocationListRevokesNothing)
{
    const auto file = UiBundles::folder().getChildFile ("revoked.json");
    for (auto* text : { "{\"v\":1,\"ui_kids\":\"test\"}", "not json", "[\"test\"]", "{\"ui_kids\":[\"test\",\"UPPER\",7]}" })
    {
        writeText (file, text);
        const auto revoked = UiBundles::revokedScreenKeys();
        // The expected value is read from the text itself: only the last one has ui_kids as an
        // array. There "test" is revoked, while the capitals and the number beside it are skipped.
        EXPECT_EQ (revoked.contains ("test"), juce::String (text).contains ("ui_kids\":[")) << text;
        EXPECT_FALSE (revoked.contains ("UPPER")) << text;
    }
    EXPECT_FALSE (UiBundles::isKeyRevoked (""));
    ASSERT_TRUE (UiBundles::writeRevoked ({ "a", "b" }, 1700000000));
    EXPECT_EQ (UiBundles::revokedScreenKeys(), juce::StringArray ({ "a", "b" }));
    EXPECT_TRUE (file.loadFileAsString().contains ("\r\n"));
    // The new list replaced the old one and no longer names "test", so the test key is kept.
    EXPECT_EQ (UiBundles::withoutRevoked (keys()).size(), 1u);
}
