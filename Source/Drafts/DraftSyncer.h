#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>

/** The draft syncer: keeps the local draft projects in step with the service's working copies on its
    own thread, "orvek plugin sync". One per process, shared by every container (shared()); it ends
    with its last holder.

    So far it holds the process-wide asset-sync flag that snapshots, pulls and content prints read, and
    the thread with its periodic pass, which the plug-ins arm (WorkerKick) and the standalone program
    leaves off. The jobs and the pass itself come with the sync work. */
class DraftSyncer : private juce::Thread
{
public:
    /** Whether asset files take part in snapshots, pulls and content prints (set after every good account
        sync answer). Atomic: any thread. */
    static bool assetSync() noexcept;

    /** Sets the asset-sync flag. Atomic: any thread. */
    static void setAssetSync (bool on) noexcept;

    /** The process's syncer, made on first request. Message thread. */
    static std::shared_ptr<DraftSyncer> shared();

    DraftSyncer();
    /** Asks the thread to end and waits for it: the thread is never killed. */
    ~DraftSyncer() override;

    /** Arms the periodic pass: every interval ms (at least 100) the thread runs a pass. Starts the
        thread unless it runs and wakes it, so it looks at its queue and pass at once. Any thread. */
    void WorkerKick (int intervalMs);

    /** Whether the periodic pass is armed. Any thread. */
    bool isArmed() const noexcept { return armed.load(); }
    /** The pass interval in ms; 0 until armed. Any thread. */
    int interval() const noexcept { return passInterval.load(); }
    /** How many passes the thread ran. Any thread. */
    juce::int64 passCount() const noexcept { return passes.load(); }
    /** Whether the thread runs. */
    bool isRunning() const { return isThreadRunning(); }

private:
    void run() override;
    /** One sync pass over the sessions; empty until the sync work lands. Syncer thread. */
    void runPass();

    std::atomic<int> passInterval { 0 };
    std::atomic<bool> armed { false };
    std::atomic<juce::int64> passes { 0 };
};
