// Safe files on POSIX systems (Linux, macOS, the BSDs). The calls that differ between them sit
// behind feature tests: nameless new files (O_TMPFILE, Linux), the claim of space
// (posix_fallocate; fcntl F_PREALLOCATE on macOS), extended attributes (Linux and macOS, with
// macOS's extra arguments), and the exclusive creation by renaming (renameat2 or renamex_np).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__APPLE__)
#include <stdio.h>  // renamex_np
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "safe_file.hpp"

namespace safe_file {

namespace {

bool namedTemporaries = false;

[[noreturn]] void failWith(int error, const std::string& path) {
    failOn(std::generic_category().message(error), path);
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; an error that only the close reveals (some file systems report a failed
    // write there) is the caller's.
    int close() {
        int error = 0;
        if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) {
            error = errno;
        }
        fd_ = -1;
        return error;
    }

  private:
    int fd_;
};

Descriptor openFile(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return Descriptor(fd);
        }
    }
}

// Opens without blocking, so that a pipe at the path cannot hang the program; the checks that
// follow refuse it.
Descriptor openExisting(const std::string& path, int flags) {
    Descriptor file = openFile(path, flags | O_NONBLOCK | O_NOCTTY);
    if (!file.valid()) {
        failWith(errno, path);
    }
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status != -1) {
        ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    return file;
}

struct stat statusOf(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        failWith(errno, path);
    }
    return status;
}

// What may be read whole: a regular file within the size limit.
void checkReadable(const struct stat& status, const std::string& path) {
    if (S_ISDIR(status.st_mode)) {
        failWith(EISDIR, path);
    }
    if (!S_ISREG(status.st_mode)) {
        failOn("Not a regular file", path);
    }
    if (static_cast<std::uint64_t>(status.st_size) > kMaxSize) {
        failTooLarge(path);
    }
}

// Reads the whole file, straight into the result; `size` is what fstat said, and a file that has
// grown since is read on, up to the limit.
std::string readFrom(int fd, std::uint64_t size, const std::string& path) {
    std::string content;
    content.reserve(static_cast<std::size_t>(size) + 1);
    platform::adviseLargePages(content.data(), content.capacity());
    content.resize(content.capacity());
    std::size_t have = 0;
    for (;;) {
        if (have == content.size()) {
            if (have > kMaxSize) {
                failTooLarge(path);
            }
            content.resize(std::min<std::size_t>(have * 2, kMaxSize + 1));
        }
        const ssize_t got =
            ::pread(fd, content.data() + have, content.size() - have, static_cast<off_t>(have));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno, path);
        }
        if (got == 0) {
            content.resize(have);
            return content;
        }
        have += static_cast<std::size_t>(got);
    }
}

// Writes all of `bytes` at `offset`; `written` counts what reached the file, also when it fails.
void writeAt(int fd, std::string_view bytes, off_t offset, const std::string& path,
             std::size_t& written) {
    while (written < bytes.size()) {
        const ssize_t done = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                      offset + static_cast<off_t>(written));
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno, path);
        }
        written += static_cast<std::size_t>(done);
    }
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    std::size_t written = 0;
    writeAt(fd, bytes, 0, path, written);
}

void sync(int fd, const std::string& path) {
    // Some file systems cannot sync; that is no reason to refuse the file.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        failWith(errno, path);
    }
}

void closeChecked(Descriptor& file, const std::string& path) {
    if (const int error = file.close()) {
        failWith(error, path);
    }
}

// Makes a new name in the folder durable. The file is in place whatever this gives, so a
// failure here is not reported.
void syncFolder(const std::string& folder) {
    Descriptor directory = openFile(folder, O_RDONLY | O_DIRECTORY);
    if (directory.valid()) {
        ::fsync(directory.get());
    }
}

