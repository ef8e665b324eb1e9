// Safe files: the whole policy, over the primitives that each system supplies
// (safe_file_system.hpp). In order:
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
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform.hpp"
#include "safe_file_system.hpp"

namespace safe_file {

using system::calls;
using system::codes;
using system::Error;
using system::Handle;
using system::kNoHandle;
using system::kSeparators;
using system::Status;

void failOn(const std::string& reason, const std::string& path) {
    throw std::runtime_error(reason + ": '" + path + "'");
}

namespace {

[[noreturn]] void failTooLarge(const std::string& path) {
    failOn("File too large (over 1 GiB)", path);
}

[[noreturn]] void failTooLargeToSave(const std::string& path) {
    failOn("The saved file would be too large (over 1 GiB)", path);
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

// A failure of the system's, which some callers tell apart by its code.
struct SystemFailure : std::runtime_error {
    SystemFailure(Error code, const std::string& text) : std::runtime_error(text), error(code) {}
    Error error;
};

[[noreturn]] void failWith(Error error, const std::string& path) {
    const std::string reason = error == system::kOthersLink
                                   ? "Not following a link that another user owns"
                                   : system::describe(error, path);
    throw SystemFailure(error, reason + ": '" + path + "'");
}

// Whether the failure is one of those listed.
template <std::size_t N>
bool among(Error error, const std::array<Error, N>& list) {
    for (const Error listed : list) {
        if (listed != 0 && listed == error) {
            return true;
        }
    }
    return false;
}

// A primitive called again as long as a signal interrupts it, and for about a second while
// another program holds the file for a moment (an indexer or a virus scanner that opened it).
template <typename Call>
Error retried(const Call& call) {
    constexpr int kBusyTries = 10;
    for (int tries = 1;; ++tries) {
        Error error = call();
        while (error != 0 && error == codes.interrupted) {
            error = call();
        }
        if (tries == kBusyTries || !among(error, codes.busy)) {
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25) * tries);
    }
}

template <typename Call>
void checked(const std::string& path, const Call& call) {
    if (const Error error = retried(call)) {
        failWith(error, path);
    }
}

class File {
  public:
    File() = default;
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
    File& operator=(File&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~File() { close(); }
    Handle& handle() { return handle_; }
    Handle get() const { return handle_; }
    bool valid() const { return handle_ != kNoHandle; }
    // An error that only the close reveals (some file systems report a failed write there) is
    // the caller's; an interrupted close has closed all the same.
    Error close() {
        const Error error = valid() ? calls.close(handle_) : 0;
        handle_ = kNoHandle;
        return error == codes.interrupted ? 0 : error;
    }
    void closeChecked(const std::string& path) {
        if (const Error error = close()) {
            failWith(error, path);
        }
    }

  private:
    Handle handle_ = kNoHandle;
};

File openExisting(const std::string& path, system::Access access) {
    File file;
    checked(path, [&] { return calls.open(path, access, file.handle()); });
    return file;
}

File openFolder(const std::string& folder, const std::string& path) {
    File opened;
    checked(path, [&] { return calls.openFolder(folder, opened.handle()); });
    return opened;
}

Status statusOf(const File& file, const std::string& path) {
    Status status;
    checked(path, [&] { return calls.status(file.get(), status); });
    return status;
}

bool sameFile(const Status& one, const Status& other) {
    return one.device == other.device && one.index == other.index;
}

// What may be read whole: a regular file within the size limit.
void checkReadable(const Status& status, const std::string& path) {
    if (status.type == Status::Type::Folder) {
        failWith(codes.isFolder, path);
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
        checked(path, [&] {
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
        checked(path, [&] { return calls.readAt(file.get(), piece.get(), kPiece, same, got); });
        if (got == 0) {
            return same == bytes.size();
        }
        if (got > bytes.size() - same || std::memcmp(bytes.data() + same, piece.get(), got) != 0) {
            return false;
        }
        same += got;
    }
}

// Writes all of `bytes` at `offset`; `written` counts what reached the file, also when it fails.
// At most a megabyte a call: one call of 110 MB into a new file took from 0.02 to 0.27 s on a
// loaded machine, where in pieces the time stayed steady, near the least.
void writeAt(const File& file, std::string_view bytes, std::uint64_t offset,
             const std::string& path, std::size_t& written) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (written < bytes.size()) {
        std::size_t done = 0;
        checked(path, [&] {
            return calls.writeAt(file.get(), bytes.data() + written,
                                 std::min(bytes.size() - written, kPiece), offset + written, done);
        });
        written += done;
    }
}

void sync(const File& file, const std::string& path) {
    checked(path, [&] { return calls.sync(file.get()); });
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

// What marks a temporary name as ours: the program's own name, which no other program's temporary
// names carry (Python's tempfile, mkstemp and the like put only random letters and digits between
// the prefix and the suffix they are given), so that a clean-up never takes another program's
// file. Then the random part: so many of these characters.
constexpr std::string_view kNameTag = "setupQORV3-";
constexpr std::string_view kNameDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameRandom = 8;
constexpr std::string_view kNameSuffix = ".tmp";

// A name that no other file in the folder has yet; the caller creates it exclusively and
// retries.
std::string temporaryName(const std::string& folder, const std::string& base) {
    static std::mt19937_64 random{std::random_device{}()};
    std::string name = folder + kSeparators[0] + "." + base + "." + std::string(kNameTag);
    for (std::size_t i = 0; i < kNameRandom; ++i) {
        name += kNameDigits[random() % kNameDigits.size()];
    }
    return name + std::string(kNameSuffix);
}

// Whether `name` is one that temporaryName gives, for the file whose prefix is ".<base>.".
bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kNameTag.size() + kNameRandom + kNameSuffix.size() ||
        !name.starts_with(prefix) || !name.substr(prefix.size()).starts_with(kNameTag) ||
        !name.ends_with(kNameSuffix)) {
        return false;
    }
    const std::string_view random = name.substr(prefix.size() + kNameTag.size(), kNameRandom);
    return random.find_first_not_of(kNameDigits) == std::string_view::npos;
}

// A temporary of ours untouched for so long is no save's at work: a save writes its new file
// through and renames it within moments, and one that waits on a slow disk still does within
// this.
constexpr auto kStaleAfter = std::chrono::minutes(10);

constexpr int kTemporaryTries = 100;

// Takes the exclusive lock, waiting a while for another holder.
void lockExclusive(const File& file, const std::string& path,
                   std::chrono::steady_clock::time_point deadline, const Waiting& whileWaiting) {
    for (;;) {
        bool taken = false;
        checked(path, [&] { return calls.tryLock(file.get(), taken); });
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

class EndingsHeld {
  public:
    EndingsHeld() { calls.holdEndings(); }
    ~EndingsHeld() { calls.releaseEndings(); }
    EndingsHeld(const EndingsHeld&) = delete;
    EndingsHeld& operator=(const EndingsHeld&) = delete;
};

// A new, empty file beside where it goes: nameless until it is published where the system
// allows it, so that a killed process leaves nothing behind; otherwise under a temporary name
// that goes on every way out and when the process is ended.
class NewFile {
  public:
    // Invalid when the folder takes no new file, or there is no space for one. Any other
    // failure (no descriptor left, an I/O error) is reported as `path`'s.
    NewFile(const File& folder, const std::string& target, unsigned mode, const std::string& path)
        : folder_(folder), folderPath_(folderOf(target)), base_(baseOf(target)) {
        // It will need a temporary name before it takes its place.
        std::size_t longest = 0;
        if (calls.longestName(folder.get(), longest) == 0 && longest > 0 &&
            temporaryName("", base_).size() - 1 > longest) {
            return;
        }
        const Error error =
            retried([&] { return calls.createNameless(folder.get(), mode, file_.handle()); });
        if (error == 0 || among(error, codes.noNewFile) || among(error, codes.noSpace)) {
            return;
        }
        if (!among(error, codes.noNameless)) {
            failWith(error, path);
        }
        for (int tries = 0; tries < kTemporaryTries; ++tries) {
            const std::string name = temporaryName(folderPath_, base_);
            const Error error = retried(
                [&] { return calls.createTemporary(folder.get(), name, mode, file_.handle()); });
            if (error == 0) {
                name_ = name;
                return;
            }
            if (among(error, codes.noNewFile) || among(error, codes.noSpace)) {
                return;
            }
            if (error != codes.exists) {
                failWith(error, path);
            }
        }
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        file_.close();
        if (!name_.empty()) {
            calls.forgetTemporary(folder_.get(), name_, true);
        }
    }

    bool valid() const { return file_.valid(); }
    File& file() { return file_; }

    // Writes the content from the start and syncs it.
    void write(const Rewrite::Content& content, const std::string& path) {
        std::size_t written = 0;
        content([this, &written, &path](std::string_view piece) {
            if (written + piece.size() > kMaxSize) {
                failTooLargeToSave(path);
            }
            std::size_t done = 0;
            writeAt(file_, piece, written, path, done);
            written += done;
        });
        sync(file_, path);
    }

    // A temporary name for the file, beside where it goes; a nameless file gets one now.
    const std::string& name(const std::string& path) {
        for (int tries = 0; name_.empty() && tries < kTemporaryTries; ++tries) {
            const std::string name = temporaryName(folderPath_, base_);
            const Error error =
                retried([&] { return calls.nameTemporary(file_.get(), folder_.get(), name); });
            if (error == 0) {
                name_ = name;
            } else if (error != codes.exists) {
                failWith(error, path);
            }
        }
        if (name_.empty()) {
            failWith(codes.exists, path);
        }
        return name_;
    }

    // Closes the file, which keeps its temporary name until it is published.
    void close(const std::string& path) {
        checked(path, [&] { return calls.keepTemporary(file_.get()); });
        file_.closeChecked(path);
    }

    // Publishes the file as `target`, never replacing what is there. Returns 0 or the error.
    Error publishNew(const std::string& target, const std::string& path) {
        checked(path, [&] { return calls.keepTemporary(file_.get()); });
        const Error error =
            retried([&] { return calls.publishNew(file_.handle(), folder_.get(), name_, target); });
        if (error == 0 && !name_.empty()) {
            calls.forgetTemporary(folder_.get(), std::exchange(name_, {}), true);
        }
        return error;
    }

    // The name no longer stands for this file: it was published, or it went.
    void letGo() { calls.forgetTemporary(folder_.get(), std::exchange(name_, {}), false); }

  private:
    const File& folder_;
    std::string folderPath_, base_;
    File file_;
    std::string name_;
};

// ---- The journal of an in-place rewrite: the old content beside the file, synced with its name
// before the first byte is overwritten, removed once the new content is synced. A rewrite cut
// short leaves it, and the next start or rewrite puts the old content back from it, but only over
// what that rewrite itself left: where the file holds anything else, it was written since, and
// stays. As little endian numbers: the head (the mark, the file's index and birth, the old and the
// new length, a checksum of the head so far), the old bytes, a checksum of each block of the new
// content, then a checksum of all of it, without which the journal is incomplete: the file was
// not touched yet. The journal lies in the file's folder, so its own device is the file's: no
// device number is kept, which may change across a restart.

constexpr std::string_view kJournalMark = "QORJRNL2";
constexpr std::size_t kJournalHead = kJournalMark.size() + 5 * 8;
// A sector, which a disk writes whole or not at all. The rewrite writes from offset 0, and a
// kill stops a write only between pages, so every block of a file cut short holds its old bytes
// or its new ones.
constexpr std::size_t kJournalBlock = 512;
// What recovery holds at a time of the file and of the journal: a multiple of the block.
constexpr std::size_t kJournalPiece = std::size_t{1} << 18;

std::string journalName(const std::string& target) {
    return folderOf(target) + kSeparators[0] + "." + baseOf(target) + ".journal";
}

std::uint64_t checksum(std::string_view bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// A checksum of bytes that come in pieces.
class Checksum {
  public:
    Checksum() { XXH3_64bits_reset(&state_); }
    void add(std::string_view bytes) { XXH3_64bits_update(&state_, bytes.data(), bytes.size()); }
    std::uint64_t value() const { return XXH3_64bits_digest(&state_); }

  private:
    XXH3_state_t state_;
};

void putNumber(std::string& to, std::uint64_t number) {
    for (int i = 0; i < 8; ++i) {
        to += static_cast<char>((number >> (8 * i)) & 0xff);
    }
}

std::uint64_t numberAt(std::string_view from, std::size_t at) {
    std::uint64_t number = 0;
    for (int i = 7; i >= 0; --i) {
        number = (number << 8) | static_cast<unsigned char>(from[at + i]);
    }
    return number;
}

std::uint64_t blocksOf(std::uint64_t length) {
    return (length + kJournalBlock - 1) / kJournalBlock;
}

struct JournalHead {
    std::uint64_t index = 0;
    std::int64_t born = 0;
    std::uint64_t oldLength = 0, newLength = 0;

    std::uint64_t size() const { return kJournalHead + oldLength + 8 * blocksOf(newLength) + 8; }

    std::string bytes() const {
        std::string head(kJournalMark);
        putNumber(head, index);
        putNumber(head, static_cast<std::uint64_t>(born));
        putNumber(head, oldLength);
        putNumber(head, newLength);
        putNumber(head, checksum(head));
        return head;
    }

    // Nothing where the bytes are no head of ours, or one beyond the size limit.
    static std::optional<JournalHead> parse(std::string_view bytes) {
        constexpr std::size_t sum = kJournalHead - 8;
        if (bytes.size() != kJournalHead || !bytes.starts_with(kJournalMark) ||
            numberAt(bytes, sum) != checksum(bytes.substr(0, sum))) {
            return std::nullopt;
        }
        const std::size_t at = kJournalMark.size();
        const JournalHead head{numberAt(bytes, at),
                               static_cast<std::int64_t>(numberAt(bytes, at + 8)),
                               numberAt(bytes, at + 16), numberAt(bytes, at + 24)};
        if (head.oldLength > kMaxSize || head.newLength > kMaxSize) {
            return std::nullopt;
        }
        return head;
    }

    // Whether it was made for this very file: a file made later at the same index was born
    // later, where the system tells.
    bool names(const Status& file) const {
        return index == file.index && (born == 0 || file.born == 0 || born == file.born);
    }
};

// Reads up to `size` bytes at `at`, fewer only at the end of the file; how many.
std::size_t readFull(const File& file, char* bytes, std::size_t size, std::uint64_t at,
                     const std::string& path) {
    std::size_t have = 0;
    while (have < size) {
        std::size_t got = 0;
        checked(path, [&] {
            return calls.readAt(file.get(), bytes + have, size - have, at + have, got);
        });
        if (got == 0) {
            break;
        }
        have += got;
    }
    return have;
}

// The journal of one in-place rewrite.
class Journal {
  public:
    Journal(const File& folder, const std::string& target)
        : folder_(folder), name_(journalName(target)) {}
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes the old content, what the rewrite is to write and the file's identity, syncs it and
    // its name. False, with no journal left, where none can be made: the folder takes no new
    // file or has no space for it, the name is taken by a file that is not the save's own, or the
    // journal cannot have the file's owner. Any other failure is reported as `path`'s, the file
    // untouched.
    bool write(const File& file, const Status& status, std::string_view old, std::string_view fresh,
               const std::string& path) {
        File journal;
        const Error error = retried(
            [&] { return calls.createTemporary(folder_.get(), name_, 0600, journal.handle()); });
        if (error != 0) {
            if (error == codes.exists || among(error, codes.noNewFile) ||
                among(error, codes.noSpace)) {
                return false;
            }
            failWith(error, path);
        }
        try {
            if (calls.matchOwner(file.get(), status, journal.get()) != 0) {
                journal.close();
                discard();
                return false;
            }
            const std::string head =
                JournalHead{status.index, status.born, old.size(), fresh.size()}.bytes();
            std::string sums;
            sums.reserve(static_cast<std::size_t>(8 * blocksOf(fresh.size()) + 8));
            for (std::size_t at = 0; at < fresh.size(); at += kJournalBlock) {
                putNumber(sums, checksum(fresh.substr(at, kJournalBlock)));
            }
            Checksum all;
            all.add(head);
            all.add(old);
            all.add(sums);
            putNumber(sums, all.value());
            std::size_t written = 0;
            writeAt(journal, head, 0, path, written);
            written = 0;
            writeAt(journal, old, head.size(), path, written);
            written = 0;
            writeAt(journal, sums, head.size() + old.size(), path, written);
            sync(journal, path);
            checked(path, [&] { return calls.keepTemporary(journal.get()); });
            journal.closeChecked(path);
        } catch (const SystemFailure& failure) {
            journal.close();
            discard();
            if (among(failure.error, codes.noSpace)) {
                return false;
            }
            throw;
        } catch (...) {
            journal.close();
            discard();
            throw;
        }
        // From now on it stays until the rewrite is whole, whatever ends the process.
        calls.forgetTemporary(folder_.get(), name_, false);
        syncFolder(folder_);
        made_ = true;
        return true;
    }

    // The rewrite is whole and synced: the journal goes, for good.
    void finish(const std::string& path) {
        if (made_) {
            checked(path, [&] { return calls.forgetTemporary(folder_.get(), name_, true); });
            made_ = false;
            syncFolder(folder_);
        }
    }

    // The file is the old one again, synced: the journal may go.
    void discard() {
        calls.forgetTemporary(folder_.get(), name_, true);
        made_ = false;
    }

  private:
    const File& folder_;
    std::string name_;
    bool made_ = false;
};

// What the journal beside a file tells of it.
enum class Finding {
    None,         // no journal of ours (none, not a regular file, another user's): left alone
    Incomplete,   // cut short while it was written, before the file was touched: it goes
    Stranger,     // not a journal of this file's: set aside
    Restore,      // the old bytes go back
    Saved,        // the file holds the new content, whole: the journal goes
    Overwritten,  // the file was written since: it stays as it is, the journal set aside
};

struct Examined {
    Finding finding = Finding::None;
    JournalHead head;
    File journal;
};

// Whether each block of the file holds the bytes that the rewrite found there or those it was
// to write; Saved where all hold the new ones. The file's length must lie between the old one and
// the new one, which is all that the rewrite and the putting back of its old bytes can leave
// (space claimed past the old end reads as zeros).
Finding compareWithJournal(const File& file, std::uint64_t size, const Examined& seen,
                           const std::string& sums, const std::string& path,
                           const std::string& name) {
    const std::uint64_t oldLength = seen.head.oldLength, newLength = seen.head.newLength;
    if (size < std::min(oldLength, newLength) || size > std::max(oldLength, newLength)) {
        return Finding::Overwritten;
    }
    bool allNew = size == newLength;
    const std::unique_ptr<char[]> ours(new char[kJournalPiece]), old(new char[kJournalPiece]);
    for (std::uint64_t at = 0; at < size; at += kJournalPiece) {
        const std::size_t got = readFull(file, ours.get(), kJournalPiece, at, path);
        if (got < std::min<std::uint64_t>(kJournalPiece, size - at)) {
            return Finding::Overwritten;  // shortened meanwhile
        }
        const std::size_t olds =
            at < oldLength
                ? static_cast<std::size_t>(std::min<std::uint64_t>(kJournalPiece, oldLength - at))
                : 0;
        if (readFull(seen.journal, old.get(), olds, kJournalHead + at, name) != olds) {
            failOn("The journal was cut short while it was read", name);
        }
        std::fill(old.get() + olds, old.get() + kJournalPiece, '\0');
        for (std::size_t from = 0; from < got; from += kJournalBlock) {
            const std::string_view block(ours.get() + from, std::min(kJournalBlock, got - from));
            const std::uint64_t number = (at + from) / kJournalBlock;
            const char* const was = old.get() + from;
            const bool isOld = std::memcmp(block.data(), was, block.size()) == 0;
            // Shrinking, the new content's last block keeps the old bytes after the new end
            // until the length is cut.
            const std::size_t fresh = at + from < newLength
                                          ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                kJournalBlock, newLength - at - from))
                                          : 0;
            const bool isNew =
                fresh > 0 && block.size() >= fresh &&
                checksum(block.substr(0, fresh)) ==
                    numberAt(sums, static_cast<std::size_t>(8 * number)) &&
                std::memcmp(block.data() + fresh, was + fresh, block.size() - fresh) == 0;
            if (!isOld && !isNew) {
                return Finding::Overwritten;
            }
            allNew = allNew && isNew;
        }
    }
    return allNew ? Finding::Saved : Finding::Restore;
}

// Looks at the journal beside the file at `name`: first its status and head, stopping at
// anything that is not this file's journal; then, where `wholly`, its body (its checksum
// streamed, never held whole) and the file's blocks against it. Without `wholly`, a journal
// that may still apply comes back as Restore, for a look under the file's lock.
Examined examineJournal(const File& folder, const std::string& name, const File& file,
                        const Status& status, const std::string& path, bool wholly) {
    Examined seen;
    Status found, opened;
    // Regular, the file owner's, and beside the file (a file of its own mounted there is not).
    if (retried([&] { return calls.statusIn(folder.get(), name, found); }) != 0 ||
        found.type != Status::Type::Regular || found.owner != status.owner ||
        found.device != status.device) {
        return seen;
    }
    if (retried([&] { return calls.open(name, system::Access::Read, seen.journal.handle()); }) !=
            0 ||
        retried([&] { return calls.status(seen.journal.get(), opened); }) != 0 ||
        !sameFile(opened, found)) {
        return seen;
    }
    std::string head(kJournalHead, '\0');
    const std::size_t got = readFull(seen.journal, head.data(), head.size(), 0, name);
    if (got < kJournalHead) {
        // Cut short while its head was written, or something else.
        head.resize(got);
        seen.finding =
            kJournalMark.starts_with(std::string_view(head).substr(0, kJournalMark.size()))
                ? Finding::Incomplete
                : Finding::Stranger;
        return seen;
    }
    const std::optional<JournalHead> parsed = JournalHead::parse(head);
    if (!parsed || !parsed->names(status)) {
        seen.finding = Finding::Stranger;
        return seen;
    }
    seen.head = *parsed;
    if (opened.size != seen.head.size()) {
        seen.finding = opened.size < seen.head.size() ? Finding::Incomplete : Finding::Stranger;
        return seen;
    }
    seen.finding = Finding::Restore;
    if (!wholly) {
        return seen;
    }
    Checksum all;
    all.add(head);
    const std::uint64_t sumsAt = kJournalHead + seen.head.oldLength, end = opened.size - 8;
    std::string sums;
    sums.reserve(static_cast<std::size_t>(end - sumsAt));
    const std::unique_ptr<char[]> piece(new char[kJournalPiece]);
    for (std::uint64_t at = kJournalHead; at < end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kJournalPiece, end - at));
        const std::size_t read = readFull(seen.journal, piece.get(), want, at, name);
        if (read < want) {
            seen.finding = Finding::Incomplete;
            return seen;
        }
        all.add({piece.get(), read});
        if (at + read > sumsAt) {
            const std::uint64_t from = std::max(at, sumsAt) - at;
            sums.append(piece.get() + from, read - from);
        }
        at += read;
    }
    std::string tail(8, '\0');
    if (readFull(seen.journal, tail.data(), 8, end, name) != 8 ||
        numberAt(tail, 0) != all.value()) {
        seen.finding = Finding::Incomplete;
        return seen;
    }
    seen.finding = compareWithJournal(file, status.size, seen, sums, path, name);
    return seen;
}

// A name beside the journal for a person to read, with the time it was set aside (UTC).
std::string asideName(const std::string& name, int attempt) {
    const auto now = std::chrono::system_clock::now();
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - day)};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, ".set-aside.%04d%02u%02uT%02d%02d%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string aside = name + stamp;
    if (attempt > 0) {
        aside += '-';
        aside += std::to_string(attempt + 1);
    }
    return aside;
}

