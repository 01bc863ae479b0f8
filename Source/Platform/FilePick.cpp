#include "Platform/FilePick.h"

#include <map>
#include <memory>

namespace
{
std::map<const void*, std::unique_ptr<juce::FileChooser>> open;
std::map<const void*, bool> openForTests;
std::function<void (Platform::PickDone)> testPicker;
}

namespace Platform
{
bool pickSoundFile (const void* owner, PickDone done)
{
    if (isPickOpen (owner))
        return false;
    if (testPicker)
    {
        openForTests[owner] = true;
        testPicker ([owner, done = std::move (done)] (const juce::File& chosen) {
            openForTests.erase (owner);
            done (chosen);
        });
        return true;
    }
    auto chooser = std::make_unique<juce::FileChooser> ("Choose a sound", juce::File(), "*.wav;*.wave;*.flac;*.mp3", true);
    auto* shown = chooser.get();
    open[owner] = std::move (chooser);
    shown->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                        [owner, done = std::move (done)] (const juce::FileChooser& c) {
                            const auto chosen = c.getResult();
                            // The chooser is deleted after its callback has returned.
                            juce::MessageManager::callAsync ([owner] { open.erase (owner); });
                            done (chosen);
                        });
    return true;
}

bool pickFiles (const void* owner, const juce::String& title, const juce::String& patterns, PicksDone done)
{
    if (isPickOpen (owner))
        return false;
    if (testPicker)
    {
        openForTests[owner] = true;
        testPicker ([owner, done = std::move (done)] (const juce::File& chosen) {
            openForTests.erase (owner);
            juce::Array<juce::File> files;
            if (chosen != juce::File())
                files.add (chosen);
            done (files);
        });
        return true;
    }
    auto chooser = std::make_unique<juce::FileChooser> (title, juce::File(), patterns, true);
    auto* shown = chooser.get();
    open[owner] = std::move (chooser);
    shown->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                            | juce::FileBrowserComponent::canSelectMultipleItems,
                        [owner, done = std::move (done)] (const juce::FileChooser& c) {
                            const auto chosen = c.getResults();
                            juce::MessageManager::callAsync ([owner] { open.erase (owner); });
                            done (chosen);
                        });
    return true;
}

bool isPickOpen (const void* owner)
{
    return open.count (owner) > 0 || openForTests.count (owner) > 0;
}

void setFilePickerForTests (std::function<void (PickDone done)> picker)
{
    testPicker = std::move (picker);
}
}
