// How a saved rack names each slot's plug-in: the whole package embedded, or a reference by sha that a
// restore resolves from the library or the package store.
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Crypto.h"
#include "Stores/StoreLibrary.h"

namespace
{
// The full set that writePackageRefs copies from savedRefs. An attribute added to the writers
// below must be listed here too, or a slot with kept references loses it on the next save.
const char* const refAttributes[] = { "package", "packageSha", "packageRef", "packageName", "packageVersion",
                                      "packageId", "packagePlugin", "packageDraft", "acct", "slotV" };

bool isMarketRelease (const juce::String& sha) { return Store::verifiedPluginOfRelease (sha).isNotEmpty(); }

void embed (juce::XmlElement& element, const juce::MemoryBlock& bytes, const juce::String& sha)
{
    element.setAttribute ("package", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
    element.setAttribute ("packageSha", sha);
}

void reference (juce::XmlElement& element, const juce::String& sha, const juce::String& name, const juce::String& version,
                const juce::String& id, const juce::String& plugin)
{
    element.setAttribute ("packageRef", "1");
    element.setAttribute ("packageSha", sha);
    element.setAttribute ("packageName", name);
    element.setAttribute ("packageVersion", version);
    element.setAttribute ("packageId", id);
    if (plugin.isNotEmpty())
        element.setAttribute ("packagePlugin", plugin);
}
}

// References kept on the slot win over whatever is loaded and are copied unchanged, including
// their acct and slotV. Otherwise writeLoadedPackageRefs picks the form, and slotV and acct are
// added only if it wrote a package or a reference, so an empty slot gets neither.
void ContainerProcessor::writePackageRefs (juce::XmlElement& element, int slotIndex)
{
    auto& slot = slots[(size_t) slotIndex];
    std::shared_ptr<juce::XmlElement> kept;
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        // Copying the shared_ptr under the lock keeps the element alive for reading after the lock
        // is released.
        kept = slot.main.savedRefs;
    }
    if (kept != nullptr)
    {
        for (const auto* name : refAttributes)
            if (kept->hasAttribute (name))
                element.setAttribute (name, kept->getStringAttribute (name));
        return;
    }
    writeLoadedPackageRefs (element, slotIndex);
    if (element.hasAttribute ("package") || element.hasAttribute ("packageRef"))
    {
        element.setAttribute ("slotV", 2);
        if (slot.main.account.isNotEmpty())
            element.setAttribute ("acct", slot.main.account);
    }
}

// Tries the cases in order and the first match wins: a taken-down package that is still loaded,
// held bytes of the missing plug-in, a reference to the missing one, then the loaded package. A
// missing record therefore outranks a different package that is loaded.
void ContainerProcessor::writeLoadedPackageRefs (juce::XmlElement& element, int slotIndex)
{
    auto& slot = slots[(size_t) slotIndex];
    std::optional<MissingPlugin> missing;
    std::shared_ptr<juce::MemoryBlock> held;
    juce::int32 draft = 0;
    juce::String copySha;
    {
        // One lock for all four, so that they describe the same moment.
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        missing = slot.main.missing;
        held = slot.main.heldBytes;
        draft = slot.main.draftNumber;
        copySha = slot.main.copySha;
    }
    const auto package = slot.main.packageNow();

    // Embedded only for the person's own builds and packages that arrived embedded (copySha).
    auto mayEmbed = [&copySha] (const juce::String& sha) { return Store::isMine (sha) || (copySha.isNotEmpty() && copySha == sha); };

    if (missing.has_value() && missing->code == "taken_down" && package != nullptr && package->sha == missing->sha
        && ! isMarketRelease (package->sha) && ! package->packageBytes.isEmpty() && mayEmbed (package->sha))
    {
        embed (element, package->packageBytes, package->sha);
        return;
    }
    // Hashes the held bytes again, so they are embedded only as the package whose sha the record
    // names; on a mismatch the reference below is written.
    if (missing.has_value() && held != nullptr && ! held->isEmpty()
        && Crypto::sha256Hex (held->getData(), held->getSize()) == missing->sha)
    {
        embed (element, *held, missing->sha);
        if (draft > 0)
            element.setAttribute ("packageDraft", draft);
        if (missing->plugin.isNotEmpty())
            element.setAttribute ("packagePlugin", missing->plugin);
        return;
    }
    if (missing.has_value())
    {
        reference (element, missing->sha, missing->name, missing->version, missing->id, missing->plugin);
        return;
    }
    if (package == nullptr)
        return;

    const auto plugin = Store::pluginOfRelease (package->sha);
    // A market release is saved by reference even when copySha matches it; so is a package that
    // may not be embedded or has no bytes.
    if (! isMarketRelease (package->sha) && mayEmbed (package->sha) && ! package->packageBytes.isEmpty())
    {
        embed (element, package->packageBytes, package->sha);
        if (plugin.isNotEmpty())
            element.setAttribute ("packagePlugin", plugin);
        if (const int number = draftIdForPackage (package->sha, package->id); number > 0)
            element.setAttribute ("packageDraft", number);
        return;
    }
    reference (element, package->sha, package->name, package->version, package->id, plugin);
}
