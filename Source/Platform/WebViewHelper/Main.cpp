// orvek-webview: one web view (WebKitGTK) in a GtkPlug, for Platform::WebView (Platform/WebView.h),
// which starts it and embeds the plug in its window (XEmbed).
//
// Its standard input and output are the two pipes of a line protocol (UTF-8, one message a line):
//   in:  "go <url>"              load the address
//        "answer <id> <0|1>"     whether the navigation asked for as <id> may go ahead
//        "paper <r> <g> <b>"     the colour shown where the page has not painted (0..255 each)
//   out: "plug <window id>"      the plug's X window, once, when the view is ready
//        "ask <id> <url>"        a navigation waits for its answer
//        "finished <url>"        the page loaded
//        "failed <error text>"   a load failed
//        "press <ms> <x> <y>"    the left button went down in the view (ms: the monotonic clock)
//        "release <ms> <x> <y>"  and up again
//        "key <ms> <0|1>"        a key was typed (1: Enter)
// It ends when its input closes, and when the process that started it ends. With --probe it ends at
// once with 0: it started, so its libraries are here.
// Website data (cache, storage) lives in memory only.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{
// A navigation to a longer address is refused without asking: the asking line stays bounded.
constexpr size_t longestAskedUrl = 64 * 1024;
constexpr size_t longestCommand = 1024 * 1024;

int commandsIn = -1, eventsOut = -1;
WebKitWebView* view = nullptr;
std::string pending;
bool skipping = false;  // the rest of a line too long to take
std::map<unsigned long, WebKitPolicyDecision*> decisions;
unsigned long nextDecision = 1;

[[noreturn]] void end (int code)
{
    // Nothing is kept on disk; WebKit's own processes end when this one's connection to them closes.
    std::fflush (stderr);
    ::_exit (code);
}

/** One line of text: line breaks and other control characters become spaces. */
std::string oneLine (const char* text)
{
    std::string line (text != nullptr ? text : "");
    for (auto& c : line)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            c = ' ';
    return line;
}

void send (const std::string& kind, const std::string& text)
{
    const auto line = kind + " " + text + "\n";
    size_t done = 0;
    while (done < line.size())
    {
        const auto n = ::write (eventsOut, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            end (0);  // the parent is gone
        done += size_t (n);
    }
}

void answer (unsigned long id, bool allow)
{
    const auto found = decisions.find (id);
    if (found == decisions.end())
        return;
    if (allow)
        webkit_policy_decision_use (found->second);
    else
        webkit_policy_decision_ignore (found->second);
    g_object_unref (found->second);
    decisions.erase (found);
}

void take (const std::string& line)
{
    if (line.rfind ("go ", 0) == 0)
        webkit_web_view_load_uri (view, line.c_str() + 3);
    else if (line.rfind ("paper ", 0) == 0)
    {
        int r = 0, g = 0, b = 0;
        if (std::sscanf (line.c_str() + 6, "%d %d %d", &r, &g, &b) == 3)
        {
            const GdkRGBA colour { r / 255.0, g / 255.0, b / 255.0, 1.0 };
            webkit_web_view_set_background_color (view, &colour);
        }
    }
    else if (line.rfind ("answer ", 0) == 0)
    {
        char* rest = nullptr;
        const auto id = std::strtoul (line.c_str() + 7, &rest, 10);
        if (rest != nullptr && (std::strcmp (rest, " 1") == 0 || std::strcmp (rest, " 0") == 0))
            answer (id, rest[1] == '1');
    }
}

gboolean commandsReady (gint fd, GIOCondition, gpointer)
{
    char buffer[16384];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return G_SOURCE_CONTINUE;
        if (n <= 0)
            end (0);  // the parent closed the pipe (or ended)
        pending.append (buffer, size_t (n));
        for (auto newline = pending.find ('\n'); newline != std::string::npos; newline = pending.find ('\n'))
        {
            if (! skipping)
                take (pending.substr (0, newline));
            skipping = false;
            pending.erase (0, newline + 1);
        }
        if (pending.size() > longestCommand)
        {
            pending.clear();
            skipping = true;
        }
    }
}

