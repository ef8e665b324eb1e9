// The configuration file on POSIX folders: links, permissions, owners and users, extended
// attributes and inode flags, limits and kills in the middle of a save, locks, full file systems.
#ifndef _WIN32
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

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "config_file.hpp"
#include "config_file_fixture.hpp"
#include "document.hpp"
#include "platform.hpp"
#include "safe_file.hpp"
#include "safe_file_internal.hpp"
#include "safe_file_system.hpp"

namespace config_file_test {
namespace {

constexpr uid_t nobody = 65534;
namespace sys = safe_file::system;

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

// The superuser follows no link that another user owns, on the way to the file or to the
// template: planted by that user, it could lead the program to read or write any file. Root's own
// links lead on as ever, and so do users' own (the tests above, run by that user).
TEST_F(ConfigFileTest, TheSuperuserFollowsNoLinkOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the rule is the superuser's";
    }
    const fs::path guarded = root / "guarded", secret = guarded / "secret.json";
    fs::create_directory(guarded);
    const std::string secretBytes = "{\"option\": {\"pantry\": \"secret\"}}";
    writeFile(secret, secretBytes);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const Location original = location;
    const fs::path homeLink = root / "home-link", programLink = root / "program-link";
    const auto link = [](const fs::path& to, const fs::path& at, uid_t owner) {
        fs::create_symlink(to, at);
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    struct Case {
        const char* name;
        // Lays the links out; the operation's text prefix and the path its failure names.
        std::function<void(uid_t owner)> lay;
        bool saves;  // a save, after a start without links
        fs::path named;
    };
    const std::vector<Case> cases = {
        {"the file, a link to a file", [&](uid_t owner) { link(secret, configFile, owner); }, false,
         configFile},
        {"the file, a link that leads nowhere",
         [&](uid_t owner) { link(guarded / "made.json", configFile, owner); }, false, configFile},
        {"the home folder, a link",
         [&](uid_t owner) {
             writeFile(configFile, secretBytes);
             link(home, homeLink, owner);
             location.homePath = homeLink.string();
         },
         false, config_file::configPath(kOsName, homeLink.string())},
        {"the template's folder, a link",
         [&](uid_t owner) {
             link(program, programLink, owner);
             location.programFolder = programLink.string();
         },
         false, config_file::templatePath(kOsName, programLink.string())},
        {"the file, swapped for a link while the window is open",
         [&](uid_t owner) {
             writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
             ASSERT_EQ(init(), "a");
             fs::remove(configFile);
             link(secret, configFile, owner);
         },
         true, configFile},
    };
    for (const Case& c : cases) {
        for (const uid_t owner : {nobody, uid_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + (owner == 0 ? ", root's own" : ", another user's"));
            location = original;
            for (const fs::path& made :
                 {configFile, homeLink, programLink, guarded / "made.json"}) {
                fs::remove(made);
            }
            writeFile(secret, secretBytes);
            c.lay(owner);
            std::string text;
            try {
                if (c.saves) {
                    save("C:/planted");
                } else {
                    init();
                }
            } catch (const Failure& failure) {
                text = failure.what();
            }
            if (owner == 0) {
                EXPECT_EQ(text, "");
                continue;
            }
            EXPECT_EQ(text, std::string(c.saves ? "runException " : "initException ") +
                                "Not following a link that another user owns: '" +
                                c.named.string() + "'");
            EXPECT_EQ(readFile(secret), secretBytes);
            EXPECT_EQ(listing(guarded), std::vector<std::string>{"secret.json"});
        }
    }
}

// The race itself: a user's program swaps the user's home folder for a link to a folder of
// root's and back, as fast as it can, while root saves into the home again and again. Saves may
// fail; none touches root's folder.
TEST_F(ConfigFileTest, RootsSavesWhileTheUserSwapsTheFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the race matters where the superuser saves into another user's folder";
    }
    const fs::path guarded = root / "guarded", users = root / "users";
    const fs::path own = users / "home", moved = users / "home.moved";
    fs::create_directories(guarded);
    const std::string guardedBytes = "{\"option\": {\"pantry\": \"root's\"}}";
    writeFile(guarded / "qorConfig.json", guardedBytes);
    ASSERT_EQ(chmod((guarded / "qorConfig.json").c_str(), 0644), 0);
    fs::create_directories(own);
    const fs::path file = config_file::configPath(kOsName, own.string());
    writeFile(file, "{\"option\": {\"pantry\": \"a\"}}");
    for (const fs::path& path : {users, own, file}) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0) {
            _exit(77);
        }
        // Left in place for a random moment each time, so that saves run into every step.
        std::minstd_rand random(42);
        for (;;) {
            if (rename(own.c_str(), moved.c_str()) == 0) {
                symlink(guarded.c_str(), own.c_str());
                unlink(own.c_str());
                rename(moved.c_str(), own.c_str());
            }
            const timespec pause{0, static_cast<long>(random() % 400000)};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_GT(swapper, 0);
    const Location theirs{kOsName, own.string(), location.programFolder};
    int saved = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
        try {
            config_file::save(theirs, "C:/" + std::to_string(round), [](const std::string&) {});
            ++saved;
        } catch (const Failure& failure) {
            ++failed;
        }
    }
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    if (fs::is_symlink(own)) {
        fs::remove(own);
    }
    if (fs::exists(moved)) {
        fs::rename(moved, own);
    }
    std::printf("[ race     ] 300 saves while the folder was swapped: %d saved, %d failed\n", saved,
                failed);
    EXPECT_EQ(readFile(guarded / "qorConfig.json"), guardedBytes);
    EXPECT_EQ(statusOf(guarded / "qorConfig.json").st_uid, 0u);
    EXPECT_EQ(statusOf(guarded / "qorConfig.json").st_mode & 07777, 0644u);
    EXPECT_EQ(listing(guarded), std::vector<std::string>{"qorConfig.json"});
    EXPECT_EQ(listing(own), std::vector<std::string>{"qorConfig.json"});
    EXPECT_EQ(statusOf(file).st_uid, nobody);
    const document::Document left = document::Document::parse(readFile(file));
    EXPECT_TRUE(left.textAt({"option", "pantry"}).starts_with("C:/") ||
                left.textAt({"option", "pantry"}) == "a");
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
        }
        EXPECT_TRUE(fs::is_empty(home));
    }
}

// The document in the writing form.
std::string writtenForm(const std::string& json) {
    return document::Document::parse(json).write("\n");
}

