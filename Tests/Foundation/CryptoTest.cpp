// Hashes, hex, strict base64, Ed25519 checks and the random sources.
#include "Foundation/Crypto.h"

#include <gtest/gtest.h>

namespace
{
// Holds the Crypto functions against known digests, a published signature vector and a table of
// base64url texts, and sends random bytes through encoding and back. Refusals matter as much as
// matches: an altered message, signature or spelling has to fail, and a failed decode has to leave
// an empty result.
std::vector<uint8_t> fromHex (const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back ((uint8_t) std::stoi (hex.substr (i, 2), nullptr, 16));
    return bytes;
}
}

TEST (Crypto, DigestsAndHexAreLowercaseAndKnown)
{
    EXPECT_TRUE (Crypto::init());
    // A null pointer is allowed when the length is zero, and gives the digest of the empty
    // message.
    EXPECT_EQ (Crypto::sha256Hex (nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (Crypto::sha256Hex ("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (Crypto::sha256 ("abc", 3).size(), 32u);

    const uint8_t bytes[] = { 0, 15, 255 };
    // Each byte takes two digits, so 15 becomes 0f and keeps its leading zero.
    EXPECT_EQ (Crypto::toHex (bytes, 3), "000fff");
    EXPECT_EQ (Crypto::toHex (bytes, 0), "");
}

TEST (Crypto, Base64UrlAcceptsOnlyTheCanonicalSpelling)
{
    struct Case { const char* text; bool ok; std::vector<uint8_t> bytes; };
    // In "-_8" the characters stand for 62, 63 and 60, or 111110 111111 111100 in bits. That makes
    // the bytes fb and ff with two zero bits left over, so it is accepted.
    const Case cases[] = {
        { "", true, {} },
        { "AA", true, { 0 } },
        { "AB", false, {} },          // bits after the byte are not zero
        { "AA==", false, {} },        // padding
        { "+/8", false, {} },         // standard alphabet
        { "-_8", true, { 0xfb, 0xff } },
        { "AAAAA", false, {} },       // length leaves 1 over 4
        { "AAA", true, { 0, 0 } },
        { "AAAA", true, { 0, 0, 0 } },
        { "AA A", false, {} },
        { "AA\xc3\xa9", false, {} },
    };

    for (const auto& c : cases)
    {
        // Starts with old content, so a refused text passes only if the decoder empties the
        // vector.
        std::vector<uint8_t> out { 9, 9 };
        EXPECT_EQ (Crypto::fromBase64Url (juce::String::fromUTF8 (c.text), out), c.ok) << c.text;
        EXPECT_EQ (out, c.bytes) << c.text;
    }

    // 257 is 85 groups of three and two bytes more, so the unpadded tail is covered too.
    std::vector<uint8_t> random (257);
    Crypto::randomBytes (random.data(), random.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE (Crypto::fromBase64Url (Crypto::toBase64Url (random.data(), random.size()), back));
    EXPECT_EQ (back, random);
}

TEST (Crypto, Ed25519ChecksTheKnownVectorAndRefusesOthers)
{
    // Test 2 of RFC 8032, section 7.1: one message byte 0x72.
    const auto key = fromHex ("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto sig = fromHex ("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const uint8_t message[] = { 0x72 };
    const uint8_t other[] = { 0x73 };

    EXPECT_TRUE (Crypto::verifyEd25519 (key.data(), message, 1, sig.data()));
    EXPECT_FALSE (Crypto::verifyEd25519 (key.data(), other, 1, sig.data()));

    auto flipped = sig;
    // One changed bit in the first half of the signature is enough for a refusal.
    flipped[10] ^= 1;
    EXPECT_FALSE (Crypto::verifyEd25519 (key.data(), message, 1, flipped.data()));
    EXPECT_FALSE (Crypto::verifyEd25519 (nullptr, message, 1, sig.data()));
}

TEST (Crypto, RandomSourcesFillBuffers)
{
    uint8_t untouched = 0x5a;
    // Asking for no bytes succeeds and leaves the buffer alone.
    EXPECT_TRUE (systemRandomBytes (&untouched, 0));
    EXPECT_EQ (untouched, 0x5a);
    // This is 2 to the power 32, one more than 32 bits can hold. It must be refused before
    // anything is written, because the buffer behind it is a single byte.
    EXPECT_FALSE (systemRandomBytes (&untouched, 4294967296ull));

    std::vector<uint8_t> a (64, 0), b (64, 0);
    ASSERT_TRUE (systemRandomBytes (a.data(), a.size()));
    Crypto::randomBytes (b.data(), b.size());
    // 64 random bytes are all zero with a chance of 1 in 2^512, so a failure here means the buffer
    // was not filled.
    EXPECT_NE (a, std::vector<uint8_t> (64, 0));
    EXPECT_NE (b, std::vector<uint8_t> (64, 0));
    EXPECT_NE (a, b);
}
