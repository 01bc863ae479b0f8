/*
 * Runs the standalone program from start to quit. Start-up takes the instance socket, restores the
 * container's state from the settings, then builds the audio engine on the container, registers
 * the page commands and opens the window. Signals, the close button and the page's "close" action
 * meet in systemRequestedQuit, and shutdown stores the state before taking things down. The
 * container must outlive the engine and the window's editor, and the settings must outlive the
 * engine.
 */
#include "Standalone/OrvekApp.h"
#include "Standalone/AppAudio.h"
#include "Standalone/AudioCommands.h"
#include "Standalone/CommandLineLink.h"
#include "Standalone/CustomTitleBar.h"
#include "Standalone/MainWindowContent.h"
#include "Container/ContainerProcessor.h"
#include "Editor/ContainerEditor.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Platform/FileSystem.h"
#include "Platform/InstanceSocket.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>

namespace
{
std::atomic<bool> quitSignalled { false };

// A signal can interrupt any code, so the handler only sets a flag; the application's timer does
// the quitting.
extern "C" void onQuitSignal (int) { quitSignalled.store (true); }

/** The program's own settings ("filterState", "orvekAudio"): in the resident account's folder, so each
    account opens its own rack; in the app-data folder while none is resident. */
juce::File settingsFileNow()
{
    // Worked out afresh on each call, so the answer at shutdown can differ from the one at
    // start-up when the account has changed meanwhile.
    return (Account::hasAccount() ? Account::folder() : appDataFolder()).getChildFile ("orvek.settings");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "orvek";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.millisecondsBeforeSaving = -1;   // saved when asked, owner-only (saveSettings)
    return options;
}

void saveSettings (juce::PropertiesFile& settings)
{
    Platform::withOwnerOnlyFiles ([&settings] { settings.saveIfNeeded(); });
}

/** Earlier builds kept the settings in ~/.orvek/orvek.settings, readable by others and shared by every
    account: the first start that finds it moves it to the given file, when that file is not there yet. */
void moveOldSettings (const juce::File& to)
{
    const auto old = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".orvek").getChildFile ("orvek.settings");
    // A file already at the new place wins, and the old one is then left untouched.
    if (! old.existsAsFile() || to.existsAsFile())
        return;
    juce::MemoryBlock bytes;
    if (! old.loadFileAsData (bytes))
        return;
    bool moved = false;
    Platform::withOwnerOnlyFiles ([&] {
        moved = to.getParentDirectory().createDirectory() && FileUtil::writeFileReplacing (to, bytes.getData(), bytes.getSize());
    });
    // The old file goes only after the new one has been written; a failed write leaves it for the
    // next start to try again.
    if (moved && old.deleteFile())
        old.getParentDirectory().deleteFile();   // only when nothing else is left in it
}

juce::File soundsFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::currentApplicationFile)
                            .getParentDirectory().getChildFile ("sounds");
    // An empty File tells the caller that there is no sounds folder beside the program.
    return folder.isDirectory() ? folder : juce::File();
}

class OrvekWindow final : public juce::DocumentWindow
{
public:
    explicit OrvekWindow (ContainerProcessor& owner)
        : juce::DocumentWindow ("orvek", ContainerEditor::lookPaperColour(), juce::DocumentWindow::allButtons, true),
          container (&owner)
    {
    }

    ~OrvekWindow() override
    {
        if (auto* peer = getPeer())
            CustomTitleBar::uninstall (peer->getNativeHandle());
        // Deletes the owned editor while the window around it still exists.
        clearContentComponent();
    }

    void closeButtonPressed() override;

    // True only once CustomTitleBar::install has taken the window; the title area and title bar
    // mode hooks depend on it.
    bool customTitleBar = false;
    ContainerProcessor* container;
};

class OrvekApp final : public juce::JUCEApplication, private juce::Timer
{
public:
    OrvekApp() = default;

    ~OrvekApp() override
    {
        // The window holds the container's editor and the engine holds a reference to the
        // container, so the container goes last. After a normal shutdown these are already empty.
        window.reset();
        audio.reset();
        container.reset();
    }

