#pragma once

#include "Platform/SystemRandom.h"

#include <juce_core/juce_core.h>
#include <cstddef>
#include <cstdint>
#include <vector>

/** Hashes, signature checks, strict base64 and random bytes over libsodium.

    Every function may be called from any thread and none throws. Each first makes sure the
    library's one-time initialisation has run; only verifyEd25519 refuses to work when that
    initialisation failed.
*/
namespace Crypto
{
    /** Size of a SHA-256 digest in bytes. */
    constexpr size_t sha256Bytes = 32;
    /** Size of an Ed25519 public key in bytes. */
    constexpr size_t publicKeyBytes = 32;
    /** Size of a detached Ed25519 signature in bytes. */
    constexpr size_t signatureBytes = 64;

    /** Runs the library's initialisation once per process; true when the library is usable.
        Later calls answer the stored outcome. */
    bool init();

    /** Fills the buffer with bytes from the library's random source. */
    void randomBytes (void* buffer, size_t length);

    /** The 32-byte SHA-256 digest of the bytes. */
    std::vector<uint8_t> sha256 (const void* bytes, size_t length);

    /** The SHA-256 digest as 64 lowercase hexadecimal characters. */
    juce::String sha256Hex (const void* bytes, size_t length);

    /** Two lowercase hexadecimal characters per byte, no separators. */
    juce::String toHex (const void* bytes, size_t length);

    /** Strict URL-safe base64 without padding.
        Answers false (and empty output) for any character outside A-Z a-z 0-9 - _, for "=" padding,
        for an impossible length and for a text that is not the one canonical spelling of its
        bytes. The empty text answers true with no bytes. */
    [[nodiscard]] bool fromBase64Url (const juce::String& text, std::vector<uint8_t>& out);

    /** URL-safe base64 without padding of the bytes (the form fromBase64Url accepts). */
    juce::String toBase64Url (const void* bytes, size_t length);

    /** True only when the library is usable and the detached signature (64 bytes) of the message
        verifies with the public key (32 bytes). */
    [[nodiscard]] bool verifyEd25519 (const uint8_t* publicKey, const void* message, size_t messageLength,
                                      const uint8_t* signature);
}
