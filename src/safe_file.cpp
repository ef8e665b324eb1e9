// Safe files: the whole policy, over the primitives that each system supplies
// (safe_file_system.hpp); its temporaries and its journal have files of their own
// (safe_file_temporaries.cpp, safe_file_journal.cpp). In order:
// - every open: the path's links followed part by part, by our rule (mayFollow), where the
//   system does not tell an open file's real path itself;
// - reading: open, check that it is a regular file within the limit, read to the end;
// - a rewrite: open for writing, lock (waiting a while for another holder), check that the path
//   still leads to the locked file (another save may have replaced it meanwhile) and that its
//   real name is that file in the folder it then holds, read;
// - its new file: made beside the target, in the held folder, nameless where the system can,
//   otherwise at a temporary name that goes on every way out and when the process is ended;
//   given the old file's owner, attributes and mode, written, synced, then put in the old one's
//   place and the folder synced;
// - where no new file can stand for the old one: an in-place rewrite, space claimed first and
//   the old bytes written back on any failure after the first byte; before the first byte, the
//   old content goes to a journal beside the file, from which the next start or rewrite puts it
//   back if the rewrite was cut short (a kill, a power cut);
// - before a rewrite reads the file: such a journal applied, and temporaries that killed saves
//   left beside it removed;
// - a first creation: a new file published under the name without replacing anything, or where
//   that cannot be, the file itself created exclusively and removed again on failure.
#include "safe_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "safe_file_internal.hpp"

namespace safe_file {

void failOn(const std::string& reason, const std::string& path) {
    throw std::runtime_error(reason + ": '" + path + "'");
}

SystemFailure::SystemFailure(int code, std::string step, std::string path, const std::string& text)
    : std::runtime_error(text), code_(code), step_(std::move(step)), path_(std::move(path)) {}

void failTooLargeToSave(const std::string& path) {
    failOn("The saved file would be too large (over 1 GiB)", path);
}

namespace {

[[noreturn]] void failTooLarge(const std::string& path) {
    failOn("File too large (over 1 GiB)", path);
}

// The new content whole, for a rewrite in place. A rewrite keeps most of the file, so room for
// the old size and an eighth more is made at once, on large pages: a string grown piece by piece
// would be copied at each doubling and touch every small page for the first time.
std::string wholeContent(const Rewrite::Content& content, std::uint64_t oldSize,
                         const std::string& path) {
    std::string bytes;
    platform::reserveOnLargePages(
        bytes, static_cast<std::size_t>(std::min(oldSize + oldSize / 8 + 64, kMaxSize + 1)));
    content([&bytes, &path](std::string_view piece) {
        if (bytes.size() + piece.size() > kMaxSize) {
            failTooLargeToSave(path);
        }
        if (bytes.capacity() - bytes.size() < piece.size()) {
            platform::reserveOnLargePages(
                bytes, std::max(bytes.size() + piece.size(), 2 * bytes.capacity()));
        }
        bytes += piece;
    });
    return bytes;
}

}  // namespace

void failWith(Error error, const char* step, const std::string& path) {
    const std::string reason = error == system::kOthersLink
                                   ? "Not following a link that another user owns"
                                   : system::describe(error, path);
    throw SystemFailure(error, step, path, reason + ": '" + path + "'");
}

// ---- Links, followed here part by part as the kernel follows them, so that one rule holds
// wherever the system does not tell an open file's real path itself.

namespace {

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
Error mayFollow(const std::string& folder, std::uint32_t owner) {
    std::uint32_t self = 0;
    bool privileged = false;
    if (const Error error = calls.processUser(self, privileged)) {
        return error;
    }
    if (owner == self) {
        return 0;
    }
    if (privileged) {
        return system::kOthersLink;
    }
    Status status;
    if (const Error error = calls.statusAt(folder.empty() ? "/" : folder, status)) {
        return error;
    }
    constexpr std::uint32_t kShared = 01000 | 0002;  // sticky, and writable by everyone
    return (status.mode & kShared) != kShared || status.owner == owner ? 0 : system::kOthersLink;
}

// Link by link, under mayFollow's rules.
Error followLinks(const std::string& path, std::string& end) {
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
        Status status;
        if (const Error error = calls.statusOfLink(next, status)) {
            // A last part that is not there yet is where its file will be made.
            if (error == codes.missing && parts.empty()) {
                end = next;
                return 0;
            }
            return error;
        }
        if (status.type != Status::Type::Link) {
            done = next;
            continue;
        }
        std::string target;
        if (const Error error = mayFollow(done, status.owner)) {
            return error;
        }
        if (++hops > 40) {
            return codes.tooManyLinks;
        }
        if (const Error error = calls.readLink(next, target)) {
            return error;
        }
        if (target.starts_with('/')) {
            done.clear();
        }
        pushParts(parts, target);
    }
    end = done.empty() ? "/" : done;
    return 0;
}

}  // namespace

