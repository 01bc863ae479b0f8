#pragma once

#include "LocalService/LocalService.h"

#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

/** Signed marketplace releases for the local service: a signing key made for the test process, the
    release statements it signs, and the routes "/p/<sha>", "/l/<plugin>" and "/api/lookup".

    Every answer of a release carries "X-Orvek-Release-Sig" and "X-Orvek-Plugin". Tests may change
    what a release is served with (another statement, another declared plug-in, other bytes). */
namespace LocalService
{
    class Releases
    {
    public:
        /** Makes a key pair with the key id "test"; trust() installs its public half. */
        Releases();

        /** Signs from now on with the Ed25519 key of a PEM file (PKCS #8, as "openssl genpkey
            -algorithm ed25519" writes it) under that key id; false, and nothing changed, when the
            file holds no such key. */
        bool useKeyFile (const juce::File& pem, const juce::String& keyId);

        /** "<key id>:<public key>", the trusted-key list form. */
        juce::String keyList() const;

        /** Makes this key the process's only trusted release key. */
        void trust() const;

        /** A release statement {v, kind, kid, plugin, release, iat} signed with this key; the payload
            text may be given instead for statements built by hand. */
        juce::String statement (const juce::String& plugin, const juce::String& sha) const;
        juce::String signPayload (const juce::String& payloadJson) const;

        /** The detached signature (URL-safe base64, no padding) over the context, a zero byte and the
            bytes: how screen bundles and screen-key revocations are signed. */
        juce::String signWithContext (const char* context, const void* bytes, size_t length) const;

        /** A screen-key revocation of the ids, signed with this key. */
        juce::String screenKeyRevocation (const juce::StringArray& ids) const;

        /** This key's id. */
        juce::String id() const;

        /** One release as served. */
        struct Release
        {
            std::string plugin, sha, statement, declared, edit;
            std::string lookupSha;   // the sha the lookup names, when not the release's own
            juce::MemoryBlock bytes;
            juce::var meta;   // name, author, version, id, type of the lookup answer
        };

        /** Adds (or replaces) a release signed for its plug-in; answers its sha. */
        juce::String add (const std::string& plugin, const juce::MemoryBlock& bytes, const juce::var& meta = {});

        /** Changes a served release. */
        void edit (const juce::String& sha, const std::function<void (Release&)>& change);

        /** Serves "/p/<sha>[.orvek]", "/l/<plugin>" (the newest added) and, when lookups is true,
            "/api/lookup?link=" answering {ok, sha, name, author, version, id, type} with
            "X-Orvek-Lookup: 1". */
        void serveOn (Server& server, bool lookups);

    private:
        std::array<uint8_t, 32> publicKey {};
        std::array<uint8_t, 64> secretKey {};
        juce::String keyId { "test" };
        mutable std::mutex lock;
        std::vector<Release> releases;

        void answerRelease (const Release& release, httplib::Response& response) const;
    };

    /** Offers the two example plug-ins, "Analog Poly" and "Tone Filter", as releases signed by the
        given signer: served under /p/<sha> and /l/<plugin>, found by /api/lookup and listed in the
        marketplace catalogue. The releases must outlive the server. screen, when not empty, is the
        ui.html of a third example, "Filter Screen": Tone Filter's sound with a screen of its own. */
    void offerExamples (Server& server, Releases& releases, const juce::String& screen = {});
}
