#pragma once

#include "Foundation/Net.h"
#include "Foundation/SignedStatements.h"

#include <juce_core/juce_core.h>
#include <functional>

/** Downloads from marketplace links: the types and checks of LinkInstalls. */
namespace LinkDownload
{
    /** The answer of one download: ok, the plug-in's name, or the error text. */
    using Reply = std::function<void (bool ok, const juce::String& name, const juce::String& error)>;

    /** The page's one-shot answer. */
    using PageReply = std::function<void (juce::var)>;

    /** The largest reply a download keeps (25 MiB, the package reader's limit). */
    inline constexpr juce::int64 maxBytes = 26214400;
    inline constexpr int timeoutMs = 8000;
    inline constexpr juce::uint32 recentMs = 120000;

    /** A download the page previewed, kept for an install of the same link. */
    struct Recent
    {
        juce::String link, edit, lookupCode;
        juce::MemoryBlock bytes;
        bool signedIn = false;
        juce::uint32 time = 0;
        SignedStatements::Download record;
    };

    /** What is known of a link before it is fetched. */
    struct Request
    {
        juce::String link, expectedSha, lookupCode, token;
        bool signedIn = false;
    };

    /** Expected sha, token (only the signed-in account's, only under an acceptable base), signed-in
        flag and lookup code of a link. */
    Request describe (const juce::String& link, const juce::String& token);

    /** The release statement an answer carries for the link. */
    SignedStatements::Download recordOf (const Net::Result& result, const juce::String& link);

    /** Checks the release statement for the sha; logs and answers false when it does not hold. */
    bool releaseHolds (const SignedStatements::Download& record, const juce::String& sha, juce::String& plugin);

    /** Records a release's origin, its verified plug-in id and, when signed in, the service's edit answer. */
    void recordReleaseFacts (const juce::String& sha, const juce::String& origin, const juce::String& verifiedPlugin,
                             bool signedIn, const juce::String& lookupCode, const juce::String& edit);
}