// Renames the journal aside, never over anything; the name it took.
std::string setAside(Examined& seen, const File& folder, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
        const std::string aside = asideName(name, attempt);
        const Error error = retried(
            [&] { return calls.publishNew(seen.journal.handle(), folder.get(), name, aside); });
        if (error == 0) {
            // Where it was linked rather than renamed, the journal's own name goes too.
            retried([&] { return calls.forgetTemporary(folder.get(), name, true); });
            return aside;
        }
        if (error != codes.exists || attempt + 1 >= kTemporaryTries) {
            failWith(error, name);
        }
    }
}

// Acts on what the journal beside the file tells, once it has been looked at wholly; true
// where the old content went back. A file that cannot be written is never read as the rewrite
// left it: the start stops and says where the old content is.
bool settleJournal(Examined& seen, const File& folder, const std::string& name, const File& file,
                   bool writable, const std::string& path, const Warning& note) {
    const auto told = [&note, &path](const std::string& text) {
        if (note) {
            note(text + ": '" + path + "'");
        }
    };
    switch (seen.finding) {
        case Finding::None:
            return false;
        case Finding::Restore: {
            if (!writable) {
                failOn(
                    "A save of the file was cut short, and its old content cannot be put back "
                    "from the journal '" +
                        name +
                        "' while the file cannot be written: make "
                        "it writable and start again",
                    path);
            }
            const EndingsHeld held;
            const std::unique_ptr<char[]> piece(new char[kJournalPiece]);
            for (std::uint64_t at = 0; at < seen.head.oldLength; at += kJournalPiece) {
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(kJournalPiece, seen.head.oldLength - at));
                if (readFull(seen.journal, piece.get(), want, kJournalHead + at, name) != want) {
                    failOn("The journal was cut short while it was read", name);
                }
                std::size_t written = 0;
                writeAt(file, {piece.get(), want}, at, path, written);
            }
            checked(path, [&] { return calls.setLength(file.get(), seen.head.oldLength); });
            // Synced before the journal goes: a power cut meanwhile leaves the journal to do it
            // again.
            sync(file, path);
            [[fallthrough]];
        }
        case Finding::Incomplete:
        case Finding::Saved:
            seen.journal.close();
            // Whether applied or of no use, it must not be applied again over a later rewrite.
            checked(name, [&] { return calls.forgetTemporary(folder.get(), name, true); });
            break;
        case Finding::Stranger:
            told("The journal beside the file is none of this file's: it was set aside as '" +
                 setAside(seen, folder, name) + "'");
            break;
        case Finding::Overwritten:
            told(
                "The file was written after a save of it was cut short: it is kept as it is, and "
                "that save's journal was set aside as '" +
                setAside(seen, folder, name) + "'");
            break;
    }
    syncFolder(folder);
    return seen.finding == Finding::Restore;
}

