// The fine-tune save from the page: the edited session's checks (a rebased version on its way, the
// work lock) around the container's save, and the session's own manifest.json written after it; the
// edit the page has not saved yet, written away when the window goes; the edit-timing lines.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/EditTiming.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

#include <regex>

namespace
{
using namespace CommandArgs;

const char* const newerText = "newer: a newer version is loading";
const char* const busyText = "This project is busy (it is building or syncing). Try again in a moment.";
const char* const manifestNotWrittenText = "Your edits are in the plugin, but its project's manifest.json could not be written. Save again.";
const char* const nothingChanged = "nothing changed";
const char* const notAManifest = "not a manifest";
constexpr int workLockWaitMs = 1500;
constexpr int maxPendingChars = 262144;
// With five tries, the last one starts at least 10 seconds after the edit was kept.
constexpr int keptRetryMs = 2000;
constexpr int maxKeptRetries = 5;

// "savePluginEdit"(manifest text, dropScreen, inSession, quiet).
void savePluginEdit (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    if (args.isEmpty())
    {
        done ("missing manifest");
        return;
    }
    const auto error = bridge.savePluginEdit (OutsideJson::parse (text (args, 0)), flag (args, 1), flag (args, 2), flag (args, 3));
    // "nothing changed" counts as saved. After any other error the pending edit stays, so
    // flushPendingEdit can still write it when the window goes.
    if (error.isEmpty() || error == nothingChanged)
        bridge.pendingEdit = {};
    done (error);
}

// "editPending"(manifest text, inBuild, sha): the edit the page has not saved yet, or none.
void editPending (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto manifest = args[0].isString() ? args[0].toString() : juce::String();
    const auto sha = string (args, 2);
    // The session and account are noted now, because both may differ by the time the edit is
    // written; writeEdit compares them then. A manifest that is empty or too long, or a bad sha,
    // clears the former pending edit instead of leaving an outdated one to be written.
    if (manifest.isNotEmpty() && manifest.length() <= maxPendingChars && isSha (sha))
        bridge.pendingEdit = { manifest, sha, bridge.container.sessionId(), flag (args, 1), Account::currentId() };
    else
        bridge.pendingEdit = {};
    done ({});
}

// "editTiming"(line): a timing mark of the page's edit path.
void editTiming (Bridge&, const Bridge::Args& args, Bridge::Completion done)
{
    // The whole line must match, so the page cannot put free text into the log: "Save (total) +120
    // ms" passes, while "step 2 +5 ms" fails on the digit in its label.
    static const std::regex mark ("^[A-Za-z :()]+ \\+[0-9]{1,6} ms$", std::regex::ECMAScript);
    const auto line = string (args, 0, 160);
    if (std::regex_match (line.toStdString(), mark))
        EditTiming::append ("page " + line);
    done ({});
}

// An unreadable manifest would fail the same way every time and an unchanged one has nothing to
// save. Other failures, such as a busy project or a sign-out, can pass, so those edits are worth
// keeping.
bool keptWhenFailed (const juce::String& error)
{
    return error.isNotEmpty() && error != nothingChanged && error != notAManifest;
}

juce::String writeEdit (Bridge& bridge, const KeptEdits::Edit& edit, bool quiet);

// A busy project's kept edit is tried again a few times while the window lives.
void retryLater (Bridge& bridge, const KeptEdits::Edit& edit, int left)
{
    // The bridge may be gone when the delay ends, so the token is tested before the reference is
    // used. An edit no longer found was saved or forgotten in the meantime, which ends the
    // retries.
    juce::Timer::callAfterDelay (keptRetryMs, [token = bridge.aliveToken(), &bridge, edit, left] {
        if (token.expired() || ! KeptEdits::find (KeptEdits::keyOf (edit), edit.sha).has_value())
            return;
        bridge.offerKeptEdit();
        // offerKeptEdit returns nothing, so success is read from the kept file: it is still there
        // when the write failed. With left at 1 this was the last try.
        if (left > 1 && KeptEdits::find (KeptEdits::keyOf (edit), edit.sha).has_value())
            retryLater (bridge, edit, left - 1);
    });
}
}

// Saves into the container first and then, for an edit made in a session, into the session's
// manifest. Returns empty on success, else the words for the page. The page's command, the flush
// and the kept edits all come through here.
juce::String Bridge::savePluginEdit (const juce::var& manifest, bool dropScreen, bool inSession, bool quiet)
{
    const auto sid = container.sessionId();
    const auto folder = sid.isNotEmpty() ? Sessions::folderOf (sid) : juce::File();
    const bool useSession = inSession && sid.isNotEmpty() && Sessions::isSessionFolder (folder);

    // Declared outside the block so that it lives until the return: the container's save and the
    // session's manifest are then written under the same lock.
    FileLock work;
    if (useSession)
    {
        // A session whose metadata names a rebased sha takes edits only once that plug-in is
        // playing. With syncRebased at B and A still playing, the edit was made on the older
        // version and is refused; when B plays, it goes through.
        const auto rebased = Sessions::readMeta (folder)["syncRebased"].toString();
        const auto playing = container.activePlugin();
        if (rebased.isNotEmpty() && (playing == nullptr || playing->sha != rebased))
            return newerText;
        if (! FileLock::acquire (work, Sessions::lockFile (folder, "work"), workLockWaitMs))
            return busyText;
    }

    juce::String error;
    container.savePluginEdit (error, manifest, dropScreen, useSession ? folder : juce::File(), quiet);
    // Any words from the container, "nothing changed" included, leave the session's manifest as it
    // was.
    if (error.isEmpty() && useSession)
    {
        // The container already has the edit at this point, so a failure here gets its own words,
        // which tell the user that only the project's file is behind.
        if (! container.appCore().aiBuild (sid)->writeManifest (manifest))
            error = manifestNotWrittenText;
        container.appCore().createWorkingCopy (sid);
    }
    return error;
}

