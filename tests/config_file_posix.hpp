// What the configuration-file tests on POSIX folders share: operations run in a child process
// (as another user, under limits), a file's status, and a small file system to fill up.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config_file.hpp"
#include "config_file_fixture.hpp"
#include "document.hpp"
#include "platform.hpp"
#include "safe_file.hpp"
#include "safe_file_internal.hpp"
#include "safe_file_system.hpp"

namespace config_file_test {

inline constexpr uid_t nobody = 65534;
namespace sys = safe_file::system;

inline struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return status;
}

// How an operation run in a child process ended: its Failure's text ("" for success), the
// signal that killed it, or why the child could not run it.
struct Child {
    enum class Outcome { Done, Killed, NoPrivilegeDrop, Broken } outcome;
    std::string text;
    int signal = 0;
};

struct ChildSettings {
    // As an unprivileged user when this process is the superuser, who is not held back by
    // permissions.
    bool unprivileged = false;
    std::optional<rlim_t> fileSizeLimit;
    // As the program runs; without it a write past the limit kills the child.
    bool ignoreWriteSignals = true;
};

inline std::string savedBy(const Location& location, std::string_view text) {
    config_file::save(location, text, [](const std::string&) {});
    return "";
}

inline std::string initBy(const Location& location) {
    config_file::init(location, [](const std::string&) {});
    return "";
}

inline Child inChild(const std::function<std::string()>& operation, const ChildSettings& settings) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {Child::Outcome::Broken, "pipe failed"};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        if (settings.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
             setresuid(nobody, nobody, nobody) != 0)) {
            _exit(77);
        }
        if (settings.fileSizeLimit) {
            const rlimit limit{*settings.fileSizeLimit, *settings.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(78);
            }
        }
        std::signal(SIGXFSZ, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        if (settings.ignoreWriteSignals) {
            platform::ignoreWriteSignals();
        }
        std::string report;
        try {
            report = operation();
        } catch (const Failure& failure) {
            report = failure.what();
        } catch (...) {
            report = "(some other failure)";
        }
        const ssize_t written = write(pipeEnds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 79);
    }
    close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return {Child::Outcome::Killed, report, WTERMSIG(status)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return {Child::Outcome::NoPrivilegeDrop, {}};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {Child::Outcome::Broken, "child ended with status " + std::to_string(status)};
    }
    return {Child::Outcome::Done, report};
}

// The document in the writing form.
inline std::string writtenForm(const std::string& json) {
    return document::Document::parse(json).write("\n");
}

// Starts `operation` in a child process that ends with status 0 when it succeeded.
inline pid_t startChild(const std::function<void()>& operation) {
    const pid_t child = fork();
    if (child == 0) {
        try {
            operation();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    return child;
}

inline int waitFor(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// The home folder on a small file system of its own, filled up.
class FullFileSystem {
  public:
    explicit FullFileSystem(const fs::path& folder) : folder_(folder) {
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k,mode=0755") == 0;
        error_ = errno;
    }
    ~FullFileSystem() {
        if (mounted_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return strerror(error_); }
    // Fills what is left with one more file.
    void fill() const {
        const int fd = open((folder_ / "filling").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }

  private:
    fs::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace config_file_test
