// Safe files on Windows: the wide file interfaces; paths are WTF-8 outside, UTF-16 inside. The
// same rules as on POSIX: a new file put in the old one's place, or an in-place rewrite with
// space claimed first and the old bytes written back on failure, under an exclusive lock.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "safe_file.hpp"
#include "wtf8.hpp"

namespace safe_file {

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

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wtf8::toWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The C library's wording for the common failures, as on every other system. A file in use by
// another program gets the system's own text, which tells the user to close that program rather
// than look at permissions; so does every failure without a counterpart.
std::string describe(DWORD code, const std::string& path) {
    int error = 0;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            error = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
            // Windows opens no folder as a file, and says no more than this.
            error = isFolder(path) ? EISDIR : EACCES;
            break;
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
        case ERROR_FILE_TOO_LARGE:
            error = EFBIG;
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
    failOn(describe(code, path), path);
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

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring folderOf(const std::wstring& path) {
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? L"." : path.substr(0, cut);
}

std::wstring baseOf(const std::wstring& path) {
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring temporaryName(const std::wstring& folder, const std::wstring& base) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring name = folder + L"\\." + base + L".";
    for (int i = 0; i < 8; ++i) {
        name += digits[random() % (std::size(digits) - 1)];
    }
    return name + L".tmp";
}

constexpr int kTemporaryTries = 100;

// What may be read whole: a file on a disk within the size limit; its size.
std::uint64_t checkReadable(HANDLE file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        failOn("Not a regular file", path);
    }
    const std::uint64_t size =
        (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    if (size > kMaxSize) {
        failTooLarge(path);
    }
    return size;
}

void seek(HANDLE file, std::uint64_t offset, const std::string& path) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        failWith(GetLastError(), path);
    }
}

// Reads from the start to the end, straight into the result; a file that has grown since its
// size was taken is read on, up to the limit.
std::string readFromStart(HANDLE file, std::uint64_t size, const std::string& path) {
    seek(file, 0, path);
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == content.size()) {
            if (have > kMaxSize) {
                failTooLarge(path);
            }
            content.resize(std::min<std::size_t>(have * 2, kMaxSize + 1));
        }
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - have, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file, content.data() + have, chunk, &got, nullptr)) {
            failWith(GetLastError(), path);
        }
        if (got == 0) {
            content.resize(have);
            return content;
        }
        have += got;
    }
}

// Writes all of `bytes` at the current position; `written` counts what reached the file, also
// when it fails.
void writeFrom(HANDLE file, std::string_view bytes, const std::string& path, std::size_t& written) {
    while (written < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
            failWith(GetLastError(), path);
        }
        written += done;
    }
}

void writeFromStart(HANDLE file, std::string_view bytes, const std::string& path,
                    std::size_t& written) {
    seek(file, 0, path);
    writeFrom(file, bytes, path, written);
}

void writeAll(HANDLE file, std::string_view bytes, const std::string& path) {
    std::size_t written = 0;
    writeFromStart(file, bytes, path, written);
}

void setLength(HANDLE file, std::uint64_t size, const std::string& path) {
    seek(file, size, path);
    if (!SetEndOfFile(file)) {
        failWith(GetLastError(), path);
    }
}

void flush(HANDLE file, const std::string& path) {
    if (!FlushFileBuffers(file)) {
        failWith(GetLastError(), path);
    }
}

void closeChecked(Handle& file, const std::string& path) {
    if (const DWORD error = file.close()) {
        failWith(error, path);
    }
}

