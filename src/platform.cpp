// The operating system's answers: its name, the program's own folder, the environment, the
// standard streams, the descriptors, and the message box of last resort.
#include "platform.hpp"

#include "wtf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#endif
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {

namespace {

// The folder part of a path, without its last separator.
std::string folderOf(const std::string& path, std::string_view separators) {
    const auto cut = path.find_last_of(separators);
    if (cut == std::string::npos) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "The program's path has no folder: " + path);
    }
    // A separator at index 0 is the root itself and stays: "/tool" gives "/", while
    // "/opt/app/tool" gives "/opt/app".
    return path.substr(0, cut == 0 ? 1 : cut);
}

}  // namespace

double scaleOf(double dpi) {
    // NaN would pass through round and clamp unchanged, so it is caught here, and infinity with
    // it.
    if (!std::isfinite(dpi)) {
        return 1;
    }
    // Quarters come from rounding four times the ratio: 110 dpi gives 4.58, rounded to 5, so 1.25.
    // Zero and negative densities clamp to 1.
    return std::clamp(std::round(dpi / 96 * 4) / 4, 1.0, 4.0);
}

void reserveOnLargePages(std::string& bytes, std::size_t size) {
    if (bytes.capacity() >= size) {
        return;
    }
    std::string bigger;
    bigger.reserve(size);
    // The advice must come before the append, whose copy is the first touch of the new pages. The
    // append fits the reserved capacity, so the buffer does not move afterwards.
    adviseLargePages(bigger.data(), bigger.capacity());
    bigger.append(bytes);
    // After the swap the old buffer belongs to `bigger` and is freed on return, so pointers into
    // the former contents no longer hold.
    bytes.swap(bigger);
}

std::string_view lineEnd(std::string_view osName) {
    return isWindows(osName) ? "\r\n" : "\n";
}

