#include "accessibility.hpp"

namespace accessibility {

// No accessibility interface on this system yet.
void start(tk::Interp&, const std::string&) {}

}  // namespace accessibility
