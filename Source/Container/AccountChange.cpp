// The rack across a change of the resident account: slots of the account that leaves are parked with
// their references and load again when it comes back; what the new account may use stays.
#include "Container/ContainerProcessor.h"

// Notes the references of the slots that belong to the leaving account, for accountChanged to park
// them with. Slots that already wait for an account are left out, since they have their references
// from when they were parked.
void ContainerProcessor::accountWillChange (const juce::String& previousId)
{
    // Notes left from an earlier call must not be mixed with these, even when there is no previous
    // account.
    refsBeforeAccountChange.clear();
    if (previousId.isEmpty())
        return;
    const int count = juce::jlimit (1, 4, slotCount.load());
    for (int s = 0; s < count; ++s)
    {
        const auto& slot = slots[(size_t) s];
        if (slot.main.waitingForAccount || slot.main.account != previousId)
            continue;
        auto refs = std::make_shared<juce::XmlElement> ("REF");
        writePackageRefs (*refs, s);
        // A slot that yields no references gets no note; accountChanged then falls back on its
        // savedRefs.
        if (refs->getNumAttributes() > 0)
            refsBeforeAccountChange[s] = std::move (refs);
    }
}

void ContainerProcessor::accountChanged (const juce::String& previousId, const juce::String& newId, Account::Cause)
{
    if (previousId != newId)
    {
        // An open edit does not outlive its account. The edited slot is switched on again first,
        // while the session that names it is still set.
        if (editedSessionId.isNotEmpty())
            if (const int edited = editTargetSlot(); edited >= 0 && edited < 4)
                slots[(size_t) edited].cells.switchedOff.store (false);
        setEditedSession ({});
        slotBeforeEdit.reset();
    }

    bool changed = false;
    const int count = juce::jlimit (1, 4, slotCount.load());
    for (int s = 0; s < count; ++s)
    {
        auto& slot = slots[(size_t) s];
        if (slot.main.waitingForAccount)
        {
            std::shared_ptr<juce::XmlElement> refs;
            {
                // The lock covers just the copying of the pointer; the loading below runs without
                // it.
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                refs = slot.main.savedRefs;
            }
            // A waiting slot loads again only for the account its references name. For another
            // account, or none, it stays parked.
            if (newId.isEmpty() || refs == nullptr || refs->getStringAttribute ("acct") != newId)
                continue;
            // Works on a copy, so the saved references that others can reach stay as they are.
            juce::XmlElement copy (*refs);
            const auto request = loadRequestFromRefs (copy);
            const EditedSlotScope scope (*this, s);
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                slot.main.missing.reset();
            }
            slot.cells.unavailable.store (false);
            runLoadRequest (request);
            changed = true;
        }
        else if (slot.main.account.isNotEmpty() && slot.main.account == previousId)
        {
            bool missing = false;
            {
                const juce::ScopedLock sl (slot.main.missingRecordLock);
                missing = slot.main.missing.has_value();
            }
            // A slot that is loaded and open to the new account keeps playing; just its owner
            // changes.
            if (! missing && slotPlugin (s) != nullptr && availableToAccount (s))
            {
                slot.main.account = newId;
            }
            else
            {
                std::shared_ptr<juce::XmlElement> refs;
                // The note taken before the change comes first, the saved references second; both
                // may be absent, and the slot is then parked with null.
                if (const auto noted = refsBeforeAccountChange.find (s); noted != refsBeforeAccountChange.end())
                    refs = noted->second;
                else
                {
                    const juce::ScopedLock sl (slot.main.missingRecordLock);
                    refs = slot.main.savedRefs;
                }
                parkSlot (s, std::move (refs));
            }
            changed = true;
        }
    }
    refsBeforeAccountChange.clear();

    if (changed)
    {
        updateLatencyAndTail();
        updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
    }
    sendChangeMessage();
}

// Empties a slot but keeps the references it can load from later. Setting unavailable makes the
// audio thread pass the dry signal, so switchedOff can be cleared at the end.
void ContainerProcessor::parkSlot (int slotIndex, std::shared_ptr<juce::XmlElement> refs)
{
    auto& slot = slots[(size_t) slotIndex];
    const EditedSlotScope scope (*this, slotIndex);
    slot.main.waitingForAccount = true;
    slot.main.account.clear();
    {
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        slot.main.savedRefs = std::move (refs);
        slot.main.heldBytes.reset();
        slot.main.draftNumber = 0;
    }
    {
        // Taken after the other lock has been released, so the two are not held together here.
        const juce::ScopedLock sl (dataLock);
        resetSlotData (slot, {});
    }
    setSlotMissing ({}, true);
    slot.cells.unavailable.store (true);
    slot.main.setPackage (nullptr);
    slot.main.copySha.clear();
    slot.cells.switchedOff.store (false);
}
