#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class AccountSession;
class DraftSyncer;

/** The account core: one per process, shared by every container (shared()) and ending with its last
    holder. So far it keeps the windows that edit drafts (its clients), the plug-in start and the
    time the next sync pass is due, the account session (the service requests) and the listeners of
    every window; the sync and the features it drives come with the account work.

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
        /** Loads a package file into the slot that edits the draft; answers the reason it could not,
            empty on success. */
        [[nodiscard]] virtual juce::String loadIntoEditedSlot (const juce::String& sessionId, const juce::File& packageFile) = 0;
        /** The sha of the package in that slot; empty when it holds none. */
        virtual juce::String editedSlotSha() const = 0;
        /** As loadIntoEditedSlot, keeping first what the slot held before the edit session. */
        [[nodiscard]] virtual juce::String reloadIntoEditedSlot (const juce::File& packageFile) = 0;
    };

    /** What every window's page hears of the account side: the core's events ("model", "sync", build,
        job and agent events), and whether any window is on screen. Called on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** An event for the pages, with its payload as the core made it. */
        virtual void coreEvent (const juce::String& name, const juce::var& payload) = 0;
        /** Whether the listener's window is on screen; the core asks to pace its work. */
        virtual bool isWindowVisible() { return false; }
    };

    /** Adds or removes a listener; a listener removed while the core tells the others hears no more. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);
    /** Tells every listener of the event, in order of registration. Message thread. */
    void sendEvent (const juce::String& name, const juce::var& payload);
    /** Whether any listener's window is on screen. */
    bool anyWindowVisible();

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

    /** The account's work with the service (sign-in, lists, notifications, relayed requests), made on
        first use with its own pool, so that nothing of it starts in a host that only scans. */
    AccountSession& account();

private:
    std::atomic<bool> pluginStarted { false };
    std::atomic<juce::int64> nextSync { 0 };
    std::vector<Listener*> listeners;
    std::shared_ptr<DraftSyncer> syncer;
    std::unique_ptr<AccountSession> session;   // ends before the syncer; its destructor waits for its pool
    std::vector<Client*> clientList;
    std::vector<std::function<void()>> tasksInUse;
    bool startDone = false;

    JUCE_DECLARE_NON_COPYABLE (AppCore)
};
