// The configuration file on POSIX folders: links, permissions, owners and users, extended
// attributes, limits and kills in the middle of a save, locks, full file systems.
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "config_file.hpp"
#include "config_file_fixture.hpp"
#include "document.hpp"
#include "platform.hpp"
#include "safe_file.hpp"

namespace config_file_test {
namespace {

constexpr uid_t nobody = 65534;

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return status;
}

// On Linux a backslash is an ordinary character in a name, so the Windows forms of both paths
// can be laid out for real: the configuration file is "home\qorConfig.json" beside the home
// folder, and the template a file with backslashes in its name beside the program's folder.
TEST_F(ConfigFileTest, EachSystemsPathsAndLineEnds) {
    struct Case {
        const char* osName;
        fs::path templateFile;
        fs::path configFile;
        const char* lineEnd;
    };
    const std::vector<Case> cases = {
        {"Linux", program / "template" / "qorConfig.json", home / "qorConfig.json", "\n"},
        {"Darwin", program / "template" / "qorConfig.json", home / "qorConfig.json", "\n"},
        {"Windows", root / "program\\Lib\\site-packages\\voranix\\template\\qorConfig.json",
         root / "home\\qorConfig.json", "\r\n"},
    };
    const std::string templateBytes = "{\"option\": {\"pantry\": null}}\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osName);
        writeFile(c.templateFile, templateBytes);
        location.osName = c.osName;
        EXPECT_EQ(init(), std::nullopt);
        ASSERT_TRUE(fs::exists(c.configFile));
        EXPECT_EQ(readFile(c.configFile), templateBytes);
        save("D:/a");
        EXPECT_EQ(readFile(c.configFile), onlyPantry("D:/a", c.lineEnd));
        EXPECT_EQ(init(), "D:/a");
        fs::remove(c.configFile);
        fs::remove(c.templateFile);
    }
    EXPECT_TRUE(spy.texts.empty());
}

