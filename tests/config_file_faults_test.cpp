// Every call that a save makes to the system, failed in turn and stopped at in turn, on every
// system: the file holds the old bytes or the new ones, whole, nothing is left beside it, the
// lock is free again, and the failure is reported as the system words it.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config_file.hpp"
#include "config_file_fixture.hpp"
#include "safe_file.hpp"
#include "safe_file_internal.hpp"
#include "safe_file_system.hpp"

namespace config_file_test {
namespace {

namespace sys = safe_file::system;

// ---- The seam: every entry of the table wrapped, so that the calls are counted and the N-th
// one fails with a chosen error, or ends the process before it is made.

struct Seam {
    enum class Action { Fail, Stop };
    int made = 0;
    int at = 0;  // 0: none
    Action action = Action::Fail;
    sys::Error error = 0;
    std::vector<std::string> names;        // of the calls made, in order
    std::function<void(int call)> before;  // run before each call, numbered from 1
    bool dark = false;                     // every call fails with `error` and reaches nothing
    std::string firstOf;                   // the entry whose first call fails, besides
};
Seam seam;

bool strikes(const char* name) {
    seam.names.emplace_back(name);
    if (seam.before) {
        seam.before(seam.made + 1);
    }
    const bool first = seam.firstOf == name;
    if (first) {
        seam.firstOf.clear();
    }
    if (++seam.made != seam.at && !first) {
        return seam.dark;
    }
    if (seam.action == Seam::Action::Stop) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return true;
}

template <auto Entry>
struct Wrapped;

template <typename... Arguments, sys::Error (*sys::Calls::*Entry)(Arguments...)>
struct Wrapped<Entry> {
    static inline sys::Error (*real)(Arguments...) = nullptr;
    static inline const char* name = nullptr;
    static sys::Error call(Arguments... arguments) {
        if (!strikes(name)) {
            return real(arguments...);
        }
        // A failed close has closed all the same, on every system; so has a failed restore of
        // the ending signals restored them (no call of it can be half done).
        if (name == std::string_view("close") || name == std::string_view("unblockEndings") ||
            name == std::string_view("deliverEndings")) {
            real(arguments...);
        }
        return seam.error;
    }
    static void install(const char* entryName) {
        real = sys::calls.*Entry;
        name = entryName;
        sys::calls.*Entry = &call;
    }
};

// Puts the wrappers in place for its lifetime.
class Seamed {
  public:
    Seamed() : saved_(sys::calls) {
        seam = Seam{};
#define VORANIX_WRAP(entry, parameters) Wrapped<&sys::Calls::entry>::install(#entry);
        VORANIX_SYSTEM_CALLS(VORANIX_WRAP)
#undef VORANIX_WRAP
    }
    ~Seamed() {
        sys::calls = saved_;
    }
    Seamed(const Seamed&) = delete;
    Seamed& operator=(const Seamed&) = delete;

  private:
    sys::Calls saved_;
};

// ---- The paths of a save.

struct SavePath {
    const char* name;
    const char* oldPantry;  // null: no file yet, the first start creates it
    const char* newPantry;
    bool hardLinked = false;  // rewritten in place
    // The file a link to "real.json", which has an extended attribute and an inode flag, in a
    // folder whose access list the new file takes (and must lose again).
    bool throughLink = false;
    bool othersFolder = false;  // the home another user's (where the process may give files away)
};

const SavePath kPaths[] = {
    {"new file and rename", "aaaa", "bbbbbbbb"},
    {"in place, growing", "aaaa", "bbbbbbbbbbbb", true},
    {"in place, shrinking", "aaaaaaaaaaaa", "bb", true},
    {"in place, same length", "aaaa", "bbbb", true},
    {"first creation from the template", nullptr, nullptr},
#ifndef _WIN32
    {"new file through a link, attributes and flags carried", "aaaa", "bbbbbbbb", false, true},
    {"first creation in another user's folder", nullptr, nullptr, false, false, true},
#endif
};
// The paths that every other pass takes.
constexpr std::size_t kCommonPaths = 5;

const char* const kTemplate = "{\"option\": {\"pantry\": \"from the template\"}}";

// The operation a path runs, and its prefix in a failure's text.
void run(const SavePath& path, const Location& location) {
    const auto quiet = [](const std::string&) {};
    if (path.oldPantry == nullptr) {
        config_file::init(location, quiet);
    } else {
        config_file::save(location, path.newPantry, quiet);
    }
}

// Runs it: the text of its Failure, or "" when it went through.
std::string outcomeOf(const SavePath& path, const Location& location) {
    try {
        run(path, location);
    } catch (const config_file::Failure& raised) {
        return raised.what();
    }
    return "";
}

// The next start: the text of its Failure, or "".
std::string startText(const Location& location) {
    try {
        config_file::init(location, [](const std::string&) {});
    } catch (const config_file::Failure& raised) {
        return raised.what();
    }
    return "";
}

const char* prefixOf(const SavePath& path) {
    return path.oldPantry == nullptr ? "initException " : "runException ";
}

// The failures that each call is given in turn: an I/O error, a full disk, a refusal, and
// where the system has them, an interruption (which must be retried).
struct Failure {
    const char* name;
    sys::Error error;
};

std::vector<Failure> failures() {
#ifdef _WIN32
    return {{"I/O error", ERROR_IO_DEVICE},
            {"full disk", ERROR_DISK_FULL},
            {"permission", ERROR_ACCESS_DENIED}};
#else
    return {
        {"I/O error", EIO}, {"full disk", ENOSPC}, {"permission", EACCES}, {"interrupted", EINTR}};
#endif
}

class SaveFaultTest : public ConfigFileTest {
  public:
    void lay(const SavePath& path) {
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(templateFile, kTemplate);
        if (path.oldPantry != nullptr) {
            const fs::path file = path.throughLink ? home / "real.json" : configFile;
            writeFile(file, onlyPantry(path.oldPantry));
            if (path.hardLinked) {
                fs::create_hard_link(configFile, home / "other.json");
            }
            if (path.throughLink) {
                layTheLink(file);
            }
        }
#ifndef _WIN32
        if (path.othersFolder && geteuid() == 0) {
            ASSERT_EQ(chown(home.c_str(), kOtherUser, kOtherUser), 0);
        }
#endif
    }

#ifndef _WIN32
    static constexpr uid_t kOtherUser = 65534;

