// The setup window in-process under a display: the layout of each platform profile, the keyboard,
// and the four actions with Tk's dialogs replaced by scripted ones, against the real
// configuration module and real temporary home folders.
#include "config_file.hpp"
#include "document.hpp"
#include "safe_file_system.hpp"
#include "setupQORV3.hpp"
#include "test_helpers.hpp"
#include "tk.hpp"
#include "vectors.hpp"
#include "wtf8.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_helpers::hex;
using test_helpers::readFile;
using test_helpers::writeFile;

namespace fs = std::filesystem;
namespace ui = setupQORV3;
using namespace std::string_literals;
using Words = std::vector<std::string>;

// Takes on `fd` the lock that a save takes, as another saver of the file would.
bool lockedAsASave(int fd) {
    bool taken = false;
    return safe_file::system::calls.tryLock(fd, taken) == 0 && taken;
}

// A JSON string with every character outside printable ASCII escaped, so that NUL and lone
// surrogates can be written into a file.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char16_t unit : wtf8::toUtf16(text)) {
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
            out += buffer;
        }
    }
    return out + "\"";
}

// A temporary file standing in for standard output or standard error.
class Stream {
  public:
    Stream() : file_(std::tmpfile()) {}
    ~Stream() { std::fclose(file_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    int fd() const { return fileno(file_); }
    std::string text() const {
        std::string content;
        char buffer[4096];
        off_t offset = 0;
        for (ssize_t got; (got = ::pread(fd(), buffer, sizeof buffer, offset)) > 0; offset += got) {
            content.append(buffer, static_cast<std::size_t>(got));
        }
        return content;
    }

    void clear() const { ::ftruncate(fd(), 0); }

  private:
    std::FILE* file_;
};

// Tk marks a button active while the pointer is over it, so the pointer goes to the screen's far
// corner, away from every window of the tests, before any exists.
void movePointerAway() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return;  // The tests themselves report the missing display.
    }
    Screen* screen = DefaultScreenOfDisplay(display);
    XWarpPointer(display, None, RootWindowOfScreen(screen), 0, 0, 0, 0, WidthOfScreen(screen) - 1,
                 HeightOfScreen(screen) - 1);
    XCloseDisplay(display);
}

// The display's resources (its RESOURCE_MANAGER property, as xrdb sets it) as a case gives them,
// and none once the case ends. Tk and Xlib read them when a program opens the display.
class DisplayResources {
  public:
    DisplayResources() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            throw std::runtime_error("no display");
        }
    }
    ~DisplayResources() {
        set(std::nullopt);
        XCloseDisplay(display_);
    }
    DisplayResources(const DisplayResources&) = delete;
    DisplayResources& operator=(const DisplayResources&) = delete;

    void set(const std::optional<std::string>& resources) {
        const Atom property = XInternAtom(display_, "RESOURCE_MANAGER", False);
        if (resources) {
            XChangeProperty(display_, DefaultRootWindow(display_), property, XA_STRING, 8,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(resources->data()),
                            static_cast<int>(resources->size()));
        } else {
            XDeleteProperty(display_, DefaultRootWindow(display_), property);
        }
        XSync(display_, False);
    }

  private:
    Display* display_;
};

// The dialogs of Tk, replaced: each records its arguments and gives the next scripted answer.
constexpr const char* scriptedDialog =
    "upvar #0 ${kind}Calls calls ${kind}Answers answers\n"
    "lappend calls $arguments\n"
    "set answer [lindex $answers 0]\n"
    "set answers [lrange $answers 1 end]\n"
    "return $answer";
constexpr const char* scriptedBox = "scripted box $args";
constexpr const char* scriptedChooser = "scripted chooser $args";

const Words executeQuestion = {"-icon",  "question", "-type",    "yesno",
                               "-title", "Execute",  "-message", "Do you want to run?"};
const Words quitQuestion = {"-icon",  "question", "-type",    "okcancel",
                            "-title", "Quit",     "-message", "Do you want to quit?"};
Words errorBox(const std::string& message) {
    return {"-icon", "error", "-type", "ok", "-title", "Error", "-message", message};
}

const Words allWidgets = {ui::pantryLabel, ui::pantryText,  ui::executeButton,
                          ui::quitButton,  ui::resetButton, ui::referenceButton};

