// The configuration file on POSIX folders: links, each system's paths, and other users' files
// and folders.
#include "config_file_posix.hpp"

namespace config_file_test {
namespace {

// On Linux a backslash is an ordinary character in a name, so the Windows forms of both paths
// can be laid out for real: the configuration file is "home\qorConfig.json" beside the home
// folder, and the template a file with backslashes in its name beside the program's folder.
TEST_F(ConfigFileTest, EachSystemsPathsAndLineEnds) {
    struct Case {
        const char* osName;
        fs::path templateFile;
        fs::path configFile;
        const char* lineEnd;
    };
    const std::vector<Case> cases = {
        {"Linux", program / "template" / "qorConfig.json", home / "qorConfig.json", "\n"},
        {"Darwin", program / "template" / "qorConfig.json", home / "qorConfig.json", "\n"},
        {"Windows", root / "program\\Lib\\site-packages\\voranix\\template\\qorConfig.json",
         root / "home\\qorConfig.json", "\r\n"},
    };
    const std::string templateBytes = "{\"option\": {\"pantry\": null}}\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osName);
        writeFile(c.templateFile, templateBytes);
        location.osName = c.osName;
        EXPECT_EQ(init(), std::nullopt);
        ASSERT_TRUE(fs::exists(c.configFile));
        EXPECT_EQ(readFile(c.configFile), templateBytes);
        save("D:/a");
        EXPECT_EQ(readFile(c.configFile), onlyPantry("D:/a", c.lineEnd));
        EXPECT_EQ(init(), "D:/a");
        fs::remove(c.configFile);
        fs::remove(c.templateFile);
    }
    EXPECT_TRUE(spy.texts.empty());
}

// the link stays.
TEST_F(ConfigFileTest, FirstStartThroughADanglingLink) {
    fs::create_directory(root / "elsewhere");
    fs::create_symlink("../elsewhere/real.json", configFile);
    EXPECT_EQ(init(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(configFile));
    EXPECT_EQ(readFile(root / "elsewhere" / "real.json"), readFile(templateFile));
    EXPECT_EQ(listing(root / "elsewhere"), std::vector<std::string>{"real.json"});
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    EXPECT_TRUE(spy.texts.empty());
}

TEST_F(ConfigFileTest, SaveThroughALinkUpdatesItsTargetAndKeepsTheLink) {
    // A target whose name is too long for a temporary name beside it is rewritten in place.
    for (const std::string& name : {std::string("conf.json"), std::string(250, 'c')}) {
        SCOPED_TRACE(name.size());
        fs::remove_all(root / "real");
        fs::remove(configFile);
        fs::create_directory(root / "real");
        writeFile(root / "real" / name, "{\"option\": {\"pantry\": \"a\"}}");
        fs::create_symlink("../real/" + name, configFile);
        EXPECT_EQ(init(), "a");
        save("C:/b");
        EXPECT_TRUE(fs::is_symlink(configFile));
        EXPECT_EQ(fs::read_symlink(configFile), "../real/" + name);
        EXPECT_EQ(readFile(root / "real" / name), onlyPantry("C:/b", "\n"));
        EXPECT_EQ(listing(root / "real"), std::vector<std::string>{name});
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

// The superuser follows no link that another user owns, on the way to the file or to the
// template: planted by that user, it could lead the program to read or write any file. Root's own
// links lead on as ever, and so do users' own (the tests above, run by that user).
TEST_F(ConfigFileTest, TheSuperuserFollowsNoLinkOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the rule is the superuser's";
    }
    const fs::path guarded = root / "guarded", secret = guarded / "secret.json";
    fs::create_directory(guarded);
    const std::string secretBytes = "{\"option\": {\"pantry\": \"secret\"}}";
    writeFile(secret, secretBytes);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const Location original = location;
    const fs::path homeLink = root / "home-link", programLink = root / "program-link";
    const auto link = [](const fs::path& to, const fs::path& at, uid_t owner) {
        fs::create_symlink(to, at);
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    struct Case {
        const char* name;
        // Lays the links out; the operation's text prefix and the path its failure names.
        std::function<void(uid_t owner)> lay;
        bool saves;  // a save, after a start without links
        fs::path named;
    };
    const std::vector<Case> cases = {
        {"the file, a link to a file", [&](uid_t owner) { link(secret, configFile, owner); }, false,
         configFile},
        {"the file, a link that leads nowhere",
         [&](uid_t owner) { link(guarded / "made.json", configFile, owner); }, false, configFile},
        {"the home folder, a link",
         [&](uid_t owner) {
             writeFile(configFile, secretBytes);
             link(home, homeLink, owner);
             location.homePath = homeLink.string();
         },
         false, config_file::configPath(kOsName, homeLink.string())},
        {"the template's folder, a link",
         [&](uid_t owner) {
             link(program, programLink, owner);
             location.programFolder = programLink.string();
         },
         false, config_file::templatePath(kOsName, programLink.string())},
        {"the file, swapped for a link while the window is open",
         [&](uid_t owner) {
             writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
             ASSERT_EQ(init(), "a");
             fs::remove(configFile);
             link(secret, configFile, owner);
         },
         true, configFile},
    };
    for (const Case& c : cases) {
        for (const uid_t owner : {nobody, uid_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + (owner == 0 ? ", root's own" : ", another user's"));
            location = original;
            for (const fs::path& made :
                 {configFile, homeLink, programLink, guarded / "made.json"}) {
                fs::remove(made);
            }
            writeFile(secret, secretBytes);
            c.lay(owner);
            std::string text;
            try {
                if (c.saves) {
                    save("C:/planted");
                } else {
                    init();
                }
            } catch (const Failure& failure) {
                text = failure.what();
            }
            if (owner == 0) {
                EXPECT_EQ(text, "");
                continue;
            }
            EXPECT_EQ(text, std::string(c.saves ? "runException " : "initException ") +
                                "Not following a link that another user owns: '" +
                                c.named.string() + "'");
            EXPECT_EQ(readFile(secret), secretBytes);
            EXPECT_EQ(listing(guarded), std::vector<std::string>{"secret.json"});
        }
    }
}

// The race itself: a user's program swaps the user's home folder for a link to a folder of
// root's and back, as fast as it can, while root saves into the home again and again. Saves may
// fail; none touches root's folder.
TEST_F(ConfigFileTest, RootsSavesWhileTheUserSwapsTheFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the race matters where the superuser saves into another user's folder";
    }
    const fs::path guarded = root / "guarded", users = root / "users";
    const fs::path own = users / "home", moved = users / "home.moved";
    fs::create_directories(guarded);
    const std::string guardedBytes = "{\"option\": {\"pantry\": \"root's\"}}";
    writeFile(guarded / "qorConfig.json", guardedBytes);
    ASSERT_EQ(chmod((guarded / "qorConfig.json").c_str(), 0644), 0);
    fs::create_directories(own);
    const fs::path file = config_file::configPath(kOsName, own.string());
    writeFile(file, "{\"option\": {\"pantry\": \"a\"}}");
    for (const fs::path& path : {users, own, file}) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0) {
            _exit(77);
        }
        // Left in place for a random moment each time, so that saves run into every step.
        std::minstd_rand random(42);
        for (;;) {
            if (rename(own.c_str(), moved.c_str()) == 0) {
                symlink(guarded.c_str(), own.c_str());
                unlink(own.c_str());
                rename(moved.c_str(), own.c_str());
            }
            const timespec pause{0, static_cast<long>(random() % 400000)};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_GT(swapper, 0);
    const Location theirs{kOsName, own.string(), location.programFolder};
    int saved = 0, failed = 0;
    for (int round = 0; round < 300; ++round) {
        try {
            config_file::save(theirs, "C:/" + std::to_string(round), [](const std::string&) {});
            ++saved;
        } catch (const Failure& failure) {
            ++failed;
        }
    }
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    if (fs::is_symlink(own)) {
        fs::remove(own);
    }
    if (fs::exists(moved)) {
        fs::rename(moved, own);
    }
    std::printf("[ race     ] 300 saves while the folder was swapped: %d saved, %d failed\n", saved,
                failed);
    EXPECT_EQ(readFile(guarded / "qorConfig.json"), guardedBytes);
    EXPECT_EQ(statusOf(guarded / "qorConfig.json").st_uid, 0u);
    EXPECT_EQ(statusOf(guarded / "qorConfig.json").st_mode & 07777, 0644u);
    EXPECT_EQ(listing(guarded), std::vector<std::string>{"qorConfig.json"});
    EXPECT_EQ(listing(own), std::vector<std::string>{"qorConfig.json"});
    EXPECT_EQ(statusOf(file).st_uid, nobody);
    const document::Document left = document::Document::parse(readFile(file));
    EXPECT_TRUE(left.textAt({"option", "pantry"}).starts_with("C:/") ||
                left.textAt({"option", "pantry"}) == "a");
}

TEST_F(ConfigFileTest, UnprivilegedSaves) {
    // Others must reach the folders to test what their permissions allow.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    struct Case {
        const char* name;
        fs::perms file;
        fs::perms folder;
        const char* failure;  // nullptr: the save succeeds
    };
    const fs::perms everyoneReads =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms everyoneEnters =
        everyoneReads | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const std::vector<Case> cases = {
        // A read-only file is refused before anything is written and keeps its content.
        {"read-only file", everyoneReads, fs::perms::all, "Permission denied"},
        // No temporary file can be made beside it: the file is rewritten in place.
        {"read-only folder",
         fs::perms::all & ~fs::perms::others_exec & ~fs::perms::group_exec & ~fs::perms::owner_exec,
         everyoneEnters, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(home, fs::perms::all);
        fs::remove(configFile);
        writeFile(configFile, old);
        fs::permissions(configFile, c.file);
        fs::permissions(home, c.folder);
        constexpr std::string_view unreachable = "(the file is out of the user's reach)";
        const Child result = inChild(
            [this, unreachable] {
                // Only a file the user can read shows what its permissions do.
                if (access(configFile.c_str(), R_OK) != 0) {
                    return std::string(unreachable);
                }
                return savedBy(location, "C:/b");
            },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        if (result.outcome == Child::Outcome::NoPrivilegeDrop || result.text == unreachable) {
            GTEST_SKIP() << "cannot run as an unprivileged user with access to " << root.string();
        }
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        fs::permissions(home, fs::perms::all);
        if (c.failure != nullptr) {
            EXPECT_EQ(result.text,
                      std::string("runException ") + c.failure + ": '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
        } else {
            EXPECT_EQ(result.text, "");
            EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        }
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}

// A file that the user may write but not replace, or whose owner or group the user could not
// give a new file: it is rewritten in place and keeps its owner, group and mode.
TEST_F(ConfigFileTest, UnprivilegedSaveOfAFileOfOthers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give files to others";
    }
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t file;
        mode_t folder;
    };
    const std::vector<Case> cases = {
        // Someone else's file in a sticky folder cannot be renamed over.
        {"sticky folder", 0, 0, 0666, 01777},
        // The user's own file in a group the user is not in: a new file could not have it.
        {"group of others", nobody, 0, 0660, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile);
        writeFile(configFile, old);
        ASSERT_EQ(chown(configFile.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(configFile.c_str(), c.file), 0);
        ASSERT_EQ(chmod(home.c_str(), c.folder), 0);
        const ino_t inode = statusOf(configFile).st_ino;
        const Child result = inChild(
            [this] { return savedBy(location, "C:/b"); },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        ASSERT_NE(result.outcome, Child::Outcome::NoPrivilegeDrop);
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        const struct stat status = statusOf(configFile);
        EXPECT_EQ(status.st_ino, inode);
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.file);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    }
}

// A link in a sticky folder that everyone may write (a shared home, /tmp) leads on only for its
// owner or the folder's, whatever fs.protected_symlinks says: another user's link there could
// have the user create or overwrite a file where that user chose. The refusal names the path and
// nothing is read, made or written; links that the rule allows lead on as ever.
TEST_F(ConfigFileTest, ALinkOfAnotherUserInASharedFolderIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to lay out files of three users";
    }
    constexpr uid_t user = nobody, other = 65533, folderOwner = 65532;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const fs::path elsewhere = root / "elsewhere", target = elsewhere / "real.json";
    const fs::path homeLink = home / "home-link";
    const std::string targetBytes = "{\"option\": {\"pantry\": \"theirs\"}}";
    struct Case {
        const char* name;
        mode_t folder;
        uid_t linkOwner;
        bool targetExists;
        bool linkedHome;  // the home folder itself a link in the shared folder
        bool saves;       // a save, else a start
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link that leads nowhere, at a start", 01777, other, false, false, false,
         false},
        {"another user's link to a file, at a start", 01777, other, true, false, false, false},
        {"another user's link to a file, at a save", 01777, other, true, false, true, false},
        {"another user's link as the home folder, at a start", 01777, other, true, true, false,
         false},
        {"another user's link as the home folder, at a save", 01777, other, true, true, true,
         false},
        {"the user's own link", 01777, user, false, false, false, true},
        {"the folder owner's link", 01777, folderOwner, true, false, true, true},
        {"a folder that everyone may write, not sticky", 0777, other, true, false, true, true},
        {"a sticky folder that only its group may write", 01775, other, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        fs::create_directories(home);
        fs::create_directories(elsewhere);
        ASSERT_EQ(chown(elsewhere.c_str(), user, user), 0);
        if (c.targetExists) {
            writeFile(target, targetBytes);
            ASSERT_EQ(chown(target.c_str(), user, user), 0);
        }
        ASSERT_EQ(chown(home.c_str(), folderOwner, folderOwner), 0);
        ASSERT_EQ(chmod(home.c_str(), c.folder), 0);
        Location at = location;
        fs::path named = configFile;
        if (c.linkedHome) {
            fs::create_directory_symlink(elsewhere, homeLink);
            ASSERT_EQ(lchown(homeLink.c_str(), c.linkOwner, c.linkOwner), 0);
            fs::rename(target, elsewhere / "qorConfig.json");
            at.homePath = homeLink.string();
            named = config_file::configPath(kOsName, at.homePath);
        } else {
            fs::create_symlink(target, configFile);
            ASSERT_EQ(lchown(configFile.c_str(), c.linkOwner, c.linkOwner), 0);
        }
        const fs::path reached = c.linkedHome ? elsewhere / "qorConfig.json" : target;
        const Child result = inChild(
            [&at, &c] { return c.saves ? savedBy(at, "C:/mine") : initBy(at); },
            {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        if (!c.followed) {
            EXPECT_EQ(result.text, std::string(c.saves ? "runException " : "initException ") +
                                       "Not following a link that another user owns: '" +
                                       named.string() + "'");
            if (c.targetExists) {
                EXPECT_EQ(readFile(reached), targetBytes);
            } else {
                EXPECT_FALSE(fs::exists(reached));
            }
            EXPECT_EQ(listing(elsewhere).size(), c.targetExists ? 1u : 0u);
            continue;
        }
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(readFile(reached), c.saves          ? onlyPantry("C:/mine", "\n")
                                     : c.targetExists ? targetBytes
                                                      : readFile(templateFile));
    }
}

// Root's first start with a user's home: the new file is the user's, in the group that the
// user's own first start would give it (the user's primary group, or the folder's where the folder
// is set-group-ID), with the mode it would have had anyway, however the new file is made; the user
// then saves it. A user who makes the file in a folder of another's keeps it.
TEST_F(ConfigFileTest, AFirstFileInAnotherUsersFolderIsThatUsers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to start in another user's home";
    }
    constexpr uid_t user = nobody;
    constexpr gid_t usersGroup = nobody;  // nobody's primary group
    constexpr gid_t foldersGroup = 65533;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const mode_t mask = umask(0);
    umask(mask);
    namespace sys = safe_file::system;
    const sys::Calls real = sys::calls;
    struct Way {
        const char* name;
        void (*lay)();
    };
    const std::vector<Way> ways = {
        {"a nameless new file", [] {}},
        {"a new file under a temporary name",
         [] {
             sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                 return EOPNOTSUPP;
             };
         }},
        {"the file itself, made exclusively",
         [] {
             sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                 return EOPNOTSUPP;
             };
             sys::calls.publishNew = [](sys::Handle&, sys::Handle, const std::string&,
                                        const std::string&) { return ENOTSUP; };
         }},
    };
    for (const bool setGroup : {false, true}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (setGroup ? ", a set-group-ID folder" : ""));
            ASSERT_EQ(getpwuid(user)->pw_gid, usersGroup);
            fs::remove(configFile);
            ASSERT_EQ(chown(home.c_str(), user, foldersGroup), 0);
            ASSERT_EQ(chmod(home.c_str(), setGroup ? 02755 : 0755), 0);
            way.lay();
            const std::optional<std::string> field = init();
            sys::calls = real;
            EXPECT_EQ(field, std::nullopt);
            EXPECT_TRUE(spy.texts.empty());
            const struct stat made = statusOf(configFile);
            EXPECT_EQ(made.st_uid, user);
            EXPECT_EQ(made.st_gid, setGroup ? foldersGroup : usersGroup);
            EXPECT_EQ(made.st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(readFile(configFile), readFile(templateFile));
            EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
            const Child saved = inChild(
                [this] { return savedBy(location, "C:/b"); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_EQ(saved.outcome, Child::Outcome::Done) << saved.text;
            EXPECT_EQ(saved.text, "");
            EXPECT_EQ(readFile(configFile), onlyPantry("C:/b", "\n"));
        }
    }

    SCOPED_TRACE("a user in a shared folder");
    fs::remove(configFile);
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    const Child started =
        inChild([this] { return initBy(location); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
    ASSERT_EQ(started.outcome, Child::Outcome::Done) << started.text;
    EXPECT_EQ(started.text, "");
    EXPECT_EQ(statusOf(configFile).st_uid, user);
    EXPECT_EQ(readFile(configFile), readFile(templateFile));
}

}  // namespace
}  // namespace config_file_test
