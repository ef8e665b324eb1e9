// The operating system's answers: its name, the program's own folder, the environment.
#include "platform.hpp"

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

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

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

std::u16string toUtf16(std::string_view wtf8) {
    std::u16string out;
    out.reserve(wtf8.size());
    std::size_t i = 0;
    const auto bad = [&wtf8](std::size_t at) {
        throw std::invalid_argument("Not WTF-8 at byte " + std::to_string(at) + " of " +
                                    std::to_string(wtf8.size()));
    };
    while (i < wtf8.size()) {
        const auto lead = static_cast<unsigned char>(wtf8[i]);
        int length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            bad(i);
        }
        if (wtf8.size() - i < static_cast<std::size_t>(length)) {
            bad(i);
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(wtf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                bad(i);
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF) {
            bad(i);
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

std::string fromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string_view lineEnd(std::string_view osName) {
    return osName == "Windows" ? "\r\n" : "\n";
}

#ifdef _WIN32

namespace {

std::wstring wide(std::string_view wtf8) {
    const std::u16string u = toUtf16(wtf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

}  // namespace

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
            return folderOf(narrow(buffer.data(), length), "\\/");
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment(const char* name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return narrow(value, wcslen(value));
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
