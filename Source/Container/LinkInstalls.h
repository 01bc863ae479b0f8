#pragma once

#include "Container/LinkDownload.h"
#include "Foundation/ServiceHost.h"
#include "Packages/Package.h"

#include <atomic>
#include <memory>

/** Plug-in links turned into plug-ins for one container: downloads on the container's pool, the
    checks of what arrives (size, hash against the link, the signed release statement), installs into
    a slot or into the library, previews and look-ups. Reaches the container only through Slots.
    Message thread, except isDownloading. */
class LinkInstalls
{
public:
    /** A package loaded into a slot, or why it did not load. */
    struct Installed
    {
        std::shared_ptr<const Package> package;
        juce::String reason;
    };

    /** What link installs need of the container. */
    class Slots
    {
    public:
        virtual ~Slots() = default;
        /** The number of the slot a load aims at now. */
        virtual int activeSlotNumber() const = 0;
        /** Loads a package into the slot with that number, or the current slot when that one is gone. */
        virtual Installed installPackage (int slotNumber, const juce::MemoryBlock& bytes) = 0;
        /** Whether an instrument may go into the library from here: the instrument build or the program. */
        virtual bool keepsInstruments() const = 0;
        /** The status line the page shows. */
        virtual void setErrorText (const juce::String& text) = 0;
        virtual void setInfoText (const juce::String& text) = 0;
        /** The library gained a package: slots missing their plug-in try again. */
        virtual bool reloadMissing() = 0;
        /** Tells the container's listeners (the windows) of a change. */
        virtual void tellChange() = 0;
        /** Runs the job on the container's pool; what it returns runs on the message thread while the
            container lives. */
        virtual void runOnPool (ServiceHost::PoolJob job) = 0;
    };

    explicit LinkInstalls (Slots& slots) : container (slots) {}

    /** Downloads a marketplace link on the pool; installs it into the active slot, or (install false)
        only keeps it in the library. Answers through reply exactly once while the container lives. */
    void loadFromLink (const juce::String& link, const juce::String& token, bool install, const juce::String& origin,
                       LinkDownload::Reply reply);

    /** Installs the download the page previewed for this link within the last 120 s; false when there
        is none (the caller then downloads). */
    bool installRecentDownload (const juce::String& link, LinkDownload::Reply reply);

    /** Asks the service what a pasted link points to; answers {ok, status, ...} exactly once. */
    void resolveLink (const juce::String& link, LinkDownload::PageReply reply, bool askFirst);

    /** Whether a download from a link runs. Any thread. */
    bool isDownloading() const noexcept { return busy.load(); }

private:
    /** What a finished download brought, and what was known of its link. */
    struct Arrival
    {
        juce::MemoryBlock bytes;
        juce::String error, expectedSha, link, edit, lookupCode;
        bool install = false, signedIn = false;
        SignedStatements::Download record;
    };

    /** One GET on the container's pool; then runs on the message thread while the container lives. */
    void fetch (const juce::String& address, const juce::String& headers, juce::int64 cap, int redirects,
                std::function<void (const Net::Result&)> then);
    /** Checks a finished download (size, hash, release statement) and installs or keeps it. */
    void installDownloaded (const Arrival& arrival);
    /** Shows the text as the status error and answers the pending reply with it. */
    void failDownload (const juce::String& text);
    /** Looks a link up by downloading it; the download is kept for a following install. */
    void lookupByDownload (const LinkDownload::Request& request, LinkDownload::PageReply reply);
    /** The answer of a preview download (see lookupByDownload). */
    void handlePreviewDownload (const Net::Result& result, const LinkDownload::Request& request,
                                const LinkDownload::PageReply& reply);

    Slots& container;
    std::atomic<bool> busy { false };
    LinkDownload::Reply pending;
    juce::String origin;
    int targetSlotNumber = 0;
    LinkDownload::Recent recent;
};
