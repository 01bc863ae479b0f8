/*
 * Brings a session's meta in line with the package just opened, in ordered steps where later ones
 * read what earlier ones left. First kind and ids, then the copy's origin, the base to compare
 * edits against, the links of a published project, and at last the state.
 */
#include "Drafts/ProjectRecord.h"
#include "Drafts/Sessions.h"

namespace ProjectRecord
{
bool apply (juce::DynamicObject& meta, const Opening& opening)
{
    const bool notMine = opening.notMine;
    // Read afresh at each call, because the steps below remove and set "plugin".
    auto plugin = [&meta] { return meta.getProperty ("plugin").toString(); };

    // Only a meta without a kind gets these, so reopening a project keeps its title.
    if (! meta.hasProperty ("kind"))
    {
        meta.setProperty ("kind", notMine ? "new" : "edit");
        meta.setProperty ("pluginId", opening.packageId);
        meta.setProperty ("title", opening.name);
    }
    // Still pointing at the other maker's plug-in: the copy has no plug-in of its own yet.
    if (notMine && opening.pluginBefore.isNotEmpty() && plugin() == opening.pluginBefore)
    {
        meta.setProperty ("kind", "new");
        for (auto* key : { "plugin", "serverDraft", "wcId", "sitePluginId" })
            meta.removeProperty (key);
    }
    if (notMine && ! meta.getProperty ("copyOf").isObject())
    {
        auto* copyOf = new juce::DynamicObject();
        copyOf->setProperty ("plugin", opening.pluginBefore);
        copyOf->setProperty ("name", opening.name.substring (0, 60));
        if (opening.handle.isNotEmpty())
            copyOf->setProperty ("handle", opening.handle.substring (0, 40));
        copyOf->setProperty ("by", opening.author.substring (0, 60));
        meta.setProperty ("copyOf", juce::var (copyOf));
    }
    const bool published = meta.getProperty ("state").toString() == "published";
    // An open project keeps the base it has, since its edits were made against that one. This must
    // run before "state" is overwritten at the end.
    if (published || ! meta.hasProperty ("baseManifest"))
    {
        meta.setProperty ("baseManifest", juce::JSON::parse (opening.manifestJson));
        meta.setProperty ("baseSha", opening.sha);
    }
    // A project whose version was published starts over from that release, off its old server draft.
    if (published && (! notMine || plugin().isNotEmpty()))
    {
        for (const auto& key : Sessions::serverLinkKeys())
            meta.removeProperty (key);
        meta.setProperty ("kind", "edit");
    }
    // Fills a gap only; an id already in the meta stays.
    if (! notMine && opening.pluginAfter.isNotEmpty() && plugin().isEmpty())
        meta.setProperty ("plugin", opening.pluginAfter);
    if (notMine && plugin().isEmpty())
        meta.setProperty ("kind", "new");
    meta.setProperty ("state", "open");
    return true;
}
}
