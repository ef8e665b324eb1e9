// What the end-to-end tests need from the X server beyond xdotool: exact-title waits, the
// window manager's requests (there is no window manager under Xvfb), the size hints, and a
// screenshot; and, with no display, a save's lock held on the file as another saver holds it.
// Every wait polls a condition until a deadline; none waits for a fixed time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "../ink.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Signals a mistake on the command line. main answers it with the usage text and exit status 2,
// while other exceptions print only their message and give status 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A window that vanished between two requests is not an error for us: the next poll sees it.
bool g_x_error = false;
// Xlib's default handler ends the process on a protocol error; this one only records it, and Xlib
// ignores the returned value. Errors arrive asynchronously, so a caller clears g_x_error before
// its request and, where the request itself brings no reply, calls XSync before reading the flag.
int note_x_error(Display*, XErrorEvent*) {
    g_x_error = true;
    return 0;
}

// Tries the UTF-8 title first and falls back to the older WM_NAME. The result is empty when
// neither can be read, so a window without a title and one that has vanished look the same to
// callers.
std::string window_name(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    for (auto [property, type] : {std::pair{net_name, utf8}, std::pair{XA_WM_NAME, XA_STRING}}) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so 4096 reads at most 16384 bytes of a title.
        if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            std::string name(reinterpret_cast<char*>(data), count);
            XFree(data);
            // The request also succeeds when the property exists with another type, so the type
            // and format are checked before the text counts. A WM_NAME stored as COMPOUND_TEXT
            // therefore yields no name.
            if (actual_type == type && format == 8) {
                return name;
            }
        }
    }
    return {};
}

// IsViewable means that the window and all its ancestors are mapped, so a mapped client inside an
// unmapped frame is not viewable. A destroyed window gives false rather than a failure, which is
// what gone relies on.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    g_x_error = false;
    Status ok = XGetWindowAttributes(display, window, &attributes);
    XSync(display, False);
    return ok != 0 && !g_x_error && attributes.map_state == IsViewable;
}

// The children come in stacking order, bottom first; above and layout_of depend on that. A failed
// query gives an empty list, the same as a window without children. The call clears g_x_error, so
// a caller reading the flag later sees only errors raised since the latest such call.
std::vector<Window> children_of(Display* display, Window window) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    g_x_error = false;
    if (XQueryTree(display, window, &root_return, &parent, &children, &count) != 0) {
        result.assign(children, children + count);
        if (children != nullptr) {
            XFree(children);
        }
    }
    return result;
}

// Tells only whether the property exists, whatever its type or content. Like children_of, it
// resets g_x_error on entry.
bool has_property(Display* display, Window window, const char* name) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    g_x_error = false;
    // With a length of zero no content is transferred, yet the server still reports the type. For
    // a property that is not there the request also succeeds, with the type None, hence the second
    // half of the test.
    const bool found = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 0,
                                          False, AnyPropertyType, &actual_type, &format, &count,
                                          &after, &data) == Success &&
                       actual_type != None;
    if (data != nullptr) {
        XFree(data);
    }
    return found && !g_x_error;
}

// The client window inside a window manager's frame: the one that carries WM_STATE.
std::optional<Window> client_inside(Display* display, Window window) {
    // The window is tested before its children, so a client that sits directly under the root
    // without a frame is found as well. The search is depth first and stops at the first match.
    if (has_property(display, window, "WM_STATE")) {
        return window;
    }
    for (Window child : children_of(display, window)) {
        if (auto client = client_inside(display, child)) {
            return client;
        }
    }
    return std::nullopt;
}

// The applications' windows as a user sees them: bare, the top-level windows themselves; under a
// window manager, the client inside each frame (the manager's own windows have none).
std::vector<Window> client_windows(Display* display) {
    // A window manager following the EWMH sets this property on the root. The two cases must be
    // kept apart because WM_STATE is written by the manager: with none running, looking for it
    // would drop the applications' windows from the list.
    const bool managed =
        has_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK");
    std::vector<Window> result;
    for (Window window : children_of(display, DefaultRootWindow(display))) {
        if (!managed) {
            result.push_back(window);
        } else if (auto client = client_inside(display, window)) {
            result.push_back(*client);
        }
    }
    return result;
}

