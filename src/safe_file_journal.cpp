// The journal of an in-place rewrite, and the recovery from it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "safe_file_internal.hpp"

namespace safe_file {

namespace {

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
        checked(step::readAt, path, [&] {
            return calls.readAt(file.get(), bytes + have, size - have, at + have, got);
        });
        if (got == 0) {
            break;
        }
        have += got;
    }
    return have;
}

}  // namespace

std::string journalName(const std::string& target) {
    return folderOf(target) + kSeparators[0] + "." + baseOf(target) + ".journal";
}

bool Journal::write(const File& file, const Status& status, std::string_view old,
                    std::string_view fresh, const std::string& path) {
    File journal;
    const Error error = createTemporary(folder_, name_, 0600, journal);
    if (error != 0) {
        if (error == codes.exists || among(error, codes.noNewFile) || among(error, codes.noSpace)) {
            return false;
        }
        failWith(error, step::createTemporary, path);
    }
    try {
        if (!matchOwnerAttributesAndFlags(file.get(), status, journal.get())) {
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
        checked(step::keepTemporary, path, [&] { return calls.keepTemporary(journal.get()); });
        journal.closeChecked(path);
    } catch (const SystemFailure& failure) {
        journal.close();
        discard();
        if (among(failure.code(), codes.noSpace)) {
            return false;
        }
        throw;
    } catch (...) {
        journal.close();
        discard();
        throw;
    }
    // From now on it stays until the rewrite is whole, whatever ends the process.
    forgetTemporary(folder_, name_);
    syncFolder(folder_);
    made_ = true;
    return true;
}

void Journal::finish(const std::string& path) {
    if (made_) {
        checked(step::removeTemporary, path, [&] { return removeTemporary(folder_, name_); });
        made_ = false;
        syncFolder(folder_);
    }
}

void Journal::discard() {
    removeTemporary(folder_, name_);
    made_ = false;
}

namespace {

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

// Whether the journal's body is all there, its checksum streamed, never held whole; `sums`
// then holds the checksums of the new content's blocks.
bool bodyIsWhole(const Examined& seen, std::string_view head, std::uint64_t size,
                 const std::string& name, std::string& sums) {
    Checksum all;
    all.add(head);
    const std::uint64_t sumsAt = kJournalHead + seen.head.oldLength, end = size - 8;
    sums.reserve(static_cast<std::size_t>(end - sumsAt));
    const std::unique_ptr<char[]> piece(new char[kJournalPiece]);
    for (std::uint64_t at = kJournalHead; at < end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kJournalPiece, end - at));
        const std::size_t read = readFull(seen.journal, piece.get(), want, at, name);
        if (read < want) {
            return false;
        }
        all.add({piece.get(), read});
        if (at + read > sumsAt) {
            const std::uint64_t from = std::max(at, sumsAt) - at;
            sums.append(piece.get() + from, read - from);
        }
        at += read;
    }
    std::string tail(8, '\0');
    return readFull(seen.journal, tail.data(), 8, end, name) == 8 &&
           numberAt(tail, 0) == all.value();
}

// Looks at the journal beside the file at `name`: first its status and head, stopping at
// anything that is not this file's journal; then, where `wholly`, its body and the file's blocks
// against it. Without `wholly`, a journal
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
    if (retried([&] { return openFile(name, system::Access::Read, seen.journal.handle()); }) != 0 ||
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
    std::string sums;
    if (!bodyIsWhole(seen, head, opened.size, name, sums)) {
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
            retried([&] { return removeTemporary(folder, name); });
            return aside;
        }
        if (error != codes.exists || attempt + 1 >= kTemporaryTries) {
            failWith(error, step::publishNew, name);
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
            const EndingSignalsDeferred deferred;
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
            checked(step::setLength, path,
                    [&] { return calls.setLength(file.get(), seen.head.oldLength); });
            // Synced before the journal goes: a power cut meanwhile leaves the journal to do it
            // again.
            sync(file, path);
            [[fallthrough]];
        }
        case Finding::Incomplete:
        case Finding::Saved:
            seen.journal.close();
            // Whether applied or of no use, it must not be applied again over a later rewrite.
            checked(step::removeTemporary, name, [&] { return removeTemporary(folder, name); });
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

}  // namespace

bool journalMayApply(const File& folder, const std::string& target, const File& file,
                     const Status& status, const std::string& path) {
    return examineJournal(folder, journalName(target), file, status, path, false).finding !=
           Finding::None;
}

bool recoverFromJournal(const File& folder, const std::string& target, const File& file,
                        const Status& status, const std::string& path, const Warning& note,
                        bool writable) {
    const std::string name = journalName(target);
    Examined seen = examineJournal(folder, name, file, status, path, true);
    return settleJournal(seen, folder, name, file, writable, path, note);
}

}  // namespace safe_file
