/*
 * Keeps a set of text items in memory and mirrors it to one JSON file. The file is read once, on
 * first use, and after that memory is the truth: a change is made there first and then the whole
 * set is written out. The public methods take the lock before they touch the items, while load and
 * write rely on their caller holding it.
 */
#include "Editor/PageStorage.h"

#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

PageStorage::PageStorage (juce::File storageFile) : file (std::move (storageFile)), items (new juce::DynamicObject()) {}

PageStorage& PageStorage::shared()
{
    static PageStorage storage (appDataFolder().getChildFile ("page-storage.json"));
    return storage;
}

void PageStorage::load()
{
    if (loaded)
        return;
    // Set before the read, so a missing or unreadable file counts as an empty storage and is not
    // read again.
    loaded = true;
    const auto parsed = OutsideJson::parse (file.loadFileAsString());
    if (auto* object = parsed.getDynamicObject())
        for (const auto& p : object->getProperties())
            if (p.value.isString())
                items->setProperty (p.name, p.value);
}

void PageStorage::write()
{
    const auto text = juce::JSON::toString (juce::var (items.get()), true).toStdString();
    file.getParentDirectory().createDirectory();
    if (! FileUtil::writeFileReplacing (file, text.data(), text.size()))
        juce::Logger::writeToLog ("orvek: could not write the page storage");
}

std::string PageStorage::readAll()
{
    std::lock_guard<std::mutex> hold (lock);
    load();
    return juce::JSON::toString (juce::var (items.get()), true).toStdString();
}

juce::String PageStorage::item (const juce::String& key)
{
    std::lock_guard<std::mutex> hold (lock);
    load();
    return items->getProperty (key).toString();
}

void PageStorage::apply (const juce::var& change)
{
    std::lock_guard<std::mutex> hold (lock);
    load();
    bool changed = false;
    if (auto* set = change["set"].getDynamicObject())
        for (const auto& p : set->getProperties())
        {
            const auto key = p.name.toString();
            // A refused entry is skipped alone; the rest of the change still applies.
            if (key.isEmpty() || key.length() > maxKeyLength || ! p.value.isString()
                || p.value.toString().length() > maxValueLength)
                continue;
            // Setting a key to the text it already has costs no file write.
            if (items->getProperty (p.name) != p.value)
            {
                items->setProperty (p.name, p.value);
                changed = true;
            }
        }
    // Removals run after the sets: {set: {a: "1"}, remove: ["a"]} leaves no "a".
    if (const auto* remove = change["remove"].getArray())
        for (const auto& key : *remove)
            if (key.isString() && items->hasProperty (key.toString()))
            {
                items->removeProperty (key.toString());
                changed = true;
            }
    if (changed)
        write();
}

void PageStorage::replaceAll (const juce::var& newItems)
{
    std::lock_guard<std::mutex> hold (lock);
    // Without this, the next load would merge the old file's items into the new set.
    loaded = true;
    items = new juce::DynamicObject();
    if (auto* object = newItems.getDynamicObject())
        for (const auto& p : object->getProperties())
            if (p.value.isString())
                items->setProperty (p.name, p.value);
    write();
}
