// The operating system's answers: its name, the program's own folder, the environment.
#include "platform.hpp"

#include "wtf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif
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
    return path.substr(0, cut == 0 ? 1 : cut);
}

}  // namespace

std::string_view lineEnd(std::string_view osName) {
    return isWindows(osName) ? "\r\n" : "\n";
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
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

#endif

}  // namespace platform
