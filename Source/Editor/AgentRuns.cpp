// The window's coding-agent run: agentSend (the checks, the probe, the run's connector token, its
// private folder and the run itself), its events relayed to the page as "agent" with every passing
// build taken into the session, and the end of the run (stop, window, page or account gone), which
// withdraws the token, deletes the folder and gives the machine-wide slot back. Also agentStop,
// agentInfo and agentRebind.
#include "Account/AccountSession.h"
#include "Account/AppCore.h"
#include "Account/ConnectorTokens.h"
#include "Agents/AgentRun.h"
#include "Agents/AgentRunServices.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/RefFiles.h"
#include "Drafts/Sessions.h"
#include "Editor/AgentCommands.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace
{
using Args = Bridge::Args;
using Completion = Bridge::Completion;

// The characters of a conversation key, plug-in id or draft id. Dots, slashes and spaces are out.
const char* const keyChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
const char* const modelChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-[]:";
const char* const systemPrompt = "You are building an audio plugin for the person inside orvek. Use only the orvek tools: you have no files, "
                                 "no commands and no web here, and nothing else is allowed. Keep replies short and plain, with no links "
                                 "and no markup. new and build take a note: one short sentence of what you are doing.";
// Counted after agentSend has appended the fine-tune note: 20000 characters pass, 20001 are
// refused.
constexpr int maxMessageLength = 20000;

bool isKey (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 64 && text.containsOnly (keyChars);
}

juce::var refused (const juce::String& code, const juce::String& error)
{
    return Bridge::makeObject ({ { "ok", false }, { "code", code }, { "error", error } });
}

// Gives a one-line name without double quotes, so it can stand inside quoted text: My "Big" Synth
// becomes My 'Big' Synth.
juce::String cleanName (const juce::String& text)
{
    return Agents::cleanText (text, 40).replaceCharacter ('"', '\'').replaceCharacter ('\n', ' ');
}

juce::File runsFolder()
{
    return Agents::folder().getChildFile ("runs");
}

/** The run folder's owner lock: held by its run while it lives; a folder whose lock anyone can take
    was left by a program that ended without ending its run. */
int lockRunFolder (const juce::File& folder)
{
    // The lock belongs to the open descriptor, so the system drops it when the process dies,
    // however it dies. O_CLOEXEC keeps started programs from inheriting the descriptor and holding
    // the lock after their parent is gone. LOCK_NB makes a held lock fail at once instead of
    // waiting.
    const int fd = ::open (folder.getChildFile ("owner.lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

/** The run folders that programs left behind (crashed, killed) go; a token still named in one's
    mcp.json is withdrawn first. */
void clearLeftRuns (AppCore& core)
{
    for (const auto& folder : runsFolder().findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::no))
    {
        // A new run's folder exists for a moment before its lock file does. Without a lock file, a
        // folder changed 20 seconds ago is left alone, while one changed two minutes ago counts as
        // left behind.
        if (! folder.getChildFile ("owner.lock").existsAsFile()
            && juce::Time::getCurrentTime() - folder.getLastModificationTime() < juce::RelativeTime::minutes (1))
            continue;   // a run being made this moment
        const int fd = lockRunFolder (folder);
        if (fd < 0)
            continue;   // a live run's
        juce::var config;
        // The token must be read before the folder is deleted, since this file is where it is
        // found again. A config that does not parse skips the withdrawal, and the folder still
        // goes.
        if (OutsideJson::parse (folder.getChildFile ("priv/mcp.json").loadFileAsString(), config))
        {
            const auto header = config["mcpServers"]["orvek"]["headers"]["Authorization"].toString();
            if (const auto token = header.fromFirstOccurrenceOf ("Bearer ", false, false); ConnectorTokens::isConnectorToken (token))
                core.account().requestConnectorToken ({}, token, [] (const juce::var&) {});
        }
        // Deleted while the lock is held, so that another process clearing at the same time passes
        // this folder by.
        folder.deleteRecursively();
        ::close (fd);
        juce::Logger::writeToLog ("orvek: removed an agent run folder left from an earlier start");
    }
}

// What one agentSend gathers on its way through upload, probe and token request. It is copied from
// step to step, so a step that returns early simply drops its copy.
struct SendRequest
{
    juce::String session, key, model, effort, message, plugin, name, refsText;
    const Agents::Tool* tool = nullptr;
    // Shared, because all copies of the request, and later the run's holder, stand for one and the
    // same slot.
    std::shared_ptr<Agents::Slot> slot;
    AgentProgram probe;
    // The chosen model's entry from the program's list; void when the list does not have it.
    juce::var modelRecord;
};
}

// All that belongs to one run. The bridge owns it through agentRun, and the run's callbacks hold
// it weakly, so replacing or clearing agentRun is enough to make late events of an old run count
// for nothing.
struct Bridge::RunHolder
{
    std::unique_ptr<Agents::Run> run;
    std::shared_ptr<Agents::Slot> slot;
    // session is the session the page shows; key is what the program's conversation is remembered
    // under. They are equal until the plug-in has an id, then key takes that id.
    juce::String session, key, tool, token;
    juce::File folder;
    int folderLock = -1;

    ~RunHolder()
    {
        // Closing the descriptor releases the folder's owner lock.
        if (folderLock >= 0)
            ::close (folderLock);
    }
};

void Bridge::endAgentRun()
{
    // Taken out of the bridge first: a second call made meanwhile finds nothing to end, and events
    // still under way fail isCurrent.
    auto holder = std::exchange (agentRun, {});
    if (holder == nullptr)
        return;
    juce::StringArray finished;
    if (holder->run != nullptr)
    {
        // The run is stopped before its token is withdrawn and its folder deleted, as it works
        // with both. What it reports as finished goes along with the withdrawal.
        finished = holder->run->stopForWindow();
        holder->run.reset();
    }
    // An empty name with a token withdraws that token; a name with an empty token, as in probed,
    // asks for a new one.
    if (holder->token.isNotEmpty())
        accountCore().account().requestConnectorToken ({}, holder->token, [] (const juce::var&) {}, finished);
    if (holder->folder.isDirectory())
        holder->folder.deleteRecursively();
    // The token is already expired when the window itself is going, and then there is no page to
    // tell.
    if (! aliveToken().expired())
        pushState();
}

namespace
{
// True only while the bridge still holds this very run. If run A was ended and run B started, an
// event of A finds a different holder, or none, and is dropped.
bool isCurrent (Bridge& bridge, const std::weak_ptr<Bridge::RunHolder>& holder)
{
    const auto h = holder.lock();
    return h != nullptr && bridge.agentRun == h;
}

void onAgentEvents (Bridge& bridge, const std::weak_ptr<Bridge::RunHolder>& weak, const juce::var& events, bool finished)
{
    if (! isCurrent (bridge, weak))
        return;
    // A strong reference, so the holder outlasts the endAgentRun at the bottom, which takes it
    // from the bridge.
    auto holder = weak.lock();
    if (const auto* list = events.getArray())
        for (const auto& e : *list)
        {
            // Only a build that passed and names a well-formed draft id changes the session; the
            // other events are merely relayed.
            const auto draft = e["draft"].toString();
            if (e["type"].toString() != "built" || ! (bool) e.getProperty ("ok", false) || ! isKey (draft))
                continue;
            // The first build gives a new plug-in its id, and the conversation moves there. With
            // session and key both "s1", a build of "d7" makes the key "d7"; a later build of "d8"
            // leaves it, since key and session now differ.
            if (holder->key == holder->session && holder->key != draft)
            {
                Agents::moveProgramSessions (holder->key, draft);
                holder->key = draft;
            }
            bridge.accountCore().takeBuiltDraft (holder->session, draft, holder->tool);
            bridge.accountCore().requestSync (0);   // a later build of a named draft comes with the sync
        }
    // Relayed after the builds were taken in, and before the end of the run, because the holder's
    // session is needed for the event.
    bridge.sink.emitEvent ("agent", Bridge::makeObject ({ { "session", holder->session }, { "events", events }, { "finished", finished } }));
    if (finished)
        bridge.endAgentRun();
}

/** The message the program is told: as the page sent it when the conversation goes on, else the
    first message with what was asked before; then the draft's changed files and the attachments. */
juce::String runMessage (const SendRequest& r, bool resumed)
{
    const auto folder = Sessions::folderOf (r.session);
    const auto meta = Sessions::readMeta (folder);
    // A resumed program already has the conversation, so it gets the bare message. A fresh one
    // also gets the plug-in id, the name and the recent messages from the session's log.
    auto text = resumed ? r.message
                        : buildAgentPrompt (r.message, r.plugin, r.name.isEmpty() ? juce::String ("untitled") : r.name,
                                            Agents::recentMessages (meta["log"], r.message));
    if (! DraftAssets::assetNotes (folder).isEmpty())
        text << "\n\n" << DraftAssets::changedAssetsNote (folder);
    if (r.refsText.isNotEmpty())
        text << "\n\n" << r.refsText;
    return text;
}

void startAgentBuild (Bridge* bridge, std::weak_ptr<bool> window, std::shared_ptr<AppCore> core, const SendRequest& r,
                      Completion done, const juce::var& answer)
{
    const auto token = answer["token"].toString();
    // Tested before anything touches bridge, which is a plain pointer and valid only while the
    // token lives. A token granted after the window closed has no holder to withdraw it later, so
    // that happens here.
    if (window.expired())
    {
        if (token.isNotEmpty())
            core->account().requestConnectorToken ({}, token, [] (const juce::var&) {});
        return;
    }
    // Cleared ahead of every return below, or the window would refuse each further message as
    // still running. From here on agentRun marks the run.
    bridge->agentStarting = false;
    const auto name = r.tool->displayName();
    if (! (bool) answer.getProperty ("ok", false) || token.isEmpty())
    {
        // A reply without a status means the server was not reached: 401 gives "signin", 500 gives
        // "pass", 0 or none gives "offline".
        const int status = (int) answer.getProperty ("status", 0);
        if (status > 0)
            return done (refused (status == 401 ? "signin" : "pass", "Could not connect " + name + " to orvek. Try again."));
        return done (refused ("offline", "You're offline. What was built is saved."));
    }

    // Done before this run's own folder exists, so the clearing never meets it.
    clearLeftRuns (*core);
    const auto folder = runsFolder().getChildFile (juce::Uuid().toString().toLowerCase().substring (0, 12));
    FileUtil::createPrivateFolderPath (runsFolder());
    folder.createDirectory();
    // Locked as soon as the folder exists and before it is filled; from then on clearLeftRuns in
    // any process takes it for a live run.
    const int lock = lockRunFolder (folder);
    for (const auto& f : { folder, folder.getChildFile ("work"), folder.getChildFile ("priv") })
    {
        f.createDirectory();
        (void) FileUtil::makeFolderPrivate (f);
    }

    AgentRunRequest request;
    request.model = r.model;
    request.effort = pickAgentEffort (r.tool->id(), r.effort, r.modelRecord);
    // The conversation is looked up under the key first. If the plug-in got its id but the
    // program's session is still filed under the session id, the second look finds it. Empty means
    // a new conversation.
    request.resumeId = Agents::programSessionId (r.key, r.tool->id());
    if (request.resumeId.isEmpty() && r.key != r.session)
        request.resumeId = Agents::programSessionId (r.session, r.tool->id());
    // Needs resumeId settled, as that decides between the bare message and the full first prompt.
    request.message = runMessage (r, request.resumeId.isNotEmpty());
    request.toolServer = marketplaceBase() + "/mcp";
    request.token = token;
    request.workFolder = folder.getChildFile ("work").getFullPathName();
    request.privFolder = folder.getChildFile ("priv").getFullPathName();
    request.systemPrompt = systemPrompt;

    auto holder = std::make_shared<Bridge::RunHolder>();
    holder->slot = r.slot;
    holder->session = r.session;
    holder->key = r.key;
    holder->tool = r.tool->id();
    holder->token = token;
    holder->folder = folder;
    holder->folderLock = lock;
    // The holder owns the run and the run owns its callbacks, so a strong reference in them would
    // be a cycle that never frees the token, folder lock or slot.
    std::weak_ptr<Bridge::RunHolder> weak = holder;
    holder->run = std::make_unique<Agents::Run> (
        *r.tool, r.probe.path, request,
        [bridge, window, weak] (const juce::var& events, bool finished) {
            if (! window.expired())
                onAgentEvents (*bridge, weak, events, finished);
        },
        [bridge, window, weak] (const juce::String& id) {
            if (! window.expired() && isCurrent (*bridge, weak))
                if (const auto h = weak.lock())
                    Agents::rememberProgramSession (h->key, h->tool, id);
        });
    // Set before start, because events are accepted only from the run the bridge holds, and
    // because a failed start is undone through endAgentRun: token withdrawn, folder deleted, slot
    // let go.
    bridge->agentRun = holder;

    juce::String error;
    if (! holder->run->start (error))
    {
        bridge->endAgentRun();
        return done (refused ("start", "Could not start " + name + ". " + error));
    }
    bridge->pushState();
    done (Bridge::makeObject ({ { "ok", true }, { "resumed", request.resumeId.isNotEmpty() } }));
}

/** The probe's answer on the message thread: the program is here, new enough and signed in, then
    the run's token is asked for. */
void probed (Bridge& bridge, SendRequest r, Completion done)
{
    // Refuses in the order missing, old, signed out, each with its own code for the page. Nothing
    // has been created yet at this point except the slot, which goes with the request.
    const auto* tool = r.tool;
    const auto name = tool->displayName();
    juce::var refusal;
    if (r.probe.path.isEmpty())
        refusal = refused ("missing", name + " is not on this computer. " + tool->installHint());
    else if (r.probe.tooOld)
        refusal = refused ("old", name + " " + r.probe.version + " is too old. Update it to " + tool->minimumVersion() + " or newer.");
    else if (! r.probe.signedIn)
        refusal = refused ("notsigned", name + " is not signed in. " + tool->signInHint());
    if (! refusal.isVoid())
    {
        // A refusal ends the attempt here, so the flag set in checkAndStart must fall or no later
        // message could start.
        bridge.agentStarting = false;
        return done (refusal);
    }

    auto core = AppCore::shared();
    // core is captured as a shared pointer, so the account is still there to withdraw the token if
    // the answer comes after the window closed.
    core->account().requestConnectorToken (name, {}, [bridge = &bridge, window = bridge.aliveToken(), core, r, done] (const juce::var& answer) {
        startAgentBuild (bridge, window, core, r, done, answer);
    });
}

/** The checks of a message after its files went up, in their order; then the probe on a worker. */
void checkAndStart (Bridge& bridge, SendRequest r, Completion done)
{
    // Checked again although agentSend did so: the sync and the upload ran in between, and the
    // folder may have gone meanwhile.
    const auto folder = Sessions::folderOf (r.session);
    if (! Sessions::isSessionFolder (folder))
        return done (refused ("unknown", "This plugin is not on this computer any more. Open it again."));
    if (r.plugin.isEmpty())
    {
        r.plugin = bridge.accountCore().pluginIdOfSession (folder);
        if (r.plugin.isNotEmpty() && r.name.isEmpty())
            r.name = cleanName (Sessions::readMeta (folder)["title"].toString());
        // The placeholder title is no name; cleared, it makes runMessage say "untitled" instead.
        if (r.name.equalsIgnoreCase ("new plugin"))
            r.name.clear();
    }
    if (r.plugin.isNotEmpty() && ! isKey (r.plugin))
        return done (refused ("unknown", "This plugin's id is not one orvek knows"));
    if (r.message.isEmpty())
        return done (refused ("empty", "Write a message for the AI first."));
    if (r.message.length() > maxMessageLength)
        return done (refused ("too_long", "That message is too long. Make it shorter."));
    if (r.model.isNotEmpty() && ! r.model.containsOnly (modelChars))
        return done (refused ("unknown", "That model name is not one orvek can pass on. Pick another model."));
    // Covers both stages: agentStarting from here until the token's answer, then agentRun until
    // the run has finished.
    if ((bridge.agentRun != nullptr && bridge.agentRun->run != nullptr && ! bridge.agentRun->run->hasFinished()) || bridge.agentStarting)
        return done (refused ("running", "A message is still running. Wait for it, or stop it."));
    if (Account::readAuth().token.isEmpty())
        return done (refused ("signin", "sign in to make plugins"));
    // A finished run may still be held together with its slot. Ending it first keeps this window's
    // old run from counting against the new one when the slot is taken.
    bridge.endAgentRun();
    r.slot = std::make_shared<Agents::Slot>();
    if (! takeAgentSlot (*r.slot))
        return done (refused ("busy", "Two AIs are already working on this computer. Wait for one to finish."));

    // Set on the message thread before the worker starts, so a second message sent during the
    // probe is refused.
    bridge.agentStarting = true;
    r.key = isKey (r.plugin) ? r.plugin : r.session;
    // The probe and the model list start programs and block, hence the thread. It carries the
    // bridge pointer along but uses it only back on the message thread, after the window check.
    std::thread ([window = bridge.aliveToken(), bridge = &bridge, r, done] () mutable {
        r.probe = probeAgentTool (r.tool->id());
        // The models are asked for only when the program can run. A model that is not listed
        // leaves modelRecord void and does not stop the message.
        if (r.probe.path.isNotEmpty() && ! r.probe.tooOld && r.probe.signedIn)
            if (const auto* models = agentModelsOf (*r.tool, r.probe).getArray())
                for (const auto& m : *models)
                    if (m["id"].toString() == r.model)
                        r.modelRecord = m;
        juce::MessageManager::callAsync ([window, bridge, r, done] {
            if (! window.expired())
                probed (*bridge, r, done);
        });
    }).detach();
}

// "agentSend"(session, tool, model, effort, message, plug-in id, name, fine-tune note, file names)
void agentSend (Bridge& bridge, const Args& args, Completion done)
{
    SendRequest r;
    r.session = CommandArgs::text (args, 0);
    r.tool = Agents::findTool (CommandArgs::text (args, 1));
    r.model = CommandArgs::text (args, 2).substring (0, 80);
    r.effort = CommandArgs::text (args, 3);
    r.message = CommandArgs::text (args, 4).trim();
    r.plugin = CommandArgs::text (args, 5);
    r.name = cleanName (CommandArgs::text (args, 6));
    const auto note = AiBuild::fineTuneNote (args.size() > 7 ? args[7] : juce::var());
    // Appended only to a real message, so a note by itself is still refused as empty in
    // checkAndStart.
    if (r.message.isNotEmpty() && note.isNotEmpty())
        r.message << "\n\n" << note;
    const auto files = Bridge::messageFileNames (args.size() > 8 ? args[8] : juce::var());
    if (r.tool == nullptr)
        return done (refused ("unknown", "That AI is not one orvek can start"));
    // The id's form is checked before folderOf turns it into a path, since the text comes from the
    // page.
    if (! Sessions::isId (r.session) || ! Sessions::isSessionFolder (Sessions::folderOf (r.session)))
        return done (refused ("unknown", "This plugin is not on this computer any more. Open it again."));

    bridge.syncFirstThen (r.session, [&bridge, window = bridge.aliveToken(), r, files, done] (const juce::String& syncError) {
        if (window.expired())
            return;
        if (syncError.isNotEmpty())
            return done (refused ("files", syncError));
        // Attached files are filed under the plug-in's id, from the page or else from the session.
        // Without one, a message with files is refused, while one without files goes on.
        const auto bind = r.plugin.isNotEmpty() ? r.plugin : bridge.accountCore().pluginIdOfSession (Sessions::folderOf (r.session));
        if (! files.isEmpty() && ! isKey (bind))
            return done (refused ("refs", "Send this first message without the attached files: your AI can see attached files once the plugin exists."));
        bridge.uploadRefs (r.session, files, bind, [&bridge, r, files, done] (std::vector<RefFiles::Sent> sent, juce::String error, juce::String) mutable {
            if (error.isNotEmpty())
                return done (refused ("refs", error));
            r.refsText = RefFiles::promptNoteFor (sent);
            // With files sent, done is wrapped by whenSent; without any, the page's own completion
            // is passed on as it is.
            checkAndStart (bridge, r, sent.empty() ? done : bridge.whenSent (r.session, files, done));
        });
    });
}

// "agentStop"(session id, optional)
void agentStop (Bridge& bridge, const Args& args, Completion done)
{
    const auto session = CommandArgs::text (args, 0);
    // No session id stops whatever run the window has; an id stops it only if it is that
    // session's. The holder stays in place here, and the answer is ok even when nothing was
    // running.
    if (const auto& h = bridge.agentRun; h != nullptr && h->run != nullptr && (session.isEmpty() || h->session == session))
        h->run->stop ("person");
    done (Bridge::makeObject ({ { "ok", true } }));
}

// "agentInfo"(session id, conversation key)
void agentInfo (Bridge& bridge, const Args& args, Completion done)
{
    const auto session = CommandArgs::text (args, 0), key = CommandArgs::text (args, 1);
    auto answer = Bridge::makeObject ({ { "ok", true } });
    const auto& h = bridge.agentRun;
    answer.getDynamicObject()->setProperty ("running", h != nullptr && h->session == session && h->run != nullptr && ! h->run->hasFinished());
    for (const auto* tool : Agents::tools())
    {
        // Tells the page, per tool, whether a conversation could be resumed, looking under the key
        // and then the session, the same order startAgentBuild uses.
        bool known = isKey (key) && Agents::programSessionId (key, tool->id()).isNotEmpty();
        if (! known && Sessions::isId (session))
            known = Agents::programSessionId (session, tool->id()).isNotEmpty();
        answer.getDynamicObject()->setProperty (tool->id(), known);
    }
    done (answer);
}

// "agentRebind"(old session id, new session id, conversation key)
void agentRebind (Bridge& bridge, const Args& args, Completion done)
{
    const auto before = CommandArgs::text (args, 0), after = CommandArgs::text (args, 1), key = CommandArgs::text (args, 2);
    if (Sessions::isId (before) && Sessions::isId (after) && Sessions::isSessionFolder (Sessions::folderOf (after)))
    {
        auto& h = bridge.agentRun;
        // The live run follows the session to its new id, so its next events and builds go to the
        // new one. This must come before the key is handled, as the test there compares with the
        // new id.
        if (h != nullptr && h->session == before)
            h->session = after;
        if (isKey (key))
        {
            Agents::moveProgramSessions (before, key);
            if (h != nullptr && h->session == after && h->key != key)
            {
                // The run may have remembered its conversation under a key other than the old
                // session id, so that one is moved too, and the run files later ids under the new
                // key.
                Agents::moveProgramSessions (h->key, key);
                h->key = key;
            }
        }
    }
    done (Bridge::makeObject ({ { "ok", true } }));
}
}

void addAgentRunCommands (Bridge::CommandTable& table)
{
    table["agentSend"] = { agentSend };
    table["agentStop"] = { agentStop };
    table["agentInfo"] = { agentInfo };
    table["agentRebind"] = { agentRebind };
}

namespace CommandFamilies
{
void addAgentParts (PageParts& parts)
{
    // Gives the page the running session's id, and leaves the property out when there is no run.
    // endAgentRun clears agentRun before it pushes the state, which is how the page sees the run
    // gone.
    parts.state["agentRunning"] = { { "agentRunning" }, [] (Bridge& bridge, bool, juce::DynamicObject& state) {
                                       if (const auto& h = bridge.agentRun; h != nullptr && h->run != nullptr)
                                           state.setProperty ("agentRunning", h->session);
                                   } };
}
}
