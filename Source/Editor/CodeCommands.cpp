// The page's code view: which session's code the window may show (its own edited draft, of a plug-in
// the person made) and the commands that list, read and copy the draft's source files.
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Drafts/CodeFiles.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Platform/Clipboard.h"

namespace
{
using namespace CommandArgs;
using Completion = Bridge::Completion;

const char* const noDraftOpen = "open a plugin you are making to see its code";
const char* const notOwnCode = "You can only see the code of your own plugins";

// big is set only when true, so a missing property means the file is not big.
juce::var entryOf (const CodeFile& file)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("name", file.name);
    o->setProperty ("size", file.size);
    o->setProperty ("mtime", file.mtime);
    if (file.big)
        o->setProperty ("big", true);
    return juce::var (o);
}

// Runs the command with the session's folder, or answers the refusal.
void withCode (Bridge& bridge, const Args& args, Completion& done, const std::function<void (const juce::File&)>& run)
{
    juce::String refusal;
    const auto folder = bridge.codeFolder (text (args, 0).substring (0, 200), refusal);
    if (folder == juce::File())
        done (Bridge::refusal (refusal));
    else
        run (folder);
}

// Reads the named file; on a refusal answers it (with the name when the file was listed) and gives false.
bool readFile (const juce::File& folder, const Args& args, Completion& done, juce::String& textOut, CodeFile& entry)
{
    const auto name = text (args, 1).substring (0, 200);
    // Cleared first because the name is used as a signal: if the read fails but entry.name is
    // filled, the file was listed and the page is told which one it was.
    entry = {};
    const auto error = CodeFiles::read (folder, name, textOut, entry);
    if (error.isEmpty())
        return true;
    auto answer = Bridge::refusal (error);
    if (entry.name.isNotEmpty())
        answer.getDynamicObject()->setProperty ("name", entry.name);
    done (answer);
    return false;
}

void codeList (Bridge& bridge, const Args& args, Completion done)
{
    withCode (bridge, args, done, [&] (const juce::File& folder) {
        juce::Array<juce::var> files;
        for (const auto& file : CodeFiles::list (folder))
            files.add (entryOf (file));
        done (Bridge::makeObject ({ { "ok", true }, { "files", files } }));
    });
}

void codeRead (Bridge& bridge, const Args& args, Completion done)
{
    withCode (bridge, args, done, [&] (const juce::File& folder) {
        juce::String code;
        CodeFile entry;
        // When readFile gives false it has already answered, so done must not be called again
        // here.
        if (readFile (folder, args, done, code, entry))
            done (Bridge::makeObject ({ { "ok", true }, { "name", entry.name }, { "text", code }, { "size", entry.size }, { "mtime", entry.mtime } }));
    });
}

void codeCopy (Bridge& bridge, const Args& args, Completion done)
{
    withCode (bridge, args, done, [&] (const juce::File& folder) {
        juce::String code;
        CodeFile entry;
        if (! readFile (folder, args, done, code, entry))
            return;
        // The text goes from the file to the clipboard on this side; the answer carries only the
        // name.
        Platform::copyTextToClipboard (code);
        done (Bridge::makeObject ({ { "ok", true }, { "name", entry.name } }));
    });
}
}

// Every code command passes through here. An empty folder means refused, with the reason in
// refusalText; on success refusalText is empty.
juce::File Bridge::codeFolder (const juce::String& sessionId, juce::String& refusalText)
{
    // Set up front as the reason for all the early returns below; only the ownership test at the
    // end replaces it.
    refusalText = noDraftOpen;
    // The id from the page must match the session open in this window, so a page can't read
    // another draft by naming it.
    if (sessionId.isEmpty() || sessionId != container.sessionId() || ! Sessions::isId (sessionId))
        return {};
    const auto folder = Sessions::folderOf (sessionId);
    // A folder that is a link is refused, since it could lead to files outside the session.
    if (! Sessions::isSessionFolder (folder) || ! folder.isDirectory() || FileUtil::isLink (folder) || ! Sessions::exists (folder))
        return {};

    const auto meta = Sessions::readMeta (folder);
    const auto plugin = idFromVar (meta["plugin"]);
    const auto baseSha = meta["baseSha"].toString();
    const bool shaValid = isSha (baseSha);
    // A draft begun from nothing has kind "new" and no valid base sha. If a valid baseSha is
    // present, the kind alone is not enough and one of the other two conditions must hold.
    const bool madeHere = meta["kind"].toString() == "new" && ! shaValid;
    // Any one of these is enough: the draft was made here, its plug-in id belongs to the person,
    // or its base version is one they can keep editing. The id and the sha are tested for presence
    // before they are looked up.
    if (madeHere || (plugin.isNotEmpty() && accountCore().isOwnPlugin (plugin)) || (shaValid && canKeepEditing (baseSha)))
    {
        refusalText.clear();
        return folder;
    }
    refusalText = notOwnCode;
    return {};
}

namespace CommandFamilies
{
void addCodeCommands (Bridge::CommandTable& table)
{
    table["codeList"] = codeList;
    table["codeRead"] = codeRead;
    table["codeCopy"] = codeCopy;
}
}