Error resolve(const std::string& path, Handle file, std::string& end) {
    const Error told = calls.finalPath(file, path, end);
    return among(told, codes.unsupported) ? followLinks(path, end) : told;
}

Error openFile(const std::string& path, system::Access access, Handle& file) {
    std::string real;
    if (const Error error = resolve(path, kNoHandle, real)) {
        return error;
    }
    return calls.open(real, access, file);
}

// ---- What a new file must carry exactly to stand for the old one: its owner and group, its
// extended attributes (access lists, security labels) and its own flags (nodump, no
// copy-on-write...). Asked while the new file is empty: some flags take only then. Anything
// that cannot be given exactly, or that the file system keeps off without a word, means that
// the new file cannot stand for the old one.

namespace {

// The owner first: changing it clears the set-user and set-group bits.
bool takesOwner(Handle to, const Status& status) {
    if (retried([&] { return calls.changeOwner(to, status.owner, status.group); }) != 0) {
        retried([&] { return calls.changeOwner(to, system::kKeepOwner, status.group); });
    }
    Status made;
    return retried([&] { return calls.status(to, made); }) == 0 && made.owner == status.owner &&
           made.group == status.group;
}

// Theirs copied, any other (one that a folder's default access list gave the new file, say)
// removed.
bool takesAttributes(Handle from, Handle to) {
    std::vector<std::string> wanted, present;
    if (retried([&] { return calls.listAttributes(from, wanted); }) != 0 ||
        retried([&] { return calls.listAttributes(to, present); }) != 0) {
        return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            retried([&] { return calls.removeAttribute(to, name); }) != 0) {
            return false;
        }
    }
    std::string value;
    for (const std::string& name : wanted) {
        if (retried([&] { return calls.readAttribute(from, name, value); }) != 0 ||
            retried([&] { return calls.writeAttribute(to, name, value); }) != 0) {
            return false;
        }
    }
    return true;
}

// Those with which the new file could not be written refused too.
bool takesFlags(Handle from, Handle to) {
    std::uint32_t old = 0, made = 0;
    if (const Error error = retried([&] { return calls.readFlags(from, old); })) {
        // A file system without flags (a FUSE server without ioctl may say ENOSYS): nothing
        // to carry.
        return among(error, codes.noFlags);
    }
    if ((old & codes.unwritableFlags) != 0 ||
        retried([&] { return calls.readFlags(to, made); }) != 0) {
        return false;
    }
    return made == old || (retried([&] { return calls.writeFlags(to, old); }) == 0 &&
                           retried([&] { return calls.readFlags(to, made); }) == 0 && made == old);
}

}  // namespace

bool matchOwnerAttributesAndFlags(Handle from, const Status& status, Handle to) {
    return takesOwner(to, status) && takesAttributes(from, to) && takesFlags(from, to);
}

namespace {

File openExisting(const std::string& path, system::Access access) {
    File file;
    checked(step::open, path, [&] { return openFile(path, access, file.handle()); });
    return file;
}

}  // namespace

File openFolder(const std::string& folder, const std::string& path) {
    File opened;
    checked(step::openFolder, path, [&] { return calls.openFolder(folder, opened.handle()); });
    return opened;
}

Status statusOf(const File& file, const std::string& path) {
    Status status;
    checked(step::status, path, [&] { return calls.status(file.get(), status); });
    return status;
}

bool sameFile(const Status& one, const Status& other) {
    return one.device == other.device && one.index == other.index;
}

