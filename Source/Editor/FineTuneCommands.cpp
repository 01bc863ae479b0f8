// The fine-tune save from the page: the edited session's checks (a rebased version on its way, the
// work lock) around the container's save, and the session's own manifest.json written after it.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/FileUtil.h"

namespace
{
const char* const newerText = "newer: a newer version is loading";
const char* const busyText = "This project is busy (it is building or syncing). Try again in a moment.";
const char* const manifestNotWrittenText = "Your edits are in the plugin, but its project's manifest.json could not be written. Save again.";
constexpr int workLockWaitMs = 1500;

// "savePluginEdit"(manifest text, dropScreen, inSession, quiet).
void savePluginEdit (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    if (args.isEmpty())
    {
        done ("missing manifest");
        return;
    }
    using namespace CommandArgs;
    done (bridge.savePluginEdit (juce::JSON::parse (text (args, 0)), flag (args, 1), flag (args, 2), flag (args, 3)));
}
}

juce::String Bridge::savePluginEdit (const juce::var& manifest, bool dropScreen, bool inSession, bool quiet)
{
    const auto sid = container.sessionId();
    const auto folder = sid.isNotEmpty() ? Sessions::folderOf (sid) : juce::File();
    const bool useSession = inSession && sid.isNotEmpty() && Sessions::isSessionFolder (folder);

    FileLock work;
    if (useSession)
    {
        const auto rebased = Sessions::readMeta (folder)["syncRebased"].toString();
        const auto playing = container.activePlugin();
        if (rebased.isNotEmpty() && (playing == nullptr || playing->sha != rebased))
            return newerText;
        if (! FileLock::acquire (work, Sessions::lockFile (folder, "work"), workLockWaitMs))
            return busyText;
    }

    juce::String error;
    container.savePluginEdit (error, manifest, dropScreen, useSession ? folder : juce::File(), quiet);
    if (error.isEmpty() && useSession && ! container.appCore().aiBuild (sid)->writeManifest (manifest))
        error = manifestNotWrittenText;
    return error;
}

namespace CommandFamilies
{
void addFineTuneCommands (Bridge::CommandTable& table)
{
    table["savePluginEdit"] = savePluginEdit;
}
}