std::string folderOf(const std::string& path) {
    const auto cut = path.rfind('/');
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string baseOf(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A name that no other file in the folder has yet; the caller creates it exclusively and
// retries.
std::string temporaryName(const std::string& folder, const std::string& base) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder + "/." + base + ".";
    for (int i = 0; i < 8; ++i) {
        name += digits[random() % (sizeof digits - 1)];
    }
    return name + ".tmp";
}

constexpr int kTemporaryTries = 100;

// ---- Named temporary files are removed when SIGHUP, SIGINT or SIGTERM ends the process.

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
char pendingName[PATH_MAX + 1];
struct sigaction previousActions[std::size(kEndingSignals)];

extern "C" void removePendingAndEnd(int signal) {
    const int savedErrno = errno;
    if (pendingName[0] != '\0') {
        ::unlink(pendingName);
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
// of its name.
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

// A file name made by this process: removed on every way out and on an ending signal, unless
// kept. One at a time; create it with the ending signals held.
class TemporaryName {
  public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() { forget(true); }

    void set(const std::string& path) {
        path_ = path;
        if (path.size() >= sizeof pendingName) {
            return;
        }
        std::memcpy(pendingName, path.c_str(), path.size() + 1);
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
        installed_ = true;
    }
    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // The name now stands for the user's file.
    void keep() { forget(false); }
    void remove() { forget(true); }

  private:
    void forget(bool remove) {
        EndingSignalsHeld held;
        if (remove && !path_.empty()) {
            ::unlink(path_.c_str());
        }
        path_.clear();
        if (installed_) {
            pendingName[0] = '\0';
            for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
                ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
            }
            installed_ = false;
        }
    }

    std::string path_;
    bool installed_ = false;
};

// Gives a nameless file the name `to`. Returns 0 or the error.
int linkNameless([[maybe_unused]] int fd, [[maybe_unused]] const std::string& to) {
#if defined(O_TMPFILE)
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    int error = errno;
    // Without /proc, only a privileged process can name it through the descriptor itself.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
        ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return error == ENOENT ? errno : error;
#else
    return ENOTSUP;
#endif
}

// A new, empty file in a folder: nameless until it is published where the system allows it,
// so that a killed process leaves nothing behind; otherwise under a temporary name that goes
// on every way out and on an ending signal.
class NewFile {
  public:
    // Invalid when the folder takes no new file. Any other failure (no space, no descriptor
    // left) is reported as `path`'s: writing in place then could cut the file.
    NewFile(const std::string& folder, const std::string& base, mode_t mode,
            const std::string& path)
        : folder_(folder), base_(base) {
#if defined(O_TMPFILE)
        // It will need a temporary name before it takes its place.
        const long longestName = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (longestName > 0 && temporaryName("", base).size() - 1 > std::size_t(longestName)) {
            return;
        }
        if (!namedTemporaries) {
            fd_ = openFile(folder, O_TMPFILE | O_WRONLY, mode);
            if (fd_.valid()) {
                nameless_ = true;
                return;
            }
            const int error = errno;
            if (refusesNewFiles(error)) {
                return;
            }
            // Not on this file system or kernel: a named file instead.
            if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT) {
                failWith(error, path);
            }
        }
#endif
        for (int tries = 0; tries < kTemporaryTries; ++tries) {
            const std::string name = temporaryName(folder, base);
            EndingSignalsHeld held;
            fd_ = openFile(name, O_WRONLY | O_CREAT | O_EXCL, mode);
            if (fd_.valid()) {
                name_.set(name);
                return;
            }
            const int error = errno;
            if (refusesNewFiles(error)) {
                return;
            }
            if (error != EEXIST) {
                failWith(error, path);
            }
        }
    }

    bool valid() const {
        return fd_.valid();
    }
    int fd() const {
        return fd_.get();
    }

    // A temporary name for the file, beside where it goes; a nameless file gets one now.
    const std::string& name(const std::string& path) {
        for (int tries = 0; name_.empty() && tries < kTemporaryTries; ++tries) {
            const std::string name = temporaryName(folder_, base_);
            EndingSignalsHeld held;
            const int error = linkNameless(fd_.get(), name);
            if (error == 0) {
                name_.set(name);
            } else if (error != EEXIST) {
                failWith(error, path);
            }
        }
        if (name_.empty()) {
            failWith(EEXIST, path);
        }
        return name_.path();
    }

    // Publishes the file as `target`, never replacing what is there. Returns 0 or the error;
    // ENOTSUP where this file system knows no such way.
    int publishNew(const std::string& target) {
        if (nameless_) {
            return linkNameless(fd_.get(), target);
        }
        if (::link(name_.path().c_str(), target.c_str()) == 0) {
            name_.remove();
            return 0;
        }
        const int error = errno;
        if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS &&
            error != EMLINK) {
            return error;
        }
#if defined(__APPLE__)
        if (::renamex_np(name_.path().c_str(), target.c_str(), RENAME_EXCL) == 0) {
            name_.keep();
            return 0;
        }
#elif defined(RENAME_NOREPLACE)
        if (::renameat2(AT_FDCWD, name_.path().c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            name_.keep();
            return 0;
        }
#endif
        return errno == EEXIST ? EEXIST : ENOTSUP;
    }

    void close(const std::string& path) {
        closeChecked(fd_, path);
    }
    void keep() {
        name_.keep();
    }

  private:
    static bool refusesNewFiles(int error) {
        return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
    }

    std::string folder_, base_;
    Descriptor fd_;
    TemporaryName name_;
    bool nameless_ = false;
};

// Where a symbolic link at `path` that leads nowhere leads, so that the new file is made
// there, as writing through the link would; `path` itself when it is no link.
std::string linkEnd(const std::string& path) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        if (hops == 40) {
            failWith(ELOOP, path);
        }
        std::string target(static_cast<std::size_t>(status.st_size) + 256, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) {
            failWith(errno, path);
        }
        target.resize(static_cast<std::size_t>(length));
        current = target.starts_with('/') ? target : folderOf(current) + "/" + target;
    }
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