    // The link, the real file's attribute and flag (no dump), and the folder's default access
    // list, which gives another user reading: present on every new file, not on the old one.
    void layTheLink(const fs::path& file) {
        fs::create_symlink(file.filename(), configFile);
        ASSERT_EQ(setxattr(file.c_str(), "user.voranix", "kept", 4, 0), 0) << std::strerror(errno);
#if defined(__linux__)
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
        flags |= FS_NODUMP_FL;
        ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
        ::close(fd);
#endif
        // As the kernel keeps them: a version, then tag, permissions and id, tags in order.
        std::string acl;
        const auto put = [&acl](std::uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                acl += static_cast<char>((value >> (8 * i)) & 0xff);
            }
        };
        put(2, 4);
        const std::uint32_t kNone = static_cast<std::uint32_t>(-1);
        for (const auto& [tag, permissions, id] :
             {std::tuple{0x01u, 6u, kNone},
              std::tuple{0x02u, 4u,
                         std::uint32_t {
                             kOtherUser
                         }},
              std::tuple{0x04u, 4u, kNone}, std::tuple{0x10u, 4u, kNone}, std::tuple {
                  0x20u,
                  4u,
                  kNone
              }}) {
            put(tag, 2);
            put(permissions, 2);
            put(id, 4);
        }
        ASSERT_EQ(setxattr(home.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
            << std::strerror(errno);
    }
#else
    void layTheLink(const fs::path&) {}
#endif

    // The file (unless a first start failed) and its other name; nothing else.
    std::vector<std::string> expectedListing(const SavePath& path) const {
        if (!fs::exists(configFile)) {
            return {};
        }
        if (path.throughLink) {
            return {"qorConfig.json", "real.json"};
        }
        return path.hardLinked ? std::vector<std::string>{"other.json", "qorConfig.json"}
                               : std::vector<std::string>{"qorConfig.json"};
    }

    // What the file may hold afterwards: nothing or the template's bytes on the first start.
    bool holdsOld(const SavePath& path) const {
        if (path.oldPantry == nullptr) {
            return !fs::exists(configFile);
        }
        return readFile(configFile) == onlyPantry(path.oldPantry);
    }
    bool holdsNew(const SavePath& path) const {
        if (!fs::exists(configFile)) {
            return false;
        }
        return readFile(configFile) ==
               (path.oldPantry == nullptr ? kTemplate : onlyPantry(path.newPantry));
    }

    // A save that failed with the system's words for `failure` and left the file as it was, or
    // (failure 0) one that went through.
    void expectOutcome(const SavePath& path, const std::string& text, sys::Error failure) const {
        if (failure != 0) {
            EXPECT_EQ(text, prefixOf(path) + sys::describe(failure, configFile.string()) + ": '" +
                                configFile.string() + "'");
            EXPECT_TRUE(holdsOld(path));
        } else {
            EXPECT_EQ(text, "");
            EXPECT_TRUE(holdsNew(path));
        }
    }

    // A save's failure on a file that has gone.
    std::string missingText() const {
#ifdef _WIN32
        const sys::Error gone = ERROR_FILE_NOT_FOUND;
#else
        const sys::Error gone = ENOENT;
#endif
        return "runException " + sys::describe(gone, configFile.string()) + ": '" +
               configFile.string() + "'";
    }

    // Whether another program could take the file's lock now.
    bool lockFree() const {
        sys::Handle file = sys::kNoHandle;
        if (!fs::exists(configFile) ||
            sys::calls.open(configFile.string(), sys::Access::ReadWrite, file) != 0) {
            return true;
        }
        bool taken = false;
        sys::calls.tryLock(file, taken);
        sys::calls.close(file);
        return taken;
    }

    // The calls that one save on `path` makes, by name.
    std::vector<std::string> callsOf(const SavePath& path) {
        lay(path);
        const Seamed seamed;
        run(path, location);
        EXPECT_TRUE(holdsNew(path));
        return seam.names;
    }
};

// ---- A save stopped at its N-th call: the same program started again, told by its
// environment which save to make and where to stop.

const char* const kStopVariables[] = {"VORANIX_STOP_PATH", "VORANIX_STOP_AT", "VORANIX_STOP_HOME",
                                      "VORANIX_STOP_PROGRAM"};

// In the started copy: makes the save, and ends at the call (status 0) or after the save (3).
const bool kStopped = [] {
    const char* values[std::size(kStopVariables)];
    for (std::size_t i = 0; i < std::size(kStopVariables); ++i) {
        values[i] = std::getenv(kStopVariables[i]);
        if (values[i] == nullptr) {
            return false;
        }
    }
    const Location location{kOsName, values[2], values[3]};
    const Seamed seamed;
    seam.at = std::atoi(values[1]);
    seam.action = Seam::Action::Stop;
    try {
        run(kPaths[std::atoi(values[0])], location);
    } catch (...) {
    }
    std::_Exit(3);
}();

void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

// Runs the save of kPaths[path] in a copy of this program that stops at call `at`; its status.
int stoppedSave(std::size_t path, int at, const Location& location) {
    const std::string values[] = {std::to_string(path), std::to_string(at), location.homePath,
                                  location.programFolder};
    for (std::size_t i = 0; i < std::size(kStopVariables); ++i) {
        setVariable(kStopVariables[i], values[i]);
    }
    int status = -1;
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A start that fails runs no save at all: it is tried again, and said.
    bool started = false;
    for (int tries = 0; !started && tries < 3; ++tries) {
        started = CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process) != 0;
        if (!started) {
            std::fprintf(stderr, "could not start the copy: error %lu\n", GetLastError());
        }
    }
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    const pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "config_file_test", static_cast<char*>(nullptr));
        _exit(127);
    }
    int waited = 0;
    if (child > 0 && waitpid(child, &waited, 0) == child && WIFEXITED(waited)) {
        status = WEXITSTATUS(waited);
    }
#endif
    for (const char* name : kStopVariables) {
        setVariable(name, "");
    }
    return status;
}

// The entries that no save calls on this system, and why.
bool neverCalledHere(std::string_view entry) {
#ifdef _WIN32
    // The system tells an open file's real path (no links followed part by part, no user to
    // compare), a new file takes its folder's security, there are no extended attributes, no
    // nameless files, and the old file has no kept attribute that the new one lacks.
    for (const std::string_view never :
         {"statusOfLink", "readLink", "processUser", "setOwner", "readAttribute", "writeAttribute",
          "removeAttribute", "nameTemporary", "writeFlags"}) {
        if (entry == never) {
            return true;
        }
    }
    return false;
#else
    // Only a privileged process may give its new file to the folder's owner.
    return entry == "setOwner" && geteuid() != 0;
#endif
}

void expectEveryEntryAmong(const std::set<std::string>& failed) {
    for (const char* entry : sys::kEntryNames) {
        EXPECT_TRUE(failed.contains(entry) || neverCalledHere(entry))
            << entry << ": no save calls it, so it is never failed";
    }
}

// A call failed: the failure is reported as the system words it (or, for an interruption,
// the call is made again and the save goes through), and the file is whole. Every entry of the
// table is failed so, on some path.
TEST_F(SaveFaultTest, EveryCallFailedInTurn) {
    std::set<std::string> failed;
    for (const SavePath& path : kPaths) {
        const std::vector<std::string> calls = callsOf(path);
        failed.insert(calls.begin(), calls.end());
        std::string names;
        for (const std::string& name : calls) {
            names += " " + name;
        }
        std::printf("[ faults   ] %s: %zu calls:%s\n", path.name, calls.size(), names.c_str());
        for (const Failure& failure : failures()) {
            for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
                SCOPED_TRACE(std::string(path.name) + ", " + failure.name + " at call " +
                             std::to_string(n) + " (" + calls[n - 1] + ")");
                lay(path);
                std::string text;
                {
                    const Seamed seamed;
                    seam.at = n;
                    seam.error = failure.error;
                    text = outcomeOf(path, location);
                }
                if (!text.empty()) {
                    // The first start reads the template too: a failure there names it.
                    const std::string reason =
                        prefixOf(path) + sys::describe(failure.error, configFile.string());
                    const bool named = text == reason + ": '" + configFile.string() + "'" ||
                                       (path.oldPantry == nullptr &&
                                        text == reason + ": '" + templateFile.string() + "'");
                    // Where the system says that something it cannot reach is at the path
                    // (Windows: access denied), the first start reads it and reports what it
                    // finds there: nothing. The probe is its first look at the path.
                    const auto& there = sys::codes.stillThere;
                    const bool probedThere =
                        path.oldPantry == nullptr && calls[n - 1] == "statusAt" &&
                        std::find(calls.begin(), calls.begin() + n, "statusAt") ==
                            calls.begin() + n - 1 &&
                        std::find(there.begin(), there.end(), failure.error) != there.end();
                    EXPECT_TRUE(named || probedThere) << text;
                    // A failed save leaves the old file, but for a close after the new bytes
                    // were synced in their place, which can only report.
                    const bool closeAfterSync =
                        calls[n - 1] == "close" &&
                        std::find(calls.begin() + n, calls.end(), "sync") == calls.end();
                    EXPECT_TRUE(holdsOld(path) || (closeAfterSync && holdsNew(path)));
                } else {
                    EXPECT_TRUE(holdsNew(path));
                }
                if (sys::codes.interrupted != 0 && failure.error == sys::codes.interrupted) {
                    EXPECT_EQ(text, "");
                }
                EXPECT_EQ(listing(home), expectedListing(path));
                EXPECT_TRUE(lockFree());
            }
        }
    }
    expectEveryEntryAmong(failed);
}

// A failure of the system's tells its code, the step that failed (the table's entry, or the
// following of the path's links) and the path, beside the text.
TEST_F(SaveFaultTest, ASystemFailureTellsItsCodeStepAndPath) {
    const std::string path = configFile.string();
    struct Case {
        const char* entry;  // failed at its first call
        const char* step;
        bool reading;  // readWhole, else createNew
    };
    const Case cases[] = {
        {"open", "open", true},
        {"status", "status", true},
        {"readAt", "readAt", true},
        {"finalPath", "open", true},
        {"finalPath", "resolve", false},
        {"writeAt", "writeAt", false},
        {"openFolder", "openFolder", false},
    };
    const sys::Error refusal = failures()[2].error;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.reading ? ", reading" : ", creating"));
        lay(kPaths[c.reading ? 0 : 4]);
        const Seamed seamed;
        seam.firstOf = c.entry;
        seam.error = refusal;
        try {
            if (c.reading) {
                safe_file::readWhole(path);
            } else {
                safe_file::createNew(path, "new");
            }
            ADD_FAILURE() << "no failure";
        } catch (const safe_file::SystemFailure& failure) {
            EXPECT_EQ(failure.code(), refusal);
            EXPECT_EQ(failure.step(), c.step);
            EXPECT_EQ(failure.path(), path);
            EXPECT_EQ(std::string(failure.what()),
                      sys::describe(refusal, path) + ": '" + path + "'");
        }
    }
}

