/*
 * Passes a page's API calls on to the service with the account's key, provided they match fixed
 * methods, paths and body shapes. A call goes through the path test, the body test and the sign-in
 * test in that order, and the first that fails answers at once. An accepted call runs on a private
 * one-thread pool, and its result is put into a common answer shape on the message thread.
 */
#include "Account/ServiceRelay.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace
{
const char* const lowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
const char* const idChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// Counted in UTF-8 bytes, so text beyond ASCII reaches the limit with fewer characters.
constexpr int maxBodyBytes = 8192;
// This is 2^53 - 1. Up to here a double holds every whole number exactly; a larger id could have
// been rounded.
constexpr double maxWholeId = 9007199254740991.0;

bool isWord (const juce::String& text, int minLength, int maxLength, const char* chars)
{
    // The lower bound matters, since containsOnly is true for an empty text.
    return text.length() >= minLength && text.length() <= maxLength && text.containsOnly (chars);
}

bool isDigits (const juce::String& text, int minLength, int maxLength) { return isWord (text, minLength, maxLength, "0123456789"); }

/** "r_" and 20 characters of a-z and 0-9. */
bool isRefId (const juce::String& text) { return text.length() == 22 && text.startsWith ("r_") && text.substring (2).containsOnly (lowerDigits); }

/** The rest of the path after the prefix, or nothing when it does not start with it. */
bool after (const juce::String& path, const juce::String& prefix, juce::String& rest)
{
    if (! path.startsWith (prefix))
        return false;
    // Written last and only on a match. Callers pass the same string as path and rest, and try a
    // second prefix after the first has failed.
    rest = path.substring (prefix.length());
    return true;
}

// A PUT carries either a view or a name with an optional draft: "name=a.png&draft=abc123" is split
// into "a.png" and "abc123", and both are tested. GET and DELETE name one reference in the path.
bool isAllowedRefsRequest (const juce::String& method, const juce::String& path)
{
    juce::String rest;
    if (method == "PUT" && after (path, "/api/refs?", rest))
    {
        if (after (rest, "view=", rest))
            return isRefId (rest);
        if (! after (rest, "name=", rest))
            return false;
        const auto name = rest.upToFirstOccurrenceOf ("&", false, false);
        if (! isWord (name, 1, 80, "abcdefghijklmnopqrstuvwxyz0123456789._-"))
            return false;
        if (! rest.contains ("&"))
            return true;
        // A second ampersand stays in the draft text and fails there, so no further parameter gets
        // through.
        return after (rest.fromFirstOccurrenceOf ("&", false, false), "draft=", rest) && isWord (rest, 6, 40, lowerDigits);
    }
    if (! after (path, "/api/refs/", rest))
        return false;
    // The five characters dropped are "/view", which leaves the bare id to test.
    if (rest.endsWith ("/view"))
        return method == "GET" && isRefId (rest.dropLastCharacters (5));
    return (method == "GET" || method == "DELETE") && isRefId (rest);
}

// Splits the path into id, tail and query, then looks up the tail with its methods. "abc/star?x=1"
// gives "abc", "/star" and "x=1", and is refused because a star takes no query. An unknown tail is
// refused too.
bool isAllowedPluginRequest (const juce::String& method, const juce::String& path)
{
    juce::String rest;
    // Tested on the whole path before the split, so a ".." cannot lead the request to another
    // path.
    if (! after (path, "/api/plugins/", rest) || path.length() >= 200 || path.contains ("..") || path.contains ("//")
        || path.containsAnyOf ("#\\ \t\r\n"))
        return false;
    // Must be taken before the query is cut off rest below.
    const auto query = rest.fromFirstOccurrenceOf ("?", false, false);
    const bool hasQuery = rest.contains ("?");
    rest = rest.upToFirstOccurrenceOf ("?", false, false);
    const auto id = rest.upToFirstOccurrenceOf ("/", false, false);
    const auto tail = rest.substring (id.length());
    if (! isWord (id, 1, 40, idChars) || (hasQuery && ! query.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789=&%._+-@")))
        return false;

    const auto is = [&method] (std::initializer_list<const char*> methods) {
        for (const auto* m : methods)
            if (method == m)
                return true;
        return false;
    };
    if (tail.isEmpty())
        return is ({ "PATCH" }) && ! hasQuery;
    if (tail == "/invites")
        return is ({ "GET", "POST", "DELETE" });
    if (tail == "/submission")
        return is ({ "GET", "POST", "DELETE" }) && ! hasQuery;
    if (tail == "/submission/resubmit")
        return is ({ "POST" }) && ! hasQuery;
    if (tail == "/conversation")
    {
        if (method == "DELETE")
            return ! hasQuery;
        juce::String value;
        // One parameter at most: its value may hold digits and dots alone, so an ampersand with a
        // second parameter fails.
        return method == "GET"
               && (! hasQuery || ((after (query, "since=", value) || after (query, "before=", value)) && value.containsOnly ("0123456789.")));
    }
    if (tail == "/star")
        return is ({ "PUT", "DELETE" }) && ! hasQuery;
    if (tail == "/seen")
        return is ({ "POST" }) && ! hasQuery;
    return false;
}

/** An integer, or a double without a fraction, within [low, high]. */
bool isWhole (const juce::var& v, double low, double high)
{
    // A bool is refused here, although it would convert to 0 or 1.
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return false;
    const double d = (double) v;
    return std::isfinite (d) && d == std::floor (d) && d >= low && d <= high;
}

bool isSoundId (const juce::var& v) { return v.isString() && isWord (v.toString(), 1, 24, "abcdefghijklmnopqrstuvwxyz0123456789-"); }

// Gives null for anything but an object. The pointer reaches into the var's own object, so it must
// not be kept longer than that object lives.
const juce::NamedValueSet* membersOf (const juce::var& v)
{
    auto* object = v.getDynamicObject();
    return object != nullptr && ! v.isArray() ? &object->getProperties() : nullptr;
}

// One unknown member refuses the whole patch. Title and demo are tested by value; visibility,
// remix and tags are matched by name.
bool isPatchBody (const juce::var& json)
{
    const auto* members = membersOf (json);
    if (members == nullptr)
        return false;
    for (const auto& member : *members)
    {
        const auto name = member.name.toString();
        if (name == "title")
        {
            const auto& title = member.value;
            // Blank text is judged after trimming, but the limit of 60 characters counts outer
            // spaces too. A title must be the body's one member.
            if (! title.isString() || title.toString().trim().isEmpty() || title.toString().length() > 60 || members->size() != 1)
                return false;
        }
        else if (name == "demo")
        {
            // A demo without a value is accepted; the tests below are for a demo object.
            if (member.value.isVoid())
                continue;
            const auto* demo = membersOf (member.value);
            const auto* sounds = member.value.getProperty ("sounds", {}).getArray();
            // A size of 2 with a valid first and a sounds array leaves no room for another member.
            // The null test on demo must come before its size is read.
            if (demo == nullptr || demo->size() != 2 || ! isSoundId (member.value.getProperty ("first", {})) || sounds == nullptr
                || sounds->isEmpty() || sounds->size() > 16)
                return false;
            for (const auto& sound : *sounds)
                if (! isSoundId (sound))
                    return false;
        }
        else if (name != "visibility" && name != "remix" && name != "tags")
            return false;
    }
    return true;
}

/** An object with exactly one member of that name. */
bool hasOnly (const juce::var& json, const char* name)
{
    const auto* members = membersOf (json);
    return members != nullptr && members->size() == 1 && members->contains (name);
}

// Takes either "all" with the value true, or "ids" with 1 to 200 whole numbers from 1 up. Since
// hasOnly wants a single member, the two cannot be combined.
bool isClearBody (const juce::var& json)
{
    if (hasOnly (json, "all"))
        return json.getProperty ("all", {}).isBool() && (bool) json.getProperty ("all", {});
    if (! hasOnly (json, "ids"))
        return false;
    const auto* ids = json.getProperty ("ids", {}).getArray();
    if (ids == nullptr || ids->isEmpty() || ids->size() > 200)
        return false;
    for (const auto& id : *ids)
        if (! isWhole (id, 1, maxWholeId))
            return false;
    return true;
}

bool isQuickBuyBody (const juce::var& json)
{
    const auto* members = membersOf (json);
    if (members == nullptr)
        return false;
    // Counts the required members, item and sheet; expect and consent are optional. Item, sheet
    // and expect give 2 and pass, while item and expect give 1 and fail.
    int others = 0;
    for (const auto& member : *members)
    {
        const auto name = member.name.toString();
        const auto& v = member.value;
        if (name == "expect")
        {
            if (! isWhole (v, 0, 10000000))
                return false;
        }
        else if (name == "consent")
        {
            if (! v.isString() || ! isWord (v.toString(), 1, 32, "0123456789-."))
                return false;
        }
        else if (name == "item")
        {
            const auto item = v.toString();
            if (! v.isString() || ! (item == "ai_small" || item == "ai_medium" || item == "ai_large" || item == "ai_xl"))
                return false;
            ++others;
        }
        else if (name == "sheet")
        {
            if (! v.isString() || ! isWord (v.toString(), 16, 64, idChars))
                return false;
            ++others;
        }
        else
            return false;
    }
    return others == 2;
}

/** The window's own signed-in test: a completed sign-in of the resident account, never a pending one. */
bool isSignedIn (const Account::Auth& auth) { return auth.token.isNotEmpty() && ! auth.pending && Account::hasAccount(); }
}

//==================================================================================================
/** The relay's own one-thread pool, cancel group and lifetime token. */
class ServiceRelay::Pool : public ServiceHost
{
public:
    Pool() = default;

    ~Pool() override
    {
        // Cancelled first so that a running request can end early; the next line then waits up to
        // 3000 ms for the thread.
        group.cancelAll();
        threads.removeAllJobs (true, 3000);
    }

    void serverRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                        const juce::MemoryBlock& body, const juce::String& contentType, const juce::String& extraHeaders,
                        int timeoutMs, juce::int64 replyCap, Completion completion) override
    {
        const auto headers = serviceRequestHeaders (address, token, ! body.isEmpty(), contentType, extraHeaders);
        runOnPool (serviceRequestJob (method, address, headers, body, timeoutMs, replyCap, std::move (completion)));
    }

    void runOnPool (PoolJob job) override
    {
        // The job uses this object's cancel group on the pool thread. The weak reference travels
        // along for the test on the message thread.
        threads.addJob ([this, alive = juce::WeakReference<Pool> (this), job = std::move (job)] {
            auto then = job (group);
            // Whether the pool still exists is tested when the message runs, not when it is
            // posted, since it may be destroyed in between. The continuation is then dropped.
            juce::MessageManager::callAsync ([alive, then = std::move (then)] {
                if (alive.get() != nullptr && then)
                    then();
            });
        });
    }

private:
    // Declared before the threads and so destroyed after them, because running jobs use it.
    Net::CancelGroup group;
    // One thread runs the calls one after another, so a slow one holds up those behind it.
    juce::ThreadPool threads { 1 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Pool)
};

ServiceRelay::ServiceRelay() : pool (std::make_unique<Pool>()) {}

// Defined here because unique_ptr needs the complete Pool to delete it.
ServiceRelay::~ServiceRelay() = default;

bool ServiceRelay::isAllowedApiRequest (const juce::String& method, const juce::String& path)
{
    // The whole text must match, so these paths take no query.
    static const std::map<juce::String, juce::String> exact {
        { "/api/billing", "GET" },       { "/api/ai/balance", "GET" },          { "/api/billing/quick", "POST" },
        { "/api/invites", "GET" },       { "/api/connector/status", "GET" },    { "/api/notifications/clear", "POST" },
        { "/api/ai/continue", "POST" },
    };
    // A listed path is decided here by its method and does not go on to the patterns below.
    if (const auto it = exact.find (path); it != exact.end())
        return it->second == method;

    juce::String rest;
    if (after (path, "/api/invites/", rest))
        return method == "POST" && isWord (rest, 6, 20, lowerDigits);
    if (after (path, "/api/ai/activity?draft=", rest))
        return method == "GET" && isWord (rest, 6, 20, lowerDigits);
    if (after (path, "/api/ai/transcript?draft=", rest))
    {
        // Without a "before" part the whole rest is the draft. Any other parameter stays in it and
        // fails on its ampersand: "abc123&before=42" passes and "abc123&x=1" does not.
        const auto draft = rest.upToFirstOccurrenceOf ("&before=", false, false);
        const bool hasBefore = rest.contains ("&before=");
        return method == "GET" && isWord (draft, 6, 20, lowerDigits)
               && (! hasBefore || isDigits (rest.fromFirstOccurrenceOf ("&before=", false, false), 1, 15));
    }
    // The seven characters dropped are "/cancel". A job id may hold no slash, so no further path
    // part fits in between.
    if (after (path, "/api/ai/jobs/", rest))
        return method == "POST" && rest.endsWith ("/cancel") && isWord (rest.dropLastCharacters (7), 6, 40, idChars);
    if (path.startsWith ("/api/refs"))
        return isAllowedRefsRequest (method, path);
    // Whatever is left must be a plug-in path, and that test refuses what it does not know.
    return isAllowedPluginRequest (method, path);
}

// Expects a method and path that isAllowedApiRequest has accepted. The first rule that fits
// decides, so the order of the tests counts.
bool ServiceRelay::isAllowedApiBody (const juce::String& method, const juce::String& path, const juce::String& body)
{
    // Comes first so that an oversized body is not parsed.
    if ((int) body.getNumBytesAsUTF8() > maxBodyBytes)
        return false;
    const auto trimmed = body.trim();
    // A function rather than a value, so paths whose rule looks at the text alone skip the parse.
    const auto parsed = [&body] { return OutsideJson::parse (body); };

    // A PUT on references passes the path test and is stopped here.
    if (path.startsWith ("/api/refs"))
        return method != "PUT" && body.isEmpty();  // attachments go up through their own commands
    // Among the accepted paths, PATCH occurs on a plug-in's own path alone, so the method is
    // enough to choose the rule.
    if (method == "PATCH")
        return isPatchBody (parsed());
    const auto plain = path.upToFirstOccurrenceOf ("?", false, false);
    if (plain.endsWith ("/star") || plain.endsWith ("/seen"))
        return trimmed.isEmpty();
    if (path.startsWith ("/api/ai/activity") || path.startsWith ("/api/ai/transcript") || path == "/api/connector/status")
        return trimmed.isEmpty();
    // Compared as text, so an empty body is refused, and so is a pair of braces with a space
    // between them.
    if (path.startsWith ("/api/ai/jobs/"))
        return trimmed == "{}";
    if (path == "/api/ai/continue")
    {
        const auto json = parsed();
        const auto draft = json.getProperty ("draft", {});
        return hasOnly (json, "draft") && draft.isString() && isWord (draft.toString(), 6, 20, lowerDigits);
    }
    if (path == "/api/notifications/clear")
        return isClearBody (parsed());
    if (path.startsWith ("/api/invites/"))
    {
        const auto json = parsed();
        const auto action = json.getProperty ("action", {});
        return hasOnly (json, "action") && action.isString() && (action.toString() == "accept" || action.toString() == "decline");
    }
    if (path == "/api/billing/quick")
        return isQuickBuyBody (parsed());
    // Paths without a rule above are held to the size limit alone. A new path that needs more must
    // get its test before this line.
    return true;
}

// Gives the page one shape for success and failure. The service's own error wins; without it, a
// 403 becomes "It was not accepted (403)" and a negative status "could not connect".
juce::var ServiceRelay::siteApiAnswer (const Net::Result& result)
{
    const int s = result.status;
    const auto data = s > 0 ? OutsideJson::parse (result.body) : juce::var();
    const bool ok = s >= 200 && s <= 299;
    auto answer = jsonObject ({ { "ok", ok }, { "status", s }, { "data", data } });
    // A success carries an error text only when the service gave one.
    if (const auto own = data.getProperty ("error", {}); ! own.isVoid())
        answer.getDynamicObject()->setProperty ("error", own);
    else if (! ok)
        answer.getDynamicObject()->setProperty ("error", s < 0 ? juce::String ("could not connect")
                                                               : "It was not accepted (" + juce::String (s) + ")");
    return answer;
}

void ServiceRelay::dispatchApiRequest (const juce::String& method, const juce::String& path, const juce::String& body,
                                       ServiceHost::Reply reply)
{
    // Holds reply by reference, so it must not be called once reply has been moved into the
    // request below.
    const auto refuse = [&reply] (const char* error) {
        if (reply)
            reply (jsonObject ({ { "ok", false }, { "error", error } }));
    };
    // Tested before the account is read, so a call that is not allowed gets the same answer signed
    // in or out.
    if (! isAllowedApiRequest (method, path) || ! isAllowedApiBody (method, path, body))
        return refuse ("not allowed");
    const auto auth = Account::readAuth();
    if (! isSignedIn (auth))
        return refuse ("sign in first");

    // An accepted path begins with "/api/" and is put behind the service base. The limit of 200000
    // ms is also how long one call may occupy the pool's single thread.
    pool->serverRequest (method, marketplaceBase() + path, auth.token, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()),
                         "application/json", {}, 200000, 262144, [reply = std::move (reply)] (const Net::Result& result) {
                             if (reply)
                                 reply (siteApiAnswer (result));
                         });
}
