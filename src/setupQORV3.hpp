// The setup window: start-up sequence, layout per platform profile, main loop, and the actions
// of its four buttons.
#pragma once

#include <string>

#include "config_file.hpp"
#include "platform.hpp"
#include "tk.hpp"

namespace setupQORV3 {

// Tk's path names of the window's widgets.
inline constexpr const char* root = ".";
inline constexpr const char* pantryLabel = ".pantryLabel";
inline constexpr const char* pantryText = ".pantryText";
inline constexpr const char* executeButton = ".execute";
inline constexpr const char* quitButton = ".quit";
inline constexpr const char* resetButton = ".reset";
inline constexpr const char* referenceButton = ".reference";

// Windows only: relative to the working directory, backslashes as written.
inline constexpr const char* iconfile = ".\\Lib\\QORsetup.ico";

// The program-wide objects that the start-up sequence and the actions share.
struct Setup {
    tk::Interp& interp;
    // The operating system's name ("Windows", "Darwin" or any other; the layout follows it),
    // then HOME_PATH once the window exists; init and the save compose the file's path from it.
    config_file::Location location;
    // Where "Reference" writes its line and where failures are reported; -1 when the process
    // has no such stream. Write errors are ignored.
    int out = 1;
    int err = 2;
    // An action is running: another one does nothing until it ends. A save that waits for
    // another's lock lets the window handle its events, the buttons' among them.
    bool busy = false;
    // The window's scale (fit_scale): the window, its places and sizes and its fonts grow by it
    // from their 96-DPI values. Set with the window.
    double scale = 1;
    // The program's exit status: 1 once a save has failed after the window was closed under it,
    // where no box could show the failure.
    int status = 0;
    // The document that init read, for a save of the unchanged file.
    config_file::StartDocument startDocument = nullptr;
};

using Size = platform::Size;

// The scale the window takes on a desktop scaled by `desktopScale`: the largest quarter step from
// 1 up to it at which the window, `window` in size at 96 DPI, fits `screen` with its window
// manager's frame (up to 8 pixels of border each side and a title bar of 40, at 96 DPI, grown by
// the step as desktops grow them). Never below 1: a screen too small for the window at 96 DPI
// gets that window.
double fit_scale(double desktopScale, Size window, Size screen);

// One report line on the error stream: "Setup VORANiX: <message>".
void report(const Setup& setup, const std::string& message);

// Shows the "Error" box with the given text.
void show_error(tk::Interp& interp, const std::string& text);

// Tcl's guards (failures of actions reported instead of Tk's background-error dialog, dialogs
// ended with the window, no script from outside), the window's scale, then the label and the
// default-folder entry (root is Tk's main window, made by Tk_Init).
void create_window(Setup& setup);

// HOME_PATH from the environment. Throws when it cannot be worked out.
void find_home(Setup& setup);

// Runs init, which fills the entry from the configuration file or creates the file from the
// template. Throws config_file::Failure after the error box has been shown.
void load_field(Setup& setup);

// Title, size, icon, fixed size, placement, the four buttons and, on macOS, the nudge.
void lay_out(Setup& setup);

// The actions of the buttons, and the one-pixel nudge run once on macOS.
void on_running(Setup& setup);
void on_closing(Setup& setup);
void on_reset(Setup& setup);
void open_dialog(Setup& setup);
void resize_mac(Setup& setup);

// Start-up once the toolkit is up: the window, HOME_PATH, init, the layout. A failure shows the
// "Error" box alone on the screen (init's own has shown it already), is reported, and gives
// false; the window is then never laid out.
bool start_window(Setup& setup);

// Until the main window is destroyed.
void run_main_loop();

// The whole life of the program; returns its exit status. A failure before the toolkit is up is
// reported on standard error and, on Windows, in the system's own message box.
int main(int argc, char** argv);

}  // namespace setupQORV3
