// The application's windows on the system's accessibility interface, for screen readers: each
// Tk window and widget as an object with its role, name, state, text and actions.
#pragma once

#include <string>

#include "tk.hpp"

namespace accessibility {

// Puts every window of the interpreter on the interface once the first of them has mapped (the
// main window, or the "Error" box alone), so that the first map is not delayed. Where no
// assistive technology can listen (no session bus, no accessibility bus) it does nothing at all.
// Bindings it adds only observe; an action asked for through it runs when the toolkit is idle,
// through the widget's own command, as a click would. Never throws.
void start(tk::Interp& interp, const std::string& applicationName);

}  // namespace accessibility