// Every question that `wm` answers about a toplevel but its title and geometry.
const Words windowManagerQueries = {
    "aspect",     "attributes", "client",     "colormapwindows",  "command",      "focusmodel",
    "grid",       "group",      "iconbitmap", "iconmask",         "iconname",     "iconposition",
    "iconwindow", "maxsize",    "minsize",    "overrideredirect", "positionfrom", "protocol",
    "resizable",  "sizefrom",   "state",      "transient"};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int serial = 0;
        folder = fs::temp_directory_path() /
                 ("voranix-window-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
        fs::remove_all(folder);
        home = folder / "home";
        programFolder = folder / "program";
        fs::create_directories(home);
        fs::create_directories(programFolder / "template");
        writeFile(programFolder / "template" / config_file::CONFIG_NAME,
                  "{\n    \"option\": {\n        \"pantry\": null\n    }\n}");
    }

    void TearDown() override {
        close();
        fs::remove_all(folder);
    }

    fs::path configPath(const std::string& osName = "Linux") const {
        return config_file::configPath(osName, home.string());
    }

    // A configuration file whose pantry holds `pantryJson`, among members of the product's.
    void writeConfig(const std::string& pantryJson, const std::string& osName = "Linux") {
        writeFile(configPath(osName), "{\"version\": 3, \"option\": {\"pantry\": " + pantryJson +
                                          ", \"theme\": \"dark\"}, \"list\": [1.5, null]}");
    }

    // The start-up sequence up to the window's creation (or only the toolkit's start), with the
    // dialogs scripted.
    void start(const std::string& osName, bool createWindow = true) {
        close();
        interp = std::make_unique<tk::Interp>();
        interp->initTcl();
        interp->initTk();
        setup = std::make_unique<ui::Setup>(ui::Setup{
            *interp, {osName, home.string(), programFolder.string()}, out.fd(), err.fd()});
        if (createWindow) {
            ui::create_window(*setup);
        }
        call({"proc", "scripted", "kind arguments", scriptedDialog});
        call({"proc", "tk_messageBox", "args", scriptedBox});
        call({"proc", "tk_chooseDirectory", "args", scriptedChooser});
        // Where Tcl sends a background error when no handler of ours takes it; Tk's would open a
        // dialog and wait.
        call({"proc", "bgerror", "args", "lappend ::tkErrorDialogs $args"});
        call({"set", "::tkErrorDialogs", ""});
        for (const char* kind : {"box", "chooser"}) {
            call({"set", tk::word(kind + "Calls"s), ""});
            call({"set", tk::word(kind + "Answers"s), ""});
        }
    }

    // The whole start: window, init, layout.
    void open(const std::string& osName = "Linux") {
        start(osName);
        ui::load_field(*setup);
        ui::lay_out(*setup);
    }

    void close() {
        setup.reset();
        interp.reset();
    }

    tk::Obj call(std::initializer_list<tk::Arg> words) { return interp->call(words); }
    std::string text(std::initializer_list<tk::Arg> words) { return tk::text(call(words)); }

    Words list(const tk::Obj& obj) {
        tk::Size count = 0;
        Tcl_Obj** elements = nullptr;
        if (Tcl_ListObjGetElements(interp->get(), obj.get(), &count, &elements) != TCL_OK) {
            throw tk::Error("not a list");
        }
        Words words;
        for (tk::Size i = 0; i < count; ++i) {
            words.push_back(tk::text(elements[i]));
        }
        return words;
    }

    std::vector<Words> calls(const char* kind) {
        std::vector<Words> result;
        for (const std::string& one : list(call({"set", tk::word(std::string(kind) + "Calls")}))) {
            result.push_back(list(tk::text(one)));
        }
        return result;
    }

    void answers(const char* kind, const Words& scripted) {
        for (const std::string& answer : scripted) {
            call({"lappend", tk::word(std::string(kind) + "Answers"), tk::text(answer)});
        }
    }

    std::string field() { return text({ui::pantryText, "get"}); }
    void type(const std::string& value) {
        call({ui::pantryText, "delete", "0", "end"});
        call({ui::pantryText, "insert", "0", tk::text(value)});
    }

    bool alive() { return Tk_MainWindow(interp->get()) != nullptr; }

    // Runs the event loop until `done` holds; fails the test when it never does.
    void runUntil(const std::function<bool()>& done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(std::string("never happened: ") + what);
            }
            // The timer bounds each wait, so the loop sees the clock even when nothing happens.
            const Tcl_TimerToken wake = Tcl_CreateTimerHandler(
                20, [](ClientData) {}, nullptr);
            Tcl_DoOneEvent(TCL_ALL_EVENTS);
            Tcl_DeleteTimerHandler(wake);
        }
    }

    // Until nothing is scheduled, then every pending event and idle task.
    void settle() {
        runUntil([this] { return text({"after", "info"}).empty(); }, "the scheduled calls ran");
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
        }
    }

    void focusOn(const std::string& path) {
        call({"focus", "-force", tk::word(path)});
        runUntil([&] { return text({"focus"}) == path; }, "the focus moved");
    }

    // The user presses the space bar on a button: Tk's own binding runs its command from the
    // event loop, where a failure goes to the background-error handler.
    void press(const char* button) {
        focusOn(button);
        call({"event", "generate", button, "<Key-space>"});
        settle();
    }

    // Tk's own dialogs instead of the scripted ones.
    void useTksDialogs() {
        call({"proc", "tk_messageBox", "args", "::tk::MessageBox {*}$args"});
        call({"proc", "tk_chooseDirectory", "args", "::tk::dialog::file::chooseDir:: {*}$args"});
        call({"proc", "whenShown", "window then",
              "if {[winfo exists $window] && [winfo viewable $window]} {uplevel #0 $then} "
              "else {after 20 [list whenShown $window $then]}"});
    }

    // Runs `then` from the event loop once Tk's dialog `window` is shown.
    void whenShown(const std::string& window, const std::string& then) {
        call({"after", "0", call({"list", "whenShown", tk::word(window), tk::word(then)})});
    }

    std::map<std::string, std::string> windowManagerAnswers(const char* window) {
        std::map<std::string, std::string> answers;
        for (const std::string& query : windowManagerQueries) {
            answers[query] = text({"wm", tk::word(query), window});
        }
        return answers;
    }

    // The options whose value differs from Tk's default, with their values.
    std::map<std::string, std::string> changedOptions(const std::string& widget) {
        std::map<std::string, std::string> changed;
        for (const std::string& one : list(call({tk::word(widget), "configure"}))) {
            const Words option = list(tk::text(one));
            if (option.size() == 5 && option[3] != option[4]) {
                changed[option[0]] = option[4];
            }
        }
        return changed;
    }

    fs::path folder, home, programFolder;
    Stream out, err;
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<ui::Setup> setup;
};

// ---- The layout of each profile

// The windows of Tk's dialogs, and the chooser's Cancel.
const std::string box = ".__tk__messagebox";
const std::string chooser = ".__tk_choosedir";
const std::string cancelChooser = chooser + ".contents.f2.cancel invoke";

struct Place {
    const char* widget;
    int x;
    int y;
};

struct Profile {
    const char* osName;
    const char* finalSize;
    int entryWidth;
    std::vector<Place> places;
    // The size already shown when the layout ends, before the event loop runs; nullptr where the
    // loop first shows the window.
    const char* shownFirst;
};

// Every system but Windows.
const std::vector<Place> otherPlaces = {
    {ui::pantryLabel, 10, 50}, {ui::pantryText, 100, 50},  {ui::executeButton, 528, 90},
    {ui::quitButton, 630, 90}, {ui::resetButton, 732, 90}, {ui::referenceButton, 732, 50}};

const std::vector<Profile> profiles = {
    {"Linux", "850x140", 78, otherPlaces, nullptr},
    {"Windows",
     "700x140",
     79,
     {{ui::pantryLabel, 10, 50},
      {ui::pantryText, 100, 50},
      {ui::executeButton, 400, 90},
      {ui::quitButton, 500, 90},
      {ui::resetButton, 593, 90},
      {ui::referenceButton, 593, 50}},
     nullptr},
    // The layout of the other systems, shown at once, then one pixel more each way once the loop
    // runs.
    {"Darwin", "851x141", 78, otherPlaces, "850x140"},
};

// The checks of a laid-out window, for each profile.
class LayoutTest : public WindowTest {
  protected:
    // As any toplevel but for its fixed size: no place of its own (the window manager places
    // it), no handler for the close, no icon on this system, nothing else.
    void expectToldTheWindowManagerOnlyItsFixedSize() {
        call({"toplevel", ".fresh"});
        runUntil(
            [this] {
                return text({"winfo", "viewable", ".fresh"}) == "1";
            },
            "a fresh toplevel was shown");
        std::map<std::string, std::string> asAnyToplevel = windowManagerAnswers(".fresh");
        call({"destroy", ".fresh"});
        asAnyToplevel["resizable"] = "0 0";
        EXPECT_EQ(windowManagerAnswers("."), asAnyToplevel);
    }

