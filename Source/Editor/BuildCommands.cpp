// Server AI builds from the page: "buildStart" (the sign-in check, a copy made the person's own draft
// first, the draft's new files synced and the attached files uploaded, then the hand-over to the
// session's AI build, at most two running per process) and "buildCancel".
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Identifiers.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"

#include <memory>

namespace
{
using Args = Bridge::Args;
using Completion = Bridge::Completion;

const char* const noCopyText = "Its maker turned copies off since you got it. Your work is kept on this computer.";
const char* const copyOfflineText = "Your copy could not be saved to your account just now. Try again.";
const char* const twoBuildsText = "Two builds are already running. Wait for one to finish, or stop one.";

// The callbacks below capture this by value, because the steps of a build finish long after the
// command's arguments are gone.
struct BuildRequest
{
    juce::String session, provider, message, look;
    juce::var note;
    juce::StringArray files;
};

// The code property is present only when a code is given, so the page can tell a coded failure
// from a plain message.
juce::var failed (const juce::String& error, const juce::String& code = {})
{
    if (code.isEmpty())
        return Bridge::makeObject ({ { "ok", false }, { "error", error } });
    return Bridge::makeObject ({ { "ok", false }, { "code", code }, { "error", error } });
}

// The hand-over to the session's AI build, on the message thread.
void handOver (Bridge& bridge, const BuildRequest& request, const std::vector<RefFiles::Sent>& sent, Completion done)
{
    auto& core = bridge.container.appCore();
    juce::String error;
    // Checked again here because the sync and the upload took time, and the session's folder may
    // have gone meanwhile.
    if (! Sessions::isSessionFolder (Sessions::folderOf (request.session)))
        error = "no such session";
    else
    {
        const auto build = core.aiBuild (request.session);
        // A session that is already building is exempt from the limit, so its own message still
        // reaches startBuild. With two builds running, a third session is refused.
        if (core.runningBuildCount() >= 2 && ! build->isBuilding())
            error = twoBuildsText;
        else
        {
            juce::StringArray refs;
            for (const auto& s : sent)
                refs.add (s.ref);
            error = build->startBuild (request.provider, request.message, request.look, request.note, refs);
        }
    }
    // An empty error means the build accepted the message, and only then is a working copy made.
    if (error.isEmpty())
        core.createWorkingCopy (request.session);
    core.noteSessionsChanged();
    // The file names go to whenSent only if the build was accepted and something was uploaded;
    // otherwise it gets an empty list. The page is answered through the wrapped reply, not through
    // done.
    auto reply = bridge.whenSent (request.session, error.isEmpty() && ! sent.empty() ? request.files : juce::StringArray(), std::move (done));
    reply (Bridge::makeObject ({ { "ok", error.isEmpty() }, { "error", error } }));
}

// The draft's new files synced, the attached ones uploaded, then the hand-over.
void startBuild (Bridge& bridge, const BuildRequest& request, Completion done)
{
    const auto folder = Sessions::folderOf (request.session);
    if (! Sessions::isSessionFolder (folder))
        return done (failed ("no such session"));
    // The sync comes first, and an error in it ends the build before any upload. If the Bridge has
    // gone by then, the callback returns without touching it or answering.
    bridge.syncFirstThen (request.session, [&bridge, token = bridge.aliveToken(), request, done] (const juce::String& syncError) {
        if (token.expired())
            return;
        if (syncError.isNotEmpty())
            return done (failed (syncError));
        // Read after the sync rather than before, so that anything the sync wrote to the meta is
        // seen.
        const auto meta = Sessions::readMeta (Sessions::folderOf (request.session));
        const auto plugin = idFromVar (meta["plugin"]);
        // All three must hold: a plug-in id, a server draft of at least 1, and either a
        // conversation or a synced revision. A draft with an id and serverDraft 1, but syncRev 0
        // and no conversation, is not bound, so uploadRefs gets an empty id.
        const bool bound = plugin.isNotEmpty() && intFromVar (meta["serverDraft"], 0) >= 1
                           && (meta["aiConversation"].toString().isNotEmpty() || intFromVar (meta["syncRev"], 0) > 0);
        bridge.uploadRefs (request.session, request.files, bound ? plugin : juce::String(),
                           [&bridge, request, done] (std::vector<RefFiles::Sent> sent, juce::String error, juce::String) {
                               if (error.isNotEmpty())
                                   return done (failed (error));
                               handOver (bridge, request, sent, done);
                           });
    });
}

// A copy of another maker's plug-in becomes the person's own draft on the service first.
void makeCopyOwnThen (Bridge& bridge, const BuildRequest& request, Completion done)
{
    const auto folder = Sessions::folderOf (request.session);
    const auto meta = Sessions::readMeta (folder);
    const auto title = meta["title"].toString().isNotEmpty() ? meta["title"].toString() : juce::String ("plugin");
    auto& core = bridge.container.appCore();
    core.createServerDraft (request.session, title, [&bridge, token = bridge.aliveToken(), request, folder, done] (int status, const juce::var& answer) {
        if (token.expired())
            return;
        // This refusal is final for the copy, so it gets its own code and text instead of the
        // "offline" answer that suggests trying again.
        if (status == 403 && answer["code"].toString() == "no_copy")
            return done (failed (noCopyText, "no_copy"));
        // Success is judged by the plug-in id now in the folder's meta, not by the status. Without
        // an id there is no own draft to build on, and the service's words are shown if it gave
        // any.
        if (idFromVar (Sessions::readMeta (folder)["plugin"]).isEmpty())
        {
            const auto words = answer["error"].toString().substring (0, 200);
            return done (failed (words.isNotEmpty() ? words : juce::String (copyOfflineText), "offline"));
        }
        bridge.container.appCore().draftSyncer().queueSyncNow (request.session, [&bridge, token, request, done] (juce::var synced) {
            // The rest uses the Bridge and the page, so it moves to the message thread. The token
            // is checked after the move, because the window can close while the call is still
            // queued.
            juce::MessageManager::callAsync ([&bridge, token, request, done, synced] {
                if (token.expired())
                    return;
                // The copy must be on the service before the build begins; a failed sync stops
                // here.
                if (! (bool) synced.getProperty ("ok", false))
                    return done (failed (copyOfflineText, "offline"));
                bridge.container.appCore().noteSessionsChanged();
                bridge.pushState();
                startBuild (bridge, request, done);
            });
        });
    });
}

// "buildStart"(session id, provider, message, started, look, fine-tune note, file names)
void buildStart (Bridge& bridge, const Args& args, Completion done)
{
    // Argument 3 is not read. Missing trailing arguments are allowed: the note and the file list
    // fall back to an empty value.
    BuildRequest request;
    request.session = CommandArgs::string (args, 0, 64);
    request.provider = CommandArgs::string (args, 1, 40);
    request.message = CommandArgs::text (args, 2);
    request.look = CommandArgs::string (args, 4).trim().toLowerCase().substring (0, 40);
    request.note = args.size() > 5 ? args[5] : juce::var();
    request.files = Bridge::messageFileNames (args.size() > 6 ? args[6] : juce::var());

    const auto folder = Sessions::folderOf (request.session);
    const bool isSession = request.session.isNotEmpty() && Sessions::isSessionFolder (folder);
    // Asked only for a real session, so an unknown id goes on to startBuild and gets "no such
    // session" rather than a sign-in message.
    if (isSession && Account::readAuth().token.isEmpty())  // the sign-in went after the gate
        return done (failed ("sign in to make plugins", "signin"));
    if (isSession)
    {
        const auto meta = Sessions::readMeta (folder);
        // Only a copy that has no plug-in id yet takes the longer way. Once the id is stored,
        // later builds of the same session go straight to startBuild.
        if (JsonValues::isObject (meta["copyOf"]) && idFromVar (meta["plugin"]).isEmpty())
            return makeCopyOwnThen (bridge, request, std::move (done));
    }
    startBuild (bridge, request, std::move (done));
}

// "buildCancel"(session id): asks the session's running build to stop; the answer is undefined.
void buildCancel (Bridge& bridge, const Args& args, Completion done)
{
    // existingAiBuild can give null, and then there is nothing to stop. The page is answered
    // either way, without waiting for the build to end.
    if (! args.isEmpty())
        if (const auto build = bridge.container.appCore().existingAiBuild (CommandArgs::string (args, 0, 64)))
            (void) build->requestCancel();
    done ({});
}
}

namespace CommandFamilies
{
void addBuildCommands (Bridge::CommandTable& table)
{
    table["buildStart"] = buildStart;
    table["buildCancel"] = buildCancel;
}
}