// Titles must match exactly. When several viewable windows share a title, the lowest in the
// stacking order wins, since client_windows keeps the bottom-first order of children_of. An empty
// title matches a window whose name cannot be read.
std::optional<Window> find_viewable(Display* display, const std::string& title) {
    for (Window window : client_windows(display)) {
        if (viewable(display, window) && window_name(display, window) == title) {
            return window;
        }
    }
    return std::nullopt;
}

// Climbs from the window through its parents until it meets the ancestor. None and PointerRoot are
// values XGetInputFocus may report in place of a real window, so they end the loop before
// XQueryTree is asked about them. The root ends it too and is never accepted as the ancestor.
bool is_self_or_descendant(Display* display, Window window, Window ancestor) {
    Window root = DefaultRootWindow(display);
    while (window != None && window != root && window != PointerRoot) {
        if (window == ancestor) {
            return true;
        }
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) {
            return false;
        }
        if (children != nullptr) {
            XFree(children);
        }
        // Only the parent is wanted here, but XQueryTree allocates the child list regardless, so
        // it is freed on each step up.
        window = parent;
    }
    return false;
}

// Polls `condition` until it holds or `seconds` have passed.
template <typename Condition>
bool poll_until(double seconds, Condition condition) {
    // The steady clock keeps the deadline unaffected by changes to the system time. The condition
    // is tested before the clock, so it runs at least once, and once more after the last sleep; a
    // wait can overrun by one sleep of 20 ms plus the time the condition itself takes.
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Base 0 accepts the decimal ids that find and shown print as well as hexadecimal: "0x1a" gives
// 26. Trailing characters are refused, and so is 0, which is None in X and names no window.
Window parse_window(const char* text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || value == 0) {
        throw Usage(std::string("not a window id: ") + text);
    }
    return static_cast<Window>(value);
}

double parse_seconds(const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Written as !(value > 0) so that NaN is refused too; value <= 0 would be false for NaN and
    // let it through.
    if (end == text || *end != '\0' || !(value > 0)) {
        throw Usage(std::string("not a number of seconds: ") + text);
    }
    return value;
}

// --- PNG, compressed with zlib.

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    // The leading :: selects zlib's function; the bare name would find only this two-argument
    // wrapper. 0 is the starting value zlib defines for a new checksum.
    return static_cast<std::uint32_t>(::crc32(0, data, static_cast<uInt>(size)));
}

// Appends the value most significant byte first, the order PNG uses for its integers: 258 becomes
// 0, 0, 1, 2.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Appends one PNG chunk: length, type, body, checksum. The length counts the body alone, while the
// checksum covers type and body, which is why the two are joined first. `type` must point to at
// least four characters. An empty body, as for IEND, gives length 0 and a checksum over the four
// letters.
void chunk(std::vector<std::uint8_t>& out, const char* type,
           const std::vector<std::uint8_t>& body) {
    put32(out, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, crc32(typed.data(), typed.size()));
}

// Expects rgb to hold width * height * 3 bytes, top row first and without padding between rows,
// which is how capture builds it.
std::vector<std::uint8_t> png(int width, int height, const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> raw;
    // PNG puts a filter byte in front of each row before compression, so raw grows to height * (1
    // + 3 * width) bytes: 14 for a picture of 2 by 2.
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        auto row = rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3;
        raw.insert(raw.end(), row, row + width * 3);
    }
    // compressBound gives the worst case, enough for compress2 to finish in one call. compress2
    // then overwrites size with the length really used, and the buffer must be cut to that, or
    // unused bytes would end up in the IDAT chunk.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> zlib(size);
    if (compress2(zlib.data(), &size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib cannot compress the picture");
    }
    zlib.resize(size);

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // After the bit depth and the colour type come the compression method, the filter method and
    // no interlacing. With the two sizes this makes the 13 bytes IHDR must have.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", zlib);
    chunk(out, "IEND", {});
    return out;
}

// Takes one colour out of a pixel and scales it to 0..255, whatever its width in bits. With mask
// 0xf800 the shift is 11 and max is 31, so a field of 16 gives 16 * 255 / 31 = 131 and a field of
// 31 gives 255. The mask's set bits must be adjacent.
int channel(unsigned long pixel, unsigned long mask) {
    // A visual without colour masks reports 0. Without this exit the loop below would find no set
    // bit to stop at.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1) == 0) {
        ++shift;
    }
    unsigned long max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