    void expectPlaces(const std::vector<Place>& places) {
        for (const Place& place : places) {
            SCOPED_TRACE(place.widget);
            const tk::Obj info = call({"place", "info", place.widget});
            const std::map<std::string, std::string> expected = {{"-in", "."},
                                                                 {"-x", std::to_string(place.x)},
                                                                 {"-y", std::to_string(place.y)},
                                                                 {"-relx", "0"},
                                                                 {"-rely", "0"},
                                                                 {"-width", ""},
                                                                 {"-height", ""},
                                                                 {"-relwidth", ""},
                                                                 {"-relheight", ""},
                                                                 {"-anchor", "nw"},
                                                                 {"-bordermode", "inside"}};
            for (const auto& [key, value] : expected) {
                EXPECT_EQ(text({"dict", "get", info, tk::word(key)}), value) << key;
            }
            // Nothing stretches a widget: each keeps the size it asks for.
            EXPECT_EQ(text({"winfo", "width", place.widget}),
                      text({"winfo", "reqwidth", place.widget}));
            EXPECT_EQ(text({"winfo", "x", place.widget}), std::to_string(place.x));
            EXPECT_EQ(text({"winfo", "y", place.widget}), std::to_string(place.y));
        }
    }

    void expectWidgets(int entryWidth) {
        const std::map<std::string, std::map<std::string, std::string>> options = {
            {ui::pantryLabel, {{"-text", "Default Folder\xEF\xBC\x9A"}}},
            {ui::pantryText, {{"-width", std::to_string(entryWidth)}}},
            {ui::executeButton,
             {{"-text", "Execute"},
              {"-width", "10"},
              {"-command", "on_running"},
              {"-background", "#0000ff"},
              {"-foreground", "#ffffff"}}},
            {ui::quitButton,
             {{"-text", "Quit"},
              {"-width", "10"},
              {"-command", "on_closing"},
              {"-background", "#ff0000"},
              {"-foreground", "#ffffff"}}},
            {ui::resetButton,
             {{"-text", "Reset"},
              {"-width", "10"},
              {"-command", "on_reset"},
              {"-background", "#808080"},
              {"-foreground", "#ffffff"}}},
            {ui::referenceButton,
             {{"-text", "Reference"}, {"-width", "10"}, {"-command", "open_dialog"}}},
        };
        const std::map<std::string, std::string> classes = {
            {ui::pantryLabel, "Label"},    {ui::pantryText, "Entry"},
            {ui::executeButton, "Button"}, {ui::quitButton, "Button"},
            {ui::resetButton, "Button"},   {ui::referenceButton, "Button"}};
        for (const auto& [widget, expected] : options) {
            SCOPED_TRACE(widget);
            EXPECT_EQ(text({"winfo", "class", tk::word(widget)}), classes.at(widget));
            EXPECT_EQ(changedOptions(widget), expected);
        }
    }
};

TEST_F(LayoutTest, EachProfileLaysOutItsWindow) {
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.osName);
        writeConfig("\"C:/work\"", profile.osName);
        const std::size_t reported = err.text().size();
        start(profile.osName);
        ui::load_field(*setup);
        ui::lay_out(*setup);
        if (profile.shownFirst != nullptr) {
            EXPECT_TRUE(text({"winfo", "geometry", "."}).starts_with(profile.shownFirst + "+"s))
                << text({"winfo", "geometry", "."});
        }
        const std::string size = profile.finalSize;
        runUntil(
            [&] {
                return text({"winfo", "geometry", "."}).starts_with(size + "+");
            },
            "the window took its size");
        settle();
        const std::string geometry = text({"winfo", "geometry", "."});
        EXPECT_EQ(geometry.substr(0, geometry.find('+')), size);
        EXPECT_EQ(text({"wm", "title", "."}), "Setup VORANiX");
        expectToldTheWindowManagerOnlyItsFixedSize();
        EXPECT_EQ(list(call({"winfo", "children", "."})), allWidgets);
        EXPECT_EQ(field(), "C:/work");
        expectPlaces(profile.places);
        expectWidgets(profile.entryWidth);

        // Only the Windows profile asks for an icon, which this system's Tk cannot take.
        const std::string reports = err.text().substr(reported);
        const bool iconReported =
            reports.find("Setup VORANiX: no window icon: ") != std::string::npos;
        EXPECT_EQ(iconReported, profile.osName == "Windows"s) << reports;
        // Nothing is left scheduled, the nudge included, and nothing else was said.
        EXPECT_EQ(text({"after", "info"}), "");
        EXPECT_EQ(out.text(), "");
        EXPECT_TRUE(calls("box").empty());
    }
}

// ---- The scale that fits the screen

