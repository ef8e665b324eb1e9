// Safe files on Windows: the primitives of safe_file_system.hpp over the wide file interfaces;
// paths are WTF-8 outside, UTF-16 inside. A temporary file is marked for deletion while it is
// written, so that the system removes it when the process ends before it is kept.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "safe_file_system.hpp"
#include "wtf8.hpp"

namespace safe_file::system {

namespace {

HANDLE handleOf(Handle file) {
    return reinterpret_cast<HANDLE>(file);
}

Error lastError(bool failed) {
    return failed ? static_cast<Error>(GetLastError()) : 0;
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// The path as the wide calls take it past MAX_PATH: absolute, every "/" a "\", under "\\?\"
// ("\\?\UNC\" for a share), a form the system no longer cleans up. A device's path, or one that
// cannot be made absolute, goes as it is.
std::wstring systemPath(const std::string& path) {
    const std::wstring wide = wtf8::toWide(path);
    if (wide.starts_with(LR"(\\?\)")) {
        return wide;
    }
    std::wstring full(wide.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return wide;
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) {
        return full;
    }
    if (full.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + full.substr(2);
    }
    return LR"(\\?\)" + full;
}

// Marks a file for deletion when its last handle closes, or takes the mark away again. A
// process that is killed has its handles closed by the system: the file goes with it.
bool markForDeletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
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

}  // namespace

// ---- The entries, under their names in the table.

namespace entry {

Error create(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
             Handle& file) {
    const HANDLE made =
        CreateFileW(systemPath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        return static_cast<Error>(GetLastError());
    }
    file = reinterpret_cast<Handle>(made);
    return 0;
}

Error open(const std::string& path, Access access, Handle& file) {
    return create(path, access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                  shareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, file);
}

// Only a file on a disk counts as regular; a folder is something else here.
Error status(Handle file, Status& status) {
    BY_HANDLE_FILE_INFORMATION information{};
    status = Status{};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
        return 0;
    }
    if (!GetFileInformationByHandle(handleOf(file), &information)) {
        return static_cast<Error>(GetLastError());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        status.type = Status::Type::Regular;
    }
    status.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    status.links = information.nNumberOfLinks;
    status.device = information.dwVolumeSerialNumber;
    // On NTFS the index holds a sequence number that a reused record changes. No birth time:
    // Wine tells the inode's change time as the creation time.
    status.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    // In 100 ns steps since 1601; any time a file may be given, within the range of the count.
    constexpr std::int64_t k1970 = 116444736000000000;
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 100;
    const std::int64_t since1970 =
        static_cast<std::int64_t>(
            (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
            information.ftLastWriteTime.dwLowDateTime) -
        k1970;
    status.modified = std::clamp(since1970, -kLimit, kLimit) * 100;
    return 0;
}

Error close(Handle file) {
    return lastError(!CloseHandle(handleOf(file)));
}

// Opening follows symbolic links, as the path's meaning must; a folder opens too.
Error statusAt(const std::string& path, Status& status) {
    Handle file = kNoHandle;
    if (const Error error =
            create(path, 0, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, file)) {
        return error;
    }
    const Error error = entry::status(file, status);
    close(file);
    return error;
}

Error tryLock(Handle file, bool& taken) {
    OVERLAPPED whole{};
    taken = LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       MAXDWORD, MAXDWORD, &whole);
    const DWORD error = taken ? 0 : GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? 0
                                                                      : static_cast<Error>(error);
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

DWORD chunk(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
}

Error readAt(Handle file, char* bytes, std::size_t size, std::uint64_t offset, std::size_t& got) {
    OVERLAPPED where = at(offset);
    DWORD done = 0;
    if (!ReadFile(handleOf(file), bytes, chunk(size), &done, &where)) {
        got = 0;
        // Reading at or past the end is the end, not a failure.
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : static_cast<Error>(GetLastError());
    }
    got = done;
    return 0;
}

Error writeAt(Handle file, const char* bytes, std::size_t size, std::uint64_t offset,
              std::size_t& done) {
    OVERLAPPED where = at(offset);
    DWORD wrote = 0;
    const bool written = WriteFile(handleOf(file), bytes, chunk(size), &wrote, &where);
    done = wrote;
    return lastError(!written);
}

Error setLength(Handle file, std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    return lastError(!SetFilePointerEx(handleOf(file), end, nullptr, FILE_BEGIN) ||
                     !SetEndOfFile(handleOf(file)));
}

// The claim is the new length itself.
Error claimSpace(Handle file, std::uint64_t, std::uint64_t size) {
    return setLength(file, size);
}

Error sync(Handle file) {
    return lastError(!FlushFileBuffers(handleOf(file)));
}

// The folder's names as they stand, on the disk: ReplaceFileW and DeleteFileW have no
// write-through of their own. A folder opened without the right to add files refuses; nothing
// was renamed in it.
Error syncFolder(Handle folder) {
    return lastError(!FlushFileBuffers(handleOf(folder)));
}

// Links are not followed part by part: the system tells where an open file is.
Error statusOfLink(const std::string&, Status&) {
    return ERROR_NOT_SUPPORTED;
}

Error readLink(const std::string&, std::string&) {
    return ERROR_NOT_SUPPORTED;
}

// Through a symbolic link, the file it leads to is the one to replace; only a privileged
// process makes links here.
Error finalPath(Handle file, const std::string& path, std::string& result) {
    if (file == kNoHandle) {
        result = path;
        return 0;
    }
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handleOf(file), final.data(),
                                                       static_cast<DWORD>(final.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            result = path;
            return 0;
        }
        if (length < final.size()) {
            final.resize(length);
            result = wtf8::fromWide(final);
            return 0;
        }
        final.resize(length + 1);
    }
}

// No user here may read and write every file whatever its security.
Error processUser(std::uint32_t& user, bool& privileged) {
    user = 0;
    privileged = false;
    return 0;
}

// Shared with every program but one that would move or remove it, which the system then
// refuses; the files in it are still made and renamed by their paths. With the right to add
// files where the user has it, which flushing the folder asks for.
Error openFolder(const std::string& path, Handle& folder) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const Error error = create(path, FILE_READ_ATTRIBUTES | FILE_ADD_FILE, share, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, folder);
    if (error != ERROR_ACCESS_DENIED) {
        return error;
    }
    return create(path, FILE_READ_ATTRIBUTES, share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                  folder);
}

Error statusIn(Handle, const std::string& path, Status& status) {
    Handle file = kNoHandle;
    if (const Error error =
            create(path, 0, shareAll, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, file)) {
        return error;
    }
    const Error error = entry::status(file, status);
    close(file);
    return error;
}

Error longestName(Handle, std::size_t& length) {
    length = 0;
    return 0;
}

Error listFolder(Handle, const std::string& path, std::vector<std::string>& names) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((systemPath(path) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return static_cast<Error>(GetLastError());
    }
    names.clear();
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(wtf8::fromWide(name));
        }
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<Error>(error);
}

