#include "Drafts/DraftSyncer.h"

#include <atomic>

namespace
{
    std::atomic<bool> assetSyncFlag { false };
}

bool DraftSyncer::assetSync() noexcept
{
    return assetSyncFlag.load();
}

void DraftSyncer::setAssetSync (bool on) noexcept
{
    assetSyncFlag.store (on);
}
