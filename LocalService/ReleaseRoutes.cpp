#include "LocalService/ReleaseRoutes.h"
#include "Foundation/Crypto.h"
#include "Foundation/SignedStatements.h"

#include <sodium.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace LocalService
{
Releases::Releases()
{
    Crypto::init();
    crypto_sign_keypair (publicKey.data(), secretKey.data());
}

bool Releases::useKeyFile (const juce::File& pem, const juce::String& id)
{
    // The PKCS #8 form of an Ed25519 key is 48 bytes: a fixed 16-byte header, then the 32-byte seed.
    static const uint8_t header[16] = { 0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20 };
    const auto text = pem.loadFileAsString();
    const auto body = text.fromFirstOccurrenceOf ("-----BEGIN PRIVATE KEY-----", false, false)
                          .upToFirstOccurrenceOf ("-----END PRIVATE KEY-----", false, false)
                          .removeCharacters (" \r\n\t");
    juce::MemoryOutputStream der;
    if (body.isEmpty() || ! juce::Base64::convertFromBase64 (der, body) || der.getDataSize() != 48
        || std::memcmp (der.getData(), header, sizeof header) != 0 || id.isEmpty())
        return false;
    std::lock_guard<std::mutex> guard (lock);
    crypto_sign_seed_keypair (publicKey.data(), secretKey.data(), static_cast<const uint8_t*> (der.getData()) + 16);
    keyId = id;
    return true;
}

juce::String Releases::keyList() const { return keyId + ":" + Crypto::toBase64Url (publicKey.data(), publicKey.size()); }

void Releases::trust() const { SignedStatements::useTrustedKeys (keyList()); }

juce::String Releases::signPayload (const juce::String& payloadJson) const
{
    const auto payload = payloadJson.toStdString();
    static const char context[] = "ORVEK-RELEASE-v1";
    std::vector<uint8_t> message (context, context + sizeof context);
    message.insert (message.end(), payload.begin(), payload.end());
    std::array<uint8_t, 64> signature {};
    crypto_sign_detached (signature.data(), nullptr, message.data(), message.size(), secretKey.data());
    return Crypto::toBase64Url (payload.data(), payload.size()) + "." + Crypto::toBase64Url (signature.data(), signature.size());
}

juce::String Releases::signWithContext (const char* context, const void* bytes, size_t length) const
{
    std::vector<uint8_t> message (context, context + std::strlen (context) + 1);
    message.insert (message.end(), static_cast<const uint8_t*> (bytes), static_cast<const uint8_t*> (bytes) + length);
    std::array<uint8_t, 64> signature {};
    {
        std::lock_guard<std::mutex> guard (lock);
        crypto_sign_detached (signature.data(), nullptr, message.data(), message.size(), secretKey.data());
    }
    return Crypto::toBase64Url (signature.data(), signature.size());
}

juce::String Releases::screenKeyRevocation (const juce::StringArray& ids) const
{
    juce::StringArray quoted;
    for (const auto& id : ids)
        quoted.add ("\"" + id + "\"");
    const auto payload = (R"({"kid":")" + id() + R"(","v":1,"kind":"ui-revoke","iat":1700000000,"ui_kids":[)"
                          + quoted.joinIntoString (",") + "]}").toStdString();
    return Crypto::toBase64Url (payload.data(), payload.size()) + "."
           + signWithContext ("ORVEK-UI-REVOKE-v1", payload.data(), payload.size());
}

juce::String Releases::id() const
{
    std::lock_guard<std::mutex> guard (lock);
    return keyId;
}

juce::String Releases::statement (const juce::String& plugin, const juce::String& sha) const
{
    return signPayload (R"({"v":1,"kind":"release","kid":")" + keyId + R"(","plugin":")" + plugin + R"(","release":")" + sha
                        + R"(","iat":1700000000})");
}

juce::String Releases::add (const std::string& plugin, const juce::MemoryBlock& bytes, const juce::var& meta)
{
    const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    Release release { plugin, sha.toStdString(), statement (plugin, sha).toStdString(), plugin, {}, {}, bytes, meta };
    std::lock_guard<std::mutex> guard (lock);
    releases.erase (std::remove_if (releases.begin(), releases.end(), [&] (const Release& r) { return r.sha == release.sha; }),
                    releases.end());
    releases.push_back (std::move (release));
    return sha;
}

void Releases::edit (const juce::String& sha, const std::function<void (Release&)>& change)
{
    std::lock_guard<std::mutex> guard (lock);
    for (auto& release : releases)
        if (release.sha == sha.toStdString())
            change (release);
}

void Releases::answerRelease (const Release& release, httplib::Response& response) const
{
    response.status = 200;
    response.set_header ("X-Orvek-Release-Sig", release.statement);
    response.set_header ("X-Orvek-Plugin", release.declared);
    if (! release.edit.empty())
        response.set_header ("X-Orvek-Edit", release.edit);
    response.set_content (std::string (static_cast<const char*> (release.bytes.getData()), release.bytes.getSize()),
                          "application/octet-stream");
}

void Releases::serveOn (Server& server, bool lookups)
{
    server.on ("GET", R"(/p/([0-9a-f]{64})(\.orvek)?)", [this] (const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> guard (lock);
        for (const auto& release : releases)
            if (release.sha == request.matches[1].str())
                return answerRelease (release, response);
        response.status = 404;
    });
    server.on ("GET", R"(/l/([A-Za-z0-9_-]{1,40}))", [this] (const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> guard (lock);
        for (auto it = releases.rbegin(); it != releases.rend(); ++it)
            if (it->plugin == request.matches[1].str())
                return answerRelease (*it, response);
        response.status = 404;
    });
    if (! lookups)
        return;
    server.on ("GET", "/api/lookup", [this] (const httplib::Request& request, httplib::Response& response) {
        response.set_header ("X-Orvek-Lookup", "1");
        const juce::String link (request.get_param_value ("link"));
        const auto last = link.fromLastOccurrenceOf ("/", false, false).upToFirstOccurrenceOf (".", false, false);
        std::lock_guard<std::mutex> guard (lock);
        for (auto it = releases.rbegin(); it != releases.rend(); ++it)
            if (it->sha == last.toStdString() || (link.contains ("/l/") && it->plugin == last.toStdString()))
            {
                auto* object = new juce::DynamicObject();
                juce::var body (object);
                object->setProperty ("ok", true);
                object->setProperty ("sha", juce::String (it->lookupSha.empty() ? it->sha : it->lookupSha));
                for (const auto* key : { "name", "author", "version", "id", "type" })
                    if (it->meta.hasProperty (key))
                        object->setProperty (key, it->meta[key]);
                response.set_content (juce::JSON::toString (body, true).toStdString(), "application/json");
                return;
            }
        response.status = 404;
        response.set_content (Server::errorObject ("not_found", "no such plugin"), "application/json");
    });
}
}