// Marks a file for deletion when its last handle closes, or takes the mark away again. A
// process that is killed has its handles closed by the system: the file goes with it.
bool markForDeletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// A new, empty file beside `target`, deleted on every way out unless published, and by the
// system when the process ends before that. Invalid when the folder will not take one; any
// other failure (a full disk, say) is reported as `path`'s: writing in place then could cut the
// file.
class NewFile {
  public:
    NewFile(const std::wstring& target, const std::string& path) {
        const std::wstring folder = folderOf(target), base = baseOf(target);
        for (int tries = 0; tries < kTemporaryTries; ++tries) {
            name_ = temporaryName(folder, base);
            file_ = Handle(CreateFileW(name_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file_.valid()) {
                marked_ = markForDeletion(file_.get(), true);
                return;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED) {
                break;
            }
            if (error != ERROR_FILE_EXISTS) {
                failWith(error, path);
            }
        }
        name_.clear();
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (file_.valid() && !marked_) {
            file_.close();
            DeleteFileW(name_.c_str());
        } else if (!name_.empty() && !file_.valid()) {
            DeleteFileW(name_.c_str());
        }
    }

    bool valid() const { return file_.valid(); }
    HANDLE get() const { return file_.get(); }
    const std::wstring& name() const { return name_; }

    // Writes and flushes the content, then closes the file with its name kept for publishing.
    void finish(std::string_view bytes, const std::string& path) {
        finish([bytes](const Rewrite::Sink& sink) { sink(bytes); }, path);
    }
    void finish(const Rewrite::Content& content, const std::string& path) {
        std::uint64_t written = 0;
        content([this, &written, &path](std::string_view piece) {
            if (written + piece.size() > kMaxSize) {
                failTooLargeToSave(path);
            }
            std::size_t done = 0;
            writeFrom(file_.get(), piece, path, done);
            written += done;
        });
        flush(file_.get(), path);
        if (marked_ && !markForDeletion(file_.get(), false)) {
            failWith(GetLastError(), path);
        }
        marked_ = false;
        closeChecked(file_, path);
    }
    // The name now stands for the user's file.
    void keep() { name_.clear(); }

  private:
    std::wstring name_;
    Handle file_;
    bool marked_ = false;
};

// Takes an exclusive lock on the whole file, waiting a while for another holder.
void lockExclusive(HANDLE file, const std::string& path,
                   std::chrono::steady_clock::time_point deadline) {
    waitForLock(path, deadline, [file, &path] {
        OVERLAPPED whole{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            failWith(error, path);
        }
        return false;
    });
}

}  // namespace

void useNamedTemporariesForTesting(bool) {}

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