    const juce::String getApplicationName() override { return "orvek"; }
    const juce::String getApplicationVersion() override { return "0.4.1"; }
    // One instance a user is kept by the instance socket; JUCE's own check on Linux is one lock file for
    // the whole machine and drops the later start's command line.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        // Before the socket shows that this instance runs: a quit asked for during start-up is taken
        // once the timer runs, so the state is saved.
        std::signal (SIGINT, onQuitSignal);
        std::signal (SIGTERM, onQuitSignal);
        const auto socketPath = Platform::instanceSocketPath();
        instance = std::make_unique<Platform::InstanceSocket> (socketPath, [this] (const juce::String& line) {
            anotherInstanceStarted (line);
        });
        // Two starts can both find no running instance in main and both get this far. The one that
        // fails to listen hands its command line to the other and ends; if that fails too, it
        // carries on without a socket.
        if (! instance->isListening() && Platform::InstanceSocket::handOver (socketPath, commandLine))
        {
            quit();  // another start got there first
            return;
        }

        // JUCE gives this type to the next processor constructed, so it is set just before the
        // container and put back straight after, or later processors would count as standalone
        // too.
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        container = std::make_unique<ContainerProcessor> (false, true);
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

        const auto settingsFile = settingsFileNow();
        // Must come before the PropertiesFile is made, because that reads its file on
        // construction.
        moveOldSettings (settingsFile);
        properties = std::make_unique<juce::PropertiesFile> (settingsFile, settingsOptions());
        auto* settings = properties.get();
        {
            juce::MemoryBlock state;
            // A missing or undecodable state is skipped, and the container keeps the state it was
            // constructed with.
            if (state.fromBase64Encoding (settings->getValue ("filterState", {})) && state.getSize() > 0)
                container->setStateInformation (state.getData(), (int) state.getSize());
        }

        WindowHooks hooks = makeHooks();
        CustomTitleBar::setChangeHook ([this] {
            if (audio != nullptr)
                ++audio->stateCounter;
        });

        // The engine is given the container by reference and the settings as a plain pointer, so
        // both have to exist before it and outlast it.
        audio = std::make_unique<AppAudio> (*container, settings, soundsFolder(), hooks, true);
        // Registered before the window opens, so that the page finds its commands from its first
        // call.
        AudioCommands::registerWithPage (true);
        ContainerEditor::install();

        if (juce::Desktop::getInstance().getDisplays().displays.size() > 0)
            openWindow();
        else
            std::fprintf (stderr, "orvek: no display found, so no window opens; the audio engine runs until the "
                                  "program is stopped (start it in a desktop session to see it)\n");

