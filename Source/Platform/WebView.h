#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace Platform
{
    /** A web page in a component: WebKitGTK runs in a helper program of ours ("orvek-webview", found
        beside the binary that holds this code: the program, or the plug-in's library in its bundle),
        whose window is embedded here through XEmbed.

        The helper is started with posix_spawn (never a fork of this process, which may be a host's
        with many threads) and talks over two pipes. It ends when this component closes its pipe, and
        by itself when this process ends. Its website data (cache, storage) lives in memory only.

        Message thread: made, used and deleted there (in a plug-in, the host's thread that makes the
        editor). Deleting never waits for the message thread: it closes the pipe, gives the helper up
        to 1.5 s to end, then kills it.
        If the helper cannot be started, the component stays empty and isRunning() is false.
    */
    class WebView : public juce::Component
    {
    public:
        /** Whether a navigation to the address may go ahead. Called on the view's reader thread
            while the view lives (never after its destructor began), so the helper never waits for
            the message thread; it must not wait for the message thread either. */
        using PageAboutToLoad = std::function<bool (const juce::String& url)>;

        /** Starts the helper. Without a check every navigation goes ahead. */
        explicit WebView (PageAboutToLoad pageAboutToLoad = {});
        ~WebView() override;

        /** Whether the helper program is there and starts in this process (a short probe run; a yes
            is kept for the process's life, a no is asked again next time). Any thread. */
        static bool canStart();

        /** The helper program's path, beside the binary that holds this code. Any thread. */
        static juce::String helperPath();

        /** Whether this view's helper was started and has not ended. */
        bool isRunning() const noexcept;

        /** Loads the address. Does nothing when the helper is not running; an address with line
            breaks is not sent. */
        void goToURL (const juce::String& url);

        /** The view's colour where no page has painted yet (opaque; before and while a page loads).
            Does nothing when the helper is not running. */
        void setPaper (juce::Colour colour);

        /** The page (or a frame in it) finished loading; url is the view's address. Message thread;
            never called once the view is gone. */
        virtual void pageFinishedLoading (const juce::String& url) { juce::ignoreUnused (url); }

        /** A load failed, with WebKit's error text and the address. Message thread; never called once
            the view is gone. */
        virtual void pageLoadHadNetworkError (const juce::String& error) { juce::ignoreUnused (error); }

        /** A real input the view saw: a press or release of the left button (its place in the view)
            or a key (enter: the Enter key), with the time on the monotonic clock in ms
            (juce::Time::getMillisecondCounterHiRes). */
        struct Input
        {
            enum Kind { press, release, key } kind = press;
            double timeMs = 0;
            juce::Point<float> at;
            bool enter = false;
        };

        /** The person pressed or typed in the view. Message thread; never called once the view is
            gone. */
        virtual void inputSeen (const Input& input) { juce::ignoreUnused (input); }

        void resized() override;

    private:
        struct Channel;
        void embed (unsigned long window);

        std::shared_ptr<Channel> channel;
        std::unique_ptr<juce::XEmbedComponent> plug;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
    };
}
