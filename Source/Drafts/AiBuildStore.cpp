// The build's writes of its conversation log and job fields into the session meta. Each is a durable
// store transaction, so the throttled ones go to a thread of the build's own and the event reader
// reads on; every write carries a generation, and one older than the last written is dropped.
#include "Drafts/AiBuild.h"

void AiBuild::storeMeta (StoreKind kind, bool force, const std::function<std::function<void()>()>& makeWrite)
{
    const auto k = (size_t) kind;
    std::function<void()> write;
    juce::uint64 generation = 0;
    {
        std::lock_guard<std::mutex> q (stores.queue);
        write = makeWrite();
        if (! write)
            return;
        generation = ++stores.nextGeneration;
        if (! force)
        {
            stores.waiting[k] = std::move (write);
            stores.waitingGeneration[k] = generation;
            if (! stores.thread.joinable() && ! stores.end)
                stores.thread = std::thread ([this] { storeLoop(); });
            stores.wake.notify_one();
            return;
        }
        stores.waiting[k] = nullptr;  // older than this one
    }
    std::lock_guard<std::mutex> w (stores.writing);
    if (generation > stores.written[k])
    {
        write();
        stores.written[k] = generation;
    }
}

void AiBuild::storeLoop()
{
    std::unique_lock<std::mutex> q (stores.queue);
    for (;;)
    {
        stores.wake.wait (q, [this] { return stores.end || stores.waiting[0] || stores.waiting[1]; });
        for (size_t k = 0; k < stores.waiting.size(); ++k)
        {
            if (! stores.waiting[k])
                continue;
            auto write = std::exchange (stores.waiting[k], nullptr);
            const auto generation = stores.waitingGeneration[k];
            q.unlock();
            {
                std::lock_guard<std::mutex> w (stores.writing);
                if (generation > stores.written[k])
                {
                    write();
                    stores.written[k] = generation;
                }
            }
            q.lock();
        }
        if (stores.end && ! stores.waiting[0] && ! stores.waiting[1])
            return;
    }
}

void AiBuild::endStores()
{
    {
        std::lock_guard<std::mutex> q (stores.queue);
        stores.end = true;
    }
    stores.wake.notify_one();
    if (stores.thread.joinable())
        stores.thread.join();  // what still waits is written first
}
