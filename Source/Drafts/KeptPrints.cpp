/*
 * Turns a session folder's tree into one text stamp and keeps one print per folder under such a
 * key. stampOf walks the tree without the lock; find and keep share the one map behind it. A print
 * is answered only while the key given is the key it was kept under, so a change that alters the
 * stamp makes the old print unreachable until keep replaces it.
 */
#include "Drafts/KeptPrints.h"
#include "Platform/FileSystem.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace
{
    constexpr size_t maxEntries = 4000;
    constexpr size_t maxKept = 4000;
    constexpr int64_t settledNs = 3000000000LL;

    struct Kept
    {
        std::string key;
        juce::String print;
    };

    struct Store
    {
        std::mutex lock;
        std::map<juce::String, Kept> byFolder;
    };

    Store& store()
    {
        static Store instance;
        return instance;
    }

    struct Scan
    {
        std::string text;
        size_t entries = 0;
        bool settled = true;
        int64_t now = 0;
    };

    void number (std::string& out, int64_t value)
    {
        out += std::to_string (value);
        out += ',';
    }

    bool isRecent (const Scan& scan, int64_t ns)
    {
        const auto age = scan.now - ns;
        // Bounded on both sides: a time up to 3 s ahead of the clock is recent, one further ahead
        // is not.
        return age < settledNs && age > -settledNs;
    }

    /** Adds the folder's entries to the stamp and goes on into the folders the listings open: those
        down to two levels below the session folder, and a third level only inside an assets folder. */
    bool scanFolder (const std::string& path, const std::string& name, int depth, Scan& scan)
    {
        std::vector<FolderEntry> entries;
        if (! Platform::readFolder (path.c_str(), entries))
            return false;
        // Counted over the whole walk, not per folder, and before the entries are put into the
        // text.
        scan.entries += entries.size();
        if (scan.entries > maxEntries)
            return false;
        // Folder listings come in no promised order; sorting by name makes an unchanged tree give
        // the same text each time.
        std::sort (entries.begin(), entries.end(), [] (const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });

        auto& text = scan.text;
        text += "[";
        number (text, (int64_t) entries.size());
        for (const auto& entry : entries)
        {
            const auto& st = entry.stat;
            const bool hidden = entry.name[0] == '.';
            // The length before the name keeps neighbours apart whatever characters a name holds:
            // "ab" is written as "2,ab".
            number (text, (int64_t) entry.name.size());
            text += entry.name;
            if (st.link)
            {
                FileStat target;
                const bool found = Platform::statPath ((path + "/" + entry.name).c_str(), target, true);
                // A link is stamped by what it leads to as well as by its own record, so a target
                // that goes missing or changes kind alters the stamp.
                text += found ? (target.folder ? "ld" : target.regular ? "lf" : "lo") : "l-";
                number (text, (int64_t) st.fileIndex);
                number (text, st.lastChange);
            }
            else if (st.folder)
                text += 'd';
            else if (hidden)
                text += 'h';
            else
            {
                text += st.regular ? 'f' : 'o';
                number (text, (int64_t) st.size);
                number (text, st.lastWrite);
                number (text, st.lastChange);
                number (text, (int64_t) st.fileIndex);
                if (isRecent (scan, st.lastWrite) || isRecent (scan, st.lastChange))
                    scan.settled = false;
            }
        }
        text += "]";

        for (const auto& entry : entries)
        {
            if (! entry.stat.folder || entry.stat.link || entry.name[0] == '.')
                continue;
            // The session folder is depth 0. For synth/assets/drums, scanning assets at depth 2
            // meets a folder of depth 3 and opens it because the name is "assets"; a folder inside
            // drums would be depth 4 and stays closed.
            if (depth + 1 > 3 || (depth + 1 == 3 && name != "assets"))
                continue;
            if (! scanFolder (path + "/" + entry.name, entry.name, depth + 1, scan))
                return false;
        }
        return true;
    }
}

namespace KeptPrints
{
std::string stampOf (const juce::File& sessionFolder, bool& settled)
{
    Scan scan;
    // The clock gives milliseconds and file times are nanoseconds, so it is scaled once here for
    // the whole walk.
    scan.now = juce::Time::currentTimeMillis() * 1000000;
    // Set first, so a walk that fails answers an empty stamp and false together.
    settled = false;
    if (! scanFolder (sessionFolder.getFullPathName().toStdString(), {}, 0, scan))
        return {};
    settled = scan.settled;
    return std::move (scan.text);
}

juce::String find (const juce::File& sessionFolder, const std::string& key)
{
    auto& kept = store();
    const std::lock_guard<std::mutex> guard (kept.lock);
    const auto found = kept.byFolder.find (sessionFolder.getFullPathName());
    return found != kept.byFolder.end() && found->second.key == key ? found->second.print : juce::String();
}

void keep (const juce::File& sessionFolder, const std::string& key, const juce::String& print)
{
    auto& kept = store();
    const std::lock_guard<std::mutex> guard (kept.lock);
    // Runs before the insert, so the map never holds more than 4000 folders; losing it only means
    // that prints are made again.
    if (kept.byFolder.size() >= maxKept)
        kept.byFolder.clear();
    kept.byFolder[sessionFolder.getFullPathName()] = { key, print };
}
}