// Starts `operation` in a child process that ends with status 0 when it succeeded.
pid_t startChild(const std::function<void()>& operation) {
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

int waitFor(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// A save on a hard-linked file is rewritten in place. When that fails after the first byte
// was overwritten (here at the file-size limit, which lies inside the old content), the old
// bytes are written back: the file is never a mixture of new and old. The save takes them from
// its read; a rewrite whose caller let the read go reads them again.
TEST_F(ConfigFileTest, FailedInPlaceRewritePutsTheOldBytesBack) {
    const std::string filler(96 * 1024, 'f');
    const auto form = [&filler](std::size_t pantryLength, char c) {
        return writtenForm("{\"option\": {\"pantry\": \"" + std::string(pantryLength, c) +
                           "\"}, \"data\": \"" + filler + "\"}");
    };
    const auto rewrittenBy = [this](const std::string& pantry) -> std::string {
        try {
            safe_file::Rewrite file(configFile.string());
            auto config = document::Document::parse(std::move(file.content()));
            config.setMember({"option"}, "pantry", pantry);
            if (!file.replace([&config](const safe_file::Rewrite::Sink& sink) {
                    config.write(platform::lineEnd(kOsName), sink);
                })) {
                return "changed";
            }
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    };
    const std::string old = form(100, 'a');
    for (const bool bySave : {true, false}) {
        for (const auto& [name, length] :
             {std::pair{"shorter", 50}, {"equal", 100}, {"longer", 150}}) {
            SCOPED_TRACE(std::string(bySave ? "the save, " : "a rewrite, ") + name);
            fs::remove_all(home);
            fs::create_directories(home);
            writeFile(configFile, old);
            fs::create_hard_link(configFile, home / "other.json");
            const std::string pantry(length, 'b');
            const Child result = inChild(
                [&] { return bySave ? savedBy(location, pantry) : rewrittenBy(pantry); },
                {.unprivileged = false, .fileSizeLimit = 64 * 1024, .ignoreWriteSignals = true});
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, std::string(bySave ? "runException " : "") +
                                       "File too large: '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
            EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
            // Without the limit the same save goes through.
            if (bySave) {
                save(pantry);
            } else {
                EXPECT_EQ(rewrittenBy(pantry), "");
            }
            EXPECT_EQ(readFile(configFile), form(length, 'b'));
        }
    }
}

// An in-place save whose new content is far longer than the old (past the room made from the
// old size, in several pieces from the writer) or far shorter is written whole.
TEST_F(ConfigFileTest, InPlaceSavesFarFromTheOldSizeAreWhole) {
    const std::string large(3 << 20, 'l');
    for (const auto& [name, from, to] : {std::tuple{"much longer", std::string("s"), large},
                                         {"much shorter", large, std::string("s")}}) {
        SCOPED_TRACE(name);
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(configFile, onlyPantry(from));
        fs::create_hard_link(configFile, home / "other.json");
        save(to);
        EXPECT_TRUE(readFile(configFile) == onlyPantry(to)) << readFile(configFile).size();
        EXPECT_EQ(fs::hard_link_count(configFile), 2u);
        EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
    }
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

// A full file system: a rewrite that needs no more room goes through, in place where there is
// no room for a new file; one that needs more fails before its first byte, the old file whole.
TEST_F(ConfigFileTest, SaveOnAFullFileSystem) {
    const std::string filler(64 * 1024, 'f');
    const auto form = [&filler](std::size_t pantryLength, char c) {
        return writtenForm("{\"option\": {\"pantry\": \"" + std::string(pantryLength, c) +
                           "\"}, \"data\": \"" + filler + "\"}");
    };
    const std::string old = form(100, 'a');
    struct Case {
        const char* name;
        bool hardLinked;
        std::size_t length;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"in place, shorter", true, 50, true},
        {"in place, equal", true, 100, true},
        {"in place, longer by pages", true, 100 + 16384, false},
        // No room for the new file: it is written in place as well.
        {"no room for a new file, shorter", false, 50, true},
        {"no room for a new file, equal", false, 100, true},
        {"no room for a new file, longer by pages", false, 100 + 16384, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullFileSystem full(home);
        if (!full.mounted()) {
            GTEST_SKIP() << "cannot mount a small file system here: " << full.why();
        }
        writeFile(configFile, old);
        std::vector<std::string> names = {"filling", "qorConfig.json"};
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
            names.insert(names.begin() + 1, "other.json");
        }
        full.fill();
        if (c.saved) {
            save(std::string(c.length, 'b'));
            EXPECT_EQ(readFile(configFile), form(c.length, 'b'));
        } else {
            EXPECT_EQ(failureOf([&] { save(std::string(c.length, 'b')); }),
                      "runException No space left on device: '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
        }
        EXPECT_EQ(listing(home), names);
    }
}

#if defined(__linux__)
// chattr's flags (here nodump and noatime, which most Linux file systems take) stay on a file
// saved through a new file, and one that the folder gives every new file does not come onto it.
TEST_F(ConfigFileTest, SaveKeepsInodeFlags) {
    constexpr unsigned d = FS_NODUMP_FL, A = FS_NOATIME_FL;
    const auto takesFlags = [this] {
        writeFile(home / "probe", "");
        const bool taken = changeFlags(home / "probe", d | A);
        fs::remove(home / "probe");
        return taken;
    };
    // Where the scratch folder takes no flags, a tmpfs of its own may (Linux 6.0 and later).
    std::optional<FullFileSystem> own;
    if (!takesFlags()) {
        own.emplace(home);
        if (!own->mounted() || !takesFlags()) {
            GTEST_SKIP() << "neither " << root.string() << " nor a tmpfs mounted on it takes "
                         << "nodump and noatime" << (own->mounted() ? "" : ": " + own->why());
        }
    }
    struct Case {
        const char* name;
        unsigned folder, file;
    };
    const std::vector<Case> cases = {
        {"nodump", 0, d},
        {"noatime", 0, A},
        {"nodump and noatime", 0, d | A},
        // A new file in that folder has the folder's: they come off again.
        {"the folder's nodump", d, 0},
        {"the folder's nodump and noatime, the file's noatime", d | A, A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile);
        ASSERT_TRUE(changeFlags(home, c.folder, (d | A) & ~c.folder));
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        ASSERT_TRUE(changeFlags(configFile, c.file, (d | A) & ~c.file));
        const std::optional<unsigned> before = flagsAt(configFile);
        const ino_t inode = statusOf(configFile).st_ino;
        save("b");
        const std::optional<unsigned> after = flagsAt(configFile);
        EXPECT_EQ(after, before) << std::hex << "0x" << after.value_or(0) << ", was 0x"
                                 << before.value_or(0);
        // Through a new file, not in place.
        EXPECT_NE(statusOf(configFile).st_ino, inode);
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

// An old file on a file system without flags (here one of /proc's) gives the new file nothing
// to carry: the new file serves as it is.
TEST_F(ConfigFileTest, NoInodeFlagsToCarry) {
    namespace sys = safe_file::system;
    writeFile(root / "new", "");
    const std::optional<unsigned> made = flagsAt(root / "new");
    if (flagsAt("/proc/self/status") || !made) {
        GTEST_SKIP() << "needs /proc without flags and " << root.string() << " with them";
    }
    const int from = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const int to = open((root / "new").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    sys::Status status;
    ASSERT_EQ(sys::calls.status(from, status), 0);
    EXPECT_TRUE(safe_file::matchOwnerAttributesAndFlags(from, status, to));
    EXPECT_EQ(flagsAt(root / "new"), made);
    close(from);
    close(to);
}
#endif

// Whether `child` has `path` open.
bool holdsOpen(pid_t child, const fs::path& path) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
        if (fs::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

// Another save that holds the lock: a second one waits for it and then reads what the first
// one wrote, whether that rewrote the file in place or put a new file in its place.
TEST_F(ConfigFileTest, ASaveWaitsForAnotherOnTheSameFile) {
    const std::string changed = "{\"option\": {\"pantry\": \"a\", \"other\": 1}}";
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by a new file");
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        if (inPlace) {
            fs::create_hard_link(configFile, home / "other.json");
        }
        const int holder = open(configFile.c_str(), O_RDWR);
        bool taken = false;
        ASSERT_EQ(sys::calls.tryLock(holder, taken), 0);
        ASSERT_TRUE(taken);
        // The child's copy of the holder's descriptor would hold the lock for it.
        const pid_t child = startChild([this, holder] {
            close(holder);
            savedBy(location, "C:/b");
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!holdsOpen(child, fs::canonical(configFile)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (inPlace) {
            ASSERT_EQ(ftruncate(holder, 0), 0);
            ASSERT_EQ(pwrite(holder, changed.data(), changed.size(), 0),
                      static_cast<ssize_t>(changed.size()));
        } else {
            writeFile(home / "new.json", changed);
            fs::rename(home / "new.json", configFile);
        }
        close(holder);
        const int status = waitFor(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(readFile(configFile),
                  writtenForm("{\"option\": {\"pantry\": \"C:/b\", \"other\": 1}}"));
    }
}

// A lock held by another process on the file: one that a process with only read access can take
// (another user's, where the file is readable by all) never makes a save wait; the lock of a
// process that may write the file, as another save's, does, until it is let go.
TEST_F(ConfigFileTest, OnlyAProcessThatMayWriteTheFileHoldsASaveUp) {
    enum class Lock { Flock, FlockShared, OpenFileRead, ProcessRead, OpenFileWrite, SavesOwn };
    struct Case {
        const char* name;
        Lock lock;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"flock through a read-only descriptor", Lock::Flock, false},
        {"shared flock through a read-only descriptor", Lock::FlockShared, false},
        {"an open file description's read lock", Lock::OpenFileRead, false},
        {"a process's read lock", Lock::ProcessRead, false},
        {"an open file description's write lock", Lock::OpenFileWrite, true},
        {"the lock that a save takes", Lock::SavesOwn, true},
    };
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(home, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configFile, onlyPantry("a", "\n"));
        ASSERT_EQ(chmod(configFile.c_str(), 0644), 0);
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        const bool writes = c.lock == Lock::OpenFileWrite || c.lock == Lock::SavesOwn;
        const pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(release[1]);
            // A reader is another user where this process may drop to one.
            if (!writes && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                 setresuid(nobody, nobody, nobody) != 0)) {
                _exit(77);
            }
            const int fd = open(configFile.c_str(), writes ? O_RDWR : O_RDONLY);
            struct flock range {};
            range.l_type = c.lock == Lock::OpenFileWrite ? F_WRLCK : F_RDLCK;
            range.l_whence = SEEK_SET;
            bool taken = false;
            const bool held =
                fd >= 0 && (c.lock == Lock::Flock         ? flock(fd, LOCK_EX) == 0
                            : c.lock == Lock::FlockShared ? flock(fd, LOCK_SH) == 0
                            : c.lock == Lock::ProcessRead ? fcntl(fd, F_SETLK, &range) == 0
                            : c.lock == Lock::SavesOwn ? sys::calls.tryLock(fd, taken) == 0 && taken
                                                       : fcntl(fd, F_OFD_SETLK, &range) == 0);
            if (!held || write(ready[1], "r", 1) != 1) {
                _exit(1);
            }
            char byte = 0;
            [[maybe_unused]] const ssize_t ended = read(release[0], &byte, 1);
            _exit(0);
        }
        ASSERT_GT(holder, 0);
        close(ready[1]);
        close(release[0]);
        char byte = 0;
        const bool held = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        int waited = 0;
        if (held) {
            config_file::save(location, "C:/b", spy.box(), [&waited, &release] {
                if (waited++ == 0) {
                    close(release[1]);
                }
            });
        }
        if (waited == 0) {
            close(release[1]);
        }
        const int status = waitFor(holder);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "cannot run as an unprivileged user";
        }
        ASSERT_TRUE(held) << "the holder could not take its lock: " << status;
        EXPECT_EQ(waited > 0, c.waits) << waited;
        EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        EXPECT_TRUE(spy.texts.empty());
    }
}

// A large configuration in the writing form, with the given default folder.
std::string largeForm(std::string_view pantry, std::size_t bytes) {
    std::string text = "{\n    \"option\": {\n        \"pantry\": \"";
    text.append(pantry).append("\"\n    },\n    \"data\": [\n");
    const std::string element = "        \"" + std::string(100, 'd') + "\"";
    for (std::size_t i = 0; i < bytes / (element.size() + 2); ++i) {
        text.append(element).append(",\n");
    }
    text.append(element).append("\n    ]\n}");
    return text;
}

// Killed at any moment of a save, the file is the old or the new one, and nothing is left
// beside it: the new file has no name until a moment before it takes the old one's place, and
// where temporary files have names, an ending signal removes them. Only SIGKILL in that moment,
// when no handler can run, leaves the whole new file beside the old one, under its temporary
// name.
TEST_F(ConfigFileTest, KilledSavesLeaveTheOldOrTheNewFileAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t bytes = std::size_t{8} << 20;  // the sanitizers are slow
#else
    constexpr std::size_t bytes = std::size_t{100} << 20;
#endif
    const std::string a = largeForm("A", bytes), b = largeForm("BBBBBBBB", bytes);
    writeFile(configFile, a);
    // One whole save first: how long one takes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(startChild([this] { savedBy(location, "BBBBBBBB"); })), 0);
    const auto saveTime = std::chrono::steady_clock::now() - start;
    // Compared whole: a difference of 100 MB is no help to read.
    ASSERT_TRUE(readFile(configFile) == b);

    struct Trial {
        int signal;
        bool named;
        int count;
    };
    const std::vector<Trial> trials = {
        {SIGKILL, false, 20}, {SIGTERM, true, 2}, {SIGINT, true, 2}, {SIGHUP, true, 2}};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count() * 6 / 5);
    int round = 0;
    for (const Trial& trial : trials) {
        for (int i = 0; i < trial.count; ++i, ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", signal " +
                         std::to_string(trial.signal) + ", round " + std::to_string(round));
            const std::string text = round % 2 == 0 ? "A" : "BBBBBBBB";
            const pid_t child = startChild([this, &text, &trial] {
                if (trial.named) {
                    // As on systems that have no nameless files.
                    safe_file::system::calls.createNameless =
                        [](safe_file::system::Handle, unsigned, safe_file::system::Handle&) {
                            return safe_file::system::Error{EOPNOTSUPP};
                        };
                }
                savedBy(location, text);
            });
            // The moment of the kill, at random within the save.
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            kill(child, trial.signal);
            waitFor(child);
            const std::string now = readFile(configFile);
            EXPECT_TRUE(now == a || now == b) << now.size() << " bytes";
            std::vector<std::string> left = listing(home);
            if (trial.signal == SIGKILL && left.size() == 2 &&
                left[0].starts_with(".qorConfig.json.") && left[0].ends_with(".tmp")) {
                std::printf("[ killed   ] round %d: killed between the naming and the rename\n",
                            round);
                EXPECT_TRUE(readFile(home / left[0]) == (round % 2 == 0 ? a : b));
                fs::remove(home / left[0]);
                left.erase(left.begin());
            }
            EXPECT_EQ(left, std::vector<std::string>{"qorConfig.json"});
        }
    }
}

// Ended by a signal while its new file has a name, a save removes that file: the save is held
// at its first write to the named temporary, and each ending signal is sent there, every time.
TEST_F(ConfigFileTest, AnEndingSignalRemovesTheNamedTemporary) {
    namespace sys = safe_file::system;
    struct Operation {
        const char* name;
        bool exists;  // a save; otherwise the first start's creation
    };
    static int heldPipe = -1;
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    for (const Operation& operation : {Operation{"save", true}, Operation{"first start", false}}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(operation.name) + ", signal " + std::to_string(signal));
            fs::remove_all(home);
            fs::create_directories(home);
            if (operation.exists) {
                writeFile(configFile, old);
            }
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(ends[0]);
                heldPipe = ends[1];
                // As on systems without nameless files.
                sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                    return sys::Error{EOPNOTSUPP};
                };
                sys::calls.writeAt = [](sys::Handle, const char*, std::size_t, std::uint64_t,
                                        std::size_t&) {
                    [[maybe_unused]] const ssize_t told = write(heldPipe, "h", 1);
                    for (;;) {
                        pause();
                    }
                    return sys::Error{0};
                };
                operation.exists ? savedBy(location, "b") : initBy(location);
                _exit(0);
            }
            close(ends[1]);
            char held = 0;
            ASSERT_EQ(read(ends[0], &held, 1), 1);
            close(ends[0]);
            // The temporary is there, beside the file, when the signal comes.
            const std::vector<std::string> before = listing(home);
            EXPECT_EQ(before.size(), operation.exists ? 2u : 1u);
            EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& name) {
                return name.starts_with(".qorConfig.json.") && name.ends_with(".tmp");
            }));
            kill(child, signal);
            const int status = waitFor(child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            EXPECT_EQ(listing(home), operation.exists ? std::vector<std::string>{"qorConfig.json"}
                                                      : std::vector<std::string>{});
            if (operation.exists) {
                EXPECT_EQ(readFile(configFile), old);
            }
        }
    }
}

