// The configuration file: its paths, its first creation from the template, the default folder
// read at start-up, and the save that never leaves a half-written file behind.
#include "config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "document.hpp"
#include "platform.hpp"
#include "wtf8.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cstdio>
#include <cstdlib>
#endif

namespace config_file {

namespace {

bool isWindows(std::string_view osName) {
    return osName == "Windows";
}

// Like the system's own reports: what went wrong, then the path it concerns.
[[noreturn]] void failOn(const std::string& reason, const std::string& path) {
    throw std::runtime_error(reason + ": '" + path + "'");
}

// A name no other file in the folder has yet; the caller creates it exclusively and retries.
std::string temporaryName(const std::string& base) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + base + ".";
    for (int i = 0; i < 8; ++i) {
        name += digits[random() % (sizeof digits - 1)];
    }
    return name + ".tmp";
}

constexpr int temporaryTries = 100;

}  // namespace

#ifdef _WIN32

// ---- Windows: the wide file interfaces; paths are WTF-8 outside, UTF-16 inside.
namespace {

std::string systemText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "Windows error " + std::to_string(code);
    }
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // One line: the system ends its messages with a full stop and CR LF.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    return wtf8::fromWide(text);
}

// The C library's wording for the common failures, as on every other system; the system's own
// text for the rest.
std::string describe(DWORD code) {
    int error = 0;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            error = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            error = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            error = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            error = ENOSPC;
            break;
        case ERROR_INVALID_NAME:
            error = EINVAL;
            break;
        case ERROR_TOO_MANY_OPEN_FILES:
            error = EMFILE;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            error = ENOMEM;
            break;
        default:
            return systemText(code);
    }
    return std::generic_category().message(error);
}

[[noreturn]] void failWith(DWORD code, const std::string& path) {
    failOn(describe(code), path);
}

class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() { close(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes now; an error that only the close reveals is the caller's.
    DWORD close() {
        DWORD error = 0;
        if (valid() && !CloseHandle(handle_)) {
            error = GetLastError();
        }
        handle_ = INVALID_HANDLE_VALUE;
        return error;
    }

  private:
    HANDLE handle_;
};

// Deletes a temporary file on every way out, unless it has been put in its place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            DeleteFileW(path_.c_str());
        }
    }
    const std::wstring& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    std::wstring path_;
};

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring folderOf(const std::wstring& path) {
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? L"." : path.substr(0, cut);
}

std::wstring baseOf(const std::wstring& path) {
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool exists(const std::string& path) {
    // Opening follows symbolic links, as the existence test must; a folder opens too.
    Handle probe(CreateFileW(wtf8::toWide(path).c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (probe.valid()) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

std::string readAll(HANDLE file, const std::string& path) {
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            failWith(GetLastError(), path);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, got);
    }
}

void writeAll(HANDLE file, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            failWith(GetLastError(), path);
        }
        bytes.remove_prefix(written);
    }
}

void flushAndClose(Handle& file, const std::string& path) {
    if (!FlushFileBuffers(file.get())) {
        failWith(GetLastError(), path);
    }
    if (const DWORD error = file.close()) {
        failWith(error, path);
    }
}

