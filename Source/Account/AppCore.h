#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class DraftSyncer;

/** The account core: one per process, shared by every container (shared()) and ending with its last
    holder. So far it keeps the windows that edit drafts (its clients), the plug-in start and the
    time the next sync pass is due; the account's requests and the features they drive come with the
    account work.

    Threads: message thread, except the atomics. */
class AppCore
{
public:
    /** A window's container as the account core sees it: the draft it edits and the slot that edits it. */
    class Client
    {
    public:
        virtual ~Client() = default;
        /** The build session the window edits; empty when none. */
        virtual juce::String sessionId() const = 0;
        /** Loads a package file into the slot that edits the draft; error is empty on success. */
        virtual void loadIntoEditedSlot (juce::String& error, const juce::String& sessionId, const juce::File& packageFile) = 0;
        /** The sha of the package in that slot; empty when it holds none. */
        virtual juce::String editedSlotSha() const = 0;
        /** As loadIntoEditedSlot, keeping first what the slot held before the edit session. */
        virtual void reloadIntoEditedSlot (juce::String& error, const juce::File& packageFile) = 0;
    };

    /** The process's account core, made on first request. Message thread. */
    static std::shared_ptr<AppCore> shared();

    AppCore();
    ~AppCore();

    /** Adds the client unless it is there already. */
    void addClient (Client* client);
    /** Removes every entry equal to the client. */
    void removeClient (Client* client);
    /** The registered clients, in order of registration. */
    const std::vector<Client*>& clients() const noexcept { return clientList; }

    /** The plug-in start: runs once per account core. Its work (the duplicate check, arming the draft
        syncer's periodic pass with WorkerKick(2500), the first sync pass due at once) is owed until
        the plug-in is first used (pluginInUse), so that a host that only scans plug-ins starts none
        of it. */
    void PluginStart();

    /** The plug-in is in use (the host prepared it for audio or opened its editor): runs the start work
        owed, then every task queued with whenPluginInUse, once. Nothing happens before PluginStart. */
    void pluginInUse();

    /** Runs the task at the first pluginInUse after PluginStart (at once when that has passed). */
    void whenPluginInUse (std::function<void()> task);

    /** Whether PluginStart ran for this account core. Any thread. */
    bool isPluginStarted() const noexcept { return pluginStarted.load(); }
    /** Whether the start work has run. */
    bool isStartDone() const noexcept { return startDone; }
    /** When the next sync pass is due (ms since 1970); 0 when none is due. Any thread. */
    juce::int64 nextSyncTime() const noexcept { return nextSync.load(); }

    DraftSyncer& draftSyncer() noexcept { return *syncer; }

    std::atomic<bool> pluginStarted { false };
    std::atomic<juce::int64> nextSync { 0 };

private:
    std::shared_ptr<DraftSyncer> syncer;
    std::vector<Client*> clientList;
    std::vector<std::function<void()>> tasksInUse;
    bool startDone = false;

    JUCE_DECLARE_NON_COPYABLE (AppCore)
};
