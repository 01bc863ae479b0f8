/*
 * Stores unsaved edits as JSON files, one per session and sha, and reads them back. Keep, find and
 * forget all get their path from fileFor, which answers an empty file for a malformed pair, and
 * each of them tests for that before touching the disk.
 */
#include "Editor/KeptEdits.h"

#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

namespace KeptEdits
{
namespace
{
// A kept file is at most the biggest pending manifest with its escapes and the other fields.
constexpr juce::int64 maxFileBytes = 6 * 262144 + 4096;
}

juce::File fileFor (const juce::String& session, const juce::String& sha)
{
    // Both parts go into the file name, so only well-formed ids pass. An empty session is allowed
    // and gives "library-<sha>.json".
    if ((session.isNotEmpty() && ! Sessions::isId (session)) || ! CommandArgs::isSha (sha))
        return {};
    return Account::folder().getChildFile ("Kept edits").getChildFile ((session.isEmpty() ? juce::String ("library") : session) + "-" + sha + ".json");
}

bool keep (const Edit& edit, const juce::String& why)
{
    const auto file = fileFor (keyOf (edit), edit.sha);
    // The path is built from the current account's folder, so an edit of another account would
    // land in the wrong place.
    if (edit.account.isEmpty() || edit.account != Account::currentId() || file == juce::File() || ! FileUtil::createPrivateFolderPath (file.getParentDirectory()))
        return false;
    auto* o = new juce::DynamicObject();
    o->setProperty ("session", edit.session);
    o->setProperty ("sha", edit.sha);
    o->setProperty ("inSession", edit.inSession);
    o->setProperty ("manifest", edit.manifest);
    o->setProperty ("why", why.substring (0, 200));
    o->setProperty ("at", juce::Time::currentTimeMillis());
    const auto text = juce::JSON::toString (juce::var (o), true).toStdString();
    return FileUtil::writeFileReplacing (file, text.data(), text.size());
}

std::optional<Edit> find (const juce::String& session, const juce::String& sha)
{
    const auto file = fileFor (session, sha);
    if (file == juce::File() || ! file.existsAsFile() || file.getSize() > maxFileBytes)
        return std::nullopt;
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return std::nullopt;
    const auto kept = OutsideJson::parse (bytes);
    Edit edit { kept["manifest"].toString(), kept["sha"].toString(), kept["session"].toString(), (bool) kept["inSession"], Account::currentId() };
    // The content must agree with the key it was looked up by, so a renamed or damaged file is not
    // applied to another plug-in.
    if (edit.manifest.isEmpty() || edit.sha != sha || keyOf (edit) != session)
        return std::nullopt;
    return edit;
}

void forget (const juce::String& session, const juce::String& sha)
{
    if (const auto file = fileFor (session, sha); file != juce::File())
        file.deleteFile();
}
}
