// The window for screen readers: its widgets exposed through the system's accessibility
// interface, with their roles, names and values, and Tk's focus announced as it moves.
#pragma once

#include "tk.hpp"

namespace accessibility {

// Exposes the widgets of the toplevel `root` (its labels, entries and buttons) once it has first
// mapped, so that the first map waits for nothing. Where the system offers no interface, or it
// cannot start, the window is as before; nothing is reported, nothing fails.
void start(tk::Interp& interp, const char* root);

}  // namespace accessibility