// the link stays.
TEST_F(ConfigFileTest, FirstStartThroughADanglingLink) {
    fs::create_directory(root / "elsewhere");
    fs::create_symlink("../elsewhere/real.json", configFile);
    EXPECT_EQ(init(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(configFile));
    EXPECT_EQ(readFile(root / "elsewhere" / "real.json"), readFile(templateFile));
    EXPECT_EQ(listing(root / "elsewhere"), std::vector<std::string>{"real.json"});
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    EXPECT_TRUE(spy.texts.empty());
}

TEST_F(ConfigFileTest, SaveThroughALinkUpdatesItsTargetAndKeepsTheLink) {
    // A target whose name is too long for a temporary name beside it is rewritten in place.
    for (const std::string& name : {std::string("conf.json"), std::string(250, 'c')}) {
        SCOPED_TRACE(name.size());
        fs::remove_all(root / "real");
        fs::remove(configFile);
        fs::create_directory(root / "real");
        writeFile(root / "real" / name, "{\"option\": {\"pantry\": \"a\"}}");
        fs::create_symlink("../real/" + name, configFile);
        EXPECT_EQ(init(), "a");
        save("C:/b");
        EXPECT_TRUE(fs::is_symlink(configFile));
        EXPECT_EQ(fs::read_symlink(configFile), "../real/" + name);
        EXPECT_EQ(readFile(root / "real" / name), onlyPantry("C:/b", "\n"));
        EXPECT_EQ(listing(root / "real"), std::vector<std::string>{name});
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

TEST_F(ConfigFileTest, SaveKeepsPermissionBits) {
    for (const mode_t mode : {0600, 0640, 0644, 0604, 0620, 0660, 0666, 0700, 0755}) {
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        ASSERT_EQ(chmod(configFile.c_str(), mode), 0);
        save("b");
        EXPECT_EQ(statusOf(configFile).st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
    }
}

TEST_F(ConfigFileTest, SaveKeepsTheOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give a file to another user";
    }
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    ASSERT_EQ(chown(configFile.c_str(), nobody, nobody), 0);
    save("b");
    EXPECT_EQ(statusOf(configFile).st_uid, nobody);
    EXPECT_EQ(statusOf(configFile).st_gid, nobody);
    EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
}

TEST_F(ConfigFileTest, SaveOfAHardLinkedFileKeepsItsLinks) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    fs::create_hard_link(configFile, home / "other.json");
    const ino_t inode = statusOf(configFile).st_ino;
    save("b");
    EXPECT_EQ(statusOf(configFile).st_ino, inode);
    EXPECT_EQ(statusOf(configFile).st_nlink, 2u);
    EXPECT_EQ(readFile(home / "other.json"), onlyPantry("b", "\n"));
    EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
}

// Access lists and security labels are extended attributes: the saved file keeps them.
TEST_F(ConfigFileTest, SaveKeepsExtendedAttributes) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    const std::string note = "kept \x01\xff";
    if (setxattr(configFile.c_str(), "user.note", note.data(), note.size(), 0) != 0) {
        GTEST_SKIP() << "this file system takes no extended attributes: " << strerror(errno);
    }
    save("b");
    std::string value(64, '\0');
    const ssize_t got = getxattr(configFile.c_str(), "user.note", value.data(), value.size());
    ASSERT_GE(got, 0) << strerror(errno);
    value.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(value, note);
    EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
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

std::string savedBy(const Location& location, std::string_view text) {
    config_file::save(location, text, [](const std::string&) {});
    return "";
}

std::string initBy(const Location& location) {
    config_file::init(location, [](const std::string&) {});
    return "";
}

Child inChild(const std::function<std::string()>& operation, const ChildSettings& settings) {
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

// Files that a killed process left behind: its temporary files, which hold nothing of the user's.
void removeTemporaries(const fs::path& folder) {
    for (const std::string& name : listing(folder)) {
        if (name.starts_with(".qorConfig.json.") && name.ends_with(".tmp")) {
            fs::remove(folder / name);
        }
    }
}

TEST_F(ConfigFileTest, UnprivilegedSaves) {
    // Others must reach the folders to test what their permissions allow.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    struct Case {
        const char* name;
        fs::perms file;
        fs::perms folder;
        const char* failure;  // nullptr: the save succeeds
    };
    const fs::perms everyoneReads =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms everyoneEnters =
        everyoneReads | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const std::vector<Case> cases = {
        // A read-only file is refused before anything is written and keeps its content.
        {"read-only file", everyoneReads, fs::perms::all, "Permission denied"},
        // No temporary file can be made beside it: the file is rewritten in place.
        {"read-only folder",
         fs::perms::all & ~fs::perms::others_exec & ~fs::perms::group_exec & ~fs::perms::owner_exec,
         everyoneEnters, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(home, fs::perms::all);
        fs::remove(configFile);
        writeFile(configFile, old);
        fs::permissions(configFile, c.file);
        fs::permissions(home, c.folder);
        constexpr std::string_view unreachable = "(the file is out of the user's reach)";
        const Child result = inChild(
            [this, unreachable] {
                // Only a file the user can read shows what its permissions do.
                if (access(configFile.c_str(), R_OK) != 0) {
                    return std::string(unreachable);
                }
                return savedBy(location, "C:/b");
            },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        if (result.outcome == Child::Outcome::NoPrivilegeDrop || result.text == unreachable) {
            GTEST_SKIP() << "cannot run as an unprivileged user with access to " << root.string();
        }
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        fs::permissions(home, fs::perms::all);
        if (c.failure != nullptr) {
            EXPECT_EQ(result.text,
                      std::string("runException ") + c.failure + ": '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
        } else {
            EXPECT_EQ(result.text, "");
            EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        }
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

// A file that the user may write but not replace, or whose owner or group the user could not
// give a new file: it is rewritten in place and keeps its owner, group and mode.
TEST_F(ConfigFileTest, UnprivilegedSaveOfAFileOfOthers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give files to others";
    }
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t file;
        mode_t folder;
    };
    const std::vector<Case> cases = {
        // Someone else's file in a sticky folder cannot be renamed over.
        {"sticky folder", 0, 0, 0666, 01777},
        // The user's own file in a group the user is not in: a new file could not have it.
        {"group of others", nobody, 0, 0660, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile);
        writeFile(configFile, old);
        ASSERT_EQ(chown(configFile.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(configFile.c_str(), c.file), 0);
        ASSERT_EQ(chmod(home.c_str(), c.folder), 0);
        const ino_t inode = statusOf(configFile).st_ino;
        const Child result = inChild(
            [this] { return savedBy(location, "C:/b"); },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        ASSERT_NE(result.outcome, Child::Outcome::NoPrivilegeDrop);
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        const struct stat status = statusOf(configFile);
        EXPECT_EQ(status.st_ino, inode);
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.file);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    }
}

// Out of resources before any byte is written: the save fails with the reason and the file stays
// whole. Writing in place instead would cut it at the same shortage.
TEST_F(ConfigFileTest, SaveOutOfResourcesLeavesTheFileWhole) {
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"keep\": [1, 2, 3]}";
    const std::string longText(8192, 'x');
    const auto noFurtherDescriptor = [this, &longText] {
        // The next descriptor, the configuration file's, is the last one allowed.
        const int next = open("/dev/null", O_RDONLY);
        close(next);
        const rlimit limit{static_cast<rlim_t>(next) + 1, static_cast<rlim_t>(next) + 1};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return std::string("setrlimit failed");
        }
        return savedBy(location, longText);
    };
    struct Case {
        const char* name;
        bool hardLinked;  // rewritten in place
        std::function<std::string()> operation;
        ChildSettings settings;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"no room to grow in place",
         true,
         [this, &longText] { return savedBy(location, longText); },
         {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = true},
         "File too large"},
        // Last: it may be skipped.
        {"no descriptor for a new file", false, noFurtherDescriptor, {}, "Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        if (c.failure == std::string_view("Too many open files")) {
            GTEST_SKIP() << "the sanitizers need descriptors of their own to check a failure";
        }
#endif
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(configFile, old);
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
        }
        const Child result = inChild(c.operation, c.settings);
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        EXPECT_EQ(result.text,
                  "runException " + std::string(c.failure) + ": '" + configFile.string() + "'");
        EXPECT_EQ(readFile(configFile), old);
        const std::vector<std::string> expected =
            c.hardLinked ? std::vector<std::string>{"other.json", "qorConfig.json"}
                         : std::vector<std::string>{"qorConfig.json"};
        EXPECT_EQ(listing(home), expected);
    }
}

// A write cut short (here by the file-size limit; a full disk behaves alike) must leave the old
// file whole and nothing beside it; a process killed in the middle of it leaves the old file whole.
TEST_F(ConfigFileTest, WriteCutShortLeavesTheOldFileWhole) {
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"keep\": [1, 2, 3]}";
    const std::string longText(8192, 'x');
    for (const bool ignoreSignals : {true, false}) {
        SCOPED_TRACE(ignoreSignals ? "write signals ignored" : "killed by the limit");
        writeFile(configFile, old);
        const Child result = inChild(
            [this, &longText] { return savedBy(location, longText); },
            {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = ignoreSignals});
        if (ignoreSignals) {
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, "runException File too large: '" + configFile.string() + "'");
        } else {
            ASSERT_EQ(result.outcome, Child::Outcome::Killed) << result.text;
            EXPECT_EQ(result.signal, SIGXFSZ);
            removeTemporaries(home);
        }
        EXPECT_EQ(readFile(configFile), old);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }

    // The same save without the limit goes through: the limit was the only obstacle.
    const Child unlimited = inChild([this, &longText] { return savedBy(location, longText); }, {});
    ASSERT_EQ(unlimited.outcome, Child::Outcome::Done) << unlimited.text;
    EXPECT_EQ(unlimited.text, "");
    EXPECT_EQ(init(), longText);
}

// The first start's copy cut short leaves nothing at the configuration path, even when the
// process dies in the middle of it.
TEST_F(ConfigFileTest, TemplateCopyCutShortLeavesNothing) {
    writeFile(templateFile, std::string(8192, ' ') + "{\"option\": {\"pantry\": null}}");
    for (const bool ignoreSignals : {true, false}) {
        SCOPED_TRACE(ignoreSignals ? "write signals ignored" : "killed by the limit");
        const Child result = inChild(
            [this] { return initBy(location); },
            {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = ignoreSignals});
        if (ignoreSignals) {
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, "initException File too large: '" + configFile.string() + "'");
        } else {
            ASSERT_EQ(result.outcome, Child::Outcome::Killed) << result.text;
            EXPECT_EQ(result.signal, SIGXFSZ);
            removeTemporaries(home);
        }
        EXPECT_TRUE(fs::is_empty(home));
    }
}

}  // namespace
}  // namespace config_file_test
#endif