std::string readWhole(const std::string& path) {
    Handle file(CreateFileW(wtf8::toWide(path).c_str(), GENERIC_READ, shareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        failWith(GetLastError(), path);
    }
    return readFromStart(file.get(), checkReadable(file.get(), path), path);
}

void createNew(const std::string& path, std::string_view content) {
    const std::wstring target = wtf8::toWide(path);
    if (NewFile out(target, path); out.valid()) {
        out.finish(content, path);
        // Without MOVEFILE_REPLACE_EXISTING: whatever appeared at the path meanwhile stays.
        if (!MoveFileExW(out.name().c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            failWith(GetLastError(), path);
        }
        out.keep();
        return;
    }
    Handle out(CreateFileW(target.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        failWith(GetLastError(), path);
    }
    const bool marked = markForDeletion(out.get(), true);
    try {
        writeAll(out.get(), content, path);
        flush(out.get(), path);
        if (marked && !markForDeletion(out.get(), false)) {
            failWith(GetLastError(), path);
        }
        closeChecked(out, path);
    } catch (...) {
        out.close();
        if (!marked) {
            DeleteFileW(target.c_str());
        }
        throw;
    }
}

struct Rewrite::Impl {
    std::string path;
    Handle file;
    BY_HANDLE_FILE_INFORMATION read{};  // the file as it was read
    DWORD links = 1;
    std::uint64_t size = 0;
    std::string content;
    std::wstring target;

    // Through a symbolic link, the file it leads to is the one to replace.
    std::wstring finalPath() const {
        std::wstring final(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetFinalPathNameByHandleW(file.get(), final.data(),
                                                           static_cast<DWORD>(final.size()),
                                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (length == 0) {
                return wtf8::toWide(path);
            }
            if (length < final.size()) {
                final.resize(length);
                return final;
            }
            final.resize(length + 1);
        }
    }

    // Writes `bytes` to a new file and puts it in the old one's place. False, with nothing
    // changed, where the folder takes no new file or the name cannot be replaced.
    bool replaceWithNewFile(const Content& content) {
        if (links != 1) {
            return false;
        }
        NewFile out(target, path);
        if (!out.valid()) {
            return false;
        }
        out.finish(content, path);
        // The lock goes with the handle; the new file takes the old one's place at once.
        file.close();
        // ReplaceFileW keeps the old file's attributes and security; MoveFileExW is the
        // fallback where the volume does not support it.
        if (!ReplaceFileW(target.c_str(), out.name().c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) &&
            !MoveFileExW(out.name().c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = GetLastError();
            // A name that cannot be replaced (no right to delete the file, another volume):
            // the file is rewritten in place, if it is still the one that was read.
            const bool unreplaceable = error == ERROR_ACCESS_DENIED ||
                                       error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
                                       error == ERROR_NOT_SAME_DEVICE;
            if (!unreplaceable || !reopenUnchanged()) {
                failWith(error, path);
            }
            return false;
        }
        out.keep();
        return true;
    }

    // Opens and locks the file again; true when it is still the very file that was read, as it
    // was read.
    bool reopenUnchanged() {
        file = Handle(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        BY_HANDLE_FILE_INFORMATION now{};
        if (!file.valid()) {
            return false;
        }
        lockExclusive(file.get(), path,
                      std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds));
        return GetFileInformationByHandle(file.get(), &now) &&
               now.dwVolumeSerialNumber == read.dwVolumeSerialNumber &&
               now.nFileIndexHigh == read.nFileIndexHigh &&
               now.nFileIndexLow == read.nFileIndexLow && now.nFileSizeHigh == read.nFileSizeHigh &&
               now.nFileSizeLow == read.nFileSizeLow &&
               CompareFileTime(&now.ftLastWriteTime, &read.ftLastWriteTime) == 0;
    }

    void rewriteInPlace(std::string_view bytes) {
        // The old bytes, to be written back if the rewrite fails; the lock keeps them as read.
        const std::string old = readFromStart(file.get(), size, path);
        if (bytes.size() > old.size()) {
            // Space for the longer content is claimed before any byte is overwritten.
            try {
                setLength(file.get(), bytes.size(), path);
            } catch (...) {
                setLengthQuietly(old.size());
                throw;
            }
        }
        std::size_t written = 0;
        bool cut = false;
        try {
            writeFromStart(file.get(), bytes, path, written);
            setLength(file.get(), bytes.size(), path);
            cut = bytes.size() < old.size();
            flush(file.get(), path);
        } catch (...) {
            restore(old, cut ? old.size() : std::min(written, old.size()));
            throw;
        }
        closeChecked(file, path);
    }

    void setLengthQuietly(std::uint64_t length) {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(length);
        if (SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) {
            SetEndOfFile(file.get());
        }
    }

    // Puts back the old bytes up to `changed` and the old length. The failure that led here is
    // the one reported, whatever this gives.
    void restore(const std::string& old, std::size_t changed) {
        std::size_t written = 0;
        try {
            writeFromStart(file.get(), std::string_view(old).substr(0, changed), path, written);
        } catch (const std::exception&) {
        }
        setLengthQuietly(old.size());
        FlushFileBuffers(file.get());
    }
};

Rewrite::Rewrite(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    const std::wstring wide = wtf8::toWide(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    BY_HANDLE_FILE_INFORMATION information{};
    for (;;) {
        impl_->file = Handle(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, shareAll,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!impl_->file.valid()) {
            failWith(GetLastError(), path);
        }
        checkReadable(impl_->file.get(), path);
        lockExclusive(impl_->file.get(), path, deadline);
        // A save that held the lock meanwhile may have put a new file in this one's place.
        if (!GetFileInformationByHandle(impl_->file.get(), &information)) {
            failWith(GetLastError(), path);
        }
        Handle atPath(CreateFileW(wide.c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        BY_HANDLE_FILE_INFORMATION now{};
        if (atPath.valid() && GetFileInformationByHandle(atPath.get(), &now) &&
            now.dwVolumeSerialNumber == information.dwVolumeSerialNumber &&
            now.nFileIndexHigh == information.nFileIndexHigh &&
            now.nFileIndexLow == information.nFileIndexLow) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failOn("The file keeps being replaced", path);
        }
    }
    impl_->read = information;
    impl_->links = information.nNumberOfLinks;
    impl_->size = checkReadable(impl_->file.get(), path);
    impl_->content = readFromStart(impl_->file.get(), impl_->size, path);
    impl_->target = impl_->finalPath();
}

Rewrite::~Rewrite() = default;

std::string& Rewrite::content() {
    return impl_->content;
}

void Rewrite::replace(const Content& content) {
    if (!impl_->replaceWithNewFile(content)) {
        impl_->rewriteInPlace(wholeContent(content, impl_->path));
    }
}

}  // namespace safe_file
