#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Account/Takedowns.h"
#include "Dsp/CapStore.h"
#include "Container/LocalLibrary.h"
#include "Drafts/DraftSyncer.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

namespace
{
    std::atomic<bool> keyFilesDeleted { false };

    bool playsInstrument (bool instrument, bool standalone) { return instrument && ! standalone; }
}

ContainerProcessor::BusesProperties ContainerProcessor::busesFor (bool instrument, bool isStandalone)
{
    BusesProperties buses;
    if (! playsInstrument (instrument, isStandalone))
        buses = buses.withInput ("Input", juce::AudioChannelSet::stereo(), true);
    buses = buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    if (! playsInstrument (instrument, isStandalone))
        buses = buses.withInput ("Sidechain", juce::AudioChannelSet::stereo(), false);
    return buses;
}

ContainerProcessor::ContainerProcessor (bool instrument, bool isStandalone)
    : juce::AudioProcessor (busesFor (instrument, isStandalone)),
      standalone (isStandalone),
      instrumentPlugin (playsInstrument (instrument, isStandalone)),
      parameters (*this, nullptr, "STATE", makeLayout())
{
    for (int s = 0; s < 4; ++s)
    {
        auto& slot = slots[(size_t) s];
        for (int p = 0; p < 16; ++p)
        {
            auto* param = dynamic_cast<SlotParam*> (parameters.getParameter (SlotParam::identifierFor (s, p)));
            jassert (param != nullptr);
            slotParams[(size_t) s][(size_t) p] = param;
            slot.cells.rawValues[(size_t) p] = parameters.getRawParameterValue (SlotParam::identifierFor (s, p));
            slot.cells.touched[(size_t) p].store (false);
            param->addListener (this);
        }
    }
    slots[0].main.number = nextSlotNumber++;

    sharedSyncer = DraftSyncer::shared();
    if (auto hooks = DraftSyncer::currentHooks(); ! hooks.canKeepEditing)
    {
        hooks.canKeepEditing = [] (const juce::String& sha) { return canKeepEditing (sha); };
        DraftSyncer::setHooks (std::move (hooks));
    }
    sharedCore = AppCore::shared();
    if (! sharedCore->keepReleaseHook)
        sharedCore->keepReleaseHook = keepReleaseInLibrary;
    pool = std::make_unique<juce::ThreadPool> (1);
    dryScratch.setSize (2, 8192);
    crossfadeScratch.setSize (2, 2048);
    delayedSidechain.setSize (2, 8192);
    for (auto& slot : slots)
        slot.audio.safety.prepare (sampleRate);

    deleteObsoleteKeyFiles();
    CapStore::containerOpened();
    loadExample (instrument);
    // No host listens yet: the example's values are the parameters' own from the start, so a host
    // reads them while it sets the instance up and a state saved before any audio keeps them. The
    // timer, on a message thread that may not be the host's, has nothing to tell it then.
    if (auto* example = runtimes.pending (0); example != nullptr && example->package != nullptr && example->pushPending.load())
        publishSlotValues (slots[0], *example);
    fresh.store (true);
    slots[0].main.account.clear();
    startTimer (33);
    sharedCore->addClient (this);
    Account::addListener (this);
}

ContainerProcessor::~ContainerProcessor()
{
    Account::removeListener (this);
    sharedCore->removeClient (this);
    for (auto& row : slotParams)
        for (auto* param : row)
            if (param != nullptr)
                param->removeListener (this);
    CapStore::flushAll();
    cancelGroup.cancelAll();
    // Running jobs were interrupted and their requests cancelled; wait for them to end, since the
    // pool would otherwise kill a thread that is still in one.
    if (! pool->removeAllJobs (true, 3000))
    {
        DBG ("orvek: waiting for the container's background work to end");
        while (! pool->removeAllJobs (true, 1000)) {}
    }
    stopTimer();

    for (auto& slot : slots)
    {
        delete slot.audio.active;
        delete slot.audio.outgoing;
        slot.audio.active = slot.audio.outgoing = nullptr;
        runtimes.clearSlot (slot.index);
    }
    {
        const juce::ScopedLock sl (runtimes.lock());
        runtimes.deleteRetired();
    }
    // Posted completions now find no container; the pool's jobs have ended before the group goes.
    masterReference.clear();
    pool.reset();
    sharedCore.reset();
    sharedSyncer.reset();
    CapStore::containerClosed();
}

juce::AudioProcessorValueTreeState::ParameterLayout ContainerProcessor::makeLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (int s = 0; s < 4; ++s)
    {
        slots[(size_t) s].index = s;
        slots[(size_t) s].rackSize = &slotCount;
        for (int p = 0; p < 16; ++p)
            layout.add (std::make_unique<SlotParam> (*this, slots[(size_t) s], p));
    }
    return layout;
}

