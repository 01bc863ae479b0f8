#pragma once

#include "Foundation/FileUtil.h"
#include "Foundation/Net.h"
#include "Foundation/SignedStatements.h"

#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

/** Signed screen updates: the store in the app-data folder's "UI" (the record state.json, the revoked
    screen keys, one folder per installed version), the bundle format and its checks, the update
    check with its download and install, the choice of the screen for a window and the app update
    notice that travels in the same record.

    The folder is shared by every process of the user (the program and plug-ins in any number of
    hosts): writes hold a process-wide recursive mutex and then the folder's lock file. Any thread
    unless said otherwise; nothing throws.
*/
namespace UiBundles
{
    /** One trusted screen signing key. */
    struct TrustedKey
    {
        juce::String id;
        std::array<uint8_t, 32> publicKey {};
    };
    using KeyList = std::vector<TrustedKey>;

    /** The record kept in state.json. */
    struct State
    {
        juce::String highest, active, highestSha, pinnedUi;
        std::map<juce::String, juce::StringArray> bad;   // app version -> screen versions
        int64_t lastCheck = 0;
        juce::String latestApp, notes;
        std::map<juce::String, juce::String> ready;      // app version -> screen version
    };

    struct FileEntry
    {
        juce::String sha256;
        int64_t size = 0;
    };

    /** What a valid bundle.json says. */
    struct BundleInfo
    {
        juce::String ui, minApp, manifestSha, kid;
        int32_t needsBridge = 0;
        std::map<juce::String, FileEntry> files;
    };

    /** What a bundle is judged against. */
    struct Facts
    {
        juce::String appVersion, builtIn, highest, pinnedSha;
        int32_t bridge = 0;
        juce::StringArray badList;
    };

    constexpr int64_t maxZipBytes = 8388608, maxManifestBytes = 262144, maxSigBytes = 1024;
    constexpr int64_t maxFileBytes = 2097152, maxTotalBytes = 16777216;
    constexpr int maxFiles = 200;
    constexpr int bridgeVersion = 31;
    constexpr int lockWaitMs = 10000;

    //==============================================================================================
    // Versions, keys and the record

    juce::File folder();
    bool isVersion (const juce::String& text);
    bool versionLess (const juce::String& a, const juce::String& b);
    juce::String builtInVersion();
    juce::String appVersion();

    /** The build's list (the build setting) followed by the test build's own key; never read from
        anything a user can write at run time. */
    KeyList trustedKeys();
    KeyList parseKeyList (const juce::String& text);
    bool hasTrustedKeys();

    juce::StringArray revokedScreenKeys();
    bool isKeyRevoked (const juce::String& keyId);
    KeyList withoutRevoked (const KeyList& keys);

    State readState();
    /** Replaces state.json; false (the old file kept, the temporary one gone) when that fails. */
    [[nodiscard]] bool writeState (const State& state);

    /** The folder's lock, waiting up to 10 s; an empty holder when it could not be had, and then the
        caller writes nothing. */
    FileLock lockFolder();

    juce::String rolloutId();
    juce::String cleanNotes (const juce::String& text, int maximum);
    bool readSmallFile (const juce::File& file, int64_t maximum, juce::MemoryBlock& out);

    juce::String verifyBundle (const juce::MemoryBlock& manifest, const juce::String& signature, BundleInfo& out,
                               const KeyList& keys);
    juce::String checkFolder (const juce::File& versionFolder, BundleInfo& out, const KeyList& keys);
    bool isBundleFileName (const juce::String& name);

    Facts factsFrom (const State& state);
    juce::String refusalReason (const BundleInfo& info, const Facts& facts);

    void markBad (const juce::String& version);
    void noteReady (const juce::String& version);
    void deleteVersion (const juce::String& version);
    void removeUnused();

    void countOpen (const juce::String& version, int delta);
    juce::StringArray versionsInUse();

    /** Deletes a file, a link (never its target) or a folder with everything in it, following no link. */
    bool deleteWithoutFollowing (const juce::File& file);

    /** Replaces revoked.json with these ids; false when that fails. */
    [[nodiscard]] bool writeRevoked (const juce::StringArray& ids, int64_t now);

    /** The store's recursive mutex (the check and the choice hold it while they decide). */
    juce::CriticalSection& storeLock();

    //==============================================================================================
    // Check, download and install

    struct CheckOptions
    {
        bool allowLoopbackHttp = false;
        const KeyList* keys = nullptr;
        juce::String rolloutId;
        bool sendToken = false;
        std::atomic<bool>* busy = nullptr;
    };

    bool isCheckDue (bool asked);
    juce::String checkScreenUpdate (const juce::String& serviceBase, const juce::String& token, Net::CancelGroup* group,
                                    const CheckOptions& options);
    void fetchProtocol (const juce::String& serviceBase, Net::CancelGroup* group, const KeyList& keys);
    juce::String applyRevocation (const juce::String& statement, const KeyList* keys, const SignedStatements::KeyList* statementKeys);
    Net::Result download (const juce::String& url, const juce::String& extraHeaders, int64_t maximum,
                          bool allowLoopbackHttp, Net::CancelGroup* group, juce::String& error);
    juce::String installZip (const juce::MemoryBlock& zip, BundleInfo& out, const KeyList* keys, const Facts* facts,
                             const juce::String& expectedVersion);
    juce::String finishCheck (const juce::String& version, const juce::String& code, const juce::String& manifestSha,
                              bool forgetReady);
    int rolloutBucket (const juce::String& rolloutId);

    int acceptedCount();
    int noticeCount();
    int revocationCount();

    /** {"latest", "notes"} when the service announced an app version newer than this one, else void. */
    juce::var appUpdateNotice();

    //==============================================================================================
    // The screen of a window

    /** A screen update a window shows; counted as in use while it lives. */
    struct Selected
    {
        Selected (const juce::String& version, const juce::File& folder, bool fallback);
        ~Selected();
        Selected (const Selected&) = delete;
        Selected& operator= (const Selected&) = delete;

        /** 0: not a file of the update; 1: the bytes are in out; 2: listed but unreadable or changed. */
        int readFile (const juce::String& name, juce::MemoryBlock& out) const;

        const juce::String version;
        const juce::File folder;
        BundleInfo bundle;
        bool screenReady = false;
        const bool fallback;
    };

    bool safeMode();
    std::shared_ptr<Selected> chooseScreen (bool safe, const KeyList* keys = nullptr);
    std::shared_ptr<Selected> tryVersion (const juce::String& version, const State& record, const KeyList& keys,
                                          bool fallback);
}