namespace {

// What may be read whole: a regular file within the size limit.
void checkReadable(const Status& status, const std::string& path) {
    if (status.type == Status::Type::Folder) {
        failWith(codes.isFolder, step::status, path);
    }
    if (status.type != Status::Type::Regular) {
        failOn("Not a regular file", path);
    }
    if (status.size > kMaxSize) {
        failTooLarge(path);
    }
}

// Reads the whole file; `size` is what the status said, and a file that has grown since is read
// on, up to the limit.
std::string readFrom(const File& file, std::uint64_t size, const std::string& path) {
    std::string content;
    platform::reserveOnLargePages(content, static_cast<std::size_t>(size) + 1);
    content.resize(content.capacity());
    std::size_t have = 0;
    for (;;) {
        if (have == content.size()) {
            if (have > kMaxSize) {
                failTooLarge(path);
            }
            content.resize(std::min<std::size_t>(have * 2, kMaxSize + 1));
        }
        std::size_t got = 0;
        checked(step::readAt, path, [&] {
            return calls.readAt(file.get(), content.data() + have, content.size() - have, have,
                                got);
        });
        if (got == 0) {
            content.resize(have);
            return content;
        }
        have += got;
    }
}

// Whether the file holds exactly `bytes`, compared piece by piece as it is read: nothing of it is
// kept.
bool holdsBytes(const File& file, std::uint64_t size, const std::string& path,
                std::string_view bytes) {
    if (size != bytes.size()) {
        return false;
    }
    // Small enough to stay in the processor's cache; no fresh pages for a copy of the file.
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    const std::unique_ptr<char[]> piece(new char[kPiece]);
    for (std::size_t same = 0;;) {
        std::size_t got = 0;
        checked(step::readAt, path,
                [&] { return calls.readAt(file.get(), piece.get(), kPiece, same, got); });
        if (got == 0) {
            return same == bytes.size();
        }
        if (got > bytes.size() - same || std::memcmp(bytes.data() + same, piece.get(), got) != 0) {
            return false;
        }
        same += got;
    }
}

}  // namespace

// Writes all of `bytes` at `offset`; `written` counts what reached the file, also when it fails.
// At most a megabyte a call: one call of 110 MB into a new file took from 0.02 to 0.27 s on a
// loaded machine, where in pieces the time stayed steady, near the least.
void writeAt(const File& file, std::string_view bytes, std::uint64_t offset,
             const std::string& path, std::size_t& written) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (written < bytes.size()) {
        std::size_t done = 0;
        checked(step::writeAt, path, [&] {
            return calls.writeAt(file.get(), bytes.data() + written,
                                 std::min(bytes.size() - written, kPiece), offset + written, done);
        });
        written += done;
    }
}

void sync(const File& file, const std::string& path) {
    checked(step::sync, path, [&] { return calls.sync(file.get()); });
}

// Makes a new name in the folder durable. The file is in place whatever this gives, so a
// failure here is not reported.
void syncFolder(const File& folder) {
    retried([&] { return calls.syncFolder(folder.get()); });
}