// For a rewrite, which holds the file open for writing and locked.
bool recoverFromJournal(const File& folder, const std::string& target, const File& file,
                        const Status& status, const std::string& path, const Warning& note) {
    const std::string name = journalName(target);
    Examined seen = examineJournal(folder, name, file, status, path, true);
    return settleJournal(seen, folder, name, file, true, path, note);
}

// Removes the temporaries that saves of the file killed between the naming and the rename left
// beside it: names of the exact form this program gives them, regular files of the file's
// owner, never the file itself, untouched for kStaleAfter. The caller holds the file's lock,
// which every save holds while it has a temporary; but a save that locked the file which the path
// led to before another save replaced it holds another file's lock, and its new file is young.
void removeStaleTemporaries(const File& folder, const std::string& target, const Status& status) {
    const std::int64_t staleBefore =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::system_clock::now() - kStaleAfter).time_since_epoch())
            .count();
    std::vector<std::string> names;
    if (retried([&] { return calls.listFolder(folder.get(), folderOf(target), names); }) != 0) {
        return;
    }
    std::string prefix = ".";
    prefix += baseOf(target);
    prefix += '.';
    for (const std::string& name : names) {
        if (!isTemporaryName(name, prefix)) {
            continue;
        }
        const std::string stale = folderOf(target) + kSeparators[0] + name;
        Status found;
        if (retried([&] { return calls.statusIn(folder.get(), stale, found); }) == 0 &&
            found.type == Status::Type::Regular && found.owner == status.owner &&
            !sameFile(found, status) && found.modified < staleBefore) {
            calls.forgetTemporary(folder.get(), stale, true);
        }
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
    checked(path, [&] { return calls.resolve(path, kNoHandle, target); });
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
            failWith(error, path);
        }
    }
    // No new file beside it, or no way to publish one without replacing: create the file
    // itself, exclusively, and take it away again if the copy fails or the process is ended.
    File out;
    checked(path, [&] { return calls.createTemporary(folder.get(), target, 0666, out.handle()); });
    try {
        giveToFoldersOwner(out, folder);
        std::size_t written = 0;
        writeAt(out, content, 0, path, written);
        sync(out, path);
        checked(path, [&] { return calls.keepTemporary(out.get()); });
        out.closeChecked(path);
    } catch (...) {
        out.close();
        calls.forgetTemporary(folder.get(), target, true);
        throw;
    }
    calls.forgetTemporary(folder.get(), target, false);
    syncFolder(folder);
}