// Reads the window's pixels as packed RGB and reports the size they were read at. An empty result
// means there is no picture at this moment, and settled simply tries again. width and height may
// have been changed even then, so they count only together with a picture.
std::optional<std::vector<std::uint8_t>> capture(Display* display, Window window, int& width,
                                                 int& height) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return std::nullopt;
    }
    width = attributes.width;
    height = attributes.height;
    g_x_error = false;
    // The server refuses this with an error when the window is not viewable, reaches beyond the
    // screen, or has shrunk since its size was read. The error lands in g_x_error instead of
    // ending the program.
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XSync(display, False);
    if (image == nullptr || g_x_error) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            rgb.push_back(static_cast<std::uint8_t>(channel(pixel, attributes.visual->red_mask)));
            rgb.push_back(static_cast<std::uint8_t>(channel(pixel, attributes.visual->green_mask)));
            rgb.push_back(static_cast<std::uint8_t>(channel(pixel, attributes.visual->blue_mask)));
        }
    }
    // Frees the pixel data along with the XImage structure.
    XDestroyImage(image);
    return rgb;
}

// --- The commands.

int find(Display* display, const std::string& title, double seconds) {
    std::optional<Window> found;
    // The assignment inside the condition carries the window out of the lambda, so the id printed
    // is the one that passed the test.
    if (!poll_until(seconds, [&] { return (found = find_viewable(display, title)).has_value(); })) {
        std::fprintf(stderr, "xtool: no window titled \"%s\" appeared within %g s\n", title.c_str(),
                     seconds);
        return 1;
    }
    std::printf("%lu\n", *found);
    return 0;
}

// Unmapping is enough: a window that is merely withdrawn or iconified counts as gone, just as a
// destroyed one does.
int gone(Display* display, Window window, double seconds) {
    if (!poll_until(seconds, [&] { return !viewable(display, window); })) {
        std::fprintf(stderr, "xtool: window %lu still shown after %g s\n", window, seconds);
        return 1;
    }
    return 0;
}

// Every viewable top-level window, one line each: its id and its title.
int shown(Display* display) {
    for (Window window : client_windows(display)) {
        if (viewable(display, window)) {
            std::printf("%lu %s\n", window, window_name(display, window).c_str());
        }
    }
    return 0;
}

int focus(Display* display, Window window, double seconds) {
    // Tk moves the focus from the wrapper we name to its own toplevel inside it; both count.
    bool done = poll_until(seconds, [&] {
        Window focused = None;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        // The state is checked before anything is requested, so a window that already has the
        // focus is left alone, and success is reported only once the server confirms it on a later
        // round.
        if (is_self_or_descendant(display, focused, window)) {
            return true;
        }
        g_x_error = false;
        // The server rejects this while the window is not viewable. The error is only noted, and
        // the next round asks again, so focus can be called before the window is mapped.
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        return false;
    });
    if (!done) {
        std::fprintf(stderr, "xtool: window %lu did not take the focus within %g s\n", window,
                     seconds);
        return 1;
    }
    return 0;
}

// Whether the window manager offers a request of the EWMH (bare, there is none to offer it).
bool offered(Display* display, const char* request) {
    const Window root = DefaultRootWindow(display);
    if (!has_property(display, root, "_NET_SUPPORTING_WM_CHECK")) {
        return false;
    }
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // _NET_SUPPORTED on the root lists the atoms of the requests the manager understands; up to
    // 4096 of them are read.
    if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), 0, 4096,
                           False, XA_ATOM, &actual_type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        const Atom wanted = XInternAtom(display, request, False);
        // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits, so
        // the data must not be read as 32-bit integers.
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            found = atoms[i] == wanted;
        }
        XFree(data);
    }
    return found;
}

// The window manager's close, as its close control does it: the EWMH request to the manager
// where it offers one, else the delete request straight to the window, as with no manager.
int close_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 32;
    if (offered(display, "_NET_CLOSE_WINDOW")) {
        event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;  // from a pager: the user's own hand
        // The event goes to the root with the substructure masks because those are what a window
        // manager listens for there. The window to close is named only by the event's window
        // field.
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With NoEventMask the server delivers the event to the client that created the window,
        // whatever events that client has selected.
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XSync(display, False);
    // has_property, called first in offered, cleared the flag, so this reports errors raised since
    // then, such as a window id that no longer exists.
    return g_x_error ? 1 : 0;
}

