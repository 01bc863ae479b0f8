// The stand-in's working copies: a snapshot PUT against the revision, the label of the computer that
// stored it, the answers for a stale revision, missing files, a file that is not its SHA-256, and the
// same model in the drafts list and the account sync.
#include "LocalService/LocalService.h"
#include "Foundation/Crypto.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>

namespace
{
Net::Result call (const char* method, const std::string& url, const std::string& token, const juce::MemoryBlock& body = {},
                  const juce::String& extra = {})
{
    const auto headers = extra + (token.empty() ? juce::String() : "Authorization: Bearer " + juce::String (token) + "\r\n");
    return Net::request (method, juce::String (url), headers, body, 5000, 1 << 22, 0, nullptr);
}

juce::var jsonOf (const Net::Result& r) { return OutsideJson::parse (r.body); }

/** A snapshot zip whose assets.json names one asset content. */
juce::MemoryBlock snapshotNaming (const juce::String& sha)
{
    juce::ZipFile::Builder builder;
    const auto list = "{\"v\":1,\"files\":[{\"path\":\"assets/a.wav\",\"sha256\":\"" + sha + "\",\"size\":4}],\"packed\":[]}";
    builder.addEntry (new juce::MemoryInputStream (juce::MemoryBlock (list.toRawUTF8(), list.getNumBytesAsUTF8()), true), 6, "assets.json", juce::Time());
    builder.addEntry (new juce::MemoryInputStream (juce::MemoryBlock ("{}", 2), true), 6, "meta.json", juce::Time());
    juce::MemoryOutputStream out;
    EXPECT_TRUE (builder.writeToStream (out, nullptr));
    return out.getMemoryBlock();
}
}

TEST (LocalServiceWorkingCopies, ASnapshotIsStoredAgainstItsRevisionWithTheComputersLabel)
{
    LocalService::Server service;
    const auto studio = service.signInComputer ("orvek on Studio");
    const auto laptop = service.signInComputer ("orvek on Laptop");
    const int n = service.addWorkingCopy ("p1", "Draft");
    const auto snapshot = "/api/working-copies/" + std::to_string (n) + "/snapshot";
    const juce::MemoryBlock asset ("data", 4);
    const auto sha = Crypto::sha256Hex (asset.getData(), asset.getSize());
    const auto zip = snapshotNaming (sha);

    EXPECT_EQ (call ("PUT", service.url (snapshot), {}, zip, "If-Match: 0\r\n").status, 401);
    EXPECT_EQ (call ("PUT", service.url (snapshot), studio, zip).status, 422);  // no If-Match
    EXPECT_EQ (call ("PUT", service.url ("/api/working-copies/99/snapshot"), studio, zip, "If-Match: 0\r\n").status, 404);

    // The asset it names is missing; one that is not its SHA-256 is refused; then it is stored.
    auto r = call ("PUT", service.url (snapshot), studio, zip, "If-Match: 0\r\n");
    EXPECT_EQ (r.status, 424);
    EXPECT_EQ (jsonOf (r)["code"].toString(), "missing");
    EXPECT_EQ (jsonOf (r)["missing"][0].toString(), sha);
    const auto assetUrl = service.url ("/api/working-copies/" + std::to_string (n) + "/assets/" + sha.toStdString() + "?name=a.wav");
    EXPECT_EQ (call ("PUT", assetUrl, studio, juce::MemoryBlock ("other", 5)).status, 422);
    EXPECT_EQ (call ("PUT", assetUrl, studio, asset).status, 200);
    r = call ("PUT", service.url (snapshot), studio, zip, "If-Match: 0\r\n");
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ ((int) jsonOf (r)["rev"], 1);
    EXPECT_EQ (service.workingCopy (n).device, "orvek on Studio");

    // A stale revision: whether the same computer made the newer one, and who did.
    r = call ("PUT", service.url (snapshot), studio, zip, "If-Match: 0\r\n");
    EXPECT_EQ (r.status, 409);
    EXPECT_EQ (jsonOf (r)["code"].toString(), "conflict");
    EXPECT_EQ ((int) jsonOf (r)["rev"], 1);
    EXPECT_TRUE ((bool) jsonOf (r)["sameInstall"]);
    r = call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 0\r\n");
    EXPECT_FALSE ((bool) jsonOf (r)["sameInstall"]);
    EXPECT_EQ (jsonOf (r)["device"].toString(), "orvek on Studio");
    service.tellSameInstall (false);
    EXPECT_FALSE (jsonOf (call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 0\r\n")).hasProperty ("sameInstall"));
    service.reviseWorkingCopy (n, "zip", "", true);
    EXPECT_EQ (jsonOf (call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 1\r\n"))["via"].toString(), "connector");

    // Read back: the bytes with their revision; the stored asset.
    r = call ("GET", service.url (snapshot), laptop);
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.header ("X-Draft-Rev"), "2");
    EXPECT_EQ (r.bodyText(), "zip");
    EXPECT_EQ (call ("GET", service.url ("/api/working-copies/" + std::to_string (n) + "/assets/" + sha.toStdString()), laptop).body, asset);

    // The drafts list and the sync's working copies are the same model.
    const auto drafts = jsonOf (call ("GET", service.url ("/api/drafts"), laptop))["drafts"];
    ASSERT_EQ (drafts.size(), 1);
    EXPECT_EQ ((int) drafts[0]["id"], n);
    EXPECT_EQ ((int) drafts[0]["rev"], 2);
    EXPECT_TRUE (drafts[0]["publicId"].toString().startsWith ("w_"));
    const auto synced = jsonOf (call ("GET", service.url ("/api/sync"), laptop))["workingCopies"][0];
    EXPECT_EQ (synced["id"], drafts[0]["publicId"]);
    EXPECT_EQ ((int) synced["number"], n);
    EXPECT_EQ (synced["state"].toString(), "active");
    EXPECT_EQ (synced["snapshot"]["device"], drafts[0]["device"]);

    // The switches: the drafts limit, canned answers with Retry-After, publishing.
    service.limitDrafts (true);
    EXPECT_EQ (jsonOf (call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 2\r\n"))["code"].toString(), "drafts");
    service.limitDrafts (false);
    service.failUploads (503, 1, "{}", "7");
    r = call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 2\r\n");
    EXPECT_EQ (r.status, 503);
    EXPECT_EQ (r.header ("Retry-After"), "7");
    service.publishWorkingCopy (n);
    EXPECT_EQ (jsonOf (call ("PUT", service.url (snapshot), laptop, zip, "If-Match: 2\r\n"))["code"].toString(), "published");
}
