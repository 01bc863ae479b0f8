#pragma once

#include "Packages/PackageAssets.h"

/** The limits a snapshot must meet, shared by its writer (which refuses to build what a restore would
    refuse), the restore and the kept-project check. */
namespace SnapshotLimits
{
    /** Entries of a snapshot zip, the records included. */
    constexpr int maxEntries = 64;
    /** meta.json and assets.json, in bytes. */
    constexpr juce::int64 maxRecordBytes = 65536;
    /** One project file as stored (and one source file of a kept project), in bytes. */
    constexpr juce::int64 maxStoredFileBytes = 524288;
    /** Built packages in one snapshot. */
    constexpr int maxPackages = 3;
    /** One asset file, in bytes. */
    constexpr juce::int64 maxAssetBytes = (juce::int64) PackageAssets::maxAssetBytes;
    /** Files and bytes of one assets folder (or of the assets of one package). */
    constexpr int maxAssetsPerFolder = 64;
    constexpr juce::int64 maxAssetBytesPerFolder = (juce::int64) PackageAssets::maxPackageAssetBytes;
    /** Distinct asset contents (by SHA-256) and their bytes together. */
    constexpr size_t maxDistinctAssets = 192;
    constexpr juce::int64 maxDistinctAssetBytes = 67108864;
    /** All entries of a snapshot together, uncompressed. */
    constexpr juce::int64 maxUnpackedBytes = 4194304;
    /** File records of assets.json. */
    constexpr int maxFileRecords = 256;
    /** Distinct assets folders and packages together in assets.json. */
    constexpr size_t maxAssetHomes = 8;
}
