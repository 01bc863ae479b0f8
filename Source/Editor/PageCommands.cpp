// The page's own commands: its state, its saved view, its heartbeat, and its wish to see a stopped plug-in
// screen again; and the standalone program's audio commands, which its audio host answers.
#include "Container/ContainerProcessor.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/ScreenStops.h"

namespace
{
void heartbeat (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto first = CommandArgs::text (args, 0);
    const auto key = CommandArgs::isSha (first) ? first : juce::String();
    juce::StringArray kept;
    for (const auto& word : juce::StringArray::fromTokens (CommandArgs::text (args, 1).substring (0, 64), " ", ""))
        if (word == "ready" || word == "untouched")
            kept.add (word);
    bridge.sink.pageReport (key, kept.joinIntoString (" "));
    done (juce::var());
}

void getState (Bridge& bridge, const Bridge::Args&, Bridge::Completion done)
{
    done (bridge.buildState());
}

void setUiState (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    if (! args.isEmpty())
        bridge.container.setUiState (args[0].toString());
    done (juce::var());
}

void screenRetry (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    ScreenStops::retry (CommandArgs::text (args, 0));
    bridge.pushState();
    done (juce::var());
}
}

namespace CommandFamilies
{
void addPageCommands (Bridge::CommandTable& table)
{
    table["getState"] = { getState, Bridge::allowedSignedOut };
    table["setUiState"] = { setUiState, Bridge::allowedSignedOut };
    table["heartbeat"] = { heartbeat, Bridge::allowedSignedOut };
    table["screenRetry"] = { screenRetry, Bridge::allowedSignedOut };
}

void addAudioHostCommands (Bridge::CommandTable& table)
{
    for (const auto* name : { "audioState", "audioSet", "audioSource", "audioPlay", "micSettings", "titleAreas" })
        table[name] = { [n = juce::String (name)] (Bridge&, const Bridge::Args& args, Bridge::Completion done) {
                            done (AppLinks::appHostCommand ? AppLinks::appHostCommand (n, args)
                                                           : Bridge::makeObject ({ { "error", "not here" } }));
                        },
                        Bridge::standaloneOnly };
}
}
