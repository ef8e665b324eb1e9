// What the system asks of the operating system, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Standard stream `fd` (0, 1 or 2) as the program may use it: `fd` itself, or -1 when the process
// has no such stream. Called for 0, 1 and 2 in that order before anything else is opened: a
// closed stream's number is then taken by the null device, so that no file opened later (the
// display's connection among them) gets it and receives lines meant for the stream.
int claimStandardStream(int fd);

// Writes the whole text to `fd`, or as much as it takes; a stream that is missing (-1), closed or
// whose reader has gone is no failure.
void writeAll(int fd, std::string_view bytes);

// Whether `needed` descriptor numbers are free below the limit, which is raised towards the hard
// limit first where needed (though not past 1024, the most that select() can watch). Nothing
// when they are; otherwise the limit that leaves too few.
std::optional<long> descriptorShortage(int needed);

// Asks for large pages for the whole 2 MB pages inside a fresh buffer, where the system offers
// them (Linux): first touches of small pages cost more than filling a large buffer.
void adviseLargePages(const void* data, std::size_t size);

// Room for at least `size` bytes in `bytes`, what it holds kept: a fresh buffer where it must
// grow, advised as adviseLargePages does before anything is copied into it.
void reserveOnLargePages(std::string& bytes, std::size_t size);

// Memory in whole pages straight from the system, for work space that comes and goes in large
// pieces: released, it goes back at once, where the allocator may keep it. takePages throws
// std::bad_alloc.
void* takePages(std::size_t size);
void releasePages(void* data, std::size_t size);

// The most memory a document read from a file may take.
inline constexpr std::uint64_t kMemoryBudgetMost = std::uint64_t{4} << 30;

// What a document read from a file may take: kMemoryBudgetMost, or less where the machine's
// memory or the address space left to the process (RLIMIT_AS, or Windows' own account) is less.
std::uint64_t memoryBudget();

// The desktop's scale from its density in dots per inch: 96 is 1. Kept within 1 to 4 and rounded
// to the nearest quarter, the steps in which desktops scale; what is not a density gives 1.
double scaleOf(double dpi);

// The desktop's density in dots per inch, which desktops set to their scale: on X11 the resource
// Xft.dpi of `display` (the Display* of Tk's main window; the RESOURCE_MANAGER property, as xrdb
// sets it), on Windows the system's density as a program that declares itself system-DPI aware
// sees it. Nothing where it is not told, nor on macOS. Defined in platform_desktop.cpp, which the
// window links.
std::optional<double> desktopDpi(void* display);

// X11: Xft sizes every font from Xft.dpi where it is set, whatever the toolkit's scaling says;
// afterwards it leaves them to that scaling, for a program that applies the desktop's scale
// itself. Nothing elsewhere.
void leaveFontsToToolkit(void* display);

// Pixels across and down.
struct Size {
    int width;
    int height;
};

// Windows: the work area of the primary monitor, where new windows open (the screen less the
// taskbar), in the pixels a system-DPI-aware program sees. Nothing elsewhere, where the window
// system tells the screen's size.
std::optional<Size> workArea();

// Shows a failure in the system's own message box where nothing else would show it: on Windows,
// whose program has no console. Elsewhere it shows nothing; standard error carries it there.
void showFailure(std::string_view title, std::string_view text);

}  // namespace platform