std::string folderOf(const std::string& path) {
    const auto cut = path.find_last_of(kSeparators);
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string baseOf(const std::string& path) {
    const auto cut = path.find_last_of(kSeparators);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

namespace {

// Takes the exclusive lock, waiting a while for another holder.
void lockExclusive(const File& file, const std::string& path,
                   std::chrono::steady_clock::time_point deadline, const Waiting& whileWaiting) {
    for (;;) {
        bool taken = false;
        checked(step::tryLock, path, [&] { return calls.tryLock(file.get(), taken); });
        if (taken) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failOn("Another program is saving the file (waited " +
                       std::to_string(kLockWaitSeconds) + " s)",
                   path);
        }
        if (whileWaiting) {
            whileWaiting();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A file made in another user's folder (root's first start with a user's home) goes to that
// user, as a save keeps an existing file's owner: a file of root's would lock the user out of
// every later save. Its group is the one the user's own first start would give it, not one that
// the folder merely has (a shared group would let all its members write the file). Where the
// process may not give a file away (a user in a shared folder), it stays its maker's, as any
// program's would.
void giveToFoldersOwner(const File& file, const File& folder) {
    Status made, holder;
    if (retried([&] { return calls.status(file.get(), made); }) == 0 &&
        retried([&] { return calls.status(folder.get(), holder); }) == 0 &&
        made.owner != holder.owner) {
        retried([&] { return calls.setOwner(file.get(), holder); });
    }
}

// Closes a file that already holds its new content, synced: a failure the close reports now
// (some file systems report a failed write there) no longer makes the save a failure, and is
// told to `warning`.
void closeSaved(File& file, const std::string& path, const Warning& warning) {
    if (const Error error = file.close(); error != 0 && warning) {
        warning("The file holds its new content, but closing it failed: " +
                system::describe(error, path) + ": '" + path + "'");
    }
}

}  // namespace

bool exists(const std::string& path) {
    Status status;
    const Error error = retried([&] { return calls.statusAt(path, status); });
    return error == 0 || among(error, codes.stillThere);
}

std::string readWhole(const std::string& path) {
    const File file = openExisting(path, system::Access::Read);
    const Status status = statusOf(file, path);
    checkReadable(status, path);
    return readFrom(file, status.size, path);
}

void createNew(const std::string& path, std::string_view content, const Warning& warning) {
    std::string target;
    checked(kResolveStep, path, [&] { return resolve(path, kNoHandle, target); });
    const File folder = openFolder(folderOf(target), path);
    const auto bytes = [content](const Rewrite::Sink& sink) { sink(content); };
    if (NewFile out(folder, target, 0666, path); out.valid()) {
        giveToFoldersOwner(out.file(), folder);
        out.write(bytes, path);
        const Error error = out.publishNew(target, path);
        if (error == 0) {
            closeSaved(out.file(), path, warning);
            syncFolder(folder);
            return;
        }
        if (!among(error, codes.noPublish)) {
            failWith(error, step::publishNew, path);
        }
    }
    // No new file beside it, or no way to publish one without replacing: create the file
    // itself, exclusively, and take it away again if the copy fails or the process is ended.
    File out;
    if (const Error error = createTemporary(folder, target, 0666, out)) {
        failWith(error, step::createTemporary, path);
    }
    try {
        giveToFoldersOwner(out, folder);
        std::size_t written = 0;
        writeAt(out, content, 0, path, written);
        sync(out, path);
        checked(step::keepTemporary, path, [&] { return calls.keepTemporary(out.get()); });
        out.closeChecked(path);
    } catch (...) {
        out.close();
        removeTemporary(folder, target);
        throw;
    }
    forgetTemporary(folder, target);
    syncFolder(folder);
}

void recover(const std::string& path, const Warning& note) {
    std::string target;
    File file, folder;
    Status status;
    // A file that cannot be written is looked at all the same: it must not be read as a cut
    // rewrite left it. Nothing to recover where the file cannot be reached: reading it says why.
    bool writable =
        retried([&] { return openFile(path, system::Access::ReadWrite, file.handle()); }) == 0;
    if ((!writable &&
         retried([&] { return openFile(path, system::Access::Read, file.handle()); }) != 0) ||
        retried([&] { return calls.status(file.get(), status); }) != 0 ||
        status.type != Status::Type::Regular ||
        retried([&] { return resolve(path, file.get(), target); }) != 0 ||
        retried([&] { return calls.openFolder(folderOf(target), folder.handle()); }) != 0) {
        return;
    }
    if (!journalMayApply(folder, target, file, status, path)) {
        return;
    }
    if (writable) {
        // A rewrite that is still going on keeps its journal until it ends.
        lockExclusive(file, path,
                      std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds),
                      {});
        status = statusOf(file, path);
    }
    recoverFromJournal(folder, target, file, status, path, note, writable);
}

struct Rewrite::Impl {
    std::string path;
    Waiting whileWaiting;
    File file;
    Status status;
    std::string target;  // the file's real path, links resolved
    File folder;         // the folder that holds it, held from the check on
    Warning warning;

    // Opens and locks the file that the path leads to; another save that held the lock meanwhile
    // may have put a new file in the opened one's place.
    void open(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // Opened for writing before anything else: a read-only file is refused here and
            // stays as it is. Nothing is truncated.
            file = openExisting(path, system::Access::ReadWrite);
            checkReadable(statusOf(file, path), path);
            lockExclusive(file, path, deadline, whileWaiting);
            status = statusOf(file, path);
            if (located()) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                failKeepsBeingReplaced(path);
            }
        }
        checkReadable(status, path);
    }

    // Whether the path leads to the locked file, and where: its real path, and the folder
    // that holds it, from now on worked in through its handle.
    bool located() {
        if (status.links == 0) {
            return false;
        }
        checked(kResolveStep, path, [&] { return resolve(path, file.get(), target); });
        folder = openFolder(folderOf(target), path);
        // What killed saves left goes first, so that the look at the path comes last before
        // the read.
        if (recoverFromJournal(folder, target, file, status, path, warning)) {
            status = statusOf(file, path);
        }
        removeStaleTemporaries(folder, target, status);
        return unchanged();
    }

    // Whether the path still leads to the file that was read, and its name in the held folder
    // is that file itself: not deleted, replaced or renamed since. Asked before anything is
    // published.
    bool unchanged() const {
        Status now, atPath, inFolder;
        return retried([&] { return calls.status(file.get(), now); }) == 0 && now.links > 0 &&
               retried([&] { return calls.statusAt(path, atPath); }) == 0 &&
               sameFile(atPath, now) &&
               retried([&] { return calls.statusIn(folder.get(), target, inFolder); }) == 0 &&
               sameFile(inFolder, now);
    }

    enum class Outcome { Saved, Changed, InPlace };

    // Gives the new file the old one's mode; false where its file system cannot hold it.
    bool takesTheOldMode(NewFile& out) {
        const Error error = retried([&] { return calls.setMode(out.file().get(), status.mode); });
        if (!error) {
            return true;
        }
        // A file system without modes (FAT through FUSE) may have given the new file the old
        // one's all the same; where not, the old file keeps its own.
        Status made;
        if (!among(error, codes.unsupported) ||
            retried([&] { return calls.status(out.file().get(), made); }) != 0) {
            failWith(error, step::setMode, path);
        }
        return made.mode == status.mode;
    }

    // Writes the content to a new file and gives it the old one's name. InPlace, with nothing
    // changed, where the new file could not stand for the old one: the folder takes no new
    // file or has no space for it, the name cannot be replaced (a file mounted on its own, someone
    // else's file in a sticky folder), or the old file's owner, group, extended attributes or inode
    // flags cannot be given to it exactly.
    Outcome replaceWithNewFile(const Content& content) {
        NewFile out(folder, target, 0600, path);
        if (!out.valid() || !matchOwnerAttributesAndFlags(file.get(), status, out.file().get())) {
            return Outcome::InPlace;
        }
        if (!takesTheOldMode(out)) {
            return Outcome::InPlace;
        }
        std::string name;
        Status made;
        try {
            out.write(content, path);
            made = statusOf(out.file(), path);
            // Asked before the new file gets a name: a process killed from then until the
            // rename (no handler runs for SIGKILL) leaves it beside the old one.
            if (!unchanged()) {
                return Outcome::Changed;
            }
            name = out.name(path);
            out.close(path);
        } catch (const SystemFailure& failure) {
            // No room for a second copy: in place, a content no longer than the old one needs
            // none.
            if (among(failure.code(), codes.noSpace)) {
                return Outcome::InPlace;
            }
            throw;
        }
        // Asked again just before the rename, for a change while the new file was named.
        if (!unchanged()) {
            return Outcome::Changed;
        }
        if (const Error error =
                retried([&] { return calls.replace(folder.get(), name, target, file.handle()); })) {
            // Our new file went from its name (another program cleaned up, or a save that
            // locked the file now at the path): the folder changed under the save.
            Status there;
            if (retried([&] { return calls.statusIn(folder.get(), name, there); }) != 0 ||
                !sameFile(there, made)) {
                out.letGo();
                return Outcome::Changed;
            }
            if (!among(error, codes.unreplaceable) || !reopenUnchanged()) {
                failWith(error, step::replace, path);
            }
            return Outcome::InPlace;
        }
        out.letGo();
        syncFolder(folder);
        return Outcome::Saved;
    }

    // Where the system let go of the file to replace it: opens and locks it again, and tells
    // whether it is still the very file that was read, as it was read.
    bool reopenUnchanged() {
        if (file.valid()) {
            return true;
        }
        if (retried([&] { return openFile(path, system::Access::ReadWrite, file.handle()); }) !=
            0) {
            return false;
        }
        lockExclusive(file, path,
                      std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds),
                      whileWaiting);
        return asRead();
    }

    // Whether the file is still the very file that was read, as it was read: its size and time
    // of change the same, so that a program that writes it without taking the lock is seen too.
    bool asRead() const {
        Status now;
        return retried([&] { return calls.status(file.get(), now); }) == 0 &&
               sameFile(now, status) && now.size == status.size && now.modified == status.modified;
    }

    // False, with nothing written, where the file changed under the save. `oldBytes`: what the
    // file held at the open, where the caller holds them.
    bool rewriteInPlace(std::string_view bytes, std::string_view oldBytes) {
        // The old bytes, for the journal and to be written back if the rewrite fails: the
        // caller's, unless it has none of the file's size. The last look below tells whether the
        // file still holds them.
        std::string again;
        if (oldBytes.size() != status.size) {
            again = readFrom(file, status.size, path);
            oldBytes = again;
        }
        const std::string_view old = oldBytes;
        // Where the folder takes no journal, a kill or a power cut in the rewrite can leave the
        // file cut or mixed.
        Journal journal(folder, target);
        journal.write(file, status, old, bytes, path);
        // The last look before the first byte is overwritten, the path's last of all.
        if (!asRead() || !unchanged()) {
            journal.discard();
            return false;
        }
        {
            // A signal that would end the process waits until the file is whole again.
            const EndingSignalsDeferred deferred;
            if (bytes.size() > old.size()) {
                if (const Error error = retried(
                        [&] { return calls.claimSpace(file.get(), old.size(), bytes.size()); })) {
                    // What an emulated claim may have added at the end goes again.
                    retried([&] { return calls.setLength(file.get(), old.size()); });
                    journal.discard();
                    failWith(error, step::claimSpace, path);
                }
            }
            std::size_t written = 0;
            bool cut = false;
            try {
                writeAt(file, bytes, 0, path, written);
                checked(step::setLength, path,
                        [&] { return calls.setLength(file.get(), bytes.size()); });
                cut = bytes.size() < old.size();
                sync(file, path);
                journal.finish(path);
            } catch (...) {
                if (restore(old, cut ? old.size() : std::min(written, old.size()))) {
                    journal.discard();
                }
                throw;
            }
        }
        closeSaved(file, path, warning);
        return true;
    }

    // Puts back the old bytes up to `changed` and the old length; whether all of it went through.
    // The failure that led here is the one reported, whatever this gives.
    bool restore(std::string_view old, std::size_t changed) {
        std::size_t written = 0;
        bool whole = true;
        try {
            writeAt(file, old.substr(0, changed), 0, path, written);
        } catch (const std::exception&) {
            whole = false;
        }
        whole = retried([&] { return calls.setLength(file.get(), old.size()); }) == 0 && whole;
        return retried([&] { return calls.sync(file.get()); }) == 0 && whole;
    }
};

