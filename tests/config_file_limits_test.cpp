// The configuration file on POSIX folders: limits, full file systems, and writes and closes
// that fail in the middle of a save.
#include "config_file_posix.hpp"

namespace config_file_test {
namespace {

// Out of resources before any byte is written: the save fails with the reason and the file stays
// whole. Writing in place instead would cut it at the same shortage.
TEST_F(ConfigFileTest, SaveOutOfResourcesLeavesTheFileWhole) {
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"keep\": [1, 2, 3]}";
    const std::string longText(8192, 'x');
    const auto noFurtherDescriptor = [this, &longText] {
        // The next descriptor, the configuration file's, is the last one allowed.
        const int next = open("/dev/null", O_RDONLY);
        close(next);
        const rlimit limit{static_cast<rlim_t>(next) + 1, static_cast<rlim_t>(next) + 1};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return std::string("setrlimit failed");
        }
        return savedBy(location, longText);
    };
    struct Case {
        const char* name;
        bool hardLinked;  // rewritten in place
        std::function<std::string()> operation;
        ChildSettings settings;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"no room to grow in place",
         true,
         [this, &longText] { return savedBy(location, longText); },
         {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = true},
         "File too large"},
        // Last: it may be skipped.
        {"no descriptor for a new file", false, noFurtherDescriptor, {}, "Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        if (c.failure == std::string_view("Too many open files")) {
            GTEST_SKIP() << "the sanitizers need descriptors of their own to check a failure";
        }
#endif
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(configFile, old);
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
        }
        const Child result = inChild(c.operation, c.settings);
        ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
        EXPECT_EQ(result.text,
                  "runException " + std::string(c.failure) + ": '" + configFile.string() + "'");
        EXPECT_EQ(readFile(configFile), old);
        const std::vector<std::string> expected =
            c.hardLinked ? std::vector<std::string>{"other.json", "qorConfig.json"}
                         : std::vector<std::string>{"qorConfig.json"};
        EXPECT_EQ(listing(home), expected);
    }
}

// A write cut short (here by the file-size limit; a full disk behaves alike) must leave the old
// file whole and nothing beside it; a process killed in the middle of it leaves the old file whole.
TEST_F(ConfigFileTest, WriteCutShortLeavesTheOldFileWhole) {
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"keep\": [1, 2, 3]}";
    const std::string longText(8192, 'x');
    for (const bool ignoreSignals : {true, false}) {
        SCOPED_TRACE(ignoreSignals ? "write signals ignored" : "killed by the limit");
        writeFile(configFile, old);
        const Child result = inChild(
            [this, &longText] { return savedBy(location, longText); },
            {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = ignoreSignals});
        if (ignoreSignals) {
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, "runException File too large: '" + configFile.string() + "'");
        } else {
            ASSERT_EQ(result.outcome, Child::Outcome::Killed) << result.text;
            EXPECT_EQ(result.signal, SIGXFSZ);
        }
        EXPECT_EQ(readFile(configFile), old);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }

    // The same save without the limit goes through: the limit was the only obstacle.
    const Child unlimited = inChild([this, &longText] { return savedBy(location, longText); }, {});
    ASSERT_EQ(unlimited.outcome, Child::Outcome::Done) << unlimited.text;
    EXPECT_EQ(unlimited.text, "");
    EXPECT_EQ(init(), longText);
}

// The first start's copy cut short leaves nothing at the configuration path, even when the
// process dies in the middle of it.
TEST_F(ConfigFileTest, TemplateCopyCutShortLeavesNothing) {
    writeFile(templateFile, std::string(8192, ' ') + "{\"option\": {\"pantry\": null}}");
    for (const bool ignoreSignals : {true, false}) {
        SCOPED_TRACE(ignoreSignals ? "write signals ignored" : "killed by the limit");
        const Child result = inChild(
            [this] { return initBy(location); },
            {.unprivileged = false, .fileSizeLimit = 1024, .ignoreWriteSignals = ignoreSignals});
        if (ignoreSignals) {
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, "initException File too large: '" + configFile.string() + "'");
        } else {
            ASSERT_EQ(result.outcome, Child::Outcome::Killed) << result.text;
            EXPECT_EQ(result.signal, SIGXFSZ);
        }
        EXPECT_TRUE(fs::is_empty(home));
    }
}

