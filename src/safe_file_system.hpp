// What safe_file.cpp asks of the system: one table of primitives, each a system call or two,
// that safe_file_posix.cpp and safe_file_windows.cpp fill in. Every call goes through the table,
// so that a test can put a failing entry in place of any of them.
//
// Each entry returns 0 or the system's code for the failure (errno; GetLastError on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace safe_file::system {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;
using Error = int;

enum class Access { Read, ReadWrite };

// What the policy asks of an open file.
struct Status {
    enum class Type { Regular, Folder, Other } type = Type::Other;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t device = 0, index = 0;  // together, the file's identity
    // When the file was made, in the system's units; 0 where the system does not tell. Told
    // apart from a file made later at the same index (ext4 hands a freed inode number out again).
    std::int64_t born = 0;
    std::uint32_t owner = 0, group = 0, mode = 0;
    std::int64_t modified = 0;  // last written, in nanoseconds since 1970 (UTC)
};

struct Calls {
    // A privileged process opens no file through a link that another user owns (kOthersLink).
    Error (*open)(const std::string& path, Access access, Handle& file);
    Error (*status)(Handle file, Status& status);
    Error (*statusAt)(const std::string& path, Status& status);
    Error (*tryLock)(Handle file, bool& taken);  // exclusive; released by the close
    Error (*readAt)(Handle file, char* bytes, std::size_t size, std::uint64_t at, std::size_t& got);
    Error (*writeAt)(Handle file, const char* bytes, std::size_t size, std::uint64_t at,
                     std::size_t& done);
    Error (*setLength)(Handle file, std::uint64_t size);
    Error (*claimSpace)(Handle file, std::uint64_t current, std::uint64_t size);
    Error (*sync)(Handle file);
    Error (*close)(Handle file);
    // Where the path leads: through its links (a last one that leads nowhere too, to where its
    // file would be made), to the real file; by `file` where the system tells it. A privileged
    // process follows no link that another user owns: kOthersLink.
    Error (*resolve)(const std::string& path, Handle file, std::string& end);
    // A folder held while a save works in it; `path` comes from `resolve`. The calls below that
    // take it make, name, rename and remove the files at their paths in it (a path's last part
    // names the file) through it: a folder swapped for another meanwhile changes nothing outside
    // the one that was opened. Where the system cannot work through a folder's handle, holding
    // it keeps the folder from being moved or removed.
    Error (*openFolder)(const std::string& path, Handle& folder);
    // What the name in the folder is itself: a link is not followed.
    Error (*statusIn)(Handle folder, const std::string& path, Status& status);
    Error (*syncFolder)(Handle folder);
    Error (*longestName)(Handle folder, std::size_t& length);  // 0: no limit known
    // The names in the folder at `path` (held as `folder`), "." and ".." left out.
    Error (*listFolder)(Handle folder, const std::string& path, std::vector<std::string>& names);
    // A new file: nameless, or at a temporary name (made exclusively) that goes when the
    // process is ended, until it is kept. `keepTemporary` comes before the last close: where
    // the system removes such a file with its last handle, it no longer will.
    Error (*createNameless)(Handle folder, unsigned mode, Handle& file);
    Error (*createTemporary)(Handle folder, const std::string& path, unsigned mode, Handle& file);
    Error (*nameTemporary)(Handle file, Handle folder, const std::string& path);
    Error (*keepTemporary)(Handle file);
    Error (*forgetTemporary)(Handle folder, const std::string& path, bool remove);
    // The owner, group, extended attributes and inode flags of `from` given to `to` exactly,
    // while `to` is still empty; any failure means that `to` cannot stand for `from`.
    Error (*matchOwner)(Handle from, const Status& status, Handle to);
    Error (*setMode)(Handle file, unsigned mode);
    // A new file given to the owner of the folder it is made in (the owner of a Status), in the
    // group that the owner's own new file there would have; nothing where the system has no such
    // owners.
    Error (*setOwner)(Handle file, const Status& folder);
    // The new file (nameless when `from` is empty) takes the name `to`, never replacing what
    // is there. Where the system needs it, `file` is closed first (then kNoHandle).
    Error (*publishNew)(Handle& file, Handle folder, const std::string& from,
                        const std::string& to);
    // The file at `from` takes `to`'s place. Where the system cannot replace an open file,
    // `old` is closed first, its lock with it (then kNoHandle).
    Error (*replace)(Handle folder, const std::string& from, const std::string& to, Handle& old);
    // The signals that end the process wait from `holdEndings` to `releaseEndings`, which
    // delivers any that came meanwhile; nothing where the system has none.
    Error (*holdEndings)();
    Error (*releaseEndings)();
};

// A link that is not followed: planted by another user (in a shared folder, or anywhere for a
// privileged process), it could lead the process to read or write any file. No system uses the
// code.
inline constexpr Error kOthersLink = -2;

extern Calls calls;

// The codes the policy tells apart, as this system names them; 0 fills the lists.
struct Codes {
    Error interrupted;  // to be retried; 0 where no call is interrupted
    Error exists;
    Error isFolder;
    std::array<Error, 4> stillThere;     // the path cannot be opened, but something is there
    std::array<Error, 4> noNewFile;      // the folder takes no new file
    std::array<Error, 4> noNameless;     // no nameless files here: named ones instead
    std::array<Error, 4> unreplaceable;  // the name cannot be replaced: the file is rewritten
    std::array<Error, 4> noPublish;      // no way to publish without replacing
    std::array<Error, 4> noSpace;        // the disk or the user's quota is full
    std::array<Error, 4> unsupported;    // the file system has no such setting
    std::array<Error, 4> busy;           // another program holds the file: may pass soon
};
extern const Codes codes;

// The system's words for a failure at the path (some systems tell causes apart only by it).
std::string describe(Error error, const std::string& path);

// The separators of a path's parts; the first one joins them.
extern const char* const kSeparators;

}  // namespace safe_file::system