// The desktop's scale against the screen (on Windows the work area, here the taskbar's 40 pixels
// less): the largest quarter step not above the desktop's at which the window and a frame of
// 16x48 pixels at 96 DPI, both grown by the step, fit; never below 1.
TEST(FitScaleTest, TheLargestQuarterStepAtWhichTheWindowFitsTheScreen) {
    const ui::Size linux{850, 140}, windows{700, 140};
    const struct {
        ui::Size window;
        double desktop;
        ui::Size screen;
        double scale;
        ui::Size scaled;  // the window at that scale
    } cases[] = {
        // Xft.dpi 96, 120, 144, 168 and 192 on three common screens.
        {linux, 1, {1024, 768}, 1, {850, 140}},
        {linux, 1.25, {1024, 768}, 1, {850, 140}},
        {linux, 1.5, {1024, 768}, 1, {850, 140}},
        {linux, 1.75, {1024, 768}, 1, {850, 140}},
        {linux, 2, {1024, 768}, 1, {850, 140}},
        {linux, 1, {1366, 768}, 1, {850, 140}},
        {linux, 1.25, {1366, 768}, 1.25, {1063, 175}},
        {linux, 1.5, {1366, 768}, 1.5, {1275, 210}},
        {linux, 1.75, {1366, 768}, 1.5, {1275, 210}},
        {linux, 2, {1366, 768}, 1.5, {1275, 210}},
        {linux, 1, {1920, 1080}, 1, {850, 140}},
        {linux, 1.25, {1920, 1080}, 1.25, {1063, 175}},
        {linux, 1.5, {1920, 1080}, 1.5, {1275, 210}},
        {linux, 1.75, {1920, 1080}, 1.75, {1488, 245}},
        {linux, 2, {1920, 1080}, 2, {1700, 280}},
        // The same on Windows' work areas.
        {windows, 1.25, {1024, 728}, 1.25, {875, 175}},
        {windows, 1.5, {1024, 728}, 1.25, {875, 175}},
        {windows, 2, {1024, 728}, 1.25, {875, 175}},
        {windows, 1.75, {1366, 728}, 1.75, {1225, 245}},
        {windows, 2, {1366, 728}, 1.75, {1225, 245}},
        {windows, 2, {1920, 1040}, 2, {1400, 280}},
        // At the edge: the window with its frame, 866 by 188 at 96 DPI, 1299 by 282 at 1.5.
        {linux, 1.5, {1299, 282}, 1.5, {1275, 210}},
        {linux, 1.5, {1298, 282}, 1.25, {1063, 175}},
        {linux, 1.5, {1299, 281}, 1.25, {1063, 175}},
        // A flat screen: the height decides.
        {linux, 2, {3840, 300}, 1.5, {1275, 210}},
        // A screen too small for the window at 96 DPI: that window, as at scale 1.
        {linux, 2, {800, 600}, 1, {850, 140}},
        {windows, 1.5, {640, 480}, 1, {700, 140}},
        {linux, 1.5, {0, 0}, 1, {850, 140}},
        // A scale between steps takes the step below it; below 1, or no number, none.
        {linux, 1.3, {1920, 1080}, 1.25, {1063, 175}},
        {linux, 1.99, {1920, 1080}, 1.75, {1488, 245}},
        {linux, 0.5, {1920, 1080}, 1, {850, 140}},
        {linux, NAN, {1920, 1080}, 1, {850, 140}},
        {linux, INFINITY, {1920, 1080}, 2, {1700, 280}},
        {linux, 4, {3840, 2160}, 4, {3400, 560}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::to_string(one.window.width) + " at " + std::to_string(one.desktop) +
                     " on " + std::to_string(one.screen.width) + "x" +
                     std::to_string(one.screen.height));
        const double scale = ui::fit_scale(one.desktop, one.window, one.screen);
        EXPECT_EQ(scale, one.scale);
        EXPECT_EQ(std::lround(one.window.width * scale), one.scaled.width);
        EXPECT_EQ(std::lround(one.window.height * scale), one.scaled.height);
    }
}

// Started with this argument, the program opens the window as the program does, on a display
// of its own (Tk keeps a display open once it has, with the resources it read then), and prints
// the scale it took, Tk's scaling and the metrics of a font of points and of Tk's default font
// while laid out, then the window's size and Tk's scaling once grown.
constexpr std::string_view desktopScaleArgument = "--desktop-scale";

int printDesktopScale() {
    tk::Interp interp;
    interp.initTcl();
    interp.initTk();
    ui::Setup setup{interp, {"Linux", "", ""}, 1, 2};
    ui::create_window(setup);
    interp.call({"font", "create", "probe", "-family", "Helvetica", "-size", "12"});
    std::cout << setup.scale << "\n"
              << tk::text(interp.call({"tk", "scaling"})) << "\n"
              << tk::text(interp.call({"font", "metrics", "probe"})) << " "
              << tk::text(interp.call({"font", "metrics", "TkDefaultFont"})) << "\n";
    ui::lay_out(setup);
    interp.call({"update"});
    const std::string geometry = tk::text(interp.call({"winfo", "geometry", "."}));
    std::cout << geometry.substr(0, geometry.find('+')) << "\n"
              << tk::text(interp.call({"tk", "scaling"})) << "\n";
    return 0;
}

// What printDesktopScale prints, one line each, from a run of this program.
Words desktopScaleSeen() {
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' " +
                                std::string(desktopScaleArgument);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot start " + command);
    }
    Words lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return lines;
}

// The desktop tells its scale through Xft.dpi among the display's resources; the server's own
// density plays no part. The window is laid out at 96 DPI, its fonts too, whatever Xft.dpi says,
// then grows by the scale (on a screen that holds it at 1.5), and Tk's scaling with it, which the
// fonts and dialogs follow.
TEST(DesktopScaleTest, TheWindowTakesTheDesktopsScaleFromXftDpi) {
    const struct {
        const char* name;
        std::optional<std::string> resources;
        const char* scale;
        const char* size;
    } cases[] = {
        {"no resources", std::nullopt, "1", "850x140"},
        {"no Xft.dpi", "*background: #ffffff\n", "1", "850x140"},
        {"96", "Xft.dpi: 96\n", "1", "850x140"},
        {"125 %", "Xft.dpi: 120\n", "1.25", "1063x175"},
        {"150 % among others", "Xft.antialias: 1\nXft.dpi:\t144\nXft.hinting: 1\n", "1.5",
         "1275x210"},
        {"a fraction, to the nearest quarter", "Xft.dpi: 130.5\n", "1.25", "1063x175"},
        {"not a number", "Xft.dpi: large\n", "1", "850x140"},
        {"below 96", "Xft.dpi: 72\n", "1", "850x140"},
    };
    DisplayResources displayResources;
    std::optional<std::string> fontsAt96;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        displayResources.set(c.resources);
        const Words seen = desktopScaleSeen();
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[0], c.scale);
        // Tk keeps its scaling in the screen's pixels per millimetre: near, not exact.
        EXPECT_NEAR(std::stod(seen[1]), 96.0 / 72, 0.01);
        if (!fontsAt96) {
            fontsAt96 = seen[2];
        }
        EXPECT_EQ(seen[2], *fontsAt96);
        EXPECT_EQ(seen[3], c.size);
        EXPECT_NEAR(std::stod(seen[4]), std::stod(c.scale) * 96 / 72, 0.01);
    }
}

// ---- Scripts from outside

// Tk's send would run any other client's script here, and its registry would name the program.
TEST_F(WindowTest, NoOtherProgramCanSendScript) {
    writeConfig("null");
    open();
    EXPECT_EQ(text({"info", "commands", "send"}), "");
    const std::string name = text({"tk", "appname"});
    EXPECT_EQ(text({"lsearch", "-exact", call({"winfo", "interps"}), tk::text(name)}), "-1")
        << name;
}

TEST_F(WindowTest, NoFocusIsSetAtStart) {
    writeConfig("null");
    open();
    settle();
    const std::string focused = text({"focus"});
    EXPECT_TRUE(focused == "" || focused == ".") << focused;
}

