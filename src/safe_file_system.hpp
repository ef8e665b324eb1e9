// What safe_file asks of the system: one table of primitives, each a system call or two, that
// safe_file_posix.cpp and safe_file_windows.cpp fill in. Every call goes through the table, so
// that a test can put a failing entry in place of any of them.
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
    enum class Type { Regular, Folder, Link, Other } type = Type::Other;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t device = 0, index = 0;  // together, the file's identity
    // When the file was made, in the system's units; 0 where the system does not tell. Told
    // apart from a file made later at the same index (ext4 hands a freed inode number out again).
    std::int64_t born = 0;
    std::uint32_t owner = 0, group = 0, mode = 0;
    std::int64_t modified = 0;  // last written, in nanoseconds since 1970 (UTC)
};

// The table, listed once: each entry's name and parameters. It makes the Calls struct below,
// the names that failures give as their step (step::NAME), and the test's seam, which wraps every
// entry. The rules over these (which links are followed, what a new file must carry exactly to
// stand for the old one, which temporary an ending signal removes) are safe_file's.
#define VORANIX_SYSTEM_CALLS(X)                                                                    \
    /* The file at a path that has no link in it, as `resolve` leaves it: a last part that is a    \
       link now is not followed, nor by a privileged process any part. */                          \
    X(open, (const std::string& path, Access access, Handle& file))                                \
    X(status, (Handle file, Status & status))                                                      \
    X(statusAt, (const std::string& path, Status& status))                                         \
    /* What the path's last part is itself (a link: Type::Link, its size the target's length) */   \
    X(statusOfLink, (const std::string& path, Status& status))                                     \
    X(readLink, (const std::string& path, std::string& target))                                    \
    /* The real path of an open file where the system tells it (of none: the path as given);       \
       one of codes.unsupported where links must be followed part by part instead. */              \
    X(finalPath, (Handle file, const std::string& path, std::string& real))                        \
    /* The process's user, and whether it may read and write any file. */                          \
    X(processUser, (std::uint32_t & user, bool& privileged))                                       \
    X(tryLock, (Handle file, bool& taken)) /* exclusive; released by the close */                  \
    X(readAt, (Handle file, char* bytes, std::size_t size, std::uint64_t at, std::size_t& got))    \
    X(writeAt,                                                                                     \
      (Handle file, const char* bytes, std::size_t size, std::uint64_t at, std::size_t& done))     \
    X(setLength, (Handle file, std::uint64_t size))                                                \
    X(claimSpace, (Handle file, std::uint64_t current, std::uint64_t size))                        \
    X(sync, (Handle file))                                                                         \
    X(close, (Handle file))                                                                        \
    /* A folder held while a save works in it; `path` has no link in it. The calls below that      \
       take it make, name, rename and remove the files at their paths in it (a path's last part    \
       names the file) through it: a folder swapped for another meanwhile changes nothing          \
       outside the one that was opened. Where the system cannot work through a folder's handle,    \
       holding it keeps the folder from being moved or removed. */                                 \
    X(openFolder, (const std::string& path, Handle& folder))                                       \
    X(statusIn, (Handle folder, const std::string& path, Status& status)) /* links not followed */ \
    X(syncFolder, (Handle folder))                                                                 \
    X(longestName, (Handle folder, std::size_t & length)) /* 0: no limit known */                  \
    /* The names in the folder at `path` (held as `folder`), "." and ".." left out. */             \
    X(listFolder, (Handle folder, const std::string& path, std::vector<std::string>& names))       \
    /* A new file: nameless, or at a temporary name (made exclusively). `keepTemporary` comes      \
       before the last close: where the system removes such a file with its last handle (at        \
       the process's end), it no longer will. */                                                   \
    X(createNameless, (Handle folder, unsigned mode, Handle& file))                                \
    X(createTemporary, (Handle folder, const std::string& path, unsigned mode, Handle& file))      \
    X(nameTemporary, (Handle file, Handle folder, const std::string& path))                        \
    X(keepTemporary, (Handle file))                                                                \
    X(removeTemporary, (Handle folder, const std::string& path))                                   \
    /* The one file that goes when a signal ends the process (none: an empty path); called         \
       while they are blocked, from `blockEndings` to `unblockEndings` (not nested). */            \
    X(removeAtEnding, (Handle folder, const std::string& path))                                    \
    X(blockEndings, ())                                                                            \
    X(unblockEndings, ())                                                                          \
    /* The owner and group (kKeepOwner: the owner unchanged); nothing where the system has no      \
       such owners. */                                                                             \
    X(changeOwner, (Handle file, std::uint32_t owner, std::uint32_t group))                        \
    /* Extended attributes (access lists, security labels); none where the system has none. */     \
    X(listAttributes, (Handle file, std::vector<std::string> & names))                             \
    X(readAttribute, (Handle file, const std::string& name, std::string& value))                   \
    X(writeAttribute, (Handle file, const std::string& name, const std::string& value))            \
    X(removeAttribute, (Handle file, const std::string& name))                                     \
    /* The file's own flags (Linux's inode flags, Windows' kept attributes), without those that    \
       record how the file system keeps it; writing leaves those as they are. One of               \
       codes.noFlags where the file system has none. */                                            \
    X(readFlags, (Handle file, std::uint32_t & flags))                                             \
    X(writeFlags, (Handle file, std::uint32_t flags))                                              \
    X(setMode, (Handle file, unsigned mode))                                                       \
    /* A new file given to the owner of the folder it is made in (the owner of a Status), in       \
       the group that the owner's own new file there would have; nothing where the system has      \
       no such owners. */                                                                          \
    X(setOwner, (Handle file, const Status& folder))                                               \
    /* The new file (nameless when `from` is empty) takes the name `to`, never replacing what      \
       is there. Where the system needs it, `file` is closed first (then kNoHandle). */            \
    X(publishNew, (Handle & file, Handle folder, const std::string& from, const std::string& to))  \
    /* The file at `from` takes `to`'s place. Where the system cannot replace an open file,        \
       `old` is closed first, its lock with it (then kNoHandle). */                                \
    X(replace, (Handle folder, const std::string& from, const std::string& to, Handle& old))       \
    /* The signals that end the process wait from `deferEndings` to `deliverEndings`, which        \
       delivers any that came meanwhile; nothing where the system has none. */                     \
    X(deferEndings, ())                                                                            \
    X(deliverEndings, ())

