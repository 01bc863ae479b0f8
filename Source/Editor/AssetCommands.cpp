// The page's draft asset commands: the asset target, the list of a draft's asset files with their
// facts and limits, renaming and removing them, and the "assets" event after a change.
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Packages/JsonValues.h"

namespace
{
using namespace CommandArgs;
using Completion = Bridge::Completion;

const char* const noSessionForAssets = "open a plugin you are making to add files";
// 25 MiB (25 * 1024 * 1024), sent to the page both as "max" and as the "plugin" limit, so the two
// figures agree.
constexpr juce::int64 pluginBytes = 26214400;

bool isPluginId (const juce::var& value)
{
    // A missing field reads as void and a number is not a string, so both fail here before any
    // text is compared.
    if (! value.isString())
        return false;
    const auto text = value.toString();
    return text.length() >= 1 && text.length() <= 40
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
}

juce::String sessionArg (const Args& args) { return text (args, 0).substring (0, 200); }

// Runs the command with the session's folder, or answers the refusal.
void withFolder (Bridge& bridge, const Args& args, Completion& done,
                 const std::function<void (const juce::String&, const juce::File&)>& run)
{
    // run is called before this function returns, which is why the commands' lambdas can capture
    // their arguments and completion by reference. Keeping run for later would leave those
    // references dangling.
    const auto session = sessionArg (args);
    juce::String refusal;
    const auto folder = bridge.sessionFolderFor (session, &refusal);
    if (folder == juce::File())
        done (Bridge::refusal (refusal));
    else
        run (session, folder);
}

void assetTarget (Bridge& bridge, const Args& args, Completion done)
{
    const auto session = sessionArg (args);
    // An id that is not the edited session clears the earlier target, and the page then gets void
    // instead of a refusal text.
    bridge.assetTarget = bridge.sessionFolderFor (session) != juce::File() ? session : juce::String();
    done (bridge.assetTarget.isNotEmpty() ? bridge.assetListAnswer (session) : juce::var());
}

void assetList (Bridge& bridge, const Args& args, Completion done)
{
    withFolder (bridge, args, done, [&] (const juce::String& session, const juce::File&) {
        done (bridge.assetListAnswer (session));
    });
}

void assetRemove (Bridge& bridge, const Args& args, Completion done)
{
    withFolder (bridge, args, done, [&] (const juce::String& session, const juce::File& folder) {
        // An empty error text means the file was removed. Only then does the page get an "assets"
        // event, and it is sent before the command's own answer.
        const auto error = DraftAssets::removeAsset (folder, text (args, 1).substring (0, 140));
        const auto answer = error.isEmpty() ? Bridge::makeObject ({ { "ok", true } }) : Bridge::refusal (error);
        if (error.isEmpty())
            bridge.sendAssetsEvent (session, answer, "remove");
        done (answer);
    });
}

void assetRename (Bridge& bridge, const Args& args, Completion done)
{
    withFolder (bridge, args, done, [&] (const juce::String& session, const juce::File& folder) {
        juce::String finalName;
        const auto error = DraftAssets::renameAsset (folder, text (args, 1).substring (0, 140), text (args, 2).substring (0, 200), finalName);
        // The answer carries "name" whether or not the rename worked; "error" is added only on
        // failure, and only a success sends the event.
        auto answer = Bridge::makeObject ({ { "ok", error.isEmpty() }, { "name", finalName } });
        if (error.isNotEmpty())
            answer.getDynamicObject()->setProperty ("error", error);
        else
            bridge.sendAssetsEvent (session, answer, "rename");
        done (answer);
    });
}
}

juce::File Bridge::sessionFolderFor (const juce::String& sessionId, juce::String* refusalText) const
{
    const auto folder = Sessions::folderOf (sessionId);
    // The empty id needs its own test, because it would equal container.sessionId() whenever that
    // is empty too. The folder must also still exist on disk, so an id whose folder was deleted is
    // refused.
    if (sessionId.isNotEmpty() && sessionId == container.sessionId() && Sessions::isSessionFolder (folder) && folder.isDirectory())
        return folder;
    if (refusalText != nullptr)
        *refusalText = noSessionForAssets;
    return {};
}