TEST_F(WindowTest, TabFollowsTheOrderOfCreation) {
    const Words forward = {ui::executeButton,   ui::quitButton, ui::resetButton,
                           ui::referenceButton, ui::pantryText, ui::executeButton};
    const Words backward = {ui::referenceButton, ui::resetButton, ui::quitButton,
                            ui::executeButton,   ui::pantryText,  ui::referenceButton};
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.osName);
        writeConfig("null", profile.osName);
        open(profile.osName);
        settle();
        focusOn(ui::pantryText);
        for (const std::string& next : forward) {
            call({"event", "generate", call({"focus"}), "<Tab>"});
            EXPECT_EQ(text({"focus"}), next);
        }
        focusOn(ui::pantryText);
        for (const std::string& next : backward) {
            call({"event", "generate", call({"focus"}), "<Shift-Tab>"});
            EXPECT_EQ(text({"focus"}), next);
        }
    }
}

TEST_F(WindowTest, ReturnAndEscapeRunNothingWhileSpaceRunsTheAction) {
    writeConfig("\"C:/kept\"");
    const std::string before = readFile(configPath());
    open();
    settle();
    for (const std::string& widget : Words(allWidgets.begin() + 1, allWidgets.end())) {
        SCOPED_TRACE(widget);
        focusOn(widget);
        for (const char* key : {"<Key-Return>", "<Key-Escape>", "<Key-KP_Enter>"}) {
            call({"event", "generate", tk::word(widget), key});
        }
        settle();
        EXPECT_TRUE(alive());
        EXPECT_TRUE(calls("box").empty());
        EXPECT_TRUE(calls("chooser").empty());
        EXPECT_EQ(field(), "C:/kept");
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(readFile(configPath()), before);

    // The same keyboard path does reach the buttons' own bindings.
    press(ui::resetButton);
    EXPECT_EQ(field(), "");
}

// ---- The actions

TEST_F(WindowTest, ExecuteAsksAndThenSavesTheFieldExactly) {
    struct Case {
        const char* name;
        std::string typed;
        std::string answer;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"yes", "D:/new place", "yes", true},
        {"yes with spaces only", "   ", "yes", true},
        {"yes with an empty field stores null", "", "yes", true},
        {"no", "D:/new place", "no", false},
        {"box closed without an answer", "D:/new place", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("\"C:/old\"");
        const std::string before = readFile(configPath());
        open();
        type(c.typed);
        answers("box", {c.answer});
        press(ui::executeButton);

        EXPECT_EQ(calls("box"), std::vector<Words>{executeQuestion});
        EXPECT_EQ(alive(), !c.saved);
        if (!c.saved) {
            EXPECT_EQ(readFile(configPath()), before);
            EXPECT_EQ(field(), c.typed);
            continue;
        }
        const document::Document saved = document::Document::parse(readFile(configPath()));
        if (c.typed.empty()) {
            EXPECT_EQ(saved.kindAt({"option", "pantry"}), document::Kind::Null);
        } else {
            EXPECT_EQ(saved.kindAt({"option", "pantry"}), document::Kind::String);
            EXPECT_EQ(saved.textAt({"option", "pantry"}), c.typed);
        }
        // The product's own members stay.
        EXPECT_EQ(saved.textAt({"option", "theme"}), "dark");
        EXPECT_EQ(saved.textAt({"version"}), "3");
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(WindowTest, AFailedSaveKeepsTheWindowAndExecuteWorksOnceTheCauseIsGone) {
    writeConfig("\"C:/old\"");
    open();
    type("E:/typed");
    fs::remove(configPath());

    answers("box", {"yes", "ok"});
    press(ui::executeButton);
    const std::vector<Words> boxes = calls("box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], executeQuestion);
    const std::string message = boxes[1].back();
    EXPECT_TRUE(message.starts_with("runException ")) << message;
    EXPECT_EQ(boxes[1], errorBox(message));

    EXPECT_TRUE(alive());
    EXPECT_EQ(field(), "E:/typed");
    EXPECT_FALSE(fs::exists(configPath()));  // nothing created
    // Reported once on standard error, and no dialog of Tk's own came up.
    EXPECT_EQ(err.text(), "Setup VORANiX: " + message + "\n");
    EXPECT_EQ(text({"set", "::tkErrorDialogs"}), "");
    EXPECT_EQ(list(call({"winfo", "children", "."})), allWidgets);

    writeConfig("\"C:/old\"");
    answers("box", {"yes"});
    press(ui::executeButton);
    EXPECT_FALSE(alive());
    EXPECT_EQ(document::Document::parse(readFile(configPath())).textAt({"option", "pantry"}),
              "E:/typed");
    EXPECT_EQ(err.text(), "Setup VORANiX: " + message + "\n");
}

// While a save waits for another program's lock, the window handles its events: it repaints,
// and a second Execute does nothing. Here the repaint itself lets go of the lock.
TEST_F(WindowTest, ASaveWaitingForALockKeepsTheWindowAnsweringAndAloneAtWork) {
    writeConfig("\"C:/old\"");
    open();
    type("E:/typed");
    const int holder = ::open(configPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(lockedAsASave(holder));
    // A repaint handled while the save is at work lets go of the lock.
    bool repainted = false;
    interp->command("letGo", [this, holder, &repainted](int, Tcl_Obj* const[]) {
        if (setup->busy && !repainted) {
            repainted = true;
            ::close(holder);
        }
        return tk::Obj();
    });
    call({"bind", ".", "<Expose>", "letGo"});

    answers("box", {"yes"});
    settle();
    // A click on Execute and a repaint, queued for the waiting save's own loop to handle.
    for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>", "<Expose>"}) {
        call(
            {"event", "generate", ui::executeButton, event, "-x", "5", "-y", "5", "-when", "tail"});
    }
    const auto started = std::chrono::steady_clock::now();
    call({ui::executeButton, "invoke"});

    if (!repainted) {
        ::close(holder);
    }
    EXPECT_TRUE(repainted);
    EXPECT_FALSE(alive());

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(calls("box"), std::vector<Words>{executeQuestion});
    EXPECT_EQ(document::Document::parse(readFile(configPath())).textAt({"option", "pantry"}),
              "E:/typed");
    EXPECT_EQ(err.text(), "");
}

// The window manager's close while a save waits for another program's lock: the window goes at
// once, and the program ends once the save has. Saved once the lock is let go: status 0, nothing
// said. Failed as the lock outlasts the wait: no box (there is no window), the failure on
// standard error, and status 1.
TEST_F(WindowTest, ClosingTheWindowDuringASaveEndsWithTheSavesOutcome) {
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "the lock let go" : "the lock held on");
        writeConfig("\"C:/old\"");
        const std::string before = readFile(configPath());
        open();
        type("E:/typed");
        err.clear();
        const int holder = ::open(configPath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_TRUE(lockedAsASave(holder));
        int held = holder;
        // The close comes with the first repaint that the waiting save handles.
        interp->command("closeWhileWaiting", [this, letGo, &held](int, Tcl_Obj* const[]) {
            if (setup->busy && held >= 0) {
                call({"destroy", "."});
                if (letGo) {
                    ::close(std::exchange(held, -1));
                }
            }
            return tk::Obj();
        });
        call({"bind", ".", "<Expose>", "closeWhileWaiting"});
        answers("box", {"yes"});
        settle();
        // From the event loop, as a click runs it (a failure goes to the program's report), with a
        // repaint queued for the waiting save to handle.
        call({"after", "0",
              tk::word("event generate . <Expose> -when tail; " + std::string(ui::executeButton) +
                       " invoke")});
        runUntil([this] { return !alive() && !setup->busy; }, "the save ended");
        settle();
        if (held >= 0) {
            ::close(held);
        }
        EXPECT_EQ(calls("box"), std::vector<Words>{executeQuestion});
        if (letGo) {
            EXPECT_EQ(setup->status, 0);
            EXPECT_EQ(err.text(), "");
            EXPECT_EQ(
                document::Document::parse(readFile(configPath())).textAt({"option", "pantry"}),
                "E:/typed");
        } else {
            EXPECT_EQ(setup->status, 1);
            EXPECT_EQ(err.text(),
                      "Setup VORANiX: runException Another program is saving the file "
                      "(waited 10 s): '" +
                          configPath().string() + "'\n");
            EXPECT_EQ(readFile(configPath()), before);
        }
    }
}

TEST_F(WindowTest, QuitAsksAndClosesWithoutSaving) {
    struct Case {
        const char* name;
        std::string answer;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"ok", "ok", true},
        {"cancel", "cancel", false},
        {"box closed without an answer", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("\"C:/old\"");
        const std::string before = readFile(configPath());
        open();
        type("D:/typed but not saved");
        answers("box", {c.answer});
        press(ui::quitButton);
        EXPECT_EQ(calls("box"), std::vector<Words>{quitQuestion});
        EXPECT_EQ(alive(), !c.closed);
        EXPECT_EQ(readFile(configPath()), before);
    }
}

TEST_F(WindowTest, ResetEmptiesTheFieldOnly) {
    writeConfig("\"C:/old\"");
    const std::string before = readFile(configPath());
    open();
    press(ui::resetButton);
    EXPECT_EQ(field(), "");
    EXPECT_EQ(readFile(configPath()), before);
    EXPECT_TRUE(calls("box").empty());

    // Then Execute stores null.
    answers("box", {"yes"});
    press(ui::executeButton);
    EXPECT_FALSE(alive());
    EXPECT_EQ(document::Document::parse(readFile(configPath())).kindAt({"option", "pantry"}),
              document::Kind::Null);
}

TEST_F(WindowTest, ReferenceOpensTheChooserAtTheFieldAndTakesItsChoice) {
    struct Case {
        const char* name;
        std::string osName;
        std::string typed;
        std::string chosen;
        std::string field;
        std::string lineEnd;
    };
    const std::vector<Case> cases = {
        {"chosen", "Linux", "C:/old", "/srv/data", "/srv/data", "\n"},
        {"chosen over an empty field", "Linux", "", "/srv/data", "/srv/data", "\n"},
        {"cancelled", "Linux", "C:/old", "", "C:/old", "\n"},
        {"cancelled with an empty field", "Linux", "", "", "", "\n"},
        {"a field that looks like an option", "Linux", "-initialdir", "-mustexist", "-mustexist",
         "\n"},
        {"a field of spaces", "Linux", "  ", "/a b/c ", "/a b/c ", "\n"},
        {"Windows ends the line with CR LF", "Windows", "C:/old", "D:/x", "D:/x", "\r\n"},
        {"Windows cancelled", "Windows", "C:/old", "", "C:/old", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("null", c.osName);
        open(c.osName);
        type(c.typed);
        answers("chooser", {c.chosen});
        const std::size_t written = out.text().size();
        press(ui::referenceButton);
        EXPECT_EQ(calls("chooser"), (std::vector<Words>{{"-initialdir", c.typed}}));
        EXPECT_EQ(field(), c.field);
        EXPECT_EQ(out.text().substr(written), c.chosen + c.lineEnd);
        EXPECT_TRUE(alive());
        EXPECT_TRUE(calls("box").empty());
    }
}

TEST_F(WindowTest, ReferenceWithoutStandardOutputStillChangesTheField) {
    int gone[2];
    ASSERT_EQ(::pipe(gone), 0);
    ::close(gone[0]);  // a pipe whose reader has gone
    struct Case {
        const char* name;
        int fd;
    };
    const std::vector<Case> cases = {{"no stream at all", -1}, {"reader gone", gone[1]}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("\"C:/old\"");
        open();
        setup->out = c.fd;
        answers("chooser", {"/chosen"});
        press(ui::referenceButton);
        EXPECT_EQ(field(), "/chosen");
        EXPECT_TRUE(alive());
        EXPECT_EQ(err.text(), "");
        // And the window goes on working.
        answers("chooser", {"/again"});
        press(ui::referenceButton);
        EXPECT_EQ(field(), "/again");
    }
    ::close(gone[1]);
}

TEST_F(WindowTest, TextStaysTextFromFileToFieldToFile) {
    const fs::path marker = folder / "X";
    const std::vector<std::string> values = {
        "[exec touch " + marker.string() + "]",
        "$env(HOME)",
        "{",
        "}",
        "-initialdir",
        "C:\\work\\",
        "\"quoted\" ;\tand tab",
        "C:/Users/Jos\xC3\xA9/\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80",
        "/music/\xF0\x9D\x84\x9E",
        "a\0b"s,
        "lone \xED\xA0\x80 high",
        "lone \xED\xB0\x80",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(hex(value));
        writeConfig(jsonString(value));
        open();
        EXPECT_EQ(hex(field()), hex(value));

        // The chooser gets it as its initial folder and its answer comes back unchanged.
        answers("chooser", {value});
        const std::size_t written = out.text().size();
        press(ui::referenceButton);
        EXPECT_EQ(calls("chooser"), (std::vector<Words>{{"-initialdir", value}}));
        EXPECT_EQ(hex(field()), hex(value));
        // Standard output takes UTF-8, so a lone surrogate goes out as U+FFFD.
        EXPECT_EQ(hex(out.text().substr(written)), hex(tk::utf8(value) + "\n"));

        answers("box", {"yes"});
        press(ui::executeButton);
        EXPECT_FALSE(alive());
        const document::Document saved = document::Document::parse(readFile(configPath()));
        EXPECT_EQ(hex(saved.textAt({"option", "pantry"})), hex(value));
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(err.text(), "");
}

// The window closed while one of Tk's own dialogs waits: the dialog ends, the action with it,
// and nothing is reported. The chooser is also closed over when it is shown again after a
// cancel, when Tk reuses it without its first watch on its own destruction.
// The shared cases through the window: the file as start-up shows it in the field, then saved
// by "Execute" to the exact bytes.
TEST_F(WindowTest, SharedCasesFromFileToFieldToFile) {
    VORANIX_REQUIRE_VECTORS();
    const std::vector<std::string> names = vectorNames();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path folder = vectorsFolder / name;
        const std::string in = readFile(folder / "in.json");
        writeFile(configPath(), in);
        if (name.starts_with("fails-")) {
            start("Linux");
            answers("box", {"ok"});
            EXPECT_THROW(ui::load_field(*setup), config_file::Failure);
            EXPECT_EQ(readFile(configPath()), in);
            continue;
        }
        open();
        if (fs::exists(folder / "entry.txt")) {
            EXPECT_EQ(hex(field()), hex(readFile(folder / "entry.txt")));
        }
        if (fs::exists(folder / "set.txt")) {
            type(readFile(folder / "set.txt"));
        }
        answers("box", {"yes"});
        press(ui::executeButton);
        EXPECT_FALSE(alive());
        EXPECT_EQ(readFile(configPath()), readFile(folder / "out.json"));
    }
}

TEST_F(WindowTest, ClosingTheWindowEndsTheOpenDialog) {
    struct Case {
        const char* name;
        const char* button;
        std::vector<std::string> shown;  // the dialog's window, once per press; the last is closed
    };
    const std::vector<Case> cases = {
        {"the Execute question", ui::executeButton, {box}},
        {"the Quit question", ui::quitButton, {box}},
        {"the chooser", ui::referenceButton, {chooser}},
        {"the chooser shown again", ui::referenceButton, {chooser, chooser}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("\"C:/old\"");
        const std::string before = readFile(configPath());
        open();
        useTksDialogs();
        // A wait that the close leaves open is ended after a while by setting what Tk's dialogs
        // wait for, so that a failure shows as one instead of a hang.
        const char* close =
            "destroy .; set ::rescue [after 10000 {set ::hung 1; "
            "set ::tk::Priv(button) {}; set ::tk::Priv(selectFilePath) {}}]";
        call({"set", "::hung", "0"});
        for (std::size_t press = 0; press < c.shown.size(); ++press) {
            const bool last = press + 1 == c.shown.size();
            whenShown(c.shown[press], last ? close : cancelChooser);
            if (!last) {
                this->press(c.button);
                continue;
            }
            focusOn(c.button);
            call({"event", "generate", c.button, "<Key-space>"});
            runUntil([&] { return !alive(); }, "the window closed");
            call({"after", "cancel", call({"set", "::rescue"})});
        }
        EXPECT_EQ(text({"set", "::hung"}), "0");
        EXPECT_FALSE(alive());
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(text({"set", "::tkErrorDialogs"}), "");
        EXPECT_EQ(readFile(configPath()), before);
        // Only the cancelled chooser's line: the closed one gave no answer.
        EXPECT_EQ(out.text(), std::string(c.shown.size() - 1, '\n'));
        out.clear();
    }
}

// Each option whose value Tk runs as a script, given by X resources (the display's, or
// ~/.Xdefaults where the display has none) to a widget of the kind that takes it, made as Tk's
// dialogs make theirs (without that option) and used so that Tk runs it: in a bare Tk it runs,
// which shows that the use reaches it; in our window, nothing does, while a resource for the look
// still applies.
TEST_F(WindowTest, EveryScriptOptionFromXResourcesRunsNothing) {
    struct Case {
        const char* option;
        const char* extraResources;
        const char* use;  // in a fresh toplevel .probe
    };
    const std::vector<Case> cases = {
        {"command", "", "button .probe.w; .probe.w invoke"},
        {"xScrollCommand", "",
         "entry .probe.w -width 5; .probe.w insert 0 [string repeat x 50]; pack .probe.w; update"},
        {"yScrollCommand", "",
         "listbox .probe.w -height 2; .probe.w insert end {*}[lrepeat 50 x]; pack .probe.w; "
         "update"},
        {"validateCommand", "*validate: all\n", "entry .probe.w; .probe.w insert 0 x"},
        {"invalidCommand", "",
         "entry .probe.w -validate all -validatecommand {expr 0}; .probe.w insert 0 x"},
        {"postCommand", "", "menu .probe.w; .probe.w post 0 0; .probe.w unpost"},
        // Tk 9 makes menus without the tear-off entry unless asked.
        {"tearOffCommand", "",
         "menu .probe.w -tearoff 1; .probe.w add command -label x; .probe.w invoke 0"},
    };
    DisplayResources displayResources;
    const char* homeBefore = std::getenv("HOME");
    const std::string savedHome = homeBefore != nullptr ? homeBefore : "";
    const auto ran = [](tk::Interp& tcl, const char* use) {
        tcl.call({"proc", "ran", "option args", "lappend ::ran $option; return 1"});
        tcl.call({"proc", "bgerror", "args", "lappend ::ran background-error $args"});
        tcl.call({"set", "::ran", ""});
        tcl.call({"toplevel", ".probe"});
        tcl.call({"eval", tk::word(use)});
        tcl.call({"update"});
        return tk::text(tcl.call({"set", "::ran"}));
    };
    for (const bool fromDisplay : {true, false}) {
        SCOPED_TRACE(fromDisplay ? "RESOURCE_MANAGER" : "~/.Xdefaults");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.option);
            const std::string resources = std::string("*pantryText.background: #010203\n") +
                                          c.extraResources + "*" + c.option + ": ran " + c.option +
                                          "\n";
            if (fromDisplay) {
                displayResources.set(resources);
            } else {
                // Tk reads the file only where the display has no resources.
                displayResources.set(std::nullopt);
                writeFile(home / ".Xdefaults", resources);
                setenv("HOME", home.c_str(), 1);
            }
            {
                tk::Interp bare;
                bare.initTcl();
                bare.initTk();
                EXPECT_EQ(ran(bare, c.use).substr(0, std::string(c.option).size()), c.option);
            }
            writeConfig("null");
            open();
            EXPECT_EQ(text({ui::pantryText, "cget", "-background"}), "#010203");
            EXPECT_EQ(ran(*interp, c.use), "");
            EXPECT_EQ(err.text(), "");
            close();
        }
        displayResources.set(std::nullopt);
        if (!fromDisplay) {
            fs::remove(home / ".Xdefaults");
            setenv("HOME", savedHome.c_str(), 1);
        }
    }
}

// ---- Start-up

TEST_F(WindowTest, FirstStartCopiesTheTemplateAndShowsAnEmptyField) {
    writeFile(programFolder / "template" / config_file::CONFIG_NAME,
              "{\"option\": {\"pantry\": \"from the template\"}}");
    open();
    EXPECT_EQ(field(), "");
    EXPECT_EQ(readFile(configPath()), "{\"option\": {\"pantry\": \"from the template\"}}");
    EXPECT_TRUE(calls("box").empty());
}

TEST_F(WindowTest, AFailedInitShowsTheErrorBoxAndPassesTheFailureOn) {
    struct Case {
        const char* name;
        std::string content;  // nothing: no file and no template
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"no pantry", "{\"option\": {}}", "initException 'pantry'"},
        {"not JSON", "{\"option\": ", "initException "},
        {"neither file nor template", "", "initException "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty()) {
            fs::remove(configPath());
            fs::remove(programFolder / "template" / config_file::CONFIG_NAME);
        } else {
            writeFile(configPath(), c.content);
        }
        start("Linux");
        answers("box", {"ok"});
        std::string message;
        try {
            ui::load_field(*setup);
            ADD_FAILURE() << "init did not fail";
        } catch (const config_file::Failure& failure) {
            message = failure.what();
        }
        EXPECT_TRUE(message.starts_with(c.messageStart)) << message;
        EXPECT_EQ(calls("box"), std::vector<Words>{errorBox(message)});
        EXPECT_EQ(field(), "");
        EXPECT_EQ(text({"wm", "state", "."}), "withdrawn");
    }
}

// HOME as a case needs it, and back as it was afterwards.
class HomeVariable {
  public:
    explicit HomeVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("HOME")) {
            old_ = old;
        }
        set(value);
    }
    ~HomeVariable() { set(old_); }
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;

  private:
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::optional<std::string> old_;
};

