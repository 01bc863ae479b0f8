/*
 * Shows one file chooser per owner and delivers the answer through a callback. Both public pickers
 * go through launch, which uses either a JUCE chooser or the test picker. Two unlocked maps, meant
 * for the message thread, record the busy owners and make launch refuse a second request.
 */
#include "Platform/FilePick.h"

#include <map>
#include <memory>

namespace
{
std::map<const void*, std::unique_ptr<juce::FileChooser>> open;
std::map<const void*, bool> openForTests;
std::function<void (Platform::PickDone)> testPicker;

// One chooser per owner; tests' pickers answer with one file or none.
bool launch (const void* owner, const juce::String& title, const juce::String& patterns, bool several, Platform::PicksDone done)
{
    if (Platform::isPickOpen (owner))
        return false;
    if (testPicker)
    {
        // Marked before the call because the picker may answer at once; marked afterwards, the
        // owner would stay busy for good.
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
    // The map keeps the chooser alive until its answer arrives. Moving the pointer does not move
    // the object, so shown stays valid.
    open[owner] = std::move (chooser);
    const int flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                    | (several ? juce::FileBrowserComponent::canSelectMultipleItems : 0);
    shown->launchAsync (flags, [owner, done = std::move (done)] (const juce::FileChooser& c) {
        auto chosen = c.getResults();
        chosen.removeIf ([] (const juce::File& f) { return f == juce::File(); });
        // The chooser is deleted after its callback has returned.
        juce::MessageManager::callAsync ([owner] { open.erase (owner); });
        // The erase is only queued, so the owner still counts as busy while done runs and a new
        // pick from inside it is refused. The test path erases first.
        done (chosen);
    });
    return true;
}
}

namespace Platform
{
bool pickSoundFile (const void* owner, PickDone done)
{
    return launch (owner, "Choose a sound", "*.wav;*.wave;*.flac;*.mp3", false,
                   [done = std::move (done)] (const juce::Array<juce::File>& chosen) {
                       done (chosen.isEmpty() ? juce::File() : chosen.getFirst());
                   });
}

bool pickFiles (const void* owner, const juce::String& title, const juce::String& patterns, PicksDone done)
{
    return launch (owner, title, patterns, true, std::move (done));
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
