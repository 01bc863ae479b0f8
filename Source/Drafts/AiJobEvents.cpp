// The job's event stream: server-sent events read line by line within their caps, each event turned
// into conversation log entries, job fields and, for a new version, a pull into the project.
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace
{
    // readStream writes into the line buffer up to this bound, so the buffer must hold at least
    // this many bytes.
    constexpr size_t maxLineBytes = 65536;
    // Counted in characters over all data lines of one event, not in bytes.
    constexpr int maxDataChars = 262144;
    constexpr int maxIdChars = 12;
    constexpr int maxNameChars = 24;
    constexpr int pendingFlushChars = 12000;
    constexpr int stampEveryBytes = 1024;

    double numberOf (const juce::var& v) { return v.isDouble() ? (double) v : (double) (juce::int64) v; }

    /** A number clamped to the range and truncated toward zero; lo when not a number. */
    juce::int64 clamped (const juce::var& v, double lo, double hi)
    {
        // A value that is not a number gives the lower bound, which need not be 0. Callers with a
        // negative bound have to check for a missing value first.
        if (! JsonValues::isNumber (v))
            return (juce::int64) lo;
        const auto d = numberOf (v);
        if (std::isnan (d))
            return (juce::int64) lo;
        // Limited before the cast, because casting a double outside the integer's range is
        // undefined. With bounds 0 and 1000, 3.9 gives 3, -2.7 gives 0 and infinity gives 1000.
        return (juce::int64) std::trunc (juce::jlimit (lo, hi, d));
    }

    // The object has no owner until a juce::var holds it; addEvent takes it over.
    juce::DynamicObject* entryOf (const char* type)
    {
        auto* e = new juce::DynamicObject();
        e->setProperty ("type", type);
        return e;
    }

    // containsOnly accepts an empty string, so it is the lower length bound that rejects one.
    bool onlyOf (const juce::String& text, const char* allowed, int lo, int hi)
    {
        return text.length() >= lo && text.length() <= hi && text.containsOnly (allowed);
    }
}

namespace AiEvents
{
// Makes text from the stream fit for the log: line feeds stay, some characters are removed, others
// become spaces, and at most max characters are kept. "a\r\nb\tc" becomes "a\nb c".
juce::String cleanText (const juce::String& text, int max)
{
    if (max <= 0)
        return {};
    // Invisible and direction-changing characters are removed without a space, as they take no
    // room in the text. The carriage return goes too, so a CRLF pair leaves one line feed.
    const auto dropped = [] (juce::juce_wchar c) {
        return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069)
            || c == 0xFEFF || c == 0x00AD || c == 0x0D;
    };
    // Control characters and Unicode line separators become spaces, so the words on either side do
    // not run together.
    const auto blank = [] (juce::juce_wchar c) {
        return (c >= 0x01 && c <= 0x09) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    };

    // Most texts need nothing: they are answered as they are.
    int length = 0;
    // The first pass stops at the first character that needs a change or at the one past max. A
    // text of exactly max characters still passes.
    bool clean = true;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && clean;)
    {
        const auto c = p.getAndAdvance();
        clean = ! dropped (c) && ! blank (c) && ++length <= max;
    }
    if (clean)
        return text;

    std::vector<juce::juce_wchar> out;
    out.reserve ((size_t) juce::jmin (text.length(), max) + 1);
    int kept = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (dropped (c))
            continue;
        // Line feeds skip the length check below, so a run of them can take the list past max; the
        // resize after the loop cuts it back. With max 2, "\n\n\na" collects four characters and
        // keeps two.
        if (c == 0x0A)
        {
            out.push_back (c);
            ++kept;
            continue;
        }
        out.push_back (blank (c) ? (juce::juce_wchar) ' ' : c);
        if (++kept >= max)
            break;
    }
    if ((int) out.size() > max)
        out.resize ((size_t) max);
    // CharPointer_UTF32 reads up to a zero, so the list needs this terminator.
    out.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (out.data()));
}

// The value is cut first and checked after, so a long id is shortened, while one character outside
// the set, such as a capital letter, makes the whole result empty.
juce::String safeId (const juce::var& value, int max)
{
    const auto t = value.toString().substring (0, max);
    return t.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_") ? t : juce::String();
}

