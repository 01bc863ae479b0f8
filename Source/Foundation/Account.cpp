/*
 * Keeps track of which account this computer uses, stored as an id in one small file that several
 * processes share, and derives the account's folders from it. Reads go through a short-lived cache
 * guarded by the record's lock. Changes made here go through setResident, which tells listeners
 * before and after replacing the file; refresh finds changes made by other processes and tells the
 * same listeners. Both leave the lock before calling a listener, because a listener may ask for
 * the current id and the mutex can't be locked twice by one thread.
 */
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Platform/AppDataLocation.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
// What identifies one version of accounts/resident: a replace makes a new file, so the file
// number changes even when time and size do not.
struct Stamp
{
    bool exists = false;
    int64_t lastWrite = 0;
    uint64_t size = 0;
    uint64_t fileIndex = 0;

    bool operator== (const Stamp&) const = default;
};

// One per process; the fields are read and written only with lock held. The cache fields say what
// the file held at the last look, the announced ones what the listeners know, and the two may
// differ for a while.
struct ResidentRecord
{
    std::mutex lock;
    juce::String cachedId;
    juce::File cachedPath;
    Stamp stamp;
    bool valid = false;
    double lastCheck = 0;
    uint32_t changes = 0;
    // The id the listeners last heard of (or the first one read). refresh compares the file with
    // this, not with the cache, so a change that a reader already picked up is still announced.
    juce::String announcedId;
    bool announced = false;
};

ResidentRecord& record()
{
    static ResidentRecord r;
    return r;
}

std::vector<Account::Listener*>& listeners()
{
    static std::vector<Account::Listener*> list;
    return list;
}

// An answer checked at 1000 ms is reused up to just before 1250 ms; after that the next reader
// looks at the file's stamp again.
constexpr double recheckMs = 250.0;

juce::File accountsFolder() { return appDataFolder().getChildFile ("accounts"); }
juce::File residentFile() { return accountsFolder().getChildFile ("resident"); }

// A file that can't be examined gives the default stamp, so a missing file compares equal to a
// missing file and is not read again.
Stamp stampOf (const juce::File& file)
{
    FileStat st;
    if (! FileUtil::statPath (file, st))
        return {};
    return { true, st.lastWrite, st.size, st.fileIndex };
}

// Anything but one valid id, with blanks or line ends around it allowed, reads as no account. The
// size limit keeps an unexpected large file from being loaded.
juce::String readResidentFile (const juce::File& file)
{
    if (! file.existsAsFile() || file.getSize() > 4096)
        return {};
    const auto text = file.loadFileAsString().trim();
    return Account::isValidId (text) ? text : juce::String();
}

// Reads the resident id through the cache; the caller holds the account lock.
juce::String readResidentLocked (ResidentRecord& r)
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    const auto path = residentFile();

    if (r.valid && path == r.cachedPath && now - r.lastCheck < recheckMs)
        return r.cachedId;

    r.lastCheck = now;
    // The stamp is taken before the content is read. If the file is replaced in between, the old
    // stamp is stored with the new id, and the next check sees a difference and reads again; the
    // other order could keep an old id.
    const auto stamp = stampOf (path);

    if (! r.valid || stamp != r.stamp || path != r.cachedPath)
    {
        r.cachedId = readResidentFile (path);
        r.stamp = stamp;
        r.cachedPath = path;
        r.valid = true;
    }

    if (! r.announced)
    {
        r.announcedId = r.cachedId;
        r.announced = true;
    }

    return r.cachedId;
}

// Calls f on every listener still registered, working on a copy so that listeners may remove
// themselves or others while being told.
template <typename Fn>
void forEachListener (Fn&& f)
{
    const auto copy = listeners();
    for (auto* l : copy)
    {
        // The list is looked up again for each listener, so one removed by an earlier listener in
        // this round is not called through a dangling pointer.
        const auto& now = listeners();
        if (std::find (now.begin(), now.end(), l) != now.end())
            f (*l);
    }
}

void prepareAccountsFolder()
{
    const auto app = appDataFolder();
    FileUtil::createPrivateFolderPath (app);
    FileUtil::makeFolderPrivate (app);

    const auto accounts = accountsFolder();
    // An existing accounts folder ends the work here, so the marker is written only on the
    // occasion that creates the folder and an older installation does not receive it.
    if (accounts.isDirectory())
        return;

    FileUtil::createPrivateFolderPath (accounts);
    FileUtil::makeFolderPrivate (accounts);

    // A new installation never has data from before the rename.
    const auto marker = juce::Time::getCurrentTime().toISO8601 (true) + " (made after the rename)\r\n";
    if (! FileUtil::writeFileReplacing (accounts.getChildFile ("renamed-v1"), marker.toRawUTF8(), marker.getNumBytesAsUTF8()))
        juce::Logger::writeToLog ("orvek: could not write " + accounts.getChildFile ("renamed-v1").getFullPathName());
}

