/*
 * Runs the plug-in's window: it shows a web page served by the page host, connects it to the
 * processor through the bridge, and recovers when the page fails. Construction sets up only the
 * host and the bridge; the web view follows once the window is on screen. From then on a 33 ms
 * timer drives the work: waiting for a newer screen, noticing dropped or revoked ones, and judging
 * the page by its reports. The selected screen is shared with the page server's threads, so it is
 * read and replaced under its lock. Recovery replaces the web view and then loads the page into
 * it.
 */
#include "Editor/ContainerEditor.h"

#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Settings.h"
#include "Editor/AppLinks.h"
#include "Editor/DropRelay.h"
#include "Editor/InputProofs.h"
#include "Editor/ScreenStops.h"
#include "Platform/WebView.h"

namespace
{
std::atomic<bool> webViewsOffForTests { false };

juce::File windowSizeFile() { return appDataFolder().getChildFile ("window-size.txt"); }
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }
// The constructor copies this function, so setting it affects only windows made afterwards.
std::function<PageEndpoint::Resource (const std::string&)>& testPageFiles()
{
    static std::function<PageEndpoint::Resource (const std::string&)> files;
    return files;
}
std::function<void (const juce::String&)>& pageAddressWatcher()
{
    static std::function<void (const juce::String&)> watcher;
    return watcher;
}
}

//==============================================================================
// The page's web view. Its navigation check runs on the view's reader thread: it reads the window's
// fixed root and the server's origin, and counts refusals in an atomic of the editor, which outlives
// every view it makes.
class ContainerEditor::PageView final : public Platform::WebView
{
public:
    explicit PageView (ContainerEditor& e)
        : Platform::WebView ([root = e.host->root(), refused = &e.refusedNavigations] (const juce::String& url) {
              if (ContainerEditor::navigationAllowed (url, juce::String (PageServer::instance().origin()) + root))
                  return true;
              // Every refusal is counted, but only the first 20 are logged and each is cut to 120
              // characters, so a page that keeps trying cannot flood the log.
              if (++*refused <= 20)
                  juce::Logger::writeToLog ("orvek: refused a navigation of the page: " + url.substring (0, 120));
              return false;
          }),
          editor (e)
    {
    }

    // The view fills the window, so its places are the page's window coordinates.
    void inputSeen (const Input& input) override
    {
        // The window is identified by the address of its Sink base, which may differ from the
        // editor's own address. Whoever looks up these proofs must use the same cast, or the
        // pointers will not match.
        const void* window = static_cast<Bridge::Sink*> (&editor);
        if (input.kind == Input::key)
            InputProofs::key (window, input.enter, input.timeMs);
        else
            InputProofs::press (window, input.at, input.kind == Input::press, input.timeMs);
    }

    ContainerEditor& editor;
};

//==============================================================================
class ContainerEditor::DeadScreenNote final : public juce::Component
{
public:
    DeadScreenNote()
    {
        addAndMakeVisible (button);
        button.onClick = [this] { if (onTryAgain) onTryAgain(); };
    }

    void paint (juce::Graphics& g) override
    {
        const auto paper = ContainerEditor::lookPaperColour();
        g.fillAll (paper);
        // The text contrasts with the paper: the dark look's paper has a brightness near 0.06 and
        // gets light text, the light one's is near 0.98 and gets dark text.
        const auto text = paper.getBrightness() < 0.5f ? juce::Colour (0xffececec) : juce::Colour (0xff151515);
        // At most 520 wide with 20 to spare on each side: in a window 960 wide the text starts at
        // x = 220.
        const int w = juce::jmin (getWidth() - 40, 520);
        const int x = (getWidth() - w) / 2, y = (getHeight() - 90) / 2 - 20;
        // An empty headline selects the standard wording for both lines; second is ignored then.
        const bool own = headline.isNotEmpty();
        g.setColour (text);
        g.setFont (15.0f);
        g.drawText (own ? headline : "orvek could not start its screen.", x, y, w, 24, juce::Justification::centred, true);
        g.setColour (text.withAlpha (0.6f));
        g.setFont (13.0f);
        g.drawText (own ? second : "Reinstall orvek from " + builtInServiceBase() + "/download. Your plugin keeps playing.",
                    x, y + 24, w, 22, juce::Justification::centred, true);
        g.drawText (detail, x, y + 46, w, 22, juce::Justification::centred, true);
    }

    void resized() override { button.setBounds (getWidth() / 2 - 50, getHeight() / 2 + 40, 100, 28); }

