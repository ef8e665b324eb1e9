#include "setupQORV3.hpp"

#include <tk.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "accessibility.hpp"
#include "platform.hpp"

namespace setupQORV3 {

namespace {

struct Point {
    int x;
    int y;
};

// The values that differ between Windows and every other system.
struct Profile {
    Size size;  // at 96 DPI, as every place and size here
    int entryWidth;
    Point execute;
    Point quit;
    Point reset;
    Point reference;
};

constexpr Profile windowsProfile{{700, 140}, 79, {400, 90}, {500, 90}, {593, 90}, {593, 50}};
constexpr Profile otherProfile{{850, 140}, 78, {528, 90}, {630, 90}, {732, 90}, {732, 50}};

// Room for the window manager's frame around the window at 96 DPI: its borders and title bar.
constexpr Size windowFrame{16, 48};

bool isWindows(const Setup& setup) {
    return platform::isWindows(setup.location.osName);
}
bool isDarwin(const Setup& setup) {
    return platform::isDarwin(setup.location.osName);
}
const Profile& profileOf(const Setup& setup) {
    return isWindows(setup) ? windowsProfile : otherProfile;
}

struct Button {
    const char* path;
    const char* text;
    const char* background;  // nullptr: the toolkit's default
    const char* foreground;
    const char* command;  // the action's Tcl name, which is its C++ name
    void (*action)(Setup&);
    Point Profile::*position;
};

// An action and its name, written once.
#define ACTION(name) #name, name

// In the order of creation, which is also the order of Tab.
constexpr Button buttons[] = {
    {executeButton, "Execute", "#0000ff", "#ffffff", ACTION(on_running), &Profile::execute},
    {quitButton, "Quit", "#ff0000", "#ffffff", ACTION(on_closing), &Profile::quit},
    {resetButton, "Reset", "#808080", "#ffffff", ACTION(on_reset), &Profile::reset},
    {referenceButton, "Reference", nullptr, nullptr, ACTION(open_dialog), &Profile::reference},
};

// Tk's scaling at the scale times 96 DPI, taken up again by every named font, which Tk may have
// opened at the scaling before (Windows' Tk does, at the system's density), and by the widgets
// and dialogs still to come.
void set_scaling(tk::Interp& tcl, double scale) {
    tcl.call({"tk", "scaling", tk::Obj(Tcl_NewDoubleObj(scale * 96.0 / 72.0))});
    const tk::Obj names = tcl.call({"font", "names"});
    tk::Size count = 0;
    Tcl_Obj** fonts = nullptr;
    Tcl_ListObjGetElements(nullptr, names.get(), &count, &fonts);
    for (tk::Size i = 0; i < count; ++i) {
        const tk::Obj font(fonts[i]);
        tcl.call(
            {"font", "configure", font, "-size", tcl.call({"font", "configure", font, "-size"})});
    }
}

// The desktop's scale, and Tk's scaling at 96 DPI, where the window is laid out before it grows
// by that scale or the step below it that fits the screen (fit_scale, lay_out). X11's Tk would
// otherwise size fonts and padding from the density the server reports, which is often made up;
// the desktop tells its scale through Xft.dpi, and Xft is then left to follow Tk. Windows tells its
// own to a program that declares itself DPI aware. macOS keeps Tk's own scaling. Before any
// widget: Tk applies a new scaling only to new widgets.
double fix_density(tk::Interp& tcl) {
    if (tk::text(tcl.call({"tk", "windowingsystem"})) == "aqua") {
        return 1;
    }
    void* display = Tk_Display(Tk_MainWindow(tcl.get()));
    const std::optional<double> dpi = platform::desktopDpi(display);
    platform::leaveFontsToToolkit(display);
    set_scaling(tcl, 1);
    return dpi ? platform::scaleOf(*dpi) : 1;
}

int scaled(int pixels, double scale) {
    return static_cast<int>(std::lround(pixels * scale));
}

// A size in pixels that Tk tells of a window (winfo's `dimension`).
int pixels(tk::Interp& tcl, const char* dimension, const char* path) {
    const tk::Obj told = tcl.call({"winfo", dimension, path});
    int value = 0;
    Tcl_GetIntFromObj(nullptr, told.get(), &value);
    return value;
}

// Where the window must fit: the work area where the system tells it, otherwise the screen.
Size screenOf(tk::Interp& tcl) {
    if (const auto area = platform::workArea()) {
        return *area;
    }
    return {pixels(tcl, "screenwidth", root), pixels(tcl, "screenheight", root)};
}

// The label and the default-folder entry, which the layout places with the buttons.
void makeField(Setup& setup) {
    setup.interp.call({"label", pantryLabel, "-text", "Default Folder\xEF\xBC\x9A"});
    setup.interp.call({"entry", pantryText, "-width", tk::integer(profileOf(setup).entryWidth)});
}

// The window's close while a save waits or runs leaves no window to show its failure in: the
// program then ends, once the save has, with the failure on standard error and status 1.
config_file::ErrorBox errorBoxOf(Setup& setup) {
    return [&setup](const std::string& text) {
        if (Tk_GetNumMainWindows() == 0) {
            setup.status = 1;
            return;
        }
        show_error(setup.interp, text);
    };
}

// The file was saved, but something the system said afterwards is worth the user's knowing.
config_file::Warning warningOf(Setup& setup) {
    return [&setup](const std::string& text) { report(setup, text); };
}

// While a save waits for another's lock: the window repaints and answers the window manager (or
// Windows, which would mark it as hung after a few seconds). Timers and files wait: what they
// would run could start something else.
void handleWindowEvents() {
    while (Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT) != 0) {
    }
}

// At the scale, each widget stands where it would at 96 DPI and takes the size it asks for there,
// both grown by the scale: a font grown by the scale does not grow each text by exactly as much.
void place(Setup& setup, const char* path, Point at) {
    tk::Interp& tcl = setup.interp;
    const double scale = setup.scale;
    if (scale == 1) {
        tcl.call({"place", path, "-x", tk::integer(at.x), "-y", tk::integer(at.y)});
        return;
    }
    const auto requested = [&](const char* dimension) {
        return tk::integer(scaled(pixels(tcl, dimension, path), scale));
    };
    tcl.call({"place", path, "-x", tk::integer(scaled(at.x, scale)), "-y",
              tk::integer(scaled(at.y, scale)), "-width", requested("reqwidth"), "-height",
              requested("reqheight")});
}

// Marks an action as running until the end of the scope.
class Running {
  public:
    explicit Running(bool& busy) : busy_(busy) { busy_ = true; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { busy_ = false; }

  private:
    bool& busy_;
};

// Registers an action of ours as a Tcl command of that name; the action takes no arguments.
void define(Setup& setup, const char* name, void (*action)(Setup&)) {
    setup.interp.command(name, [&setup, action](int, Tcl_Obj* const[]) {
        if (setup.busy) {
            return tk::Obj();
        }
        const Running running(setup.busy);
        try {
            action(setup);
        } catch (const tk::Error&) {
            // The window's close ends an open dialog, whose script then fails on the gone window:
            // the user closed the program, and that is no failure to report.
            if (Tk_GetNumMainWindows() > 0) {
                throw;
            }
        }
        return tk::Obj();
    });
}

// Tcl and Tk hold three descriptors (the display's connection, the notifier's pipe), an action
// up to three more (the save's file, its new copy and its folder) and one for a script or a
// folder being read; one more to spare. With fewer, Tcl aborts, or an action fails silently.
constexpr int kDescriptorsNeeded = 8;

void reportTo(int err, const std::string& message) {
    std::string line = "Setup VORANiX: " + message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    platform::writeAll(err, tk::utf8(line) + "\n");
}

// A failure of start-up before there is a window to show it in.
void reportUnseen(int err, const std::string& message) {
    reportTo(err, message);
    platform::showFailure("Setup VORANiX", message);
}

// Tcl, then Tk with its main window; throws with the step that failed.
void initToolkit(tk::Interp& interp) {
    try {
        interp.initTcl();
    } catch (const tk::Error& failure) {
        throw std::runtime_error(std::string("cannot start Tcl: ") + failure.what());
    }
    try {
        // Tk names the application and the window's class after argv0; a fixed name lets the
        // desktop match the window to its menu entry, however the program was started.
        interp.call({"set", "argv0", "setup-voranix"});
        interp.initTk();
    } catch (const tk::Error& failure) {
        throw std::runtime_error(std::string("cannot open the window: ") + failure.what());
    }
}

// The toolkit up, or the failure reported where it can be seen without a window.
bool startToolkit(Setup& setup) {
    try {
        initToolkit(setup.interp);
        return true;
    } catch (const std::exception& failure) {
        reportUnseen(setup.err, failure.what());
        return false;
    }
}

// The standard streams as the program may use them.
struct Streams {
    int out;
    int err;
};

Streams claimStreams() {
    // In order, so that the null device takes the very number that is missing.
    platform::claimStandardStream(0);
    const int out = platform::claimStandardStream(1);
    const int err = platform::claimStandardStream(2);
    // "Reference" writes to standard output, whose reader may be gone.
    platform::ignoreWriteSignals();
    return {out, err};
}

bool enoughDescriptors(int err) {
    const std::optional<long> limit = platform::descriptorShortage(kDescriptorsNeeded);
    if (limit) {
        reportUnseen(err, "too few file descriptors: fewer than " +
                              std::to_string(kDescriptorsNeeded) + " free below the limit of " +
                              std::to_string(*limit));
    }
    return !limit;
}

// The "Error" box alone on the screen: the window is not laid out yet, and an empty main window
// would only stand in the box's way.
void showStartFailure(tk::Interp& interp, const std::string& text) {
    interp.call({"wm", "withdraw", root});
    show_error(interp, text);
}

int parseDecimal(std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        throw std::runtime_error("not a window size: " + std::string(digits));
    }
    return value;
}

}  // namespace