// Writes accounts/resident for the id (deletes it for none); false when the file is unchanged.
bool writeResident (const juce::String& id)
{
    const auto file = residentFile();

    // No account is stored as no file. An absent file already counts as success, while something
    // other than a file under that name counts as failure.
    if (id.isEmpty())
        return ! file.exists() || (file.existsAsFile() && file.deleteFile());

    const auto folder = accountsFolder().getChildFile (id);
    if (! FileUtil::createPrivateFolder (folder))
        FileUtil::makeFolderPrivate (folder);

    // The id is written to a temporary file with a random name and then moved over the real one,
    // so readers in other processes find the old id or the new one, not half a text, and two
    // writers don't share a temporary file.
    uint64_t nonce = 0;
    Crypto::randomBytes (&nonce, sizeof nonce);
    const auto temp = accountsFolder().getChildFile (".resident-" + juce::String::toHexString ((juce::int64) nonce));

    if (! FileUtil::writeNewPrivateFile (temp, id.toRawUTF8(), id.getNumBytesAsUTF8()))
        return false;

    if (FileUtil::replaceFile (temp, file))
        return true;

    temp.deleteFile();
    return false;
}
}

juce::File appDataFolder()
{
    return Platform::userDataHome().getChildFile ("orvek");
}

juce::File pluginsFolder()
{
    return Account::folder().getChildFile ("Plugins");
}

namespace Account
{
juce::File folder()
{
    const auto id = currentId();
    // Without an account the placeholder path is returned, not the accounts folder itself, so
    // callers that add a child name don't write among the accounts.
    return id.isEmpty() ? juce::File (noAccountFolder) : accountsFolder().getChildFile (id);
}

juce::File locksFolder() { return folder().getChildFile ("Locks"); }

juce::File pendingAuthFile() { return accountsFolder().getChildFile ("pending-auth.json"); }

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and lower-case hex digits elsewhere;
// upper case is refused. An id becomes a folder name, and this form leaves no room for separators
// or dots.
bool isValidId (const juce::String& text)
{
    if (text.length() != 36)
        return false;

    for (int i = 0; i < 36; ++i)
    {
        const auto c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
                return false;
        }
        else if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }

    return true;
}

juce::String currentId()
{
    auto& r = record();
    std::lock_guard<std::mutex> guard (r.lock);
    return readResidentLocked (r);
}

bool hasAccount() { return currentId().isNotEmpty(); }

uint32_t changeCount()
{
    auto& r = record();
    std::lock_guard<std::mutex> guard (r.lock);
    return r.changes;
}

// An empty id signs the computer out. An invalid id or the present one does nothing, and no
// listener is called.
void setResident (const juce::String& id, Cause cause)
{
    if (id.isNotEmpty() && ! isValidId (id))
        return;

    const auto previous = currentId();
    if (previous == id)
        return;

    // Listeners are told while the file still names the previous account, so folder() still leads
    // to its data for any last saving.
    forEachListener ([&] (Listener& l) { l.accountWillChange (previous); });

    prepareAccountsFolder();

    // This lock folder belongs to the app data as a whole, unlike locksFolder(), which moves with
    // the account and so could not guard the change of account.
    const auto locks = appDataFolder().getChildFile ("Locks");
    locks.createDirectory();
    const int lock = FileUtil::lockFile (locks.getChildFile ("resident.lock"), 3000);
    const bool written = writeResident (id);
    FileUtil::unlockFile (lock);

    auto& r = record();
    {
        std::lock_guard<std::mutex> guard (r.lock);
        // On failure the file still names the old account: read it again so this process agrees
        // with every other one.
        r.valid = false;
        // The cache and the announced id are set together before the listeners hear of it: they
        // read the new id at once, and a later refresh finds no difference and does not announce
        // the change a second time.
        if (written)
        {
            r.cachedId = id;
            r.cachedPath = residentFile();
            r.stamp = stampOf (r.cachedPath);
            r.lastCheck = juce::Time::getMillisecondCounterHiRes();
            r.valid = true;
            r.announcedId = id;
            r.announced = true;
            ++r.changes;
        }
    }

    if (! written)
    {
        juce::Logger::writeToLog ("orvek: could not change the account on this computer (" + juce::String (cause) + ")");
        return;
    }

    juce::Logger::writeToLog ("orvek: the account on this computer changed (" + juce::String (cause) + ")");
    notifyChanged (previous, id, cause);
}

void refresh()
{
    auto& r = record();
    juce::String previous, now;
    {
        std::lock_guard<std::mutex> guard (r.lock);
        // Must be read before readResidentLocked, which sets announced itself. On the first look
        // there is nothing to compare with, so the id found becomes the baseline silently.
        const bool hadBaseline = r.announced;
        previous = r.announcedId;
        // Makes the read below go to the file even within the recheck time.
        r.valid = false;
        now = readResidentLocked (r);

        if (! hadBaseline || now == previous)
            return;

        r.announcedId = now;
        ++r.changes;
    }

    // Unlike in setResident, the file already names the new account here, so currentId() and
    // folder() give the new one during accountWillChange; only the argument tells the previous id.
    forEachListener ([&] (Listener& l) { l.accountWillChange (previous); });
    notifyChanged (previous, now, changedElsewhere);
}

void addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners().push_back (listener);
}

void removeListener (Listener* listener)
{
    auto& list = listeners();
    list.erase (std::remove (list.begin(), list.end(), listener), list.end());
}

// Only passes the news on: neither the file, the cache nor the change count is touched, so a
// caller has to have updated those first.
void notifyChanged (const juce::String& previousId, const juce::String& newId, Cause cause)
{
    forEachListener ([&] (Listener& l) { l.accountChanged (previousId, newId, cause); });
}
}
