#pragma once

// Helpers of the screen update tests: a signer, hand-made bundles that can break any one rule, and
// a clean store per test.
#include "Foundation/Crypto.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/ScreenRoutes.h"
#include "Packages/PackageTestKit.h"
#include "Screens/UiBundles.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace ScreenTestKit
{
    using PackageTestKit::blockOf;

    /** The test screen key (the one test builds trust, under the id "uitest") used under the id
        "test": the same in every process of a test, and trusted only where a test passes it. */
    inline LocalService::Releases& signer()
    {
        static LocalService::Releases releases;
        static const bool loaded = releases.useKeyFile (TestSupport::sourceDir().getChildFile ("Support/fixtures/keys/screen-test-key.pem"), "test");
        EXPECT_TRUE (loaded);
        return releases;
    }

    inline UiBundles::KeyList keys() { return UiBundles::parseKeyList (signer().keyList()); }

    inline juce::String shaOf (const std::string& s) { return Crypto::sha256Hex (s.data(), s.size()); }

    /** The parts of one bundle; each field may be set to break a rule. */
    struct Bundle
    {
        std::string ui = "0.3.0", minApp = "0.1.0";
        std::string v = "1";          // JSON text of "v"
        std::string needsBridge = "1";
        std::string extraKey;         // JSON text of one more member, e.g. "\"x\":1"
        std::map<std::string, std::string> files { { "app.css", "body{color:#123456}\n" }, { "screen.json", "{\"ready\": true}" } };
        std::map<std::string, std::string> listedSizes;   // a size listed instead of the real one
        std::map<std::string, std::string> listedShas;    // a sha listed instead of the real one
        std::vector<std::string> unlisted;                // files in the zip but not in bundle.json
        std::vector<std::string> notInZip;                // files listed but left out of the zip
        const LocalService::Releases* signedBy = nullptr;

        std::string manifest() const
        {
            std::string list;
            for (const auto& [name, data] : files)
            {
                const auto size = listedSizes.count (name) ? listedSizes.at (name) : std::to_string (data.size());
                const auto sha = listedShas.count (name) ? listedShas.at (name) : shaOf (data).toStdString();
                list += (list.empty() ? "" : ",") + ("\"" + name + "\":{\"sha256\":\"" + sha + "\",\"size\":" + size + "}");
            }
            return "{\"v\":" + v + ",\"kind\":\"ui-bundle\",\"ui\":\"" + ui + "\",\"min_app\":\"" + minApp
                   + "\",\"needs_bridge\":" + needsBridge + ",\"files\":{" + list + "}" + (extraKey.empty() ? "" : "," + extraKey) + "}";
        }

        std::vector<PackageTestKit::ZipEntry> entries() const
        {
            const auto text = manifest();
            const auto& by = signedBy != nullptr ? *signedBy : signer();
            std::vector<PackageTestKit::ZipEntry> out { PackageTestKit::entry ("bundle.json", text),
                                                        PackageTestKit::entry ("bundle.sig", by.signWithContext ("ORVEK-UI-v1", text.data(), text.size()).toStdString()) };
            for (const auto& [name, data] : files)
                if (std::find (notInZip.begin(), notInZip.end(), name) == notInZip.end())
                    out.push_back (PackageTestKit::entry (name, data, 8));
            for (const auto& name : unlisted)
                out.push_back (PackageTestKit::entry (name, "x"));
            return out;
        }

        std::string zip() const { return PackageTestKit::makeZip (entries()); }
    };

    /** Sets the external attributes of the zip's central entry number index. */
    inline void setExternalAttributes (std::string& zip, int index, unsigned value)
    {
        size_t at = 0;
        for (int i = 0; (at = zip.find ("PK\x01\x02", at)) != std::string::npos; ++i, at += 4)
            if (i == index)
            {
                PackageTestKit::setLe16 (zip, at + 4, 0x0314);   // made by Unix
                PackageTestKit::setLe32 (zip, at + 38, value);
                return;
            }
        ADD_FAILURE() << "no central entry " << index;
    }

    /** Each test starts on an empty store. */
    struct Store : ::testing::Test
    {
        void SetUp() override { UiBundles::deleteWithoutFollowing (UiBundles::folder()); }
        void TearDown() override { UiBundles::deleteWithoutFollowing (UiBundles::folder()); }
    };

    /** Installs the bundle with the test keys; the error text. */
    inline juce::String install (const Bundle& b, UiBundles::BundleInfo* info = nullptr)
    {
        UiBundles::BundleInfo out;
        const auto k = keys();
        auto e = UiBundles::installZip (blockOf (b.zip()), out, &k, nullptr, {});
        if (info != nullptr)
            *info = out;
        return e;
    }
}