double fit_scale(double desktopScale, Size window, Size screen) {
    const auto fits = [&](double scale) {
        return scaled(window.width + windowFrame.width, scale) <= screen.width &&
               scaled(window.height + windowFrame.height, scale) <= screen.height;
    };
    double scale = 1;
    while (scale + 0.25 <= desktopScale && fits(scale + 0.25)) {
        scale += 0.25;
    }
    return scale;
}

void report(const Setup& setup, const std::string& message) {
    reportTo(setup.err, message);
}

void show_error(tk::Interp& interp, const std::string& text) {
    interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Error", "-message",
                 tk::text(text)});
}

void create_window(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    tcl.reportBackgroundErrors([&setup](const std::string& message) { report(setup, message); });
    // Closing the window with a dialog open ends the dialog, whichever it is, and so the program.
    tcl.endWaitsWithMainWindow();
    tcl.refuseOutsideScripts();
    setup.scale = fit_scale(fix_density(tcl), profileOf(setup).size, screenOf(tcl));
    makeField(setup);
}

void find_home(Setup& setup) {
    try {
        setup.location.homePath =
            config_file::homePath(setup.location.osName, platform::environment);
    } catch (const std::exception& failure) {
        throw std::runtime_error(std::string("cannot find the home folder: ") + failure.what());
    }
}

