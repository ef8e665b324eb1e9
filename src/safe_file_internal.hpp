// What the parts of safe_file share: the policy (safe_file.cpp), its temporaries
// (safe_file_temporaries.cpp) and the journal of an in-place rewrite (safe_file_journal.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "safe_file.hpp"
#include "safe_file_system.hpp"

namespace safe_file {

using system::calls;
using system::codes;
using system::Error;
using system::Handle;
using system::kNoHandle;
using system::kSeparators;
using system::Status;
namespace step = system::step;

// The policy's own step where no entry of the table names the failure.
inline constexpr const char* kResolveStep = "resolve";

[[noreturn]] void failWith(Error error, const char* step, const std::string& path);
[[noreturn]] void failTooLargeToSave(const std::string& path);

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
void checked(const char* step, const std::string& path, const Call& call) {
    if (const Error error = retried(call)) {
        failWith(error, step, path);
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
            failWith(error, step::close, path);
        }
    }

  private:
    Handle handle_ = kNoHandle;
};

// ---- The policy's rules and steps, for the other parts.

// Where the path leads: through its links (a last one that leads nowhere too, to where its
// file would be made), to the real file; by `file` where the system tells it. A privileged
// process follows no link that another user owns: kOthersLink.
Error resolve(const std::string& path, Handle file, std::string& end);
// The file at its real path, as `resolve` finds it, so that the rules on links hold for every
// open.
Error openFile(const std::string& path, system::Access access, Handle& file);
// Whether `to`, still empty, took the owner, group, extended attributes and flags of `from`
// exactly: else it cannot stand for `from`.
bool matchOwnerAttributesAndFlags(Handle from, const Status& status, Handle to);
File openFolder(const std::string& folder, const std::string& path);
Status statusOf(const File& file, const std::string& path);
bool sameFile(const Status& one, const Status& other);
void writeAt(const File& file, std::string_view bytes, std::uint64_t offset,
             const std::string& path, std::size_t& written);
void sync(const File& file, const std::string& path);
void syncFolder(const File& folder);
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);

// One entry called as it is made, another as it goes. Never nested: the system keeps one state
// to put back, which a second start would overwrite.
template <Error (*system::Calls::*Start)(), Error (*system::Calls::*End)()>
class Bracketed {
  public:
    Bracketed() {
        if (open_) {
            throw std::logic_error("The ending signals' state is saved already");
        }
        (calls.*Start)();
        open_ = true;
    }
    ~Bracketed() {
        open_ = false;
        (calls.*End)();
    }
    Bracketed(const Bracketed&) = delete;
    Bracketed& operator=(const Bracketed&) = delete;

  private:
    static inline bool open_ = false;
};

// The signals that would end the process wait while it lives, then come.
using EndingSignalsDeferred =
    Bracketed<&system::Calls::deferEndings, &system::Calls::deliverEndings>;
// None comes, in this thread, between a temporary's making or removal and the note of its name.
using EndingSignalsBlocked =
    Bracketed<&system::Calls::blockEndings, &system::Calls::unblockEndings>;

// ---- Temporaries (safe_file_temporaries.cpp).

// How often a new random name is tried where the last one is taken.
inline constexpr int kTemporaryTries = 100;

// A temporary at the name, made exclusively; the one that an ending signal removes until it is
// removed or forgotten. Returns 0 or the error.
Error createTemporary(const File& folder, const std::string& name, unsigned mode, File& file);
// The temporary goes. Also a stale one, of a save that was killed, while none is pending.
Error removeTemporary(const File& folder, const std::string& name);
// The name stays, no longer removed when the process is ended: it was published, or it went.
void forgetTemporary(const File& folder, const std::string& name);

// The temporaries of ours that killed saves of the file left beside it.
void removeStaleTemporaries(const File& folder, const std::string& target, const Status& status);

// A new, empty file beside where it goes: nameless until it is published where the system
// allows it, so that a killed process leaves nothing behind; otherwise under a temporary name
// that goes on every way out and when the process is ended.
class NewFile {
  public:
    // Invalid when the folder takes no new file, or there is no space for one. Any other
    // failure (no descriptor left, an I/O error) is reported as `path`'s.
    NewFile(const File& folder, const std::string& target, unsigned mode, const std::string& path);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    bool valid() const { return file_.valid(); }
    File& file() { return file_; }

    // Writes the content from the start and syncs it.
    void write(const Rewrite::Content& content, const std::string& path);

    // A temporary name for the file, beside where it goes; a nameless file gets one now.
    const std::string& name(const std::string& path);

    // Closes the file, which keeps its temporary name until it is published.
    void close(const std::string& path);

    // Publishes the file as `target`, never replacing what is there. Returns 0 or the error.
    Error publishNew(const std::string& target, const std::string& path);

    // The name no longer stands for this file: it was published, or it went.
    void letGo() { forgetTemporary(folder_, std::exchange(name_, {})); }

  private:
    const File& folder_;
    std::string folderPath_, base_;
    File file_;
    std::string name_;
};

// ---- The journal of an in-place rewrite (safe_file_journal.cpp).

std::string journalName(const std::string& target);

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
               const std::string& path);

    // The rewrite is whole and synced: the journal goes, for good.
    void finish(const std::string& path);

    // The file is the old one again, synced: the journal may go.
    void discard();

  private:
    const File& folder_;
    std::string name_;
    bool made_ = false;
};

// Whether the journal beside the file may apply to it, by its status and head alone: what is
// not this file's journal makes no one wait for the file's lock.
bool journalMayApply(const File& folder, const std::string& target, const File& file,
                     const Status& status, const std::string& path);

// Applies the journal beside the file, or sets it aside (see recover); true where the old
// content went back. A file that is not `writable` is never read as a cut rewrite left it.
bool recoverFromJournal(const File& folder, const std::string& target, const File& file,
                        const Status& status, const std::string& path, const Warning& note,
                        bool writable = true);

}  // namespace safe_file
