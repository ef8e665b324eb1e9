// The configuration file on POSIX folders: kills in the middle of a save, the journal that
// puts an in-place rewrite back, and the temporaries that killed saves leave.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "config_file_posix.hpp"

namespace config_file_test {
namespace {

// A large configuration in the writing form, with the given default folder.
std::string largeForm(std::string_view pantry, std::size_t bytes) {
    std::string text = "{\n    \"option\": {\n        \"pantry\": \"";
    text.append(pantry).append("\"\n    },\n    \"data\": [\n");
    const std::string element = "        \"" + std::string(100, 'd') + "\"";
    for (std::size_t i = 0; i < bytes / (element.size() + 2); ++i) {
        text.append(element).append(",\n");
    }
    text.append(element).append("\n    ]\n}");
    return text;
}

// Killed at any moment of a save, the file is the old or the new one, and nothing is left
// beside it: the new file has no name until a moment before it takes the old one's place, and
// where temporary files have names, an ending signal removes them. Only SIGKILL in that moment,
// when no handler can run, leaves the whole new file beside the old one, under its temporary
// name.
TEST_F(ConfigFileTest, KilledSavesLeaveTheOldOrTheNewFileAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t bytes = std::size_t{8} << 20;  // the sanitizers are slow
#else
    constexpr std::size_t bytes = std::size_t{100} << 20;
#endif
    const std::string a = largeForm("A", bytes), b = largeForm("BBBBBBBB", bytes);
    writeFile(configFile, a);
    // One whole save first: how long one takes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(startChild([this] { savedBy(location, "BBBBBBBB"); })), 0);
    const auto saveTime = std::chrono::steady_clock::now() - start;
    // Compared whole: a difference of 100 MB is no help to read.
    ASSERT_TRUE(readFile(configFile) == b);

    struct Trial {
        int signal;
        bool named;
        int count;
    };
    const std::vector<Trial> trials = {
        {SIGKILL, false, 20}, {SIGTERM, true, 2}, {SIGINT, true, 2}, {SIGHUP, true, 2}};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count() * 6 / 5);
    int round = 0;
    for (const Trial& trial : trials) {
        for (int i = 0; i < trial.count; ++i, ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", signal " +
                         std::to_string(trial.signal) + ", round " + std::to_string(round));
            const std::string text = round % 2 == 0 ? "A" : "BBBBBBBB";
            const pid_t child = startChild([this, &text, &trial] {
                if (trial.named) {
                    // As on systems that have no nameless files.
                    safe_file::system::calls.createNameless =
                        [](safe_file::system::Handle, unsigned, safe_file::system::Handle&) {
                            return safe_file::system::Error{EOPNOTSUPP};
                        };
                }
                savedBy(location, text);
            });
            // The moment of the kill, at random within the save.
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            kill(child, trial.signal);
            waitFor(child);
            const std::string now = readFile(configFile);
            EXPECT_TRUE(now == a || now == b) << now.size() << " bytes";
            std::vector<std::string> left = listing(home);
            if (trial.signal == SIGKILL && left.size() == 2 &&
                left[0].starts_with(".qorConfig.json.") && left[0].ends_with(".tmp")) {
                std::printf("[ killed   ] round %d: killed between the naming and the rename\n",
                            round);
                EXPECT_TRUE(readFile(home / left[0]) == (round % 2 == 0 ? a : b));
                fs::remove(home / left[0]);
                left.erase(left.begin());
            }
            EXPECT_EQ(left, std::vector<std::string>{"qorConfig.json"});
        }
    }
}

