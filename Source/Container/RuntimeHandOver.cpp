/*
 * Moves each runtime through one cycle: offer places it in a slot's cell, take lifts it out, and
 * retire or retireOrKeep sends back the one it replaced for deleteRetired to free. The exchanges
 * on the cells give a runtime one owner at a time. Runtimes in the overflow reach the queue only
 * through flushOverflow.
 */
#include "Container/RuntimeHandOver.h"

#include <utility>

RuntimeHandOver::~RuntimeHandOver()
{
    for (int s = 0; s < slotCount; ++s)
        clearSlot (s);
    const juce::ScopedLock sl (runtimeLock);
    deleteRetired();
    for (int i = 0; i < retireOverflowCount; ++i)
        delete std::exchange (retireOverflow[(size_t) i], nullptr);
    retireOverflowCount = 0;
}

void RuntimeHandOver::offer (int slot, std::unique_ptr<SlotRuntime> runtime)
{
    std::unique_ptr<SlotRuntime> neverTaken;
    {
        const juce::ScopedLock sl (runtimeLock);
        neverTaken.reset (cells[(size_t) slot].pending.exchange (runtime.release()));
    }
}

void RuntimeHandOver::deleteRetired()
{
    while (retireFifo.getNumReady() > 0)
    {
        SlotRuntime* runtime = nullptr;
        {
            // The scope ends before the delete: leaving it frees the queue place for the writer,
            // so the pointer has to be copied out and cleared first.
            const auto scope = retireFifo.read (1);
            auto& cell = retireQueue[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
            runtime = cell;
            cell = nullptr;
        }
        delete runtime;
    }
}

void RuntimeHandOver::clearSlot (int slot)
{
    delete cells[(size_t) slot].pending.exchange (nullptr);
    cells[(size_t) slot].installed.store (nullptr);
}

SlotRuntime* RuntimeHandOver::take (int slot) noexcept
{
    auto& pendingCell = cells[(size_t) slot].pending;
    // Room is checked before the runtime is taken, so the one it replaces can be retired. JUCE's
    // fifo leaves one place unused, so 32 places hold 31 runtimes.
    if (pendingCell.load (std::memory_order_relaxed) == nullptr || retireFifo.getFreeSpace() < 1)
        return nullptr;
    return pendingCell.exchange (nullptr);
}

bool RuntimeHandOver::retire (SlotRuntime* runtime) noexcept
{
    if (runtime == nullptr || retireFifo.getFreeSpace() < 1)
        return false;
    const auto scope = retireFifo.write (1);
    retireQueue[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = runtime;
    return true;
}

void RuntimeHandOver::retireOrKeep (SlotRuntime*& place) noexcept
{
    auto* runtime = std::exchange (place, nullptr);
    if (runtime == nullptr || retire (runtime))
        return;
    // The queue is full: keep it here until the timer has made room; it is never dropped.
    jassert (retireOverflowCount < (int) retireOverflow.size());
    if (retireOverflowCount < (int) retireOverflow.size())
        retireOverflow[(size_t) retireOverflowCount++] = runtime;
}

void RuntimeHandOver::flushOverflow() noexcept
{
    // Closes the gaps while it goes: kept is at most i, so no unread entry is overwritten.
    int kept = 0;
    for (int i = 0; i < retireOverflowCount; ++i)
        if (! retire (retireOverflow[(size_t) i]))
            retireOverflow[(size_t) kept++] = retireOverflow[(size_t) i];
    retireOverflowCount = kept;
}