// Waits for a window manager to run on the display.
int manager(Display* display, double seconds) {
    // This is the same root property that client_windows and offered look at, so once it appears
    // they follow their managed branch.
    if (!poll_until(seconds, [&] {
            return has_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK");
        })) {
        std::fprintf(stderr, "xtool: no window manager within %g s\n", seconds);
        return 1;
    }
    return 0;
}

// Every window inside WINDOW, depth first in stacking order (Tk's: the order of creation): its
// place relative to WINDOW, and its size.
void layout_of(Display* display, Window top, Window window, std::vector<ink::Box>& boxes) {
    for (Window child : children_of(display, window)) {
        XWindowAttributes attributes{};
        // A child that is not viewable is skipped with everything inside it, since its descendants
        // cannot be viewable either.
        if (XGetWindowAttributes(display, child, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            continue;
        }
        int x = 0, y = 0;
        Window ignored = None;
        // `top` stays the same throughout the recursion, so positions add up over the levels:
        // without borders, a child at 10,20 inside a parent at 5,5 is reported at 15,25.
        XTranslateCoordinates(display, child, top, 0, 0, &x, &y, &ignored);
        // A window is recorded before its own children, so a container comes ahead of its content
        // in the output.
        boxes.push_back({x, y, attributes.width, attributes.height});
        layout_of(display, top, child, boxes);
    }
}

int layout(Display* display, Window window) {
    std::vector<ink::Box> boxes;
    // The window serves both as the origin and as the start of the walk, so it does not appear in
    // the list itself.
    layout_of(display, window, window, boxes);
    for (const ink::Box& box : boxes) {
        std::printf("%d %d %d %d\n", box.x, box.y, box.width, box.height);
    }
    return g_x_error ? 1 : 0;
}

// Where WINDOW stands on the screen, and the screen's size: "x y width height".
int place(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window ignored = None;
    XWindowAttributes screen{};
    g_x_error = false;
    if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &ignored) == 0 ||
        XGetWindowAttributes(display, root, &screen) == 0 || g_x_error) {
        return 1;
    }
    std::printf("%d %d %d %d\n", x, y, screen.width, screen.height);
    return 0;
}

// Climbs until the parent is the root. Under a window manager that gives the frame, without one
// usually the window itself. None means that a query failed, for instance because the window
// vanished on the way.
Window top_level_of(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    for (;;) {
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) {
            return None;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root) {
            return window;
        }
        window = parent;
    }
}

// Whether DIALOG is the transient of MAIN and stacked above it (bare, or in the window manager's
// frames), so that no window manager lets it fall behind the window it belongs to.
int above(Display* display, Window dialog, Window main, double seconds) {
    // Kept outside the condition so that the failure message can name the owner seen in the last
    // round.
    Window owner = None;
    const bool held = poll_until(seconds, [&] {
        if (XGetTransientForHint(display, dialog, &owner) == 0 || owner != main) {
            return false;
        }
        // The root's children are the frames when a manager reparents, so the stacking of the two
        // windows can be compared only through their top-level ancestors.
        const Window upper = top_level_of(display, dialog), lower = top_level_of(display, main);
        const std::vector<Window> order = children_of(display, DefaultRootWindow(display));
        const auto at = [&](Window window) {
            return std::find(order.begin(), order.end(), window);
        };
        // The order is bottom first, so a later position is higher: in {A, main, dialog} the
        // dialog is at 2 and main at 1. A missing window yields end(), which compares greater than
        // every real position, so the upper one must be ruled out explicitly; a missing lower one
        // makes the comparison false by itself.
        return upper != None && lower != None && at(upper) != order.end() && at(upper) > at(lower);
    });
    if (!held) {
        std::fprintf(stderr, "xtool: window %lu is not held above %lu (transient for %lu)\n",
                     dialog, main, owner);
        return 1;
    }
    return 0;
}

// Gives up the primary selection, whoever holds it; its holder hears of it.
int unselect(Display* display) {
    XSetSelectionOwner(display, XA_PRIMARY, None, CurrentTime);
    XSync(display, False);
    return 0;
}