void recover(const std::string& path, const Warning& note) {
    std::string target;
    File file, folder;
    Status status;
    // A file that cannot be written is looked at all the same: it must not be read as a cut
    // rewrite left it. Nothing to recover where the file cannot be reached: reading it says why.
    bool writable =
        retried([&] { return calls.open(path, system::Access::ReadWrite, file.handle()); }) == 0;
    if ((!writable &&
         retried([&] { return calls.open(path, system::Access::Read, file.handle()); }) != 0) ||
        retried([&] { return calls.status(file.get(), status); }) != 0 ||
        status.type != Status::Type::Regular ||
        retried([&] { return calls.resolve(path, file.get(), target); }) != 0 ||
        retried([&] { return calls.openFolder(folderOf(target), folder.handle()); }) != 0) {
        return;
    }
    const std::string name = journalName(target);
    // What is not this file's journal makes no one wait: its status and head come first.
    if (examineJournal(folder, name, file, status, path, false).finding == Finding::None) {
        return;
    }
    if (writable) {
        // A rewrite that is still going on keeps its journal until it ends.
        lockExclusive(file, path,
                      std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds),
                      {});
        status = statusOf(file, path);
    }
    Examined seen = examineJournal(folder, name, file, status, path, true);
    settleJournal(seen, folder, name, file, writable, path, note);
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
        checked(path, [&] { return calls.resolve(path, file.get(), target); });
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

    // Writes the content to a new file and gives it the old one's name. InPlace, with nothing
    // changed, where the new file could not stand for the old one: the folder takes no new
    // file or has no space for it, the name cannot be replaced (a file mounted on its own, someone
    // else's file in a sticky folder), or the old file's owner, group, extended attributes or inode
    // flags cannot be given to it exactly.
    Outcome replaceWithNewFile(const Content& content) {
        NewFile out(folder, target, 0600, path);
        if (!out.valid() || calls.matchOwner(file.get(), status, out.file().get()) != 0) {
            return Outcome::InPlace;
        }
        if (const Error error =
                retried([&] { return calls.setMode(out.file().get(), status.mode); })) {
            // A file system without modes (FAT through FUSE) may have given the new file the
            // old one's all the same; where not, the old file keeps its own.
            Status made;
            if (!among(error, codes.unsupported) ||
                retried([&] { return calls.status(out.file().get(), made); }) != 0) {
                failWith(error, path);
            }
            if (made.mode != status.mode) {
                return Outcome::InPlace;
            }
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
            if (among(failure.error, codes.noSpace)) {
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
                failWith(error, path);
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
        if (retried([&] { return calls.open(path, system::Access::ReadWrite, file.handle()); }) !=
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
            const EndingsHeld held;
            if (bytes.size() > old.size()) {
                if (const Error error = retried(
                        [&] { return calls.claimSpace(file.get(), old.size(), bytes.size()); })) {
                    // What an emulated claim may have added at the end goes again.
                    retried([&] { return calls.setLength(file.get(), old.size()); });
                    journal.discard();
                    failWith(error, path);
                }
            }
            std::size_t written = 0;
            bool cut = false;
            try {
                writeAt(file, bytes, 0, path, written);
                checked(path, [&] { return calls.setLength(file.get(), bytes.size()); });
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
