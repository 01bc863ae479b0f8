/*
 * Asks the X server for the pointer state and reads the Shift bit from its modifier mask. The X
 * functions are looked up once in a library loaded at run time, while each query opens and closes
 * a display connection of its own.
 */
#include "Platform/KeyboardState.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace Platform
{
namespace
{
// libX11 as JUCE uses it: loaded at run time, never linked.
struct X11
{
    using OpenDisplay = Display* (*) (const char*);
    using CloseDisplay = int (*) (Display*);
    using RootWindow = Window (*) (Display*);
    using QueryPointer = Bool (*) (Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*);

    X11()
    {
        library = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            return;
        open = reinterpret_cast<OpenDisplay> (::dlsym (library, "XOpenDisplay"));
        close = reinterpret_cast<CloseDisplay> (::dlsym (library, "XCloseDisplay"));
        root = reinterpret_cast<RootWindow> (::dlsym (library, "XDefaultRootWindow"));
        query = reinterpret_cast<QueryPointer> (::dlsym (library, "XQueryPointer"));
    }

    // A missing library or symbol leaves its pointer null, so one test covers every way loading
    // can fail.
    bool usable() const { return open != nullptr && close != nullptr && root != nullptr && query != nullptr; }

    void* library = nullptr;
    OpenDisplay open = nullptr;
    CloseDisplay close = nullptr;
    RootWindow root = nullptr;
    QueryPointer query = nullptr;
};
}

bool isShiftHeldNow()
{
    // Loaded on the first call and kept; the library is not unloaded.
    static const X11 x;
    if (! x.usable())
        return false;
    Display* display = x.open (nullptr);
    if (display == nullptr)
        return false;
    Window rootBack = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    const bool known = x.query (display, x.root (display), &rootBack, &child, &rootX, &rootY, &winX, &winY, &mask) != False;
    x.close (display);
    // When the query reports False the mask is ignored and the answer is not held.
    return known && (mask & ShiftMask) != 0;
}
}