// Ended by a signal while its new file has a name, a save removes that file: the save is held
// at its first write to the named temporary, and each ending signal is sent there, every time.
TEST_F(ConfigFileTest, AnEndingSignalRemovesTheNamedTemporary) {
    namespace sys = safe_file::system;
    struct Operation {
        const char* name;
        bool exists;  // a save; otherwise the first start's creation
    };
    static int heldPipe = -1;
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    for (const Operation& operation : {Operation{"save", true}, Operation{"first start", false}}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(operation.name) + ", signal " + std::to_string(signal));
            fs::remove_all(home);
            fs::create_directories(home);
            if (operation.exists) {
                writeFile(configFile, old);
            }
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(ends[0]);
                heldPipe = ends[1];
                // As on systems without nameless files.
                sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                    return sys::Error{EOPNOTSUPP};
                };
                sys::calls.writeAt = [](sys::Handle, const char*, std::size_t, std::uint64_t,
                                        std::size_t&) {
                    [[maybe_unused]] const ssize_t told = write(heldPipe, "h", 1);
                    for (;;) {
                        pause();
                    }
                    return sys::Error{0};
                };
                operation.exists ? savedBy(location, "b") : initBy(location);
                _exit(0);
            }
            close(ends[1]);
            char held = 0;
            ASSERT_EQ(read(ends[0], &held, 1), 1);
            close(ends[0]);
            // The temporary is there, beside the file, when the signal comes.
            const std::vector<std::string> before = listing(home);
            EXPECT_EQ(before.size(), operation.exists ? 2u : 1u);
            EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& name) {
                return name.starts_with(".qorConfig.json.") && name.ends_with(".tmp");
            }));
            kill(child, signal);
            const int status = waitFor(child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            EXPECT_EQ(listing(home), operation.exists ? std::vector<std::string>{"qorConfig.json"}
                                                      : std::vector<std::string>{});
            if (operation.exists) {
                EXPECT_EQ(readFile(configFile), old);
            }
        }
    }
}