// One temporary name pending at a time: a second one, or a name forgotten that is not the
// pending one, is a fault of the caller's, refused before it reaches the system.
TEST_F(SaveFaultTest, OneTemporaryNamePendingAtATime) {
    lay(kPaths[0]);
    safe_file::File folder = safe_file::openFolder(home.string(), home.string());
    const std::string first = (home / "first.tmp").string(),
                      second = (home / "second.tmp").string();
    safe_file::File one, two;
    ASSERT_EQ(safe_file::createTemporary(folder, first, 0600, one), 0);
    EXPECT_THROW(safe_file::createTemporary(folder, second, 0600, two), std::logic_error);
    EXPECT_FALSE(two.valid());
    EXPECT_THROW(safe_file::forgetTemporary(folder, second), std::logic_error);
    EXPECT_THROW(safe_file::removeTemporary(folder, second), std::logic_error);
    // Windows removes the file with its last handle, before the removal.
    one.close();
    safe_file::removeTemporary(folder, first);
    EXPECT_EQ(listing(home), expectedListing(kPaths[0]));
    // None pending now: the next one may come.
    ASSERT_EQ(safe_file::createTemporary(folder, second, 0600, two), 0);
    two.close();
    safe_file::removeTemporary(folder, second);
    EXPECT_EQ(listing(home), expectedListing(kPaths[0]));
}

// The ending signals' state is saved once at a time: a second deferral would save the first's
// handlers as the ones to put back, and the signals would never end the process again.
TEST_F(SaveFaultTest, TheEndingSignalsStateIsSavedOnce) {
    for (int round = 0; round < 2; ++round) {
        const safe_file::EndingSignalsDeferred deferred;
        EXPECT_THROW({ const safe_file::EndingSignalsDeferred again; }, std::logic_error);
        const safe_file::EndingSignalsBlocked blocked;
        EXPECT_THROW({ const safe_file::EndingSignalsBlocked again; }, std::logic_error);
    }
}

// A nameless new file refused: the errors that mean "none here" bring a named temporary
// instead, those that mean "no new file in this folder" or "no space" an in-place rewrite, any
// other the failure; each time the save sorts the real error.
TEST_F(SaveFaultTest, ARefusedNamelessFileIsSortedByItsError) {
    enum class Then { Named, InPlace, Fails };
    struct Case {
        sys::Error error;
        Then then;
    };
    const std::vector<Case> cases = {
#ifdef _WIN32
        {ERROR_NOT_SUPPORTED, Then::Named},
        {ERROR_ACCESS_DENIED, Then::InPlace},
        {ERROR_DISK_FULL, Then::InPlace},
        {ERROR_IO_DEVICE, Then::Fails},
#else
        // A kernel or file system without them, or a folder that is none.
        {EOPNOTSUPP, Then::Named}, {EISDIR, Then::Named},
        {EINVAL, Then::Named},     {ENOENT, Then::Named},
        {EACCES, Then::InPlace},   {EPERM, Then::InPlace},
        {EROFS, Then::InPlace},    {ENAMETOOLONG, Then::InPlace},
        {ENOSPC, Then::InPlace},   {EDQUOT, Then::InPlace},
        {EIO, Then::Fails},        {EMFILE, Then::Fails},
#endif
    };
    static sys::Error refusal = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(sys::describe(c.error, configFile.string()));
        const SavePath& path = kPaths[0];
        lay(path);
        std::string text;
        std::vector<std::string> calls;
        {
            const Seamed seamed;
            refusal = c.error;
            sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) { return refusal; };
            text = outcomeOf(path, location);
            calls = seam.names;
        }
        const auto made = [&calls](const char* name) {
            return std::find(calls.begin(), calls.end(), name) != calls.end();
        };
        expectOutcome(path, text, c.then == Then::Fails ? c.error : 0);
        if (c.then != Then::Fails) {
            // A named temporary, or in place the journal.
            EXPECT_TRUE(made("createTemporary"));
            EXPECT_EQ(made("replace"), c.then == Then::Named);
        }
        EXPECT_EQ(listing(home), expectedListing(path));
    }
}

// The process ended at a call, then started again: the file is the old or the new one, whole,
// after the start's recovery (an in-place rewrite's journal put back and gone), and the next
// save leaves nothing beside it. Stopped right after the claim of space, before the first
// in-place write, the file is the old one byte for byte even before the start (on POSIX). Until the
// start, only the new file under its temporary name is left beside it, between its naming and its
// publication, where no clean-up can run.
TEST_F(SaveFaultTest, EveryCallStoppedAtInTurn) {
    const auto quiet = [](const std::string&) {};
    for (std::size_t p = 0; p < std::size(kPaths); ++p) {
        const SavePath& path = kPaths[p];
        const std::vector<std::string> calls = callsOf(path);
        const auto firstOf = [&calls](std::initializer_list<const char*> names) {
            const auto found = std::find_first_of(
                calls.begin(), calls.end(), names.begin(), names.end(),
                [](const std::string& call, const char* name) { return call == name; });
            return static_cast<int>(found - calls.begin()) + 1;
        };
        const int named = firstOf({"nameTemporary", "keepTemporary"});
        const int published = firstOf({"replace", "publishNew"});
        for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
            SCOPED_TRACE(std::string(path.name) + ", stopped at call " + std::to_string(n) + " (" +
                         calls[n - 1] + ")");
            lay(path);
            ASSERT_EQ(stoppedSave(p, n, location), 0);
#ifndef _WIN32
            // Windows claims the space by setting the length: there the start puts it right.
            if (n > 1 && calls[n - 2] == "claimSpace") {
                EXPECT_TRUE(holdsOld(path));
            }
#endif
            std::vector<std::string> names = listing(home);
            std::erase_if(names,
                          [](const std::string& name) { return name.ends_with(".journal"); });
            if (n > named && n <= published) {
                std::erase_if(names, [](const std::string& name) {
                    return (name.starts_with(".qorConfig.json.") ||
                            name.starts_with(".real.json.")) &&
                           name.ends_with(".tmp");
                });
            }
            EXPECT_EQ(names, expectedListing(path));
            EXPECT_TRUE(lockFree());
            // The next start, a while later.
            ageTemporaries(home);
            EXPECT_NO_THROW(config_file::init(location, quiet));
            EXPECT_TRUE(holdsOld(path) || holdsNew(path));
            if (path.oldPantry != nullptr) {
                EXPECT_NO_THROW(config_file::save(location, "after", quiet));
                EXPECT_EQ(listing(home), expectedListing(path));
            }
        }
    }
}

// What another program does to the file under a save: the file goes, or another takes its place
// (holding "their" member).
struct Change {
    const char* name;
    void (*act)(const fs::path& file);
    bool replaced;  // else the file is gone
};
const Change kChanges[] = {
    {"deleted", [](const fs::path& file) { fs::remove(file); }, false},
    {"renamed", [](const fs::path& file) { fs::rename(file, file.parent_path() / "moved.json"); },
     false},
    {"replaced by a rename",
     [](const fs::path& file) {
         writeFile(file.parent_path() / "theirs.tmp",
                   "{\"option\": {\"pantry\": \"theirs\"}, \"their\": 1}");
         fs::rename(file.parent_path() / "theirs.tmp", file);
     },
     true},
};

// Another program acts on the file after the save read it, before each call in turn up to the
// last look at the path before publishing: the save never reports the old file saved. It starts
// again from the read where the file was replaced, and fails as on a missing file where it went.
TEST_F(SaveFaultTest, AFileChangedUnderTheSaveIsReadAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine keeps the name of a file that the save holds open until it is closed, "
                    "and refuses a rename over it: the change cannot be made here";
#endif
    const std::string missing = missingText();
    for (const SavePath* path : {&kPaths[0], &kPaths[1], &kPaths[2]}) {
        const std::vector<std::string> calls = callsOf(*path);
        // From the end of the read to the last look at the path before the file changes.
        const auto read = std::find(calls.begin(), calls.end(), "readAt");
        const auto first =
            std::find_if_not(read, calls.end(), [](const std::string& c) { return c == "readAt"; });
        const auto publish = path->hardLinked
                                 ? std::find_if(first, calls.end(),
                                                [](const std::string& c) {
                                                    return c == "claimSpace" || c == "writeAt";
                                                })
                                 : std::find(first, calls.end(), "replace");
        const auto last = std::find(std::make_reverse_iterator(publish),
                                    std::make_reverse_iterator(first), "statusAt");
        ASSERT_NE(last.base(), first) << "no look at the path before publishing";
        const int from = static_cast<int>(first - calls.begin()) + 1;
        const int to = static_cast<int>(last.base() - calls.begin());
        for (const Change& change : kChanges) {
            for (int n = from; n <= to; ++n) {
                SCOPED_TRACE(std::string(path->name) + ", " + change.name + " before call " +
                             std::to_string(n) + " (" + calls[n - 1] + ")");
                lay(*path);
                std::string text;
                {
                    const Seamed seamed;
                    seam.before = [&](int call) {
                        if (call == n) {
                            change.act(configFile);
                        }
                    };
                    text = outcomeOf(*path, location);
                }
                if (!change.replaced) {
                    EXPECT_EQ(text, missing);
                    EXPECT_FALSE(fs::exists(configFile));
                } else {
                    EXPECT_EQ(text, "");
                    const std::string now = readFile(configFile);
                    EXPECT_NE(now.find("\"their\": 1"), std::string::npos) << now;
                    EXPECT_NE(now.find(path->newPantry), std::string::npos) << now;
                }
            }
        }
    }
}