void failKeepsBeingReplaced(const std::string& path) {
    failOn("The file keeps being replaced", path);
}

Rewrite::Rewrite(const std::string& path, Waiting whileWaiting, const Warning& warning)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->warning = warning;
    impl_->whileWaiting = std::move(whileWaiting);
    impl_->open(std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds));
}

Rewrite::~Rewrite() = default;

bool Rewrite::holds(std::string_view bytes) const {
    return holdsBytes(impl_->file, impl_->status.size, impl_->path, bytes);
}

std::string Rewrite::read() const {
    return readFrom(impl_->file, impl_->status.size, impl_->path);
}

bool Rewrite::replace(const Content& content, const Warning& warning, std::string_view oldBytes) {
    if (warning) {
        impl_->warning = warning;
    }
    if (!impl_->unchanged()) {
        return false;
    }
    // Other hard links would keep the old content: those files are rewritten in place.
    if (impl_->status.links == 1) {
        switch (impl_->replaceWithNewFile(content)) {
            case Impl::Outcome::Saved:
                return true;
            case Impl::Outcome::Changed:
                return false;
            case Impl::Outcome::InPlace:
                break;
        }
    }
    return impl_->rewriteInPlace(wholeContent(content, impl_->status.size, impl_->path), oldBytes);
}

}  // namespace safe_file
