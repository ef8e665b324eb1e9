#include "tk.hpp"

#include <tk.h>

#include "wtf8.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tk {

namespace {

// Stands for what cannot be carried: bytes that are not WTF-8, and lone surrogates in strict
// UTF-8.
constexpr char16_t kReplacement = 0xFFFD;

// The units of Tcl_NewUnicodeObj and Tcl_GetUnicodeFromObj: UTF-16 in Tcl 8.6, where a character
// above U+FFFF is a pair, and one code point per character in Tcl 9. Either takes a lone
// surrogate as a character of its own.
using Unit = std::conditional_t<sizeof(Tcl_UniChar) == sizeof(char32_t), char32_t, char16_t>;
static_assert(sizeof(Tcl_UniChar) == sizeof(Unit));

template <class U>
std::basic_string<U> toTcl(std::string_view wtf8) {
    if constexpr (std::is_same_v<U, char32_t>) {
        return wtf8::toUtf32(wtf8, kReplacement);
    } else {
        return wtf8::toUtf16(wtf8, kReplacement);
    }
}

template <class U>
std::string fromTcl(std::basic_string_view<U> units) {
    if constexpr (std::is_same_v<U, char32_t>) {
        return wtf8::fromUtf32(units);
    } else {
        return wtf8::fromUtf16(units);
    }
}

// The counted reference keeps the result alive after the next command replaces it in the
// interpreter.
Obj resultOf(Tcl_Interp* interp) {
    return Obj(Tcl_GetObjResult(interp));
}

// The error result of a failed command; making it may fail too (out of memory), and then a
// fixed text stands in, since nothing may leave.
void setError(Tcl_Interp* interp, const char* message) noexcept {
    try {
        Tcl_SetObjResult(interp, text(message).get());
    } catch (...) {
        Tcl_SetResult(interp, const_cast<char*>("unknown failure"), TCL_STATIC);
    }
}

struct Registered {
    Interp::Action action;
};

extern "C" int trampoline(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
    // Nothing may unwind through Tcl's C frames: every failure becomes the command's error.
    try {
        // objc counts the command's name too: a call with two arguments arrives as 3, and the
        // action gets 2.
        const Obj result = static_cast<Registered*>(clientData)->action(objc - 1, objv + 1);
        if (result.get() != nullptr) {
            Tcl_SetObjResult(interp, result.get());
        } else {
            Tcl_ResetResult(interp);
        }
        return TCL_OK;
    } catch (const std::exception& failure) {
        setError(interp, failure.what());
    } catch (...) {
        setError(interp, "unknown failure");
    }
    return TCL_ERROR;
}

extern "C" void forget(ClientData clientData) {
    delete static_cast<Registered*>(clientData);
}

// Runs on a write or an unset, so either ends the wait. Null tells Tcl that the trace raised no
// error.
extern "C" char* noteWritten(ClientData clientData, Tcl_Interp*, const char*, const char*, int) {
    *static_cast<bool*>(clientData) = true;
    return nullptr;
}

constexpr int kWaitedFor = TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS;

extern "C" int waitForVariable(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "name");
        return TCL_ERROR;
    }
    const char* name = Tcl_GetString(objv[1]);
    bool written = false;
    if (Tcl_TraceVar2(interp, name, nullptr, kWaitedFor, noteWritten, &written) != TCL_OK) {
        return TCL_ERROR;
    }
    // Without a window at the start, a count of 0 must not end the wait; with one, the fall from 1
    // to 0 does.
    const bool hadWindow = Tk_GetNumMainWindows() > 0;
    bool events = true;
    while (!written && events && !(hadWindow && Tk_GetNumMainWindows() == 0)) {
        events = Tcl_DoOneEvent(TCL_ALL_EVENTS) != 0;
    }
    // The trace holds the address of a local flag, so it must be gone before this function
    // returns.
    Tcl_UntraceVar2(interp, name, nullptr, kWaitedFor, noteWritten, &written);
    if (written) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("can't wait for variable \"%s\": %s", name,
                                   events ? "the main window is gone" : "would wait forever"));
    return TCL_ERROR;
}

// The options, by their resource names, whose value Tk runs as a script.
constexpr const char* scriptOptions[] = {"command",         "xScrollCommand", "yScrollCommand",
                                         "validateCommand", "invalidCommand", "postCommand",
                                         "tearOffCommand"};

}  // namespace

Obj word(std::string_view utf8) {
    return Obj(Tcl_NewStringObj(utf8.data(), static_cast<Size>(utf8.size())));
}

Obj integer(int value) {
    return Obj(Tcl_NewIntObj(value));
}

Obj text(std::string_view value) {
    const std::basic_string<Unit> units = toTcl<Unit>(value);
    return Obj(Tcl_NewUnicodeObj(reinterpret_cast<const Tcl_UniChar*>(units.data()),
                                 static_cast<Size>(units.size())));
}