// The index of the call before which a change comes, for the step at `at`: before the call that
// precedes it (the last look at the path), the ending signals' blocking and deferring not
// counted; the calls' size for none.
std::size_t lastLookBefore(const std::vector<std::string>& calls, std::size_t at) {
    if (at == 0 || at == calls.size()) {
        return calls.size();
    }
    --at;
    while (at > 0 && (calls[at] == "blockEndings" || calls[at] == "deferEndings")) {
        --at;
    }
    return at;
}

// Another program acts on the file at the last moment before each step that commits the save to
// what it read: just after the read, before the read itself (after the lock), before the new file
// is named, before its rename, before the first byte is overwritten in place. The save must look
// at the path there: it then makes and writes nothing more for the file it read, and starts again
// from the read, or fails as on a missing file. Each moment is found by the step, in a run of the
// same save, so that a look taken away moves the change before the step that it left bare.
TEST_F(SaveFaultTest, AChangeJustBeforeEachStepIsSeen) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine keeps the name of a file that the save holds open until it is closed, "
                    "and refuses a rename over it: the change cannot be made here";
#endif
    using Calls = std::vector<std::string>;
    const auto first = [](const Calls& calls, const std::vector<std::string>& names,
                          std::size_t from = 0) {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (std::find(names.begin(), names.end(), calls[i]) != names.end()) {
                return i;
            }
        }
        return calls.size();
    };
    struct Moment {
        const char* name;
        // The index of the call before which the change comes; the calls' size if none.
        std::function<std::size_t(const Calls&)> at;
        bool inPlace;  // for the paths rewritten in place, else for the new file's
    };
    const auto before = [&first](const std::vector<std::string>& step) {
        return [&first, step](const Calls& calls) {
            return lastLookBefore(calls, first(calls, step));
        };
    };
    const auto afterTheRead = [&first](const Calls& calls) {
        const std::size_t read = first(calls, {"readAt"});
        std::size_t at = read;
        while (at < calls.size() && calls[at] == "readAt") {
            ++at;
        }
        return read == calls.size() ? calls.size() : at;
    };
    // The file's own first write comes after its journal's, which the folder's sync ends.
    const auto beforeTheFirstWriteInPlace = [&first](const Calls& calls) {
        const std::size_t journaled = first(calls, {"syncFolder"}, first(calls, {"writeAt"}));
        return lastLookBefore(calls, first(calls, {"claimSpace", "writeAt"}, journaled));
    };
    const std::vector<Moment> moments = {
        {"before the read", before({"readAt"}), false},
        {"just after the read", afterTheRead, false},
        {"before the naming", before({"nameTemporary"}), false},
        {"before the rename", before({"replace"}), false},
        {"before the read", before({"readAt"}), true},
        {"just after the read", afterTheRead, true},
        {"before the first write in place", beforeTheFirstWriteInPlace, true},
    };
    // What a save that has seen the change no longer does before it reads again.
    const auto commits = [](const std::string& call) {
        for (const char* name :
             {"readAt", "createNameless", "createTemporary", "nameTemporary", "changeOwner",
              "removeAttribute", "writeAttribute", "writeFlags", "setMode", "writeAt", "claimSpace",
              "setLength", "publishNew", "replace"}) {
            if (call == name) {
                return true;
            }
        }
        return false;
    };
    const std::string missing = missingText();
    for (const SavePath* path : {&kPaths[0], &kPaths[1], &kPaths[2], &kPaths[3]}) {
        const Calls calls = callsOf(*path);
        for (const Moment& moment : moments) {
            if (moment.inPlace != path->hardLinked) {
                continue;
            }
            const std::size_t at = moment.at(calls);
            ASSERT_LT(at, calls.size()) << path->name << ": no moment " << moment.name;
            for (const Change& change : kChanges) {
                SCOPED_TRACE(std::string(path->name) + ", " + change.name + " " + moment.name +
                             " (before call " + std::to_string(at + 1) + ", " + calls[at] + ")");
                lay(*path);
                std::string text;
                Calls made;
                {
                    const Seamed seamed;
                    seam.before = [&](int call) {
                        if (call == static_cast<int>(at) + 1) {
                            change.act(configFile);
                        }
                    };
                    text = outcomeOf(*path, location);
                    made = seam.names;
                }
                const std::size_t reopened = first(made, {"open"}, at);
                for (std::size_t i = at; i < reopened; ++i) {
                    EXPECT_FALSE(commits(made[i])) << "call " << i + 1 << ", " << made[i];
                }
                if (change.replaced) {
                    EXPECT_EQ(text, "");
                    const std::string now = readFile(configFile);
                    EXPECT_NE(now.find("\"their\": 1"), std::string::npos) << now;
                    EXPECT_NE(now.find(path->newPantry), std::string::npos) << now;
                } else {
                    EXPECT_EQ(text, missing);
                    EXPECT_FALSE(fs::exists(configFile));
                }
            }
        }
    }
}

// The new file taken from its name just before the rename (by another program's clean-up, or by a
// save that holds the lock of a file that the path no longer leads to): the rename fails, the
// folder changed under the save, which starts again from the read and saves, leaving nothing beside
// the file. Once each time, or every time, when the save gives up as on a file that keeps being
// replaced.
TEST_F(SaveFaultTest, ANewFileTakenBeforeTheRenameIsAChange) {
    const SavePath& path = kPaths[0];
    for (const bool everyTime : {false, true}) {
        SCOPED_TRACE(everyTime ? "every time" : "once");
        lay(path);
        std::string text;
        int taken = 0;
        {
            const Seamed seamed;
            seam.before = [&](int) {
                if (seam.names.back() != "replace" || (taken > 0 && !everyTime)) {
                    return;
                }
                for (const std::string& name : listing(home)) {
                    if (name.ends_with(".tmp")) {
                        fs::remove(home / name);
                        ++taken;
                    }
                }
            };
            text = outcomeOf(path, location);
        }
        EXPECT_GE(taken, 1);
        if (everyTime) {
            EXPECT_EQ(text,
                      "runException The file keeps being replaced: '" + configFile.string() + "'");
            EXPECT_TRUE(holdsOld(path));
        } else {
            EXPECT_EQ(text, "");
            EXPECT_TRUE(holdsNew(path));
        }
        EXPECT_EQ(listing(home), expectedListing(path));
    }
}