// Waits for the reply to a selection request of ours, on `own`.
std::optional<XSelectionEvent> reply(Display* display, Window own, Atom selection, double seconds) {
    // Empties the queue of SelectionNotify events for `own` without blocking and keeps the last
    // one that concerns the given selection. Answers about another selection are dropped, so
    // requests must be made and awaited one at a time. The result is empty when time runs out.
    std::optional<XSelectionEvent> got;
    poll_until(seconds, [&] {
        XEvent event{};
        while (XCheckTypedWindowEvent(display, own, SelectionNotify, &event)) {
            if (event.xselection.selection == selection) {
                got = event.xselection;
            }
        }
        return got.has_value();
    });
    return got;
}

// The primary selection's text exactly, once the program behind WINDOW has handled every event
// sent to it before: a Tk program answers a request for a selection it does not hold with a
// refusal, in turn with its other events. Nothing is printed when no one holds the selection, or
// when its holder has none to give.
int selection(Display* display, Window window, double seconds) {
    // Works in two steps, a ping to the program and then the real conversion, each with its own
    // wait of up to `seconds`, so the whole may take twice that.
    const Window root = DefaultRootWindow(display);
    // This window is never mapped; it only gives the answers an address and a place for the
    // converted text. It disappears when the connection is closed.
    const Window own = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom ping = XInternAtom(display, "VORANIX_PING", False);
    const Atom property = XInternAtom(display, "VORANIX_SELECTION", False);
    XEvent request{};
    // Built by hand to look like the request the server sends to a selection's owner. Going
    // through XConvertSelection would not reach the program, because the server asks only the
    // registered owner.
    request.xselectionrequest.type = SelectionRequest;
    request.xselectionrequest.owner = window;
    request.xselectionrequest.requestor = own;
    request.xselectionrequest.selection = ping;
    request.xselectionrequest.target = XInternAtom(display, "TARGETS", False);
    request.xselectionrequest.property = property;
    request.xselectionrequest.time = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &request);
    XSync(display, False);
    // Events are handled in turn, so any answer, even a refusal, shows that what was sent to the
    // program earlier has been dealt with. Only then is it meaningful to ask who owns the primary
    // selection.
    if (!reply(display, own, ping, seconds)) {
        std::fprintf(stderr, "xtool: window %lu did not answer within %g s\n", window, seconds);
        return 1;
    }
    if (XGetSelectionOwner(display, XA_PRIMARY) == None) {
        return 0;
    }
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XConvertSelection(display, XA_PRIMARY, utf8, property, own, CurrentTime);
    XSync(display, False);
    const auto converted = reply(display, own, XA_PRIMARY, seconds);
    if (!converted) {
        std::fprintf(stderr, "xtool: the selection's holder did not answer within %g s\n", seconds);
        return 1;
    }
    if (converted->property == None) {
        return 0;  // A Tk entry without text takes the selection all the same, and has none to
                   // give.
    }
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1 << 20 units of 32 bits, 4 MiB, and deletes the property once it is read
    // completely. Longer text leaves `after` above 0 and is refused instead of cut short; a
    // transfer in pieces (INCR) fails the type check.
    if (XGetWindowProperty(display, own, property, 0, 1 << 20, True, AnyPropertyType, &actual_type,
                           &format, &count, &after, &data) != Success ||
        actual_type != utf8 || format != 8 || after != 0) {
        std::fprintf(stderr, "xtool: the selection came in a form not read here\n");
        if (data != nullptr) {
            XFree(data);
        }
        return 1;
    }
    // Written by count and without a newline, so the output is the selection byte for byte, zero
    // bytes included.
    std::fwrite(data, 1, count, stdout);
    XFree(data);
    return 0;
}

int hints(Display* display, Window window) {
    XSizeHints size{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &size, &supplied) == 0) {
        std::fprintf(stderr, "xtool: window %lu has no WM_NORMAL_HINTS\n", window);
        return 1;
    }
    // A limit counts only when its flag is set; the fields alone do not tell whether it was given.
    // The output looks like "min 200x100 max none". The temporary strings live until the whole
    // printf call ends, so their c_str() pointers stay valid for it.
    std::printf(
        "min %s max %s\n",
        (size.flags & PMinSize) != 0
            ? (std::to_string(size.min_width) + "x" + std::to_string(size.min_height)).c_str()
            : "none",
        (size.flags & PMaxSize) != 0
            ? (std::to_string(size.max_width) + "x" + std::to_string(size.max_height)).c_str()
            : "none");
    return 0;
}