// Once the toolkit is up, every failure of the start shows the "Error" box, once, alone on the
// screen, and goes to standard error too; the window is never laid out.
TEST_F(WindowTest, AStartFailureIsShownInTheErrorBoxAndReported) {
    struct Case {
        const char* name;
        std::optional<std::string> home;  // HOME; the case's home folder when "-"
        const char* config;               // nullptr: the file is left as it is
        std::string message;              // the box's text; empty when the start succeeds
    };
    const std::vector<Case> cases = {
        {"HOME unset", std::nullopt, nullptr,
         "cannot find the home folder: The environment variable HOME is not set"},
        {"HOME empty", "", nullptr,
         "cannot find the home folder: The environment variable HOME is empty"},
        {"init fails", "-", "{\"option\": {}}", "initException 'pantry'"},
        {"a usual start", "-", "{\"option\": {\"pantry\": \"C:/work\"}}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.config != nullptr) {
            writeFile(configPath(), c.config);
        }
        const HomeVariable variable(c.home == "-" ? std::optional(home.string()) : c.home);
        start("Linux", false);
        answers("box", {"ok"});
        const std::size_t reported = err.text().size();
        const bool started = ui::start_window(*setup);
        EXPECT_EQ(started, c.message.empty());
        if (started) {
            EXPECT_TRUE(calls("box").empty());
            EXPECT_EQ(err.text().substr(reported), "");
            EXPECT_EQ(field(), "C:/work");
            EXPECT_EQ(list(call({"winfo", "children", "."})), allWidgets);
            continue;
        }
        EXPECT_EQ(calls("box"), std::vector<Words>{errorBox(c.message)});
        EXPECT_EQ(err.text().substr(reported), "Setup VORANiX: " + c.message + "\n");
        EXPECT_EQ(text({"wm", "state", "."}), "withdrawn");
        EXPECT_EQ(list(call({"winfo", "children", "."})), Words({ui::pantryLabel, ui::pantryText}));
    }
}

