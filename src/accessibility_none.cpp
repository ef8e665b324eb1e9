#include "accessibility.hpp"

namespace accessibility {

// No screen-reader interface is served on this system yet.
void start(tk::Interp&, const char*) {}

}  // namespace accessibility
