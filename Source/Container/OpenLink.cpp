/*
 * Checks open links and the marketplace links inside them, and holds an accepted one until it is
 * taken. receive parses the text with isOurMarketplaceLink as the final test and records the
 * outcome in one slot behind a mutex, which takeIncoming empties. The count of received links is
 * atomic, so it can be polled without that lock. The helpers below also read a plug-in id or a
 * package sha out of a link.
 */
#include "Container/OpenLink.h"
#include "Foundation/Identifiers.h"
#include "Foundation/Net.h"
#include "Foundation/Settings.h"

#include <atomic>
#include <mutex>
#include <string>

namespace
{
constexpr int maxOpenLink = 2048;
constexpr int maxLink = 600;

bool printableAscii (const juce::String& text)
{
    for (auto c : text)
        if (c < 33 || c > 126)
            return false;
    return true;
}

int hexValue (juce::juce_wchar c)
{
    if (c >= '0' && c <= '9') return (int) (c - '0');
    if (c >= 'a' && c <= 'f') return (int) (c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int) (c - 'A' + 10);
    return -1;
}

// The address after the base, cut at "?" and "#"; false when the address is not under the base.
bool restAfterBase (const juce::String& address, juce::String& rest)
{
    // The added slash makes the base end at a segment border, so a longer host name that merely
    // begins with the base fails. rest keeps its leading slash.
    const auto base = marketplaceBase();
    if (base.isEmpty() || ! address.startsWith (base + "/"))
        return false;
    rest = address.substring (base.length()).upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    return true;
}

struct IncomingSlot
{
    std::mutex lock;
    juce::String pending;
    bool refused = false;
    std::atomic<int32_t> received { 0 };
};

IncomingSlot& incomingSlot()
{
    static IncomingSlot slot;
    return slot;
}
}

OpenLink::OpenLink (const juce::String& t, const std::function<bool (const juce::String&)>& isOurLink)
{
    // The checks run in order and the first failure returns with its word in error, leaving ok
    // false and link empty. Later checks build on earlier ones, such as the fixed offsets below on
    // the shape.
    if (t.isEmpty())
        { error = "empty"; return; }
    if (t.length() > maxOpenLink)
        { error = "too long"; return; }
    if (! printableAscii (t))
        { error = "characters"; return; }
    if (! t.startsWithIgnoreCase ("orvek:"))
        { error = "scheme"; return; }
    const auto after = t.substring (6);
    const bool slashForm = after.startsWith ("//open/?");
    if (! slashForm && ! after.startsWith ("//open?"))
        { error = "shape"; return; }
    if (t.containsChar ('#'))
        { error = "fragment"; return; }
    // The scheme takes 6 characters, and "//open?" adds 7 or "//open/?" 8, so the query starts at
    // 13 or 14.
    const auto q = t.substring (slashForm ? 14 : 13);
    if (q.isEmpty())
        { error = "no link"; return; }
    if (q.containsAnyOf ("&;"))
        { error = "more than one parameter"; return; }
    if (! q.startsWith ("link="))
        { error = "unknown parameter"; return; }
    juce::String decoded;
    if (! percentDecode (q.substring (5), decoded))
        { error = "bad escape"; return; }
    if (decoded.isEmpty())
        { error = "no link"; return; }
    if (decoded.length() > maxLink)
        { error = "link too long"; return; }
    if (! printableAscii (decoded))
        { error = "link characters"; return; }
    // Decoding happens once, so a "%" still here comes from a double escape: "%252e" has become
    // "%2e" and is refused. Refusing "@" rules out user details before the host.
    if (decoded.containsAnyOf ("%\\@\"'<>`{}|^[]"))
        { error = "link character"; return; }
    if (! decoded.startsWith ("https://") && ! decoded.startsWith ("http://"))
        { error = "link scheme"; return; }
    const auto afterScheme = decoded.fromFirstOccurrenceOf ("://", false, false);
    if (afterScheme.contains ("//"))
        { error = "empty segment"; return; }
    const int slash = afterScheme.indexOfChar ('/');
    const auto path = slash < 0 ? juce::String() : afterScheme.substring (slash).upToFirstOccurrenceOf ("?", false, false);
    // The query was cut off first, so dots are judged in the path alone; the endsWith tests catch
    // a last segment with no slash after it.
    if (path.contains ("/./") || path.contains ("/../") || path.endsWith ("/.") || path.endsWith ("/.."))
        { error = "dot segment"; return; }
    if (! isOurLink (decoded))
        { error = "not our marketplace"; return; }
    ok = true;
    link = decoded;
}