struct Calls {
#define VORANIX_ENTRY(name, parameters) Error(*name) parameters;
    VORANIX_SYSTEM_CALLS(VORANIX_ENTRY)
#undef VORANIX_ENTRY
};

extern Calls calls;

// The entries' names, in the table's order, and one constant each (step::open...), which a
// failure gives as the step that failed.
inline constexpr const char* kEntryNames[] = {
#define VORANIX_ENTRY(name, parameters) #name,
    VORANIX_SYSTEM_CALLS(VORANIX_ENTRY)
#undef VORANIX_ENTRY
};
namespace step {
#define VORANIX_ENTRY(name, parameters) inline constexpr const char* name = #name;
VORANIX_SYSTEM_CALLS(VORANIX_ENTRY)
#undef VORANIX_ENTRY
}  // namespace step

// A system's file fills the table from its namespace `entry`, whose functions bear the
// entries' names.
#define VORANIX_FILL_ENTRY(name, parameters) &entry::name,
#define VORANIX_FILL_CALLS \
    { VORANIX_SYSTEM_CALLS(VORANIX_FILL_ENTRY) }

// changeOwner's owner that stays as it is.
inline constexpr std::uint32_t kKeepOwner = static_cast<std::uint32_t>(-1);

// A link that is not followed: planted by another user (in a shared folder, or anywhere for a
// privileged process), it could lead the process to read or write any file. No system uses the
// code.
inline constexpr Error kOthersLink = -2;

// The codes the policy tells apart, as this system names them; 0 fills the lists.
struct Codes {
    Error interrupted;  // to be retried; 0 where no call is interrupted
    Error missing;      // nothing at the path
    Error tooManyLinks;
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
    std::array<Error, 4> noFlags;        // the file system keeps no flags
    std::uint32_t unwritableFlags;       // flags with which a new file could not be written
};
extern const Codes codes;

// The system's words for a failure at the path (some systems tell causes apart only by it).
std::string describe(Error error, const std::string& path);

// The separators of a path's parts; the first one joins them.
extern const char* const kSeparators;

}  // namespace safe_file::system