    juce::String detail, headline, second;
    juce::TextButton button { "try again" };
    std::function<void()> onTryAgain;
};

//==============================================================================
ContainerEditor::ContainerEditor (ContainerProcessor& p) : juce::AudioProcessorEditor (p), processor (p)
{
    // Paired with the false in the destructor.
    processor.exchangeScopesOn (true);
    PageHost::Options pageOptions;
    pageOptions.files = testPageFiles();
    // The page's keyed routes: looked up on the message thread while this window lives.
    juce::Component::SafePointer<ContainerEditor> self (this);
    pageOptions.capAsset = [self] (const juce::String& sha, int index) -> PageEndpoint::Resource {
        juce::String mime;
        juce::MemoryBlock bytes;
        if (self == nullptr || ! self->processor.findCapAsset (sha, index, mime, bytes))
            return {};
        return { mime.toStdString(), std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) };
    };
    pageOptions.refPicture = [self] (const juce::String& name) -> PageEndpoint::Resource {
        juce::String mime;
        juce::MemoryBlock bytes;
        if (self == nullptr || self->bridge == nullptr || ! self->bridge->refPicture (name.substring (0, 140), bytes, mime))
            return {};
        return { mime.toStdString(), std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) };
    };
    // The window's screen update, read by the page server's threads; a file of it that fails its
    // check drops it at once and reloads the page on the message thread.
    pageOptions.selectedScreen = [holder = screen] () -> std::shared_ptr<const UiBundles::Selected> {
        const juce::ScopedLock sl (holder->lock);
        return holder->selected;
    };
    pageOptions.screenFileFailed = [holder = screen, self] (const juce::String& version, const juce::String& file) {
        {
            const juce::ScopedLock sl (holder->lock);
            // A late failure of an earlier version must not drop the present one. Once the first
            // failure has cleared the selection, further failures of the same version end here
            // too, so the page is reloaded once.
            if (holder->selected == nullptr || holder->selected->version != version)
                return;
            holder->selected.reset();
        }
        juce::MessageManager::callAsync ([self, version, file] {
            if (self == nullptr)
                return;
            juce::Logger::writeToLog ("orvek: dropped the screen update " + version + " for this window (the file " + file
                                      + " does not match its signed hash or is gone)");
            UiBundles::deleteVersion (version);
            self->noBeatMs = 0;
            self->loadPage ("after a dropped screen update");
        });
    };
    pageOptions.fetchThumbnail = [] (const juce::String& sha) {
        if (AppLinks::fetchThumbnail)
            AppLinks::fetchThumbnail (sha);
    };
    // File drags the page relays reach the same handling as the toolkit's.
    pageOptions.fileDragOver = [self] (int count, bool someAudio, juce::Point<float> position) {
        if (self != nullptr && self->isInterestedInFileDrag ({}))
            self->fileDragOver (count, someAudio, position);
    };
    // Unlike the drag over, leaving is passed on without asking for interest, so a hover already
    // shown is cleared even if drops stopped being wanted meanwhile.
    pageOptions.fileDragLeft = [self] (int count) {
        if (self != nullptr)
            self->fileDragLeft (count);
    };
    pageOptions.filesDropped = [self] (const juce::StringArray& files, juce::Point<float> position, const juce::File& folder) {
        if (self != nullptr)
            self->dropFiles (files, position, folder);
        else
            DropRelay::deleteCopy (folder);
    };
    host = PageHost::create (std::move (pageOptions));
    ScreenStops::newWindow();
    safeMode = UiBundles::safeMode();
    // The counts at opening are the baseline: checkScreenChanges acts only on what changes after
    // this.
    acceptedSeen = UiBundles::acceptedCount();
    revocationsSeen = UiBundles::revocationCount();
    noticesSeen = UiBundles::noticeCount();
    bridge = std::make_unique<Bridge> (*this, processor);
    // The host was made before the bridge, so its handler can be attached only now.
    host->setHandler (bridge.get());
    if (pageAddressWatcher())
        pageAddressWatcher() (host->pageUrl());
    paperShown = lookPaperColour();
    setOpaque (true);

    // The size this container's state keeps, else the one this computer last used.
    lastProcessorSize = processor.storedWindowSize();
    const auto size = lastProcessorSize.x >= 1 && lastProcessorSize.y >= 1
                          ? juce::Rectangle<int> (lastProcessorSize.x, lastProcessorSize.y)
                          : storedWindowSize();
    // Tells resized() that the coming changes are the window's own and not the user's, so they are
    // neither stored in the processor nor written to the size file.
    resizingSelf = true;
    setResizeLimits (minWidth, minHeight, maxSide, maxSide);
    setResizable (true, true);
    setSize (size.getWidth(), size.getHeight());
    resizingSelf = false;

    // A host may make editors it never shows (to ask whether there is one): the web view and its
    // helper start only once the window is on screen.
    startTimer (33);
}

