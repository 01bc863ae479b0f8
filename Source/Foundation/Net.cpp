/*
 * Runs HTTP exchanges over Platform::HttpTransfer and picks the host out of an address. request
 * and stream both build their options with makeOptions and run through exchange, differing in the
 * callback that takes the body pieces. A CancelGroup lets another thread stop the transfers
 * registered in it. An answer telling the program to update is noted in one process-wide record on
 * the way, and takeUpdateNeeded hands it out later. Failures give a Result without a received
 * status rather than an exception.
 */
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"
#include "Platform/BuildSettings.h"
#include "Platform/HttpTransfer.h"

namespace
{
constexpr int maxUpdateBodyBytes = 65536;

// One slot for the whole process: a newer notice overwrites an older one that was not yet taken.
// The lock guards the other fields, since exchanges may run on several threads.
struct UpdateNotice
{
    juce::CriticalSection lock;
    bool pending = false;
    juce::String minimumVersion;
    juce::String message;
};

UpdateNotice& updateNotice()
{
    static UpdateNotice n;
    return n;
}

void applyUpdateNeededRule (const Net::Result& result)
{
    // Status and size are tested first, so ordinary answers cost no parsing and an oversized body
    // is not parsed at all.
    if (result.status != 426 || result.body.getSize() < 1 || result.body.getSize() > (size_t) maxUpdateBodyBytes)
        return;

    const auto parsed = OutsideJson::parse (result.body);
    if (parsed.getDynamicObject() == nullptr || parsed.getProperty ("error", {}).toString() != "update_needed")
        return;

    auto& n = updateNotice();
    const juce::ScopedLock guard (n.lock);
    n.pending = true;
    // Both texts come from the server, so their length is cut before they are kept.
    n.minimumVersion = parsed.getProperty ("min_app", {}).toString().substring (0, 20);
    n.message = parsed.getProperty ("message", {}).toString().substring (0, 300);
}

Platform::HttpTransfer::Options makeOptions (const juce::String& method, const juce::String& url, const juce::String& extraHeaders,
                                            const juce::MemoryBlock& body, int timeoutMs, int redirects)
{
    Platform::HttpTransfer::Options o;
    o.method = method;
    o.url = url.trim();
    // The line breaks are split at each CR and LF separately, so every CR LF leaves an empty entry
    // that the next step removes.
    o.headerLines.addTokens (Net::withAppHeader (extraHeaders), "\r\n", {});
    o.headerLines.removeEmptyStrings();
    // Only the pointer is passed on, so the caller's block must outlive the transfer; request and
    // stream ensure this by finishing the exchange before they return.
    o.body = body.getData();
    o.bodySize = body.getSize();
    o.connectTimeoutMs = timeoutMs;
    o.redirects = redirects;
    return o;
}

// Registers the transfer in the group for the time of one exchange.
struct Registration
{
    Registration (Net::CancelGroup* g, Platform::HttpTransfer& t) : group (g), transfer (t)
    {
        // Without a group there is nothing to join and the exchange may go on; a group already
        // cancelled refuses, and exchange then stops before sending.
        registered = group == nullptr || group->add (&transfer);
    }
    ~Registration()
    {
        if (group != nullptr && registered)
            group->remove (&transfer);
    }

    Net::CancelGroup* group;
    Platform::HttpTransfer& transfer;
    bool registered = false;
};

// One exchange registered in the group. take receives the answer's body pieces (into a stream that
// grows geometrically, so a large body is not copied again at every piece) and answers whether to go on. A streamed 200 answer ends as {200, empty body} however it ends.
template <typename Take>
Net::Result exchange (Net::CancelGroup* group, const Platform::HttpTransfer::Options& options, bool streamed, Take&& take)
{
    Net::Result result;
    if (Net::hostOf (options.url).isEmpty() || (group != nullptr && group->isCancelled()))
        return result;

    Platform::HttpTransfer transfer;
    // Declared after the transfer and so destroyed before it: the group forgets the pointer while
    // the transfer still exists, and cancelAll cannot reach a dead one.
    Registration registration (group, transfer);
    if (! registration.registered)
        return result;

    juce::MemoryOutputStream body;
    const auto outcome = transfer.perform (options, [&] (const char* data, size_t size, int status) {
        return take (body, data, size, status);
    });
    result.headers = transfer.responseHeaders();
    result.body.replaceAll (body.getData(), body.getDataSize());

    // Must precede the failure test below. The bytes have already gone to the callback, so the
    // status stays 200 even when the stream broke off or was cancelled.
    if (streamed && outcome.status == 200)
    {
        result.status = 200;
        result.body.reset();
        return result;
    }

    // A group cancelled just as the answer completed also discards it, so a caller that cancelled
    // gets no late result. The headers stay in the result.
    if (outcome.failed || outcome.cancelled || outcome.status <= 0 || (group != nullptr && group->isCancelled()))
    {
        result.body.reset();
        return result;
    }

    result.status = outcome.status;
    applyUpdateNeededRule (result);
    return result;
}

bool isAuthorityCharacter (juce::juce_wchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool isAllDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}
}

