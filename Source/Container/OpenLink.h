#pragma once

#include <juce_core/juce_core.h>
#include <functional>

/** The program's open link "orvek://open?link=<marketplace link>" and the marketplace links it carries.

    A parse checks the open link and the decoded marketplace link strictly (printable ASCII, one
    parameter, no path tricks, only links of our marketplace). An accepted link waits in one
    process-wide incoming slot until the page takes it; only the last accepted link is kept. */
class OpenLink
{
public:
    /** Parses the open link t; isOurLink tells whether the decoded link belongs to the marketplace. */
    OpenLink (const juce::String& t, const std::function<bool (const juce::String&)>& isOurLink);

    bool ok = false;
    juce::String link;    // the marketplace link, empty unless ok
    juce::String error;   // a word for diagnostics, empty when ok

    /** Takes one command-line token beginning with "orvek:": an accepted link replaces the waiting
        one; a refused one is logged and only noted. Counts every link received. */
    static void receive (const juce::String& text);

    struct Incoming
    {
        juce::String link;
        bool refused = false;   // the last link was refused and none waits
    };

    /** The waiting link (and whether a refusal came since), emptying the slot. */
    static Incoming takeIncoming();

    /** How many links were received since start, accepted or not. Any thread. */
    static int32_t incomingCount();
};

/** Whether the address is a release ("/p/...") or plug-in ("/l/...") link under the marketplace base,
    which must be https or loopback. */
bool isOurMarketplaceLink (const juce::String& address);

/** The plug-in id of a "/l/" marketplace link (1 to 40 of A-Z a-z 0-9 _ -), else empty. */
juce::String pluginIdOfLink (const juce::String& address);

/** The package sha a link names by its last path part (optionally ending ".orvek"), else empty. */
juce::String shaFromLink (const juce::URL& url);

/** Decodes %XX escapes of printable ASCII (33..126); false for anything else. */
bool percentDecode (const juce::String& text, juce::String& decoded);