int size(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return 1;
    }
    std::printf("%dx%d\n", attributes.width, attributes.height);
    return 0;
}

// Gives each keysym a keycode of its own where the keymap has none, so that xdotool types it
// with a plain key press. Otherwise xdotool remaps a key around each such character, and a
// loaded client may read the press after the mapping is undone and lose the character.
int keys(Display* display, char** names, int count) {
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display, &low, &high);
    int per = 0;
    // A table with `per` keysyms for each keycode, beginning at `low`: with low 8 and per 7,
    // keycode 10 starts at index 14. It is a snapshot, so changes made below must be entered in it
    // by hand.
    KeySym* map = XGetKeyboardMapping(display, low, high - low + 1, &per);
    const auto unused = [&](int code) {
        for (int i = 0; i < per; ++i) {
            if (map[(code - low) * per + i] != NoSymbol) {
                return false;
            }
        }
        return true;
    };
    int status = 0;
    // The search runs downwards and continues where the last name left off, since the codes above
    // have already been found in use or been assigned.
    int code = high;
    for (int n = 0; n < count && status == 0; ++n) {
        const KeySym sym = XStringToKeysym(names[n]);
        if (sym == NoSymbol) {
            std::fprintf(stderr, "xtool: no keysym named %s\n", names[n]);
            // An unknown name ends the loop, but the keycodes given to earlier names stay assigned
            // on the server.
            status = 2;
        } else if (XKeysymToKeycode(display, sym) == 0) {
            while (code >= low && !unused(code)) {
                --code;
            }
            if (code < low) {
                std::fprintf(stderr, "xtool: no free keycode for %s\n", names[n]);
                status = 1;
                break;
            }
            // The same keysym goes in the plain and the shifted place, so the state of Shift does
            // not change what the key types.
            KeySym both[2] = {sym, sym};
            XChangeKeyboardMapping(display, code, 2, both, 1);
            // Marks the keycode as taken in the snapshot; otherwise `unused` would offer it to the
            // next name and the first assignment would be overwritten.
            map[(code - low) * per] = sym;
        }
    }
    XFree(map);
    XSync(display, False);
    return status;
}

int title(Display* display, Window window) {
    std::printf("%s\n", window_name(display, window).c_str());
    return 0;
}

// Tk draws from idle callbacks after the window is mapped, so the picture is taken once two
// captures in a row agree and show more than one colour.
std::optional<ink::Image> settled(Display* display, Window window, double seconds) {
    // On the first successful capture `current` is still empty, so at least two are needed, and
    // poll_until keeps them 20 ms or more apart.
    std::vector<std::uint8_t> previous, current;
    int width = 0, height = 0;
    bool done = poll_until(seconds, [&] {
        auto image = capture(display, window, width, height);
        if (!image) {
            // A failed capture leaves both pictures as they were, so the next good one is compared
            // with the last good one.
            return false;
        }
        previous = std::move(current);
        current = std::move(*image);
        bool drawn = false;
        // Compares each pixel from the second on with the first and stops at the first difference.
        // A window of a single colour therefore never settles and ends in the timeout, even if
        // that is its finished look.
        for (std::size_t i = 3; i + 2 < current.size() && !drawn; i += 3) {
            drawn = std::memcmp(&current[i], &current[0], 3) != 0;
        }
        return drawn && previous == current;
    });
    if (!done) {
        std::fprintf(stderr, "xtool: window %lu did not settle within %g s\n", window, seconds);
        return std::nullopt;
    }
    // The last round ended with a successful capture, so width and height belong to the pixels in
    // `current`.
    return ink::Image{width, height, std::move(current)};
}

