#pragma once

#include "Packages/Package.h"

#include <memory>
#include <vector>

/** One plug-in of the account's library as it is on this computer. */
struct LibraryItem
{
    juce::File file;
    std::shared_ptr<const Package> package;
    bool hidden = false;
};

/** The library's plug-ins that are really there: one item per library row whose file lies in the
    Plugins folder and reads into a package with the row's sha, in the library's order (file name
    regardless of case, then sha). Rows that fail are left out. Any thread; reads every file. */
std::vector<LibraryItem> scanLibrary();
