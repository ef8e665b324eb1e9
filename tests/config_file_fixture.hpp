// What the configuration-file tests share on every system: scratch folders with a home and a
// program folder holding its template, file helpers, and a spy in place of the error box.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config_file.hpp"
#include "platform.hpp"
#include "test_helpers.hpp"

namespace config_file_test {

namespace fs = std::filesystem;
using config_file::Failure;
using config_file::Location;

#ifdef _WIN32
inline constexpr const char* kOsName = "Windows";
#else
inline constexpr const char* kOsName = "Linux";
#endif

using test_helpers::readFile;
using test_helpers::writeFile;

inline std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Makes every temporary in the folder (a name ending in ".tmp") look left long ago, as a save
// cleans up only what no save can still be writing.
inline void ageTemporaries(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(".tmp") && !entry.is_symlink()) {
            fs::last_write_time(entry.path(),
                                fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    }
}

// Files, folders and other handles this process holds open.
inline std::size_t openHandles() {
#ifdef _WIN32
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
#endif
}

#if defined(__linux__)
// A file's or folder's inode flags (chattr's); nothing where its file system has none.
inline std::optional<unsigned> flagsAt(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool got = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return got ? std::optional<unsigned>(static_cast<unsigned>(flags)) : std::nullopt;
}

// Turns the flags `on` on and `off` off, as chattr does; false where they do not take.
inline bool changeFlags(const fs::path& path, unsigned on, unsigned off = 0) {
    const std::optional<unsigned> before = flagsAt(path);
    if (!before) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = static_cast<int>((*before & ~off) | on);
    const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return set && flagsAt(path) == static_cast<unsigned>(flags);
}
#endif

// `text` with this system's line ends, as a save writes them; JSON strings hold no raw line
// break, so every "\n" is one.
inline std::string withLineEnds(std::string text) {
    const std::string_view lineEnd = platform::lineEnd(kOsName);
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;
         at += lineEnd.size()) {
        text.replace(at, 1, lineEnd);
    }
    return text;
}

// The document that a template holding only a null default folder gives after a save of
// `pantry`, in the writing form with the given line end.
inline std::string onlyPantry(std::string_view pantry,
                              std::string_view lineEnd = platform::lineEnd(kOsName)) {
    std::string text;
    for (std::string_view line : {"{", "    \"option\": {"}) {
        text.append(line).append(lineEnd);
    }
    text.append("        \"pantry\": \"").append(pantry).append("\"").append(lineEnd);
    text.append("    }").append(lineEnd).append("}");
    return text;
}

// Records what the error box was asked to show, and how many handles were open at that moment.
struct ErrorBoxSpy {
    std::vector<std::string> texts;
    std::vector<std::size_t> openAtCall;

    config_file::ErrorBox box() {
        return [this](const std::string& text) {
            texts.push_back(text);
            openAtCall.push_back(openHandles());
        };
    }
};

// A scratch root holding a home folder and a program folder with its template, laid out as this
// system's profile expects.
class ConfigFileTest : public testing::Test {
  public:
    void SetUp() override {
        std::random_device random;
        for (int tries = 0; root.empty() && tries < 100; ++tries) {
            const fs::path candidate =
                fs::temp_directory_path() / ("voranix-config-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                root = candidate;
            }
        }
        ASSERT_FALSE(root.empty());
        home = root / "home";
        program = root / "program";
        fs::create_directory(home);
        const std::string homePath = home.string(), programPath = program.string();
        templateFile = config_file::templatePath(kOsName, programPath);
        fs::create_directories(fs::path(templateFile).parent_path());
        writeFile(templateFile, "{\"option\": {\"pantry\": null}}");
        configFile = config_file::configPath(kOsName, homePath);
        location = Location{kOsName, homePath, programPath};
    }

    void TearDown() override {
        // Folders made unwritable by a case must not stop the clean-up.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(root, ignored);
        root.clear();
    }

    // As the window calls them: the save may take init's document.
    std::optional<std::string> init() {
        return config_file::init(location, spy.box(), {}, &startDocument);
    }
    void save(std::string_view text) {
        config_file::save(location, text, spy.box(), {}, {}, &startDocument);
    }

    // The text of the Failure that `operation` raises; fails the test when none comes.
    static std::string failureOf(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const Failure& failure) {
            return failure.what();
        }
        ADD_FAILURE() << "no Failure raised";
        return {};
    }

    fs::path root, home, program, templateFile, configFile;
    Location location;
    config_file::StartDocument startDocument;
    ErrorBoxSpy spy;
};

}  // namespace config_file_test
