// Files attached to the next message of a draft: the page's refAdd, refList and refRemove, the attach
// job shared by the chooser and files dropped on the window, and the "refs" event.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/RefFiles.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/DropRelay.h"
#include "Foundation/SignIn.h"
#include "Platform/FilePick.h"

#include <thread>

namespace
{
using Args = Bridge::Args;
using Completion = Bridge::Completion;

// Only the chooser uses these patterns. Bridge::attachFiles takes its paths without looking at
// them, so they do not limit what arrives by another way.
const char* const chooserPatterns = "*.png;*.jpg;*.jpeg;*.webp;*.heic;*.heif;*.gif;*.bmp;*.tif;*.tiff;*.wav;*.wave;*.flac;"
                                    "*.mp3;*.aif;*.aiff;*.aifc;*.m4a;*.aac;*.woff2";
// Paths past this count are left out by Bridge::attachFiles before the job starts: of 70 paths the
// first 64 go on, and nothing in the answer is added there about the other 6.
constexpr int maxAttachPaths = 64;

// A missing argument and one of another type both give an empty string, so callers need no type
// check of their own.
juce::String text (const Args& args, int index)
{
    return args.size() > index && args[index].isString() ? args[index].toString() : juce::String();
}

// Only the phrase "add files" is swapped. A refusal without it passes through unchanged.
juce::String attachWords (const juce::String& refusal)
{
    return refusal.replace ("add files", "attach files");
}

// The session's folder, or the refusal answered in attaching words.
template <typename Run>
void withRefsFolder (Bridge& bridge, const Args& args, const Completion& done, Run run)
{
    const auto session = text (args, 0).substring (0, 200);
    juce::String refusal;
    // An empty File is the sign of refusal, and the text in refusal then says why. The command's
    // own code does not run in that case.
    const auto folder = bridge.sessionFolderFor (session, &refusal);
    if (folder == juce::File())
        return done (Bridge::refusal (attachWords (refusal)));
    // Runs before this function returns, which is why the callers may capture their arguments by
    // reference. Whatever outlives the call, such as a chooser's callback, must capture by value.
    run (session, folder);
}

void refList (Bridge& bridge, const Args& args, Completion done)
{
    withRefsFolder (bridge, args, done, [&] (const juce::String& session, const juce::File&) {
        done (bridge.refsAnswer (session));
    });
}

void refRemove (Bridge& bridge, const Args& args, Completion done)
{
    withRefsFolder (bridge, args, done, [&] (const juce::String& session, const juce::File& folder) {
        // Filled by remove. Only when it comes back non-empty is there something to delete on the
        // server, so an empty one means the removal ends with the local folder.
        juce::String ref;
        const auto error = RefFiles::remove (folder, text (args, 1).substring (0, 140), &ref);
        if (error.isNotEmpty())
            return done (Bridge::refusal (error));
        if (ref.isNotEmpty())
            RefFiles::deleteOnServer (ref);
        const auto answer = Bridge::makeObject ({ { "ok", true } });
        // The event goes out before the reply. It reads the folder again, so its list no longer
        // holds the removed file.
        bridge.sendRefsEvent (session, answer, "remove");
        done (answer);
    });
}

void refAdd (Bridge& bridge, const Args& args, Completion done)
{
    withRefsFolder (bridge, args, done, [&] (const juce::String& session, const juce::File&) {
        // The sink's address identifies the window to the file picker. The screen's capPick uses
        // the same address, so a chooser opened by either blocks the other.
        const void* window = &bridge.sink;
        if (Platform::isPickOpen (window))
            return done (Bridge::refusal ("The file chooser is already open"));
        const auto title = "attach pictures, sounds or fonts to your message: up to "
                           + DraftAssets::sizeText (RefFiles::maxFileBytes) + " a file";
        // The callback may run after this command has returned, so session and done are copied.
        // The token is checked before bridge is touched, since the editor may be gone by then.
        Platform::pickFiles (window, title, chooserPatterns,
                             [&bridge, token = bridge.aliveToken(), session, done] (const juce::Array<juce::File>& chosen) {
                                 if (token.expired())
                                     return;
                                 // Cancelling is a success with a mark and not an error. No event
                                 // is sent, because nothing changed.
                                 if (chosen.isEmpty())
                                     return done (Bridge::makeObject ({ { "ok", true }, { "cancelled", true } }));
                                 // The folder is looked up again because the session may have
                                 // changed while the chooser was open.
                                 if (bridge.sessionFolderFor (session) == juce::File())
                                     return done (Bridge::refusal (attachWords ("open a plugin you are making to add files")));
                                 juce::StringArray paths;
                                 for (const auto& f : chosen)
                                     paths.add (f.getFullPathName());
                                 // The chosen files are the user's own, so no temporary copy is
                                 // named for deletion. The -1 coordinates keep "at" out of the
                                 // answer.
                                 bridge.attachFiles (session, paths, "choose", done, {}, -1, -1);
                             });
    });
}
}