void load_field(Setup& setup) {
    const config_file::ErrorBox errorBox = [&interp = setup.interp](const std::string& text) {
        showStartFailure(interp, text);
    };
    const std::optional<std::string> stored =
        config_file::init(setup.location, errorBox, warningOf(setup), &setup.startDocument);
    if (stored) {
        setup.interp.call({pantryText, "insert", "0", tk::text(*stored)});
    }
}

void lay_out(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    const Profile& profile = profileOf(setup);
    tcl.call({"wm", "title", root, "Setup VORANiX"});
    tcl.call({"wm", "geometry", root,
              tk::word(std::to_string(scaled(profile.size.width, setup.scale)) + "x" +
                       std::to_string(scaled(profile.size.height, setup.scale)))});
    if (isWindows(setup)) {
        try {
            tcl.call({"wm", "iconbitmap", root, "-default", iconfile});
        } catch (const tk::Error& failure) {
            report(setup, std::string("no window icon: ") + failure.what());
        }
    }
    tcl.call({"wm", "resizable", root, "0", "0"});
    place(setup, pantryLabel, {10, 50});
    place(setup, pantryText, {100, 50});

    for (const Button& button : buttons) {
        define(setup, button.command, button.action);
        if (button.background != nullptr) {
            tcl.call({"button", button.path, "-text", button.text, "-width", "10", "-command",
                      button.command, "-background", button.background, "-foreground",
                      button.foreground});
        } else {
            tcl.call({"button", button.path, "-text", button.text, "-width", "10", "-command",
                      button.command});
        }
    }
    for (const Button& button : buttons) {
        place(setup, button.path, profile.*button.position);
    }
    // The window laid out, it grows: its places and sizes are set, and its fonts follow.
    if (setup.scale != 1) {
        set_scaling(tcl, setup.scale);
    }

    if (isDarwin(setup)) {
        define(setup, ACTION(resize_mac));
        tcl.call({"update"});
        tcl.call({"after", "0", "resize_mac"});
    }
}

