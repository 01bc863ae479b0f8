// The page's library commands and the incoming link, as the window's command table runs them.
#include "Editor/CommandFamilies.h"
#include "Container/LibraryCommands.h"
#include "Container/OpenLink.h"
#include "Container/TakenDownRemoval.h"

namespace
{
using Args = Bridge::Args;

void loadLibrary (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    done (LibraryCommands::loadLibrary (bridge.container, juce::var (args)));
}

void cleanupLibrary (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    done (LibraryCommands::cleanupLibrary (juce::var (args), [&bridge] { bridge.pushState(); }));
}

void libraryRemove (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    const auto error = removeTakenDownPlugin (args.isEmpty() ? juce::String() : args[0].toString());
    bridge.pushState();
    done (error);
}

void takeIncomingLink (Bridge&, const Args&, Bridge::Completion done)
{
    const auto incoming = OpenLink::takeIncoming();
    auto* answer = new juce::DynamicObject();
    if (incoming.link.isNotEmpty())
        answer->setProperty ("link", incoming.link);
    if (incoming.refused)
        answer->setProperty ("refused", true);
    done (juce::var (answer));
}
}

namespace CommandFamilies
{
void addLibraryCommands (Bridge::CommandTable& table)
{
    table["loadLibrary"] = loadLibrary;
    table["cleanupLibrary"] = cleanupLibrary;
    table["takeIncomingLink"] = { takeIncomingLink, Bridge::allowedSignedOut };
    table["libraryRemove"] = libraryRemove;
}
}