// Access lists are extended attributes: the saved file carries exactly the old file's, not
// what the folder's default list would give a new file, so that a save never widens access.
TEST_F(ConfigFileTest, SaveNeverWidensAccess) {
    // The binary form of an access list: version 2, then (tag, permissions, id) entries.
    const auto accessList =
        [](std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
            std::string bytes(4, '\0');
            bytes[0] = 2;
            for (const auto& [tag, permissions, id] : entries) {
                char entry[8];
                std::memcpy(entry, &tag, 2);
                std::memcpy(entry + 2, &permissions, 2);
                std::memcpy(entry + 4, &id, 4);
                bytes.append(entry, 8);
            }
            return bytes;
        };
    constexpr std::uint32_t none = 0xffffffff;
    // Owner rw, the user nobody r, group r, mask r, others nothing: mode 0640.
    const std::string nobodyReads = accessList(
        {{0x01, 6, none}, {0x02, 4, nobody}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}});
    const auto accessOf = [](const fs::path& path) -> std::optional<std::string> {
        std::string value(256, '\0');
        const ssize_t got =
            getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
        if (got < 0) {
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(got));
        return value;
    };
    if (setxattr(home.c_str(), "system.posix_acl_default", nobodyReads.data(), nobodyReads.size(),
                 0) != 0) {
        GTEST_SKIP() << "this file system takes no access lists: " << strerror(errno);
    }
    for (const bool ownList : {false, true}) {
        SCOPED_TRACE(ownList ? "the file's own access list" : "no access list");
        fs::remove(configFile);
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        // The file written here took the folder's default; without one, it has none.
        if (ownList) {
            ASSERT_EQ(setxattr(configFile.c_str(), "system.posix_acl_access", nobodyReads.data(),
                               nobodyReads.size(), 0),
                      0);
        } else {
            removexattr(configFile.c_str(), "system.posix_acl_access");
        }
        ASSERT_EQ(chmod(configFile.c_str(), 0640), 0);
        const std::optional<std::string> before = accessOf(configFile);
        save("b");
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
        EXPECT_EQ(accessOf(configFile), before);
        EXPECT_EQ(statusOf(configFile).st_mode & 07777, 0640u);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        if (geteuid() == 0 && !ownList) {
            fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
            const Child reader = inChild(
                [this] { return std::string(access(configFile.c_str(), R_OK) == 0 ? "r" : "-"); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_EQ(reader.outcome, Child::Outcome::Done);
            EXPECT_EQ(reader.text, "-");
        }
    }
}

// A small file whose written form passes the size limit (deep nesting multiplies the
// indentation): the save refuses it, and the file stays as it is.
TEST_F(ConfigFileTest, SaveThatWouldPassTheSizeLimitLeavesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a gigabyte written under the sanitizers takes minutes; run in the plain build";
#endif
    constexpr int depth = 990;
    std::string deep = std::string(depth, '[') + "0";
    // Each element's line holds about four spaces per level.
    for (std::size_t i = 1; i < safe_file::kMaxSize / (4 * depth) + 1000; ++i) {
        deep += ",0";
    }
    deep += std::string(depth, ']');
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"deep\": " + deep + "}";
    writeFile(configFile, old);
    EXPECT_EQ(failureOf([this] { save("b"); }),
              "runException The saved file would be too large (over 1 GiB): '" +
                  configFile.string() + "'");
    EXPECT_EQ(readFile(configFile), old);
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
}

// ---- Journals and temporaries that killed saves left.

// A save of a hard-linked file (so in place), killed at its `syncs`-th sync: the first is the
// journal's, the second the file's, with the new bytes already written over the old ones.
void killedInPlaceAtSync(const Location& location, std::string_view text, int syncs) {
    namespace sys = safe_file::system;
    static int left = 0;
    static decltype(sys::calls.sync) sync = nullptr;
    left = syncs;
    const pid_t child = startChild([&location, text] {
        sync = sys::calls.sync;
        sys::calls.sync = [](sys::Handle file) {
            if (--left == 0) {
                kill(getpid(), SIGKILL);
            }
            return sync(file);
        };
        savedBy(location, text);
    });
    const int status = waitFor(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Writes `bytes` into the file at `at` without truncating it, as `printf ... 1<> file` and
// Python's "r+" do; `truncate` first empties it, as `cat new > file` does.
void writeInto(const fs::path& file, std::string_view bytes, off_t at, bool truncate) {
    const int fd = open(file.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The journal's names set aside, beside the file.
std::vector<std::string> setAsideIn(const fs::path& home) {
    std::vector<std::string> names = listing(home);
    std::erase_if(names, [](const std::string& name) {
        return !name.starts_with(".qorConfig.json.journal.set-aside.");
    });
    return names;
}

// The status entries, shifted: every device number (as after a restart that numbered the disks
// anew), or the journal's alone (as for a file mounted at its name).
namespace shifted {
namespace sys = safe_file::system;
decltype(sys::calls.open) open = nullptr;
decltype(sys::calls.status) status = nullptr;
decltype(sys::calls.statusAt) statusAt = nullptr;
decltype(sys::calls.statusIn) statusIn = nullptr;
bool journalOnly = false;
sys::Handle journal = sys::kNoHandle;
void shift(sys::Status& found, bool isJournal) {
    if (!journalOnly || isJournal) {
        found.device += 7;
    }
}
void install(bool onlyTheJournal) {
    journalOnly = onlyTheJournal;
    journal = sys::kNoHandle;
    open = sys::calls.open;
    status = sys::calls.status;
    statusAt = sys::calls.statusAt;
    statusIn = sys::calls.statusIn;
    sys::calls.open = [](const std::string& path, sys::Access access, sys::Handle& file) {
        const sys::Error error = open(path, access, file);
        if (error == 0 && path.ends_with(".journal")) {
            journal = file;
        }
        return error;
    };
    sys::calls.status = [](sys::Handle file, sys::Status& found) {
        const sys::Error error = status(file, found);
        shift(found, file == journal);
        return error;
    };
    sys::calls.statusAt = [](const std::string& path, sys::Status& found) {
        const sys::Error error = statusAt(path, found);
        shift(found, path.ends_with(".journal"));
        return error;
    };
    sys::calls.statusIn = [](sys::Handle folder, const std::string& path, sys::Status& found) {
        const sys::Error error = statusIn(folder, path, found);
        shift(found, path.ends_with(".journal"));
        return error;
    };
}
}  // namespace shifted

// A rewrite in place cut short, then whatever came to the file or its journal before the next
// start. The start puts the old content back only where the journal is the file owner's own, a
// whole regular file at its exact name, made for this very file, and every block of the file
// holds what the rewrite found there or what it was to write; a file that holds only the new
// content just loses the journal. A file written since (by each kind of writer), or a journal
// for another file, is left as it is, and the journal set aside under a name of its own, which
// the start tells; an incomplete journal goes; another user's, a link or a folder is left alone
// and makes no one wait. A read-only file with a journal that applies stops the start, naming
// the journal.
TEST_F(ConfigFileTest, AJournalIsPutBackOnlyOverWhatItsRewriteLeft) {
    namespace sys = safe_file::system;
    const fs::path journal = home / ".qorConfig.json.journal";
    // A few blocks, so that the cut leaves the first one new and the rest old.
    const std::string oldText(1500, 'a'), newText(1800, 'b');
    const std::string old = onlyPantry(oldText), fresh = onlyPantry(newText);
    const std::string mixed = fresh.substr(0, 512) + old.substr(512);
    const std::string theirs = onlyPantry("theirs");
    enum class Then { PutBack, Kept, Removed, SetAside, LeftAlone, Refused };
    struct Case {
        const char* name;
        std::function<void(ConfigFileTest& test)> change;
        Then then;
        bool privileged = false;
        std::function<void()> seam = {};  // put in place for the start
    };
    const auto journalBytes = [&journal] { return readFile(journal); };
    const std::vector<Case> cases = {
        {"as it was left", [](ConfigFileTest&) {}, Then::PutBack},
        {"the new content whole", [&](ConfigFileTest& t) { writeFile(t.configFile, fresh); },
         Then::Kept},
        {"the devices numbered anew", [](ConfigFileTest&) {}, Then::PutBack, false,
         [] { shifted::install(false); }},
        {"the journal on another device", [](ConfigFileTest&) {}, Then::LeftAlone, false,
         [] { shifted::install(true); }},
        {"its last byte missing",
         [&](ConfigFileTest&) { fs::resize_file(journal, fs::file_size(journal) - 1); },
         Then::Removed},
        {"one old byte changed",
         [&](ConfigFileTest&) {
             std::string bytes = journalBytes();
             bytes[100] ^= 1;
             writeFile(journal, bytes);
         },
         Then::Removed},
        {"a byte more than its head says",
         [&](ConfigFileTest&) { writeFile(journal, journalBytes() + "x"); }, Then::SetAside},
        {"its head changed",
         [&](ConfigFileTest&) {
             std::string bytes = journalBytes();
             bytes[30] ^= 1;
             writeFile(journal, bytes);
         },
         Then::SetAside},
        {"junk of 1 GiB",
         [&](ConfigFileTest&) {
             writeFile(journal, "junk");
             fs::resize_file(journal, std::uint64_t{1} << 30);
         },
         Then::SetAside},
        {"its head before 1 GiB of junk",
         [&](ConfigFileTest&) {
             writeFile(journal, journalBytes().substr(0, 48));
             fs::resize_file(journal, std::uint64_t{1} << 30);
         },
         Then::SetAside},
        {"a whole head that claims more than 1 GiB",
         [&](ConfigFileTest&) {
             // Its own head with a larger old length, and so long.
             std::string head = journalBytes().substr(0, 40);
             const std::uint64_t claimed = (std::uint64_t{1} << 30) + 1;
             for (int i = 0; i < 8; ++i) {
                 head[24 + i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
             }
             const std::uint64_t sum = XXH3_64bits(head.data(), head.size());
             for (int i = 0; i < 8; ++i) {
                 head += static_cast<char>((sum >> (8 * i)) & 0xff);
             }
             writeFile(journal, head);
             fs::resize_file(journal, 48 + claimed + 8 * 4 + 8);
         },
         Then::SetAside},
        {"written in place since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, theirs, 0, false); }, Then::SetAside},
        {"written in place since, as long",
         [&](ConfigFileTest& t) {
             writeInto(t.configFile, onlyPantry(std::string(oldText.size(), 'c')), 0, false);
         },
         Then::SetAside},
        {"emptied and written longer since",
         [&](ConfigFileTest& t) {
             writeInto(t.configFile, onlyPantry(std::string(3000, 'c')), 0, true);
         },
         Then::SetAside},
        {"emptied and written shorter since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, theirs, 0, true); }, Then::SetAside},
        {"truncated, then appended to",
         [&](ConfigFileTest& t) {
             fs::resize_file(t.configFile, 0);
             std::FILE* file = std::fopen(t.configFile.c_str(), "a");
             std::fputs(theirs.c_str(), file);
             std::fclose(file);
         },
         Then::SetAside},
        {"one block changed since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, "cccc", 700, false); }, Then::SetAside},
        {"deleted and made again",
         [&](ConfigFileTest& t) {
             fs::remove(t.configFile);
             fs::remove(t.home / "other.json");
             writeFile(t.configFile, mixed);
         },
         Then::SetAside},
        {"saved through its other link",
         [&](ConfigFileTest& t) {
             Location other = t.location;
             other.homePath = (t.root / "second").string();
             savedBy(other, "theirs");
         },
         Then::SetAside},
        {"a link to the journal in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             fs::create_symlink("elsewhere", journal);
         },
         Then::LeftAlone},
        {"a pipe in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
         },
         Then::LeftAlone},
        {"a folder in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             fs::create_directory(journal);
         },
         Then::LeftAlone},
        {"another user's",
         [&](ConfigFileTest&) { ASSERT_EQ(chown(journal.c_str(), nobody, nobody), 0); },
         Then::LeftAlone, true},
        {"read-only", [](ConfigFileTest&) {}, Then::Refused},
    };
    static std::uint64_t bytesRead = 0;
    static decltype(sys::calls.readAt) read = nullptr;
    // Whether the file's lock was asked for before the first byte was written back.
    static int locks = 0;
    static bool lockedFirst = false, wrote = false;
    static decltype(sys::calls.tryLock) lock = nullptr;
    static decltype(sys::calls.writeAt) write = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.privileged && geteuid() != 0) {
            std::printf("[ skipped  ] %s: needs the superuser to give a file away\n", c.name);
            continue;
        }
        fs::remove_all(home);
        fs::remove_all(root / "second");
        fs::create_directories(home);
        fs::create_directories(root / "second");
        writeFile(configFile, old);
        fs::create_hard_link(configFile, home / "other.json");
        fs::create_hard_link(configFile, root / "second" / "qorConfig.json");
        // Cut short once the file was written whole, then set back to the state after its first
        // block.
        killedInPlaceAtSync(location, newText, 2);
        ASSERT_EQ(readFile(configFile), fresh);
        ASSERT_TRUE(fs::exists(journal));
        writeInto(configFile, old.substr(512), 512, false);
        fs::resize_file(configFile, old.size());
        ASSERT_EQ(readFile(configFile), mixed);
        c.change(*this);
        const std::string before = readFile(configFile);
        const std::vector<std::string> names = listing(home);
        // Another save holds the lock: only a journal that may apply is worth waiting for.
        sys::Handle held = sys::kNoHandle;
        bool locked = false;
        ASSERT_EQ(sys::calls.open(configFile.string(), sys::Access::ReadWrite, held), 0);
        if (c.then == Then::LeftAlone) {
            ASSERT_EQ(sys::calls.tryLock(held, locked), 0);
            ASSERT_TRUE(locked);
        }
        std::vector<std::string> told;
        std::string text;
        if (c.then == Then::Refused) {
            fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
            ASSERT_EQ(chmod(configFile.c_str(), 0444), 0);
            if (geteuid() == 0) {
                for (const fs::path& path : {home, configFile, journal, home / "other.json"}) {
                    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
                }
            }
            const Child child = inChild(
                [this] { return initBy(location); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_NE(child.outcome, Child::Outcome::NoPrivilegeDrop);
            text = child.text;
        } else {
            const sys::Calls real = sys::calls;
            bytesRead = 0;
            if (c.seam) {
                c.seam();
            }
            read = sys::calls.readAt;
            sys::calls.readAt = [](sys::Handle file, char* bytes, std::size_t size,
                                   std::uint64_t at, std::size_t& got) {
                const sys::Error error = read(file, bytes, size, at, got);
                bytesRead += got;
                return error;
            };
            locks = 0;
            lockedFirst = wrote = false;
            lock = sys::calls.tryLock;
            sys::calls.tryLock = [](sys::Handle file, bool& taken) {
                ++locks;
                return lock(file, taken);
            };
            write = sys::calls.writeAt;
            sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size,
                                    std::uint64_t at, std::size_t& done) {
                if (!wrote) {
                    wrote = true;
                    lockedFirst = locks > 0;
                }
                return write(file, bytes, size, at, done);
            };
            try {
                config_file::init(
                    location, [](const std::string&) {},
                    [&told](const std::string& note) { told.push_back(note); });
            } catch (const Failure& failure) {
                text = failure.what();
            }
            sys::calls = real;
        }
        sys::calls.close(held);
        const std::vector<std::string> aside = setAsideIn(home);
        switch (c.then) {
            case Then::PutBack:
            case Then::Kept:
                EXPECT_EQ(text, "");
                EXPECT_EQ(readFile(configFile), c.then == Then::PutBack ? old : fresh);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(told.empty());
                EXPECT_EQ(lockedFirst, c.then == Then::PutBack);
                break;
            case Then::Removed:
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(told.empty());
                break;
            case Then::SetAside: {
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_EQ(aside.size(), 1u) << testing::PrintToString(listing(home));
                EXPECT_EQ(told.size(), 1u);
                if (aside.size() != 1 || told.size() != 1) {
                    break;
                }
                const std::string asidePath = (home / aside[0]).string();
                EXPECT_NE(told[0].find("'" + asidePath + "': '" + configFile.string() + "'"),
                          std::string::npos)
                    << told[0];
                // A start that fails all the same says it in its box too.
                if (!text.empty()) {
                    EXPECT_TRUE(text.ends_with("\n" + told[0])) << text;
                }
                // Its head at most, of a journal of 1 GiB.
                EXPECT_LT(bytesRead, std::uint64_t{1} << 20);
                break;
            }
            case Then::LeftAlone:
                // Nothing waited for the lock that another save holds.
                EXPECT_EQ(text, "");
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_EQ(listing(home), names);
                break;
            case Then::Refused:
                EXPECT_EQ(text,
                          "initException A save of the file was cut short, and its old content "
                          "cannot be put back from the journal '" +
                              journal.string() +
                              "' while the file cannot be written: make it writable and start "
                              "again: '" +
                              configFile.string() + "'");
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_EQ(listing(home), names);
                break;
        }
    }
}

// Saves killed between the naming of their new file and the rename leave it beside the file,
// under a name with the program's mark. A later save removes such a file once it has been left
// for a while, and nothing else: not a fresh one (a save may still be at work on it), not another
// program's temporary with the same prefix and suffix (Python's tempfile gives names of the form
// ".qorConfig.json.XXXXXXXX.tmp"), old or live, not a link or a folder, not another user's file.
TEST_F(ConfigFileTest, ASaveRemovesOnlyItsOwnStaleTemporaries) {
    writeFile(configFile, onlyPantry("a"));
    for (int i = 0; i < 3; ++i) {
        const pid_t child = startChild([this] {
            // As on systems without nameless files.
            sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                return sys::Error{EOPNOTSUPP};
            };
            sys::calls.replace = [](sys::Handle, const std::string&, const std::string&,
                                    sys::Handle&) {
                kill(getpid(), SIGKILL);
                return sys::Error{0};
            };
            savedBy(location, "b");
        });
        const int status = waitFor(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    const std::string mark = ".qorConfig.json.setupQORV3-";
    const auto ours = [this, &mark] {
        std::vector<std::string> names = listing(home);
        std::erase_if(names, [&mark](const std::string& name) {
            return name.size() != mark.size() + 12 || !name.starts_with(mark);
        });
        return names;
    };
    // Each killed save left the ones before it: they were fresh.
    const std::vector<std::string> left = ours();
    ASSERT_EQ(left.size(), 3u);
    const std::vector<std::string> others = {".qorConfig.json.abcdefgh.tmp",
                                             mark + "ABCDEFGH.tmp",
                                             mark + "abcdefg.tmp",
                                             mark + "abcdefghi.tmp",
                                             mark + "abcdefgh.tmp.keep",
                                             ".qorConfig.json.setupqorv3-abcdefgh.tmp",
                                             ".other.json.setupQORV3-abcdefgh.tmp"};
    for (const std::string& name : others) {
        writeFile(home / name, "theirs");
    }
    fs::create_symlink("qorConfig.json", home / (mark + "linklink.tmp"));
    fs::create_directory(home / (mark + "folderxx.tmp"));
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {mark + "folderxx.tmp", mark + "linklink.tmp", left[0],
                                     ".qorConfig.json.live0123.tmp", "qorConfig.json"});
    if (geteuid() == 0) {
        writeFile(home / (mark + "nobodyxx.tmp"), "theirs");
        ASSERT_EQ(chown((home / (mark + "nobodyxx.tmp")).c_str(), nobody, nobody), 0);
        expected.push_back(mark + "nobodyxx.tmp");
    }
    ageTemporaries(home);
    // Written just now: one of ours, and another program's live one.
    fs::last_write_time(home / left[0], fs::file_time_type::clock::now());
    writeFile(home / ".qorConfig.json.live0123.tmp", "theirs");
    save("c");
    EXPECT_EQ(readFile(configFile), onlyPantry("c"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(home), expected);
    for (const std::string& name : others) {
        EXPECT_EQ(readFile(home / name), "theirs") << name;
    }
}

// SIGKILL at random moments of in-place saves of a large hard-linked file, each followed by the
// next start: the start reads the old content or the new one, every time. Every other kill falls
// while the journal is there (the rewrite itself), the others anywhere in the save. VORANIX_KILLS
// sets the number of kills (the slow label runs 200).
TEST_F(ConfigFileTest, KilledInPlaceSavesOfALargeFileAreRecovered) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t bytes = std::size_t{2} << 20;  // the sanitizers are slow
#else
    constexpr std::size_t bytes = std::size_t{20} << 20;
#endif
    using Clock = std::chrono::steady_clock;
    const char* const asked = std::getenv("VORANIX_KILLS");
    const int kills = asked != nullptr ? std::atoi(asked) : 10;
    const std::string a = largeForm("A", bytes), b = largeForm("BBBBBBBB", bytes);
    const fs::path journal = home / ".qorConfig.json.journal";
    writeFile(configFile, a);
    fs::create_hard_link(configFile, home / "other.json");
    // One whole save first: how long it takes, and how long its journal stays.
    const auto start = Clock::now();
    const pid_t first = startChild([this] { savedBy(location, "BBBBBBBB"); });
    Clock::time_point made{}, gone{};
    for (int status = 0; waitpid(first, &status, WNOHANG) == 0;) {
        const bool there = fs::exists(journal);
        if (there && made == Clock::time_point{}) {
            made = Clock::now();
        } else if (!there && made != Clock::time_point{} && gone == Clock::time_point{}) {
            gone = Clock::now();
        }
    }
    const auto saveTime = Clock::now() - start;
    ASSERT_TRUE(readFile(configFile) == b);
    ASSERT_NE(made, Clock::time_point{}) << "no journal seen";
    const auto journalTime = (gone == Clock::time_point{} ? Clock::now() : gone) - made;
    const auto micros = [](Clock::duration time) -> long long {
        return std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    };
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> anywhere(0, micros(saveTime) * 6 / 5);
    std::uniform_int_distribution<long long> inRewrite(0, micros(journalTime));
    int journals = 0, mixed = 0, whole = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        const std::string text = round % 2 == 0 ? "A" : "BBBBBBBB";
        const bool aimed = round % 2 == 1;
        const pid_t child = startChild([this, &text] { savedBy(location, text); });
        int status = 0;
        if (aimed) {
            while (!fs::exists(journal) && waitpid(child, &status, WNOHANG) == 0) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(inRewrite(random)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
        }
        kill(child, SIGKILL);
        waitFor(child);
        const std::string before = readFile(configFile);
        journals += fs::exists(journal) ? 1 : 0;
        mixed += before != a && before != b ? 1 : 0;
        const std::optional<std::string> read = init();
        EXPECT_TRUE(read == "A" || read == "BBBBBBBB");
        const std::string now = readFile(configFile);
        EXPECT_TRUE(now == a || now == b) << now.size() << " bytes";
        whole += now == a || now == b ? 1 : 0;
        EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
    }
    std::printf(
        "[ killed   ] %d kills of in-place saves of %zu bytes (one save %lld ms, its "
        "journal there %lld ms): %d left a journal, %d a file neither old nor new before "
        "the next start; %d old or new after it\n",
        kills, a.size(), micros(saveTime) / 1000, micros(journalTime) / 1000, journals, mixed,
        whole);
}

// ---- Other users' files and links

// A link in a sticky folder that everyone may write (a shared home, /tmp) leads on only for its
// owner or the folder's, whatever fs.protected_symlinks says: another user's link there could
// have the user create or overwrite a file where that user chose. The refusal names the path and
// nothing is read, made or written; links that the rule allows lead on as ever.
TEST_F(ConfigFileTest, ALinkOfAnotherUserInASharedFolderIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to lay out files of three users";
    }
    constexpr uid_t user = nobody, other = 65533, folderOwner = 65532;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const fs::path elsewhere = root / "elsewhere", target = elsewhere / "real.json";
    const fs::path homeLink = home / "home-link";
    const std::string targetBytes = "{\"option\": {\"pantry\": \"theirs\"}}";
    struct Case {
        const char* name;
        mode_t folder;
        uid_t linkOwner;
        bool targetExists;
        bool linkedHome;  // the home folder itself a link in the shared folder
        bool saves;       // a save, else a start
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link that leads nowhere, at a start", 01777, other, false, false, false,
         false},
        {"another user's link to a file, at a start", 01777, other, true, false, false, false},
        {"another user's link to a file, at a save", 01777, other, true, false, true, false},
        {"another user's link as the home folder, at a start", 01777, other, true, true, false,
         false},
        {"another user's link as the home folder, at a save", 01777, other, true, true, true,
         false},
        {"the user's own link", 01777, user, false, false, false, true},
        {"the folder owner's link", 01777, folderOwner, true, false, true, true},
        {"a folder that everyone may write, not sticky", 0777, other, true, false, true, true},
        {"a sticky folder that only its group may write", 01775, other, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        fs::create_directories(home);
        fs::create_directories(elsewhere);
        ASSERT_EQ(chown(elsewhere.c_str(), user, user), 0);
        if (c.targetExists) {
            writeFile(target, targetBytes);
            ASSERT_EQ(chown(target.c_str(), user, user), 0);
        }
        ASSERT_EQ(chown(home.c_str(), folderOwner, folderOwner), 0);
        ASSERT_EQ(chmod(home.c_str(), c.folder), 0);
        Location at = location;
        fs::path named = configFile;
        if (c.linkedHome) {
            fs::create_directory_symlink(elsewhere, homeLink);
            ASSERT_EQ(lchown(homeLink.c_str(), c.linkOwner, c.linkOwner), 0);
            fs::rename(target, elsewhere / "qorConfig.json");
            at.homePath = homeLink.string();
            named = config_file::configPath(kOsName, at.homePath);
        } else {
            fs::create_symlink(target, configFile);
            ASSERT_EQ(lchown(configFile.c_str(), c.linkOwner, c.linkOwner), 0);
        }
        const fs::path reached = c.linkedHome ? elsewhere / "qorConfig.json" : target;
        const Child result = inChild(
            [&at, &c] { return c.saves ? savedBy(at, "C:/mine") : initBy(at); },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        if (!c.followed) {
            EXPECT_EQ(result.text, std::string(c.saves ? "runException " : "initException ") +
                                       "Not following a link that another user owns: '" +
                                       named.string() + "'");
            if (c.targetExists) {
                EXPECT_EQ(readFile(reached), targetBytes);
            } else {
                EXPECT_FALSE(fs::exists(reached));
            }
            EXPECT_EQ(listing(elsewhere).size(), c.targetExists ? 1u : 0u);
            continue;
        }
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(readFile(reached), c.saves          ? onlyPantry("C:/mine", "\n")
                                     : c.targetExists ? targetBytes
                                                      : readFile(templateFile));
    }
}

// Root's first start with a user's home: the new file is the user's, in the group that the
// user's own first start would give it (the user's primary group, or the folder's where the folder
// is set-group-ID), with the mode it would have had anyway, however the new file is made; the user
// then saves it. A user who makes the file in a folder of another's keeps it.
TEST_F(ConfigFileTest, AFirstFileInAnotherUsersFolderIsThatUsers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to start in another user's home";
    }
    constexpr uid_t user = nobody;
    constexpr gid_t usersGroup = nobody;  // nobody's primary group
    constexpr gid_t foldersGroup = 65533;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const mode_t mask = umask(0);
    umask(mask);
    namespace sys = safe_file::system;
    const sys::Calls real = sys::calls;
    struct Way {
        const char* name;
        void (*lay)();
    };
    const std::vector<Way> ways = {
        {"a nameless new file", [] {}},
        {"a new file under a temporary name",
         [] {
             sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                 return EOPNOTSUPP;
             };
         }},
        {"the file itself, made exclusively",
         [] {
             sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                 return EOPNOTSUPP;
             };
             sys::calls.publishNew = [](sys::Handle&, sys::Handle, const std::string&,
                                        const std::string&) { return ENOTSUP; };
         }},
    };
    for (const bool setGroup : {false, true}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (setGroup ? ", a set-group-ID folder" : ""));
            ASSERT_EQ(getpwuid(user)->pw_gid, usersGroup);
            fs::remove(configFile);
            ASSERT_EQ(chown(home.c_str(), user, foldersGroup), 0);
            ASSERT_EQ(chmod(home.c_str(), setGroup ? 02755 : 0755), 0);
            way.lay();
            const std::optional<std::string> field = init();
            sys::calls = real;
            EXPECT_EQ(field, std::nullopt);
            EXPECT_TRUE(spy.texts.empty());
            const struct stat made = statusOf(configFile);
            EXPECT_EQ(made.st_uid, user);
            EXPECT_EQ(made.st_gid, setGroup ? foldersGroup : usersGroup);
            EXPECT_EQ(made.st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(readFile(configFile), readFile(templateFile));
            EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
            const Child saved = inChild(
                [this] { return savedBy(location, "C:/b"); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_EQ(saved.outcome, Child::Outcome::Done) << saved.text;
            EXPECT_EQ(saved.text, "");
            EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        }
    }

    SCOPED_TRACE("a user in a shared folder");
    fs::remove(configFile);
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    const Child started =
        inChild([this] { return initBy(location); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
    ASSERT_EQ(started.outcome, Child::Outcome::Done) << started.text;
    EXPECT_EQ(started.text, "");
    EXPECT_EQ(statusOf(configFile).st_uid, user);
    EXPECT_EQ(readFile(configFile), readFile(templateFile));
}

// A close that fails once the file holds its new content, synced: the save or the first start
// succeeds, and says what the close said. Before the new file has taken its place, the same
// failure is the save's.
TEST_F(ConfigFileTest, ACloseThatFailsAfterTheContentIsInPlace) {
    namespace sys = safe_file::system;
    const sys::Calls real = sys::calls;
    const std::string old = onlyPantry("a", "\n");
    const std::string warned = "The file holds its new content, but closing it failed: " +
                               sys::describe(EIO, configFile.string()) + ": '" +
                               configFile.string() + "'";
    struct Case {
        const char* name;
        bool first;       // the first start
        bool hardLinked;  // rewritten in place
        bool saved;
    };
    const std::vector<Case> cases = {
        {"in place", false, true, true},
        {"the first start", true, false, true},
        {"a new file, closed before its rename", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        if (!c.first) {
            writeFile(configFile, old);
        }
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
        }
        static decltype(sys::calls.close) close = nullptr;
        static decltype(sys::calls.createTemporary) createTemporary = nullptr;
        static sys::Handle journal = -1;
        close = real.close;
        createTemporary = real.createTemporary;
        journal = -1;
        // The in-place save's journal is closed before the file is touched, and a failure there
        // rightly stops the save: it closes as usual.
        sys::calls.createTemporary = [](sys::Handle folder, const std::string& name, unsigned mode,
                                        sys::Handle& file) {
            const sys::Error error = createTemporary(folder, name, mode, file);
            if (error == 0 && name.ends_with(".journal")) {
                journal = file;
            }
            return error;
        };
        // Every other close fails after closing, as a file system that reports a failed write
        // there.
        sys::calls.close = [](sys::Handle file) {
            const sys::Error error = close(file);
            return file == journal ? error : EIO;
        };
        std::vector<std::string> warnings;
        const config_file::Warning warning = [&warnings](const std::string& text) {
            warnings.push_back(text);
        };
        std::string text;
        try {
            if (c.first) {
                config_file::init(location, spy.box(), warning);
            } else {
                config_file::save(location, "C:/b", spy.box(), {}, warning);
            }
        } catch (const Failure& failure) {
            text = failure.what();
        }
        sys::calls = real;
        if (c.saved) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(warnings, std::vector<std::string>{warned});
            EXPECT_EQ(readFile(configFile),
                      c.first ? readFile(templateFile) : onlyPantry("C:/b", "\n"));
        } else {
            EXPECT_EQ(text, "runException " + sys::describe(EIO, configFile.string()) + ": '" +
                                configFile.string() + "'");
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(readFile(configFile), old);
            EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        }
    }
}

}  // namespace
}  // namespace config_file_test
#endif