ContainerEditor::~ContainerEditor()
{
    // Stopped first, so no tick can meet members that are already gone.
    stopTimer();
    processor.exchangeScopesOn (false);
    if (bridge != nullptr)
        bridge->releaseHeldNotes();
    // Detached before the bridge is destroyed, so the host is not left with a dangling handler.
    host->setHandler (nullptr);
    bridge.reset();
    if (sizeToSave)
    {
        // Written as, for example, "960x620", the form storedWindowSize() reads. sizeToSave is set
        // only by a resize from outside, so merely opening a window leaves the file alone.
        const auto text = (juce::String (getWidth()) + "x" + juce::String (getHeight()) + "\r\n").toStdString();
        windowSizeFile().getParentDirectory().createDirectory();
        juce::ignoreUnused (FileUtil::writeFileReplacing (windowSizeFile(), text.data(), text.size()));
    }
    pageView.reset();  // first: its page may still be loading from the host
    host->close();
    deadScreenNote.reset();
}

void ContainerEditor::startPageOnceShown()
{
    // Reached from the visibility callbacks and from each timer tick, so it must do nothing until
    // the window is really on screen and run just once after that. If WebKitGTK is missing, only
    // the note's button tries again.
    if (pageStarted || ! isShowing() || getPeer() == nullptr)
        return;
    pageStarted = true;
    webViewMissing = ! webViewAvailable();
    if (webViewMissing)
    {
        juce::Logger::writeToLog ("orvek: the web view (" + Platform::WebView::helperPath()
                                  + " with WebKitGTK, libwebkit2gtk-4.0) could not be started: the screen cannot be shown");
        showNote ("orvek needs WebKitGTK to show its screen.",
                  "Install the package libwebkit2gtk-4.0-37, then press try again. Your plugin keeps playing.",
                  [this] {
                      if (! webViewAvailable())
                          return;
                      // Cleared before the load: while it is set, loadPage keeps the note up and
                      // openPageUrl returns without opening anything.
                      webViewMissing = false;
                      rebuildWebView ("WebKitGTK is here now");
                      loadPage ("WebKitGTK is here now");
                  });
    }
    else
    {
        pageView = std::make_unique<PageView> (*this);
        addAndMakeVisible (*pageView);
        placePageView();
        // A plug-in window may first wait a moment for a newer screen.
        if (const auto core = AppCore::existing(); core != nullptr && ! safeMode)
            checkToWaitFor = core->askForNewerScreen();
        if (checkToWaitFor < 1)
            loadPage ("the window opened");
        else
        {
            waitingForNewerScreen = true;
            waitStartedMs = nowMs();
            juce::Logger::writeToLog ("orvek: asking for a newer screen before this window opens");
        }
    }
}

void ContainerEditor::visibilityChanged()
{
    startPageOnceShown();
}

void ContainerEditor::parentHierarchyChanged()
{
    startPageOnceShown();
}

bool ContainerEditor::isNoteShown() const noexcept
{
    return deadScreenNote != nullptr && deadScreenNote->isVisible();
}

void ContainerEditor::setWebViewsOffForTests (bool off) noexcept
{
    webViewsOffForTests.store (off);
}

bool ContainerEditor::webViewAvailable()
{
    if (webViewsOffForTests.load())
        return false;
    return Platform::WebView::canStart();
}

juce::Colour ContainerEditor::lookPaperColour()
{
    const auto look = readSetting ("look", "");
    // Only "dark" and "light" are fixed choices; an empty or other value follows the desktop.
    const bool dark = look == "dark" || (look != "light" && juce::Desktop::getInstance().isDarkModeActive());
    return dark ? juce::Colour (0xff0e0e0f) : juce::Colour (0xfffafafa);
}

juce::Rectangle<int> ContainerEditor::storedWindowSize()
{
    int w = 0, h = 0;
    juce::StringArray parts;
    // "960x620" with its line end trimmed gives the parts 960 and 620. A missing file gives no
    // parts, so both sides stay 0 and the default below applies.
    parts.addTokens (windowSizeFile().loadFileAsString().trim(), "x", "");
    if (parts.size() == 2)
    {
        w = parts[0].getIntValue();
        h = parts[1].getIntValue();
    }
    // One bad side replaces both, so "0x500" opens at 960 by 620. Sides that are merely too small
    // or too large are clamped instead.
    if (w < 1 || h < 1)
        w = 960, h = 620;
    return { juce::jlimit (minWidth, maxSide, w), juce::jlimit (minHeight, maxSide, h) };
}

