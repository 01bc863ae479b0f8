#pragma once

#include "Packages/Package.h"

/** Builds package files. Pure functions without shared state: safe on any thread, several at once. */
namespace PackageWriter
{
    /** The bytes of a new package that carries package's DSP module, screen and assets with manifest
        as its manifest.json (written in JUCE's multi-line JSON form). withoutScreen leaves out ui.html
        and removes "ui" from the manifest object (the caller's object shares that change). The result
        is read back with PackageReader::readPackage before it is returned; on any failure answers an
        empty block with error set ("manifest must be an object", "could not write the package" or
        the reader's text). The package read back goes to readBack when one is given. */
    juce::MemoryBlock writePackage (const Package& package, juce::var manifest, bool withoutScreen, juce::String& error,
                                    std::shared_ptr<const Package>* readBack = nullptr);
}