// Another program writes the file in place without taking the lock (the same file, other bytes,
// of the same size or longer), before each call from the end of the read up to the last look at
// the path before the first byte is overwritten in place. The save must see it: it starts again
// from the read, and their change survives beside the new pantry.
TEST_F(SaveFaultTest, AWriteInPlaceByAnotherProgramIsSeenBeforeTheRewrite) {
#ifdef _WIN32
    GTEST_SKIP() << "the other program would need a handle that shares writing with the save's";
#endif
    for (const SavePath* path : {&kPaths[1], &kPaths[2], &kPaths[3]}) {
        const std::vector<std::string> calls = callsOf(*path);
        const auto read = std::find(calls.begin(), calls.end(), "readAt");
        const auto first =
            std::find_if_not(read, calls.end(), [](const std::string& c) { return c == "readAt"; });
        // Through the last call before the look at the path (status, statusAt, statusIn) that
        // precedes the first write in place, after the journal: the path's look must come last.
        const auto journaled =
            std::find(std::find(first, calls.end(), "writeAt"), calls.end(), "syncFolder");
        const auto write = std::find_if(journaled, calls.end(), [](const std::string& c) {
            return c == "claimSpace" || c == "writeAt";
        });
        const auto pathLook = std::find(std::make_reverse_iterator(write),
                                        std::make_reverse_iterator(journaled), "statusAt");
        ASSERT_NE(pathLook.base(), journaled) << path->name << ": no look at the path";
        const auto look = pathLook.base() - 3;
        const int from = static_cast<int>(first - calls.begin()) + 1;
        const int to = static_cast<int>(look - calls.begin()) + 1;
        const std::string old = onlyPantry(path->oldPantry);
        const std::string change = "{\"option\": {\"pantry\": \"\"}, \"their\": 1}";
        ASSERT_LT(change.size(), old.size());
        for (const auto& [name, size] :
             {std::pair{"same size", old.size()}, {"longer", old.size() + 8}}) {
            std::string theirs = change;
            theirs.resize(size, ' ');
            for (int n = from; n <= to; ++n) {
                SCOPED_TRACE(std::string(path->name) + ", " + name + " before call " +
                             std::to_string(n) + " (" + calls[n - 1] + ")");
                lay(*path);
                std::string text;
                int reads = 0;
                {
                    const Seamed seamed;
                    seam.before = [&](int call) {
                        if (call == n) {
                            writeFile(configFile, theirs);
                        }
                        reads += seam.names.back() == "readAt" && call > n ? 1 : 0;
                    };
                    text = outcomeOf(*path, location);
                }
                EXPECT_EQ(text, "");
                EXPECT_GT(reads, 0) << "not read again";
                const std::string now = readFile(configFile);
                EXPECT_NE(now.find(path->newPantry), std::string::npos) << now;
                EXPECT_NE(now.find("\"their\": 1"), std::string::npos) << now;
                EXPECT_EQ(listing(home), expectedListing(*path));
            }
        }
    }
}

// A file replaced again and again: after every read, where the save starts again a few times; or
// each time the save has opened it, before the lock, where it never reads a file that is no
// longer at the path and looks again until its wait for the lock is over. Either way the save
// gives up rather than go on for ever.
TEST_F(SaveFaultTest, AFileThatKeepsBeingReplacedFails) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine keeps the name of a file that the save holds open until it is closed, "
                    "and refuses a rename over it: the change cannot be made here";
#endif
    struct Case {
        const char* name;
        const char* before;  // the call before which the file is replaced
        bool reads;
    };
    const Case cases[] = {
        {"after every read", "createNameless", true},
        {"at every lock", "tryLock", false},
    };
    const SavePath& path = kPaths[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay(path);
        std::string text;
        int replaced = 0;
        bool read = false;
        {
            const Seamed seamed;
            seam.before = [&](int) {
                if (seam.names.back() == c.before) {
                    writeFile(home / "theirs.tmp",
                              onlyPantry("theirs " + std::to_string(++replaced)));
                    fs::rename(home / "theirs.tmp", configFile);
                }
                read = read || seam.names.back() == "readAt";
            };
            text = outcomeOf(path, location);
        }
        EXPECT_EQ(text,
                  "runException The file keeps being replaced: '" + configFile.string() + "'");
        EXPECT_EQ(read, c.reads);
        EXPECT_GT(replaced, 1);
        EXPECT_EQ(readFile(configFile), onlyPantry("theirs " + std::to_string(replaced)));
    }
}

// A disk with no room for a second copy: the new file is made but its bytes find no space, nor
// does a longer content in place. A content no longer than the old one is then written in place;
// a longer one fails as the system words it, the file untouched.
TEST_F(SaveFaultTest, AFullDiskRewritesInPlace) {
#ifdef _WIN32
    const sys::Error full = ERROR_DISK_FULL;
#else
    const sys::Error full = ENOSPC;
#endif
    const SavePath paths[] = {
        {"same length", "aaaa", "bbbb", false},
        {"shorter", "aaaaaaaaaaaa", "bb", false},
        {"longer", "aaaa", "bbbbbbbbbbbb", false},
    };
    static sys::Handle made = sys::kNoHandle;
    static sys::Error fullError = 0;
    static decltype(sys::calls.createNameless) create = nullptr;
    static decltype(sys::calls.createTemporary) createNamed = nullptr;
    static decltype(sys::calls.writeAt) write = nullptr;
    fullError = full;
    for (const SavePath& path : paths) {
        SCOPED_TRACE(path.name);
        lay(path);
        const auto before = fs::status(configFile);
        const std::uintmax_t links = fs::hard_link_count(configFile);
        std::string text;
        {
            const Seamed seamed;
            made = sys::kNoHandle;
            create = sys::calls.createNameless;
            createNamed = sys::calls.createTemporary;
            write = sys::calls.writeAt;
            sys::calls.createNameless = [](sys::Handle folder, unsigned mode, sys::Handle& file) {
                const sys::Error error = create(folder, mode, file);
                made = file;
                return error;
            };
            sys::calls.createTemporary = [](sys::Handle folder, const std::string& name,
                                            unsigned mode, sys::Handle& file) {
                const sys::Error error = createNamed(folder, name, mode, file);
                made = file;
                return error;
            };
            sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size,
                                    std::uint64_t at, std::size_t& done) {
                return file == made ? fullError : write(file, bytes, size, at, done);
            };
            sys::calls.claimSpace = [](sys::Handle, std::uint64_t, std::uint64_t) {
                return fullError;
            };
            text = outcomeOf(path, location);
        }
        const bool longer =
            std::string_view(path.newPantry).size() > std::string_view(path.oldPantry).size();
        expectOutcome(path, text, longer ? full : 0);
        EXPECT_EQ(fs::hard_link_count(configFile), links);
        EXPECT_EQ(fs::status(configFile).permissions(), before.permissions());
        EXPECT_EQ(listing(home), expectedListing(path));
    }
}

// Another program puts its own file in place under a save after init, once the save has found the
// file as init read it: the save starts again, finds their file, reads it and keeps their member.
TEST_F(SaveFaultTest, AFileReplacedUnderASaveAfterInitIsReadAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine keeps the name of a file that the save holds open until it is closed, "
                    "and refuses a rename over it: the change cannot be made here";
#endif
    const Change& replaced = kChanges[2];
    for (const SavePath* path : {&kPaths[0], &kPaths[3]}) {
        SCOPED_TRACE(path->name);
        lay(*path);
        ASSERT_EQ(init(), path->oldPantry);
        bool read = false, changed = false;
        {
            const Seamed seamed;
            // The first look at the path after the comparison: the replace's.
            seam.before = [&](int) {
                const std::string& call = seam.names.back();
                if (read && !changed && call == "statusAt") {
                    replaced.act(configFile);
                    changed = true;
                }
                read = read || call == "readAt";
            };
            save(path->newPantry);
        }
        EXPECT_TRUE(changed);
        const std::string now = readFile(configFile);
        EXPECT_NE(now.find("\"their\": 1"), std::string::npos) << now;
        EXPECT_NE(now.find(path->newPantry), std::string::npos) << now;
    }
    EXPECT_TRUE(spy.texts.empty());
}

// A save in place after init fails after all but the last byte is overwritten: on the file init
// read, and on one that another program changed since, keeping its size. The file holds again
// what it held when the save opened it, every byte, and no journal stays.
TEST_F(SaveFaultTest, AFailedRewriteInPlaceAfterInitPutsBackTheFileAsOpened) {
    const sys::Error ioError = failures().front().error;
    static decltype(sys::calls.writeAt) write = nullptr;
    static sys::Error cutError = 0;
    static int step = 0;  // 1 once the rewrite's first write went out short; 2 once it failed
    cutError = ioError;
    const std::string read = onlyPantry("aaaa");
    for (const auto& [name, onDisk] :
         {std::pair{"the file init read", read}, {"changed since", onlyPantry("cccc")}}) {
        SCOPED_TRACE(name);
        lay(kPaths[3]);
        ASSERT_EQ(init(), "aaaa");
        writeFile(configFile, onDisk);
        std::string text;
        {
            const Seamed seamed;
            step = 0;
            write = sys::calls.writeAt;
            // The journal's pieces start otherwise, or lie further on.
            sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size,
                                    std::uint64_t at, std::size_t& done) {
                if (step == 0 && at == 0 && size > 1 && bytes[0] == '{') {
                    step = 1;
                    return write(file, bytes, size - 1, at, done);
                }
                if (step == 1) {
                    step = 2;
                    return cutError;
                }
                return write(file, bytes, size, at, done);
            };
            text = failureOf([this] { save("bbbb"); });
        }
        EXPECT_EQ(step, 2) << "the rewrite in place was not cut";
        EXPECT_EQ(text, "runException " + sys::describe(ioError, configFile.string()) + ": '" +
                            configFile.string() + "'");
        EXPECT_EQ(readFile(configFile), onDisk);
        EXPECT_EQ(listing(home), expectedListing(kPaths[3]));
    }
    spy.texts.clear();
}