// Reads the pending files afresh on each call, pruning first so that what prune drops is not
// listed. Without a folder the answer is ok false with an empty list, and max is present either
// way.
juce::var Bridge::refsAnswer (const juce::String& sessionId)
{
    const auto folder = sessionFolderFor (sessionId);
    juce::Array<juce::var> files;
    if (folder != juce::File())
    {
        RefFiles::prune (folder);
        for (const auto& item : RefFiles::pendingItems (folder))
            files.add (item.describe());
    }
    return makeObject ({ { "ok", folder != juce::File() }, { "files", files }, { "max", RefFiles::maxPending } });
}

// Builds on refsAnswer, so the event holds the whole current list and not just the change. Its ok
// therefore speaks of the folder, while a failed operation shows in error.
void Bridge::sendRefsEvent (const juce::String& sessionId, const juce::var& result, const juce::String& from)
{
    auto payload = refsAnswer (sessionId);
    auto* o = payload.getDynamicObject();
    o->setProperty ("session", sessionId);
    o->setProperty ("from", from);
    // Only these keys are carried over, and only when present, so the ok of result does not
    // overwrite the one from refsAnswer.
    for (const auto* key : { "added", "refused", "error", "at" })
        if (result.hasProperty (key))
            o->setProperty (key, result[key]);
    sink.emitEvent ("refs", payload);
}

// Runs one attach job at a time per Bridge. A worker thread does the file work, then the message
// thread clears the flag, sends the event and replies. This function takes charge of deleting
// temporary, whichever way it ends.
void Bridge::attachFiles (const juce::String& sessionId, const juce::StringArray& paths, const juce::String& source,
                          Completion reply, const juce::File& temporary, int x, int y)
{
    // The refused drop's copy is deleted here, as no job will do it. The refusal goes out both as
    // an event and as the reply.
    if (attaching)
    {
        DropRelay::deleteCopy (temporary);
        const auto answer = refusal ("Still attaching the last files. Try again in a moment.");
        sendRefsEvent (sessionId, answer, source);
        return reply (answer);
    }
    attaching = true;
    juce::StringArray kept;
    for (int i = 0; i < juce::jmin (paths.size(), maxAttachPaths); ++i)
        kept.add (paths[i]);
    const auto folder = Sessions::folderOf (sessionId);
    // The worker uses only what it captured by value. It carries this for the callback alone,
    // where the token is checked first, because the thread is detached and can outlive the Bridge.
    std::thread ([this, token = aliveToken(), sessionId, folder, kept, source, reply = std::move (reply), temporary, x, y] {
        auto answer = RefFiles::attachFiles (folder, kept, temporary != juce::File()).toVar();
        // A position counts only when both numbers are zero or more, so a drop at 0, 0 is reported
        // and the chooser's -1, -1 is not.
        if (x >= 0 && y >= 0)
            answer.getDynamicObject()->setProperty ("at", makeObject ({ { "x", x }, { "y", y } }));
        // Deleted only once attachFiles has finished with it, and before the token check, so the
        // copy goes even when the editor has closed meanwhile.
        DropRelay::deleteCopy (temporary);
        juce::MessageManager::callAsync ([this, token, sessionId, source, reply, answer] {
            if (token.expired())
                return;
            // Cleared before the event and the reply, so a new attach started in response to
            // either is not refused as busy.
            attaching = false;
            // Success is derived from the missing error key. Files listed under refused do not by
            // themselves make ok false.
            answer.getDynamicObject()->setProperty ("ok", ! answer.hasProperty ("error"));
            sendRefsEvent (sessionId, answer, source);
            reply (answer);
        });
    }).detach();
}

