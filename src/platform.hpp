// What the system asks of the operating system, in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The operating system's name as the platform reports it: "Windows" on Windows, otherwise the
// kernel's name from uname ("Linux", "Darwin", ...).
std::string osName();

// The two questions the system asks of that name.
inline bool isWindows(std::string_view osName) {
    return osName == "Windows";
}
inline bool isDarwin(std::string_view osName) {
    return osName == "Darwin";
}

// The absolute folder that holds the running program itself (not the working directory), as
// WTF-8. Throws std::system_error when the operating system cannot tell.
std::string programFolder();

// An environment variable's value as WTF-8, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The platform's text line end: CR LF on Windows, LF elsewhere.
std::string_view lineEnd(std::string_view osName);

// Makes a write to a closed pipe or past the file-size limit fail with an error instead of
// killing the process. The entry calls it once at start-up.
void ignoreWriteSignals();

}  // namespace platform
