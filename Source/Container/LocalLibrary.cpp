#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

std::vector<LibraryItem> scanLibrary()
{
    std::vector<LibraryItem> items;
    const auto folder = pluginsFolder();
    for (const auto& row : Store::listLibrary())
    {
        const auto file = folder.getChildFile (row.file);
        juce::MemoryBlock bytes;
        if (file.getParentDirectory() != folder || ! file.existsAsFile() || ! file.loadFileAsData (bytes))
            continue;
        juce::String error;
        auto package = PackageReader::readPackage (bytes, error);
        if (package != nullptr && package->sha == row.sha)
            items.push_back ({ file, std::move (package), row.hidden });
    }
    return items;
}
