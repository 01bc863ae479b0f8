// The page's library commands and the incoming link, as the window's command table runs them; beside
// them the library and the status line in the page's state, and the incoming link's part of the tick.
#include "Editor/CommandFamilies.h"
#include "Container/ContainerProcessor.h"
#include "Container/LibraryCommands.h"
#include "Container/LibraryState.h"
#include "Container/OpenLink.h"
#include "Container/TakenDownRemoval.h"
#include "Editor/StateLibrary.h"

namespace
{
using Args = Bridge::Args;

void loadLibrary (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    done (LibraryCommands::loadLibrary (bridge.container, juce::var (args)));
}

void cleanupLibrary (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // The push is handed over as a callback, so LibraryCommands decides when the page gets its new
    // state.
    done (LibraryCommands::cleanupLibrary (juce::var (args), [&bridge] { bridge.pushState(); }));
}

void libraryRemove (Bridge& bridge, const Args& args, Bridge::Completion done)
{
    // A missing argument becomes an empty id, and the removal itself answers for it.
    const auto error = removeTakenDownPlugin (args.isEmpty() ? juce::String() : args[0].toString());
    // Pushed whether or not the removal worked, and before the answer is given.
    bridge.pushState();
    done (error);
}

void takeIncomingLink (Bridge&, const Args&, Bridge::Completion done)
{
    // Taking the link and answering are one step. The answer is an object in every case and stays
    // empty when nothing was waiting, so the page looks for the fields "link" and "refused"
    // instead of testing for null.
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
    // The one command here that also runs signed out, so a link can be picked up before the user
    // has signed in.
    table["takeIncomingLink"] = { takeIncomingLink, Bridge::allowedSignedOut };
    table["libraryRemove"] = libraryRemove;
}

// State parts fill in fields when the page's state is built. Tick parts compare a running count
// with the value this bridge saw last and send an event when they differ, so each window notices a
// change by itself.
void addLibraryParts (PageParts& parts)
{
    parts.state["library"] = { { "library" }, [] (Bridge&, bool signedIn, juce::DynamicObject& state) {
                                  // Signed out, the field is an empty array and not left out, so
                                  // the page can read it as a list either way.
                                  state.setProperty ("library", signedIn ? stateLibrary (releaseOriginsVar()) : juce::var (juce::Array<juce::var>()));
                              } };
    parts.state["status"] = { { "status" }, [] (Bridge& bridge, bool signedIn, juce::DynamicObject& state) {
                                 auto& container = bridge.container;
                                 // Error and info are blanked when signed out, while busy tells of
                                 // a running download regardless of the sign-in.
                                 state.setProperty ("status", Bridge::makeObject ({ { "error", signedIn ? container.errorText() : juce::String() },
                                                                                    { "info", signedIn ? container.infoText() : juce::String() },
                                                                                    { "busy", container.links().isDownloading() } }));
                             } };

    // A link handed to the program: the page takes it with "takeIncomingLink".
    parts.tick["incomingLink"] = { [] (Bridge& bridge) {
        // Several links between two ticks make one event: with 2 seen and a count of 4, the page
        // is told once and 4 becomes the seen value.
        if (const auto received = OpenLink::incomingCount(); received != bridge.incomingSeen)
        {
            bridge.incomingSeen = received;
            bridge.sink.emitEvent ("incomingLink", juce::var (new juce::DynamicObject()));
            bridge.pushState();
        }
    } };
    // A thumbnail stored: the page asks for its pictures again.
    parts.tick["thumbs"] = { [] (Bridge& bridge) {
        if (const int saved = bridge.accountCore().thumbnailCount(); saved != bridge.thumbsSeen)
        {
            // Stored before the event goes out, so the same count is not announced again. With 5
            // seen and 8 stored, one event carries v = 8.
            bridge.thumbsSeen = saved;
            bridge.sink.emitEvent ("thumbs", Bridge::makeObject ({ { "v", saved } }));
        }
    } };
}
}