// Looks only in the container's current session and gives false when that has no folder. The name
// is cut at 140 characters, as in refRemove.
bool Bridge::refPicture (const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime)
{
    const auto folder = sessionFolderFor (container.sessionId());
    return folder != juce::File() && RefFiles::readPictureView (folder, name.substring (0, 140), bytes, mime);
}

// Calls completion with empty text when the caller may go on, or with words for the user when the
// sync failed. When no sync is needed, completion runs before this function returns, so callers
// must cope with both timings.
void Bridge::syncFirstThen (const juce::String& sessionId, std::function<void (const juce::String&)> completion)
{
    const auto folder = Sessions::folderOf (sessionId);
    const bool isSession = Sessions::isSessionFolder (folder);
    const auto meta = isSession ? Sessions::readMeta (folder) : juce::var();
    const auto serverDraft = (juce::int64) meta.getProperty ("serverDraft", 0);
    const auto syncRev = (juce::int64) meta.getProperty ("syncRev", 0);
    const bool notes = isSession && ! DraftAssets::assetNotes (folder).isEmpty();
    bool mustSync = false;
    // A sync is forced only for a signed-in draft that has a server draft and asset notes. With
    // syncRev 0 it must sync. With syncRev 3 it syncs only if the stored print differs from the
    // present one.
    if (notes && serverDraft > 0 && Account::readAuth().token.isNotEmpty())
        mustSync = syncRev < 1 || meta.getProperty ("syncPrint", {}).toString() != syncPrintOf (folder, meta);
    if (! mustSync)
        return completion ({});
    // The answer is passed on to the message thread before completion runs. If the Bridge has gone
    // by then, completion is not called at all.
    container.appCore().draftSyncer().queueSyncNow (sessionId, [token = aliveToken(), completion] (juce::var answer) {
        juce::MessageManager::callAsync ([token, completion, answer] {
            if (token.expired())
                return;
            completion ((bool) answer.getProperty ("ok", false)
                            ? juce::String()
                            : juce::String ("Your new files have not reached orvek yet, so the AI could not see them. Try again in a moment."));
        });
    });
}

// Keeps one name more than a message may have, so a caller can tell too many from exactly enough.
// Names are cut to 80 characters before duplicates are dropped, so two that differ only after that
// become one.
juce::StringArray Bridge::messageFileNames (const juce::var& list)
{
    juce::StringArray names;
    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            if (item.isString() && names.size() < RefFiles::maxNamesPerMessage + 1)
                names.addIfNotAlreadyThere (item.toString().substring (0, 80));
    return names;
}

void Bridge::uploadRefs (const juce::String& sessionId, const juce::StringArray& names, const juce::String& bindId, RefsUploaded done)
{
    // Comes before the sign-in check, so a message without files passes even when signed out.
    if (names.isEmpty())
        return done ({}, {}, {});
    if (Account::readAuth().token.isEmpty())
        return done ({}, "Sign in to attach files.", "signin");
    // Does not capture this. The token only decides whether done may still run, and the upload
    // itself finishes even if the editor closes.
    std::thread ([token = aliveToken(), folder = Sessions::folderOf (sessionId), names, bindId, done = std::move (done)] {
        auto up = RefFiles::uploadForMessage (folder, names, bindId);
        juce::MessageManager::callAsync ([token, up = std::move (up), done] {
            if (! token.expired())
                done (up.refs, up.error, up.code);
        });
    }).detach();
}

// Wraps a reply so that the files leave the pending list only after a send that worked. After a
// failed send they stay attached for the next try.
Bridge::Completion Bridge::whenSent (const juce::String& sessionId, const juce::StringArray& names, Completion reply)
{
    return [this, token = aliveToken(), sessionId, names, reply = std::move (reply)] (juce::var answer) {
        if (! names.isEmpty() && (bool) answer.getProperty ("ok", false) && ! token.expired())
        {
            RefFiles::markSent (Sessions::folderOf (sessionId), names);
            // The empty result adds no keys, so the event is just the list that is left after
            // markSent.
            sendRefsEvent (sessionId, juce::var (new juce::DynamicObject()), "sent");
        }
        // Outside the condition on purpose: the reply is passed on for failed sends and after the
        // Bridge has gone.
        reply (answer);
    };
}

namespace CommandFamilies
{
void addRefCommands (Bridge::CommandTable& table)
{
    table["refList"] = refList;
    table["refRemove"] = refRemove;
    table["refAdd"] = refAdd;
}
}
