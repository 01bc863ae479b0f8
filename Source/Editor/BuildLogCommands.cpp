// A session's conversation from the page: its log saved, a fresh server conversation, and its folder
// shown in the file manager.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Platform/DesktopOpen.h"

namespace
{
using namespace CommandArgs;
using Completion = Bridge::Completion;

// The session folder argument i names, or an empty folder.
juce::File sessionFolderArg (const Bridge::Args& args, int i)
{
    const auto folder = Sessions::folderOf (string (args, i, 64));
    return Sessions::isSessionFolder (folder) ? folder : juce::File();
}

// "buildSaveLog"(id, log, title): true when the log was saved as it was; false when the stored log
// had moved on (the page hears "sessionChanged" and reads it again) or nothing was saved.
void buildSaveLog (Bridge& bridge, const Bridge::Args& args, Completion done)
{
    auto& core = bridge.container.appCore();
    const auto folder = args.size() >= 2 ? sessionFolderArg (args, 0) : juce::File();
    bool saved = false;
    bool kept = false;
    if (folder != juce::File())
    {
        const auto id = Sessions::idOf (folder);
        kept = core.aiBuild (id)->saveLog (text (args, 1), text (args, 2), &saved);
        if (saved && ! kept)
            bridge.sink.emitEvent ("sessionChanged", Bridge::makeObject ({ { "id", id } }));
    }
    core.noteSessionsChanged();
    done (saved && kept);
}

// "buildFresh"(id): the next message starts a new server conversation.
void buildFresh (Bridge& bridge, const Bridge::Args& args, Completion done)
{
    if (const auto folder = sessionFolderArg (args, 0); folder != juce::File())
        bridge.container.appCore().aiBuild (Sessions::idOf (folder))->forgetConversation();
    done ({});
}

// "buildFolder"(id): the session's folder in the file manager.
void buildFolder (Bridge&, const Bridge::Args& args, Completion done)
{
    if (const auto folder = sessionFolderArg (args, 0); folder != juce::File())
        juce::ignoreUnused (Platform::showFolder (folder));
    done ({});
}
}

namespace CommandFamilies
{
void addBuildLogCommands (Bridge::CommandTable& table)
{
    table["buildSaveLog"] = buildSaveLog;
    table["buildFresh"] = buildFresh;
    table["buildFolder"] = buildFolder;
}
}