// A save of a hard-linked file (so in place), killed at its `syncs`-th sync: the first is the
// journal's, the second the file's, with the new bytes already written over the old ones.
void killedInPlaceAtSync(const Location& location, std::string_view text, int syncs) {
    namespace sys = safe_file::system;
    static int left = 0;
    static decltype(sys::calls.sync) sync = nullptr;
    left = syncs;
    const pid_t child = startChild([&location, text] {
        sync = sys::calls.sync;
        sys::calls.sync = [](sys::Handle file) {
            if (--left == 0) {
                kill(getpid(), SIGKILL);
            }
            return sync(file);
        };
        savedBy(location, text);
    });
    const int status = waitFor(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Writes `bytes` into the file at `at` without truncating it, as `printf ... 1<> file` and
// Python's "r+" do; `truncate` first empties it, as `cat new > file` does.
void writeInto(const fs::path& file, std::string_view bytes, off_t at, bool truncate) {
    const int fd = open(file.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The journal's names set aside, beside the file.
std::vector<std::string> setAsideIn(const fs::path& home) {
    std::vector<std::string> names = listing(home);
    std::erase_if(names, [](const std::string& name) {
        return !name.starts_with(".qorConfig.json.journal.set-aside.");
    });
    return names;
}

// The status entries, shifted: every device number (as after a restart that numbered the disks
// anew), or the journal's alone (as for a file mounted at its name).
namespace shifted {
namespace sys = safe_file::system;
decltype(sys::calls.open) open = nullptr;
decltype(sys::calls.status) status = nullptr;
decltype(sys::calls.statusAt) statusAt = nullptr;
decltype(sys::calls.statusIn) statusIn = nullptr;
bool journalOnly = false;
sys::Handle journal = sys::kNoHandle;
void shift(sys::Status& found, bool isJournal) {
    if (!journalOnly || isJournal) {
        found.device += 7;
    }
}
void install(bool onlyTheJournal) {
    journalOnly = onlyTheJournal;
    journal = sys::kNoHandle;
    open = sys::calls.open;
    status = sys::calls.status;
    statusAt = sys::calls.statusAt;
    statusIn = sys::calls.statusIn;
    sys::calls.open = [](const std::string& path, sys::Access access, sys::Handle& file) {
        const sys::Error error = open(path, access, file);
        if (error == 0 && path.ends_with(".journal")) {
            journal = file;
        }
        return error;
    };
    sys::calls.status = [](sys::Handle file, sys::Status& found) {
        const sys::Error error = status(file, found);
        shift(found, file == journal);
        return error;
    };
    sys::calls.statusAt = [](const std::string& path, sys::Status& found) {
        const sys::Error error = statusAt(path, found);
        shift(found, path.ends_with(".journal"));
        return error;
    };
    sys::calls.statusIn = [](sys::Handle folder, const std::string& path, sys::Status& found) {
        const sys::Error error = statusIn(folder, path, found);
        shift(found, path.ends_with(".journal"));
        return error;
    };
}
}  // namespace shifted

// A rewrite in place cut short, then whatever came to the file or its journal before the next
// start. The start puts the old content back only where the journal is the file owner's own, a
// whole regular file at its exact name, made for this very file, and every block of the file
// holds what the rewrite found there or what it was to write; a file that holds only the new
// content just loses the journal. A file written since (by each kind of writer), or a journal
// for another file, is left as it is, and the journal set aside under a name of its own, which
// the start tells; an incomplete journal goes; another user's, a link or a folder is left alone
// and makes no one wait. A read-only file with a journal that applies stops the start, naming
// the journal.
TEST_F(ConfigFileTest, AJournalIsPutBackOnlyOverWhatItsRewriteLeft) {
    namespace sys = safe_file::system;
    const fs::path journal = home / ".qorConfig.json.journal";
    // A few blocks, so that the cut leaves the first one new and the rest old.
    const std::string oldText(1500, 'a'), newText(1800, 'b');
    const std::string old = onlyPantry(oldText), fresh = onlyPantry(newText);
    const std::string mixed = fresh.substr(0, 512) + old.substr(512);
    const std::string theirs = onlyPantry("theirs");
    enum class Then { PutBack, Kept, Removed, SetAside, LeftAlone, Refused };
    struct Case {
        const char* name;
        std::function<void(ConfigFileTest& test)> change;
        Then then;
        bool privileged = false;
        std::function<void()> seam = {};  // put in place for the start
    };
    const auto journalBytes = [&journal] { return readFile(journal); };
    const std::vector<Case> cases = {
        {"as it was left", [](ConfigFileTest&) {}, Then::PutBack},
        {"the new content whole", [&](ConfigFileTest& t) { writeFile(t.configFile, fresh); },
         Then::Kept},
        {"the devices numbered anew", [](ConfigFileTest&) {}, Then::PutBack, false,
         [] { shifted::install(false); }},
        {"the journal on another device", [](ConfigFileTest&) {}, Then::LeftAlone, false,
         [] { shifted::install(true); }},
        {"its last byte missing",
         [&](ConfigFileTest&) { fs::resize_file(journal, fs::file_size(journal) - 1); },
         Then::Removed},
        {"one old byte changed",
         [&](ConfigFileTest&) {
             std::string bytes = journalBytes();
             bytes[100] ^= 1;
             writeFile(journal, bytes);
         },
         Then::Removed},
        {"a byte more than its head says",
         [&](ConfigFileTest&) { writeFile(journal, journalBytes() + "x"); }, Then::SetAside},
        {"its head changed",
         [&](ConfigFileTest&) {
             std::string bytes = journalBytes();
             bytes[30] ^= 1;
             writeFile(journal, bytes);
         },
         Then::SetAside},
        {"junk of 1 GiB",
         [&](ConfigFileTest&) {
             writeFile(journal, "junk");
             fs::resize_file(journal, std::uint64_t{1} << 30);
         },
         Then::SetAside},
        {"its head before 1 GiB of junk",
         [&](ConfigFileTest&) {
             writeFile(journal, journalBytes().substr(0, 48));
             fs::resize_file(journal, std::uint64_t{1} << 30);
         },
         Then::SetAside},
        {"a whole head that claims more than 1 GiB",
         [&](ConfigFileTest&) {
             // Its own head with a larger old length, and so long.
             std::string head = journalBytes().substr(0, 40);
             const std::uint64_t claimed = (std::uint64_t{1} << 30) + 1;
             for (int i = 0; i < 8; ++i) {
                 head[24 + i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
             }
             const std::uint64_t sum = XXH3_64bits(head.data(), head.size());
             for (int i = 0; i < 8; ++i) {
                 head += static_cast<char>((sum >> (8 * i)) & 0xff);
             }
             writeFile(journal, head);
             fs::resize_file(journal, 48 + claimed + 8 * 4 + 8);
         },
         Then::SetAside},
        {"written in place since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, theirs, 0, false); }, Then::SetAside},
        {"written in place since, as long",
         [&](ConfigFileTest& t) {
             writeInto(t.configFile, onlyPantry(std::string(oldText.size(), 'c')), 0, false);
         },
         Then::SetAside},
        {"emptied and written longer since",
         [&](ConfigFileTest& t) {
             writeInto(t.configFile, onlyPantry(std::string(3000, 'c')), 0, true);
         },
         Then::SetAside},
        {"emptied and written shorter since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, theirs, 0, true); }, Then::SetAside},
        {"truncated, then appended to",
         [&](ConfigFileTest& t) {
             fs::resize_file(t.configFile, 0);
             std::FILE* file = std::fopen(t.configFile.c_str(), "a");
             std::fputs(theirs.c_str(), file);
             std::fclose(file);
         },
         Then::SetAside},
        {"one block changed since",
         [&](ConfigFileTest& t) { writeInto(t.configFile, "cccc", 700, false); }, Then::SetAside},
        {"deleted and made again",
         [&](ConfigFileTest& t) {
             fs::remove(t.configFile);
             fs::remove(t.home / "other.json");
             writeFile(t.configFile, mixed);
         },
         Then::SetAside},
        {"saved through its other link",
         [&](ConfigFileTest& t) {
             Location other = t.location;
             other.homePath = (t.root / "second").string();
             savedBy(other, "theirs");
         },
         Then::SetAside},
        {"a link to the journal in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             fs::create_symlink("elsewhere", journal);
         },
         Then::LeftAlone},
        {"a pipe in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
         },
         Then::LeftAlone},
        {"a folder in its place",
         [&](ConfigFileTest&) {
             fs::rename(journal, journal.parent_path() / "elsewhere");
             fs::create_directory(journal);
         },
         Then::LeftAlone},
        {"another user's",
         [&](ConfigFileTest&) { ASSERT_EQ(chown(journal.c_str(), nobody, nobody), 0); },
         Then::LeftAlone, true},
        {"read-only", [](ConfigFileTest&) {}, Then::Refused},
    };
    static std::uint64_t bytesRead = 0;
    static decltype(sys::calls.readAt) read = nullptr;
    // Whether the file's lock was asked for before the first byte was written back.
    static int locks = 0;
    static bool lockedFirst = false, wrote = false;
    static decltype(sys::calls.tryLock) lock = nullptr;
    static decltype(sys::calls.writeAt) write = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.privileged && geteuid() != 0) {
            std::printf("[ skipped  ] %s: needs the superuser to give a file away\n", c.name);
            continue;
        }
        fs::remove_all(home);
        fs::remove_all(root / "second");
        fs::create_directories(home);
        fs::create_directories(root / "second");
        writeFile(configFile, old);
        fs::create_hard_link(configFile, home / "other.json");
        fs::create_hard_link(configFile, root / "second" / "qorConfig.json");
        // Cut short once the file was written whole, then set back to the state after its first
        // block.
        killedInPlaceAtSync(location, newText, 2);
        ASSERT_EQ(readFile(configFile), fresh);
        ASSERT_TRUE(fs::exists(journal));
        writeInto(configFile, old.substr(512), 512, false);
        fs::resize_file(configFile, old.size());
        ASSERT_EQ(readFile(configFile), mixed);
        c.change(*this);
        const std::string before = readFile(configFile);
        const std::vector<std::string> names = listing(home);
        // Another save holds the lock: only a journal that may apply is worth waiting for.
        sys::Handle held = sys::kNoHandle;
        bool locked = false;
        ASSERT_EQ(sys::calls.open(configFile.string(), sys::Access::ReadWrite, held), 0);
        if (c.then == Then::LeftAlone) {
            ASSERT_EQ(sys::calls.tryLock(held, locked), 0);
            ASSERT_TRUE(locked);
        }
        std::vector<std::string> told;
        std::string text;
        if (c.then == Then::Refused) {
            fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
            ASSERT_EQ(chmod(configFile.c_str(), 0444), 0);
            if (geteuid() == 0) {
                for (const fs::path& path : {home, configFile, journal, home / "other.json"}) {
                    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
                }
            }
            const Child child = inChild(
                [this] { return initBy(location); },
                {.unprivileged = true, .fileSizeLimit = std::nullopt, .ignoreWriteSignals = true});
            ASSERT_NE(child.outcome, Child::Outcome::NoPrivilegeDrop);
            text = child.text;
        } else {
            const sys::Calls real = sys::calls;
            bytesRead = 0;
            if (c.seam) {
                c.seam();
            }
            read = sys::calls.readAt;
            sys::calls.readAt = [](sys::Handle file, char* bytes, std::size_t size,
                                   std::uint64_t at, std::size_t& got) {
                const sys::Error error = read(file, bytes, size, at, got);
                bytesRead += got;
                return error;
            };
            locks = 0;
            lockedFirst = wrote = false;
            lock = sys::calls.tryLock;
            sys::calls.tryLock = [](sys::Handle file, bool& taken) {
                ++locks;
                return lock(file, taken);
            };
            write = sys::calls.writeAt;
            sys::calls.writeAt = [](sys::Handle file, const char* bytes, std::size_t size,
                                    std::uint64_t at, std::size_t& done) {
                if (!wrote) {
                    wrote = true;
                    lockedFirst = locks > 0;
                }
                return write(file, bytes, size, at, done);
            };
            try {
                config_file::init(
                    location, [](const std::string&) {},
                    [&told](const std::string& note) { told.push_back(note); });
            } catch (const Failure& failure) {
                text = failure.what();
            }
            sys::calls = real;
        }
        sys::calls.close(held);
        const std::vector<std::string> aside = setAsideIn(home);
        switch (c.then) {
            case Then::PutBack:
            case Then::Kept:
                EXPECT_EQ(text, "");
                EXPECT_EQ(readFile(configFile), c.then == Then::PutBack ? old : fresh);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(told.empty());
                EXPECT_EQ(lockedFirst, c.then == Then::PutBack);
                break;
            case Then::Removed:
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(told.empty());
                break;
            case Then::SetAside: {
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
                EXPECT_EQ(aside.size(), 1u) << testing::PrintToString(listing(home));
                EXPECT_EQ(told.size(), 1u);
                if (aside.size() != 1 || told.size() != 1) {
                    break;
                }
                const std::string asidePath = (home / aside[0]).string();
                EXPECT_NE(told[0].find("'" + asidePath + "': '" + configFile.string() + "'"),
                          std::string::npos)
                    << told[0];
                // A start that fails all the same says it in its box too.
                if (!text.empty()) {
                    EXPECT_TRUE(text.ends_with("\n" + told[0])) << text;
                }
                // Its head at most, of a journal of 1 GiB.
                EXPECT_LT(bytesRead, std::uint64_t{1} << 20);
                break;
            }
            case Then::LeftAlone:
                // Nothing waited for the lock that another save holds.
                EXPECT_EQ(text, "");
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_EQ(listing(home), names);
                break;
            case Then::Refused:
                EXPECT_EQ(text,
                          "initException A save of the file was cut short, and its old content "
                          "cannot be put back from the journal '" +
                              journal.string() +
                              "' while the file cannot be written: make it writable and start "
                              "again: '" +
                              configFile.string() + "'");
                EXPECT_EQ(readFile(configFile), before);
                EXPECT_EQ(listing(home), names);
                break;
        }
    }
}

// Saves killed between the naming of their new file and the rename leave it beside the file,
// under a name with the program's mark. A later save removes such a file once it has been left
// for a while, and nothing else: not a fresh one (a save may still be at work on it), not another
// program's temporary with the same prefix and suffix (Python's tempfile gives names of the form
// ".qorConfig.json.XXXXXXXX.tmp"), old or live, not a link or a folder, not another user's file.
TEST_F(ConfigFileTest, ASaveRemovesOnlyItsOwnStaleTemporaries) {
    writeFile(configFile, onlyPantry("a"));
    for (int i = 0; i < 3; ++i) {
        const pid_t child = startChild([this] {
            // As on systems without nameless files.
            sys::calls.createNameless = [](sys::Handle, unsigned, sys::Handle&) {
                return sys::Error{EOPNOTSUPP};
            };
            sys::calls.replace = [](sys::Handle, const std::string&, const std::string&,
                                    sys::Handle&) {
                kill(getpid(), SIGKILL);
                return sys::Error{0};
            };
            savedBy(location, "b");
        });
        const int status = waitFor(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    const std::string mark = ".qorConfig.json.setupQORV3-";
    const auto ours = [this, &mark] {
        std::vector<std::string> names = listing(home);
        std::erase_if(names, [&mark](const std::string& name) {
            return name.size() != mark.size() + 12 || !name.starts_with(mark);
        });
        return names;
    };
    // Each killed save left the ones before it: they were fresh.
    const std::vector<std::string> left = ours();
    ASSERT_EQ(left.size(), 3u);
    const std::vector<std::string> others = {".qorConfig.json.abcdefgh.tmp",
                                             mark + "ABCDEFGH.tmp",
                                             mark + "abcdefg.tmp",
                                             mark + "abcdefghi.tmp",
                                             mark + "abcdefgh.tmp.keep",
                                             ".qorConfig.json.setupqorv3-abcdefgh.tmp",
                                             ".other.json.setupQORV3-abcdefgh.tmp"};
    for (const std::string& name : others) {
        writeFile(home / name, "theirs");
    }
    fs::create_symlink("qorConfig.json", home / (mark + "linklink.tmp"));
    fs::create_directory(home / (mark + "folderxx.tmp"));
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {mark + "folderxx.tmp", mark + "linklink.tmp", left[0],
                                     ".qorConfig.json.live0123.tmp", "qorConfig.json"});
    if (geteuid() == 0) {
        writeFile(home / (mark + "nobodyxx.tmp"), "theirs");
        ASSERT_EQ(chown((home / (mark + "nobodyxx.tmp")).c_str(), nobody, nobody), 0);
        expected.push_back(mark + "nobodyxx.tmp");
    }
    ageTemporaries(home);
    // Written just now: one of ours, and another program's live one.
    fs::last_write_time(home / left[0], fs::file_time_type::clock::now());
    writeFile(home / ".qorConfig.json.live0123.tmp", "theirs");
    save("c");
    EXPECT_EQ(readFile(configFile), onlyPantry("c"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(home), expected);
    for (const std::string& name : others) {
        EXPECT_EQ(readFile(home / name), "theirs") << name;
    }
}

// SIGKILL at random moments of in-place saves of a large hard-linked file, each followed by the
// next start: the start reads the old content or the new one, every time. Every other kill falls
// while the journal is there (the rewrite itself), the others anywhere in the save. VORANIX_KILLS
// sets the number of kills (the slow label runs 200).
TEST_F(ConfigFileTest, KilledInPlaceSavesOfALargeFileAreRecovered) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t bytes = std::size_t{2} << 20;  // the sanitizers are slow
#else
    constexpr std::size_t bytes = std::size_t{20} << 20;
#endif
    using Clock = std::chrono::steady_clock;
    const char* const asked = std::getenv("VORANIX_KILLS");
    const int kills = asked != nullptr ? std::atoi(asked) : 10;
    const std::string a = largeForm("A", bytes), b = largeForm("BBBBBBBB", bytes);
    const fs::path journal = home / ".qorConfig.json.journal";
    writeFile(configFile, a);
    fs::create_hard_link(configFile, home / "other.json");
    // One whole save first: how long it takes, and how long its journal stays.
    const auto start = Clock::now();
    const pid_t first = startChild([this] { savedBy(location, "BBBBBBBB"); });
    Clock::time_point made{}, gone{};
    for (int status = 0; waitpid(first, &status, WNOHANG) == 0;) {
        const bool there = fs::exists(journal);
        if (there && made == Clock::time_point{}) {
            made = Clock::now();
        } else if (!there && made != Clock::time_point{} && gone == Clock::time_point{}) {
            gone = Clock::now();
        }
    }
    const auto saveTime = Clock::now() - start;
    ASSERT_TRUE(readFile(configFile) == b);
    ASSERT_NE(made, Clock::time_point{}) << "no journal seen";
    const auto journalTime = (gone == Clock::time_point{} ? Clock::now() : gone) - made;
    const auto micros = [](Clock::duration time) -> long long {
        return std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    };
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> anywhere(0, micros(saveTime) * 6 / 5);
    std::uniform_int_distribution<long long> inRewrite(0, micros(journalTime));
    int journals = 0, mixed = 0, whole = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        const std::string text = round % 2 == 0 ? "A" : "BBBBBBBB";
        const bool aimed = round % 2 == 1;
        const pid_t child = startChild([this, &text] { savedBy(location, text); });
        int status = 0;
        if (aimed) {
            while (!fs::exists(journal) && waitpid(child, &status, WNOHANG) == 0) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(inRewrite(random)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
        }
        kill(child, SIGKILL);
        waitFor(child);
        const std::string before = readFile(configFile);
        journals += fs::exists(journal) ? 1 : 0;
        mixed += before != a && before != b ? 1 : 0;
        const std::optional<std::string> read = init();
        EXPECT_TRUE(read == "A" || read == "BBBBBBBB");
        const std::string now = readFile(configFile);
        EXPECT_TRUE(now == a || now == b) << now.size() << " bytes";
        whole += now == a || now == b ? 1 : 0;
        EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
    }
    std::printf(
        "[ killed   ] %d kills of in-place saves of %zu bytes (one save %lld ms, its "
        "journal there %lld ms): %d left a journal, %d a file neither old nor new before "
        "the next start; %d old or new after it\n",
        kills, a.size(), micros(saveTime) / 1000, micros(journalTime) / 1000, journals, mixed,
        whole);
}

}  // namespace
}  // namespace config_file_test
