/*
 * Stores, reads and erases the record that holds the sign-in token, and carries out a sign-out in
 * a fixed order. The record is a pending file until its account is the resident one, then a file
 * in the account's folder; authFile picks between them. Reading hands out a token only when the
 * record names the service address in use now. Signing out takes the token from the record before
 * deleting it, and calls hooks that must have been set beforehand to have any effect. One lock
 * guards the record files, another the hooks and the last reason.
 */
#include "Foundation/SignIn.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"

namespace
{
constexpr int64_t maxAuthFileBytes = 64 * 1024;
// Includes the prefix, so at most 193 characters follow "orvek_".
constexpr int maxTokenLength = 199;
const juce::String tokenPrefix = "orvek_";

struct SignOutState
{
    juce::CriticalSection lock;
    juce::String reason;
    Account::SignOutHooks hooks;
};

SignOutState& signOutState()
{
    // Made on first use, so it is ready even when called while other statics are still being set
    // up.
    static SignOutState s;
    return s;
}

bool hasTokenForm (const juce::String& token)
{
    if (! token.startsWith (tokenPrefix) || token.length() > maxTokenLength)
        return false;
    for (auto p = token.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (! ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

juce::String stringProperty (const juce::var& object, const char* key)
{
    const auto value = object.getProperty (key, {});
    return value.isString() ? value.toString() : juce::String();
}

juce::File residentAuthFile() { return Account::folder().getChildFile ("auth.json"); }

void deleteAccountData()
{
    const auto folder = Account::folder();
    for (auto* name : { "directions-recent.json", "settings.json", "auth.json" })
        folder.getChildFile (name).deleteFile();
    // A folder that is itself a link is left alone, and links inside a real one are not followed,
    // so what they point to is not deleted.
    for (auto* name : { "Plugins", "Thumbs", "Live", "PluginStore", "Agents" })
        if (const auto sub = folder.getChildFile (name); sub.isDirectory() && ! FileUtil::isLink (sub))
            sub.deleteRecursively (false);
}
}

namespace Account
{
bool isTokenForm (const juce::String& token) { return hasTokenForm (token); }

juce::CriticalSection& authLock()
{
    static juce::CriticalSection lock;
    return lock;
}

juce::File authFile()
{
    if (hasAccount() && residentAuthFile().existsAsFile())
        return residentAuthFile();
    if (pendingAuthFile().existsAsFile())
        return pendingAuthFile();
    // With neither file there, this path names a file that does not exist, so readAuth checks
    // before loading.
    return residentAuthFile();
}

Auth readAuth()
{
    const juce::ScopedLock guard (authLock());
    Auth auth;
    const auto file = authFile();
    // Set before the early returns, so an empty result still tells which file was looked at.
    auth.pending = file == pendingAuthFile();

    if (! file.existsAsFile() || file.getSize() > maxAuthFileBytes)
        return auth;

    const auto parsed = OutsideJson::parse (file.loadFileAsString());
    if (parsed.getDynamicObject() == nullptr)
        return auth;

    const auto base = stringProperty (parsed, "base");
    if (base != marketplaceBase() || ! isAcceptableServerUrl (base))
        return auth;

    // A malformed token leaves the field empty, yet the handle and name are still read.
    if (const auto token = stringProperty (parsed, "token"); hasTokenForm (token))
        auth.token = token;
    auth.handle = stringProperty (parsed, "handle").substring (0, 40);
    auth.name = stringProperty (parsed, "name").substring (0, 80);
    auth.accountId = auth.pending ? juce::String() : currentId();
    return auth;
}

juce::String writeAuth (const juce::String& base, const Auth& auth)
{
    const juce::ScopedLock guard (authLock());

    auto* object = new juce::DynamicObject();
    const juce::var record (object);
    object->setProperty ("base", base);
    object->setProperty ("token", auth.token);
    object->setProperty ("handle", auth.handle);
    object->setProperty ("name", auth.name);

    // An id that is not the resident's goes to the pending file, so another account's sign-in does
    // not overwrite the resident's record.
    const bool forResident = isValidId (auth.accountId) && auth.accountId == currentId();
    const auto target = forResident ? residentAuthFile() : pendingAuthFile();

    const auto folder = target.getParentDirectory();
    if (! FileUtil::createPrivateFolderPath (folder))
        return "could not make the folder for the sign-in record";
    FileUtil::makeFolderPrivate (folder);

    // Written owner-only from the first byte, then moved into place whole.
    const auto text = juce::JSON::toString (record, false);
    if (! FileUtil::writeFileReplacing (target, text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return "could not save the sign-in record";

    // Done only once the new record is in place; a failed write returns above and leaves the
    // pending one usable.
    if (forResident)
        pendingAuthFile().deleteFile();
    return {};
}

void setSignOutHooks (SignOutHooks hooks)
{
    auto& s = signOutState();
    const juce::ScopedLock guard (s.lock);
    s.hooks = std::move (hooks);
}

juce::String signedOutReason()
{
    auto& s = signOutState();
    const juce::ScopedLock guard (s.lock);
    return s.reason;
}
}

void forgetAccount (SignOutReason reason)
{
    using enum SignOutReason;
    // signedOut tells the service and keeps the data, removedHere tells it and erases, removed
    // only erases, and refused does neither and just drops the record.
    const bool tellService = reason == signedOut || reason == removedHere;
    const bool removeData = reason == removed || reason == removedHere;
    auto& s = signOutState();
    Account::SignOutHooks hooks;
    {
        const juce::ScopedLock guard (s.lock);
        s.reason = reason == refused ? "refused" : removeData ? "removed" : "";
        // Copied so that the hooks run without the lock held and a slow one keeps no thread
        // waiting in signedOutReason.
        hooks = s.hooks;
    }

    // Must come before the deletion below, which takes the token with it.
    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();
    if (tellService && auth.token.isNotEmpty() && isAcceptableServerUrl (base) && hooks.queueSignOut)
        hooks.queueSignOut (base, auth.token);

    {
        const juce::ScopedLock guard (Account::authLock());
        Account::authFile().deleteFile();
        // authFile names just one of the two files, so a pending record left beside the resident's
        // would otherwise be picked up by the next read.
        Account::pendingAuthFile().deleteFile();
    }

    if (removeData)
    {
        if (Account::hasAccount())
        {
            if (hooks.clearAccountData)
                hooks.clearAccountData();
            // Finds its folder through Account::folder(), so it runs before setResident changes
            // the resident account.
            deleteAccountData();
        }
        Account::setResident ({}, Account::signedOut);
    }

    // Comes last, so the check finds the files and the resident already changed.
    if (hooks.recheckAccount)
        hooks.recheckAccount();
}
