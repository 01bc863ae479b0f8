/*
 * Wraps libsodium for hashing, signature checks, random bytes and text forms of binary data. The
 * functions that call the library go through init first, which keeps its single outcome in
 * function statics. fromBase64Url uses its own counterpart, toBase64Url, to prove that a text it
 * decoded is the canonical one.
 */
#include "Foundation/Crypto.h"

#include <sodium.h>
#include <mutex>

namespace Crypto
{
bool init()
{
    static std::once_flag once;
    static bool usable = false;
    // sodium_init answers 0 at first, 1 when already initialised and -1 on failure. Threads
    // arriving meanwhile wait in call_once, so they read a finished value.
    std::call_once (once, [] { usable = sodium_init() >= 0; });
    return usable;
}

void randomBytes (void* buffer, size_t length)
{
    init();
    if (length > 0)
        randombytes_buf (buffer, length);
}

std::vector<uint8_t> sha256 (const void* bytes, size_t length)
{
    init();
    std::vector<uint8_t> digest (crypto_hash_sha256_BYTES);
    crypto_hash_sha256 (digest.data(), static_cast<const unsigned char*> (bytes), length);
    return digest;
}

juce::String sha256Hex (const void* bytes, size_t length)
{
    const auto digest = sha256 (bytes, length);
    return toHex (digest.data(), digest.size());
}

juce::String toHex (const void* bytes, size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* in = static_cast<const uint8_t*> (bytes);
    std::string text;
    text.reserve (length * 2);

    for (size_t i = 0; i < length; ++i)
    {
        text.push_back (digits[in[i] >> 4]);
        text.push_back (digits[in[i] & 15]);
    }

    return juce::String (text);
}

juce::String toBase64Url (const void* bytes, size_t length)
{
    init();
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length counts the terminating zero: 2 bytes need 3 characters plus 1. The resize
    // below cuts the text back to 3.
    std::string text (sodium_base64_encoded_len (length, variant), '\0');
    sodium_bin2base64 (text.data(), text.size(), static_cast<const unsigned char*> (bytes), length, variant);
    text.resize (std::char_traits<char>::length (text.c_str()));
    return juce::String (text);
}

bool fromBase64Url (const juce::String& text, std::vector<uint8_t>& out)
{
    init();
    out.clear();

    const std::string input = text.toStdString();

    for (const char c : input)
    {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || c == '-' || c == '_';
        if (! ok)
            return false;
    }

    // Four characters carry three bytes; a single leftover one holds 6 bits, too few for a byte.
    if (input.size() % 4 == 1)
        return false;

    if (input.empty())
        return true;

    out.resize (input.size() * 3 / 4 + 3);
    size_t decoded = 0;
    const char* end = nullptr;

    // The decoder reports where it stopped, so success counts only when that is the end of the
    // input.
    if (sodium_base642bin (out.data(), out.size(), input.data(), input.size(), nullptr, &decoded, &end,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0
        || end != input.data() + input.size())
    {
        out.clear();
        return false;
    }

    out.resize (decoded);

    // Unused trailing bits must be zero: "QQ" is the spelling of byte 0x41, and "QR" is not.
    if (toBase64Url (out.data(), out.size()).toStdString() != input)
    {
        out.clear();
        return false;
    }

    return true;
}

bool verifyEd25519 (const uint8_t* publicKey, const void* message, size_t messageLength, const uint8_t* signature)
{
    // Raw pointers carry no size, so the caller must supply the full 32 and 64 bytes.
    if (! init() || publicKey == nullptr || signature == nullptr)
        return false;

    return crypto_sign_verify_detached (signature, static_cast<const unsigned char*> (message), messageLength,
                                        publicKey) == 0;
}
}
