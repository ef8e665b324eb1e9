// The configuration file on POSIX folders: permissions, owners, extended attributes and inode
// flags, kept by a save.
#include "config_file_posix.hpp"

namespace config_file_test {
namespace {

TEST_F(ConfigFileTest, SaveKeepsPermissionBits) {
    for (const mode_t mode : {0600, 0640, 0644, 0604, 0620, 0660, 0666, 0700, 0755}) {
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        ASSERT_EQ(chmod(configFile.c_str(), mode), 0);
        save("b");
        EXPECT_EQ(statusOf(configFile).st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
    }
}

TEST_F(ConfigFileTest, SaveKeepsTheOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give a file to another user";
    }
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    ASSERT_EQ(chown(configFile.c_str(), nobody, nobody), 0);
    save("b");
    EXPECT_EQ(statusOf(configFile).st_uid, nobody);
    EXPECT_EQ(statusOf(configFile).st_gid, nobody);
    EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
}

// Access lists and security labels are extended attributes: the saved file keeps them.
TEST_F(ConfigFileTest, SaveKeepsExtendedAttributes) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    const std::string note = "kept \x01\xff";
    if (setxattr(configFile.c_str(), "user.note", note.data(), note.size(), 0) != 0) {
        GTEST_SKIP() << "this file system takes no extended attributes: " << strerror(errno);
    }
    save("b");
    std::string value(64, '\0');
    const ssize_t got = getxattr(configFile.c_str(), "user.note", value.data(), value.size());
    ASSERT_GE(got, 0) << strerror(errno);
    value.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(value, note);
    EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
}

#if defined(__linux__)
// chattr's flags (here nodump and noatime, which most Linux file systems take) stay on a file
// saved through a new file, and one that the folder gives every new file does not come onto it.
TEST_F(ConfigFileTest, SaveKeepsInodeFlags) {
    constexpr unsigned d = FS_NODUMP_FL, A = FS_NOATIME_FL;
    const auto takesFlags = [this] {
        writeFile(home / "probe", "");
        const bool taken = changeFlags(home / "probe", d | A);
        fs::remove(home / "probe");
        return taken;
    };
    // Where the scratch folder takes no flags, a tmpfs of its own may (Linux 6.0 and later).
    std::optional<FullFileSystem> own;
    if (!takesFlags()) {
        own.emplace(home);
        if (!own->mounted() || !takesFlags()) {
            GTEST_SKIP() << "neither " << root.string() << " nor a tmpfs mounted on it takes "
                         << "nodump and noatime" << (own->mounted() ? "" : ": " + own->why());
        }
    }
    struct Case {
        const char* name;
        unsigned folder, file;
    };
    const std::vector<Case> cases = {
        {"nodump", 0, d},
        {"noatime", 0, A},
        {"nodump and noatime", 0, d | A},
        // A new file in that folder has the folder's: they come off again.
        {"the folder's nodump", d, 0},
        {"the folder's nodump and noatime, the file's noatime", d | A, A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile);
        ASSERT_TRUE(changeFlags(home, c.folder, (d | A) & ~c.folder));
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        ASSERT_TRUE(changeFlags(configFile, c.file, (d | A) & ~c.file));
        const std::optional<unsigned> before = flagsAt(configFile);
        const ino_t inode = statusOf(configFile).st_ino;
        save("b");
        const std::optional<unsigned> after = flagsAt(configFile);
        EXPECT_EQ(after, before) << std::hex << "0x" << after.value_or(0) << ", was 0x"
                                 << before.value_or(0);
        // Through a new file, not in place.
        EXPECT_NE(statusOf(configFile).st_ino, inode);
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

// An old file on a file system without flags (here one of /proc's) gives the new file nothing
// to carry: the new file serves as it is.
TEST_F(ConfigFileTest, NoInodeFlagsToCarry) {
    namespace sys = safe_file::system;
    writeFile(root / "new", "");
    const std::optional<unsigned> made = flagsAt(root / "new");
    if (flagsAt("/proc/self/status") || !made) {
        GTEST_SKIP() << "needs /proc without flags and " << root.string() << " with them";
    }
    const int from = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const int to = open((root / "new").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    sys::Status status;
    ASSERT_EQ(sys::calls.status(from, status), 0);
    EXPECT_TRUE(safe_file::matchOwnerAttributesAndFlags(from, status, to));
    EXPECT_EQ(flagsAt(root / "new"), made);
    close(from);
    close(to);
}
#endif

// Access lists are extended attributes: the saved file carries exactly the old file's, not
// what the folder's default list would give a new file, so that a save never widens access.
TEST_F(ConfigFileTest, SaveNeverWidensAccess) {
    // The binary form of an access list: version 2, then (tag, permissions, id) entries.
    const auto accessList =
        [](std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
            std::string bytes(4, '\0');
            bytes[0] = 2;
            for (const auto& [tag, permissions, id] : entries) {
                char entry[8];
                std::memcpy(entry, &tag, 2);
                std::memcpy(entry + 2, &permissions, 2);
                std::memcpy(entry + 4, &id, 4);
                bytes.append(entry, 8);
            }
            return bytes;
        };
    constexpr std::uint32_t none = 0xffffffff;
    // Owner rw, the user nobody r, group r, mask r, others nothing: mode 0640.
    const std::string nobodyReads = accessList(
        {{0x01, 6, none}, {0x02, 4, nobody}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}});
    const auto accessOf = [](const fs::path& path) -> std::optional<std::string> {
        std::string value(256, '\0');
        const ssize_t got =
            getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
        if (got < 0) {
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(got));
        return value;
    };
    if (setxattr(home.c_str(), "system.posix_acl_default", nobodyReads.data(), nobodyReads.size(),
                 0) != 0) {
        GTEST_SKIP() << "this file system takes no access lists: " << strerror(errno);
    }
    for (const bool ownList : {false, true}) {
        SCOPED_TRACE(ownList ? "the file's own access list" : "no access list");
        fs::remove(configFile);
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        // The file written here took the folder's default; without one, it has none.
        if (ownList) {
            ASSERT_EQ(setxattr(configFile.c_str(), "system.posix_acl_access", nobodyReads.data(),
                               nobodyReads.size(), 0),
                      0);
        } else {
            removexattr(configFile.c_str(), "system.posix_acl_access");
        }
        ASSERT_EQ(chmod(configFile.c_str(), 0640), 0);
        const std::optional<std::string> before = accessOf(configFile);
        save("b");
        EXPECT_EQ(readFile(configFile), onlyPantry("b", "\n"));
        EXPECT_EQ(accessOf(configFile), before);
        EXPECT_EQ(statusOf(configFile).st_mode & 07777, 0640u);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        if (geteuid() == 0 && !ownList) {
            fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
            const Child reader = inChild(
                [this] { return std::string(access(configFile.c_str(), R_OK) == 0 ? "r" : "-"); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_EQ(reader.outcome, Child::Outcome::Done);
            EXPECT_EQ(reader.text, "-");
        }
    }
}

}  // namespace
}  // namespace config_file_test