namespace Net
{
juce::String Result::header (const juce::String& name) const
{
    const auto& keys = headers.getAllKeys();
    for (int i = 0; i < keys.size(); ++i)
        if (keys[i].equalsIgnoreCase (name))
            return headers.getAllValues()[i].trim();
    return {};
}

void CancelGroup::cancelAll()
{
    // Set before the list is walked. add tests the flag under the same lock, so a transfer joining
    // at this moment is either refused there or found in the list here.
    cancelled = true;
    const juce::ScopedLock guard (lock);
    for (auto* t : open)
        t->cancel();
}

bool CancelGroup::add (Platform::HttpTransfer* transfer)
{
    const juce::ScopedLock guard (lock);
    if (cancelled.load())
        return false;
    open.add (transfer);
    return true;
}

void CancelGroup::remove (Platform::HttpTransfer* transfer)
{
    const juce::ScopedLock guard (lock);
    open.removeAllInstancesOf (transfer);
}

Result request (const juce::String& method, const juce::String& url, const juce::String& extraHeaders,
                const juce::MemoryBlock& body, int timeoutMs, int64_t limit, int redirects, CancelGroup* group)
{
    auto options = makeOptions (method, url, extraHeaders, body, timeoutMs, redirects);
    options.stallTimeoutMs = timeoutMs;
    // One byte more than the limit is kept, so the caller can tell a body that just fits from one
    // that is too large. With a limit of 10, 8 bytes held and a piece of 6, 3 more are written and
    // the transfer is told to stop.
    const auto wanted = (size_t) std::max<int64_t> (0, limit) + 1;

    return exchange (group, options, false, [&] (juce::MemoryOutputStream& into, const char* data, size_t size, int) {
        into.write (data, std::min (size, wanted - into.getDataSize()));
        return into.getDataSize() < wanted;
    });
}

Result stream (const juce::String& method, const juce::String& url, const juce::String& extraHeaders,
               const juce::MemoryBlock& body, int timeoutMs, int64_t errorBodyLimit, CancelGroup* group,
               const ByteCallback& onByte)
{
    // The final 0 means that a stream allows no redirects, unlike request, whose caller chooses
    // the number.
    const auto options = makeOptions (method, url, extraHeaders, body, timeoutMs, 0);
    const auto errorLimit = (size_t) std::max<int64_t> (0, errorBodyLimit);

    return exchange (group, options, true, [&] (juce::MemoryOutputStream& into, const char* data, size_t size, int status) {
        if (status == 200)
        {
            // Going byte by byte lets a cancel or a refusal by onByte take effect at that very
            // byte, even in the middle of a piece.
            for (size_t i = 0; i < size; ++i)
                if ((group != nullptr && group->isCancelled()) || ! onByte (data + i, 1))
                    return false;
            return true;
        }
        // Any other status carries an error body, kept up to exactly the limit, without the extra
        // byte that request keeps.
        into.write (data, std::min (size, errorLimit - into.getDataSize()));
        return into.getDataSize() < errorLimit;
    });
}

// Answers the lower-case host, or empty for anything doubtful, which exchange treats as a reason
// not to send. After the scheme, "Host:8443/a" has the authority "Host:8443" and gives "host".
juce::String hostOf (const juce::String& address)
{
    const auto url = address.trim();
    int schemeLength = 0;
    if (url.startsWithIgnoreCase ("https://"))
        schemeLength = 8;
    else if (url.startsWithIgnoreCase ("http://"))
        schemeLength = 7;
    else
        return {};

    // Some URL readers take a backslash for a slash or drop control characters, and could then see
    // another host than this one.
    for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p <= 32 || *p == '\\' || *p == 127)
            return {};

    const auto rest = url.substring (schemeLength);
    const int end = rest.indexOfAnyOf ("/?#");
    const auto authority = end < 0 ? rest : rest.substring (0, end);
    // An "@" would let a user name pose as the host, as in "good@other"; "%" could hide characters
    // behind an encoding.
    if (authority.isEmpty() || authority.containsAnyOf ("@%"))
        return {};

    // An IPv6 literal contains colons, so its port is looked for only after the bracket:
    // "[::1]:80" gives "[::1]", brackets included.
    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');
        if (close < 0)
            return {};
        const auto after = authority.substring (close + 1);
        if (after.isNotEmpty() && ! (after.startsWithChar (':') && isAllDigits (after.substring (1))))
            return {};
        return authority.substring (0, close + 1).toLowerCase();
    }

    const int colon = authority.indexOfChar (':');
    auto host = authority;
    if (colon >= 0)
    {
        // A colon with nothing after it is refused too, because isAllDigits wants at least one
        // digit.
        if (! isAllDigits (authority.substring (colon + 1)))
            return {};
        host = authority.substring (0, colon);
    }

    if (host.isEmpty())
        return {};
    for (auto p = host.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isAuthorityCharacter (*p))
            return {};
    return host.toLowerCase();
}

bool isLoopback (const juce::String& url)
{
    const auto host = hostOf (url);
    // Compares the whole host, so a name that merely begins with "localhost" does not pass; the
    // port plays no part.
    return host == "127.0.0.1" || host == "localhost";
}

juce::String withAppHeader (const juce::String& extraHeaders)
{
    if (extraHeaders.contains ("X-Orvek-App:"))
        return extraHeaders;

    // The caller's last line is closed first if need be; otherwise the new header would run on as
    // part of its value.
    auto lines = extraHeaders;
    if (lines.isNotEmpty() && ! lines.endsWith ("\r\n"))
        lines << "\r\n";
    return lines + "X-Orvek-App: " + juce::String (BuildSettings::appVersion) + "\r\n";
}

// Hands out a notice once: it is copied and cleared under one lock, so of two threads asking
// together only one gets it. On false the arguments are left untouched.
bool takeUpdateNeeded (juce::String& minimumVersion, juce::String& message)
{
    auto& n = updateNotice();
    const juce::ScopedLock guard (n.lock);
    if (! n.pending)
        return false;
    minimumVersion = n.minimumVersion;
    message = n.message;
    n.pending = false;
    n.minimumVersion.clear();
    n.message.clear();
    return true;
}
}