namespace
{
// Why an edit cannot be saved into the slot now, or the save's own answer.
juce::String writeEdit (Bridge& bridge, const KeptEdits::Edit& edit, bool quiet)
{
    if (! Bridge::isSignedIn() || Account::currentId() != edit.account)
        return "signed out";
    const auto playing = bridge.container.activePlugin();
    // A manifest belongs to the plug-in it was edited on. Without this test, an edit made on A
    // would be written over B once the slot has moved on.
    if (playing == nullptr || playing->sha != edit.sha)
        return "the plugin changed since";
    // An edit made for a library copy has no session to match, so only its sha and account decide.
    if (edit.inSession && bridge.container.sessionId() != edit.session)
        return "Another plugin is open";
    // Only a JSON object passes; text that parses to an array, a number or nothing is refused
    // before it reaches the container.
    const auto manifest = OutsideJson::parse (edit.manifest);
    if (manifest.getDynamicObject() == nullptr)
        return notAManifest;
    return bridge.savePluginEdit (manifest, false, edit.inSession, quiet);
}
}

void Bridge::flushPendingEdit (const juce::String& reason)
{
    if (pendingEdit.manifest.isEmpty())
        return;
    // Taken out before the write, so a second flush finds nothing and cannot write the same edit
    // twice.
    const auto edit = std::exchange (pendingEdit, {});
    const auto error = writeEdit (*this, edit, true);
    juce::Logger::writeToLog ("orvek: fine-tune edits not saved yet were written as " + reason + ": "
                              + (error.isEmpty() || error == nothingChanged ? juce::String ("saved") : "NOT saved (" + error + ")"));
    if (! keptWhenFailed (error))
        return;
    if (! KeptEdits::keep (edit, error))
    {
        juce::Logger::writeToLog ("orvek: the unsaved fine-tune edits could not be kept either");
        return;
    }
    juce::Logger::writeToLog ("orvek: the unsaved fine-tune edits are kept and saved when this plugin is open here again");
    // Only a busy project is tried again on a timer, since the lock may soon be free. The other
    // failures wait until noticeKeptEdit sees a different session or plug-in.
    if (error == busyText && ! aliveToken().expired())
        retryLater (*this, edit, maxKeptRetries);
}

void Bridge::offerKeptEdit()
{
    const auto playing = container.activePlugin();
    if (playing == nullptr)
        return;
    // An edit made in the session the window edits, else one made for a library copy.
    juce::StringArray keys;
    if (const auto sid = container.sessionId(); sid.isNotEmpty())
        keys.add (sid);
    // The empty key stands for a library copy and comes last, so an edit of the open session wins.
    // One call writes at most one kept edit: the loop returns after the first one found, whatever
    // came of it.
    keys.add ({});
    for (const auto& key : keys)
    {
        const auto kept = KeptEdits::find (key, playing->sha);
        if (! kept.has_value())
            continue;
        const auto error = writeEdit (*this, *kept, false);
        juce::Logger::writeToLog ("orvek: fine-tune edits kept from before were written: "
                                  + (error.isEmpty() || error == nothingChanged ? juce::String ("saved") : "NOT saved (" + error + ")"));
        // Forgotten when saved, when nothing changed and when the manifest is unreadable, which
        // would otherwise be offered again without end. After other failures the file stays for
        // the next chance.
        if (! keptWhenFailed (error))
            KeptEdits::forget (key, kept->sha);
        return;
    }
}

void Bridge::noticeKeptEdit()
{
    const auto playing = container.activePlugin();
    // Session and sha together, so either one changing leads to a new look at the kept edits:
    // going from "S-A" to "S-B" does, a repeated "S-B" does not.
    auto key = container.sessionId() + "-" + (playing != nullptr ? playing->sha : juce::String());
    if (key == keptEditSeen)
        return;
    // Noted before the offer, so an edit that fails again is not retried on every call for the
    // same plug-in.
    keptEditSeen = std::move (key);
    offerKeptEdit();
}

namespace CommandFamilies
{
void addFineTuneCommands (Bridge::CommandTable& table)
{
    table["savePluginEdit"] = savePluginEdit;
    table["editPending"] = editPending;
    table["editTiming"] = editTiming;
}
}
