/*
 * Decides whether a short text was signed with an Ed25519 key this process trusts and whether its
 * content fits what the caller expects. Both kinds of statement go through checkCommon, which
 * splits and decodes the text, finds the key that signed it and only then reads the JSON; the
 * kind's own fields are tested after that. The first failing step gives the code returned. The
 * trusted key list is the shared state, kept behind a mutex and handed out as copies.
 */
#include "Foundation/SignedStatements.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Identifiers.h"
#include "Platform/BuildSettings.h"

#include <memory>
#include <mutex>

namespace
{
constexpr int maxStatementLength = 12000;
constexpr size_t maxPayloadBytes = 4096;
constexpr int maxRevokedScreenKeys = 16;

// These must stay arrays: callers pass sizeof, which counts the closing zero byte (17 for the 16
// characters here), and that zero is part of the signed message. With a pointer, sizeof would give
// the pointer's size instead.
const char releaseContext[] = "ORVEK-RELEASE-v1";
const char revokeContext[] = "ORVEK-UI-REVOKE-v1";

struct Split
{
    std::vector<uint8_t> payload, signature;
};

bool isKeyIdText (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 16 && text.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_-");
}

bool isInteger (const juce::var& v) { return v.isInt() || v.isInt64(); }

bool splitStatement (const juce::String& statement, Split& out)
{
    const auto text = statement.trim();
    if (text.isEmpty() || text.length() > maxStatementLength)
        return false;

    const int dot = text.indexOfChar ('.');
    if (dot < 0 || text.indexOfChar (dot + 1, '.') >= 0)
        return false;

    // The exact signature size matters because signingKey hands verifyEd25519 a bare pointer
    // without a length.
    return Crypto::fromBase64Url (text.substring (0, dot), out.payload)
           && Crypto::fromBase64Url (text.substring (dot + 1), out.signature)
           && ! out.payload.empty() && out.payload.size() <= maxPayloadBytes
           && out.signature.size() == Crypto::signatureBytes;
}

// The first key of the list that verifies the signature over context, zero byte and payload.
const SignedStatements::Key* signingKey (const Split& s, const char* context, size_t contextBytes,
                                         const SignedStatements::KeyList& keys)
{
    std::vector<uint8_t> message (context, context + contextBytes);
    message.insert (message.end(), s.payload.begin(), s.payload.end());

    // The payload's kid has not been read yet, so the keys are tried in list order. The result
    // points into keys and is good only while that list lives unchanged.
    for (const auto& key : keys)
        if (Crypto::verifyEd25519 (key.publicKey.data(), message.data(), message.size(), s.signature.data()))
            return &key;
    return nullptr;
}

// Steps shared by both kinds: split, signature, revocation, payload, kid, version and kind.
juce::String checkCommon (const juce::String& statement, const char* context, size_t contextBytes, const char* kind,
                          const juce::StringArray& revokedIds, const SignedStatements::KeyList* keys,
                          juce::var& payload, juce::String& keyId)
{
    Split split;
    if (! splitStatement (statement, split))
        return "bad_statement";

    // This local copy keeps key valid to the end of the function even if useTrustedKeys replaces
    // the list meanwhile. Both sides of the choice below are const KeyList objects, so no
    // temporary list is made that would leave key dangling.
    const auto trusted = keys == nullptr ? SignedStatements::trustedKeys() : SignedStatements::KeyList();
    const auto* key = signingKey (split, context, contextBytes, keys == nullptr ? trusted : *keys);
    if (key == nullptr)
        return "bad_sig";
    keyId = key->id;

    // Judged by the key that really signed, before the payload is read, so a revoked key answers
    // kid_revoked even when its payload is damaged.
    if (revokedIds.contains (key->id))
        return "kid_revoked";

    const auto* bytes = reinterpret_cast<const char*> (split.payload.data());
    if (! juce::CharPointer_UTF8::isValidString (bytes, (int) split.payload.size()))
        return "bad_statement";
    (void) OutsideJson::parse (bytes, split.payload.size(), payload);
    if (payload.getDynamicObject() == nullptr || payload.isArray())
        return "bad_statement";

    // The payload must name the key that verified it. When one public key is listed under two ids,
    // the first entry is found and a statement naming the second gets bad_kid.
    const auto kid = payload.getProperty ("kid", {});
    if (! kid.isString() || kid.toString() != key->id)
        return "bad_kid";

    const auto v = payload.getProperty ("v", {});
    if (! isInteger (v))
        return "bad_statement";
    // Version 2 needs a newer reader, while 0 or a negative number is malformed.
    if ((juce::int64) v > 1)
        return "statement_too_new";
    if ((juce::int64) v != 1)
        return "bad_statement";

    const auto k = payload.getProperty ("kind", {});
    if (! k.isString() || k.toString() != kind)
        return "bad_statement";

    return {};
}

struct TrustedList
{
    std::mutex lock;
    std::shared_ptr<const SignedStatements::KeyList> keys;
};

TrustedList& trustedList()
{
    static TrustedList list;
    return list;
}

}

