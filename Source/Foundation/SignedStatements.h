#pragma once

#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <vector>

/** Short statements the service signs with Ed25519: that a package file is a release of a
    marketplace plug-in (release statement), and that screen-bundle keys must no longer be trusted
    (screen-key revocation).

    A statement is "<payload>.<signature>", both strict URL-safe base64 without padding; the
    signature covers the kind's signing context with its zero byte, then the payload. Checks answer
    an empty text when the statement holds, else a short code: "bad_statement", "bad_sig",
    "kid_revoked", "bad_kid", "statement_too_new", "release_mismatch", "wrong_plugin" (and "missing",
    "no_plugin" from checkReleaseSignature). Nothing is logged and nothing throws. Any thread.
*/
namespace SignedStatements
{
    /** One trusted signing key. */
    struct Key
    {
        juce::String id;                  // 1 to 16 of a-z 0-9 _ -
        std::array<uint8_t, 32> publicKey {};
    };

    using KeyList = std::vector<Key>;

    /** What a good release statement says. */
    struct Release
    {
        juce::String keyId;
        juce::String pluginId;
        juce::String release;   // the package file's SHA-256, lowercase hex
        int64_t issuedAt = 0;
    };

    /** Keys from the list form "id:key,id:key" (key in strict base64url, 32 bytes); entries that do
        not fit are skipped without a word. */
    KeyList parseKeyList (const juce::String& text);

    /** The process-wide trusted keys: the build setting's list, unless replaced with useTrustedKeys. */
    KeyList trustedKeys();

    /** Replaces the process-wide trusted keys with the list form given (tests install their own keys
        this way; no outside input reaches it). */
    void useTrustedKeys (const juce::String& listText);

    /** Checks a release statement against the expected release (sha) and, when not empty, the
        expected plug-in id. keys null: the trusted keys. out is filled once the payload parsed. */
    juce::String checkReleaseStatement (const juce::String& statement, const juce::String& expectedRelease,
                                        const juce::String& expectedPluginId, const juce::StringArray& revokedIds,
                                        Release& out, const KeyList* keys = nullptr);

    /** Checks a screen-key revocation; on success out holds the revoked screen-bundle key ids
        (emptied at the start of every check). keys null: the trusted keys. */
    juce::String checkScreenKeyRevocation (const juce::String& statement, const juce::StringArray& revokedIds,
                                           juce::StringArray& out, const KeyList* keys = nullptr);

    /** What came with a downloaded package. */
    struct Download
    {
        juce::String statement;        // the release statement; empty when none came
        juce::String declaredPlugin;   // the plug-in id the download declares
        juce::String askedPlugin;      // the plug-in id that was asked for; empty when none
        juce::StringArray revokedIds;  // revoked signing-key ids (the package store's revokedKeyIds)
    };
}

/** The verdict on a downloaded package's release statement: empty when it holds (pluginId then names
    the statement's plug-in), else an error code, "missing" and "no_plugin" included. */
juce::String checkReleaseSignature (const SignedStatements::Download& download, const juce::String& packageSha,
                                    juce::String& pluginId);