#ifndef _WIN32
// A file system that cannot set a mode (FAT through FUSE): the new file serves where it has the
// old one's mode all the same; otherwise the file is rewritten in place and keeps its own. Any
// other failure is reported.
TEST_F(SaveFaultTest, AModeThatCannotBeSet) {
    enum class Then { NewFile, InPlace, Fails };
    struct Case {
        fs::perms old;
        sys::Error error;
        Then then;
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;  // as the new file is made
    const Case cases[] = {
        {rw, ENOSYS, Then::NewFile},
        {rw, EOPNOTSUPP, Then::NewFile},
        {rw | fs::perms::group_read, ENOSYS, Then::InPlace},
        {rw | fs::perms::group_read, ENOTSUP, Then::InPlace},
        {rw, EIO, Then::Fails},
    };
    static sys::Error refusal = 0;
    const SavePath& path = kPaths[0];
    for (const Case& c : cases) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(c.old));
        SCOPED_TRACE(sys::describe(c.error, "") + ", mode " + mode);
        lay(path);
        fs::permissions(configFile, c.old);
        struct stat before {};
        ASSERT_EQ(stat(configFile.c_str(), &before), 0);
        std::string text;
        {
            const Seamed seamed;
            refusal = c.error;
            sys::calls.setMode = [](sys::Handle, unsigned) { return refusal; };
            text = outcomeOf(path, location);
        }
        struct stat after {};
        ASSERT_EQ(stat(configFile.c_str(), &after), 0);
        EXPECT_EQ(fs::status(configFile).permissions(), c.old);
        EXPECT_EQ(after.st_ino == before.st_ino, c.then != Then::NewFile);
        expectOutcome(path, text, c.then == Then::Fails ? c.error : 0);
        EXPECT_EQ(listing(home), expectedListing(path));
    }
}

// The user's folder swapped for the user's link to a folder of root's, before each call of a
// save by root in turn, once or back and forth at every call from then on: the save works on in
// the folder it checked, or fails; root's folder and its file are never touched.
TEST_F(SaveFaultTest, AFolderSwappedUnderASaveChangesNothingOutsideIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a swap matters where the superuser saves into another user's folder";
    }
    constexpr uid_t user = 65534;
    const fs::path guarded = root / "guarded", users = root / "users";
    const fs::path moved = users / "home.moved";
    fs::create_directories(guarded);
    const std::string guardedBytes = onlyPantry("root's");
    writeFile(guarded / "qorConfig.json", guardedBytes);
    ASSERT_EQ(chmod((guarded / "qorConfig.json").c_str(), 0644), 0);
    home = users / "home";
    configFile = config_file::configPath(kOsName, home.string());
    location.homePath = home.string();
    fs::create_directories(users);
    ASSERT_EQ(chown(users.c_str(), user, user), 0);

    const auto swapped = [this] { return fs::is_symlink(home); };
    const auto swap = [&] {
        if (swapped()) {
            fs::remove(home);
            fs::rename(moved, home);
        } else {
            fs::rename(home, moved);
            fs::create_directory_symlink(guarded, home);
            ASSERT_EQ(lchown(home.c_str(), user, user), 0);
        }
    };
    const auto layAsTheUsers = [&](const SavePath& path) {
        lay(path);
        ASSERT_EQ(chown(home.c_str(), user, user), 0);
        if (fs::exists(configFile)) {
            ASSERT_EQ(chown(configFile.c_str(), user, user), 0);
        }
    };
    for (const SavePath& path : std::span(kPaths, kCommonPaths)) {
        layAsTheUsers(path);
        const int calls = static_cast<int>(callsOf(path).size());
        for (const bool backAndForth : {false, true}) {
            for (int n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(path.name) + ", swapped before call " + std::to_string(n) +
                             (backAndForth ? " and back and forth from then on" : ""));
                layAsTheUsers(path);
                {
                    const Seamed seamed;
                    seam.before = [&](int call) {
                        if (call == n || (backAndForth && call > n)) {
                            swap();
                        }
                    };
                    try {
                        run(path, location);
                    } catch (const config_file::Failure&) {
                    }
                }
                if (swapped()) {
                    swap();
                }
                EXPECT_EQ(readFile(guarded / "qorConfig.json"), guardedBytes);
                struct stat status {};
                ASSERT_EQ(stat((guarded / "qorConfig.json").c_str(), &status), 0);
                EXPECT_EQ(status.st_uid, 0u);
                EXPECT_EQ(status.st_mode & 07777, 0644u);
                EXPECT_EQ(listing(guarded), std::vector<std::string>{"qorConfig.json"});
                EXPECT_TRUE(holdsOld(path) || holdsNew(path));
                EXPECT_EQ(listing(home), expectedListing(path));
            }
        }
    }
}

#if defined(__linux__)
// A new file that cannot take the old one's inode flags (made here on a tmpfs, which refuses the
// synchronous-writes flag): the file is rewritten in place, and keeps its flags.
TEST_F(SaveFaultTest, InodeFlagsANewFileCannotTake) {
    const unsigned flags = FS_SYNC_FL | FS_NODUMP_FL;
    const SavePath& path = kPaths[0];
    lay(path);
    struct statfs shm {};
    if (!changeFlags(configFile, flags) || statfs("/dev/shm", &shm) != 0 ||
        shm.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << "needs " << home.string()
                     << " to take synchronous writes and nodump, and a tmpfs at /dev/shm";
    }
    struct stat before {};
    ASSERT_EQ(stat(configFile.c_str(), &before), 0);
    const std::optional<unsigned> flagsBefore = flagsAt(configFile);
    std::string text;
    {
        const Seamed seamed;
        static decltype(sys::calls.createNameless) create = nullptr;
        create = sys::calls.createNameless;
        sys::calls.createNameless = [](sys::Handle, unsigned mode, sys::Handle& file) {
            sys::Handle shm = sys::kNoHandle;
            if (const sys::Error error = sys::calls.openFolder("/dev/shm", shm)) {
                return error;
            }
            const sys::Error error = create(shm, mode, file);
            sys::calls.close(shm);
            return error;
        };
        text = outcomeOf(path, location);
    }
    struct stat after {};
    ASSERT_EQ(stat(configFile.c_str(), &after), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(flagsAt(configFile), flagsBefore);
    EXPECT_TRUE(holdsNew(path));
    EXPECT_EQ(listing(home), expectedListing(path));
}
#endif

// A signal that ends the process, sent at each call of an in-place rewrite in turn: it ends the
// process all the same, but only once the file is the old or the new one again, whole.
TEST_F(SaveFaultTest, AnEndingSignalWaitsForTheInPlaceRewrite) {
    // Written a few bytes at a time, as a large file is: most calls fall between two pieces.
    static decltype(sys::calls.writeAt) whole = nullptr;
    const auto inPieces = [] {
        whole = sys::calls.writeAt;
        sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size,
                                std::uint64_t at, std::size_t& done) {
            return whole(file, bytes, std::min<std::size_t>(size, 3), at, done);
        };
    };
    for (const SavePath* path : {&kPaths[1], &kPaths[2], &kPaths[3]}) {
        lay(*path);
        int calls = 0;
        {
            const sys::Calls real = sys::calls;
            inPieces();
            {
                const Seamed seamed;
                run(*path, location);
                calls = seam.made;
            }
            sys::calls = real;
            ASSERT_TRUE(holdsNew(*path));
        }
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            for (int n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(path->name) + ", " + strsignal(signal) + " before call " +
                             std::to_string(n));
                lay(*path);
                const pid_t child = fork();
                if (child == 0) {
                    // A shell leaves SIGINT ignored in a job it starts in the background.
                    std::signal(signal, SIG_DFL);
                    inPieces();
                    const Seamed seamed;
                    seam.before = [n, signal](int call) {
                        if (call == n) {
                            kill(getpid(), signal);
                        }
                    };
                    try {
                        run(*path, location);
                    } catch (...) {
                    }
                    std::_Exit(3);
                }
                int waited = 0;
                ASSERT_EQ(waitpid(child, &waited, 0), child);
                EXPECT_TRUE(WIFSIGNALED(waited) && WTERMSIG(waited) == signal) << waited;
                EXPECT_TRUE(holdsOld(*path) || holdsNew(*path)) << readFile(configFile);
            }
        }
    }
}

#endif