std::string text(Tcl_Obj* obj) {
    Size count = 0;
    const Tcl_UniChar* units = Tcl_GetUnicodeFromObj(obj, &count);
    return fromTcl<Unit>({reinterpret_cast<const Unit*>(units), static_cast<std::size_t>(count)});
}

// The way in replaces bytes that are not WTF-8, the way out lone surrogates: ED A0 80 (U+D800)
// comes out as EF BF BD.
std::string utf8(std::string_view value) {
    return wtf8::fromUtf16(wtf8::toUtf16(value, kReplacement), kReplacement);
}

Interp::Interp() : interp_(Tcl_CreateInterp()) {}

Interp::~Interp() {
    Tcl_DeleteInterp(interp_);
}

void Interp::initTcl() {
    if (Tcl_Init(interp_) != TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
    const Obj library = call({"file", "normalize", call({"info", "library"})});
    const Obj installed = call({"file", "dirname", library});
    call({"set", "::auto_path", call({"list", library, installed})});
    // The slash keeps the prefix test to whole folder names: with the library in /usr/lib/tcl8.6,
    // the path /usr/lib/tcl8/8.6 stays and /usr/lib64/tcl8 goes.
    const std::string within = text(installed) + "/";
    const Obj modulePaths = call({"::tcl::tm::path", "list"});
    Size count = 0;
    Tcl_Obj** paths = nullptr;
    // The elements belong to the list, which modulePaths keeps alive while the loop removes paths
    // from Tcl's own.
    Tcl_ListObjGetElements(nullptr, modulePaths.get(), &count, &paths);
    for (Size i = 0; i < count; ++i) {
        if (!text(call({"file", "normalize", Obj(paths[i])})).starts_with(within)) {
            call({"::tcl::tm::path", "remove", Obj(paths[i])});
        }
    }
}

void Interp::initTk() {
    if (Tk_Init(interp_) == TCL_OK) {
        return;
    }
    const std::string failure = text(resultOf(interp_));
    if (!desktopScaleProbeFailed()) {
        throw Error(failure);
    }
    // Tk 9 asks the desktop for its scale while it starts (xrdb's Xft.dpi among others) and stops
    // on an answer that is no number. The window takes its scale itself, and treats such an
    // Xft.dpi as none: Tk starts again, in a new interpreter, without asking.
    const Obj argv0(Tcl_GetVar2Ex(interp_, "argv0", nullptr, TCL_GLOBAL_ONLY));
    Tcl_DeleteInterp(interp_);
    interp_ = Tcl_CreateInterp();
    initTcl();
    if (argv0.get() != nullptr) {
        call({"set", "::argv0", argv0});
    }
    call({"namespace", "eval", "::tk", ""});
    call({"set", "::tk::doneScalingInitX11", "1"});
    if (Tk_Init(interp_) != TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
}

bool Interp::desktopScaleProbeFailed() {
    // The probe marks itself done only once it has returned.
    return Tcl_GetVar2(interp_, "::tk::doneScalingInitX11", nullptr, TCL_GLOBAL_ONLY) == nullptr &&
           !text(call({"info", "procs", "::tk::ScalingInitX11"})).empty();
}

// The words are never parsed as a script, so spaces, brackets or dollar signs in a value stay in
// one argument. The caller's list holds the references until the call is over.
Obj Interp::call(std::initializer_list<Arg> words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Arg& arg : words) {
        objv.push_back(arg.obj().get());
    }
    if (Tcl_EvalObjv(interp_, static_cast<Size>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
        TCL_OK) {
        throw Error(text(resultOf(interp_)));
    }
    return resultOf(interp_);
}

void Interp::endWaitsWithMainWindow() {
    Tcl_CreateObjCommand(interp_, "vwait", waitForVariable, nullptr, nullptr);
}

void Interp::reportBackgroundErrors(std::function<void(const std::string& message)> report) {
    command("report_failure", [report = std::move(report)](int objc, Tcl_Obj* const objv[]) {
        report(objc > 0 ? text(objv[0]) : std::string("unknown failure"));
        return Obj();
    });
    call({"interp", "bgerror", "", "report_failure"});
}

void Interp::refuseOutsideScripts() {
    if (!text(call({"info", "commands", "send"})).empty()) {
        call({"rename", "send", ""});
    }
    // Empty entries above every other priority keep each such option at its default.
    for (const char* option : scriptOptions) {
        call({"option", "add", word(std::string("*") + option), "", "100"});
    }
}

void Interp::command(std::string_view name, Action action) {
    // Tcl owns the action once it is registered: forget deletes it when the command is deleted,
    // replaced under the same name, or goes with the interpreter.
    auto* registered = new Registered{std::move(action)};
    Tcl_CreateObjCommand(interp_, std::string(name).c_str(), trampoline, registered, forget);
}

}  // namespace tk
