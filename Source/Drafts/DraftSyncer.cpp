#include "Drafts/DraftSyncer.h"

#include <atomic>
#include <mutex>

namespace
{
    std::atomic<bool> assetSyncFlag { false };

    std::mutex sharedLock;
    std::weak_ptr<DraftSyncer> sharedSyncer;
}

bool DraftSyncer::assetSync() noexcept
{
    return assetSyncFlag.load();
}

void DraftSyncer::setAssetSync (bool on) noexcept
{
    assetSyncFlag.store (on);
}

std::shared_ptr<DraftSyncer> DraftSyncer::shared()
{
    const std::lock_guard<std::mutex> lock (sharedLock);
    auto syncer = sharedSyncer.lock();
    if (syncer == nullptr)
    {
        syncer = std::make_shared<DraftSyncer>();
        sharedSyncer = syncer;
    }
    return syncer;
}

DraftSyncer::DraftSyncer() : juce::Thread ("orvek plugin sync")
{
}

DraftSyncer::~DraftSyncer()
{
    signalThreadShouldExit();
    notify();
    // A pass in progress ends at its next check of threadShouldExit; never cut it off.
    waitForThreadToExit (-1);
}

void DraftSyncer::WorkerKick (int intervalMs)
{
    passInterval.store (juce::jmax (100, intervalMs));
    armed.store (true);
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    notify();
}

void DraftSyncer::run()
{
    // The system keeps 15 characters of a thread's name and refuses a longer one.
    juce::Thread::setCurrentThreadName (getThreadName().substring (0, 15));
    while (! threadShouldExit())
    {
        if (armed.load())
            runPass();
        wait (armed.load() ? passInterval.load() : -1);
    }
}

void DraftSyncer::runPass()
{
    passes.fetch_add (1);
}
