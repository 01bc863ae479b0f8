// The own AI's finished builds from the activity feed: the version the service built comes down into
// the session linked to that plug-in, on a thread of its own, unless the session is already at that
// revision, holds changes not on the service yet, builds, or is being pulled.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Identifiers.h"
#include "Foundation/SignIn.h"

void AppCore::pullBuiltDraft (const juce::var& event)
{
    if (! (bool) event.getProperty ("ok", true))
        return;
    const auto plugin = idFromVar (event.getProperty ("plugin", {}));
    const auto folder = plugin.isNotEmpty() ? Sessions::folderForPackage (plugin) : juce::File();
    if (! Sessions::isSessionFolder (folder) || Account::readAuth().token.isEmpty())
        return;
    const auto id = Sessions::idOf (folder);
    if (builtPulls.count (id) > 0)
        return;

    const auto meta = Sessions::readMeta (folder);
    const auto print = meta.getProperty ("syncPrint", {}).toString();
    if (print.isNotEmpty() && print != syncPrintOf (folder, meta))
        return;  // changes here that the service has not seen: the draft sync settles them
    const int rev = intFromVar (event.getProperty ("rev", {}), 0);
    if (rev >= 1 && intFromVar (meta.getProperty ("syncRev", {}), 0) >= rev)
        return;
    auto build = aiBuild (id);
    if (build->isBuilding())
        return;  // the run pulls its own version

    builtPulls.insert (id);
    std::weak_ptr<AppCore> weak = weak_from_this();
    AiBuild::pullInBackground (std::move (build), plugin, [weak, id] (const juce::String& error) {
        juce::MessageManager::callAsync ([weak, id, error] {
            const auto core = weak.lock();
            if (core == nullptr)
                return;
            core->builtPulls.erase (id);
            if (error.isNotEmpty())
                juce::Logger::writeToLog ("orvek: the own AI's new version did not come into its draft: " + error);
            core->noteSessionsChanged();
            core->modelChanged();
        });
    });
}
