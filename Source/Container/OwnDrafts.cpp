// A project's plug-in that is the account's own draft, brought back from the account: the draft opened
// here and its package played, or, published meanwhile, its release fetched, or the words that it is
// not on the account.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/DraftSyncer.h"
#include "Foundation/Crypto.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

std::function<void (int, std::function<void (const juce::var&)>)> ContainerProcessor::ownDraftOpener;

void ContainerProcessor::fetchOwnDraft (const MissingPlugin& record, int draft, std::shared_ptr<juce::MemoryBlock> bytes)
{
    const int index = activeSlotIndex();
    if (bytes == nullptr || bytes->isEmpty() || draft < 1 || index < 0 || index > 3)
        return;
    // The slot is remembered by number, not index: ownDraftOpened looks the index up again when
    // the answer comes, and gives up if the number is gone.
    const auto number = slots[(size_t) index].main.number;
    juce::WeakReference<ContainerProcessor> weak (this);
    auto done = [weak, number, record, bytes, draft] (const juce::var& answer) {
        // Moves the answer to the message thread, whichever thread it arrives on. The weak
        // reference turns it into nothing if the processor was deleted by then.
        juce::MessageManager::callAsync ([weak, number, record, bytes, draft, answer] {
            if (auto* p = weak.get())
                p->ownDraftOpened (number, record, bytes, draft, answer);
        });
    };
    if (ownDraftOpener)
        ownDraftOpener (draft, std::move (done));
    else
        sharedCore->draftSyncer().queueOpenDraft (draft, std::move (done));
}

void ContainerProcessor::ownDraftOpened (juce::int32 slotNumber, const MissingPlugin& record, std::shared_ptr<juce::MemoryBlock> bytes,
                                         int draft, const juce::var& answer)
{
    const int index = slotIndexByNumber (slotNumber);
    if (index < 0)
        return;
    {
        // The slot may have changed while the answer was on its way; only one still missing the
        // same sha goes on. The lock ends with this block, before the loading below.
        auto& slot = slots[(size_t) index];
        const juce::ScopedLock sl (slot.main.missingRecordLock);
        if (! slot.main.missing.has_value() || slot.main.missing->sha != record.sha)
            return;
    }
    const EditedSlotScope scope (*this, index);
    if (isOwnSessionBuild (*bytes))
    {
        const auto sha = Crypto::sha256Hex (bytes->getData(), bytes->getSize());
        (void) Store::markBuilt (sha, {});
        if (const auto error = loadPackageBytes (*bytes, false); error.isNotEmpty())
            return setErrorText (error);
        // Set only after a successful load: copySha is what lets writeLoadedPackageRefs embed this
        // package in a saved project.
        slots[(size_t) index].main.copySha = sha;
        return;
    }
    auto next = record;
    const auto published = appCore().publishedDraftRelease (draft);
    if (JsonValues::isObject (published) && published["release"].toString().isNotEmpty())
    {
        // The record now names the release instead of the draft, and the slot holds it before
        // lookUpMissing starts.
        next.code = "own_draft";
        next.message = "getting the shared plugin from your account";
        next.sha = published["release"].toString();
        next.plugin = published["plugin"].toString();
        setSlotMissing (next, false);
        lookUpMissing (next);
        return;
    }
    // Reached when the bytes are not an own session build and no release is known, so even an ok
    // answer ends here: the account has a draft, but not this one.
    next.code = "own_draft_gone";
    next.message = JsonValues::isTrue (answer["ok"]) || answer["code"].toString() == "conflict"
                       ? "This draft is not the one on your account."
                       : "This plugin is not on your account.";
    setSlotMissing (next, false);
}
