// The screen bundle store: versions, trusted keys, the record and its writes, the bundle checks.
#include "Screens/UiBundles.h"

#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/JsonFiles.h"
#include "Platform/BuildSettings.h"

namespace UiBundles
{
namespace
{
// verifyBundle passes this text's length, 11, as a number of its own; the two have to change
// together.
const char* const signContext = "ORVEK-UI-v1";

bool isLowerHex (const juce::String& text, int length)
{
    return text.length() == length && text.containsOnly ("0123456789abcdef");
}

bool isKeyId (const juce::String& id)
{
    return id.length() >= 1 && id.length() <= 16 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_-");
}

// Used for names of temporary files. The number is not padded, so the length varies: 255 gives
// "ff".
juce::String randomHex()
{
    uint64_t n = 0;
    Crypto::randomBytes (&n, sizeof (n));
    return juce::String::toHexString ((juce::int64) n);
}

bool isIntegerValue (const juce::var& v) { return v.isInt() || v.isInt64(); }

// How many times each version is open, by version. Touch the table only with storeLock held, as
// countOpen and versionsInUse do.
std::map<juce::String, int>& inUse()
{
    static std::map<juce::String, int> table;
    return table;
}

juce::String crlf (const juce::String& text)
{
    // Existing CRLF pairs are folded to LF first; otherwise the second replace would turn them
    // into CR CR LF.
    return text.replace ("\r\n", "\n").replace ("\n", "\r\n");
}

// Writes through a "<prefix><hex>" sibling moved over the file.
bool replaceWithText (const juce::File& file, const juce::String& prefix, const juce::String& text)
{
    const auto dir = folder();
    if (! FileUtil::createPrivateFolderPath (dir))
        return false;
    // The text is written in full under a fresh name before the real file is touched, so a failed
    // write leaves the old record in place. Either failure also removes the temporary file.
    const auto temp = dir.getChildFile (prefix + randomHex());
    const auto bytes = text.toStdString();
    temp.deleteFile();
    if (! FileUtil::writeNewPrivateFile (temp, bytes.data(), bytes.size()) || ! FileUtil::replaceFile (temp, file))
    {
        temp.deleteFile();
        return false;
    }
    return true;
}
}

// A juce::CriticalSection can be entered again by the thread that holds it. The store relies on
// that: markBad holds it while readState and writeState each take it once more.
juce::CriticalSection& storeLock()
{
    static juce::CriticalSection lock;
    return lock;
}

namespace
{
// Runs the change under the store's mutex and the folder's lock, for a valid version only (no path
// outside UI is ever formed from a version); without the lock nothing is written.
template <typename Change>
void lockedChange (const juce::String& version, Change&& change)
{
    if (! isVersion (version))
        return;
    // The mutex comes first and the folder's lock second, as in installZip, noteReady and
    // removeUnused. Taking them in the other order somewhere could leave two threads waiting for
    // each other.
    const juce::ScopedLock sl (storeLock());
    const auto lock = lockFolder();
    if (lock.isHeld())
        change();
}
}

juce::File folder() { return appDataFolder().getChildFile ("UI"); }
juce::String builtInVersion() { return "0.2.21"; }
juce::String appVersion() { return BuildSettings::appVersion; }

// Accepts exactly three decimal parts of one to six digits without leading zeros: "1.20.3" passes,
// "1.2" and "1.02.3" do not. Each version thus has a single spelling, which lets the rest of the
// store compare versions as text and use them as folder names.
bool isVersion (const juce::String& text)
{
    if (text.isEmpty() || text.length() > 32)
        return false;
    juce::StringArray parts;
    parts.addTokens (text, ".", "");
    if (parts.size() != 3)
        return false;
    for (const auto& p : parts)
        if (p.isEmpty() || p.length() > 6 || ! p.containsOnly ("0123456789") || (p.length() > 1 && p[0] == '0'))
            return false;
    return true;
}

// Compares part by part as numbers, so 0.9.0 is less than 0.10.0, which a comparison as text would
// reverse. A missing part reads as 0; equal versions give false.
bool versionLess (const juce::String& a, const juce::String& b)
{
    const auto pa = juce::StringArray::fromTokens (a, ".", ""), pb = juce::StringArray::fromTokens (b, ".", "");
    for (int i = 0; i < 3; ++i)
    {
        const auto x = pa[i].getLargeIntValue(), y = pb[i].getLargeIntValue();
        if (x != y)
            return x < y;
    }
    return false;
}

// Reads comma-separated "id:key" entries. An entry with a bad id or key is skipped without an
// error and the others are kept, so a wholly broken text gives an empty list.
KeyList parseKeyList (const juce::String& text)
{
    KeyList keys;
    for (const auto& entry : juce::StringArray::fromTokens (text, ",", ""))
    {
        if (! entry.contains (":"))
            continue;
        const auto id = entry.upToFirstOccurrenceOf (":", false, false).trim();
        const auto key = entry.fromFirstOccurrenceOf (":", false, false).trim();
        std::vector<uint8_t> bytes;
        // 32 bytes is the size of an Ed25519 public key; the check also bounds the copy into
        // k.publicKey below.
        if (! isKeyId (id) || ! Crypto::fromBase64Url (key, bytes) || bytes.size() != 32)
            continue;
        TrustedKey k;
        k.id = id;
        std::copy (bytes.begin(), bytes.end(), k.publicKey.begin());
        keys.push_back (k);
    }
    return keys;
}

// The order counts when a key stands in both lists under different ids: verifyBundle reports the
// id of the first key that matches.
KeyList trustedKeys()
{
    auto keys = parseKeyList (BuildSettings::screenKeys);
    for (auto& k : parseKeyList (BuildSettings::screenTestKeys))
        keys.push_back (k);
    return keys;
}

bool hasTrustedKeys() { return ! trustedKeys().empty(); }

juce::StringArray revokedScreenKeys()
{
    const juce::ScopedLock sl (storeLock());
    juce::StringArray ids;
    const auto record = JsonFiles::readObject (folder().getChildFile ("revoked.json"), 1048576);
    // The file is read anew on each call, so a newly written list takes effect without a restart.
    // Items that are not well-formed key ids are skipped one by one, and a record without the
    // array gives an empty list.
    if (const auto* list = record.getProperty ("ui_kids", {}).getArray())
        for (const auto& v : *list)
            if (v.isString() && isKeyId (v.toString()))
                ids.addIfNotAlreadyThere (v.toString());
    return ids;
}

bool isKeyRevoked (const juce::String& keyId)
{
    return keyId.isNotEmpty() && revokedScreenKeys().contains (keyId);
}

KeyList withoutRevoked (const KeyList& keys)
{
    // The list is read once, so all keys are judged against the same record; isKeyRevoked would
    // read the file again for each key.
    const auto revoked = revokedScreenKeys();
    KeyList kept;
    for (const auto& k : keys)
        if (! revoked.contains (k.id))
            kept.push_back (k);
    return kept;
}

// Each field is checked on its own: a value of the wrong type or form leaves that field at its
// default and does not discard the rest. Versions that pass here can be used as folder names
// without another check.
State readState()
{
    const juce::ScopedLock sl (storeLock());
    State s;
    const auto o = JsonFiles::readObject (folder().getChildFile ("state.json"), 1048576);
    if (! o.isObject())
        return s;
    const auto versionOf = [&o] (const char* key) {
        const auto v = o.getProperty (key, {});
        return v.isString() && isVersion (v.toString()) ? v.toString() : juce::String();
    };
    s.highest = versionOf ("highest");
    s.active = versionOf ("active");
    s.latestApp = versionOf ("latest_app");
    const auto sha = o.getProperty ("highest_sha", {}), pinned = o.getProperty ("pinned_ui", {});
    // The hash and the version it belongs to are taken as a pair or not at all, since a hash
    // without its version could not be compared with anything.
    if (sha.isString() && isLowerHex (sha.toString(), 64) && pinned.isString() && isVersion (pinned.toString()))
    {
        s.highestSha = sha.toString();
        s.pinnedUi = pinned.toString();
    }
    // After reading, active is either empty or equal to highest. Code that raises highest has to
    // set active along with it, or the next read clears active.
    if (s.active.isNotEmpty() && s.active != s.highest)
        s.active = {};
    if (const auto notes = o.getProperty ("notes", {}); notes.isString())
        s.notes = cleanNotes (notes.toString(), 200);
    if (auto* ready = o.getProperty ("ready", {}).getDynamicObject())
        for (const auto& p : ready->getProperties())
            if (isVersion (p.name.toString()) && p.value.isString() && isVersion (p.value.toString()))
                s.ready[p.name.toString()] = p.value.toString();
    if (const auto last = o.getProperty ("last_check", {}); isIntegerValue (last))
        s.lastCheck = (int64_t) (juce::int64) last;
    // Keyed by app version, each with the screen versions that failed under it. Repeated items are
    // folded into one.
    if (auto* bad = o.getProperty ("bad", {}).getDynamicObject())
        for (const auto& p : bad->getProperties())
            if (isVersion (p.name.toString()))
                if (const auto* list = p.value.getArray())
                    for (const auto& item : *list)
                        if (item.isString() && isVersion (item.toString()))
                            s.bad[p.name.toString()].addIfNotAlreadyThere (item.toString());
    return s;
}

// Takes the mutex but not the folder's lock. A read, change and write has to hold lockFolder
// throughout, as markBad and noteReady do, or a change made by another holder in between would be
// overwritten.
bool writeState (const State& s)
{
    const juce::ScopedLock sl (storeLock());
    auto* o = new juce::DynamicObject();
    // The var takes shared ownership of the raw object, so it is freed on return; the same holds
    // for bad and ready below.
    juce::var record (o);
    const bool pinned = s.highestSha.isNotEmpty() && s.pinnedUi.isNotEmpty();
    o->setProperty ("highest", s.highest);
    o->setProperty ("active", s.active);
    o->setProperty ("highest_sha", pinned ? s.highestSha : juce::String());
    o->setProperty ("pinned_ui", pinned ? s.pinnedUi : juce::String());
    o->setProperty ("last_check", (juce::int64) s.lastCheck);
    o->setProperty ("latest_app", s.latestApp);
    o->setProperty ("notes", s.notes);
    auto* bad = new juce::DynamicObject();
    for (const auto& [app, list] : s.bad)
    {
        juce::Array<juce::var> items;
        for (const auto& v : list)
            items.add (v);
        bad->setProperty (app, items);
    }
    o->setProperty ("bad", juce::var (bad));
    auto* ready = new juce::DynamicObject();
    for (const auto& [app, version] : s.ready)
        ready->setProperty (app, version);
    o->setProperty ("ready", juce::var (ready));
    return replaceWithText (folder().getChildFile ("state.json"), ".state-", crlf (juce::JSON::toString (record, false)));
}

// Replaces the whole list instead of adding to it, so ids must include the earlier ones that are
// to stay revoked. Ids are written as given; revokedScreenKeys filters them on reading.
bool writeRevoked (const juce::StringArray& ids, int64_t now)
{
    auto* o = new juce::DynamicObject();
    juce::var record (o);
    o->setProperty ("v", 1);
    juce::Array<juce::var> list;
    for (const auto& id : ids)
        list.add (id);
    o->setProperty ("ui_kids", list);
    o->setProperty ("updated", (juce::int64) now);
    return replaceWithText (folder().getChildFile ("revoked.json"), ".revoked-", crlf (juce::JSON::toString (record, false)));
}

// Returns the lock object whether or not it was acquired, so a caller has to test isHeld before it
// writes and keep the object until the change is done. The folder is created first because the
// lock file lives in it.
FileLock lockFolder()
{
    FileLock lock;
    FileUtil::createPrivateFolderPath (folder());
    if (! FileLock::acquire (lock, folder().getChildFile (".lock"), lockWaitMs))
        juce::Logger::writeToLog ("orvek: the screen update folder stayed locked for 10 s; this change is skipped");
    return lock;
}

juce::String rolloutId()
{
    const juce::ScopedLock sl (storeLock());
    const auto file = folder().getChildFile ("rollout-id");
    juce::MemoryBlock bytes;
    // A stored id counts only as exactly 32 lower-case hex digits, the form that 16 random bytes
    // give. Anything else is replaced by a new id. If saving fails the new id is still returned,
    // but the next call will not find it and makes another.
    if (readSmallFile (file, 1024, bytes))
        if (const auto text = bytes.toString().trim(); isLowerHex (text, 32))
            return text;
    uint8_t raw[16];
    Crypto::randomBytes (raw, sizeof (raw));
    const auto id = Crypto::toHex (raw, sizeof (raw));
    FileUtil::createPrivateFolderPath (folder());
    const auto text = id.toStdString();
    juce::ignoreUnused (FileUtil::writeFileReplacing (file, text.data(), text.size()));
    return id;
}

// Counts characters, not bytes. Control characters, zero-width characters and marks that change
// text direction each become a space, so notes cannot break lines or reorder the text around them;
// "a", a newline and "b" give "a b". Trimming comes last, so the result may be shorter than the
// maximum.
juce::String cleanNotes (const juce::String& text, int maximum)
{
    juce::String out;
    int count = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && count < maximum; ++count)
    {
        const auto c = p.getAndAdvance();
        const bool blank = c < 0x20 || c == 0x7f || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)
                           || (c >= 0x2066 && c <= 0x2069);
        out << juce::String::charToString (blank ? (juce::juce_wchar) ' ' : c);
    }
    return out.trim();
}

