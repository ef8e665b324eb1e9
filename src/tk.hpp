// Our thin layer over the Tcl C API: the interpreter, commands called with argument vectors,
// C++ callbacks as Tcl commands, text between WTF-8 and Tcl, and the interpreter's guards against
// scripts that the program did not ask for.
#pragma once

#include <tcl.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tk {

// Tcl's count of bytes, characters and list elements: int in 8.6, Tcl_Size (wider) from 9.0 on.
#if TCL_MAJOR_VERSION >= 9
using Size = Tcl_Size;
#else
using Size = int;
#endif

// A Tcl error: the message is the interpreter's result (UTF-8) when the call failed.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One counted reference to a Tcl_Obj.
class Obj {
  public:
    Obj() = default;
    explicit Obj(Tcl_Obj* obj) : obj_(obj) {
        if (obj_ != nullptr) {
            Tcl_IncrRefCount(obj_);
        }
    }
    Obj(const Obj& other) : Obj(other.obj_) {}
    Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Obj& operator=(Obj other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Obj() {
        if (obj_ != nullptr) {
            Tcl_DecrRefCount(obj_);
        }
    }

    Tcl_Obj* get() const { return obj_; }

  private:
    Tcl_Obj* obj_ = nullptr;
};

// A fixed word of our own: a command name, an option, a literal value (UTF-8, no NUL).
Obj word(std::string_view utf8);
Obj integer(int value);

// User text: WTF-8 (UTF-8 that may hold lone surrogates as three-byte sequences) to Tcl through
// Tcl's own units (UTF-16 in 8.6, code points from 9.0 on), so that NUL, characters above U+FFFF
// and lone surrogates all survive. Bytes that are not WTF-8 become U+FFFD.
Obj text(std::string_view wtf8);
// Tcl's value back as WTF-8: a surrogate pair joins into one four-byte sequence, a lone
// surrogate stays a three-byte one.
std::string text(Tcl_Obj* obj);
inline std::string text(const Obj& obj) {
    return text(obj.get());
}

// The same text as strict UTF-8, for the outside world: lone surrogates become U+FFFD.
std::string utf8(std::string_view wtf8);

// One argument of a call: a literal word, or a value already made.
class Arg {
  public:
    Arg(const char* literal) : obj_(word(literal)) {}  // NOLINT: literals read best bare
    Arg(Obj obj) : obj_(std::move(obj)) {}             // NOLINT
    const Obj& obj() const { return obj_; }

  private:
    Obj obj_;
};

// An interpreter that we own; deleted with this object.
class Interp {
  public:
    // Tcl_FindExecutable must have run once in the process.
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    Tcl_Interp* get() const { return interp_; }

    // Tcl_Init; then Tk_Init, which creates the main window "." (fails without a display).
    // Throw Error with Tcl's message. Tcl's own search for scripts and packages also looks
    // beside the program (../lib from its folder), where anyone who can write there would
    // have their tclIndex, pkgIndex.tcl or module run by us; so after Tcl_Init both auto_path
    // and the module paths hold only Tcl's installed library and the folder that holds it,
    // where Tk's library lies as well (on Windows, the distribution's own lib folder).
    void initTcl();
    // Where Tk 9's own reading of the desktop's scale fails (an Xft.dpi that is no number), Tk
    // is started once more in a new interpreter, without that reading; `get()` then changes.
    void initTk();

    // Calls one command with its argument vector; returns its result or throws Error.
    Obj call(std::initializer_list<Arg> words);

    // Registers `name` as a Tcl command running `action` with its arguments (objv without the
    // command's own name). Its result is the action's result; any exception it throws becomes a
    // Tcl error with the exception's message, so nothing crosses into Tcl.
    using Action = std::function<Obj(int objc, Tcl_Obj* const objv[])>;
    void command(std::string_view name, Action action);

    // Replaces Tcl's vwait, the wait of every Tk dialog, with one that also ends, with an error,
    // once the main window that existed when it began is destroyed. Tk's own wait would go on:
    // a chooser shown again keeps waiting after the window it belonged to is gone.
    void endWaitsWithMainWindow();

    // A failing script that the event loop runs (a button's command, say) ends there, its message
    // passed to `report`; Tk's background-error dialog never shows.
    void reportBackgroundErrors(std::function<void(const std::string& message)> report);

    // Once Tk is up: no script from outside the program runs here. Tk's send, with which any
    // client of the display could run one, is gone; options whose value Tk runs as a script take
    // none from X resources (the display's RESOURCE_MANAGER, or ~/.Xdefaults without it), for the
    // program's widgets and Tk's dialogs alike. Resources for the look still apply.
    void refuseOutsideScripts();

  private:
    bool desktopScaleProbeFailed();
    Tcl_Interp* interp_;
};

}  // namespace tk