std::string readWhole(const std::string& path) {
    Handle file(CreateFileW(wtf8::toWide(path).c_str(), GENERIC_READ, shareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        failWith(GetLastError(), path);
    }
    return readAll(file.get(), path);
}

// A new, empty file beside `target`, or an invalid handle when the folder will not take one.
// Any other failure (a full disk, say) is reported as `path`'s: writing in place then could
// cut the file.
Handle createTemporary(const std::wstring& target, std::wstring& temporaryPath,
                       const std::string& path) {
    const std::wstring folder = folderOf(target);
    const std::string base = wtf8::fromWide(baseOf(target));
    for (int tries = 0; tries < temporaryTries; ++tries) {
        temporaryPath = folder + L"\\" + wtf8::toWide(temporaryName(base));
        Handle file(CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) {
            return file;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            return Handle();
        }
        if (error != ERROR_FILE_EXISTS) {
            failWith(error, path);
        }
    }
    return Handle();
}

void copyTemplate(const std::string& source, const std::string& path) {
    const std::string content = readWhole(source);
    const std::wstring target = wtf8::toWide(path);
    std::wstring temporaryPath;
    if (Handle out = createTemporary(target, temporaryPath, path); out.valid()) {
        TemporaryFile temporary(temporaryPath);
        writeAll(out.get(), content, path);
        flushAndClose(out, path);
        // Without MOVEFILE_REPLACE_EXISTING: whatever appeared at the path meanwhile stays.
        if (!MoveFileExW(temporary.path().c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            failWith(GetLastError(), path);
        }
        temporary.keep();
        return;
    }
    Handle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        failWith(GetLastError(), path);
    }
    TemporaryFile created(target);
    writeAll(out.get(), content, path);
    flushAndClose(out, path);
    created.keep();
}

// The configuration file opened for the save: writable, a plain file, its content read.
class Rewrite {
  public:
    explicit Rewrite(const std::string& path) : path_(path) {
        file_ =
            Handle(CreateFileW(wtf8::toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, shareAll,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.valid()) {
            failWith(GetLastError(), path);
        }
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileType(file_.get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(file_.get(), &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            failOn("Not a regular file", path);
        }
        links_ = information.nNumberOfLinks;
        content_ = readAll(file_.get(), path);
        // Through a symbolic link, the file it leads to is the one to replace.
        std::wstring final(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetFinalPathNameByHandleW(file_.get(), final.data(),
                                                           static_cast<DWORD>(final.size()),
                                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (length == 0) {
                final = wtf8::toWide(path);
                break;
            }
            if (length < final.size()) {
                final.resize(length);
                break;
            }
            final.resize(length + 1);
        }
        target_ = final;
    }

    std::string takeContent() { return std::move(content_); }

    void replace(std::string_view bytes) {
        std::wstring temporaryPath;
        Handle out;
        if (links_ == 1) {
            out = createTemporary(target_, temporaryPath, path_);
        }
        if (!out.valid()) {
            rewriteInPlace(bytes);
            return;
        }
        TemporaryFile temporary(temporaryPath);
        writeAll(out.get(), bytes, path_);
        flushAndClose(out, path_);
        file_.close();
        // ReplaceFileW keeps the old file's attributes and security; MoveFileExW is the
        // fallback where the volume does not support it.
        if (!ReplaceFileW(target_.c_str(), temporary.path().c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) &&
            !MoveFileExW(temporary.path().c_str(), target_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            failWith(GetLastError(), path_);
        }
        temporary.keep();
    }

  private:
    void rewriteInPlace(std::string_view bytes) {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) {
            failWith(GetLastError(), path_);
        }
        writeAll(file_.get(), bytes, path_);
        if (!SetEndOfFile(file_.get())) {
            failWith(GetLastError(), path_);
        }
        flushAndClose(file_, path_);
    }

    std::string path_;
    Handle file_;
    DWORD links_ = 1;
    std::string content_;
    std::wstring target_;
};

}  // namespace

#else

// ---- POSIX.
namespace {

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

// Removes a temporary file on every way out, unless it has been put in its place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }
    void remove() {
        ::unlink(path_.c_str());
        path_.clear();
    }

  private:
    std::string path_;
};

Descriptor openFile(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return Descriptor(fd);
        }
    }
}

// Opens without blocking, so that a pipe at the path cannot hang the program, then reads in
// the ordinary way.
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

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string readAll(int fd, const std::string& path) {
    std::string content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno, path);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void syncAndClose(Descriptor& file, const std::string& path) {
    // Some file systems cannot sync; that is no reason to refuse the file.
    if (::fsync(file.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        failWith(errno, path);
    }
    if (const int error = file.close()) {
        failWith(error, path);
    }
}

// Makes the new name in the folder durable. The file is already in place whatever this gives,
// so a failure here is not reported.
void syncFolder(const std::string& folder) {
    Descriptor directory = openFile(folder, O_RDONLY | O_DIRECTORY);
    if (directory.valid()) {
        ::fsync(directory.get());
    }
}

std::string readWhole(const std::string& path) {
    Descriptor file = openExisting(path, O_RDONLY);
    return readAll(file.get(), path);
}

// A new, empty file beside `target`, or an invalid descriptor when the folder will not take one.
// Any other failure (no space, no descriptor left) is reported as `path`'s: writing in place
// then could cut the file.
Descriptor createTemporary(const std::string& target, mode_t mode, std::string& temporaryPath,
                           const std::string& path) {
    const std::string folder = folderOf(target);
    const std::string base = baseOf(target);
    for (int tries = 0; tries < temporaryTries; ++tries) {
        temporaryPath = folder + "/" + temporaryName(base);
        Descriptor file = openFile(temporaryPath, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (file.valid()) {
            return file;
        }
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG) {
            return Descriptor();
        }
        if (error != EEXIST) {
            failWith(error, path);
        }
    }
    return Descriptor();
}

// Where a dangling symbolic link at `path` leads, so that the new file is made there, as
// writing through the link would; `path` itself when it is no link.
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

// Gives the finished temporary file its final name, never replacing whatever is there.
// Returns 0, or the error; ENOTSUP when this file system knows neither way.
int publishNew(const std::string& temporaryPath, const std::string& target) {
    if (::link(temporaryPath.c_str(), target.c_str()) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS &&
        error != EMLINK) {
        return error;
    }
#if defined(__APPLE__)
    if (::renamex_np(temporaryPath.c_str(), target.c_str(), RENAME_EXCL) == 0) {
        return 0;
    }
    return errno == EEXIST ? EEXIST : ENOTSUP;
#elif defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, temporaryPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    return errno == EEXIST ? EEXIST : ENOTSUP;
#else
    return ENOTSUP;
#endif
}

void copyTemplate(const std::string& source, const std::string& path) {
    const std::string content = readWhole(source);
    const std::string target = linkEnd(path);
    std::string temporaryPath;
    if (Descriptor out = createTemporary(target, 0666, temporaryPath, path); out.valid()) {
        TemporaryFile temporary(temporaryPath);
        writeAll(out.get(), content, path);
        syncAndClose(out, path);
        const int error = publishNew(temporary.path(), target);
        if (error == 0) {
            // The temporary name goes before the folder is synced, so that none is left after a
            // crash.
            temporary.remove();
            syncFolder(folderOf(target));
            return;
        }
        if (error != ENOTSUP) {
            failWith(error, path);
        }
    }
    // No temporary file here, or no way to publish one without replacing: create the file
    // itself, exclusively, and take it away again if the copy fails.
    Descriptor out = openFile(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out.valid()) {
        failWith(errno, path);
    }
    TemporaryFile created(target);
    writeAll(out.get(), content, path);
    syncAndClose(out, path);
    created.keep();
    syncFolder(folderOf(target));
}

// The configuration file opened for the save: writable, a plain file, its content read.
class Rewrite {
  public:
    explicit Rewrite(const std::string& path) : path_(path) {
        // Opening for writing before anything else: a read-only file is refused here and
        // stays as it is. Nothing is truncated.
        file_ = openExisting(path, O_RDWR);
        if (::fstat(file_.get(), &status_) != 0) {
            failWith(errno, path);
        }
        if (!S_ISREG(status_.st_mode)) {
            failOn("Not a regular file", path);
        }
        content_ = readAll(file_.get(), path);
    }

    std::string takeContent() { return std::move(content_); }

    void replace(std::string_view bytes) {
        const std::string target = replaceableTarget();
        if (target.empty() || !replaceWithNewFile(target, bytes)) {
            rewriteInPlace(bytes);
        }
    }

  private:
    // The real file behind the path, links resolved; empty when it must be rewritten in
    // place: other hard links would keep the old content.
    std::string replaceableTarget() const {
        if (status_.st_nlink != 1) {
            return {};
        }
        char* real = ::realpath(path_.c_str(), nullptr);
        if (real == nullptr) {
            return {};
        }
        std::string target(real);
        std::free(real);
        struct stat status {};
        if (::stat(target.c_str(), &status) != 0 || status.st_dev != status_.st_dev ||
            status.st_ino != status_.st_ino) {
            return {};
        }
        return target;
    }

    // Writes `bytes` to a new file and puts it in the old one's place. Returns false, with
    // nothing changed, where the new file could not stand for the old one: the folder takes no
    // new file, the name cannot be replaced (a file mounted on its own, someone else's file in
    // a sticky folder), or the old file's owner, group or extended attributes cannot be given
    // to it.
    bool replaceWithNewFile(const std::string& target, std::string_view bytes) {
        std::string temporaryPath;
        Descriptor out = createTemporary(target, 0600, temporaryPath, path_);
        if (!out.valid()) {
            return false;
        }
        TemporaryFile temporary(temporaryPath);
        // The owner first: changing it clears the set-user and set-group bits.
        if (::fchown(out.get(), status_.st_uid, status_.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(out.get(), -1, status_.st_gid);
        }
        struct stat made {};
        if (::fstat(out.get(), &made) != 0 || made.st_uid != status_.st_uid ||
            made.st_gid != status_.st_gid || !copyExtendedAttributes(out.get())) {
            return false;
        }
        if (::fchmod(out.get(), status_.st_mode & 07777) != 0) {
            failWith(errno, path_);
        }
        writeAll(out.get(), bytes, path_);
        syncAndClose(out, path_);
        if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
            const int error = errno;
            if (error == EBUSY || error == EPERM || error == EXDEV) {
                return false;
            }
            failWith(error, path_);
        }
        temporary.keep();
        syncFolder(folderOf(target));
        return true;
    }

    // Access lists and security labels live there. False when any cannot be copied.
    bool copyExtendedAttributes(int to) const {
#if defined(__linux__)
        const ssize_t size = ::flistxattr(file_.get(), nullptr, 0);
        if (size <= 0) {
            return size == 0 || errno == ENOTSUP;
        }
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t listed = ::flistxattr(file_.get(), names.data(), names.size());
        if (listed < 0) {
            return false;
        }
        names.resize(static_cast<std::size_t>(listed));
        for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
            const char* name = names.c_str() + at;
            const ssize_t length = ::fgetxattr(file_.get(), name, nullptr, 0);
            if (length < 0) {
                return false;
            }
            std::string value(static_cast<std::size_t>(length), '\0');
            const ssize_t got = ::fgetxattr(file_.get(), name, value.data(), value.size());
            if (got < 0 ||
                ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
                return false;
            }
        }
#else
        (void)to;
#endif
        return true;
    }

    void rewriteInPlace(std::string_view bytes) {
        reserve(bytes.size());
        if (::lseek(file_.get(), 0, SEEK_SET) != 0) {
            failWith(errno, path_);
        }
        writeAll(file_.get(), bytes, path_);
        if (::ftruncate(file_.get(), static_cast<off_t>(bytes.size())) != 0) {
            failWith(errno, path_);
        }
        syncAndClose(file_, path_);
    }

    // Space for a longer content is claimed before any byte is overwritten, so that a full disk
    // fails the save with the file still whole.
    void reserve(std::size_t size) {
        if (static_cast<off_t>(size) <= status_.st_size) {
            return;
        }
        const int error = ::posix_fallocate(file_.get(), 0, static_cast<off_t>(size));
        if (error == 0 || error == EOPNOTSUPP || error == EINVAL) {
            return;
        }
        // What an emulated claim may have added at the end goes again.
        [[maybe_unused]] const int ignored = ::ftruncate(file_.get(), status_.st_size);
        failWith(error, path_);
    }

    std::string path_;
    Descriptor file_;
    struct stat status_ {};
    std::string content_;
};

}  // namespace