// ---- A power cut at a call: a layer under the seam keeps what each file and the folder hold
// durably (synced) apart from what was only written. At the cut, the seam goes dark: no call
// reaches the disk any more, and the save ends as it would on any failure. Once it has, the
// disk is put in one of the states the cut could have left it in: each unsynced change of a
// file's bytes lost or kept, each unsynced change of a name in the folder lost or kept. Files
// are known by their identity, which the disk keeps for a file that stays under its name.

struct Disk {
    using Id = std::pair<std::uint64_t, std::uint64_t>;
    using Names = std::map<std::string, Id>;
    sys::Calls real;
    fs::path folder;
    sys::Handle held = sys::kNoHandle;  // the folder, for the status of the names in it
    std::map<Id, std::string> written, durable;
    Names durableNames;
    // Taken at the cut: what was written by then, and the state the disk is to be left in.
    bool cut = false;
    Names after;
    std::map<Id, std::string> writtenAtCut, content;
    int changes = 0;
};
Disk disk;

Disk::Id idOf(sys::Handle file) {
    sys::Status status;
    disk.real.status(file, status);
    return {status.device, status.index};
}

std::string pathIn(const std::string& name) {
    return (disk.folder / name).string();
}

Disk::Names namesNow() {
    Disk::Names names;
    for (const auto& entry : fs::directory_iterator(disk.folder)) {
        const std::string name = entry.path().filename().string();
        sys::Status status;
        if (disk.real.statusIn(disk.held, pathIn(name), status) == 0) {
            names[name] = {status.device, status.index};
        }
    }
    return names;
}

// Puts the layer in place over the real calls, the folder's files as they are counted durable.
void watchDisk(const fs::path& folder) {
    disk = Disk{};
    disk.real = sys::calls;
    disk.folder = folder;
    ASSERT_EQ(disk.real.openFolder(folder.string(), disk.held), 0);
    disk.durableNames = namesNow();
    for (const auto& [name, id] : disk.durableNames) {
        disk.written[id] = disk.durable[id] = readFile(folder / name);
    }
    sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size, std::uint64_t at,
                            std::size_t& done) {
        const sys::Error error = disk.real.writeAt(file, bytes, size, at, done);
        std::string& content = disk.written[idOf(file)];
        if (content.size() < at + done) {
            content.resize(at + done, '\0');
        }
        content.replace(at, done, bytes, done);
        return error;
    };
    sys::calls.setLength = [](sys::Handle file, std::uint64_t size) {
        const sys::Error error = disk.real.setLength(file, size);
        if (error == 0) {
            disk.written[idOf(file)].resize(size, '\0');
        }
        return error;
    };
    // An emulated claim, or one that sets the length, writes zeros at the end.
    sys::calls.claimSpace = [](sys::Handle file, std::uint64_t current, std::uint64_t size) {
        const sys::Error error = disk.real.claimSpace(file, current, size);
        sys::Status status;
        std::string& content = disk.written[idOf(file)];
        if (disk.real.status(file, status) == 0 && status.size > content.size()) {
            content.resize(status.size, '\0');
        }
        return error;
    };
    sys::calls.sync = [](sys::Handle file) {
        const sys::Error error = disk.real.sync(file);
        if (error == 0) {
            const Disk::Id id = idOf(file);
            disk.durable[id] = disk.written[id];
        }
        return error;
    };
    sys::calls.syncFolder = [](sys::Handle folder) {
        const sys::Error error = disk.real.syncFolder(folder);
        if (error == 0) {
            disk.durableNames = namesNow();
        }
        return error;
    };
    sys::calls.createNameless = [](sys::Handle folder, unsigned mode, sys::Handle& file) {
        const sys::Error error = disk.real.createNameless(folder, mode, file);
        if (error == 0) {
            disk.written[idOf(file)].clear();
        }
        return error;
    };
    sys::calls.createTemporary = [](sys::Handle folder, const std::string& path, unsigned mode,
                                    sys::Handle& file) {
        const sys::Error error = disk.real.createTemporary(folder, path, mode, file);
        if (error == 0) {
            disk.written[idOf(file)].clear();
        }
        return error;
    };
}

// The power is cut: the seam goes dark, and the state numbered `state` (each bit one unsynced
// change: kept when set) is worked out, to be laid down once the save has ended.
void cutPower(unsigned state) {
    disk.cut = true;
    seam.dark = true;
    seam.error = failures().front().error;
    const Disk::Names now = namesNow();
    disk.writtenAtCut = disk.written;
    // The changes, in the same order in every run: a temporary's name is drawn at random.
    std::vector<std::string> names;
    for (const auto& [name, id] : now) {
        if (!disk.durableNames.contains(name) || disk.durableNames.at(name) != id) {
            names.push_back(name);
        }
    }
    for (const auto& [name, id] : disk.durableNames) {
        if (!now.contains(name)) {
            names.push_back(name);
        }
    }
    const auto temporary = [](const std::string& name) { return name.ends_with(".tmp"); };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return std::pair(temporary(a), a) < std::pair(temporary(b), b);
    });
    std::vector<Disk::Id> files;
    for (const Disk::Names* map : {&now, &std::as_const(disk.durableNames)}) {
        for (const auto& [name, id] : *map) {
            if (disk.durable[id] != disk.written[id] &&
                std::find(files.begin(), files.end(), id) == files.end()) {
                files.push_back(id);
            }
        }
    }
    unsigned bit = 0;
    const auto kept = [&bit, state] { return ((state >> bit++) & 1U) != 0; };
    disk.after = now;
    for (const std::string& name : names) {
        const Disk::Names& from = kept() ? now : disk.durableNames;
        if (from.contains(name)) {
            disk.after[name] = from.at(name);
        } else {
            disk.after.erase(name);
        }
    }
    disk.content = disk.written;
    for (const Disk::Id& id : files) {
        if (!kept()) {
            disk.content[id] = disk.durable[id];
        }
    }
    disk.changes = static_cast<int>(bit);
}

// Lays down the state worked out at the cut, once the save has closed all it held. Every file
// still in the folder must hold what was written to it before the cut: nothing after it reached
// the disk. A file that the system removed with its last handle is made again.
void layDownTheCut() {
    const Disk::Names now = namesNow();
    for (const auto& [name, id] : now) {
        ASSERT_TRUE(disk.writtenAtCut.contains(id)) << name << " appeared after the cut";
        ASSERT_EQ(readFile(disk.folder / name), disk.writtenAtCut[id])
            << name << " changed after the cut";
    }
    // Each name that leads elsewhere: a link to its file where the file is still there,
    // otherwise the file made again, put in place by a rename.
    for (const auto& [name, id] : disk.after) {
        if (now.contains(name) && now.at(name) == id) {
            continue;
        }
        const fs::path staged = disk.folder / (name + ".cut");
        const auto there = std::find_if(now.begin(), now.end(),
                                        [&id](const auto& entry) { return entry.second == id; });
        if (there != now.end()) {
            fs::create_hard_link(disk.folder / there->first, staged);
        } else {
            writeFile(staged, disk.content[id]);
        }
    }
    for (const auto& [name, id] : now) {
        if (!disk.after.contains(name) || disk.after.at(name) != id) {
            fs::remove(disk.folder / name);
        }
    }
    for (const auto& [name, id] : disk.after) {
        if (fs::exists(disk.folder / (name + ".cut"))) {
            fs::rename(disk.folder / (name + ".cut"), disk.folder / name);
        }
    }
    // Rewritten in place, so that each file keeps its identity.
    for (const auto& [name, id] : disk.after) {
        writeFile(disk.folder / name, disk.content[id]);
    }
}

// Writes a block at a time, as a large file is written: a cut falls between two pieces. A block
// (512 bytes, a sector) is what a disk writes whole, and a kill stops a write only between pages:
// no cut leaves part of one.
constexpr std::size_t kBlock = 512;
void writeInPieces() {
    static decltype(sys::calls.writeAt) whole = nullptr;
    whole = sys::calls.writeAt;
    sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size, std::uint64_t at,
                            std::size_t& done) {
        return whole(file, bytes, std::min<std::size_t>(size, kBlock - at % kBlock), at, done);
    };
}

// The paths of a save, with contents of a few blocks.
const std::string kFewBlocksA(700, 'a'), kFewBlocksB(700, 'b'), kMoreBlocksA(1500, 'a'),
    kMoreBlocksB(1500, 'b');
const SavePath kBlockPaths[] = {
    {"new file and rename", kFewBlocksA.c_str(), kMoreBlocksB.c_str(), false},
    {"in place, growing", kFewBlocksA.c_str(), kMoreBlocksB.c_str(), true},
    {"in place, shrinking", kMoreBlocksA.c_str(), kFewBlocksB.c_str(), true},
    {"in place, same length", kFewBlocksA.c_str(), kFewBlocksB.c_str(), true},
    {"first creation from the template", nullptr, nullptr, false},
};

