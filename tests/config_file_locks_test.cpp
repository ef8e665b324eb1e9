// The configuration file on POSIX folders: locks, one save of a file at a time.
#include "config_file_posix.hpp"

namespace config_file_test {
namespace {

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

}  // namespace
}  // namespace config_file_test