void on_running(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    const tk::Obj answer = tcl.call({"tk_messageBox", "-icon", "question", "-type", "yesno",
                                     "-title", "Execute", "-message", "Do you want to run?"});
    if (tk::text(answer) != "yes") {
        return;
    }
    const std::string value = tk::text(tcl.call({pantryText, "get"}));
    config_file::save(setup.location, value, errorBoxOf(setup), handleWindowEvents,
                      warningOf(setup), &setup.startDocument);
    tcl.call({"destroy", root});
}

void on_closing(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    const tk::Obj answer = tcl.call({"tk_messageBox", "-icon", "question", "-type", "okcancel",
                                     "-title", "Quit", "-message", "Do you want to quit?"});
    if (tk::text(answer) == "ok") {
        tcl.call({"destroy", root});
    }
}

void on_reset(Setup& setup) {
    setup.interp.call({pantryText, "delete", "0", "end"});
}

void open_dialog(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    const tk::Obj initial = tcl.call({pantryText, "get"});
    const tk::Obj chosen = tcl.call({"tk_chooseDirectory", "-initialdir", initial});
    if (Tcl_GetCharLength(chosen.get()) > 0) {
        tcl.call({pantryText, "delete", "0", "end"});
        tcl.call({pantryText, "insert", "0", chosen});
    }
    platform::writeAll(setup.out, tk::utf8(tk::text(chosen)) +
                                      std::string(platform::lineEnd(setup.location.osName)));
}

void resize_mac(Setup& setup) {
    tk::Interp& tcl = setup.interp;
    // "WxH+X+Y"; a negative position still follows a "+", so the size ends at the first "+".
    const std::string geometry = tk::text(tcl.call({"winfo", "geometry", root}));
    const std::string_view size = std::string_view(geometry).substr(0, geometry.find('+'));
    const std::size_t times = size.find('x');
    if (times == std::string_view::npos) {
        throw std::runtime_error("not a window geometry: " + geometry);
    }
    const int width = parseDecimal(size.substr(0, times));
    const int height = parseDecimal(size.substr(times + 1));
    const std::string resized = std::to_string(width + 1) + "x" + std::to_string(height + 1);
    tcl.call({"wm", "geometry", root, tk::word(resized)});
}

bool start_window(Setup& setup) {
    try {
        setup.location.osName = platform::osName();
        create_window(setup);
        find_home(setup);
        load_field(setup);
        lay_out(setup);
        return true;
    } catch (const config_file::Failure& failure) {
        // init has shown its box already.
        report(setup, failure.what());
    } catch (const std::exception& failure) {
        report(setup, failure.what());
        try {
            showStartFailure(setup.interp, failure.what());
        } catch (const tk::Error&) {
            // The display has gone, say: standard error has it.
        }
    }
    return false;
}

void run_main_loop() {
    Tk_MainLoop();
    // An action that was still open when the window closed (its "Error" box up, say) fails
    // afterwards, and Tcl reports that failure at idle time, which the ended loop never reaches.
    while (Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_IDLE_EVENTS) != 0) {
    }
}

int main(int, char** argv) {
    const Streams streams = claimStreams();
    if (!enoughDescriptors(streams.err)) {
        return 1;
    }
    Tcl_FindExecutable(argv[0]);
    tk::Interp interp;
    Setup setup{interp, {}, streams.out, streams.err};
    if (!startToolkit(setup)) {
        return 1;
    }
    accessibility::start(interp, "Setup VORANiX");
    if (!start_window(setup)) {
        return 1;
    }
    run_main_loop();
    return setup.status;
}

}  // namespace setupQORV3