void OpenLink::receive (const juce::String& text)
{
    // One character more than the limit is kept, so an overlong text still fails as "too long"
    // while the parse handles a bounded length.
    const OpenLink parsed (text.substring (0, maxOpenLink + 1), isOurMarketplaceLink);
    if (! parsed.ok)
        juce::Logger::writeToLog ("orvek: ignored an open link (" + parsed.error + ")");
    auto& slot = incomingSlot();
    {
        std::lock_guard<std::mutex> guard (slot.lock);
        if (parsed.ok)
        {
            slot.pending = parsed.link;
            slot.refused = false;
        }
        else
        {
            // A refusal leaves a waiting link in place.
            slot.refused = true;
        }
    }
    // Counted after the slot is written, so a reader that sees the new count finds the outcome
    // already there.
    ++slot.received;
}

OpenLink::Incoming OpenLink::takeIncoming()
{
    auto& slot = incomingSlot();
    std::lock_guard<std::mutex> guard (slot.lock);
    // An accepted link followed by a refused one comes out as the link with refused false; the
    // refusal is then forgotten.
    Incoming out { slot.pending, slot.refused && slot.pending.isEmpty() };
    slot.pending.clear();
    slot.refused = false;
    return out;
}

int32_t OpenLink::incomingCount() { return incomingSlot().received.load(); }

bool percentDecode (const juce::String& text, juce::String& decoded)
{
    // Cleared first, so a failure leaves decoded empty; text and decoded must therefore be
    // different objects.
    decoded.clear();
    std::string bytes;
    const auto length = text.length();
    for (int i = 0; i < length; ++i)
    {
        const auto c = text[i];
        if (c != '%')
        {
            bytes += juce::String::charToString (c).toStdString();
            continue;
        }
        if (i + 2 >= length)
            return false;
        const int high = hexValue (text[i + 1]), low = hexValue (text[i + 2]);
        const int value = high * 16 + low;
        // "%41" gives 4 * 16 + 1 = 65, "A"; "%20" is 32 and fails, as do control characters and
        // bytes above 126. The sign tests catch a digit that is not hexadecimal.
        if (high < 0 || low < 0 || value < 33 || value > 126)
            return false;
        bytes += (char) value;
        i += 2;
    }
    decoded = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    return true;
}

bool isOurMarketplaceLink (const juce::String& address)
{
    const auto base = marketplaceBase();
    if (base.isEmpty() || Net::hostOf (base).isEmpty())
        return false;
    // Plain http is accepted only for a loopback base.
    if (! base.trim().startsWithIgnoreCase ("https://") && ! Net::isLoopback (base))
        return false;
    juce::String rest;
    if (! restAfterBase (address, rest))
        return false;
    // Dropping the leading slash keeps the first token from being empty, so an empty part means a
    // doubled or trailing slash.
    const auto parts = juce::StringArray::fromTokens (rest.substring (1), "/", {});
    for (const auto& part : parts)
        if (part.isEmpty() || part == "." || part == ".." || part.containsAnyOf ("\\%"))
            return false;
    // A bare "/l/" or "/p/" is 3 characters long, so more than 3 means something follows the
    // prefix.
    return ! rest.endsWithChar ('/') && (rest.startsWith ("/l/") || rest.startsWith ("/p/")) && rest.length() > 3;
}

juce::String pluginIdOfLink (const juce::String& address)
{
    juce::String rest;
    if (! restAfterBase (address, rest) || ! rest.startsWith ("/l/"))
        return {};
    const auto id = rest.substring (3);
    return isPluginIdText (id) ? id : juce::String();
}

juce::String shaFromLink (const juce::URL& url)
{
    auto last = url.toString (false).upToFirstOccurrenceOf ("?", false, false).fromLastOccurrenceOf ("/", false, false);
    if (last.endsWithIgnoreCase (".orvek"))
        last = last.dropLastCharacters (6);
    // The last path part can be any name, so it counts only when it has the form of a SHA-256 in
    // hex.
    return isSha256Hex (last) ? last : juce::String();
}
