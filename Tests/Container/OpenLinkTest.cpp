/*
 * Checks how a link handed to the program is taken apart, judged and kept until it is picked up.
 * The parser receives its rule for acceptable addresses as a function: the first test passes a
 * plain prefix rule, a later one the real rule, which depends on the marketplace address in the
 * settings. That setting and the incoming slot are shared by the whole process, so a guard object
 * sets and clears the address, and the slot is emptied before anything is measured.
 */
#include "Container/OpenLink.h"
#include "Foundation/Settings.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
const juce::String base = "https://orvek.example";

// The slash ends the host name; without it, the base followed by ".evil" would pass as well.
bool ours (const juce::String& link) { return link.startsWith (base + "/"); }

// Escaping as a parameter value also turns ":" and "/" into percent codes, so the parser has to
// decode them before it can judge the address.
juce::String escaped (const juce::String& link) { return juce::URL::addEscapeChars (link, true); }

// Holds the marketplace address for one scope. The destructor also runs when an ASSERT leaves the
// test early, so the address does not leak into the next test; it writes an empty setting rather
// than the earlier value.
struct MarketBase
{
    explicit MarketBase (const juce::String& address) { writeSetting ("marketplace", address); }
    ~MarketBase() { writeSetting ("marketplace", ""); }
};
}

TEST (OpenLink, ParseGivesTheFirstFailingWord)
{
    const auto good = "orvek://open?link=" + escaped (base + "/p/abc");
    struct Case { juce::String text; const char* error; };
    // Many texts break several rules, and the expected word is the one for the rule checked first:
    // "link=x" is no marketplace link, yet the misspelt scheme is what gets reported. Length is
    // checked twice: 2040 letters make a text of 2058 characters, while 600 letters make a text of
    // 642 that passes the first check but holds a link of 624. Decoding happens once, so "%2541"
    // becomes "%41" and the remaining percent sign is refused.
    const Case cases[] = {
        { good, "" },
        { "ORVEK://open?link=" + escaped (base + "/p/abc"), "" },
        { "orvek://open/?link=" + escaped (base + "/p/abc"), "" },
        { "", "empty" },
        { "orvek://open?link=" + juce::String::repeatedString ("a", 2040), "too long" },
        { "orvek://open?link=a b", "characters" },
        { "orvek://open?link=\xc3\xa9", "characters" },
        { "orbek://open?link=x", "scheme" },
        { "orvek://OPEN?link=x", "shape" },
        { "orvek:open?link=x", "shape" },
        { good + "#x", "fragment" },
        { "orvek://open?", "no link" },
        { good + "&b=1", "more than one parameter" },
        { good + ";b=1", "more than one parameter" },
        { "orvek://open?url=x", "unknown parameter" },
        { "orvek://open?link=https%20x", "bad escape" },
        { "orvek://open?link=https%0a", "bad escape" },
        { "orvek://open?link=abc%4", "bad escape" },
        { "orvek://open?link=%zz", "bad escape" },
        { "orvek://open?link=", "no link" },
        { "orvek://open?link=" + base + "/p/" + juce::String::repeatedString ("a", 600), "link too long" },
        { "orvek://open?link=https://user%40orvek.example/p/a", "link character" },
        { "orvek://open?link=https://orvek.example/p/%2541", "link character" },
        { "orvek://open?link=" + base + "/p/a%5c", "link character" },
        { "orvek://open?link=ftp://orvek.example/p/a", "link scheme" },
        { "orvek://open?link=HTTPS://orvek.example/p/a", "link scheme" },
        { "orvek://open?link=https://orvek.example//p/a", "empty segment" },
        { "orvek://open?link=https://orvek.example/p/../l/a", "dot segment" },
        { "orvek://open?link=https://orvek.example/p/.", "dot segment" },
        { "orvek://open?link=https://other.example/p/a", "not our marketplace" },
    };
    for (const auto& c : cases)
    {
        const OpenLink parsed (c.text, ours);
        EXPECT_EQ (parsed.error, c.error) << c.text;
        // ok and error must agree, and a refused text leaves link empty, so a caller that reads
        // link alone has nothing to open.
        EXPECT_EQ (parsed.ok, juce::String (c.error).isEmpty()) << c.text;
        if (parsed.ok)
            EXPECT_EQ (parsed.link, base + "/p/abc");
        else
            EXPECT_EQ (parsed.link, "");
    }
}

