// Safe files on POSIX systems (Linux, macOS, the BSDs): the primitives of safe_file_system.hpp.
// The calls that differ between them sit behind feature tests: nameless new files (O_TMPFILE,
// Linux), the claim of space (posix_fallocate; fcntl F_PREALLOCATE on macOS), extended
// attributes (Linux and macOS, with macOS's extra arguments), inode flags (Linux), and the
// exclusive creation by renaming (renameat2 or renameatx_np).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#endif
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if defined(__APPLE__)
#include <stdio.h>  // renameatx_np
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "safe_file_system.hpp"

namespace safe_file::system {

namespace {

int fdOf(Handle file) {
    return static_cast<int>(file);
}

Error lastError(bool failed) {
    return failed ? errno : 0;
}

// ---- Named temporary files are removed when SIGHUP, SIGINT or SIGTERM ends the process.

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
int pendingFolder = -1;
char pendingName[PATH_MAX + 1];
struct sigaction previousActions[std::size(kEndingSignals)];

extern "C" void removePendingAndEnd(int signal) {
    const int savedErrno = errno;
    if (pendingName[0] != '\0') {
        ::unlinkat(pendingFolder, pendingName, 0);
        pendingName[0] = '\0';
    }
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    // Delivered as soon as this handler returns, to whatever handled it before.
    ::raise(signal);
    errno = savedErrno;
}

// Holds the ending signals back, so that none comes between a file's creation and the note
// of its name, nor between its removal and the note's.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kEndingSignals) {
            sigaddset(&held, signal);
        }
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    sigset_t before_;
};

bool handlersInstalled = false;

// The name of a path's file in its folder.
std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Notes the one temporary name that an ending signal removes. Call with the signals held.
void notePending(int folder, const std::string& name) {
    if (name.size() >= sizeof pendingName) {
        return;
    }
    pendingFolder = folder;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = removePendingAndEnd;
        sigemptyset(&action.sa_mask);
        ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]);
        // A signal the program ignores ends nothing.
        if (previousActions[i].sa_handler != SIG_IGN) {
            ::sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
    handlersInstalled = true;
}

void forgetPending() {
    pendingName[0] = '\0';
    if (handlersInstalled) {
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
        }
        handlersInstalled = false;
    }
}