bool ContainerEditor::navigationAllowed (const juce::String& url, const juce::String& rootUrl)
{
    if (url.startsWithIgnoreCase ("about:"))
        return true;
    if (rootUrl.isEmpty() || ! url.startsWith (rootUrl))
        return false;
    // Only the path after the root is judged, without its fragment and query: "u/7/index.html?a#b"
    // is judged as "u/7/index.html" and allowed, while "u/../x" is refused for its dots.
    const auto rest = url.substring (rootUrl.length()).upToFirstOccurrenceOf ("#", false, false).upToFirstOccurrenceOf ("?", false, false);
    if (rest.isEmpty() || rest == "index.html" || rest == "frame.html")
        return true;
    return rest.startsWith ("u/") && ! rest.contains ("..") && ! rest.contains ("\\");
}

void ContainerEditor::paint (juce::Graphics& g)
{
    g.fillAll (paperShown.isTransparent() ? lookPaperColour() : paperShown);
}

void ContainerEditor::resized()
{
    if (pageView != nullptr)
        placePageView();
    if (deadScreenNote != nullptr)
        deadScreenNote->setBounds (getLocalBounds());
    // Sizes below the minimum, which a host may pass through while laying out, are not remembered.
    if (! resizingSelf && getWidth() >= minWidth && getHeight() >= minHeight)
    {
        processor.setStoredWindowSize (getWidth(), getHeight());
        sizeToSave = true;
    }
}

void ContainerEditor::followStoredSize()
{
    // A restored state brings the size it was saved with.
    const auto stored = processor.storedWindowSize();
    if (stored == lastProcessorSize)
        return;
    // A resize by the user lands here too, since resized() stores it in the processor: going from
    // 960 to 1000 wide makes the stored size differ from the last one seen. It is noted, found
    // equal to the window's size, and nothing is resized.
    lastProcessorSize = stored;
    if (stored.x >= minWidth && stored.y >= minHeight && stored != juce::Point<int> (getWidth(), getHeight()))
    {
        resizingSelf = true;
        setSize (stored.x, stored.y);
        resizingSelf = false;
    }
}

void ContainerEditor::emitEvent (const juce::String& name, const juce::var& payload)
{
    host->emitEvent (name, payload);
}

void ContainerEditor::emitEventJson (const juce::String& name, const std::string& json)
{
    host->emitEventJson (name, json);
}

void ContainerEditor::pageReport (const juce::String& screenKey, const juce::String& words)
{
    // Any report is a heartbeat, with or without a screen key. It also ends the supervision of a
    // reload: the deadline is cleared and the count of forced reloads starts again.
    beatSinceTick = beatsFlowing = true;
    reloadDeadline = 0;
    forcedReloads = 0;
    const auto kept = juce::StringArray::fromTokens (words, " ", "");
    if (screenKey.isEmpty())
        keylessBeatSeen = true;
    // Only the first ready after a load counts; loadPage clears pageReady for the next one. An
    // update's version is noted as having started, while the built-in screen has no version here
    // and is passed over.
    if (kept.contains ("ready") && ! pageReady)
    {
        pageReady = true;
        builtInFailureShown = false;
        if (const auto version = screenVersion(); version.isNotEmpty())
            UiBundles::noteReady (version);
        if (deadScreenNote != nullptr && ! webViewMissing)
        {
            deadScreenNote->setVisible (false);
            placePageView();
        }
    }
    pageUntouched = kept.contains ("untouched");
    lastBeatMs = nowMs();
    // A report without a key keeps the last one, which is what pageStoppedAnswering blames if
    // silence follows.
    if (screenKey.isNotEmpty())
        lastScreenKey = screenKey;
}

juce::var ContainerEditor::screenInfo()
{
    auto* s = new juce::DynamicObject();
    // Empty while the built-in screen is shown.
    s->setProperty ("ui", screenVersion());
    s->setProperty ("embedded", UiBundles::builtInVersion());
    s->setProperty ("updates", UiBundles::hasTrustedKeys());
    // Reads the setting as it is now; the window itself keeps the safeMode it took when it was
    // made.
    s->setProperty ("safe", readSetting ("uiSafeMode", "") == "on");
    s->setProperty ("notice", UiBundles::appUpdateNotice());
    return juce::var (s);
}

