#include "Account/AppCore.h"
#include "Account/AccountSession.h"
#include "Drafts/DraftSyncer.h"

#include <algorithm>

namespace
{
    std::weak_ptr<AppCore> sharedCore;  // message thread
}

std::shared_ptr<AppCore> AppCore::shared()
{
    auto core = sharedCore.lock();
    if (core == nullptr)
    {
        core = std::make_shared<AppCore>();
        sharedCore = core;
    }
    return core;
}

AppCore::AppCore() : syncer (DraftSyncer::shared())
{
}

AppCore::~AppCore() = default;

AccountSession& AppCore::account()
{
    if (session == nullptr)
        session = std::make_unique<AccountSession>();
    return *session;
}

void AppCore::addClient (Client* client)
{
    if (client != nullptr && std::find (clientList.begin(), clientList.end(), client) == clientList.end())
        clientList.push_back (client);
}

void AppCore::removeClient (Client* client)
{
    clientList.erase (std::remove (clientList.begin(), clientList.end(), client), clientList.end());
}

void AppCore::PluginStart()
{
    (void) pluginStarted.exchange (true);
}

void AppCore::pluginInUse()
{
    if (! pluginStarted.load() || startDone)
        return;
    startDone = true;
    syncer->WorkerKick (2500);
    nextSync.store (juce::Time::currentTimeMillis());
    // A task may queue another; take them one at a time.
    while (! tasksInUse.empty())
    {
        auto task = std::move (tasksInUse.front());
        tasksInUse.erase (tasksInUse.begin());
        if (task)
            task();
    }
}

void AppCore::whenPluginInUse (std::function<void()> task)
{
    if (startDone)
        task();
    else
        tasksInUse.push_back (std::move (task));
}

void AppCore::addListener (Listener* listener)
{
    if (listener != nullptr && std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void AppCore::removeListener (Listener* listener)
{
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

void AppCore::sendEvent (const juce::String& name, const juce::var& payload)
{
    // A listener may go (its window closes) while another is told: each is asked only while it is still there.
    const auto all = listeners;
    for (auto* l : all)
        if (std::find (listeners.begin(), listeners.end(), l) != listeners.end())
            l->coreEvent (name, payload);
}

bool AppCore::anyWindowVisible()
{
    const auto all = listeners;
    for (auto* l : all)
        if (std::find (listeners.begin(), listeners.end(), l) != listeners.end() && l->isWindowVisible())
            return true;
    return false;
}
