#pragma once

/** The draft syncer: keeps the local draft projects in step with the service's working copies.
    So far it holds the process-wide asset-sync flag that snapshots, pulls and content prints read. */
class DraftSyncer
{
public:
    /** Whether asset files take part in snapshots, pulls and content prints (set after every good account
        sync answer). Atomic: any thread. */
    static bool assetSync() noexcept;

    /** Sets the asset-sync flag. Atomic: any thread. */
    static void setAssetSync (bool on) noexcept;
};
