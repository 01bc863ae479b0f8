// The screen update check: the question to the service, revocations, the download and install,
// the verdict in the record and the protocol question's app update announcement.
#include "Screens/UiBundles.h"

#include "Foundation/Crypto.h"
#include "Stores/PackageStore.h"

namespace UiBundles
{
namespace
{
std::atomic<int> accepted { 0 }, notices { 0 }, revocations { 0 };
// Seconds of the last check a user asked for in this process; 0 means none yet. It is kept in
// memory only, unlike the record's lastCheck.
std::atomic<int64_t> lastAskedCheck { 0 };

int64_t nowSeconds() { return juce::Time::currentTimeMillis() / 1000; }

bool isLowerHex (const juce::String& text, int length)
{
    return text.length() == length && text.containsOnly ("0123456789abcdef");
}

bool isHttps (const juce::String& url) { return url.startsWithIgnoreCase ("https://"); }

// Plain http passes only when the caller allows it and the address is loopback; https always
// passes.
bool mayUse (const juce::String& url, bool allowLoopbackHttp)
{
    return isHttps (url) || (allowLoopbackHttp && url.startsWithIgnoreCase ("http://") && Net::isLoopback (url));
}

// The JSON object of a 200 answer, else void.
juce::var objectOf (const Net::Result& r)
{
    if (r.status != 200)
        return {};
    juce::var v;
    if (juce::JSON::parse (r.bodyText(), v).failed() || v.getDynamicObject() == nullptr || v.isArray())
        return {};
    return v;
}

// Fixes the code and, from the moment the base is known to be usable, asks the protocol question last.
struct ProtocolAfter
{
    juce::String base;
    Net::CancelGroup* group = nullptr;
    KeyList keys;
    ~ProtocolAfter() { fetchProtocol (base, group, keys); }
};
}

int acceptedCount() { return accepted.load(); }
int noticeCount() { return notices.load(); }
int revocationCount() { return revocations.load(); }

// Maps an id to a stable bucket from 0 to 99. The first four digest bytes are read as a big-endian
// number: 00 00 01 05 is 261, which gives bucket 61.
int rolloutBucket (const juce::String& id)
{
    const auto text = ("orvek-ui-rollout|" + id).toStdString();
    const auto digest = Crypto::sha256 (text.data(), text.size());
    const uint32_t n = ((uint32_t) digest[0] << 24) | ((uint32_t) digest[1] << 16) | ((uint32_t) digest[2] << 8) | (uint32_t) digest[3];
    return (int) (n % 100);
}

// An asked check is limited to one per 60 seconds in this process and ignores the record. An
// unasked one is due once the shared record's lastCheck is at least 3600 seconds old, whichever
// process wrote it.
bool isCheckDue (bool asked)
{
    const auto now = nowSeconds();
    if (asked)
    {
        auto last = lastAskedCheck.load();
        if (last != 0 && now - last < 60)
            return false;
        // The exchange succeeds for one caller only, so two threads that read the same old time
        // cannot both start a check.
        return lastAskedCheck.compare_exchange_strong (last, now);
    }
    return now - readState().lastCheck > 3599;
}

// Records a verdict and hands the code back unchanged, even when the folder lock or the write
// fails. An empty version clears active, which sends windows back to the built-in screen, but
// leaves highest alone so that older updates stay refused.
juce::String finishCheck (const juce::String& version, const juce::String& code, const juce::String& manifestSha,
                          bool forgetReady)
{
    const juce::ScopedLock sl (storeLock());
    {
        const auto lock = lockFolder();
        if (lock.isHeld())
        {
            auto s = readState();
            s.active = version;
            s.lastCheck = nowSeconds();
            if (forgetReady)
                s.ready.erase (appVersion());
            if (version.isNotEmpty())
            {
                s.highest = version;
                // The hash is pinned once per version: when pinnedUi already names this version,
                // the earlier hash stays, so a different bundle under the same number cannot
                // replace it in the record.
                if (manifestSha.isNotEmpty() && s.pinnedUi != version)
                {
                    s.highestSha = manifestSha;
                    s.pinnedUi = version;
                }
            }
            if (! writeState (s))
                juce::Logger::writeToLog ("orvek: could not record the screen update check's verdict (state.json was not written)");
        }
    }
    // The file lock's scope has ended here, while the recursive mutex is still held.
    removeUnused();
    if (code == "accepted")
        ++accepted;
    return code;
}

// Follows redirects by hand so that each hop is checked before it is requested. On failure the
// result has status 0 and error holds the reason; on success error is empty.
Net::Result download (const juce::String& firstUrl, const juce::String& extraHeaders, int64_t maximum,
                      bool allowLoopbackHttp, Net::CancelGroup* group, juce::String& error)
{
    error = {};
    const auto firstHost = Net::hostOf (firstUrl);
    auto url = firstUrl;
    const auto fail = [&error] (const juce::String& e) { error = e; return Net::Result { 0, {}, {} }; };
    // Four rounds allow the first request and three redirects; a fourth redirect ends as
    // "redirects".
    for (int hop = 0; hop < 4; ++hop)
    {
        if (Net::hostOf (url) != firstHost || firstHost.isEmpty())
            return fail ("redirect_off_host");
        if (! mayUse (url, allowLoopbackHttp))
            return fail ("not_https");
        auto r = Net::request ("GET", url, extraHeaders, {}, 20000, maximum, 0, group);
        if (r.status == 200)
        {
            if ((int64_t) r.body.getSize() > maximum)
                return fail ("too_big");
            return r;
        }
        if (r.status >= 300 && r.status <= 399)
        {
            const auto location = r.header ("Location");
            if (location.isEmpty())
                return fail ("redirect");
            if (location.startsWith ("/") && ! location.startsWith ("//"))
            {
                const auto scheme = url.upToFirstOccurrenceOf ("://", true, false);
                const auto rest = url.fromFirstOccurrenceOf ("://", false, false);
                url = scheme + rest.upToFirstOccurrenceOf ("/", false, false) + location;
            }
            else
                url = location;
            continue;
        }
        return fail ("status_" + juce::String (r.status));
    }
    return fail ("redirects");
}

// Returns the verification error, an empty string when nothing was new or the folder lock was not
// had, or "added:" with the new ids. Nothing on disk is touched before the statement verifies.
juce::String applyRevocation (const juce::String& statement, const KeyList* keysOverride,
                              const SignedStatements::KeyList* statementKeys)
{
    juce::StringArray ids;
    if (auto error = SignedStatements::checkScreenKeyRevocation (statement, PackageStore::revokedKeyIds(), ids, statementKeys);
        error.isNotEmpty())
    {
        juce::Logger::writeToLog ("orvek: ignored a screen-key revocation that did not verify (" + error + ")");
        return error;
    }
    const juce::ScopedLock sl (storeLock());
    const auto lock = lockFolder();
    if (! lock.isHeld())
        return {};
    auto all = revokedScreenKeys();
    juce::StringArray added;
    // Keeps ids that are neither recorded nor repeated in the statement: with a recorded, the list
    // a, b, b adds just b.
    for (const auto& id : ids)
        if (! all.contains (id) && ! added.contains (id))
            added.add (id);
    if (added.isEmpty())
        return {};
    all.addArray (added);
    if (! writeRevoked (all, nowSeconds()))
        juce::Logger::writeToLog ("orvek: could not record a screen-key revocation");
    juce::Logger::writeToLog ("orvek: the marketplace revoked the screen key(s) " + added.joinIntoString (", ")
                              + ": their screen updates are deleted");
    // The keys left after the revocation decide which installed folders survive; a folder that
    // fails its check under them is deleted.
    const auto keys = withoutRevoked (keysOverride != nullptr ? *keysOverride : trustedKeys());
    for (const auto& entry : juce::RangedDirectoryIterator (folder(), false, "*", juce::File::findDirectories))
    {
        const auto dir = entry.getFile();
        // Folders whose name starts with a dot are not treated as installed versions.
        if (dir.getFileName().startsWith ("."))
            continue;
        BundleInfo info;
        if (checkFolder (dir, info, keys).isNotEmpty())
        {
            juce::Logger::writeToLog ("orvek: deleted the screen update " + dir.getFileName() + " (its key is revoked)");
            deleteWithoutFollowing (dir);
        }
    }
    // The record must not name folders that were just deleted. Clearing highest together with its
    // hash and pin also lifts the lower bound it set, so a version below the revoked one can be
    // accepted again.
    auto s = readState();
    const auto gone = [] (const juce::String& v) { return ! folder().getChildFile (v).isDirectory(); };
    if (s.highest.isNotEmpty() && gone (s.highest))
        s.highest = s.highestSha = s.pinnedUi = {};
    if (s.active.isNotEmpty() && gone (s.active))
        s.active = {};
    for (auto it = s.ready.begin(); it != s.ready.end();)
        it = gone (it->second) ? s.ready.erase (it) : std::next (it);
    if (! writeState (s))
        juce::Logger::writeToLog ("orvek: could not record what a screen-key revocation removed (state.json was not written)");
    ++revocations;
    return "added:" + added.joinIntoString (",");
}

// Takes revocations first, then the app announcement. Without a usable answer the earlier
// announcement stays; an answer with no valid latest_app clears it.
void fetchProtocol (const juce::String& base, Net::CancelGroup* group, const KeyList& keys)
{
    const auto answer = objectOf (Net::request ("GET", base + "/api/protocol", "Accept: application/json\r\n", {}, 8000,
                                                65536, 0, group));
    if (! answer.isObject())
        return;
    // applyRevocation takes and releases the folder lock itself, so it runs before this function
    // takes that lock.
    if (const auto revoke = answer.getProperty ("revoke", {}); revoke.isString())
        applyRevocation (revoke.toString(), &keys, nullptr);
    const juce::ScopedLock sl (storeLock());
    const auto lock = lockFolder();
    if (! lock.isHeld())
        return;
    auto s = readState();
    const auto before = s.latestApp + "|" + s.notes;
    const auto latest = answer.getProperty ("latest_app", {});
    s.latestApp = latest.isString() && isVersion (latest.toString()) ? latest.toString() : juce::String();
    const auto notes = answer.getProperty ("notes", {});
    // Notes are kept only beside a valid version, cut to the 200 limit by cleanNotes.
    s.notes = s.latestApp.isNotEmpty() && notes.isString() ? cleanNotes (notes.toString(), 200) : juce::String();
    if (! writeState (s))
    {
        juce::Logger::writeToLog ("orvek: could not record the app update announcement (state.json was not written)");
        return;
    }
    // Counts a notice only when the stored text changed and the write succeeded, so repeated
    // identical answers do not raise it.
    if (s.latestApp + "|" + s.notes != before)
        ++notices;
}

// Asks the service, applies its revocations, judges the offered version against the record, and
// downloads only if none of that settles it. Returns that skip finishCheck, such as "no_answer" or
// a failed download, leave active as it was and do not advance lastCheck, so the next unasked
// check is not put off.
juce::String checkScreenUpdate (const juce::String& serviceBase, const juce::String& token, Net::CancelGroup* group,
                                const CheckOptions& options)
{
    const auto keys = options.keys != nullptr ? *options.keys : trustedKeys();
    if (keys.empty())
        return "off";
    auto base = serviceBase.trim();
    while (base.endsWith ("/"))
        base = base.dropLastCharacters (1);
    const auto afterScheme = base.fromFirstOccurrenceOf ("://", false, false);
    if (Net::hostOf (base).isEmpty() || afterScheme.contains ("/") || ! mayUse (base, options.allowLoopbackHttp))
        return "origin";

    ProtocolAfter protocolAfter { base, group, keys };
    const auto id = options.rolloutId.isNotEmpty() ? options.rolloutId : rolloutId();
    juce::String headers = "Accept: application/json\r\n";
    if (options.sendToken && token.isNotEmpty())
        headers << "Authorization: Bearer " << token << "\r\n";
    const auto answer = objectOf (Net::request ("GET", base + "/api/ui?app=" + appVersion() + "&bridge=" + juce::String (bridgeVersion)
                                                    + "&bucket=" + juce::String (rolloutBucket (id)),
                                                headers, {}, 15000, 65536, 0, group));
    if (! answer.isObject())
        return "no_answer";
    if (const auto revoke = answer.getProperty ("revoke", {}); revoke.isString())
        applyRevocation (revoke.toString(), &keys, nullptr);
    // Filtered again after the revocation above, so a key withdrawn in this very answer cannot
    // approve the bundle offered with it. With no key left, active is cleared.
    const auto keys2 = withoutRevoked (keys);
    if (keys2.empty())
    {
        const juce::ScopedLock sl (storeLock());
        const auto lock = lockFolder();
        if (lock.isHeld())
        {
            auto s = readState();
            s.active = {};
            s.lastCheck = nowSeconds();
            if (! writeState (s))
                juce::Logger::writeToLog ("orvek: could not record the screen update check's verdict (state.json was not written)");
        }
        return "none";
    }

    juce::String version;
    {
        // The mutex covers reading the record and giving the verdict, so no other thread changes
        // the store between them. finishCheck takes it again, which works because it is recursive.
        // The block ends before the download to avoid holding it over the network.
        const juce::ScopedLock sl (storeLock());
        const auto s = readState();
        const auto ui = answer.getProperty ("ui", {});
        // No offer means the built-in screen: active is cleared and this app version's ready entry
        // is forgotten, so the fallback is not used either.
        if (ui.isVoid() || (ui.isString() && ui.toString().isEmpty()))
            return finishCheck ({}, "none", {}, true);
        if (! ui.isString() || ! isVersion (ui.toString()))
            return "no_answer";
        version = ui.toString();
        // The ready entry is kept here, so a window can still fall back to the last update that
        // started on this computer.
        if (auto it = s.bad.find (appVersion()); it != s.bad.end() && it->second.contains (version))
            return finishCheck ({}, "marked_bad", {}, false);
        // The offer must be above the built-in version and not below highest. With built-in 1.2.0
        // and highest 1.4.0, 1.3.0 is refused while 1.4.0 goes on to the next test.
        if (! versionLess (builtInVersion(), version) || (s.highest.isNotEmpty() && versionLess (version, s.highest)))
            return finishCheck ({}, "not_newer", {}, true);
        BundleInfo info;
        // A version already installed and still valid is made active again without a download. If
        // its folder is missing or fails a check, the code goes on and fetches it again.
        if (version == s.highest && checkFolder (folder().getChildFile (version), info, keys2).isEmpty()
            && refusalReason (info, factsFrom (s)).isEmpty())
            return finishCheck (version, "held", info.manifestSha, false);
    }

    // The flag is true only during download and install. It is cleared on every exit, and before
    // the protocol question, because locals are destroyed in reverse order.
    struct Busy
    {
        std::atomic<bool>* flag;
        explicit Busy (std::atomic<bool>* f) : flag (f) { if (flag != nullptr) flag->store (true); }
        ~Busy() { if (flag != nullptr) flag->store (false); }
    } busy (options.busy);

    const auto url = answer.getProperty ("url", {}).toString();
    const auto sha = answer.getProperty ("sha256", {});
    const auto size = answer.getProperty ("size", {});
    const auto file = url.fromFirstOccurrenceOf ("/ui-bundle/", false, false);
    // Accepts only a path such as /ui-bundle/ui-1.4.0-, then 64 lowercase hex digits and .zip.
    // Being a path, it keeps the first request on the service's own host.
    const auto prefix = "ui-" + version + "-";
    const bool urlOk = answer.getProperty ("url", {}).isString() && url.startsWith ("/ui-bundle/") && file.startsWith (prefix)
                       && file.endsWith (".zip") && isLowerHex (file.substring (prefix.length(), file.length() - 4), 64);
    if (! urlOk || ! sha.isString() || ! isLowerHex (sha.toString(), 64) || ! (size.isInt() || size.isInt64())
        || (juce::int64) size < 1 || (juce::int64) size > maxZipBytes)
        return "download:bad_answer";
    juce::String error;
    // The announced size is also the download limit, so a longer body is refused as too_big; the
    // test below catches a shorter or altered one.
    const auto got = download (base + url, {}, (juce::int64) size, options.allowLoopbackHttp, group, error);
    if (error.isNotEmpty())
        return "download:" + error;
    if ((juce::int64) got.body.getSize() != (juce::int64) size
        || Crypto::sha256Hex (got.body.getData(), got.body.getSize()) != sha.toString())
        return "download:mismatch";
    BundleInfo info;
    if (auto e = installZip (got.body, info, &keys2, nullptr, version); e.isNotEmpty())
    {
        juce::Logger::writeToLog ("orvek: refused the screen update " + version + " (" + e + ")");
        return "refused:" + e;
    }
    return finishCheck (version, "accepted", info.manifestSha, false);
}

juce::var appUpdateNotice()
{
    const auto s = readState();
    // Compared at each call, because the stored announcement can be outlived by an app update:
    // once the app reaches latest, the answer is void.
    if (s.latestApp.isEmpty() || ! versionLess (appVersion(), s.latestApp))
        return {};
    auto* o = new juce::DynamicObject();
    o->setProperty ("latest", s.latestApp);
    o->setProperty ("notes", s.notes);
    return juce::var (o);
}
}