int shot(Display* display, Window window, const std::string& path, double seconds) {
    const auto image = settled(display, window, seconds);
    if (!image) {
        return 1;
    }
    auto bytes = png(image->width, image->height, image->rgb);
    // The file is opened only after the picture is ready, so a window that never settles leaves an
    // existing file untouched.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check that follows also catches a write that fails only
    // at that point, as on a full disk.
    out.close();
    if (!out) {
        std::fprintf(stderr, "xtool: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// Every widget of the window as layout gives it, followed by the box its text covers, relative
// to the widget (ink.hpp; a frame of two pixels, Tk's border and focus ring, left out).
int text_boxes(Display* display, Window window, double seconds) {
    // Waiting for the picture first means the layout is read once drawing has come to rest. Both
    // use the window's own origin, so the boxes can be looked up in the image without conversion.
    const auto image = settled(display, window, seconds);
    if (!image) {
        return 1;
    }
    std::vector<ink::Box> boxes;
    layout_of(display, window, window, boxes);
    // The loop below reads `inks` with the index of `boxes`, so ink::of must return one box for
    // each given, in the same order.
    const std::vector<ink::Box> inks = ink::of(*image, boxes, 2);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::printf("%d %d %d %d %d %d %d %d\n", boxes[i].x, boxes[i].y, boxes[i].width,
                    boxes[i].height, inks[i].x, inks[i].y, inks[i].width, inks[i].height);
    }
    return g_x_error ? 1 : 0;
}

// Takes the lock that a save of FILE takes (a write lock of an open file description), as another
// saver would, creates FOLDER/locked, and lets go once FOLDER/release exists or FOLDER is gone.
int hold_lock(const char* file, const std::string& folder) {
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        std::perror("xtool: lock");
        return 1;
    }
    std::ofstream(folder + "/locked").flush();
    struct stat status {};
    while (::stat((folder + "/release").c_str(), &status) != 0 &&
           ::stat(folder.c_str(), &status) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        throw Usage("no command");
    }
    std::string command = argv[1];
    auto want = [&](int count) {
        if (argc != count + 2) {
            throw Usage(command + " takes " + std::to_string(count) + " arguments");
        }
    };
    if (command == "lock") {
        want(2);
        return hold_lock(argv[2], argv[3]);
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xtool: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(note_x_error);
    int status = 2;
    if (command == "find") {
        want(2);
        status = find(display, argv[2], parse_seconds(argv[3]));
    } else if (command == "gone") {
        want(2);
        status = gone(display, parse_window(argv[2]), parse_seconds(argv[3]));
    } else if (command == "shown") {
        want(0);
        status = shown(display);
    } else if (command == "focus") {
        want(2);
        status = focus(display, parse_window(argv[2]), parse_seconds(argv[3]));
    } else if (command == "close") {
        want(1);
        status = close_window(display, parse_window(argv[2]));
    } else if (command == "manager") {
        want(1);
        status = manager(display, parse_seconds(argv[2]));
    } else if (command == "layout") {
        want(1);
        status = layout(display, parse_window(argv[2]));
    } else if (command == "place") {
        want(1);
        status = place(display, parse_window(argv[2]));
    } else if (command == "above") {
        want(3);
        status =
            above(display, parse_window(argv[2]), parse_window(argv[3]), parse_seconds(argv[4]));
    } else if (command == "unselect") {
        want(0);
        status = unselect(display);
    } else if (command == "selection") {
        want(2);
        status = selection(display, parse_window(argv[2]), parse_seconds(argv[3]));
    } else if (command == "hints") {
        want(1);
        status = hints(display, parse_window(argv[2]));
    } else if (command == "size") {
        want(1);
        status = size(display, parse_window(argv[2]));
    } else if (command == "title") {
        want(1);
        status = title(display, parse_window(argv[2]));
    } else if (command == "keys") {
        status = keys(display, argv + 2, argc - 2);
    } else if (command == "text") {
        want(2);
        status = text_boxes(display, parse_window(argv[2]), parse_seconds(argv[3]));
    } else if (command == "shot") {
        want(3);
        status = shot(display, parse_window(argv[2]), argv[3], parse_seconds(argv[4]));
    } else {
        XCloseDisplay(display);
        throw Usage("unknown command " + command);
    }
    XCloseDisplay(display);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Usage& usage) {
        std::fprintf(
            stderr,
            "xtool: %s\n"
            "usage: xtool find TITLE SECONDS | gone WINDOW SECONDS | shown |\n"
            "             focus WINDOW SECONDS | close WINDOW | hints WINDOW |\n"
            "             size WINDOW | title WINDOW | shot WINDOW FILE.png SECONDS |\n"
            "             keys KEYSYM... | manager SECONDS | layout WINDOW | place WINDOW |\n"
            "             unselect | selection WINDOW SECONDS | above DIALOG MAIN SECONDS |\n"
            "             text WINDOW SECONDS | lock FILE FOLDER\n",
            usage.what());
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "xtool: %s\n", failure.what());
        return 1;
    }
}