void ContainerEditor::setPaper (juce::Colour colour)
{
    paperAsked = colour;
    applyPaper();
}

void ContainerEditor::applyPaper()
{
    // Transparent means the page has asked for no colour, so the look's paper is used. That is
    // also the state after each load.
    const auto paper = paperAsked.isTransparent() ? lookPaperColour() : paperAsked;
    if (paper == paperShown)
        return;
    paperShown = paper;
    repaint();
}

juce::String ContainerEditor::screenVersion() const
{
    const juce::ScopedLock sl (screen->lock);
    return screen->selected != nullptr ? screen->selected->version : juce::String();
}

void ContainerEditor::loadPage (const juce::String& reason)
{
    // Ends any waiting, so a load from elsewhere cannot be followed by a second one from
    // waitForNewerScreen.
    waitingForNewerScreen = false;
    if (bridge != nullptr)
        bridge->releaseHeldNotes();
    paperAsked = juce::Colours::transparentBlack;
    // Chosen before the lock is taken, so the server's threads wait only for the swap.
    auto chosen = UiBundles::chooseScreen (safeMode);
    {
        const juce::ScopedLock sl (screen->lock);
        screen->selected = std::move (chosen);
    }
    const auto version = screenVersion();
    juce::Logger::writeToLog ("orvek: this window loads "
                              + (version.isNotEmpty() ? "the screen update " + version : "the built-in screen " + UiBundles::builtInVersion())
                              + " (" + reason + ")");
    pageLoaded = true;
    // The new page must prove itself: a ready or heartbeat of the old one must not satisfy
    // readyWatchdog, and time counted against the old one must not shorten the new one's limit.
    pageReady = pageUntouched = keylessBeatSeen = false;
    notReadyMs = noBeatMs = 0;
    if (deadScreenNote != nullptr && ! webViewMissing)
        deadScreenNote->setVisible (false);
    placePageView();
    builtInFailureShown = false;
    // Must precede openPageUrl, which hands paperShown to the view. The old page's colour was
    // cleared above, so the new page starts on the look's paper.
    applyPaper();
    openPageUrl();
}

void ContainerEditor::openPageUrl()
{
    if (webViewMissing || pageView == nullptr)
        return;
    if (bridge != nullptr)
    {
        bridge->endAgentRun();   // the new page knows nothing of the old one's run
        bridge->flushPendingEdit ("its page was reloaded");
    }
    // The view shows the window's paper until the page paints: no light flash before a dark page.
    pageView->setPaper (paperShown);
    const auto version = screenVersion();
    // An update is opened under "u/" and its version, which navigationAllowed accepts; the
    // built-in screen opens at the root.
    pageView->goToURL (host->pageUrl (version.isNotEmpty() ? "u/" + version + "/" : juce::String()));
}

void ContainerEditor::rebuildWebView (const juce::String& reason)
{
    // The host ends its page first, then the old view is destroyed before the new one is made, so
    // the two never exist together. The new view is blank: the caller has to load a page into it.
    host->endPage();
    pageView.reset();
    pageView = std::make_unique<PageView> (*this);
    addAndMakeVisible (*pageView);
    placePageView();
    if (deadScreenNote != nullptr && deadScreenNote->isVisible())
        deadScreenNote->toFront (false);
    applyPaper();
    juce::Logger::writeToLog ("orvek: the window's web view was made again (" + reason + ")");
}

void ContainerEditor::showNote (const juce::String& headline, const juce::String& second, std::function<void()> tryAgain)
{
    if (deadScreenNote == nullptr)
    {
        deadScreenNote = std::make_unique<DeadScreenNote>();
        // Added hidden; it is made visible below once its text and bounds are set.
        addChildComponent (*deadScreenNote);
    }
    deadScreenNote->headline = headline;
    deadScreenNote->second = second;
    deadScreenNote->detail = "app " + appVersion() + ", screen " + UiBundles::builtInVersion();
    // tryAgain comes by value, so builtInDidNotStart can pass the note's own function back in.
    deadScreenNote->onTryAgain = std::move (tryAgain);
    deadScreenNote->setBounds (getLocalBounds());
    deadScreenNote->setVisible (true);
    deadScreenNote->toFront (false);
    // Comes after setVisible, because placePageView asks isNoteShown() whether to move the view
    // away.
    placePageView();
}

void ContainerEditor::placePageView()
{
    // The web view is another process's X window above everything the editor paints: while the
    // note shows, the view moves out of sight.
    if (pageView != nullptr)
        pageView->setBounds (isNoteShown() ? juce::Rectangle<int> (-8, -8, 1, 1) : getLocalBounds());
}