void writeAll(int fd, std::string_view bytes) {
    // One write may take only part of the bytes, so the loop goes on with the rest; a negative
    // descriptor skips it altogether.
    while (fd >= 0 && !bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // An interrupted call has written nothing, so the same bytes are tried again. errno is
        // only meaningful after a negative result.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero ends the loop as an error does; trying again without progress could go on for ever.
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

#ifdef _WIN32

std::string osName() {
    return "Windows";
}

std::string programFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller
        // length proves the path whole. Otherwise the buffer doubles, from 260 to 520 units and so
        // on.
        if (length < buffer.size()) {
            return folderOf(wtf8::fromWide({buffer.data(), length}), "\\/");
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment(const char* name) {
    const wchar_t* value = _wgetenv(wtf8::toWide(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return wtf8::fromWide(value);
}

void ignoreWriteSignals() {
    // Windows raises neither signal; a failed write is already an error there.
}

int claimStandardStream(int fd) {
    // A program without a console has no standard handles, and then no stream to write to.
    const DWORD names[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // `fd` indexes the table directly, so it must be 0, 1 or 2.
    const HANDLE handle = GetStdHandle(names[fd]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        GetFileType(handle) == FILE_TYPE_UNKNOWN) {
        return -1;
    }
    // Bytes as they are: the line end is already the platform's.
    _setmode(fd, _O_BINARY);
    return fd;
}

std::optional<long> descriptorShortage(int) {
    // Handles have no such small limit here, and Tcl's notifier does not use select().
    return std::nullopt;
}

void adviseLargePages(const void*, std::size_t) {}

void* takePages(std::size_t size) {
    void* data = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    return data;
}

// MEM_RELEASE demands a size of 0 and the very address takePages returned; the whole reservation
// goes at once.
void releasePages(void* data, std::size_t) {
    VirtualFree(data, 0, MEM_RELEASE);
}

std::uint64_t memoryBudget() {
    std::uint64_t budget = kMemoryBudgetMost;
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first; on failure the budget stays
    // at its upper bound.
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        // The address space left to the process, and the machine's memory.
        budget = std::min({budget, status.ullAvailVirtual, status.ullTotalPhys});
    }
    return budget;
}

std::optional<Size> workArea() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        return std::nullopt;
    }
    // The right and bottom edges lie just outside the area, so plain differences give its size: 0
    // to 1920 is 1920 pixels.
    const Size size{area.right - area.left, area.bottom - area.top};
    return size.width > 0 && size.height > 0 ? std::optional<Size>(size) : std::nullopt;
}

void showFailure(std::string_view title, std::string_view text) {
    // Text from Tcl or the system may hold bytes that are not WTF-8; they show as U+FFFD.
    const auto wide = [](std::string_view utf8) {
        // wchar_t is 16 bits wide here, so copying unit by unit keeps surrogate pairs intact.
        const std::u16string units = wtf8::toUtf16(utf8, u'\uFFFD');
        return std::wstring(units.begin(), units.end());
    };
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

#else

std::string osName() {
    utsname names{};
    if (uname(&names) != 0) {
        throw std::system_error(errno, std::generic_category(), "uname");
    }
    return names.sysname;
}

std::string programFolder() {
#ifdef __APPLE__
    uint32_t size = 0;
    // With no room offered, this first call fails on purpose and only stores the needed size in
    // `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1);
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                "_NSGetExecutablePath");
    }
    // The loader's path may hold symbolic links or "..": the real file's folder is wanted.
    char* real = realpath(buffer.data(), nullptr);
    if (real == nullptr) {
        throw std::system_error(errno, std::generic_category(), buffer.data());
    }
    // realpath allocated its result with malloc, so it is copied into a string and then released
    // with free.
    std::string path(real);
    std::free(real);
    return folderOf(path, "/");
#else
    // /proc/self/exe names the real file, whatever link or working directory started it.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
        }
        // readlink cuts a long path silently and adds no terminator. A completely filled buffer
        // may therefore hold a cut path, and the read is repeated with twice the room.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return folderOf(std::string(buffer.data(), static_cast<std::size_t>(length)), "/");
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void ignoreWriteSignals() {
    // With the signals ignored, write returns EPIPE or EFBIG instead, which writeAll takes as its
    // end. Programs started from this process inherit the ignored state.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int claimStandardStream(int fd) {
    // F_GETFD merely queries the descriptor; EBADF alone says the number is not open.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return fd;
    }
    // open takes the lowest free number, which is `fd` itself when the lower streams are already
    // claimed; it then stays open. Any other number is duplicated onto `fd` and closed.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
    // The number is now occupied, yet -1 is returned so that the caller treats the stream as
    // missing.
    return -1;
}

std::optional<long> descriptorShortage(int needed) {
    // Counts unused numbers from 0 upwards and stops once enough are found: with 0 to 2 open and 3
    // needed, it probes 0 to 5.
    const auto freeBelow = [needed](rlim_t cap) {
        int found = 0;
        for (rlim_t fd = 0; fd < cap && found < needed; ++fd) {
            if (::fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) {
                ++found;
            }
        }
        return found >= needed;
    };
    struct rlimit bounds {};
    if (::getrlimit(RLIMIT_NOFILE, &bounds) != 0 || freeBelow(bounds.rlim_cur)) {
        return std::nullopt;
    }
    // A soft limit of 256 under an unlimited hard one becomes 1024; one of 4096 is left alone,
    // since the limit is never lowered here.
    const rlim_t raised = std::min<rlim_t>(bounds.rlim_max, 1024);
    if (raised > bounds.rlim_cur) {
        bounds.rlim_cur = raised;
        if (::setrlimit(RLIMIT_NOFILE, &bounds) == 0 && freeBelow(bounds.rlim_cur)) {
            return std::nullopt;
        }
        ::getrlimit(RLIMIT_NOFILE, &bounds);
    }
    // `bounds` was read again after an attempted raise, so this is the limit in force even if
    // setrlimit refused.
    return static_cast<long>(bounds.rlim_cur);
}

void* takePages(std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return data;
}

// munmap needs the length too, so callers must keep the size they gave to takePages.
void releasePages(void* data, std::size_t size) {
    ::munmap(data, size);
}

void adviseLargePages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    // The start rounds up and the end down, so no memory outside the buffer is advised. A buffer
    // from 3 MB to 9 MB gives 4 MB to 8 MB, two large pages.
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    // A small buffer may hold no whole large page: 512 KB at 3 MB gives 4 MB and 2 MB, and the
    // unsigned difference would wrap.
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#endif
}

std::uint64_t memoryBudget() {
    std::uint64_t budget = kMemoryBudgetMost;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    // sysconf answers -1 for what it cannot tell, which must not reach the unsigned product.
    if (pageSize > 0 && pages > 0) {
        budget = std::min(budget, std::uint64_t(pages) * std::uint64_t(pageSize));
    }
    struct rlimit bounds {};
    if (::getrlimit(RLIMIT_AS, &bounds) == 0 && bounds.rlim_cur != RLIM_INFINITY) {
        // The limit counts what the process has mapped already, the text read among it.
        std::uint64_t mapped = 0;
        // The first number in statm is the process's total mapped size in pages. Where it cannot
        // be read, `mapped` stays 0 and the whole limit counts.
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            unsigned long long size = 0;
            if (std::fscanf(statm, "%llu", &size) == 1 && pageSize > 0) {
                mapped = size * std::uint64_t(pageSize);
            }
            std::fclose(statm);
        }
        const std::uint64_t limit = bounds.rlim_cur;
        // A 3 GB limit with 1 GB mapped leaves 2 GB. The comparison keeps the unsigned subtraction
        // from wrapping to a huge budget once the limit is used up.
        budget = std::min(budget, limit > mapped ? limit - mapped : 0);
    }
    return budget;
}

std::optional<Size> workArea() {
    return std::nullopt;
}

void showFailure(std::string_view, std::string_view) {
    // Standard error carries it: a desktop keeps it in its session log.
}

#endif

}  // namespace platform
