/*
 * Checks what a slot writes into saved state so that its package can be found again: either the
 * whole package as base64 or a reference with its hash, name, version and id. The tests bring a
 * slot into a state by loading a package or through a probe that sets slot fields directly, then
 * compare the written attributes as one string. Later checks reuse the same processor and slot, so
 * their order matters.
 */
#include "ContainerTestKit.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    // Joins the attributes in the order they were written, so the expected strings fix the order
    // as well as the values. The package text appears only as its length, and an empty slot gives
    // an empty string.
    juce::String refsOf (ContainerProcessor& p, int slot = 0)
    {
        juce::XmlElement element ("SLOT");
        p.writePackageRefs (element, slot);
        juce::StringArray parts;
        for (int i = 0; i < element.getNumAttributes(); ++i)
            if (element.getAttributeName (i) != "package")
                parts.add (element.getAttributeName (i) + "=" + element.getAttributeValue (i));
            else
                parts.add ("package=" + juce::String (element.getAttributeValue (i).length()));
        return parts.joinIntoString (" ");
    }

    // Base64 turns each started group of 3 bytes into 4 characters, padding included: 10 bytes
    // give 16.
    juce::String base64Length (const juce::MemoryBlock& bytes) { return juce::String (juce::Base64::toBase64 (bytes.getData(), bytes.getSize()).length()); }
}

TEST (PackageRefs, OwnBuildsAreEmbeddedOthersReferenced)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    // The two variants differ in their id and therefore in their hash, so recording one as built
    // says nothing about the other.
    const auto mine = effectVariant ("test.mine"), theirs = effectVariant ("test.theirs");

    ASSERT_EQ (p.loadPackageBytes (theirs, true), "");
    EXPECT_EQ (refsOf (p), "packageRef=1 packageSha=" + shaOf (theirs) + " packageName=Tone Filter packageVersion=1.0.0 packageId=test.theirs slotV=2 acct=" + Account::currentId());

    // A downloaded release of the marketplace is referenced with its plug-in, also when it is in the library.
    Store::setVerifiedReleasePlugin (shaOf (theirs), "theirs");
    EXPECT_EQ (refsOf (p), "packageRef=1 packageSha=" + shaOf (theirs) + " packageName=Tone Filter packageVersion=1.0.0 packageId=test.theirs packagePlugin=theirs slotV=2 acct=" + Account::currentId());

    // The built record is what switches the slot from reference to embedding. Name, version and id
    // are then left out, since the package carries them itself.
    ASSERT_TRUE (recordBuilt (shaOf (mine), {}));
    ASSERT_EQ (p.loadPackageBytes (mine, true), "");
    EXPECT_EQ (refsOf (p), "package=" + base64Length (mine) + " packageSha=" + shaOf (mine) + " slotV=2 acct=" + Account::currentId());
    // refsOf shows only a length, so the content is decoded here and compared byte for byte.
    juce::XmlElement element ("SLOT");
    p.writePackageRefs (element, 0);
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, element.getStringAttribute ("package")));
    EXPECT_EQ (decoded.getMemoryBlock(), mine);

    // A package that arrived embedded stays embedded; the slot's account goes with it.
    const auto restored = effectVariant ("test.restored");
    ASSERT_EQ (p.loadPackageBytes (restored, true), "");
    // This package was never recorded as built, so the copy mark with its hash is the only reason
    // for it to be embedded.
    ContainerProbe::setCopySha (p, 0, shaOf (restored));
    ContainerProbe::setAccount (p, 0, "acct-1");
    EXPECT_TRUE (refsOf (p).endsWith ("slotV=2 acct=acct-1"));
    EXPECT_TRUE (refsOf (p).startsWith ("package=")) << refsOf (p);

    EXPECT_EQ (refsOf (p, 1), "");   // an empty slot writes nothing
}

TEST (PackageRefs, MissingPluginsKeepWhatTheyWereRestoredFrom)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    const auto bytes = effectVariant ("test.missing");
    // Describes a plug-in that the slot should hold but does not; nothing is loaded in this test,
    // so every written value comes from this record or from the probe calls.
    ContainerProcessor::MissingPlugin record;
    record.sha = shaOf (bytes);
    record.name = "Gone";
    record.version = "2.0.0";
    record.id = "test.missing";
    record.plugin = "gone";
    ContainerProbe::setMissing (p, 0, record);

    // Kept bytes with the right hash are embedded, with the draft and the plug-in.
    ContainerProbe::setHeldBytes (p, 0, std::make_shared<juce::MemoryBlock> (bytes));
    ContainerProbe::setDraftNumber (p, 0, 7);
    EXPECT_EQ (refsOf (p), "package=" + base64Length (bytes) + " packageSha=" + record.sha + " packageDraft=7 packagePlugin=gone slotV=2");

    // Bytes with another hash fall back to a reference from the record.
    ContainerProbe::setHeldBytes (p, 0, std::make_shared<juce::MemoryBlock> (toneFilterBytes()));
    // The tone filter's bytes do not match the recorded hash, so they are not written under it.
    // Draft 7 is still set but disappears as well, because it goes only with embedded bytes.
    EXPECT_EQ (refsOf (p), "packageRef=1 packageSha=" + record.sha + " packageName=Gone packageVersion=2.0.0 packageId=test.missing packagePlugin=gone slotV=2");

    // References the slot could not resolve are written back exactly.
    auto kept = std::make_shared<juce::XmlElement> ("SLOT");
    kept->setAttribute ("packageRef", "1");
    kept->setAttribute ("packageSha", record.sha);
    kept->setAttribute ("acct", "someone");
    kept->setAttribute ("slotV", "5");
    kept->setAttribute ("other", "x");
    ContainerProbe::setSavedRefs (p, 0, kept);
    // The saved references win over the record and the held bytes, which are both still set. slotV
    // stays 5 instead of becoming 2, and the unknown attribute "other" is left out.
    EXPECT_EQ (refsOf (p), "packageSha=" + record.sha + " packageRef=1 acct=someone slotV=5");
}
