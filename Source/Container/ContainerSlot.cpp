/*
 * Hands out copies of the slot's package and missing record, each under its own lock, so callers
 * use them unlocked.
 */
#include "Container/ContainerSlot.h"

std::shared_ptr<const Package> ContainerSlot::Main::packageNow() const
{
    // The returned pointer keeps its package alive even if setPackage swaps in another meanwhile.
    const juce::ScopedLock sl (lock);
    return package;
}

std::optional<MissingPlugin> ContainerSlot::Main::missingNow() const
{
    const juce::ScopedLock sl (missingRecordLock);
    return missing;
}

void ContainerSlot::Main::setPackage (std::shared_ptr<const Package> newPackage)
{
    {
        const juce::ScopedLock sl (lock);
        std::swap (package, newPackage);
    }
    newPackage.reset();  // the previous package, released outside the lock
}