void ContainerEditor::timerCallback()
{
    // Catches a window that came on screen without one of the component callbacks.
    startPageOnceShown();
    if (waitingForNewerScreen)
        waitForNewerScreen();
    checkScreenChanges();
    if (deadScreenNote != nullptr && deadScreenNote->isVisible() && deadScreenNote->getBounds() != getLocalBounds())
        deadScreenNote->setBounds (getLocalBounds());
    watchPage();
    followStoredSize();
    // Runs on ticks 1, 16, 31 and so on, about every half second, so a changed look or desktop
    // theme reaches the window without reading the setting on each tick.
    if (++timerTicks % 15 == 1)
        applyPaper();
    if (bridge != nullptr)
        bridge->tick();
}

void ContainerEditor::watchPage()
{
    const double now = nowMs();
    // The first tick has no predecessor and counts as 0.
    const double gap = lastTickMs > 0 ? now - lastTickMs : 0;
    lastTickMs = now;
    // Takes the beat and clears it, so each tick judges only the reports since the one before.
    const bool beat = std::exchange (beatSinceTick, false);
    if (reloadDeadline > 0 && now > reloadDeadline && ! beat)
    {
        ++forcedReloads;
        // After the first recovery a silent page is reloaded up to three more times: the first two
        // set a new deadline, the third sets 0, which ends the attempts until a report or a new
        // hang starts them again.
        reloadDeadline = forcedReloads < 3 ? now + reloadDeadlineMs : 0;
        juce::Logger::writeToLog ("orvek: the reloaded window has not answered yet; ending its page and loading it again");
        endStuckPage();
        juce::Component::SafePointer<ContainerEditor> self (this);
        // The load waits for the next turn of the message loop, after the view has been replaced.
        // The window may close before then, hence the safe pointer.
        juce::Timer::callAfterDelay (0, [self] { if (self != nullptr) self->openPageUrl(); });
    }
    windowVisible = isShowing() && getPeer() != nullptr;
    readyWatchdog (windowVisible, gap);
    // A gap above one second means this timer itself was held up, so the page is not blamed for
    // it. Hidden windows are not judged either, nor is a page that has yet to report since a
    // recovery: readyWatchdog and the reload deadline cover those.
    if (beat || gap > 1000 || ! windowVisible || ! beatsFlowing)
        silenceMs = 0;
    else if ((silenceMs += gap) >= silenceLimitMs)
        pageStoppedAnswering();
}

void ContainerEditor::readyWatchdog (bool visible, double gap)
{
    if (! pageLoaded || pageReady || webViewMissing)
        return;
    // Only time on screen with a regularly running timer counts towards the limits, so a hidden
    // window or a computer waking from sleep does not condemn a good screen.
    const bool counting = visible && gap <= 1000;
    std::shared_ptr<const UiBundles::Selected> shown;
    {
        const juce::ScopedLock sl (screen->lock);
        shown = screen->selected;
    }
    // screenReady false marks an update that does not announce ready. It is judged by heartbeats
    // without a screen key, as one with a key speaks for a plugin's screen and not for the page.
    if (shown != nullptr && ! shown->screenReady)
    {
        // A screen that never says ready is alive with its first heartbeat of the page itself.
        if (keylessBeatSeen)
            pageReady = true;
        else if (counting && (noBeatMs += gap) >= noBeatLimitMs)
            dropScreenUpdate (true, "no heartbeat");
        return;
    }
    if (counting)
        notReadyMs += gap;
    // Checked even while nothing is being counted; the sum keeps its value when the window is
    // hidden and goes on from there.
    if (notReadyMs < readyLimitMs)
        return;
    if (shown != nullptr)
        dropScreenUpdate (true, "it did not reach ready");
    else if (! builtInFailureShown)
        builtInDidNotStart();
}

void ContainerEditor::builtInDidNotStart()
{
    // Keeps the watchdog from logging and showing this again on each tick. loadPage clears it, so
    // another failed try is reported anew.
    builtInFailureShown = true;
    juce::Logger::writeToLog ("orvek: !!! THE BUILT-IN SCREEN " + UiBundles::builtInVersion() + " OF APP " + appVersion()
                              + " DID NOT START (no ready in 8 s on screen). Showing the native note. This is a broken build: reinstall.");
    // A note that already has an action keeps its words and action, so a more specific message is
    // not replaced by the standard one.
    if (deadScreenNote == nullptr || ! deadScreenNote->onTryAgain)
        showNote ({}, {}, [this] { loadPage ("try again on the native note"); });
    else
        showNote (deadScreenNote->headline, deadScreenNote->second, deadScreenNote->onTryAgain);
}