// Copies a fixed set of fields, each checked for type and range, so nothing else in a payload
// reaches a log entry. A field that is missing or fails its check is left out, not set to a
// default.
void creditFields (const juce::var& payload, juce::DynamicObject& entry)
{
    // NaN is skipped here because clamped would turn it into the lower bound and show it as a real
    // amount.
    for (const char* key : { "cost", "have", "missing", "credits", "available", "left", "days", "max", "count", "price", "retryAfter" })
        if (const auto v = payload.getProperty (key, {}); JsonValues::isNumber (v) && ! std::isnan (numberOf (v)))
            entry.setProperty (key, clamped (v, -100000000.0, 100000000.0));
    if (const auto v = payload.getProperty ("next", {}); v.isString() && (v.toString() == "credits" || v.toString() == "pro"))
        entry.setProperty ("next", v);
    if (const auto v = payload.getProperty ("tier", {}); v.isString() && onlyOf (v.toString(), "abcdefghijklmnopqrstuvwxyz_", 1, 16))
        entry.setProperty ("tier", v);
    if (const auto v = payload.getProperty ("limit", {}); JsonValues::isNumber (v) && ! std::isnan (numberOf (v)))
        entry.setProperty ("limit", clamped (v, 0.0, 1000.0));
    // An id of the wrong length is dropped and not cut, since a shortened id would name something
    // else.
    if (const auto v = payload.getProperty ("plugin", {});
        v.isString() && onlyOf (v.toString(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-", 4, 40))
        entry.setProperty ("plugin", v);
}
}

// Forgets a half-read line or event so it can't join the start of the next stream. lastEvent is
// not touched, so events repeated after a reconnect are still recognised.
void AiBuild::resetReader()
{
    reader.lineLength = 0;
    reader.lineTooLong = false;
    reader.name.clear();
    reader.id.clear();
    reader.data.clear();
    reader.dataChars = 0;
    reader.dataTooLong = false;
    reader.sinceStamp = 0;
}

int AiBuild::lastEventId() const
{
    const juce::ScopedLock guard (lock);
    return lastEvent;
}

juce::String AiBuild::jobId() const
{
    const juce::ScopedLock guard (lock);
    return job;
}

// Takes bytes in pieces of any size; unfinished lines and events wait in reader for the next call.
// True means read on, false means a final event came or a cap was reached.
bool AiBuild::readStream (const char* bytes, int n)
{
    auto& r = reader;
    if (n <= 0)
    {
        // A call without bytes also counts as a sign of life and refreshes the stamp.
        lastData = nowMs();
        return true;
    }
    // The clock is read at every line end and every so many bytes: a stream that delivers keeps its
    // stamp fresh without a clock read per byte.
    if ((r.sinceStamp += n) >= stampEveryBytes || (n == 1 ? *bytes == '\n' : std::memchr (bytes, '\n', (size_t) n) != nullptr))
    {
        r.sinceStamp = 0;
        lastData = nowMs();
    }
    for (int i = 0; i < n; ++i)
    {
        const char b = bytes[i];
        if (b != '\n')
        {
            // The rest of an overlong line is thrown away up to its line feed, and then the line
            // is skipped as a whole. No shortened field gets into the event.
            if (r.lineLength >= maxLineBytes)
                r.lineTooLong = true;
            else
                r.line[r.lineLength++] = b;
            continue;
        }
        auto length = std::exchange (r.lineLength, (size_t) 0);
        if (r.lineTooLong)
        {
            r.lineTooLong = false;
            continue;
        }
        const char* line = r.line.get();
        // Lines may end in CRLF as well as LF.
        if (length > 0 && line[length - 1] == '\r')
            --length;
        // A blank line ends an event. The fields are cleared below even when the event was
        // dropped, so they can't leak into the next one.
        if (length == 0)
        {
            bool final = false;
            // isNewEventId stands last because it records the id. An event dropped for its size or
            // missing name does not move lastEvent.
            if (! r.dataTooLong && r.name.isNotEmpty() && isNewEventId (r.id))
            {
                // Reply text, the most frequent event, is read without building the whole value.
                if (r.name == "text")
                {
                    if (OutsideJson::parse (r.data.data(), r.data.size(), r.document) && r.document.root().isObject())
                    {
                        const auto text = r.document.root()["text"];
                        addText (text.isString() ? juce::String::fromUTF8 (text.text().data(), (int) text.text().size()) : text.toString());
                    }
                }
                else
                {
                    juce::var payload;
                    // Unreadable data becomes an empty value, which applyEvent ignores for the
                    // names it handles.
                    if (! OutsideJson::parse (r.data.data(), r.data.size(), payload))
                        payload = juce::var();
                    final = applyEvent (r.name.substring (0, maxNameChars), payload);
                }
            }
            r.name.clear();
            r.id.clear();
            r.data.clear();
            r.dataChars = 0;
            r.dataTooLong = false;
            // The bytes after the final event are not read. finalSeen sets this ending apart from
            // one caused by a cap.
            if (final)
            {
                finalSeen = true;
                return false;
            }
            // Checked after the event is applied, so the event that reached the cap has already
            // been handled.
            if (capped.load())
                return false;
            continue;
        }
        // A comment line carries no field, but its line end has already refreshed lastData, so it
        // keeps a quiet stream alive.
        if (line[0] == ':')
            continue;
        // "data: hi" gives the field "data" and the value "hi"; one space after the colon is
        // removed and further ones stay. A line without a colon is a field name with an empty
        // value.
        const auto* colon = static_cast<const char*> (std::memchr (line, ':', length));
        const auto fieldLength = colon != nullptr ? (size_t) (colon - line) : length;
        const char* value = colon != nullptr ? colon + 1 : line + length;
        auto valueLength = (size_t) (line + length - value);
        if (valueLength > 0 && *value == ' ')
            ++value, --valueLength;
        const std::string_view field (line, fieldLength);
        if (field == "event")
            r.name = juce::String::fromUTF8 (value, (int) valueLength).trim();
        else if (field == "id")
            r.id = juce::String::fromUTF8 (value, (int) valueLength).trim().substring (0, maxIdChars);
        else if (field == "data")
        {
            // UTF-8 continuation bytes are not counted, so a two-byte letter counts as one
            // character.
            const int chars = (int) std::count_if (value, value + valueLength, [] (char c) { return ((unsigned char) c & 0xC0) != 0x80; });
            if (chars + r.dataChars <= maxDataChars)
            {
                // Several data lines of one event are joined with line feeds, as the server-sent
                // events format defines.
                if (! r.data.empty())
                    r.data.push_back ('\n'), ++r.dataChars;
                r.data.append (value, valueLength);
                r.dataChars += chars;
            }
            else
                r.dataTooLong = true;
        }
    }
    return true;
}

// Takes over the entry, numbers it and puts it in two lists: events for takeEvents and entries for
// the log.
void AiBuild::addEvent (juce::DynamicObject* entry, bool forceStore)
{
    juce::var e (entry);
    {
        const juce::ScopedLock guard (lock);
        // Numbered and added in one hold of the lock, so the order of the numbers is the order in
        // the lists.
        entry->setProperty ("seq", ++highestSeq);
        events.add (e);
        // The log gets a clone, so a change to the event handed out does not reach the log.
        entries.add (juce::var (entry->clone().get()));
    }
    int maxEntries = 0;
    {
        const juce::ScopedLock guard (lock);
        maxEntries = limits.maxEntries;
    }
    // The entry that passes the cap is still kept; the flag makes readStream stop after it.
    if (++eventCount > maxEntries)
        capped = true;
    // Called with the lock released. storeLog takes the store queue's mutex first and this lock
    // inside it, so the opposite order here could deadlock.
    storeLog (forceStore, -1);
}

// Turns the collected reply text into one log entry. It is called before other entries are added,
// so the log keeps the order of the stream. Text of nothing but whitespace leaves no entry.
void AiBuild::flushText()
{
    juce::String t;
    {
        const juce::ScopedLock guard (lock);
        t = pendingText.trim();
        pendingText.clear();
        pendingChars = 0;
    }
    if (t.isEmpty())
        return;
    auto* e = entryOf ("text");
    e->setProperty ("text", t);
    addEvent (e, false);
}

// The text so far goes in first, so the failure stands after it in the log. The store is forced so
// the store gap can't hold the failure back.
void AiBuild::failEvent (const juce::String& text, const juce::String& code, const juce::var& details)
{
    flushText();
    auto* e = entryOf ("failed");
    e->setProperty ("text", text);
    e->setProperty ("via", "orvek");
    if (code.isNotEmpty())
        e->setProperty ("code", code);
    if (JsonValues::isObject (details))
        AiEvents::creditFields (details, *e);
    failureGiven = true;
    addEvent (e, true);
}

// Tells whether an event is new and remembers its id in the same hold of the lock. With lastEvent
// at 7, id 7 is refused, 9 is accepted and remembered, and 8 is then refused.
bool AiBuild::isNewEventId (const juce::String& rawId)
{
    const auto id = rawId.trim();
    // Without a numeric id there is nothing to compare, so the event is taken as new.
    if (id.isEmpty() || ! id.containsOnly ("0123456789"))
        return true;
    // Nine digits fit an int; more could overflow it.
    const int k = id.substring (0, 9).getIntValue();
    const juce::ScopedLock guard (lock);
    if (k > 0 && k <= lastEvent)
        return false;
    if (k > lastEvent)
        lastEvent = k;
    return true;
}

// The way in for an event that is already split into its parts. As in readStream, the id is
// checked before the event is applied.
bool AiBuild::handleEvent (const juce::String& name, const juce::String& id, const juce::String& data)
{
    return isNewEventId (id) && applyEvent (name, OutsideJson::parse (data));
}

void AiBuild::addText (const juce::String& text)
{
    const auto chunk = AiEvents::cleanText (text, pendingFlushChars);
    const int chunkChars = chunk.length();
    juce::int64 cap = 0;
    {
        const juce::ScopedLock guard (lock);
        cap = limits.maxTextChars;
    }
    // The chunk that would pass the total is dropped whole, and the flag ends the reading.
    if ((textTotal += chunkChars) > cap)
    {
        capped = true;
        return;
    }
    int length = 0;
    {
        const juce::ScopedLock guard (lock);
        if (pendingText.isEmpty())
            pendingText.preallocateBytes ((size_t) pendingFlushChars * 2);  // appends then copy nothing
        pendingText << chunk;
        // A running count, because juce::String has to walk its whole text to find its length.
        length = (pendingChars += chunkChars);
    }
    // With 11990 characters waiting, a chunk of 20 makes 12010 and the text goes out as one entry.
    if (length >= pendingFlushChars)
        flushText();
    saveJobMeta (false);
}

// Applies one event and returns true just for "done", which ends the stream.
bool AiBuild::applyEvent (const juce::String& name, const juce::var& payload)
{
    if (payload.getDynamicObject() == nullptr && name != "gap")
        return false;

    if (name == "job")
    {
        const auto jobValue = idFromVar (payload.getProperty ("job", {}));
        const auto conversation = idFromVar (payload.getProperty ("conversation", {}));
        juce::File f;
        {
            const juce::ScopedLock guard (lock);
            // An unusable id leaves the job already known in place.
            if (jobValue.isNotEmpty())
                job = jobValue;
            f = folder;
        }
        if (conversation.isNotEmpty())
            juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) { m.setProperty ("aiConversation", conversation); return true; }));
        if (const auto p = idFromVar (payload.getProperty ("plugin", {})); p.isNotEmpty())
            juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
                // The plugin id is filled in once: a session of a kind other than "new", or one
                // that already has an id, keeps what it has.
                const auto kind = m.getProperty ("kind").toString();
                if ((kind.isNotEmpty() && kind != "new") || idFromVar (m.getProperty ("plugin")).isNotEmpty())
                    return false;
                m.setProperty ("plugin", p);
                return true;
            }));
        if (const auto keep = payload.getProperty ("keep", {}); JsonValues::isObject (keep))
        {
            auto* e = entryOf ("keep");
            e->setProperty ("text", juce::String());
            e->setProperty ("cost", clamped (keep.getProperty ("cost", {}), 0.0, 100000000.0));
            // Unlike the cost, this amount may be below zero.
            e->setProperty ("left", clamped (keep.getProperty ("left", {}), -100000000.0, 100000000.0));
            e->setProperty ("short", (bool) keep.getProperty ("short", false));
            addEvent (e, false);
        }
        saveJobMeta (true);
        return false;
    }
    if (name == "text")
    {
        addText (payload.getProperty ("text", {}).toString());
        return false;
    }
    if (name == "step")
    {
        flushText();
        const auto what = AiEvents::cleanText (payload.getProperty ("what", {}).toString(), 160).replace ("\n", " ").trim();
        const auto stageValue = payload.getProperty ("stage", {}).toString();
        // An unknown stage is treated as none, so the step is still shown.
        const auto stage = stageValue == "engine" || stageValue == "screen" ? stageValue : juce::String();
        bool same = false;
        {
            const juce::ScopedLock guard (lock);
            // Compared and replaced in one hold of the lock. The same text and stage twice in a
            // row give one entry; the same text in another stage gives a second.
            same = what == lastStepText && stage == lastStepStage;
            lastStepText = what;
            lastStepStage = stage;
        }
        if (what.isNotEmpty() && ! same)
        {
            auto* e = entryOf ("tool");
            e->setProperty ("text", what);
            if (stage.isNotEmpty())
                e->setProperty ("stage", stage);
            addEvent (e, false);
        }
        saveJobMeta (false);
        return false;
    }
    if (name == "cost")
    {
        flushText();
        auto* e = entryOf ("cost");
        e->setProperty ("text", juce::String());
        e->setProperty ("credits", clamped (payload.getProperty ("credits", {}), 0.0, 10000000.0));
        addEvent (e, false);
        return false;
    }
    if (name == "loaded")
    {
        flushText();
        {
            const juce::ScopedLock guard (lock);
            // Forgotten so that a step repeated after a new version is shown again.
            lastStepText.clear();
            lastStepStage.clear();
        }
        juce::String error;
        // A failed pull does not end the stream: the reason goes into the log as a tool entry, and
        // newVersionReady is not set.
        pullServerBuild (error, payload.getProperty ("draft", {}).toString());
        if (error.isEmpty())
            newVersionReady = true;
        else
        {
            auto* e = entryOf ("tool");
            e->setProperty ("text", "The new version could not be loaded here: " + AiEvents::cleanText (error, 160));
            addEvent (e, false);
        }
        saveJobMeta (true);
        return false;
    }
    if (name == "error")
    {
        // An error adds no entry of its own. Its code, message and amounts are kept until "done"
        // arrives and builds the one closing entry from them.
        auto* details = new juce::DynamicObject();
        AiEvents::creditFields (payload, *details);
        const juce::ScopedLock guard (lock);
        errorCode = AiEvents::safeId (payload.getProperty ("code", {}), 24);
        errorMessage = AiEvents::cleanText (payload.getProperty ("message", {}).toString(), 240).replace ("\n", " ").trim();
        errorDetails = juce::var (details);
        return false;
    }
    if (name == "done")
    {
        flushText();
        const auto outcome = AiEvents::safeId (payload.getProperty ("outcome", {}), 24);
        juce::String code, message;
        juce::var details;
        {
            const juce::ScopedLock guard (lock);
            code = errorCode;
            message = errorMessage;
            details = errorDetails;
        }
        // A remembered error code makes the end a failure whatever the outcome says. A cancelled
        // outcome still decides the text, so the entry reads "Stopped" even if a code is present.
        const bool failed = outcome == "refused" || outcome == "failed_provider" || outcome == "failed_ours" || outcome == "used" || code.isNotEmpty();
        const bool cancelled = outcome == "cancelled";
        auto* e = entryOf (failed || cancelled ? "failed" : "done");
        juce::String text;
        if (cancelled)
            text = "Stopped";
        else if (failed)
            text = message.isNotEmpty() ? message
                 : (outcome == "failed_ours" ? juce::String ("orvek AI stopped. Your work is saved.") : juce::String ("orvek AI could not finish this message"));
        e->setProperty ("text", text);
        e->setProperty ("via", "orvek");
        e->setProperty ("outcome", outcome);
        if (code.isNotEmpty())
        {
            e->setProperty ("code", code);
            if (auto* d = details.getDynamicObject())
                for (const auto& p : d->getProperties())
                    if (p.name.toString() != "credits")
                        e->setProperty (p.name, p.value);
        }
        e->setProperty ("credits", clamped (payload.getProperty ("credits", {}), 0.0, 10000000.0));
        // Set just when present: a missing value would come out of clamped as -10000000 and look
        // like a real balance.
        if (payload.hasProperty ("available"))
            e->setProperty ("available", clamped (payload.getProperty ("available", {}), -10000000.0, 100000000.0));
        // Needs a real boolean true; a number or the text "true" does not count.
        if (payload.getProperty ("full", {}).isBool() && (bool) payload.getProperty ("full", {}))
            e->setProperty ("full", true);
        // Forced, because no later event of this stream would carry the closing entry to disk if
        // the store gap skipped it.
        addEvent (e, true);
        return true;
    }
    // Unknown names end here without an entry, so a new kind of event does not stop the stream.
    return false;
}
