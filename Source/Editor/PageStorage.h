#pragma once

#include <juce_core/juce_core.h>
#include <mutex>

/** The page's own storage (what a web view keeps per origin), kept natively in one JSON file per
    computer so it outlives the page server's port and the host program. Keys and values are texts.
    Any thread. */
class PageStorage
{
public:
    explicit PageStorage (juce::File file);

    /** The storage of this computer: page-storage.json in the app's data folder. */
    static PageStorage& shared();

    /** Every item as one JSON object text. */
    std::string readAll();
    /** One item's text; empty when there is none. */
    juce::String item (const juce::String& key);
    /** Applies {set: {key: text}, remove: [key]} and writes the file when something changed. */
    void apply (const juce::var& change);
    /** Replaces every item (tests and resets). */
    void replaceAll (const juce::var& items);

    /** Keys and values longer than these are not stored. */
    static constexpr int maxKeyLength = 200;
    static constexpr int maxValueLength = 1024 * 1024;

private:
    void load();
    void write();

    const juce::File file;
    std::mutex lock;
    juce::DynamicObject::Ptr items;
    bool loaded = false;
};