#endif

// ---- The same on every system.
namespace {

// Catches every failure of one operation, shows it in the error box with the operation's
// prefix, and raises it again with the same text.
template <typename Operation>
auto reported(std::string_view prefix, const ErrorBox& errorBox, Operation&& operation)
    -> decltype(operation()) {
    std::string text(prefix);
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        text += "Out of memory";
    } catch (const std::exception& failure) {
        text += failure.what();
    } catch (...) {
        text += "Unknown failure";
    }
    // Out of the operation's scopes: every file it opened is closed by now.
    try {
        if (errorBox) {
            errorBox(text);
        }
    } catch (...) {
        // A box that cannot be shown must not hide the failure it was to show.
    }
    throw Failure(text);
}

void requireOption(const document::Document& config) {
    if (config.kindAt({}) != document::Kind::Object) {
        throw std::runtime_error("The configuration is not a JSON object");
    }
    const auto option = config.kindAt({"option"});
    if (!option) {
        throw std::runtime_error("'option'");
    }
    if (*option != document::Kind::Object) {
        throw std::runtime_error("'option' is not a JSON object");
    }
}

}  // namespace

std::string homePath(std::string_view osName, const Environment& environment) {
    const auto variable = [&environment](const char* name) {
        std::optional<std::string> value = environment(name);
        if (!value) {
            throw std::runtime_error(std::string("The environment variable ") + name +
                                     " is not set");
        }
        return std::move(*value);
    };
    if (!isWindows(osName)) {
        return variable("HOME");
    }
    std::string home = variable("HOMEDRIVE");
    home += variable("HOMEPATH");
    for (char& c : home) {
        if (c == '\\') {
            c = '/';
        }
    }
    return home;
}