void ContainerEditor::dropScreenUpdate (bool markBad, const juce::String& reason)
{
    juce::String version;
    {
        const juce::ScopedLock sl (screen->lock);
        if (screen->selected == nullptr)
            return;
        version = screen->selected->version;
        // Cleared under the lock at once, so the server's threads stop getting this version before
        // the page is reloaded.
        screen->selected.reset();
    }
    juce::Logger::writeToLog ("orvek: dropped the screen update " + version + " for this window (" + reason + ")");
    // A screen that failed to run is marked bad; one whose key was revoked is deleted. Either
    // happens before loadPage, which chooses a screen again.
    if (markBad)
        UiBundles::markBad (version);
    else
        UiBundles::deleteVersion (version);
    noBeatMs = 0;
    loadPage ("after a dropped screen update");
}

void ContainerEditor::waitForNewerScreen()
{
    const auto core = AppCore::existing();
    // Without a core no answer can come, so the page loads at once. A later check than the one
    // asked for will do as well.
    if (core == nullptr || core->finishedScreenCheck() >= checkToWaitFor)
    {
        loadPage ("after asking for a newer screen");
        return;
    }
    const double t = nowMs() - waitStartedMs;
    // While nothing is downloading the wait ends after 1.5 s. A running download extends it to 4.5
    // s at most, so a slow one cannot keep the window blank.
    if ((! core->isScreenCheckDownloading() && t >= 1500) || t >= 4500)
        loadPage ("the site was slow to answer: opening on the best screen here");
}

void ContainerEditor::checkScreenChanges()
{
    // A new app update announcement reaches an open page with the next state.
    if (const int notices = UiBundles::noticeCount(); notices != noticesSeen)
    {
        noticesSeen = notices;
        if (bridge != nullptr && pageLoaded)
            bridge->pushState();
    }
    if (const int revoked = UiBundles::revocationCount(); revoked != revocationsSeen)
    {
        revocationsSeen = revoked;
        std::shared_ptr<const UiBundles::Selected> shown;
        {
            const juce::ScopedLock sl (screen->lock);
            shown = screen->selected;
        }
        // Only the key that signed the shown update matters; the built-in screen has no selection
        // and stays.
        if (shown != nullptr && UiBundles::isKeyRevoked (shown->bundle.kid))
        {
            dropScreenUpdate (false, "its signing key was revoked");
            return;
        }
    }
    const int accepted = UiBundles::acceptedCount();
    if (accepted == acceptedSeen)
        return;
    // The load that ends the waiting chooses its screen afresh, so an update accepted now needs no
    // handling of its own.
    if (waitingForNewerScreen)
    {
        acceptedSeen = accepted;
        return;
    }
    // acceptedSeen is left as it was on purpose of the count: the difference remains and is looked
    // at again on each tick until the page is ready.
    if (! pageLoaded || ! pageReady)
        return;
    acceptedSeen = accepted;
    const auto newest = UiBundles::readState().active;
    if (newest.isEmpty() || newest == screenVersion())
        return;
    // The last input of a window cannot be told here, so an open window keeps its screen.
    juce::Logger::writeToLog ("orvek: the screen update " + newest + " is installed; this window is in use, so the next window opens on it");
}

void ContainerEditor::pageStoppedAnswering()
{
    if (bridge != nullptr)
        bridge->releaseHeldNotes();
    const double now = nowMs();
    hangTimes.erase (std::remove_if (hangTimes.begin(), hangTimes.end(), [now] (double t) { return now - t > 120000; }),
                     hangTimes.end());
    // This hang counts too: the third within two minutes switches the blamed screen off for good.
    const bool again = hangTimes.size() + 1 >= 3;
    if (again)
        juce::Logger::writeToLog ("orvek: the window stopped answering again (3 times in 2 minutes); it is recovered once more and the screen it blames stays off");
    silenceMs = 0;
    // Silence is not counted until the new page reports; until then the reload deadline set below
    // watches it.
    beatsFlowing = false;
    // Taking the key clears it, so a later hang can blame only a screen that has reported since
    // this one.
    const auto blamed = std::exchange (lastScreenKey, {});
    hangTimes.push_back (now);
    if (blamed.isNotEmpty())
    {
        juce::Logger::writeToLog ("orvek: a plugin's screen stopped answering for 5 s; the window is reloaded with that screen off for this session ("
                                  + blamed.substring (0, 12) + ")");
        if (again)
            ScreenStops::markOffForGood (blamed);
        else
            ScreenStops::markStopped (blamed);
    }
    else
        juce::Logger::writeToLog ("orvek: the window stopped answering for 5 s; it is reloaded");
    endStuckPage();
    juce::Component::SafePointer<ContainerEditor> self (this);
    juce::Timer::callAfterDelay (0, [self] { if (self != nullptr) self->openPageUrl(); });
    // Measured from now, so the time for replacing the view is part of it. The count restarts,
    // giving this hang its own set of forced reloads.
    reloadDeadline = now + reloadDeadlineMs;
    forcedReloads = 0;
}