TEST (OpenLink, MarketplaceLinksAndTheirParts)
{
    MarketBase market (base);
    struct Case { juce::String address; bool ours; const char* plugin; };
    // Whether a link is ours and whether it names a plug-in are separate answers: an id of 41
    // letters or one with a dot still belongs to the marketplace but gives an empty id. Scheme and
    // host must match as a whole, so the base host with ".evil" added fails.
    const Case cases[] = {
        { base + "/p/abc", true, "" },
        { base + "/l/tone-filter", true, "tone-filter" },
        { base + "/l/tone-filter?x=1", true, "tone-filter" },
        { base + "/p/", false, "" },
        { base + "/p/abc/", false, "" },
        { base + "/p//abc", false, "" },
        { base + "/p/./abc", false, "" },
        { base + "/p/a%2e", false, "" },
        { base + "/p/a\\b", false, "" },
        { base + "/x/abc", false, "" },
        { "https://orvek.example.evil/p/abc", false, "" },
        { "http://orvek.example/p/abc", false, "" },
        { base + "/l/" + juce::String::repeatedString ("a", 41), true, "" },
        { base + "/l/a.b", true, "" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (isOurMarketplaceLink (c.address), c.ours) << c.address;
        EXPECT_EQ (pluginIdOfLink (c.address), c.plugin) << c.address;
    }

    const OpenLink accepted ("orvek://open?link=" + escaped (base + "/p/tone-filter"), isOurMarketplaceLink);
    EXPECT_TRUE (accepted.ok) << accepted.error;

    const juce::String sha = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdb8b12";
    // The file extension may be in capitals and is cut off together with the query, but the hash
    // itself must be in lower case. A path without a hash gives an empty string.
    EXPECT_EQ (shaFromLink (juce::URL (base + "/p/" + sha)), sha);
    EXPECT_EQ (shaFromLink (juce::URL (base + "/p/" + sha + ".ORVEK?x=1")), sha);
    EXPECT_EQ (shaFromLink (juce::URL (base + "/p/" + sha.toUpperCase())), "");
    EXPECT_EQ (shaFromLink (juce::URL (base + "/l/tone")), "");
}

TEST (OpenLink, PlainHttpBaseAcceptsOnlyLoopback)
{
    {
        MarketBase market ("http://orvek.example");
        // The link matches the configured base exactly, so the refusal can only come from plain
        // http on a host that is not loopback.
        EXPECT_FALSE (isOurMarketplaceLink ("http://orvek.example/p/abc"));
    }
    MarketBase market ("http://127.0.0.1:4567");
    EXPECT_TRUE (isOurMarketplaceLink ("http://127.0.0.1:4567/p/abc"));
}

TEST (OpenLink, IncomingSlotKeepsTheLastAcceptedLink)
{
    MarketBase market (base);
    // Takes out whatever an earlier test left in the slot. The counter has no reset here, so the
    // checks compare it with its value at this point.
    juce::ignoreUnused (OpenLink::takeIncoming());
    const auto before = OpenLink::incomingCount();
    auto open = [] (const juce::String& link) { return "orvek://open?link=" + escaped (link); };

    OpenLink::receive (open (base + "/p/first"));
    OpenLink::receive (open (base + "/p/second"));
    OpenLink::receive ("orvek://open?link=https://other.example/p/x");
    // The refused third link is counted too, but it neither replaces the waiting second link nor
    // sets refused on it.
    EXPECT_EQ (OpenLink::incomingCount(), before + 3);
    auto taken = OpenLink::takeIncoming();
    EXPECT_EQ (taken.link, base + "/p/second");
    EXPECT_FALSE (taken.refused);

    taken = OpenLink::takeIncoming();
    EXPECT_EQ (taken.link, "");
    EXPECT_FALSE (taken.refused);

    // With no accepted link waiting, the refusal itself is what the slot reports, and it is
    // reported once: the next take finds it cleared.
    OpenLink::receive ("orvek://nope");
    taken = OpenLink::takeIncoming();
    EXPECT_EQ (taken.link, "");
    EXPECT_TRUE (taken.refused);
    EXPECT_FALSE (OpenLink::takeIncoming().refused);
}
