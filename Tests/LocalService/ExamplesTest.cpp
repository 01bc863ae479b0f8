// The example plug-ins the local service offers as signed releases, signed with a key from a PEM file.
#include "LocalService/ReleaseRoutes.h"
#include "Foundation/Crypto.h"
#include "Foundation/Net.h"
#include "Foundation/SignedStatements.h"
#include "Packages/PackageReader.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
juce::File statementKeys() { return TestSupport::sourceDir().getChildFile ("Foundation/fixtures/statements"); }

Net::Result get (const std::string& url) { return Net::request ("GET", url, {}, {}, 5000, 1 << 22, 0, nullptr); }

juce::String header (const Net::Result& r, const char* name) { return r.headers[name]; }
}

TEST (LocalServiceExamples, TheExamplesAreServedSignedWithTheKeyOfTheFile)
{
    LocalService::Releases releases;
    const auto trusted = statementKeys().getChildFile ("keys.txt").loadFileAsString().trim();
    ASSERT_TRUE (releases.useKeyFile (statementKeys().getChildFile ("test1.pem"), "test1"));
    EXPECT_TRUE (trusted.contains (releases.keyList())) << releases.keyList();

    LocalService::Server service;
    LocalService::offerExamples (service, releases);
    const auto catalogue = juce::JSON::parse (get (service.url ("/api/plugins")).bodyText())["plugins"];
    ASSERT_EQ (catalogue.size(), 2);
    EXPECT_EQ (catalogue[0]["name"].toString(), "Analog Poly");
    EXPECT_EQ (catalogue[0]["type"].toString(), "instrument");
    EXPECT_EQ (catalogue[1]["name"].toString(), "Tone Filter");
    EXPECT_EQ (catalogue[1]["type"].toString(), "effect");

    const auto keys = SignedStatements::parseKeyList (trusted);
    for (const auto& entry : *catalogue.getArray())
    {
        const auto sha = entry["hash"].toString();
        const auto plugin = entry["publicId"].toString();
        const auto answer = get (service.url ("/p/" + sha.toStdString()));
        ASSERT_EQ (answer.status, 200) << plugin;
        EXPECT_EQ (Crypto::sha256Hex (answer.body.getData(), answer.body.getSize()), sha);
        EXPECT_EQ (header (answer, "X-Orvek-Plugin"), plugin);
        SignedStatements::Release out;
        EXPECT_EQ (SignedStatements::checkReleaseStatement (header (answer, "X-Orvek-Release-Sig"), sha, plugin, {}, out, &keys), "") << plugin;
        EXPECT_EQ (out.keyId, "test1");

        const auto lookup = juce::JSON::parse (get (service.url ("/api/lookup?link=" + juce::URL::addEscapeChars (entry["link"].toString(), true).toStdString())).bodyText());
        EXPECT_EQ (lookup["sha"].toString(), sha);
        EXPECT_EQ (lookup["name"].toString(), entry["name"].toString());
        EXPECT_EQ (get (service.url ("/l/" + plugin.toStdString())).status, 200);
    }
}

TEST (LocalServiceExamples, AScreenGivenMakesAThirdExampleWithToneFiltersSoundAndThatScreen)
{
    LocalService::Releases releases;
    ASSERT_TRUE (releases.useKeyFile (statementKeys().getChildFile ("test1.pem"), "test1"));
    LocalService::Server service;
    const juce::String screen = "<!doctype html><html><body><input type=range id=cutoff></body></html>";
    LocalService::offerExamples (service, releases, screen);
    const auto catalogue = juce::JSON::parse (get (service.url ("/api/plugins")).bodyText())["plugins"];
    ASSERT_EQ (catalogue.size(), 3);
    EXPECT_EQ (catalogue[2]["name"].toString(), "Filter Screen");
    EXPECT_EQ (catalogue[2]["type"].toString(), "effect");
    const auto answer = get (service.url ("/p/" + catalogue[2]["hash"].toString().toStdString()));
    ASSERT_EQ (answer.status, 200);
    juce::String error;
    const auto package = PackageReader::readPackage (answer.body, error);
    ASSERT_NE (package, nullptr) << error;
    EXPECT_EQ (package->id, "orvek.example.filter-screen");
    EXPECT_EQ (package->uiHtml, screen);
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (package->manifestJson)["tags"], true), R"(["reverb", "filter"])");
    const auto tone = PackageReader::readPackage (get (service.url ("/p/" + catalogue[1]["hash"].toString().toStdString())).body, error);
    ASSERT_NE (tone, nullptr) << error;
    EXPECT_EQ (package->moduleBytes, tone->moduleBytes);
    EXPECT_EQ (package->params.size(), tone->params.size());
}

TEST (LocalServiceExamples, AFileWithoutAnEd25519KeyIsRefused)
{
    const auto folder = TestSupport::makeTempDir ("keys");
    LocalService::Releases releases;
    const auto before = releases.keyList();
    const juce::String notKeys[] = {
        "",
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
        // An X25519 key: the same length, another algorithm.
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIGAbKSN7n2P8nG1Gv0BvYZhnM0h3Q2K0w8l0m3F8o1lG\n-----END PRIVATE KEY-----\n",
    };
    for (const auto& text : notKeys)
    {
        const auto file = folder.getNonexistentChildFile ("key", ".pem");
        ASSERT_TRUE (file.replaceWithText (text));
        EXPECT_FALSE (releases.useKeyFile (file, "local")) << text;
    }
    EXPECT_FALSE (releases.useKeyFile (statementKeys().getChildFile ("test1.pem"), ""));
    EXPECT_FALSE (releases.useKeyFile (folder.getChildFile ("missing.pem"), "local"));
    EXPECT_EQ (releases.keyList(), before);
}