void ContainerEditor::endStuckPage()
{
    // Deleting the view ends its helper and WebKit's processes, and with them the stuck page.
    juce::Logger::writeToLog ("orvek: ending the stuck page's web view; this window gets a fresh web view");
    rebuildWebView ("its page was stuck");
}

//==============================================================================
bool ContainerEditor::isInterestedInFileDrag (const juce::StringArray&)
{
    // The file list is not looked at: the answer depends on what the page wants now, which is why
    // the relay can ask with an empty list.
    return bridge != nullptr && (bridge->dropsWanted() || bridge->hasScreenDropAreas());
}

void ContainerEditor::fileDragEnter (const juce::StringArray& files, int x, int y)
{
    // Entering and moving take the same path as the relay's drags. One sound file among the
    // dragged ones is enough to count as audio.
    fileDragOver (files.size(), std::any_of (files.begin(), files.end(), isSoundFileName), { (float) x, (float) y });
}

void ContainerEditor::fileDragMove (const juce::StringArray& files, int x, int y)
{
    fileDragEnter (files, x, y);
}

void ContainerEditor::fileDragExit (const juce::StringArray& files)
{
    fileDragLeft (files.size());
}

void ContainerEditor::filesDropped (const juce::StringArray& files, int x, int y)
{
    // Files dropped through the toolkit are the user's own, so no temporary folder goes along to
    // be deleted.
    dropFiles (files, { (float) x, (float) y }, {});
}

void ContainerEditor::fileDragOver (int count, bool someAudio, juce::Point<float> position)
{
    if (bridge == nullptr)
        return;
    const bool overArea = bridge->screenDragAt (someAudio, position.x, position.y);
    // A screen's own drop area under the pointer takes precedence over the page's general hover.
    const bool hover = ! overArea && bridge->dropsWanted();
    // The page is told only when the hover changes, not on each movement of the pointer.
    if (hover != dragHoverShown)
    {
        dragHoverShown = hover;
        bridge->tellAssetDrag (hover, count);
    }
}

void ContainerEditor::fileDragLeft (int count)
{
    if (bridge == nullptr)
        return;
    bridge->screenDragLeft();
    // The exchange makes the end of the hover go out once, even if a leave is reported twice.
    if (std::exchange (dragHoverShown, false))
        bridge->tellAssetDrag (false, count);
}

void ContainerEditor::dropFiles (const juce::StringArray& files, juce::Point<float> position, const juce::File& temporary)
{
    lastDropPosition = position;
    // The temporary folder is handed on or deleted on each way out: to the screen's area, to the
    // page, or to deleteCopy when nobody takes the drop. A new exit must do one of these too, or
    // the copy stays on disk.
    if (bridge == nullptr)
        return DropRelay::deleteCopy (temporary);
    // A drop ends the drag without a separate leave, so the hover is taken back here before the
    // files are delivered.
    if (std::exchange (dragHoverShown, false))
        bridge->tellAssetDrag (false, files.size());
    if (bridge->screenDrop (files, position.x, position.y, temporary))
        return;
    if (bridge->dropsWanted())
        return bridge->filesDropped (files, temporary, juce::roundToInt (position.x), juce::roundToInt (position.y));
    DropRelay::deleteCopy (temporary);
}

void ContainerEditor::setPageFilesForTests (std::function<PageEndpoint::Resource (const std::string& path)> files)
{
    testPageFiles() = std::move (files);
}

void ContainerEditor::setPageAddressWatcherForTests (std::function<void (const juce::String&)> watcher)
{
    pageAddressWatcher() = std::move (watcher);
}

//==============================================================================
void ContainerEditor::install()
{
    // Has to run before the processor is asked for an editor, since it supplies the function that
    // makes one. Each call creates a new window, which the caller receives as a bare pointer.
    ContainerProcessor::setEditorMaker ([] (ContainerProcessor& processor) -> juce::AudioProcessorEditor*
                                        { return new ContainerEditor (processor); });
}
