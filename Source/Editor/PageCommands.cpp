// The page's own reports: its heartbeat.
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"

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
}

namespace CommandFamilies
{
void addPageCommands (Bridge::CommandTable& table)
{
    table["heartbeat"] = heartbeat;
}
}