TEST_F(WindowTest, TheNudgeReadsTheSizeBeforeTheFirstPlus) {
    struct Case {
        const char* name;
        std::string reported;  // what `winfo geometry` gives
        std::string size;      // the size that follows; empty when the nudge fails
    };
    const std::vector<Case> cases = {
        {"positive position", "640x99+5+7", "641x100"},
        {"negative position", "300x200+-20+-30", "301x201"},
        {"no position", "500x120", "501x121"},
        // Two lines, which the report must keep on one.
        {"not a geometry", "non\nsense", ""},
        {"no width", "x140+0+0", ""},
        {"no height", "850x+0+0", ""},
        {"not decimal", "85a0x140+0+0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("null", "Darwin");
        const std::size_t reported = err.text().size();
        open("Darwin");
        runUntil(
            [&] {
                return text({"winfo", "geometry", "."}).starts_with("851x141+");
            },
            "the first nudge");
        settle();
        // resize_mac once more, with the geometry that Tk is made to report.
        call({"set", "::reportedGeometry", tk::text(c.reported)});
        call({"rename", "winfo", "real_winfo"});
        call({"proc", "winfo", "args", "return $::reportedGeometry"});
        call({"after", "0", "resize_mac"});
        runUntil([&] { return text({"after", "info"}).empty(); }, "the nudge ran");
        call({"rename", "winfo", ""});
        call({"rename", "real_winfo", "winfo"});
        settle();
        if (c.size.empty()) {
            EXPECT_EQ(err.text().substr(reported).find('\n'), err.text().size() - reported - 1);
            EXPECT_TRUE(err.text().substr(reported).starts_with("Setup VORANiX: not a window"))
                << err.text().substr(reported);
            EXPECT_TRUE(text({"winfo", "geometry", "."}).starts_with("851x141+"));
        } else {
            runUntil(
                [&] {
                    return text({"winfo", "geometry", "."}).starts_with(c.size + "+");
                },
                "the window took the nudged size");
            EXPECT_EQ(err.text().substr(reported), "");
        }
        EXPECT_TRUE(alive());
        EXPECT_EQ(text({"set", "::tkErrorDialogs"}), "");
        EXPECT_EQ(list(call({"winfo", "children", "."})), allWidgets);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == desktopScaleArgument) {
        Tcl_FindExecutable(argv[0]);
        return printDesktopScale();
    }
    movePointerAway();
    Tcl_FindExecutable(argv[0]);
    // As the program itself does: a reader that has gone is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