// Runs `operation` with the power cut before call `n` (after the last one where there are fewer),
// and lays down the disk state `state`; how many unsynced changes the cut found.
int cutShort(const fs::path& home, int n, unsigned state, const std::function<void()>& operation) {
    const sys::Calls real = sys::calls;
    watchDisk(home);
    {
        const Seamed seamed;
        writeInPieces();
        seam.before = [n, state](int call) {
            if (call == n) {
                cutPower(state);
            }
        };
        try {
            operation();
        } catch (const config_file::Failure&) {
        }
        if (!disk.cut) {
            cutPower(state);
        }
    }
    sys::calls = real;
    real.close(disk.held);
    layDownTheCut();
    ageTemporaries(home);
    return disk.changes;
}

// Each path's save, the power cut before each call in turn and after the last one, in every
// state the disk could be left in; then the next start, and a save. The start must read the old
// content or the new one, whole (the new one once the save has ended, before the start too), and
// leave no journal; the save after it leaves nothing beside the file.
TEST_F(SaveFaultTest, APowerCutAtEveryCall) {
    const auto quiet = [](const std::string&) {};
    for (const SavePath& path : kBlockPaths) {
        int calls = 0;
        lay(path);
        {
            const sys::Calls real = sys::calls;
            {
                const Seamed seamed;
                writeInPieces();
                run(path, location);
                calls = seam.made;
            }
            sys::calls = real;
            ASSERT_TRUE(holdsNew(path));
        }
        int states = 0;
        for (int n = 1; n <= calls + 1; ++n) {
            int changes = 0;
            for (unsigned state = 0; state < (1U << changes); ++state) {
                SCOPED_TRACE(std::string(path.name) + ", power cut at call " + std::to_string(n) +
                             (n > calls ? " (after the save)" : "") + ", state " +
                             std::to_string(state));
                lay(path);
                ASSERT_NO_FATAL_FAILURE(changes =
                                            cutShort(home, n, state, [&] { run(path, location); }));
                ++states;
                if (n > calls) {
                    EXPECT_TRUE(holdsNew(path));
                }
                const std::string text = startText(location);
                EXPECT_EQ(text, "");
                if (n > calls) {
                    EXPECT_TRUE(holdsNew(path));
                } else {
                    EXPECT_TRUE(holdsOld(path) || holdsNew(path));
                }
                const std::vector<std::string> names = listing(home);
                EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& name) {
                    return name.ends_with(".journal");
                })) << names.size();
                if (path.oldPantry != nullptr && text.empty()) {
                    EXPECT_NO_THROW(config_file::save(location, "after", quiet));
                    EXPECT_EQ(listing(home), expectedListing(path));
                }
            }
        }
        std::printf("[ power    ] %s: %d calls, %d states\n", path.name, calls, states);
    }
}

// The names of journals beside the file, set aside or not.
std::vector<std::string> journalsIn(const fs::path& home) {
    std::vector<std::string> names = listing(home);
    std::erase_if(
        names, [](const std::string& name) { return name.find(".journal") == std::string::npos; });
    return names;
}

class CutSaveTest : public SaveFaultTest {
  public:
    std::vector<std::string> journals() const { return journalsIn(home); }

    // Lays the path's files and makes its in-place save, cut by the power before the file's
    // second piece, every change kept: the journal is there, the file neither old nor new.
    void cutAfterTheFirstBlock(const SavePath& path) {
        lay(path);
        std::vector<std::string> calls;
        {
            const sys::Calls real = sys::calls;
            {
                const Seamed seamed;
                writeInPieces();
                run(path, location);
                calls = seam.names;
            }
            sys::calls = real;
        }
        const auto journaled =
            std::find(std::find(calls.begin(), calls.end(), "writeAt"), calls.end(), "syncFolder");
        const auto firstWrite = std::find(journaled, calls.end(), "writeAt");
        ASSERT_NE(firstWrite, calls.end());
        const int cut =
            static_cast<int>(std::find(firstWrite + 1, calls.end(), "writeAt") - calls.begin()) + 1;
        lay(path);
        cutShort(home, cut, ~0U, [&] { run(path, location); });
        ASSERT_EQ(journals(), std::vector<std::string>{".qorConfig.json.journal"});
        ASSERT_FALSE(holdsOld(path) || holdsNew(path));
    }
};

// Another program writes the file after an in-place save of it was cut short: the next start
// keeps what it wrote, sets the journal aside under a name of its own and says so (in the box
// too, where the start fails all the same).
TEST_F(CutSaveTest, AWriteAfterACutSaveSurvivesTheNextStart) {
    struct Writer {
        const char* name;
        bool truncate;
        std::string bytes;
    };
    const Writer writers[] = {
        {"in place", false, onlyPantry("theirs")},
        {"in place, as long as the old content", false, onlyPantry(std::string(700, 'c'))},
        {"emptied, then shorter", true, onlyPantry("theirs")},
        {"emptied, then longer", true, onlyPantry(std::string(3000, 'c'))},
    };
    for (const SavePath* path : {&kBlockPaths[1], &kBlockPaths[2], &kBlockPaths[3]}) {
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(path->name) + ", then written " + writer.name);
            ASSERT_NO_FATAL_FAILURE(cutAfterTheFirstBlock(*path));
            {
                std::fstream file(configFile,
                                  std::ios::in | std::ios::out | std::ios::binary |
                                      (writer.truncate ? std::ios::trunc : std::ios::openmode{}));
                file.write(writer.bytes.data(), static_cast<std::streamsize>(writer.bytes.size()));
                ASSERT_TRUE(file.good());
            }
            const std::string before = readFile(configFile);
            std::vector<std::string> told;
            std::string text;
            try {
                config_file::init(
                    location, [](const std::string&) {},
                    [&told](const std::string& note) { told.push_back(note); });
            } catch (const config_file::Failure& failure) {
                text = failure.what();
            }
            EXPECT_EQ(readFile(configFile), before);
            const std::vector<std::string> names = journals();
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with(".qorConfig.json.journal.set-aside.")) << names[0];
            ASSERT_EQ(told.size(), 1u);
            EXPECT_NE(told[0].find(names[0] + "': '" + configFile.string() + "'"),
                      std::string::npos)
                << told[0];
            if (!text.empty()) {
                EXPECT_TRUE(text.ends_with("\n" + told[0])) << text;
            }
        }
    }
}

// A start that recovers a journal, the power cut at each of its calls in turn (and after the
// last) in every state the disk could be left in; then another start. The journal comes from an
// in-place save cut after the first block of the file was written: the file is neither old nor
// new. Each second start must find the old content, whole, and no journal, nothing set aside;
// once the first start has ended, the old content and no journal, in every state.
TEST_F(CutSaveTest, APowerCutDuringTheStartsRecovery) {
    const auto quiet = [](const std::string&) {};
    for (const SavePath* path : {&kBlockPaths[1], &kBlockPaths[2], &kBlockPaths[3]}) {
        const auto leaveJournal = [&] { cutAfterTheFirstBlock(*path); };
        ASSERT_NO_FATAL_FAILURE(leaveJournal());
        int calls = 0;
        {
            const Seamed seamed;
            writeInPieces();
            config_file::init(location, quiet);
            calls = seam.made;
        }
        ASSERT_TRUE(holdsOld(*path));
        int states = 0;
        for (int n = 1; n <= calls + 1; ++n) {
            int changes = 0;
            for (unsigned state = 0; state < (1U << changes); ++state) {
                SCOPED_TRACE(std::string(path->name) + ", power cut at call " + std::to_string(n) +
                             " of the start" + (n > calls ? " (after it)" : "") + ", state " +
                             std::to_string(state));
                ASSERT_NO_FATAL_FAILURE(leaveJournal());
                ASSERT_NO_FATAL_FAILURE(changes = cutShort(home, n, state, [&] {
                                            config_file::init(location, quiet);
                                        }));
                ++states;
                if (n > calls) {
                    EXPECT_TRUE(holdsOld(*path));
                    EXPECT_TRUE(journals().empty());
                }
                const std::string text = startText(location);
                EXPECT_EQ(text, "");
                EXPECT_TRUE(holdsOld(*path));
                EXPECT_TRUE(journals().empty()) << testing::PrintToString(listing(home));
                EXPECT_NO_THROW(config_file::save(location, "after", quiet));
                EXPECT_EQ(listing(home), expectedListing(*path));
            }
        }
        std::printf("[ power    ] recovery after %s: %d calls, %d states\n", path->name, calls,
                    states);
    }
}

}  // namespace
}  // namespace config_file_test
