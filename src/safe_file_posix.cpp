// Safe files on POSIX systems (Linux, macOS, the BSDs): the primitives of safe_file_system.hpp.
// The calls that differ between them sit behind feature tests: nameless new files (O_TMPFILE,
// Linux), the claim of space (posix_fallocate; fcntl F_PREALLOCATE on macOS), extended
// attributes (Linux and macOS, with macOS's extra arguments), inode flags (Linux), and the
// exclusive creation by renaming (renameat2 or renameatx_np).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include <limits>
#include <string>
#include <system_error>
#include <utility>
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

// The signal mask before blockEndings.
sigset_t maskBeforeBlock;
bool blocked = false;

bool handlersInstalled = false;

// The name of a path's file in its folder.
std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Notes the one temporary name that an ending signal removes, for the handler.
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
ssize_t xattrList(int fd, char* names, std::size_t size) {
    return ::flistxattr(fd, names, size, 0);
}
ssize_t xattrGet(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size, 0, 0);
}
int xattrSet(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0, 0);
}
int xattrRemove(int fd, const char* name) {
    return ::fremovexattr(fd, name, 0);
}
#elif defined(__linux__)
ssize_t xattrList(int fd, char* names, std::size_t size) {
    return ::flistxattr(fd, names, size);
}
ssize_t xattrGet(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int xattrSet(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
int xattrRemove(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}
#else
ssize_t xattrList(int, char*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
ssize_t xattrGet(int, const char*, void*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
int xattrSet(int, const char*, const void*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}
int xattrRemove(int, const char*) {
    errno = ENOTSUP;
    return -1;
}
#endif

// ---- Inode flags (chattr's nodump, noatime, no copy-on-write and the like), where the system
// has them.

#if defined(__linux__)
// The file system's own record of how it keeps the file, which a new file gets from it: not
// the user's to carry.
constexpr unsigned kKeepingFlags = FS_DIRTY_FL | FS_COMPRBLK_FL | FS_ENCRYPT_FL | FS_INDEX_FL |
                                   FS_IMAGIC_FL | FS_HUGE_FILE_FL | FS_EXTENT_FL | FS_VERITY_FL |
                                   FS_EA_INODE_FL | FS_EOFBLOCKS_FL | FS_INLINE_DATA_FL |
                                   FS_CASEFOLD_FL | FS_RESERVED_FL;

#endif

// Without blocking, so that a pipe at the path cannot hang the program; the policy's checks
// refuse it.
int openFlags(Access access) {
    return (access == Access::Read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
           O_NOFOLLOW;
}

Error opened(int fd, Handle& file) {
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

}  // namespace

// ---- The entries, under their names in the table.

namespace entry {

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

Error openFolder(const std::string& path, Handle& folder);

// A privileged process opens it part by part, following no link: one that appears after the
// path was resolved is refused.
Error open(const std::string& path, Access access, Handle& file) {
    if (::geteuid() != 0) {
        return opened(::open(path.c_str(), openFlags(access)), file);
    }
    Handle folder = kNoHandle;
    if (const Error error = openFolder(path.substr(0, path.rfind('/') + 1), folder)) {
        return error;
    }
    const int fd = ::openat(fdOf(folder), nameOf(path).c_str(), openFlags(access));
    const int error = errno;
    ::close(fdOf(folder));
    errno = error;
    return opened(fd, file);
}

Status statusFrom(const struct stat& from) {
    Status status;
    status.type = S_ISDIR(from.st_mode)   ? Status::Type::Folder
                  : S_ISREG(from.st_mode) ? Status::Type::Regular
                  : S_ISLNK(from.st_mode) ? Status::Type::Link
                                          : Status::Type::Other;
    status.size = static_cast<std::uint64_t>(from.st_size);
    status.links = static_cast<std::uint64_t>(from.st_nlink);
    status.device = static_cast<std::uint64_t>(from.st_dev);
    status.index = static_cast<std::uint64_t>(from.st_ino);
    status.owner = from.st_uid;
    status.group = from.st_gid;
    status.mode = from.st_mode & 07777;
#if defined(__APPLE__)
    const timespec& modified = from.st_mtimespec;
#else
    const timespec& modified = from.st_mtim;
#endif
    // Any time a file may be given, within the range of the count.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    status.modified = std::clamp<std::int64_t>(modified.tv_sec, -kLimit, kLimit) * 1'000'000'000 +
                      modified.tv_nsec;
    return status;
}

Error status(Handle file, Status& status) {
    struct stat from {};
    if (::fstat(fdOf(file), &from) != 0) {
        return errno;
    }
    status = statusFrom(from);
#if defined(STATX_BTIME)
    // One more call, where the file system keeps it.
    struct statx birth {};
    if (::statx(fdOf(file), "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        status.born = birth.stx_btime.tv_sec * 1000000000LL + birth.stx_btime.tv_nsec;
    }
#endif
    return 0;
}

Error statusFound(int failed, const struct stat& from, Status& status) {
    if (failed != 0) {
        return errno;
    }
    status = statusFrom(from);
    return 0;
}

Error statusAt(const std::string& path, Status& status) {
    struct stat from {};
    return statusFound(::stat(path.c_str(), &from), from, status);
}

Error statusOfLink(const std::string& path, Status& status) {
    struct stat from {};
    return statusFound(::lstat(path.c_str(), &from), from, status);
}

Error readLink(const std::string& path, std::string& target) {
    // A link's size is its target's length, but not every file system tells it.
    for (std::size_t room = 256;; room *= 2) {
        target.assign(room, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(length) < room) {
            target.resize(static_cast<std::size_t>(length));
            return 0;
        }
    }
}

// No path of an open file that holds on every file system: links are followed part by part.
Error finalPath(Handle, const std::string&, std::string&) {
    return ENOTSUP;
}

Error processUser(std::uint32_t& user, bool& privileged) {
    user = ::geteuid();
    privileged = user == 0;
    return 0;
}

// The save's lock, advisory. On Linux a write lock of the open file description, which only a
// descriptor open for writing may take: a process that may only read the file cannot hold a save
// up with it (flock, which any reader may take, plays no part). Such a reader may still hold a
// read lock over the file, which no save takes; where nothing but read locks stand in the way, no
// save holds the file, and this one goes on as on a file system without locks. Elsewhere flock.
Error tryLock(Handle file, bool& taken) {
    const int fd = fdOf(file);
#if defined(F_OFD_SETLK)
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, however long the file grows
    taken = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    int error = taken ? 0 : errno;
    if (error == EAGAIN || error == EACCES) {
        // Asked as a read lock, which only a write lock conflicts with.
        struct flock writer {};
        writer.l_type = F_RDLCK;
        writer.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_GETLK, &writer) != 0) {
            return errno;
        }
        taken = writer.l_type == F_UNLCK;
        return 0;
    }
#else
    taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int error = taken ? 0 : errno;
    if (error == EWOULDBLOCK) {
        return 0;
    }
#endif
    if (error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL) {
        taken = true;
        return 0;
    }
    return error;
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

Error close(Handle file) {
    return lastError(::close(fdOf(file)) != 0);
}

// Part by part, following no link: the path has none, so one there now came since it was
// resolved. The folder itself is opened for reading where it may be, so that it can be synced.
Error openFolder(const std::string& path, Handle& folder) {
    const auto pushParts = [](std::vector<std::string>& parts, const std::string& whole) {
        for (std::size_t at = 0; at <= whole.size();) {
            const std::size_t cut = std::min(whole.find('/', at), whole.size());
            if (cut > at && whole.compare(at, cut - at, ".") != 0) {
                parts.insert(parts.begin(), whole.substr(at, cut - at));
            }
            at = cut + 1;
        }
    };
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
    return statusFound(::fstatat(fdOf(folder), nameOf(path).c_str(), &from, AT_SYMLINK_NOFOLLOW),
                       from, status);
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
    const int fd =
        ::openat(fdOf(folder), nameOf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    file = fd;
    return 0;
}

Error nameTemporary(Handle file, Handle folder, const std::string& path) {
    return linkNameless(fdOf(file), fdOf(folder), nameOf(path));
}

Error keepTemporary(Handle) {
    return 0;
}

Error removeTemporary(Handle folder, const std::string& path) {
    return lastError(::unlinkat(fdOf(folder), nameOf(path).c_str(), 0) != 0);
}

Error removeAtEnding(Handle folder, const std::string& path) {
    if (path.empty()) {
        forgetPending();
    } else {
        notePending(fdOf(folder), nameOf(path));
    }
    return 0;
}

Error blockEndings() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kEndingSignals) {
        sigaddset(&held, signal);
    }
    if (::sigprocmask(SIG_BLOCK, &held, &maskBeforeBlock) != 0) {
        return errno;
    }
    blocked = true;
    return 0;
}

// Only what blockEndings saved is put back.
Error unblockEndings() {
    if (!std::exchange(blocked, false)) {
        return 0;
    }
    return lastError(::sigprocmask(SIG_SETMASK, &maskBeforeBlock, nullptr) != 0);
}

Error changeOwner(Handle file, std::uint32_t owner, std::uint32_t group) {
    return lastError(::fchown(fdOf(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) !=
                     0);
}

Error listAttributes(Handle file, std::vector<std::string>& names) {
    names.clear();
    const ssize_t size = xattrList(fdOf(file), nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP ? 0 : errno;
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = xattrList(fdOf(file), list.data(), list.size());
    if (listed < 0) {
        return errno;
    }
    list.resize(static_cast<std::size_t>(listed));
    for (std::size_t at = 0; at < list.size(); at = list.find('\0', at) + 1) {
        names.emplace_back(list.c_str() + at);
    }
    return 0;
}

Error readAttribute(Handle file, const std::string& name, std::string& value) {
    const ssize_t length = xattrGet(fdOf(file), name.c_str(), nullptr, 0);
    if (length < 0) {
        return errno;
    }
    value.assign(static_cast<std::size_t>(length), '\0');
    const ssize_t got = xattrGet(fdOf(file), name.c_str(), value.data(), value.size());
    if (got < 0) {
        return errno;
    }
    value.resize(static_cast<std::size_t>(got));
    return 0;
}

Error writeAttribute(Handle file, const std::string& name, const std::string& value) {
    return lastError(xattrSet(fdOf(file), name.c_str(), value.data(), value.size()) != 0);
}

Error removeAttribute(Handle file, const std::string& name) {
    return lastError(xattrRemove(fdOf(file), name.c_str()) != 0);
}

// The kernel reads and writes an int, whatever the request's declared size.
Error readFlags([[maybe_unused]] Handle file, [[maybe_unused]] std::uint32_t& flags) {
#if defined(__linux__)
    int value = 0;
    if (::ioctl(fdOf(file), FS_IOC_GETFLAGS, &value) != 0) {
        return errno;
    }
    flags = static_cast<unsigned>(value) & ~kKeepingFlags;
    return 0;
#else
    return ENOTSUP;
#endif
}

Error writeFlags([[maybe_unused]] Handle file, [[maybe_unused]] std::uint32_t flags) {
#if defined(__linux__)
    int value = 0;
    if (::ioctl(fdOf(file), FS_IOC_GETFLAGS, &value) != 0) {
        return errno;
    }
    value = static_cast<int>((static_cast<unsigned>(value) & kKeepingFlags) | flags);
    return lastError(::ioctl(fdOf(file), FS_IOC_SETFLAGS, &value) != 0);
#else
    return ENOTSUP;
#endif
}

Error setMode(Handle file, unsigned mode) {
    return lastError(::fchmod(fdOf(file), static_cast<mode_t>(mode & 07777)) != 0);
}

// The group that the owner's own new file in the folder would have: the folder's where it is
// set-group-ID, or on the BSDs and macOS, which give every new file its folder's group; otherwise
// the owner's primary group (the folder's where the system knows no such user).
Error setOwner(Handle file, const Status& folder) {
    gid_t group = folder.group;
#if !defined(__APPLE__) && !defined(__FreeBSD__) && !defined(__NetBSD__) && \
    !defined(__OpenBSD__) && !defined(__DragonFly__)
    if ((folder.mode & S_ISGID) == 0) {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        int error = 0;
        while ((error = ::getpwuid_r(folder.owner, &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE) {
            buffer.resize(buffer.size() * 2);
        }
        if (error == 0 && found != nullptr) {
            group = found->pw_gid;
        }
    }
#endif
    return lastError(::fchown(fdOf(file), folder.owner, group) != 0);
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

volatile sig_atomic_t endingMeanwhile = 0;
bool deferred = false;
struct sigaction actionsBeforeDefer[std::size(kEndingSignals)];

extern "C" void noteEnding(int signal) {
    endingMeanwhile = signal;
}

Error deferEndings() {
    endingMeanwhile = 0;
    struct sigaction action {};
    action.sa_handler = noteEnding;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &actionsBeforeDefer[i]);
        // A signal the program ignores ends nothing.
        if (actionsBeforeDefer[i].sa_handler != SIG_IGN) {
            ::sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
    deferred = true;
    return 0;
}

// Only what deferEndings saved is put back.
Error deliverEndings() {
    if (!std::exchange(deferred, false)) {
        return 0;
    }
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], &actionsBeforeDefer[i], nullptr);
    }
    if (const int signal = endingMeanwhile) {
        endingMeanwhile = 0;
        ::raise(signal);
    }
    return 0;
}

}  // namespace entry

Calls calls = VORANIX_FILL_CALLS;

const Codes codes = {
    .interrupted = EINTR,
    .missing = ENOENT,
    .tooManyLinks = ELOOP,
    .exists = EEXIST,
    .isFolder = EISDIR,
    .stillThere = {},
    .noNewFile = {EACCES, EPERM, EROFS, ENAMETOOLONG},
    .noNameless = {EOPNOTSUPP, EISDIR, EINVAL, ENOENT},
    .unreplaceable = {EBUSY, EPERM, EXDEV},
    .noPublish = {ENOTSUP},
    .noSpace = {ENOSPC, EDQUOT},
    .unsupported = {ENOSYS, EOPNOTSUPP, ENOTSUP},
    .busy = {},
    .noFlags = {ENOTTY, ENOTSUP, EINVAL, ENOSYS},
#if defined(__linux__)
    .unwritableFlags = FS_IMMUTABLE_FL | FS_APPEND_FL,
#else
    .unwritableFlags = 0,
#endif
};

const char* const kSeparators = "/";

std::string describe(Error error, const std::string&) {
    return std::generic_category().message(error);
}

}  // namespace safe_file::system