Error createNameless(Handle, unsigned, Handle&) {
    return ERROR_NOT_SUPPORTED;
}

// Without sharing until it is published; a mark for deletion that cannot be set leaves the
// removal to the caller alone.
Error createTemporary(Handle, const std::string& path, unsigned, Handle& file) {
    if (const Error error =
            create(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file)) {
        return error;
    }
    markForDeletion(handleOf(file), true);
    return 0;
}

Error nameTemporary(Handle, Handle, const std::string&) {
    return ERROR_NOT_SUPPORTED;
}

Error keepTemporary(Handle file) {
    return lastError(!markForDeletion(handleOf(file), false));
}

Error removeTemporary(Handle, const std::string& path) {
    return lastError(!DeleteFileW(systemPath(path).c_str()));
}

// What the process's end removes is marked on each file itself, and no signal ends it.
Error removeAtEnding(Handle, const std::string&) {
    return 0;
}

Error blockEndings() {
    return 0;
}

Error unblockEndings() {
    return 0;
}

// The attributes that say how the file is kept rather than what it holds; read-only is refused
// before a save gets here.
constexpr DWORD keptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The security that the folder passes on is the new file's; the status gives no owner.
Error changeOwner(Handle, std::uint32_t, std::uint32_t) {
    return 0;
}