bool readSmallFile (const juce::File& file, int64_t maximum, juce::MemoryBlock& out)
{
    out.reset();
    if (FileUtil::isLink (file) || ! file.existsAsFile())
        return false;
    FileUtil::Handle handle;
    if (! FileUtil::openForRead (handle, file))
        return false;
    // One byte beyond the limit is asked for, so the size is judged by what was read and not by
    // what the file system reported. With a maximum of 1024, a file of 1024 bytes passes, while a
    // larger one brings got to 1025 and is refused.
    out.setSize ((size_t) maximum + 1);
    int64_t got = 0;
    while (got <= maximum)
    {
        const auto n = FileUtil::readHandle (handle, static_cast<char*> (out.getData()) + got, maximum + 1 - got);
        if (n < 0)
        {
            out.reset();
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (got > maximum)
    {
        out.reset();
        return false;
    }
    out.setSize ((size_t) got);
    return true;
}

// Accepts a plain name within one folder: no separators, no "..", and a letter or digit first,
// which rules out hidden files. The extension has to be in lower case, so "app.js" passes while
// "app.JS" and ".js" do not.
bool isBundleFileName (const juce::String& name)
{
    static const juce::StringArray extensions { "js", "mjs", "css", "woff2", "ttf", "png", "txt", "json" };
    if (name.isEmpty() || name.length() > 64
        || ! name.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")
        || ! juce::CharacterFunctions::isLetterOrDigit (name[0]) || name.contains ("..") || ! name.contains ("."))
        return false;
    if (! extensions.contains (name.fromLastOccurrenceOf (".", false, false)))
        return false;
    // Reserved in any case, so that a listed file cannot take the place of the manifest or its
    // signature when installZip writes the folder.
    const auto lower = name.toLowerCase();
    return lower != "bundle.json" && lower != "bundle.sig";
}

// The signature is checked before the JSON is parsed, so unsigned bytes never reach the parser. It
// covers the raw bytes of the manifest, so even a change of white space breaks it. out is filled
// only at the very end and stays empty on any error.
juce::String verifyBundle (const juce::MemoryBlock& manifest, const juce::String& signature, BundleInfo& out,
                           const KeyList& keys)
{
    out = {};
    if (manifest.getSize() == 0 || (int64_t) manifest.getSize() > maxManifestBytes)
        return "bad_manifest";
    std::vector<uint8_t> sig;
    if (! Crypto::fromBase64Url (signature.trim(), sig) || sig.size() != Crypto::signatureBytes)
        return "bad_sig";
    // The signed message is the context text, a zero byte and then the manifest. The context keeps
    // a signature made over some other kind of message from being accepted for a bundle.
    juce::MemoryBlock message (signContext, 11);
    message.append ("\0", 1);
    message.append (manifest.getData(), manifest.getSize());
    juce::String kid;
    // The manifest does not name its key, so the keys are tried in order and the first match
    // supplies kid. An empty kid below means that none matched, which works because parseKeyList
    // lets no empty id through.
    for (const auto& k : keys)
        if (Crypto::verifyEd25519 (k.publicKey.data(), message.getData(), message.getSize(), sig.data()))
        {
            kid = k.id;
            break;
        }
    if (kid.isEmpty())
        return "bad_sig";
    const auto sha = Crypto::sha256Hex (manifest.getData(), manifest.getSize());

    juce::var parsed;
    if (juce::JSON::parse (juce::String::fromUTF8 (static_cast<const char*> (manifest.getData()), (int) manifest.getSize()), parsed)
            .failed()
        || parsed.getDynamicObject() == nullptr || parsed.isArray())
        return "bad_manifest";
    static const juce::StringArray allowed { "v", "kind", "ui", "needs_bridge", "min_app", "files", "created" };
    auto* o = parsed.getDynamicObject();
    // An unknown field is taken as a sign of a later format and reported as too_new, before the
    // format number itself is looked at.
    for (const auto& p : o->getProperties())
        if (! allowed.contains (p.name.toString()))
            return "too_new";
    const auto v = o->getProperty ("v");
    if (! isIntegerValue (v))
        return "bad_manifest";
    if ((juce::int64) v > 1)
        return "too_new";
    if ((juce::int64) v != 1)
        return "bad_manifest";
    const auto kind = o->getProperty ("kind"), ui = o->getProperty ("ui"), minApp = o->getProperty ("min_app");
    if (! kind.isString() || kind.toString() != "ui-bundle" || ! ui.isString() || ! isVersion (ui.toString())
        || ! minApp.isString() || ! isVersion (minApp.toString()))
        return "bad_manifest";
    const auto bridge = o->getProperty ("needs_bridge");
    if (! isIntegerValue (bridge) || (juce::int64) bridge < 1 || (juce::int64) bridge > 1000000)
        return "bad_manifest";
    auto* files = o->getProperty ("files").getDynamicObject();
    if (files == nullptr || files->getProperties().size() < 1 || files->getProperties().size() > maxFiles)
        return "bad_file";
    juce::StringArray lowerNames;
    int64_t total = 0;
    std::map<juce::String, FileEntry> list;
    for (const auto& p : files->getProperties())
    {
        const auto name = p.name.toString();
        if (! isBundleFileName (name) || lowerNames.contains (name.toLowerCase()))
            return "bad_file";
        lowerNames.add (name.toLowerCase());
        auto* entry = p.value.getDynamicObject();
        if (entry == nullptr)
            return "bad_file";
        for (const auto& q : entry->getProperties())
            if (q.name.toString() != "sha256" && q.name.toString() != "size")
                return "bad_file";
        const auto fileSha = entry->getProperty ("sha256"), size = entry->getProperty ("size");
        if (! fileSha.isString() || ! isLowerHex (fileSha.toString(), 64) || ! isIntegerValue (size)
            || (juce::int64) size < 0 || (juce::int64) size > maxFileBytes)
            return "bad_file";
        total += (juce::int64) size;
        // Tested after each addition, with each size already between 0 and maxFileBytes, so the
        // sum is stopped soon after it passes the limit and cannot overflow.
        if (total > maxTotalBytes)
            return "bad_file";
        list[name] = { fileSha.toString(), (int64_t) (juce::int64) size };
    }
    out.ui = ui.toString();
    out.minApp = minApp.toString();
    out.manifestSha = sha;
    out.needsBridge = (int32_t) (juce::int64) bridge;
    out.files = std::move (list);
    out.kid = kid;
    return {};
}

// Checks the manifest, its signature and the folder's name. The files that the manifest lists are
// not opened here; out.files holds the sizes and hashes to compare them with.
juce::String checkFolder (const juce::File& versionFolder, BundleInfo& out, const KeyList& keys)
{
    out = {};
    if (FileUtil::isLink (versionFolder) || ! versionFolder.isDirectory())
        return "bad_manifest";
    juce::MemoryBlock manifest, sig;
    if (! readSmallFile (versionFolder.getChildFile ("bundle.json"), maxManifestBytes, manifest)
        || ! readSmallFile (versionFolder.getChildFile ("bundle.sig"), maxSigBytes, sig))
        return "bad_manifest";
    if (auto error = verifyBundle (manifest, sig.toString(), out, keys); error.isNotEmpty())
        return error;
    // The folder's name has to match the signed version, so a folder of 0.3.0 renamed to 0.9.0 is
    // refused. verifyBundle has already filled out by now, hence the second clearing.
    if (out.ui != versionFolder.getFileName())
    {
        out = {};
        return "bad_manifest";
    }
    return {};
}

Facts factsFrom (const State& state)
{
    Facts f;
    f.appVersion = appVersion();
    f.builtIn = builtInVersion();
    f.highest = state.highest;
    // A hash pinned for a version other than the highest is left out, and refusalReason then skips
    // its comparison.
    f.pinnedSha = state.pinnedUi == state.highest ? state.highestSha : juce::String();
    f.bridge = bridgeVersion;
    // Only the marks made under the running app version apply, so a bundle that failed under one
    // app version may be tried again under another.
    if (auto it = state.bad.find (f.appVersion); it != state.bad.end())
        f.badList = it->second;
    return f;
}

juce::String refusalReason (const BundleInfo& info, const Facts& facts)
{
    if (versionLess (facts.appVersion, info.minApp))
        return "needs_newer_app";
    if (facts.bridge < info.needsBridge)
        return "needs_newer_bridge";
    // The bundle must be newer than the built-in screen but may equal the highest version seen,
    // which allows it to be installed again. With 0.2.21 built in and 0.3.0 the highest, 0.2.21
    // and 0.2.30 are refused, while 0.3.0 and 0.3.1 go on.
    if (! versionLess (facts.builtIn, info.ui) || (facts.highest.isNotEmpty() && versionLess (info.ui, facts.highest)))
        return "not_newer";
    // The same version number with different contents is refused, so a version stays tied to the
    // manifest first pinned for it.
    if (facts.highest.isNotEmpty() && info.ui == facts.highest && facts.pinnedSha.isNotEmpty()
        && info.manifestSha != facts.pinnedSha)
        return "not_same";
    if (facts.badList.contains (info.ui))
        return "marked_bad";
    return {};
}

void markBad (const juce::String& version)
{
    lockedChange (version, [&version] {
        auto s = readState();
        s.bad[appVersion()].addIfNotAlreadyThere (version);
        // The version is also withdrawn as active and as the last one that started under this app
        // version, so neither entry can bring it back. highest stays, so older bundles remain
        // refused.
        if (s.active == version)
            s.active = {};
        if (auto it = s.ready.find (appVersion()); it != s.ready.end() && it->second == version)
            s.ready.erase (it);
        if (! writeState (s))
        {
            juce::Logger::writeToLog ("orvek: could not record that the screen update " + version + " did not start (state.json was not written)");
            return;
        }
        juce::Logger::writeToLog ("orvek: the screen update " + version + " did not start; marked bad for this app version "
                                  "(the next window uses the last one that started here, or the built-in screen)");
    });
}

void noteReady (const juce::String& version)
{
    if (! isVersion (version))
        return;
    const juce::ScopedLock sl (storeLock());
    {
        // A first look without the folder's lock: when the version is already recorded, the usual
        // start needs neither a wait nor a write.
        const auto s = readState();
        if (auto it = s.ready.find (appVersion()); it != s.ready.end() && it->second == version)
            return;
    }
    const auto lock = lockFolder();
    if (! lock.isHeld())
        return;
    // Read again now that the lock is held, since the record may have changed after the first
    // look; writing the earlier copy would undo that change.
    auto s = readState();
    s.ready[appVersion()] = version;
    if (! writeState (s))
    {
        juce::Logger::writeToLog ("orvek: could not record that the screen update " + version + " reached ready (state.json was not written)");
        return;
    }
    juce::Logger::writeToLog ("orvek: the screen update " + version + " reached ready on this computer");
}

// For a link only the link itself is removed and its target stays. The false argument keeps the
// recursive delete from following links found deeper inside.
bool deleteWithoutFollowing (const juce::File& file)
{
    if (FileUtil::isLink (file))
        return file.deleteFile();
    return file.deleteRecursively (false);
}

void deleteVersion (const juce::String& version)
{
    lockedChange (version, [&version] {
        deleteWithoutFollowing (folder().getChildFile (version));
        auto s = readState();
        // Only active is cleared, and only when it named this version. highest stays, so deleting
        // a folder does not open the way for an older bundle.
        if (s.active != version)
            return;
        s.active = {};
        if (! writeState (s))
            juce::Logger::writeToLog ("orvek: could not record that the screen update " + version + " is gone (state.json was not written)");
    });
}

void removeUnused()
{
    const juce::ScopedLock sl (storeLock());
    const auto lock = lockFolder();
    if (! lock.isHeld())
        return;
    const auto s = readState();
    // Kept are the versions open now, the active and highest ones, and the last one that started
    // under each app version, since another installed app version may still fall back to its own.
    juce::StringArray keep (versionsInUse());
    keep.add (s.active);
    keep.add (s.highest);
    for (const auto& [app, version] : s.ready)
        keep.add (version);
    for (const auto& entry : juce::RangedDirectoryIterator (folder(), false, "*", juce::File::findFilesAndDirectories))
    {
        const auto file = entry.getFile();
        const auto name = file.getFileName();
        if (! file.isDirectory())
            continue;   // files are never touched; a link to a folder is removed as a link
        if (name.startsWith ("."))
        {
            // installZip holds the same two locks until its folder is moved into place, so a
            // folder found here is left over and not in use. Other dot folders stay.
            if (name.startsWith (".unpack-"))
                deleteWithoutFollowing (file);
            continue;
        }
        if (! keep.contains (name))
            deleteWithoutFollowing (file);
    }
}

void countOpen (const juce::String& version, int delta)
{
    const juce::ScopedLock sl (storeLock());
    auto& table = inUse();
    // An entry whose count falls to zero or below is erased, so one close too many leaves no
    // negative count behind. Two opens and one close leave 1, and versionsInUse still lists the
    // version.
    const int n = (table.count (version) ? table[version] : 0) + delta;
    if (n <= 0)
        table.erase (version);
    else
        table[version] = n;
}

juce::StringArray versionsInUse()
{
    const juce::ScopedLock sl (storeLock());
    juce::StringArray versions;
    for (const auto& [version, n] : inUse())
        versions.add (version);
    return versions;
}
}