std::string configPath(std::string_view osName, std::string_view homePath) {
    std::string path(homePath);
    path += isWindows(osName) ? '\\' : '/';
    path += CONFIG_NAME;
    return path;
}

std::string templatePath(std::string_view osName, std::string_view programFolder) {
    std::string path(programFolder);
    path += isWindows(osName) ? "\\Lib\\site-packages\\voranix\\template\\" : "/template/";
    path += CONFIG_NAME;
    return path;
}

std::optional<std::string> init(const Location& location, const ErrorBox& errorBox) {
    return reported("initException ", errorBox, [&location]() -> std::optional<std::string> {
        const std::string path = configPath(location.osName, location.homePath);
        if (!exists(path)) {
            // The new file is not read: the field stays empty this time.
            const std::string folder =
                location.programFolder.empty() ? platform::programFolder() : location.programFolder;
            copyTemplate(templatePath(location.osName, folder), path);
            return std::nullopt;
        }
        const auto config = document::Document::parse(readWhole(path));
        requireOption(config);
        const auto pantry = config.kindAt({"option", "pantry"});
        if (!pantry) {
            throw std::runtime_error("'pantry'");
        }
        if (*pantry == document::Kind::Null) {
            return std::nullopt;
        }
        return config.textAt({"option", "pantry"});
    });
}

void save(const Location& location, std::string_view text, const ErrorBox& errorBox) {
    reported("runException ", errorBox, [&location, text] {
        const std::string path = configPath(location.osName, location.homePath);
        Rewrite file(path);
        auto config = document::Document::parse(file.takeContent());
        requireOption(config);
        config.setMember({"option"}, "pantry",
                         text.empty() ? std::nullopt : std::optional<std::string_view>(text));
        file.replace(config.write(platform::lineEnd(location.osName)));
    });
}

}  // namespace config_file