// A save on a hard-linked file is rewritten in place. When that fails after the first byte
// was overwritten (here at the file-size limit, which lies inside the old content), the old
// bytes are written back: the file is never a mixture of new and old. The save takes them from
// its read; a rewrite whose caller let the read go reads them again.
TEST_F(ConfigFileTest, FailedInPlaceRewritePutsTheOldBytesBack) {
    const std::string filler(96 * 1024, 'f');
    const auto form = [&filler](std::size_t pantryLength, char c) {
        return writtenForm("{\"option\": {\"pantry\": \"" + std::string(pantryLength, c) +
                           "\"}, \"data\": \"" + filler + "\"}");
    };
    const auto rewrittenBy = [this](const std::string& pantry) -> std::string {
        try {
            safe_file::Rewrite file(configFile.string());
            auto config = document::Document::parse(file.read());
            config.setMember({"option"}, "pantry", pantry);
            if (!file.replace([&config](const safe_file::Rewrite::Sink& sink) {
                    config.write(platform::lineEnd(kOsName), sink);
                })) {
                return "changed";
            }
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    };
    const std::string old = form(100, 'a');
    for (const bool bySave : {true, false}) {
        for (const auto& [name, length] :
             {std::pair{"shorter", 50}, {"equal", 100}, {"longer", 150}}) {
            SCOPED_TRACE(std::string(bySave ? "the save, " : "a rewrite, ") + name);
            fs::remove_all(home);
            fs::create_directories(home);
            writeFile(configFile, old);
            fs::create_hard_link(configFile, home / "other.json");
            const std::string pantry(length, 'b');
            const Child result = inChild(
                [&] { return bySave ? savedBy(location, pantry) : rewrittenBy(pantry); },
                {.unprivileged = false, .fileSizeLimit = 64 * 1024, .ignoreWriteSignals = true});
            ASSERT_EQ(result.outcome, Child::Outcome::Done) << result.text;
            EXPECT_EQ(result.text, std::string(bySave ? "runException " : "") +
                                       "File too large: '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
            EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
            // Without the limit the same save goes through.
            if (bySave) {
                save(pantry);
            } else {
                EXPECT_EQ(rewrittenBy(pantry), "");
            }
            EXPECT_EQ(readFile(configFile), form(length, 'b'));
        }
    }
}

// An in-place save whose new content is far longer than the old (past the room made from the
// old size, in several pieces from the writer) or far shorter is written whole.
TEST_F(ConfigFileTest, InPlaceSavesFarFromTheOldSizeAreWhole) {
    const std::string large(3 << 20, 'l');
    for (const auto& [name, from, to] : {std::tuple{"much longer", std::string("s"), large},
                                         {"much shorter", large, std::string("s")}}) {
        SCOPED_TRACE(name);
        fs::remove_all(home);
        fs::create_directories(home);
        writeFile(configFile, onlyPantry(from));
        fs::create_hard_link(configFile, home / "other.json");
        save(to);
        EXPECT_TRUE(readFile(configFile) == onlyPantry(to)) << readFile(configFile).size();
        EXPECT_EQ(fs::hard_link_count(configFile), 2u);
        EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
    }
}

// A full file system: a rewrite that needs no more room goes through, in place where there is
// no room for a new file; one that needs more fails before its first byte, the old file whole.
TEST_F(ConfigFileTest, SaveOnAFullFileSystem) {
    const std::string filler(64 * 1024, 'f');
    const auto form = [&filler](std::size_t pantryLength, char c) {
        return writtenForm("{\"option\": {\"pantry\": \"" + std::string(pantryLength, c) +
                           "\"}, \"data\": \"" + filler + "\"}");
    };
    const std::string old = form(100, 'a');
    struct Case {
        const char* name;
        bool hardLinked;
        std::size_t length;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"in place, shorter", true, 50, true},
        {"in place, equal", true, 100, true},
        {"in place, longer by pages", true, 100 + 16384, false},
        // No room for the new file: it is written in place as well.
        {"no room for a new file, shorter", false, 50, true},
        {"no room for a new file, equal", false, 100, true},
        {"no room for a new file, longer by pages", false, 100 + 16384, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullFileSystem full(home);
        if (!full.mounted()) {
            GTEST_SKIP() << "cannot mount a small file system here: " << full.why();
        }
        writeFile(configFile, old);
        std::vector<std::string> names = {"filling", "qorConfig.json"};
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
            names.insert(names.begin() + 1, "other.json");
        }
        full.fill();
        if (c.saved) {
            save(std::string(c.length, 'b'));
            EXPECT_EQ(readFile(configFile), form(c.length, 'b'));
        } else {
            EXPECT_EQ(failureOf([&] { save(std::string(c.length, 'b')); }),
                      "runException No space left on device: '" + configFile.string() + "'");
            EXPECT_EQ(readFile(configFile), old);
        }
        EXPECT_EQ(listing(home), names);
    }
}

// A small file whose written form passes the size limit (deep nesting multiplies the
// indentation): the save refuses it, and the file stays as it is.
TEST_F(ConfigFileTest, SaveThatWouldPassTheSizeLimitLeavesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a gigabyte written under the sanitizers takes minutes; run in the plain build";
#endif
    constexpr int depth = 990;
    std::string deep = std::string(depth, '[') + "0";
    // Each element's line holds about four spaces per level.
    for (std::size_t i = 1; i < safe_file::kMaxSize / (4 * depth) + 1000; ++i) {
        deep += ",0";
    }
    deep += std::string(depth, ']');
    const std::string old = "{\"option\": {\"pantry\": \"a\"}, \"deep\": " + deep + "}";
    writeFile(configFile, old);
    EXPECT_EQ(failureOf([this] { save("b"); }),
              "runException The saved file would be too large (over 1 GiB): '" +
                  configFile.string() + "'");
    EXPECT_EQ(readFile(configFile), old);
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
}

// A close that fails once the file holds its new content, synced: the save or the first start
// succeeds, and says what the close said. Before the new file has taken its place, the same
// failure is the save's.
TEST_F(ConfigFileTest, ACloseThatFailsAfterTheContentIsInPlace) {
    namespace sys = safe_file::system;
    const sys::Calls real = sys::calls;
    const std::string old = onlyPantry("a", "\n");
    const std::string warned = "The file holds its new content, but closing it failed: " +
                               sys::describe(EIO, configFile.string()) + ": '" +
                               configFile.string() + "'";
    struct Case {
        const char* name;
        bool first;       // the first start
        bool hardLinked;  // rewritten in place
        bool saved;
    };
    const std::vector<Case> cases = {
        {"in place", false, true, true},
        {"the first start", true, false, true},
        {"a new file, closed before its rename", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        if (!c.first) {
            writeFile(configFile, old);
        }
        if (c.hardLinked) {
            fs::create_hard_link(configFile, home / "other.json");
        }
        static decltype(sys::calls.close) close = nullptr;
        static decltype(sys::calls.createTemporary) createTemporary = nullptr;
        static sys::Handle journal = -1;
        close = real.close;
        createTemporary = real.createTemporary;
        journal = -1;
        // The in-place save's journal is closed before the file is touched, and a failure there
        // rightly stops the save: it closes as usual.
        sys::calls.createTemporary = [](sys::Handle folder, const std::string& name, unsigned mode,
                                        sys::Handle& file) {
            const sys::Error error = createTemporary(folder, name, mode, file);
            if (error == 0 && name.ends_with(".journal")) {
                journal = file;
            }
            return error;
        };
        // Every other close fails after closing, as a file system that reports a failed write
        // there.
        sys::calls.close = [](sys::Handle file) {
            const sys::Error error = close(file);
            return file == journal ? error : EIO;
        };
        std::vector<std::string> warnings;
        const config_file::Warning warning = [&warnings](const std::string& text) {
            warnings.push_back(text);
        };
        std::string text;
        try {
            if (c.first) {
                config_file::init(location, spy.box(), warning);
            } else {
                config_file::save(location, "C:/b", spy.box(), {}, warning);
            }
        } catch (const Failure& failure) {
            text = failure.what();
        }
        sys::calls = real;
        if (c.saved) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(warnings, std::vector<std::string>{warned});
            EXPECT_EQ(readFile(configFile),
                      c.first ? readFile(templateFile) : onlyPantry("C:/b", "\n"));
        } else {
            EXPECT_EQ(text, "runException " + sys::describe(EIO, configFile.string()) + ": '" +
                                configFile.string() + "'");
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(readFile(configFile), old);
            EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        }
    }
}

}  // namespace
}  // namespace config_file_test