// Claims the space for a file of `size` bytes. Returns 0 or the error; a file system that
// cannot claim space ahead counts as done.
int claimSpace(int fd, off_t current, off_t size) {
#if defined(__APPLE__)
    fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, size - current, 0};
    if (::fcntl(fd, F_PREALLOCATE, &store) == 0) {
        return 0;
    }
    const int error = errno;
#else
    (void)current;
    const int error = ::posix_fallocate(fd, 0, size);
#endif
    return error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL ? 0 : error;
}

// Takes the exclusive advisory lock, waiting a while for another holder. A file system
// without such locks is used without.
void lockExclusive(int fd, const std::string& path,
                   std::chrono::steady_clock::time_point deadline) {
    waitForLock(path, deadline, [fd, &path] {
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL) {
                return true;
            }
            if (error != EWOULDBLOCK) {
                failWith(error, path);
            }
            return false;
        }
    });
}

}  // namespace

void useNamedTemporariesForTesting(bool named) {
    namedTemporaries = named;
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string readWhole(const std::string& path) {
    Descriptor file = openExisting(path, O_RDONLY);
    const struct stat status = statusOf(file.get(), path);
    checkReadable(status, path);
    return readFrom(file.get(), static_cast<std::uint64_t>(status.st_size), path);
}

void createNew(const std::string& path, std::string_view content) {
    const std::string target = linkEnd(path);
    const std::string folder = folderOf(target);
    if (NewFile out(folder, baseOf(target), 0666, path); out.valid()) {
        writeAll(out.fd(), content, path);
        sync(out.fd(), path);
        const int error = out.publishNew(target);
        if (error == 0) {
            out.close(path);
            syncFolder(folder);
            return;
        }
        if (error != ENOTSUP) {
            failWith(error, path);
        }
    }
    // No new file beside it, or no way to publish one without replacing: create the file
    // itself, exclusively, and take it away again if the copy fails or the process is ended.
    TemporaryName created;
    Descriptor out;
    {
        EndingSignalsHeld held;
        out = openFile(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!out.valid()) {
            failWith(errno, path);
        }
        created.set(target);
    }
    writeAll(out.get(), content, path);
    sync(out.get(), path);
    closeChecked(out, path);
    created.keep();
    syncFolder(folder);
}

struct Rewrite::Impl {
    std::string path;
    Descriptor file;
    struct stat status {};
    std::string content;

    // The real file behind the path, links resolved; empty when it must be rewritten in
    // place: other hard links would keep the old content.
    std::string replaceableTarget() const {
        if (status.st_nlink != 1) {
            return {};
        }
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            return {};
        }
        std::string target(real);
        std::free(real);
        struct stat now {};
        if (::stat(target.c_str(), &now) != 0 || now.st_dev != status.st_dev ||
            now.st_ino != status.st_ino) {
            return {};
        }
        return target;
    }

    // Writes `bytes` to a new file and gives it the old one's name. Returns false, with
    // nothing changed, where the new file could not stand for the old one: the folder takes no
    // new file, the name cannot be replaced (a file mounted on its own, someone else's file in
    // a sticky folder), or the old file's owner, group or extended attributes cannot be given
    // to it exactly.
    bool replaceWithNewFile(const std::string& target, const Content& content) {
        const std::string folder = folderOf(target);
        NewFile out(folder, baseOf(target), 0600, path);
        if (!out.valid()) {
            return false;
        }
        // The owner first: changing it clears the set-user and set-group bits.
        if (::fchown(out.fd(), status.st_uid, status.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(out.fd(), -1, status.st_gid);
        }
        struct stat made {};
        if (::fstat(out.fd(), &made) != 0 || made.st_uid != status.st_uid ||
            made.st_gid != status.st_gid || !copyAttributesExactly(file.get(), out.fd())) {
            return false;
        }
        if (::fchmod(out.fd(), status.st_mode & 07777) != 0) {
            failWith(errno, path);
        }
        std::size_t written = 0;
        content([&out, &written, this](std::string_view piece) {
            if (written + piece.size() > kMaxSize) {
                failTooLargeToSave(path);
            }
            std::size_t done = 0;
            writeAt(out.fd(), piece, static_cast<off_t>(written), path, done);
            written += done;
        });
        sync(out.fd(), path);
        const std::string& name = out.name(path);
        out.close(path);
        if (::rename(name.c_str(), target.c_str()) != 0) {
            const int error = errno;
            if (error == EBUSY || error == EPERM || error == EXDEV) {
                return false;
            }
            failWith(error, path);
        }
        out.keep();
        syncFolder(folder);
        return true;
    }

    void rewriteInPlace(std::string_view bytes) {
        // The old bytes, to be written back if the rewrite fails; the lock keeps them as read.
        const std::string old =
            readFrom(file.get(), static_cast<std::uint64_t>(status.st_size), path);
        const auto oldSize = static_cast<off_t>(old.size());
        const auto newSize = static_cast<off_t>(bytes.size());
        if (newSize > oldSize) {
            if (const int error = claimSpace(file.get(), oldSize, newSize)) {
                // What an emulated claim may have added at the end goes again.
                [[maybe_unused]] const int ignored = ::ftruncate(file.get(), oldSize);
                failWith(error, path);
            }
        }
        std::size_t written = 0;
        bool cut = false;
        try {
            writeAt(file.get(), bytes, 0, path, written);
            if (::ftruncate(file.get(), newSize) != 0) {
                failWith(errno, path);
            }
            cut = newSize < oldSize;
            sync(file.get(), path);
        } catch (...) {
            restore(old, cut ? old.size() : std::min(written, old.size()));
            throw;
        }
        closeChecked(file, path);
    }

    // Puts back the old bytes up to `changed` and the old length. The failure that led here is
    // the one reported, whatever this gives.
    void restore(const std::string& old, std::size_t changed) {
        std::size_t written = 0;
        try {
            writeAt(file.get(), std::string_view(old).substr(0, changed), 0, path, written);
        } catch (const std::exception&) {
        }
        [[maybe_unused]] const int truncated =
            ::ftruncate(file.get(), static_cast<off_t>(old.size()));
        ::fsync(file.get());
    }
};

Rewrite::Rewrite(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    for (;;) {
        // Opened for writing before anything else: a read-only file is refused here and stays
        // as it is. Nothing is truncated.
        impl_->file = openExisting(path, O_RDWR);
        checkReadable(statusOf(impl_->file.get(), path), path);
        lockExclusive(impl_->file.get(), path, deadline);
        // A save that held the lock meanwhile may have put a new file in this one's place.
        impl_->status = statusOf(impl_->file.get(), path);
        struct stat atPath {};
        if (impl_->status.st_nlink > 0 && ::stat(path.c_str(), &atPath) == 0 &&
            atPath.st_dev == impl_->status.st_dev && atPath.st_ino == impl_->status.st_ino) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failOn("The file keeps being replaced", path);
        }
    }
    checkReadable(impl_->status, path);
    impl_->content =
        readFrom(impl_->file.get(), static_cast<std::uint64_t>(impl_->status.st_size), path);
}

Rewrite::~Rewrite() = default;

std::string& Rewrite::content() {
    return impl_->content;
}

void Rewrite::replace(const Content& content) {
    const std::string target = impl_->replaceableTarget();
    if (target.empty() || !impl_->replaceWithNewFile(target, content)) {
        impl_->rewriteInPlace(wholeContent(content, impl_->path));
    }
}

}  // namespace safe_file
