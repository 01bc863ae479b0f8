#pragma once

#include "Editor/Bridge.h"
#include "Editor/PageHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>

class ContainerProcessor;

/** The window of one container: its page in a web view (Platform::WebView, WebKitGTK), served by the
    window's own PageHost, its Bridge, the native note shown when the page cannot start, the kept window
    size, file drops and a 30 Hz timer for the page watchdogs. Message thread. */
class ContainerEditor final : public juce::AudioProcessorEditor,
                              private juce::Timer,
                              public Bridge::Sink,
                              public juce::FileDragAndDropTarget
{
public:
    explicit ContainerEditor (ContainerProcessor& processor);
    ~ContainerEditor() override;

    /** Makes this the window every container's createEditor gives. */
    static void install();

    /** Page files that windows made from now on serve before the built-in ones (test pages). */
    static void setPageFilesForTests (std::function<PageEndpoint::Resource (const std::string& path)> files);

    /** Told each new window's page address with its key (the end-to-end test's program build hands it
        to the test, so a browser drives the same page as the window); nobody else sets it. */
    static void setPageAddressWatcherForTests (std::function<void (const juce::String& address)> watcher);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

    /** The page and its web view have started (the window was on screen once). */
    bool isPageStarted() const noexcept { return pageStarted; }

    // Bridge::Sink
    void emitEvent (const juce::String& name, const juce::var& payload) override;
    void emitEventJson (const juce::String& name, const std::string& json) override;
    void pageReport (const juce::String& screenKey, const juce::String& words) override;
    juce::var screenInfo() override;
    void setPaper (juce::Colour colour) override;
    void* nativeWindow() override { auto* peer = getPeer(); return peer != nullptr ? peer->getNativeHandle() : nullptr; }
    /** Whether the window was on screen at the last timer tick. */
    bool isWindowVisible() override { return windowVisible; }

    // juce::FileDragAndDropTarget. The web view takes the files dragged over it, so on this
    // platform the page's drop relay brings them (PageHost, DropRelay.h) to the same handling.

    /** The window takes a file drag while the page takes dropped files or a plug-in screen has drop
        areas. */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    /** A drag over the window: a plug-in screen's drop area under it hears of it, else the page
        hears whether its file handling would take the files. */
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragMove (const juce::StringArray& files, int x, int y) override;
    /** The drag left: every hover shown ends. */
    void fileDragExit (const juce::StringArray& files) override;
    /** The person's own files dropped: dropFiles with no temporary copy. */
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** Dropped files at a position in the page's window coordinates: a plug-in screen's drop area
        under it takes the first sound; else the page's file handling takes them when it takes files;
        else they are ignored. temporary, when given, is the copy the files came in (a file or a
        folder), deleted with everything in it when the drop is ignored or refused. */
    void dropFiles (const juce::StringArray& files, juce::Point<float> position, const juce::File& temporary);

    /** Windows made from now on show no web view (tests that show the page in another browser). */
    static void setWebViewsOffForTests (bool off) noexcept;

    /** Chooses the screen (a screen update or the built-in one), loads the page and restarts its page life. */
    void loadPage (const juce::String& reason);
    /** Gives up the window's screen update (marked bad, or deleted) and loads the page again. */
    void dropScreenUpdate (bool markBad, const juce::String& reason);
    /** The version of the screen update the window shows; empty for the built-in screen. */
    juce::String screenVersion() const;
    /** The window waits for a screen check before it opens its page. */
    bool isWaitingForNewerScreen() const noexcept { return waitingForNewerScreen; }
    /** Goes to the page's address (root + "#k=" + key). */
    void openPageUrl();
    /** Makes a new web view without navigating; answers of the old page are dropped. */
    void rebuildWebView (const juce::String& reason);

    /** Whether the web view's helper (WebKitGTK) starts on this computer. */
    static bool webViewAvailable();
    /** Shows the paper the page asked for, or the look's paper when it asked for none; repaints
        when it changed. */
    void applyPaper();
    /** The colour painted behind the page. */
    juce::Colour currentPaper() const noexcept { return paperShown; }

    /** The look's paper: "dark" dark, "light" light, else the desktop's. */
    static juce::Colour lookPaperColour();
    /** The window size kept in window-size.txt (960 by 620 when missing or bad), clamped. */
    static juce::Rectangle<int> storedWindowSize();

    /** Whether a navigation of the page view may go ahead: "about:" pages and the page's own root
        ("", index.html, frame.html, u/<version>/...). */
    static bool navigationAllowed (const juce::String& url, const juce::String& rootUrl);

    PageHost& pageHost() noexcept { return *host; }
    /** The page said "ready" since it was last loaded. */
    bool isPageReady() const noexcept { return pageReady; }
    /** The native note over the page is showing. */
    bool isNoteShown() const noexcept;

    static constexpr int minWidth = 860, minHeight = 520, maxSide = 8192;
    static constexpr double readyLimitMs = 8000, noBeatLimitMs = 6000, silenceLimitMs = 5000, reloadDeadlineMs = 6000;

private:
    class PageView;
    class DeadScreenNote;

    void startPageOnceShown();
    void timerCallback() override;
    void watchPage();
    void readyWatchdog (bool visible, double gap);
    void builtInDidNotStart();
    void waitForNewerScreen();
    void checkScreenChanges();
    void pageStoppedAnswering();
    void endStuckPage();
    void placePageView();
    void followStoredSize();
    void showNote (const juce::String& headline, const juce::String& second, std::function<void()> tryAgain);
    void fileDragOver (int count, bool someAudio, juce::Point<float> position);
    void fileDragLeft (int count);

    ContainerProcessor& processor;
    std::shared_ptr<PageHost> host;
    std::unique_ptr<PageView> pageView;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<DeadScreenNote> deadScreenNote;
    juce::Colour paperShown, paperAsked;
    int timerTicks = 0;
    bool resizingSelf = false, sizeToSave = false, webViewMissing = false;
    bool pageStarted = false;
    bool windowVisible = false, pageLoaded = false, pageReady = false, pageUntouched = false;
    bool builtInFailureShown = false, beatSinceTick = false, beatsFlowing = false;
    double notReadyMs = 0, silenceMs = 0, lastTickMs = 0, lastBeatMs = 0, reloadDeadline = 0;
    int forcedReloads = 0;
    std::atomic<int> refusedNavigations { 0 };  // counted on the page view's reader thread
    juce::String lastScreenKey;
    // The screen of this window: the update it shows (read by the page server's threads under the
    // holder's lock), the safe-mode answer kept from its opening, the opening wait and the counters
    // of accepted updates and revocations last seen.
    struct ScreenHolder
    {
        juce::CriticalSection lock;
        std::shared_ptr<UiBundles::Selected> selected;
    };
    std::shared_ptr<ScreenHolder> screen = std::make_shared<ScreenHolder>();
    bool safeMode = false, waitingForNewerScreen = false, keylessBeatSeen = false;
    double waitStartedMs = 0, noBeatMs = 0;
    int checkToWaitFor = 0, acceptedSeen = 0, revocationsSeen = 0, noticesSeen = 0;
    std::vector<double> hangTimes;
    juce::Point<float> lastDropPosition;
    juce::Point<int> lastProcessorSize;  // the container's kept size as last seen
    bool dragHoverShown = false;  // the page was last told that a file drag hovers over it
};