// Gives a nameless file the name `to` in the folder. Returns 0 or the error.
int linkNameless([[maybe_unused]] int fd, [[maybe_unused]] int folder,
                 [[maybe_unused]] const std::string& to) {
#if defined(O_TMPFILE)
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    int error = errno;
    // Without /proc, only a privileged process can name it through the descriptor itself.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
        ::linkat(fd, "", folder, to.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return error == ENOENT ? errno : error;
#else
    return ENOTSUP;
#endif
}

// ---- Extended attributes (access lists, security labels), where the system has them.

#if defined(__APPLE__)
ssize_t listAttributes(int fd, char* names, std::size_t size) {
    return ::flistxattr(fd, names, size, 0);
}
ssize_t getAttribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size, 0, 0);
}
int setAttribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0, 0);
}
int removeAttribute(int fd, const char* name) {
    return ::fremovexattr(fd, name, 0);
}
#elif defined(__linux__)
ssize_t listAttributes(int fd, char* names, std::size_t size) {
    return ::flistxattr(fd, names, size);
}
ssize_t getAttribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int setAttribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
int removeAttribute(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}
#else
ssize_t listAttributes(int, char*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
ssize_t getAttribute(int, const char*, void*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
int setAttribute(int, const char*, const void*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
int removeAttribute(int, const char*) {
    errno = ENOTSUP;
    return -1;
}
#endif

// The names of a file's extended attributes; nothing when the file system has none.
bool attributeNames(int fd, std::vector<std::string>& names) {
    names.clear();
    const ssize_t size = listAttributes(fd, nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP;
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = listAttributes(fd, list.data(), list.size());
    if (listed < 0) {
        return false;
    }
    list.resize(static_cast<std::size_t>(listed));
    for (std::size_t at = 0; at < list.size(); at = list.find('\0', at) + 1) {
        names.emplace_back(list.c_str() + at);
    }
    return true;
}

// Gives `to` exactly the extended attributes of `from`: theirs copied, any other (one that a
// folder's default access list gave the new file, say) removed. False when that cannot be done.
bool copyAttributesExactly(int from, int to) {
    std::vector<std::string> wanted, present;
    if (!attributeNames(from, wanted) || !attributeNames(to, present)) {
        return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            removeAttribute(to, name.c_str()) != 0) {
            return false;
        }
    }
    for (const std::string& name : wanted) {
        const ssize_t length = getAttribute(from, name.c_str(), nullptr, 0);
        if (length < 0) {
            return false;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        const ssize_t got = getAttribute(from, name.c_str(), value.data(), value.size());
        if (got < 0 ||
            setAttribute(to, name.c_str(), value.data(), static_cast<std::size_t>(got)) != 0) {
            return false;
        }
    }
    return true;
}

// ---- Inode flags (chattr's nodump, noatime, no copy-on-write and the like), where the system
// has them.

#if defined(__linux__)
// The file system's own record of how it keeps the file, which a new file gets from it: not
// the user's to carry.
constexpr unsigned kKeepingFlags = FS_DIRTY_FL | FS_COMPRBLK_FL | FS_ENCRYPT_FL | FS_INDEX_FL |
                                   FS_IMAGIC_FL | FS_HUGE_FILE_FL | FS_EXTENT_FL | FS_VERITY_FL |
                                   FS_EA_INODE_FL | FS_EOFBLOCKS_FL | FS_INLINE_DATA_FL |
                                   FS_CASEFOLD_FL | FS_RESERVED_FL;
// A new file with these could not be written; a file that has them is not opened for writing.
constexpr unsigned kUnwritableFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// The kernel reads and writes an int, whatever the request's declared size.
bool flagsOf(int fd, unsigned& flags) {
    int value = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
        return false;
    }
    flags = static_cast<unsigned>(value);
    return true;
}

// Gives `to` exactly the user's flags of `from`, any that the folder gave it taken off. Asked
// while `to` is empty: no copy-on-write and compression take only then. False when that cannot
// be done (the file system refuses one, or keeps it off without a word).
bool copyFlagsExactly(int from, int to) {
    unsigned old = 0;
    if (!flagsOf(from, old)) {
        // A file system without flags (a FUSE server without ioctl may say ENOSYS): nothing
        // to carry.
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS;
    }
    const unsigned wanted = old & ~kKeepingFlags;
    unsigned made = 0;
    if ((wanted & kUnwritableFlags) != 0 || !flagsOf(to, made)) {
        return false;
    }
    if ((made & ~kKeepingFlags) == wanted) {
        return true;
    }
    int value = static_cast<int>((made & kKeepingFlags) | wanted);
    return ::ioctl(to, FS_IOC_SETFLAGS, &value) == 0 && flagsOf(to, made) &&
           (made & ~kKeepingFlags) == wanted;
}
#else
bool copyFlagsExactly(int, int) {
    return true;
}
#endif

// Claims the space for a file of `size` bytes. Returns 0 or the error; a file system that
// cannot claim space ahead counts as done. Linux claims it without changing the length, so that
// a process killed before its first write leaves the file as it was.
Error claimSpace(Handle file, std::uint64_t current, std::uint64_t size) {
    const int fd = fdOf(file);
#if defined(__APPLE__)
    fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, static_cast<off_t>(size - current), 0};
    if (::fcntl(fd, F_PREALLOCATE, &store) == 0) {
        return 0;
    }
    const int error = errno;
#else
    (void)current;
#if defined(__linux__)
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        return errno;
    }
#endif
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
#endif
    return error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL ? 0 : error;
}

Error resolve(const std::string& path, Handle, std::string& end);
Error openFolder(const std::string& path, Handle& folder);

// The file at its real path, as `resolve` finds it, so that our rules on links hold for every
// open. A privileged process opens it part by part, following no link: one that appears after
// `resolve` looked is refused.
Error openFile(const std::string& path, Access access, Handle& file) {
    // Without blocking, so that a pipe at the path cannot hang the program; the checks that
    // follow refuse it.
    const int flags =
        (access == Access::Read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    std::string real;
    if (const Error error = resolve(path, kNoHandle, real)) {
        return error;
    }
    if (::geteuid() != 0) {
        fd = ::open(real.c_str(), flags | O_NOFOLLOW);
    } else {
        Handle folder = kNoHandle;
        if (const Error error = openFolder(real.substr(0, real.rfind('/') + 1), folder)) {
            return error;
        }
        fd = ::openat(fdOf(folder), nameOf(real).c_str(), flags | O_NOFOLLOW);
        const int error = errno;
        ::close(fdOf(folder));
        errno = error;
    }
    if (fd < 0) {
        return errno;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) {
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    file = fd;
    return 0;
}

Status statusFrom(const struct stat& from) {
    Status status;
    status.type = S_ISDIR(from.st_mode)   ? Status::Type::Folder
                  : S_ISREG(from.st_mode) ? Status::Type::Regular
                                          : Status::Type::Other;
    status.size = static_cast<std::uint64_t>(from.st_size);
    status.links = static_cast<std::uint64_t>(from.st_nlink);
    status.device = static_cast<std::uint64_t>(from.st_dev);
    status.index = static_cast<std::uint64_t>(from.st_ino);
    status.owner = from.st_uid;
    status.group = from.st_gid;
    status.mode = from.st_mode & 07777;
#ifdef __APPLE__
    const struct timespec& modified = from.st_mtimespec;
#else
    const struct timespec& modified = from.st_mtim;
#endif
    // To the nanosecond: a write within the same second must count as a change.
    status.modified = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    return status;
}

Error statusOf(Handle file, Status& status) {
    struct stat from {};
    if (::fstat(fdOf(file), &from) != 0) {
        return errno;
    }
    status = statusFrom(from);
    return 0;
}

Error statusAt(const std::string& path, Status& status) {
    struct stat from {};
    if (::stat(path.c_str(), &from) != 0) {
        return errno;
    }
    status = statusFrom(from);
    return 0;
}

// An advisory lock; a file system without such locks is used without.
Error tryLock(Handle file, bool& taken) {
    taken = ::flock(fdOf(file), LOCK_EX | LOCK_NB) == 0;
    if (taken) {
        return 0;
    }
    const int error = errno;
    if (error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL) {
        taken = true;
        return 0;
    }
    return error == EWOULDBLOCK ? 0 : error;
}

Error readAt(Handle file, char* bytes, std::size_t size, std::uint64_t at, std::size_t& got) {
    const ssize_t done = ::pread(fdOf(file), bytes, size, static_cast<off_t>(at));
    got = done > 0 ? static_cast<std::size_t>(done) : 0;
    return lastError(done < 0);
}

Error writeAt(Handle file, const char* bytes, std::size_t size, std::uint64_t at,
              std::size_t& done) {
    const ssize_t wrote = ::pwrite(fdOf(file), bytes, size, static_cast<off_t>(at));
    done = wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    return lastError(wrote < 0);
}

Error setLength(Handle file, std::uint64_t size) {
    return lastError(::ftruncate(fdOf(file), static_cast<off_t>(size)) != 0);
}

Error sync(Handle file) {
    // Some file systems cannot sync; that is no reason to refuse the file.
    const int error = lastError(::fsync(fdOf(file)) != 0);
    return error == EINVAL || error == ENOTSUP ? 0 : error;
}

Error closeFile(Handle file) {
    return lastError(::close(fdOf(file)) != 0);
}

// The parts of a path, the first one last.
void pushParts(std::vector<std::string>& parts, const std::string& path) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t cut = std::min(path.find('/', at), path.size());
        if (cut > at && path.compare(at, cut - at, ".") != 0) {
            found.push_back(path.substr(at, cut - at));
        }
        at = cut + 1;
    }
    parts.insert(parts.end(), found.rbegin(), found.rend());
}

// Whether a link that `owner` made in `folder` may be followed. The kernel's rule for shared
// folders (protected_symlinks), kept whatever the system's setting, as we follow links
// ourselves: in a sticky folder that everyone may write, only a link of the follower's or of the
// folder's owner leads on. A privileged process follows none that another user owns, anywhere:
// planted where the user can write, such a link could have it read or write any file.
Error mayFollow(const std::string& folder, uid_t owner) {
    const uid_t self = ::geteuid();
    if (owner == self) {
        return 0;
    }
    if (self == 0) {
        return kOthersLink;
    }
    struct stat status {};
    if (::stat(folder.empty() ? "/" : folder.c_str(), &status) != 0) {
        return errno;
    }
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    return (status.st_mode & kShared) != kShared || status.st_uid == owner ? 0 : kOthersLink;
}

// Link by link, as the kernel follows them, under mayFollow's rules.
Error resolve(const std::string& path, Handle, std::string& end) {
    std::vector<std::string> parts;
    pushParts(parts, path);
    std::string done = path.starts_with('/') ? "" : ".";
    for (int hops = 0; !parts.empty();) {
        const std::string part = std::move(parts.back());
        parts.pop_back();
        if (part == "..") {
            const auto cut = done.rfind('/');
            const bool up = cut == std::string::npos || done.compare(cut, 3, "/..") == 0;
            done = up ? done + "/.." : done.substr(0, cut);
            continue;
        }
        const std::string next = done + "/" + part;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            // A last part that is not there yet is where its file will be made.
            if (errno == ENOENT && parts.empty()) {
                end = next;
                return 0;
            }
            return errno;
        }
        if (!S_ISLNK(status.st_mode)) {
            done = next;
            continue;
        }
        if (const Error error = mayFollow(done, status.st_uid)) {
            return error;
        }
        if (++hops > 40) {
            return ELOOP;
        }
        std::string target(static_cast<std::size_t>(status.st_size) + 256, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0) {
            return errno;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.starts_with('/')) {
            done.clear();
        }
        pushParts(parts, target);
    }
    end = done.empty() ? "/" : done;
    return 0;
}

