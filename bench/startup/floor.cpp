// The least a Tk program does before its window is on screen: the floor that the setup dialog's
// start-up is measured against. It creates, titles and maps an 850x140 window and nothing else.
// With --widgets it also makes the dialog's label, field and buttons straight from Tcl commands,
// which tells Tk's own cost of that layout (fonts above all) from what the program adds to it.
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

bool call(Tcl_Interp* interp, std::initializer_list<const char*> words) {
    std::vector<Tcl_Obj*> objv;
    for (const char* word : words) {
        Tcl_Obj* obj = Tcl_NewStringObj(word, -1);
        Tcl_IncrRefCount(obj);
        objv.push_back(obj);
    }
    int status = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* obj : objv) {
        Tcl_DecrRefCount(obj);
    }
    return status == TCL_OK;
}

bool widgets(Tcl_Interp* interp) {
    return call(interp, {"wm", "resizable", ".", "0", "0"}) &&
           call(interp, {"label", ".pantryLabel", "-text", "Default Folder\uff1a"}) &&
           call(interp, {"entry", ".pantryText", "-width", "78"}) &&
           call(interp, {"place", ".pantryLabel", "-x", "10", "-y", "50"}) &&
           call(interp, {"place", ".pantryText", "-x", "100", "-y", "50"}) &&
           call(interp, {"button", ".execute", "-text", "Execute", "-width", "10", "-bg", "#0000ff",
                         "-fg", "#ffffff"}) &&
           call(interp, {"button", ".quit", "-text", "Quit", "-width", "10", "-bg", "#ff0000",
                         "-fg", "#ffffff"}) &&
           call(interp, {"button", ".reset", "-text", "Reset", "-width", "10", "-bg", "#808080",
                         "-fg", "#ffffff"}) &&
           call(interp, {"button", ".reference", "-text", "Reference", "-width", "10"}) &&
           call(interp, {"place", ".execute", "-x", "528", "-y", "90"}) &&
           call(interp, {"place", ".quit", "-x", "630", "-y", "90"}) &&
           call(interp, {"place", ".reset", "-x", "732", "-y", "90"}) &&
           call(interp, {"place", ".reference", "-x", "732", "-y", "50"});
}

}  // namespace

int main(int argc, char** argv) {
    const bool withWidgets = argc == 2 && std::strcmp(argv[1], "--widgets") == 0;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK ||
        !call(interp, {"wm", "title", ".", "Setup VORANiX"}) ||
        !call(interp, {"wm", "geometry", ".", "850x140"}) || (withWidgets && !widgets(interp))) {
        std::fprintf(stderr, "startup_floor: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    // Tk maps "." once the loop is idle; the window manager's close request ends the loop.
    Tk_MainLoop();
    Tcl_DeleteInterp(interp);
    return 0;
}