// Extended attributes are not kept apart from the file's security.
Error listAttributes(Handle, std::vector<std::string>& names) {
    names.clear();
    return 0;
}

Error readAttribute(Handle, const std::string&, std::string&) {
    return ERROR_NOT_SUPPORTED;
}

Error writeAttribute(Handle, const std::string&, const std::string&) {
    return ERROR_NOT_SUPPORTED;
}

Error removeAttribute(Handle, const std::string&) {
    return ERROR_NOT_SUPPORTED;
}

// The kept attributes: Windows' ReplaceFileW carries them over, but not every implementation of
// it does (Wine's drops them), nor the MoveFileExW fallback.
Error readFlags(Handle file, std::uint32_t& flags) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &basic, sizeof basic)) {
        return static_cast<Error>(GetLastError());
    }
    flags = basic.FileAttributes & keptAttributes;
    return 0;
}

Error writeFlags(Handle file, std::uint32_t flags) {
    FILE_BASIC_INFO made{};
    if (!GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &made, sizeof made)) {
        return static_cast<Error>(GetLastError());
    }
    FILE_BASIC_INFO wanted{};  // times left at 0: unchanged
    wanted.FileAttributes = (made.FileAttributes & ~keptAttributes) | (flags & keptAttributes);
    if (wanted.FileAttributes == 0) {
        wanted.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return lastError(
        !SetFileInformationByHandle(handleOf(file), FileBasicInfo, &wanted, sizeof wanted));
}

Error setMode(Handle, unsigned) {
    return 0;
}

// A new file takes the security its folder passes on; the status gives no owner to compare.
Error setOwner(Handle, const Status&) {
    return 0;
}

// Without MOVEFILE_REPLACE_EXISTING: whatever appeared at the path meanwhile stays.
Error publishNew(Handle& file, Handle, const std::string& from, const std::string& to) {
    const Error closed = close(std::exchange(file, kNoHandle));
    if (closed != 0) {
        return closed;
    }
    return lastError(
        !MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_WRITE_THROUGH));
}

// The lock goes with the handle; the new file takes the old one's place at once. ReplaceFileW
// keeps the old file's security; MoveFileExW is the fallback where the volume
// does not support it. Tried again, the handle is gone already.
Error replace(Handle, const std::string& from, const std::string& to, Handle& old) {
    if (old != kNoHandle) {
        close(std::exchange(old, kNoHandle));
    }
    const std::wstring source = systemPath(from), target = systemPath(to);
    return lastError(!ReplaceFileW(target.c_str(), source.c_str(), nullptr,
                                   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) &&
                     !MoveFileExW(source.c_str(), target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

Error deferEndings() {
    return 0;
}

Error deliverEndings() {
    return 0;
}

}  // namespace entry

Calls calls = VORANIX_FILL_CALLS;

const Codes codes = {
    .interrupted = 0,
    .missing = ERROR_FILE_NOT_FOUND,
    .tooManyLinks = ERROR_CANT_RESOLVE_FILENAME,
    .exists = ERROR_FILE_EXISTS,
    .isFolder = 0,
    .stillThere = {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED},
    .noNewFile = {ERROR_ACCESS_DENIED},
    .noNameless = {ERROR_NOT_SUPPORTED},
    .unreplaceable = {ERROR_ACCESS_DENIED, ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_NOT_SAME_DEVICE},
    .noPublish = {},
    .noSpace = {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL},
    .unsupported = {},
    .busy = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION},
    .noFlags = {},
    .unwritableFlags = 0,
};

const char* const kSeparators = "\\/";

std::string describe(Error error, const std::string& path) {
    return describe(static_cast<DWORD>(error), path);
}

}  // namespace safe_file::system