// Part by part, following no link: the path has none, so one there now came since it was
// resolved. The folder itself is opened for reading where it may be, so that it can be synced.
Error openFolder(const std::string& path, Handle& folder) {
#if defined(O_PATH)
    constexpr int kPassing = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int kPassing = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int at = ::open(path.starts_with('/') ? "/" : ".", kPassing);
    std::vector<std::string> parts;
    pushParts(parts, path);
    for (; at >= 0 && !parts.empty(); parts.pop_back()) {
        const int next = ::openat(at, parts.back().c_str(), kPassing | O_NOFOLLOW);
        const int error = errno;
        ::close(at);
        errno = error;
        at = next;
    }
    if (at < 0) {
        return errno;
    }
    if (const int readable = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); readable >= 0) {
        ::close(at);
        at = readable;
    }
    folder = at;
    return 0;
}

Error statusIn(Handle folder, const std::string& path, Status& status) {
    struct stat from {};
    if (::fstatat(fdOf(folder), nameOf(path).c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    status = statusFrom(from);
    return 0;
}

Error syncFolder(Handle folder) {
    return lastError(::fsync(fdOf(folder)) != 0);
}

Error longestName(Handle folder, std::size_t& length) {
    const long longest = ::fpathconf(fdOf(folder), _PC_NAME_MAX);
    length = longest > 0 ? static_cast<std::size_t>(longest) : 0;
    return 0;
}

Error listFolder(Handle folder, const std::string&, std::vector<std::string>& names) {
    const int fd = ::openat(fdOf(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* const listed = ::fdopendir(fd);
    if (listed == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    names.clear();
    errno = 0;
    while (const dirent* entry = ::readdir(listed)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    const int error = errno;
    ::closedir(listed);
    return error;
}

Error createNameless([[maybe_unused]] Handle folder, [[maybe_unused]] unsigned mode,
                     [[maybe_unused]] Handle& file) {
#if defined(O_TMPFILE)
    const int fd = ::openat(fdOf(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    file = fd;
    return 0;
#else
    return EOPNOTSUPP;
#endif
}

Error createTemporary(Handle folder, const std::string& path, unsigned mode, Handle& file) {
    EndingSignalsHeld held;
    const std::string name = nameOf(path);
    const int fd =
        ::openat(fdOf(folder), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    file = fd;
    notePending(fdOf(folder), name);
    return 0;
}

Error nameTemporary(Handle file, Handle folder, const std::string& path) {
    EndingSignalsHeld held;
    const std::string name = nameOf(path);
    const Error error = linkNameless(fdOf(file), fdOf(folder), name);
    if (error == 0) {
        notePending(fdOf(folder), name);
    }
    return error;
}

Error keepTemporary(Handle) {
    return 0;
}

Error forgetTemporary(Handle folder, const std::string& path, bool remove) {
    EndingSignalsHeld held;
    const Error error =
        remove ? lastError(::unlinkat(fdOf(folder), nameOf(path).c_str(), 0) != 0) : 0;
    forgetPending();
    return error;
}

// The owner first: changing it clears the set-user and set-group bits.
Error matchOwner(Handle from, const Status& status, Handle to) {
    if (::fchown(fdOf(to), status.owner, status.group) != 0) {
        [[maybe_unused]] const int ignored = ::fchown(fdOf(to), -1, status.group);
    }
    struct stat made {};
    if (::fstat(fdOf(to), &made) != 0) {
        return errno;
    }
    return made.st_uid == status.owner && made.st_gid == status.group &&
                   copyAttributesExactly(fdOf(from), fdOf(to)) &&
                   copyFlagsExactly(fdOf(from), fdOf(to))
               ? 0
               : EPERM;
}

Error setMode(Handle file, unsigned mode) {
    return lastError(::fchmod(fdOf(file), static_cast<mode_t>(mode & 07777)) != 0);
}

Error setOwner(Handle file, const Status& folder) {
    return lastError(::fchown(fdOf(file), folder.owner, folder.group) != 0);
}

// A link where the file system has them, otherwise an exclusive rename; ENOTSUP where this
// file system knows no such way.
Error publishNew(Handle& file, Handle folder, const std::string& from, const std::string& to) {
    const int at = fdOf(folder);
    const std::string name = nameOf(to);
    if (from.empty()) {
        return linkNameless(fdOf(file), at, name);
    }
    const std::string temporary = nameOf(from);
    if (::linkat(at, temporary.c_str(), at, name.c_str(), 0) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS &&
        error != EMLINK) {
        return error;
    }
#if defined(__APPLE__)
    if (::renameatx_np(at, temporary.c_str(), at, name.c_str(), RENAME_EXCL) == 0) {
        return 0;
    }
#elif defined(RENAME_NOREPLACE)
    if (::renameat2(at, temporary.c_str(), at, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
#endif
    return errno == EEXIST ? EEXIST : ENOTSUP;
}

Error replace(Handle folder, const std::string& from, const std::string& to, Handle&) {
    return lastError(
        ::renameat(fdOf(folder), nameOf(from).c_str(), fdOf(folder), nameOf(to).c_str()) != 0);
}

// ---- Ending signals noted while an in-place rewrite has the file neither old nor new, then
// delivered to whatever handled them before.

volatile sig_atomic_t heldEnding = 0;
struct sigaction actionsBeforeHold[std::size(kEndingSignals)];

extern "C" void noteEnding(int signal) {
    heldEnding = signal;
}

Error holdEndings() {
    heldEnding = 0;
    struct sigaction action {};
    action.sa_handler = noteEnding;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &actionsBeforeHold[i]);
        // A signal the program ignores ends nothing.
        if (actionsBeforeHold[i].sa_handler != SIG_IGN) {
            ::sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
    return 0;
}

Error releaseEndings() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], &actionsBeforeHold[i], nullptr);
    }
    if (const int signal = heldEnding) {
        heldEnding = 0;
        ::raise(signal);
    }
    return 0;
}

}  // namespace

Calls calls = {
    .open = openFile,
    .status = statusOf,
    .statusAt = statusAt,
    .tryLock = tryLock,
    .readAt = readAt,
    .writeAt = writeAt,
    .setLength = setLength,
    .claimSpace = claimSpace,
    .sync = sync,
    .close = closeFile,
    .resolve = resolve,
    .openFolder = openFolder,
    .statusIn = statusIn,
    .syncFolder = syncFolder,
    .longestName = longestName,
    .listFolder = listFolder,
    .createNameless = createNameless,
    .createTemporary = createTemporary,
    .nameTemporary = nameTemporary,
    .keepTemporary = keepTemporary,
    .forgetTemporary = forgetTemporary,
    .matchOwner = matchOwner,
    .setMode = setMode,
    .setOwner = setOwner,
    .publishNew = publishNew,
    .replace = replace,
    .holdEndings = holdEndings,
    .releaseEndings = releaseEndings,
};

const Codes codes = {
    .interrupted = EINTR,
    .exists = EEXIST,
    .isFolder = EISDIR,
    .stillThere = {},
    .noNewFile = {EACCES, EPERM, EROFS, ENAMETOOLONG},
    .noNameless = {EOPNOTSUPP, EISDIR, EINVAL, ENOENT},
    .unreplaceable = {EBUSY, EPERM, EXDEV},
    .noPublish = {ENOTSUP},
    .noSpace = {ENOSPC, EDQUOT},
    .unsupported = {ENOSYS, EOPNOTSUPP, ENOTSUP},
};

const char* const kSeparators = "/";

std::string describe(Error error, const std::string&) {
    return std::generic_category().message(error);
}

}  // namespace safe_file::system