gboolean decidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore (decision);  // never a second window
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
    const auto url = oneLine (uri);
    if (url.size() > longestAskedUrl)
    {
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }
    const auto id = nextDecision++;
    decisions[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    send ("ask", std::to_string (id) + " " + url);
    return TRUE;
}

void loadChanged (WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED)
        send ("finished", oneLine (webkit_web_view_get_uri (webView)));
}

gboolean loadFailed (WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    send ("failed", oneLine (error != nullptr ? error->message : "unknown error") + " (" + oneLine (uri) + ")");
    return FALSE;
}

// The real presses and keys, for the editor's proofs of input; the view handles them as usual.
double monotonicMs()
{
    return double (g_get_monotonic_time()) / 1000.0;
}

gboolean buttonEvent (GtkWidget*, GdkEventButton* event, gpointer)
{
    if (event->button == 1 && (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE))
    {
        char text[96];
        std::snprintf (text, sizeof text, "%.1f %.1f %.1f", monotonicMs(), event->x, event->y);
        send (event->type == GDK_BUTTON_PRESS ? "press" : "release", text);
    }
    return FALSE;
}

gboolean keyEvent (GtkWidget*, GdkEventKey* event, gpointer)
{
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
    char text[64];
    std::snprintf (text, sizeof text, "%.1f %d", monotonicMs(), enter ? 1 : 0);
    send ("key", text);
    return FALSE;
}

/** Moves the protocol's pipes away from 0 and 1, closed on exec, so WebKit's own processes never
    hold them (the parent sees the end of this process as the end of its pipe). */
bool takePipes()
{
    commandsIn = ::fcntl (0, F_DUPFD_CLOEXEC, 3);
    eventsOut = ::fcntl (1, F_DUPFD_CLOEXEC, 3);
    const int nothing = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    if (commandsIn < 0 || eventsOut < 0 || nothing < 0)
        return false;
    ::dup2 (nothing, 0);
    ::dup2 (2, 1);
    ::close (nothing);
    return ::fcntl (commandsIn, F_SETFL, ::fcntl (commandsIn, F_GETFL) | O_NONBLOCK) == 0;
}
}

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "--probe") == 0)
        return 0;

    // Never outlive the parent: its pid comes as "--parent <pid>".
    const pid_t parent = argc >= 3 && std::strcmp (argv[1], "--parent") == 0 ? pid_t (std::atol (argv[2])) : 0;
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (parent <= 0 || ::getppid() != parent)
        return 1;
    std::signal (SIGPIPE, SIG_IGN);
    if (! takePipes())
        return 1;

    g_set_prgname ("orvek-webview");
    // The plug lives in an X window.
    gdk_set_allowed_backends ("x11");
    if (! gtk_init_check (nullptr, nullptr))
    {
        send ("failed", "no display");
        return 1;
    }

    auto* data = webkit_website_data_manager_new_ephemeral();
    auto* context = webkit_web_context_new_with_website_data_manager (data);
    webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* settings = webkit_settings_new();
    // Drawn in software: a display without GL (Xvfb, remote desktops) shows the page too.
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));

    g_signal_connect (view, "decide-policy", G_CALLBACK (decidePolicy), nullptr);
    g_signal_connect (view, "load-changed", G_CALLBACK (loadChanged), nullptr);
    g_signal_connect (view, "load-failed", G_CALLBACK (loadFailed), nullptr);
    g_signal_connect (view, "button-press-event", G_CALLBACK (buttonEvent), nullptr);
    g_signal_connect (view, "button-release-event", G_CALLBACK (buttonEvent), nullptr);
    g_signal_connect (view, "key-press-event", G_CALLBACK (keyEvent), nullptr);

    auto* plug = gtk_plug_new (0);
    g_signal_connect (plug, "destroy", G_CALLBACK (+[] (GtkWidget*, gpointer) { end (0); }), nullptr);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    gtk_widget_show_all (plug);
    send ("plug", std::to_string (static_cast<unsigned long> (gtk_plug_get_id (GTK_PLUG (plug)))));

    g_unix_fd_add (commandsIn, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), commandsReady, nullptr);
    gtk_main();
    end (0);
}
