// A working copy changed elsewhere: the tests' handle that stores a new revision made from a project
// folder, as another computer's upload or an agent's change through the connector would leave it.
#include "LocalService/LocalService.h"
#include "Drafts/DraftSnapshot.h"
#include "Foundation/Crypto.h"

namespace LocalService
{
int Server::changeWorkingCopy (int number, const juce::File& project, const juce::var& sessionMeta,
                               const std::string& deviceLabel, bool viaConnector)
{
    juce::MemoryBlock zip;
    juce::String print, error;
    std::vector<SnapshotAsset> assets;
    if (! buildSnapshot (project, sessionMeta, zip, print, error, &assets))
        return 0;
    for (const auto& asset : assets)
    {
        juce::MemoryBlock bytes;
        juce::String why;
        if (! asset.read (bytes, why))
            return 0;
        addWorkingCopyAsset (number, std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()));
    }
    reviseWorkingCopy (number, std::string (static_cast<const char*> (zip.getData()), zip.getSize()), deviceLabel, viaConnector);
    return workingCopy (number).rev;
}
}