        openLinkFromCommandLine (commandLine);
        // Start-up is complete by now, so a quit signal that came during it is acted on at the
        // first tick, about 200 ms later.
        startTimer (200);
    }

    void shutdown() override
    {
        stopTimer();
        // The socket goes before the window and engine, so no later start is passed to an instance
        // that is being taken down.
        instance.reset();
        // Both are null when initialise ended early after handing over; there is nothing to save
        // then.
        if (container != nullptr && properties != nullptr)
        {
            juce::MemoryBlock state;
            // Has to be read while the container still exists; the members are reset further down.
            container->getStateInformation (state);
            // The account resident now keeps the state (one may have signed in while the program ran).
            if (const auto target = settingsFileNow(); target == properties->getFile())
                properties->setValue ("filterState", state.toBase64Encoding());
            else
            {
                juce::PropertiesFile theirs (target, settingsOptions());
                theirs.setValue ("orvekAudio", properties->getValue ("orvekAudio"));
                theirs.setValue ("filterState", state.toBase64Encoding());
                saveSettings (theirs);
            }
        }
        window.reset();
        AudioCommands::registerWithPage (false);
        audio.reset();
        container.reset();
        // Written after the engine is gone, so that a value it sets while closing would still be
        // saved.
        if (properties != nullptr)
            saveSettings (*properties);
        properties.reset();
    }

    void anotherInstanceStarted (const juce::String& commandLine) override
    {
        openLinkFromCommandLine (commandLine);
        // Every later start brings the running window to the front, with or without a link.
        if (window != nullptr)
        {
            window->setMinimised (false);
            window->setVisible (true);
            window->toFront (true);
        }
    }

    void systemRequestedQuit() override
    {
        // Open modal components are dismissed first and the quit is tried again 100 ms later,
        // giving them time to unwind. This repeats until none is left. The delayed call looks the
        // application up again, because it may have ended by then.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents() > 0)
            juce::Timer::callAfterDelay (100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        else
            quit();
    }

    bool openLinkFromCommandLine (const juce::String& commandLine)
    {
        const auto token = CommandLineLink::findLinkToken (commandLine);
        if (token.isEmpty())
            return false;
        CommandLineLink::receive (token);
        return true;
    }

private:
    void timerCallback() override
    {
        // Reads and clears the flag in one step, so a signal arriving just after is kept for the
        // next tick.
        if (quitSignalled.exchange (false))
            systemRequestedQuit();
    }

    WindowHooks makeHooks()
    {
        WindowHooks hooks;
        // There is no permission step here: the state is fixed, and a request is answered with
        // true before the call returns.
        hooks.micPermission = [] { return 1; };
        hooks.askMicPermission = [] (std::function<void (bool)> answer) { answer (true); };
        hooks.openMicSettings = [] {
            juce::Logger::writeToLog ("orvek: this system has no microphone privacy settings to open");
        };
        hooks.isBuiltInDevice = [] (const juce::String&, bool) { return false; };
        hooks.setTitleAreas = [this] (const juce::Array<juce::Rectangle<int>>& areas) {
            if (window != nullptr && window->customTitleBar)
                if (auto* peer = window->getPeer())
                    CustomTitleBar::setTitleAreas (peer->getNativeHandle(), areas);
        };
        // Looks at the window on each call, since the hooks are made before it opens and the
        // engine keeps them while the window is being taken down.
        hooks.titleBarMode = [this]() -> juce::String {
            if (window == nullptr || ! window->customTitleBar)
                return "plain";
            auto* peer = window->getPeer();
            return peer != nullptr && CustomTitleBar::isFull (peer->getNativeHandle()) ? "full" : "ours";
        };
        hooks.windowAction = [this] (const juce::String& action) {
            if (window == nullptr)
                return;
            // Takes the same route as the close button; an action other than these two is ignored.
            if (action == "close")
                systemRequestedQuit();
            else if (action == "leaveFull")
                if (auto* peer = window->getPeer())
                    CustomTitleBar::leaveFull (peer->getNativeHandle());
        };
        return hooks;
    }

    void openWindow()
    {
        window = std::make_unique<OrvekWindow> (*container);
        // Changing this can recreate the native window, so it comes before the handle is fetched
        // for install below.
        window->setUsingNativeTitleBar (CustomTitleBar::useNativeTitleBar());
        if (auto* editor = container->createEditorIfNeeded())
        {
            editor->setResizable (true, false);
            // The window now owns the editor and will delete it; true makes the window fit the
            // editor's size.
            window->setContentOwned (editor, true);
            window->setResizable (true, false);
            if (auto* constrainer = editor->getConstrainer())
                window->setResizeLimits (constrainer->getMinimumWidth(), constrainer->getMinimumHeight(), 8192, 8192);
        }
        else
        {
            window->setContentOwned (makePlaceholderContent().release(), true);
            window->setResizable (true, false);
            // With no editor to supply a constrainer, the limits are fixed here, below the
            // placeholder's own 960 by 620.
            window->setResizeLimits (860, 520, 8192, 8192);
        }
        window->centreWithSize (window->getWidth(), window->getHeight());
        window->setVisible (true);
        // The native handle comes from the peer, so without a peer the flag stays false and the
        // title bar counts as "plain".
        if (auto* peer = window->getPeer())
            window->customTitleBar = CustomTitleBar::install (peer->getNativeHandle());
    }

    // Members are destroyed in reverse order, so the settings, declared first, outlast the engine
    // that holds a pointer to them.
    std::unique_ptr<juce::PropertiesFile> properties;
    std::unique_ptr<ContainerProcessor> container;
    std::unique_ptr<AppAudio> audio;
    std::unique_ptr<OrvekWindow> window;
    std::unique_ptr<Platform::InstanceSocket> instance;
};

void OrvekWindow::closeButtonPressed()
{
    // Goes through the quit request rather than closing the window directly, so modal components
    // are dismissed first and shutdown saves the state.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
}

juce::JUCEApplicationBase* createOrvekApp()
{
    // JUCE takes ownership of the returned object and deletes it when its main function ends.
    return new OrvekApp();
}
