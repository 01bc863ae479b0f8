#pragma once

#include "Container/SlotRuntime.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>

/** The one way runtimes cross between the message thread and the audio thread, for the rack's four
    slots. The message thread offers a runtime into a slot's pending cell (an atomic exchange under
    the hand-over lock); the audio thread takes it from there and, once done with a runtime, hands it
    back through the retire queue, which the message thread empties and deletes. When the queue is
    full the audio thread keeps the runtime in its overflow until there is room again: no runtime is
    ever dropped, made or deleted on the audio thread.

    Members marked "audio thread" never lock, allocate or wait; the others belong to the message
    thread unless their comment says otherwise. */
class RuntimeHandOver
{
public:
    static constexpr int slotCount = 4;
    static constexpr int queueSize = 32;

    RuntimeHandOver() = default;
    /** Deletes every runtime still pending or retired (the audio thread must have stopped). */
    ~RuntimeHandOver();

    //==================================================================================================
    // Message thread

    /** Puts the runtime into the slot's pending cell; one offered before and never taken is deleted
        after the lock is released. */
    void offer (int slot, std::unique_ptr<SlotRuntime> runtime);

    /** The runtime waiting in the slot's pending cell; null when none. Only the message thread
        deletes a pending runtime, so it may look at it. */
    SlotRuntime* pending (int slot) const noexcept { return cells[(size_t) slot].pending.load(); }

    /** The runtime the audio thread installed in the slot since the last call, once; null when none. */
    SlotRuntime* takeInstalled (int slot) noexcept { return cells[(size_t) slot].installed.exchange (nullptr); }

    /** Deletes the runtimes in the retire queue. */
    void deleteRetired();

    /** Deletes the slot's pending runtime and forgets its installed one (the container is closing). */
    void clearSlot (int slot);

    /** Held while the message thread works on a slot's runtime outside the audio thread; the
        outermost lock of the container (the order is in ContainerProcessor's class comment). */
    juce::CriticalSection& lock() noexcept { return runtimeLock; }

    //==================================================================================================
    // Audio thread

    /** Takes the slot's pending runtime when there is one and the retire queue has room for the
        runtime it replaces; null otherwise. */
    SlotRuntime* take (int slot) noexcept;

    /** Tells the message thread that the runtime now runs in the slot. */
    void installed (int slot, SlotRuntime* runtime) noexcept { cells[(size_t) slot].installed.store (runtime); }

    /** Queues a runtime for deletion. False (and nothing happens) when the runtime is null or the
        queue is full: the caller keeps it. Never frees, locks or waits. */
    bool retire (SlotRuntime* runtime) noexcept;

    /** Queues the runtime for deletion (or keeps it until the queue has room) and empties place. */
    void retireOrKeep (SlotRuntime*& place) noexcept;

    /** Moves runtimes kept while the queue was full into it, as far as it has room. */
    void flushOverflow() noexcept;

private:
    struct Cell
    {
        std::atomic<SlotRuntime*> pending { nullptr };
        std::atomic<SlotRuntime*> installed { nullptr };
    };

    std::array<Cell, slotCount> cells;
    juce::CriticalSection runtimeLock;

    juce::AbstractFifo retireFifo { queueSize };
    std::array<SlotRuntime*, queueSize> retireQueue {};
    std::array<SlotRuntime*, queueSize> retireOverflow {};   // audio thread
    int retireOverflowCount = 0;

    JUCE_DECLARE_NON_COPYABLE (RuntimeHandOver)
};