juce::var Bridge::assetListAnswer (const juce::String& sessionId)
{
    // A session that is not the edited one still gets a complete answer with "ok" true: no files,
    // "ready" false and 0 bytes used. Callers that want a refusal check the folder first, as
    // withFolder does.
    const auto folder = sessionFolderFor (sessionId);
    const bool known = folder != juce::File();
    auto* o = new juce::DynamicObject();
    // The var shares ownership of the object, so o stays valid for as long as answer lives.
    juce::var answer (o);
    o->setProperty ("ok", true);

    const auto listed = known ? DraftAssets::listAssets (folder) : std::vector<DraftAssets::Asset>();
    juce::Array<juce::var> files;
    juce::int64 used = 0;
    for (const auto& asset : listed)
    {
        files.add (asset.describe());
        used += asset.size;
    }
    o->setProperty ("files", files);
    // A draft can have a session folder before it has a plug-in folder; until both are there the
    // page is told why files cannot be added.
    const bool ready = known && DraftAssets::pluginFolder (folder) != juce::File();
    o->setProperty ("ready", ready);
    if (! ready)
        o->setProperty ("why", "Files can be added once the plugin is made.");

    const auto meta = known ? Sessions::readMeta (folder) : juce::var();
    // Either a well-formed plug-in id or a draft number above 0 counts as being on the account.
    // With no known folder meta is void, and both tests come out false.
    const bool onAccount = isPluginId (meta["plugin"]) || JsonValues::asInt (meta["serverDraft"]) > 0;
    o->setProperty ("onAccount", onAccount);

    // Lists the draft files that the playing plug-in already carries. A file matches on name and
    // byte count, without comparing contents: a draft file of 1000 bytes is left out when the
    // package holds 900 bytes under that name.
    juce::Array<juce::var> inPlugin;
    if (sessionId.isNotEmpty() && sessionId == container.sessionId())
        if (const auto package = container.activePlugin())
            for (const auto& asset : listed)
                for (const auto& carried : package->assets)
                    if (carried.name == asset.name && (juce::int64) packageEntryBytes (carried).getSize() == asset.size)
                    {
                        inPlugin.add (asset.name);
                        // Stops at the first match, so one draft file is listed once even if the
                        // package repeats its name.
                        break;
                    }
    o->setProperty ("inPlugin", inPlugin);
    o->setProperty ("max", pluginBytes);
    // "used" is the sum of the listed files' sizes, in bytes like the "file" and "plugin" limits;
    // "files" is a count.
    o->setProperty ("limits", makeObject ({ { "file", DraftAssets::maxCleanedBytes }, { "plugin", pluginBytes },
                                            { "files", 64 }, { "used", used } }));
    o->setProperty ("syncs", onAccount && DraftSyncer::assetSync());
    o->setProperty ("pending", known && ! DraftAssets::assetNotes (folder).isEmpty());
    return answer;
}

void Bridge::sendAssetsEvent (const juce::String& sessionId, const juce::var& result, const juce::String& from)
{
    // A change that added files gives an edit of a published plug-in its working copy; renames and
    // removals add none.
    if (const auto* added = result["added"].getArray(); result["error"].toString().isEmpty() && added != nullptr && ! added->isEmpty())
    {
        accountCore().createWorkingCopy (sessionId);
        accountCore().noteSessionsChanged();
    }
    // Built after the change, so the list and the used bytes already reflect it. The answer is an
    // object in every case, so the pointer below is not null.
    auto payload = assetListAnswer (sessionId);
    auto* o = payload.getDynamicObject();
    o->setProperty ("session", sessionId);
    o->setProperty ("from", from);
    // Only keys the result has are copied. Its "ok" is not among them, so the payload keeps the
    // list's own "ok" of true even for a failed change; the page has to look at "error".
    for (auto* key : { "added", "refused", "error", "name", "at" })
        if (result.hasProperty (key))
            o->setProperty (key, result[key]);
    sink.emitEvent ("assets", payload);
}

namespace CommandFamilies
{
void addAssetCommands (Bridge::CommandTable& table)
{
    // A bare handler converts to a Registration with the default access, signedInOnly.
    table["assetTarget"] = assetTarget;
    table["assetList"] = assetList;
    table["assetRemove"] = assetRemove;
    table["assetRename"] = assetRename;
}
}
