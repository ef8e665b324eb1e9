// The desktop's density, as each window system tells it to a program that scales itself. Apart
// from platform.cpp: X11's read needs Xlib and Xft, which only the window links.
#include "platform.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif !defined(__APPLE__)
#include <X11/Xft/Xft.h>
#include <X11/Xresource.h>

#include <cstdlib>
#include <string>
#endif

namespace platform {

#ifdef _WIN32

std::optional<double> desktopDpi(void*) {
    const HDC screen = GetDC(nullptr);
    if (screen == nullptr) {
        return std::nullopt;
    }
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? std::optional<double>(dpi) : std::nullopt;
}

void leaveFontsToToolkit(void*) {
    // Windows sizes fonts from the toolkit's own request.
}

#elif defined(__APPLE__)

std::optional<double> desktopDpi(void*) {
    return std::nullopt;
}

void leaveFontsToToolkit(void*) {}

#else

std::optional<double> desktopDpi(void* display) {
    const char* resources = XResourceManagerString(static_cast<Display*>(display));
    if (resources == nullptr) {
        return std::nullopt;
    }
    std::optional<double> dpi;
    const XrmDatabase database = XrmGetStringDatabase(resources);
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
        const std::string text(value.addr);
        char* end = nullptr;
        const double read = std::strtod(text.c_str(), &end);
        if (end != text.c_str()) {
            dpi = read;
        }
    }
    XrmDestroyDatabase(database);
    return dpi;
}

// An empty value, which Xft passes over, leaves the fonts to Tk's scaling. Only this program's
// copy of the resources changes. Xft keeps what it read of them; Tk 9 has opened its fonts by
// now, so Xft is made to read them again.
void leaveFontsToToolkit(void* display) {
    Display* const x = static_cast<Display*>(display);
    XGetDefault(x, "Xft", "dpi");  // Xlib reads the resources on the first ask
    XrmDatabase database = XrmGetDatabase(x);
    const bool had = database != nullptr;
    XrmPutStringResource(&database, "Xft.dpi", "");
    // Setting the display's own database again would free it.
    if (!had) {
        XrmSetDatabase(x, database);
    }
    XftDefaultSet(x, nullptr);
}

#endif

}  // namespace platform