void ContainerProcessor::deleteObsoleteKeyFiles()
{
    // The provider key files of older versions are gone from the sign-in; remove them once per process.
    if (keyFilesDeleted.exchange (true))
        return;
    const juce::ScopedLock sl (Account::authLock());
    for (auto* name : { "provider-key.json", "provider-key.json.tmp" })
        (void) appDataFolder().getChildFile (name).deleteFile();
}

void ContainerProcessor::loadExample (bool instrument)
{
    const bool poly = playsInstrument (instrument, standalone);
    const juce::MemoryBlock bytes (poly ? examplePackage_analogPoly_data : examplePackage_toneFilter_data,
                                   poly ? examplePackage_analogPoly_size : examplePackage_toneFilter_size);
    // A failing example leaves slot 0 empty; the container works without it.
    (void) loadPackageBytes (bytes, true);
}

//======================================================================================================
const juce::String ContainerProcessor::getName() const
{
    return instrumentPlugin.load() && ! standalone ? "orvek instrument" : "orvek";
}

bool ContainerProcessor::acceptsMidi() const
{
    return instrumentPlugin.load() || standalone || wrapperType == wrapperType_VST3;
}

bool ContainerProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto mainOut = layout.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.getMainOutputChannelSet();
    if (mainOut != juce::AudioChannelSet::mono() && mainOut != juce::AudioChannelSet::stereo())
        return false;
    if (instrumentPlugin.load() && ! standalone)
        return layout.inputBuses.isEmpty();
    if (layout.inputBuses.size() < 1 || layout.inputBuses.size() > 2 || layout.outputBuses.size() != 1)
        return false;
    // Main input and output alike: hosts that are offered mono in with stereo out may pick it for a
    // mono track and then feed the plug-in nothing (Ardour does), while mono to mono plays.
    if (layout.getMainInputChannelSet() != mainOut)
        return false;
    if (layout.inputBuses.size() == 2)
    {
        const auto side = layout.inputBuses[1];
        return side.isDisabled() || side == juce::AudioChannelSet::mono() || side == juce::AudioChannelSet::stereo();
    }
    return true;
}

void ContainerProcessor::parameterValueChanged (int index, float)
{
    if (suppressParamChanges.load() || index < 0 || index > 63)
        return;
    slots[(size_t) (index / 16)].cells.touched[(size_t) (index % 16)].store (true);
}

//======================================================================================================
// Hand-over helpers shared by the audio path and the message thread

// Reads the module's state for the message thread's latest request. Whoever holds the slot's claim
// runs it: the audio thread in its block, or the message thread when no block comes.
void ContainerProcessor::serveStateRequest (Slot& slot) noexcept
{
    const auto request = slot.cells.stateRequest.load();
    if (request == slot.cells.stateServed.load())
        return;
    auto* runtime = slot.audio.active;
    slot.cells.stateLength = -1;
    slot.cells.stateFrom = runtime;
    if (runtime != nullptr && ! runtime->stateScratch.empty())
        slot.cells.stateLength = runtime->dsp.readState (runtime->stateScratch.data(), (int) runtime->stateScratch.size());
    slot.cells.stateServed.store (request);
}

bool ContainerProcessor::captureSlotState (int slotIndex, juce::MemoryBlock& bytes)
{
    if (slotIndex < 0 || slotIndex > 3)
        return false;
    auto& slot = slots[(size_t) slotIndex];
    const juce::ScopedLock sl (runtimes.lock());
    const auto request = slot.cells.stateRequest.fetch_add (1) + 1;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto blocksAtStart = blockCounter.load();

    const auto served = [&] { return slot.cells.stateServed.load() == request; };
    while (! served())
    {
        const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
        if (waited > 250.0 || (waited > 40.0 && blockCounter.load() == blocksAtStart))
            break;
        juce::Thread::sleep (1);
    }

    if (! served())
    {
        // No block came to serve it: claim the slot and read the state here.
        int expected = 0;
        const auto claimStart = juce::Time::getMillisecondCounterHiRes();
        while (! slot.cells.inUse.compare_exchange_strong (expected, 2))
        {
            expected = 0;
            if (juce::Time::getMillisecondCounterHiRes() - claimStart > 1000.0)
            {
                ++stateCaptureGiveUps;
                return false;
            }
            juce::Thread::sleep (1);
        }
        serveStateRequest (slot);  // unless a block served it meanwhile
        slot.cells.inUse.store (0);
    }

    const auto* from = slot.cells.stateFrom;
    if (from == nullptr || slot.cells.stateLength < 0 || (size_t) slot.cells.stateLength > from->stateScratch.size())
        return false;
    bytes.replaceAll (from->stateScratch.data(), (size_t) slot.cells.stateLength);
    return true;
}

//==============================================================================
namespace
{
    std::atomic<ContainerProcessor::EditorMaker> editorMaker { nullptr };
}

void ContainerProcessor::setEditorMaker (EditorMaker maker)
{
    editorMaker.store (maker);
}

juce::AudioProcessorEditor* ContainerProcessor::createEditor()
{
    sharedCore->pluginInUse();
    const auto maker = editorMaker.load();
    return maker != nullptr ? maker (*this) : nullptr;
}