namespace SignedStatements
{
KeyList parseKeyList (const juce::String& text)
{
    KeyList keys;
    for (const auto& entry : juce::StringArray::fromTokens (text, ",", {}))
    {
        const int colon = entry.indexOfChar (':');
        if (colon < 0)
            continue;
        Key key;
        key.id = entry.substring (0, colon).trim();
        std::vector<uint8_t> bytes;
        if (! isKeyIdText (key.id) || ! Crypto::fromBase64Url (entry.substring (colon + 1).trim(), bytes)
            || bytes.size() != key.publicKey.size())
            continue;
        std::copy (bytes.begin(), bytes.end(), key.publicKey.begin());
        keys.push_back (key);
    }
    return keys;
}

KeyList trustedKeys()
{
    auto& list = trustedList();
    std::lock_guard<std::mutex> guard (list.lock);
    // Null means no list is set yet, so the build's list is parsed once. A list from
    // useTrustedKeys is not null even without a usable entry, so the build's list does not come
    // back.
    if (list.keys == nullptr)
        list.keys = std::make_shared<const KeyList> (parseKeyList (BuildSettings::releaseKeys));
    return *list.keys;
}

void useTrustedKeys (const juce::String& listText)
{
    auto& list = trustedList();
    std::lock_guard<std::mutex> guard (list.lock);
    list.keys = std::make_shared<const KeyList> (parseKeyList (listText));
}

juce::String checkReleaseStatement (const juce::String& statement, const juce::String& expectedRelease,
                                    const juce::String& expectedPluginId, const juce::StringArray& revokedIds,
                                    Release& out, const KeyList* keys)
{
    out = {};
    juce::var payload;
    juce::String keyId;
    if (auto error = checkCommon (statement, releaseContext, sizeof releaseContext, "release", revokedIds, keys, payload, keyId);
        error.isNotEmpty())
        return error;

    const auto plugin = payload.getProperty ("plugin", {});
    const auto release = payload.getProperty ("release", {});
    const auto iat = payload.getProperty ("iat", {});
    if (! plugin.isString() || ! release.isString() || ! isInteger (iat))
        return "bad_statement";

    // From here on out stays filled even when a later test fails, so callers must go by the
    // returned text.
    out = { keyId, plugin.toString(), release.toString(), (int64_t) (juce::int64) iat };
    if (! isPluginIdText (out.pluginId) || ! isSha256Hex (out.release))
        return "bad_statement";
    if (out.release != expectedRelease)
        return "release_mismatch";
    if (expectedPluginId.isNotEmpty() && out.pluginId != expectedPluginId)
        return "wrong_plugin";
    return {};
}

juce::String checkScreenKeyRevocation (const juce::String& statement, const juce::StringArray& revokedIds,
                                       juce::StringArray& out, const KeyList* keys)
{
    out.clear();
    juce::var payload;
    juce::String keyId;
    if (auto error = checkCommon (statement, revokeContext, sizeof revokeContext, "ui-revoke", revokedIds, keys, payload, keyId);
        error.isNotEmpty())
        return error;

    const auto ids = payload.getProperty ("ui_kids", {});
    // An empty list passes and leaves out empty; 17 ids are refused, counted before duplicates are
    // merged.
    if (! isInteger (payload.getProperty ("iat", {})) || ! ids.isArray() || ids.size() > maxRevokedScreenKeys)
        return "bad_statement";

    for (const auto& id : *ids.getArray())
    {
        if (! id.isString() || ! isKeyIdText (id.toString()))
        {
            // One bad id drops those already added, so a failed check never hands back part of a
            // list.
            out.clear();
            return "bad_statement";
        }
        out.addIfNotAlreadyThere (id.toString());
    }
    return {};
}
}

juce::String checkReleaseSignature (const SignedStatements::Download& download, const juce::String& packageSha,
                                    juce::String& pluginId)
{
    pluginId.clear();
    if (download.statement.trim().isEmpty())
        return "missing";
    // An empty declared id must stop here, because checkReleaseStatement skips the plug-in
    // comparison when the expected id is empty.
    if (download.declaredPlugin.isEmpty())
        return "no_plugin";
    if (download.askedPlugin.isNotEmpty() && download.askedPlugin != download.declaredPlugin)
        return "wrong_plugin";

    SignedStatements::Release release;
    const auto verdict = SignedStatements::checkReleaseStatement (download.statement, packageSha, download.declaredPlugin,
                                                                  download.revokedIds, release);
    // release can be filled on a mismatch too, so its id is passed on only with an empty verdict.
    if (verdict.isEmpty())
        pluginId = release.pluginId;
    return verdict;
}
