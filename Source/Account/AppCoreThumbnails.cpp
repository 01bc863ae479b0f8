// The account core's plug-in pictures: fetched from the service when the page asks for one that is
// missing, at most 6 at a time, stored in the account folder's Thumbs where the page host reads them.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Settings.h"

namespace
{
constexpr size_t maxInFlight = 6, maxWaits = 2000;
constexpr int thumbnailTimeoutMs = 15000;
constexpr juce::int64 maxBytes = 1048576;

// Only lower-case hex passes, so the string can go unescaped into the request path and the file
// name.
bool isSha (const juce::String& sha) { return sha.length() == 64 && sha.containsOnly ("0123456789abcdef"); }

juce::File thumbsFolder() { return Account::folder().getChildFile ("Thumbs"); }

/** PNG, JPEG or WebP by its first bytes. */
bool isPicture (const juce::MemoryBlock& body)
{
    const auto* b = static_cast<const unsigned char*> (body.getData());
    const auto n = body.getSize();
    static const unsigned char png[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a };
    // Each length test comes before the bytes are read, so a short or empty body is just not a
    // picture.
    if (n >= 8 && std::memcmp (b, png, 8) == 0)
        return true;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff)
        return true;
    // Bytes 4 to 7 hold the RIFF size and are skipped, hence the need for 12 bytes.
    return n >= 12 && std::memcmp (b, "RIFF", 4) == 0 && std::memcmp (b + 8, "WEBP", 4) == 0;
}
}

bool AppCore::fetchThumbnail (const juce::String& sha)
{
    if (! isSha (sha) || ! Account::hasAccount())
        return false;
    if (thumbsFolder().getChildFile (sha + ".png").exists())
        return false;
    const auto now = AppClock::now();
    if (const auto found = thumbnailWaits.find (sha); found != thumbnailWaits.end() && now < found->second)
        return false;
    // A request over the limit is refused, not queued: the caller has to ask again.
    if (thumbnailsInFlight.count (sha) != 0 || thumbnailsInFlight.size() >= maxInFlight)
        return false;
    const auto base = marketplaceBase();
    if (Net::hostOf (base).isEmpty() || ! (base.startsWith ("https://") || Net::isLoopback (base)))
        return false;
    thumbnailsInFlight.insert (sha);
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The limit is one above maxBytes, so a body of exactly 1048576 bytes fits and is still
    // accepted by thumbnailAnswered.
    request ("GET", base + "/api/shot/" + sha, {}, {}, {}, thumbnailTimeoutMs, maxBytes + 1, [weak, sha] (const Net::Result& r) {
        if (const auto core = weak.lock())
            core->thumbnailAnswered (sha, r);
    });
    return true;
}

void AppCore::thumbnailAnswered (const juce::String& sha, const Net::Result& r)
{
    // Freed before any outcome is judged, or a failed picture would hold one of the 6 places for
    // good.
    thumbnailsInFlight.erase (sha);
    const auto now = AppClock::now();
    const auto size = (juce::int64) r.body.getSize();
    // The account is checked again because it may have gone while the request ran.
    if (r.status == 200 && size >= 1 && size <= maxBytes && isPicture (r.body) && Account::hasAccount())
    {
        const auto folder = thumbsFolder();
        // Written under another name and then moved, so a half-written picture never stands under
        // the name fetchThumbnail looks for.
        const auto partial = folder.getChildFile ("." + sha + ".tmp");
        if (folder.createDirectory() && partial.replaceWithData (r.body.getData(), r.body.getSize())
            && FileUtil::replaceFile (partial, folder.getChildFile (sha + ".png")))
        {
            ++thumbnailsSaved;
            thumbnailWaits.erase (sha);
            return;
        }
        partial.deleteFile();
    }
    // A 200 gets here when its body was refused or could not be stored, and waits 30 minutes like
    // 401 and 403. A 404 waits 3 minutes, the rest 2.
    const auto wait = r.status == 200 || r.status == 401 || r.status == 403 ? 1800000 : r.status == 404 ? 180000 : 120000;
    thumbnailWaits[sha] = now + wait;
    // The 2001st entry empties the whole map, which costs no more than some earlier retries.
    if (thumbnailWaits.size() > maxWaits)
        thumbnailWaits.clear();
}
