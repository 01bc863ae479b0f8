// Kept sign-outs: the record files and their writer. The sender is the account core's
// (AppCoreSignOuts.cpp).
#include "Account/SignOuts.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace SignOuts
{
juce::File signoutsFolder() { return appDataFolder().getChildFile ("signouts"); }

void queueSignOut (const juce::String& base, const juce::String& token)
{
    if (! Account::isTokenForm (token))
        return;
    const auto folder = signoutsFolder();
    if (! FileUtil::createPrivateFolderPath (folder))
        return;
    FileUtil::makeFolderPrivate (folder);

    const auto text = juce::JSON::toString (OutsideJson::objectOf ({ { "base", base }, { "token", token }, { "at", AppClock::now() } }))
                          .replace ("\r\n", "\n").replace ("\n", "\r\n");
    // Written under a name the sender does not list, then moved into place: a sender in another
    // process never reads half a record.
    const auto name = juce::String::toHexString ((juce::int64) juce::Random::getSystemRandom().nextInt64());
    const auto record = folder.getChildFile (name + ".json");
    const auto partial = folder.getChildFile ("." + name + ".part");
    if (record.exists() || ! FileUtil::writeNewPrivateFile (partial, text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return;
    if (! FileUtil::moveFile (partial, record))
    {
        partial.deleteFile();
        return;
    }
    if (const auto core = AppCore::existing())
        core->signOutQueued();
}

std::vector<Record> list()
{
    std::vector<Record> out;
    for (const auto& file : signoutsFolder().findChildFiles (juce::File::findFiles, false, "*.json"))
    {
        Record r;
        r.file = file;
        const auto json = file.getSize() <= 65536 ? OutsideJson::parse (file.loadFileAsString()) : juce::var();
        const auto base = json.getProperty ("base", {}), token = json.getProperty ("token", {}), at = json.getProperty ("at", {});
        if (base.isString() && token.isString())
        {
            r.base = base.toString();
            r.token = token.toString();
        }
        // A record without its time counts from the file's.
        r.at = at.isInt() || at.isInt64() || at.isDouble() ? (juce::int64) at : file.getLastModificationTime().toMilliseconds();
        r.usable = isAcceptableServerUrl (r.base) && Account::isTokenForm (r.token);
        out.push_back (std::move (r));
    }
    return out;
}
}
