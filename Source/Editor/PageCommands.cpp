// The page's own reports: its heartbeat, and its wish to see a stopped plug-in screen again.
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
    table["heartbeat"] = heartbeat;
    table["screenRetry"] = screenRetry;
}
}
