// Files read whole with their checks, made new without replacing anything, and rewritten so
// that a failure never leaves a mixture of old and new. One policy for every system
// (safe_file.cpp) over each system's primitives (safe_file_system.hpp).
//
// Every failure is a std::runtime_error whose message is the reason and the path, as the
// system words its own reports: "Permission denied: '/home/u/qorConfig.json'".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace safe_file {

// No file larger than this is read or written: a path that leads to a device or to a huge
// sparse file would otherwise take all memory before anything could be said.
inline constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 30;

// How long a rewrite waits for another one on the same file before it gives up.
inline constexpr int kLockWaitSeconds = 10;

// Called over and over while a rewrite waits for another's lock, between tries a few
// milliseconds apart, so that a window can handle its events meanwhile. It must return soon, and
// must not start another rewrite.
using Waiting = std::function<void()>;

// A failure of the system's: its code (errno; GetLastError on Windows), the step that failed (an
// entry of the system's table, such as "writeAt", or "resolve", the following of the path's
// links) and the path it names. The text is the system's words for the code and the path.
class SystemFailure : public std::runtime_error {
  public:
    SystemFailure(int code, std::string step, std::string path, const std::string& text);
    int code() const noexcept { return code_; }
    const std::string& step() const noexcept { return step_; }
    const std::string& path() const noexcept { return path_; }

  private:
    int code_;
    std::string step_, path_;
};

// Throws the failure "<reason>: '<path>'".
[[noreturn]] void failOn(const std::string& reason, const std::string& path);

// Whether anything (a file, a folder, a device...) is at the path, symbolic links followed; a
// link that leads nowhere is nothing.
bool exists(const std::string& path);

// The whole content of a regular file. A folder fails with the system's "Is a directory",
// anything else that is not a regular file with "Not a regular file", a file over kMaxSize with
// "File too large (over 1 GiB)"; all of these before a byte is read.
std::string readWhole(const std::string& path);

// Told of a failure that came once the file already held its new content whole and synced (a
// close that reports an error): the file is saved, so that is no failure of the save.
using Warning = std::function<void(const std::string& text)>;

// Creates the file at `path` (through a link that leads nowhere, where it leads) with `content`.
// Never replaces what is, or appears meanwhile, at the path; on failure nothing is left there.
// Made in a folder of another user's, the file is given that user, in the group that the
// user's own new file there would have.
void createNew(const std::string& path, std::string_view content, const Warning& warning = {});

// Where an in-place rewrite of the file at `path` was cut short (a kill, a power cut), puts back
// the old content from the journal that it left beside the file, and syncs it, before the file is
// read; only where every block of the file holds what that rewrite found or what it was to
// write. A file written since is left as it is, and the journal renamed aside
// (".<name>.journal.set-aside.<UTC time>"), as is a journal made for another file; `note` is told
// of either. A file that cannot be written, for which the journal applies, fails here, naming the
// journal. Nothing where there is no journal of the file owner's. A Rewrite does the same by
// itself.
void recover(const std::string& path, const Warning& note = {});

// The rewrite of an existing file: open, check and lock it, read it (or compare it with bytes the
// caller holds), then replace it with new content.
//
// The new content goes to a new file beside the old one, which then takes the old one's name:
// a failure or a kill at any moment leaves the old file or the new one, whole. Where the new
// file could not stand for the old one (several hard links, a folder that takes no new file, a
// name that cannot be replaced; on POSIX also an owner, group or extended attribute that a new
// file cannot carry exactly), the file is rewritten in place instead: the old content goes first
// to a journal beside it (".<name>.journal", synced with its name), space for a longer content is
// claimed, and a failure after the first byte is overwritten writes the old bytes back before it
// is reported. The signals that end a process wait until the file is whole again; after a kill
// or a power cut, the next recover() or Rewrite puts the old content back from the journal. Where
// no journal can be made (the folder takes no new file or has no space for one, its name is
// taken by another user's file, or it cannot have the file's owner), a kill or power cut in the
// middle of an in-place rewrite can leave the file cut.
//
// At its open, a Rewrite puts back what a cut in-place rewrite left (as recover does) and removes
// the temporaries that killed saves left beside the file.
//
// From the open to the end, the file holds an exclusive lock (advisory on POSIX), so that two
// rewrites of the same file follow one another; a second one waits up to kLockWaitSeconds, then
// fails; `whileWaiting`, when given, is called meanwhile.
class Rewrite {
  public:
    // Opens, checks and locks the file; nothing is read yet. A read-only file, a folder, anything
    // not a regular file, or a file over kMaxSize fails here, untouched. Where another file is at
    // the path each time the one opened is locked, it fails as failKeepsBeingReplaced says once
    // kLockWaitSeconds have passed. `warning` is told of a journal set aside (see recover).
    explicit Rewrite(const std::string& path, Waiting whileWaiting = {},
                     const Warning& warning = {});
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite();

    // Whether the file holds exactly `bytes`, every one compared as the file is read through a
    // small buffer: nothing of the file is kept. Before replace only, as read() is.
    bool holds(std::string_view bytes) const;

    // The file's whole content.
    std::string read() const;

    // The new content, handed to the sink piece by piece (a new file takes it as it comes).
    using Sink = std::function<void(std::string_view piece)>;
    using Content = std::function<void(const Sink& sink)>;

    // Puts the content in the file's place as described above; the file is closed afterwards.
    // Content over kMaxSize fails with "The saved
    // file would be too large (over 1 GiB)", the file untouched. `content` may be called more
    // than once and must give the same each time. False, with nothing written, where the path no
    // longer leads to the file that was read (deleted, replaced or renamed since): the content was
    // made from what is no longer there. In place, also where the file's size or time of change
    // is no longer what it was at the open. `oldBytes`: what the file held at the open, as read()
    // gave it or holds() found it, unchanged until replace returns; an in-place rewrite takes its
    // old content from there rather than reading the file again. Bytes of any other size than the
    // file's (none given, say) are not used: the file is read again.
    [[nodiscard]] bool replace(const Content& content, const Warning& warning = {},
                               std::string_view oldBytes = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Throws "The file keeps being replaced: '<path>'": another program put a file of its own at the
// path each time a Rewrite of it was to go on (its open, or its replace, tried again).
[[noreturn]] void failKeepsBeingReplaced(const std::string& path);

}  // namespace safe_file
