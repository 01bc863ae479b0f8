#pragma once

#include "LocalService/LocalService.h"
#include "LocalService/ReleaseRoutes.h"

#include <juce_core/juce_core.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/** Screen updates for the local service: bundles made from a folder of page files and signed with
    the key releases are signed with, the question "/api/ui" and the downloads "/ui-bundle/...zip".
    Tests may offer any zip bytes (hostile ones included) under any answer. Any thread. */
namespace LocalService
{
    class ScreenBundles
    {
    public:
        explicit ScreenBundles (const Releases& signingKey) : signer (signingKey) {}

        using Files = std::vector<std::pair<juce::String, juce::MemoryBlock>>;

        /** An exact zip of the entries (stored, in the order given). */
        static juce::MemoryBlock zipOf (const Files& entries);

        /** The signed bundle of the files: bundle.json {v, kind, ui, min_app, needs_bridge, files},
            bundle.sig, then the files in name order. */
        juce::MemoryBlock bundle (const juce::String& version, const Files& files, const juce::String& minApp = "0.1.0",
                                  int needsBridge = 1) const;

        /** The page files directly in the folder whose names a bundle may hold. */
        static Files pageFilesIn (const juce::File& folder);

        /** From now on "/api/ui" offers this zip as the version (url, sha256, size of the bytes). */
        void offer (const juce::String& version, const juce::MemoryBlock& zip);

        /** From now on "/api/ui" answers {"ui": ""}: no screen update. */
        void offerNone();

        /** A "revoke" statement that "/api/ui" carries from now on (empty: none). */
        void setRevocation (const juce::String& statement);

        /** Serves "/api/ui" and "/ui-bundle/<name>.zip". */
        void serveOn (Server& server);

        /** How many times a bundle was downloaded. */
        int downloads() const;

    private:
        const Releases& signer;
        mutable std::mutex lock;
        juce::String version, revoke;
        juce::MemoryBlock zip;
        std::string zipName;
        int downloadCount = 0;
    };
}
