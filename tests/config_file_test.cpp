// The configuration file on real folders, on every system: paths per system, the shared cases
// through init and the save, the first start, the failures and their error box, and the save.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config_file.hpp"
#include "config_file_fixture.hpp"
#include "document.hpp"
#include "safe_file.hpp"
#include "safe_file_system.hpp"
#include "vectors.hpp"

namespace config_file_test {
namespace {

// ---- Names and paths per system.

TEST(PathsTest, HomePathFromTheEnvironment) {
    using Variables = std::map<std::string, std::string>;
    struct Case {
        const char* osName;
        Variables variables;
        const char* homePath;  // nullptr: refused with the message `refusal`
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"Windows", {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home\\user2"}}, "D:/home/user2", ""},
        {"Windows", {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\user1"}}, "C:/Users/user1", ""},
        // No separator is added between the two.
        {"Windows", {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "Users"}}, "C:Users", ""},
        {"Windows",
         {{"HOMEDRIVE", "\\\\server\\share"}, {"HOMEPATH", "\\u"}},
         "//server/share/u",
         ""},
        {"Windows",
         {{"HOMEPATH", "\\u"}, {"HOME", "/home/u"}},
         nullptr,
         "The environment variable HOMEDRIVE is not set"},
        {"Windows",
         {{"HOMEDRIVE", "C:"}, {"HOME", "/home/u"}},
         nullptr,
         "The environment variable HOMEPATH is not set"},
        {"Linux", {{"HOME", "/home/u"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\x"}}, "/home/u", ""},
        // Elsewhere HOME is taken unchanged, backslashes and all.
        {"Darwin", {{"HOME", "/Users/a\\b/"}}, "/Users/a\\b/", ""},
        // An empty home would put the file at the root of the file system.
        {"Linux", {{"HOME", ""}}, nullptr, "The environment variable HOME is empty"},
        {"Windows",
         {{"HOMEDRIVE", ""}, {"HOMEPATH", ""}},
         nullptr,
         "The environment variables HOMEDRIVE and HOMEPATH are empty"},
        {"Windows", {{"HOMEDRIVE", ""}, {"HOMEPATH", "\\u"}}, "/u", ""},
        {"Linux",
         {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\x"}},
         nullptr,
         "The environment variable HOME is not set"},
    };
    for (const Case& c : cases) {
        const config_file::Environment environment =
            [&c](const char* name) -> std::optional<std::string> {
            const auto found = c.variables.find(name);
            if (found == c.variables.end()) {
                return std::nullopt;
            }
            return found->second;
        };
        if (c.homePath != nullptr) {
            EXPECT_EQ(config_file::homePath(c.osName, environment), c.homePath) << c.osName;
            continue;
        }
        try {
            config_file::homePath(c.osName, environment);
            ADD_FAILURE() << c.osName << ": no failure: " << c.refusal;
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()), c.refusal) << c.osName;
        }
    }
}

TEST(PathsTest, ConfigurationAndTemplatePaths) {
    struct Case {
        const char* osName;
        const char* folder;
        const char* configPath;    // with the folder as HOME_PATH
        const char* templatePath;  // with the folder as the program's folder
    };
    const std::vector<Case> cases = {
        {"Windows", "D:/home/user2", "D:/home/user2\\qorConfig.json",
         "D:/home/user2\\Lib\\site-packages\\voranix\\template\\qorConfig.json"},
        {"Windows", "C:\\Program Files\\VORANiX", "C:\\Program Files\\VORANiX\\qorConfig.json",
         "C:\\Program Files\\VORANiX\\Lib\\site-packages\\voranix\\template\\qorConfig.json"},
        {"Linux", "/home/u", "/home/u/qorConfig.json", "/home/u/template/qorConfig.json"},
        {"Darwin", "/Users/u", "/Users/u/qorConfig.json", "/Users/u/template/qorConfig.json"},
        {"FreeBSD", "/usr/home/u", "/usr/home/u/qorConfig.json",
         "/usr/home/u/template/qorConfig.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config_file::configPath(c.osName, c.folder), c.configPath) << c.osName;
        EXPECT_EQ(config_file::templatePath(c.osName, c.folder), c.templatePath) << c.osName;
    }
}

// ---- The shared cases: in.json through init, then the save.

class VectorTest : public ConfigFileTest, public testing::WithParamInterface<std::string> {};

// What start-up and the save say of each refused case, after their prefix; a new refused case
// needs its line here.
const std::map<std::string, std::string> kRefusals = {
    {"fails-bom", "Unexpected UTF-8 BOM: line 1 column 1 (char 0)"},
    {"fails-empty-file", "Expecting value: line 1 column 1 (char 0)"},
    {"fails-extra-data", "Extra data: line 1 column 35 (char 34)"},
    {"fails-integer-too-long", "Integer of more than 4300 digits: line 1 column 40 (char 39)"},
    {"fails-invalid-utf8", "Invalid UTF-8 byte 0xff: line 1 column 24 (char 23)"},
    {"fails-leading-zero", "Expecting ',' delimiter: line 1 column 41 (char 40)"},
    {"fails-option-missing", "'option'"},
    {"fails-option-not-object", "'option' is not a JSON object"},
    {"fails-pantry-missing", "'pantry'"},
    {"fails-raw-control-char", "Invalid control character at: line 1 column 25 (char 24)"},
    {"fails-top-level-array", "The configuration is not a JSON object"},
    {"fails-trailing-comma",
     "Illegal trailing comma before end of object: line 1 column 26 (char 25)"},
};

TEST_P(VectorTest, InitThenSave) {
    const fs::path folder = vectorsFolder / GetParam();
    const std::string in = readFile(folder / "in.json");
    writeFile(configFile, in);

    if (GetParam().starts_with("fails-")) {
        const auto refusal = kRefusals.find(GetParam());
        ASSERT_NE(refusal, kRefusals.end()) << "no message known for " << GetParam();
        const std::string initText = failureOf([this] { init(); });
        EXPECT_EQ(initText, "initException " + refusal->second);
        EXPECT_EQ(spy.texts, std::vector<std::string>{initText});
        // A missing default folder refuses the start only: the save adds the member.
        if (GetParam() != "fails-pantry-missing") {
            const std::string saveText = failureOf([this] { save("C:/new"); });
            EXPECT_EQ(saveText, "runException " + refusal->second);
            EXPECT_EQ(spy.texts, (std::vector<std::string>{initText, saveText}));
        }
        EXPECT_EQ(readFile(configFile), in);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
        return;
    }

    const std::optional<std::string> field = init();
    if (fs::exists(folder / "entry.txt")) {
        EXPECT_EQ(field.value_or(""), readFile(folder / "entry.txt"));
    }
    const std::string text =
        fs::exists(folder / "set.txt") ? readFile(folder / "set.txt") : field.value_or("");
    save(text);
    EXPECT_EQ(readFile(configFile), withLineEnds(readFile(folder / "out.json")));
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    // What was saved reads back the same at the next start.
    EXPECT_EQ(init().value_or(""), text);
    EXPECT_TRUE(spy.texts.empty()) << spy.texts.front();
}

INSTANTIATE_TEST_SUITE_P(Shared, VectorTest, testing::ValuesIn(vectorNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
// None without the cases, which SharedCases.AreThere reports.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorTest);

// ---- init.

TEST_F(ConfigFileTest, FirstStartCopiesTheTemplateByteForByte) {
    std::string large;
    for (int i = 0; large.size() < (1u << 20) + 7; ++i) {
        large += std::to_string(i) + ",\r\n";
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    // None of these would read as a configuration: the copy must not look at them.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"mark, bytes, NUL", std::string("\xef\xbb\xbfnot JSON\r\n\0\x01\xff", 16)},
        {"larger than one read", large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(templateFile, c.bytes);
        EXPECT_EQ(init(), std::nullopt);
        EXPECT_EQ(readFile(configFile), c.bytes);
        EXPECT_EQ(readFile(templateFile), c.bytes);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
#ifndef _WIN32
        const mode_t mask = umask(0);
        umask(mask);
        struct stat status {};
        ASSERT_EQ(stat(configFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
#endif
        fs::remove(configFile);
    }
    EXPECT_TRUE(spy.texts.empty());
}

TEST_F(ConfigFileTest, DefaultFolderAsTheFieldShowsIt) {
    struct Case {
        const char* pantry;  // JSON text
        std::optional<std::string> field;
    };
    const std::vector<Case> cases = {
        {"\"C:/work\"", "C:/work"}, {"\"\"", ""},
        {"\"  \"", "  "},           {"\"Jos\\u00e9\"", "Jos\xc3\xa9"},
        {"null", std::nullopt},     {"5", "5"},
        {"true", "true"},           {"false", "false"},
    };
    for (const Case& c : cases) {
        writeFile(configFile, std::string("{\"option\": {\"pantry\": ") + c.pantry + "}}");
        EXPECT_EQ(init(), c.field) << c.pantry;
    }
    EXPECT_TRUE(spy.texts.empty());
}

// ---- Failures: the exact text, one error box, every file closed before it, nothing made.

enum class Operation { Init, Save };

// What the system says where a file stands for a folder; a folder for a file reads "Is a
// directory" everywhere.
#ifdef _WIN32
constexpr const char* kIsNoFolder = "No such file or directory";
#else
constexpr const char* kIsNoFolder = "Not a directory";
#endif

constexpr std::uint64_t kSmallBudget = 1 << 20;

// A configuration whose option holds `zeros` zeros in one array.
std::string denseConfig(std::size_t zeros) {
    std::string text = "{\"option\": {\"pantry\": \"C:/old\", \"x\": [0";
    for (std::size_t i = 1; i < zeros; ++i) {
        text += ",0";
    }
    return text + "]}}";
}

// Every failure that a user can meet at a start or a save, with its whole text and path. Those
// that need a setting of their own are compared whole where it is made: the home folder's
// variables (HomePathFromTheEnvironment), the lock held too long (ASaveGivesUpOnALockHeldTooLong),
// a file that keeps being replaced (AFileThatKeepsBeingReplacedFails), a save that would pass the
// size limit (SaveThatWouldPassTheSizeLimitLeavesTheFile), another user's link
// (TheSuperuserFollowsNoLinkOfAnotherUser, ALinkOfAnotherUserInASharedFolderIsNotFollowed), a close
// that fails once the file is saved (ACloseThatFailsAfterTheContentIsInPlace), and the system's
// words for each call that fails (EveryCallFailedInTurn).
TEST_F(ConfigFileTest, FailuresReportTheirTextOnceWithEveryFileClosed) {
    struct Case {
        const char* name;
        std::function<void(ConfigFileTest&)> prepare;
        Operation operation;
        // The whole text the box shows.
        std::function<std::string(ConfigFileTest&)> text;
        std::function<void(ConfigFileTest&)> check;
    };
    const auto path = [](ConfigFileTest& t) { return t.configFile.string(); };
    const auto nothingAtThePath = [](ConfigFileTest& t) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.configFile)));
    };
    // Sparse: it takes no room on the disk.
    const auto makeTooLarge = [](ConfigFileTest& t) {
        writeFile(t.configFile, "{\"option\": {\"pantry\": null}}");
        fs::resize_file(t.configFile, safe_file::kMaxSize + 1);
    };
    const auto makeDense = [](ConfigFileTest& t) {
        writeFile(t.configFile, denseConfig(100000));
        t.location.memoryBudget = kSmallBudget;
    };
    const std::vector<Case> cases = {
        {"no template", [](ConfigFileTest& t) { fs::remove(t.templateFile); }, Operation::Init,
         [](ConfigFileTest& t) {
             return "initException No such file or directory: '" + t.templateFile.string() + "'";
         },
         nothingAtThePath},
        {"template is a folder",
         [](ConfigFileTest& t) {
             fs::remove(t.templateFile);
             fs::create_directory(t.templateFile);
         },
         Operation::Init,
         [](ConfigFileTest& t) {
             return "initException Is a directory: '" + t.templateFile.string() + "'";
         },
         nothingAtThePath},
        {"no home folder", [](ConfigFileTest& t) { fs::remove(t.home); }, Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException No such file or directory: '" + path(t) + "'";
         },
         [](ConfigFileTest& t) { EXPECT_FALSE(fs::exists(t.home)); }},
        {"home is a file",
         [](ConfigFileTest& t) {
             fs::remove(t.home);
             writeFile(t.home, "{}");
         },
         Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException " + std::string(kIsNoFolder) + ": '" + path(t) + "'";
         },
         [](ConfigFileTest& t) { EXPECT_EQ(readFile(t.home), "{}"); }},
#ifndef _WIN32
        {"link that leads into a missing folder",
         [](ConfigFileTest& t) { fs::create_symlink("../missing/real.json", t.configFile); },
         Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException No such file or directory: '" + path(t) + "'";
         },
         [](ConfigFileTest& t) { EXPECT_FALSE(fs::exists(t.root / "missing")); }},
        {"link that leads to itself",
         [](ConfigFileTest& t) { fs::create_symlink("qorConfig.json", t.configFile); },
         Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException Too many levels of symbolic links: '" + path(t) + "'";
         },
         [](ConfigFileTest& t) {
             EXPECT_EQ(listing(t.home), std::vector<std::string>{"qorConfig.json"});
         }},
#endif
        {"folder at the path, init", [](ConfigFileTest& t) { fs::create_directory(t.configFile); },
         Operation::Init,
         [&path](ConfigFileTest& t) { return "initException Is a directory: '" + path(t) + "'"; },
         [](ConfigFileTest& t) { EXPECT_TRUE(fs::is_empty(t.configFile)); }},
        {"folder at the path, save", [](ConfigFileTest& t) { fs::create_directory(t.configFile); },
         Operation::Save,
         [&path](ConfigFileTest& t) { return "runException Is a directory: '" + path(t) + "'"; },
         [](ConfigFileTest& t) { EXPECT_TRUE(fs::is_empty(t.configFile)); }},
        {"file deleted before the save", [](ConfigFileTest&) {}, Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException No such file or directory: '" + path(t) + "'";
         },
         [](ConfigFileTest& t) { EXPECT_TRUE(fs::is_empty(t.home)); }},
        // Larger files are refused before a byte is read, whatever they hold.
        {"file over the limit, init", makeTooLarge, Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException File too large (over 1 GiB): '" + path(t) + "'";
         },
         nullptr},
        {"file over the limit, save", makeTooLarge, Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException File too large (over 1 GiB): '" + path(t) + "'";
         },
         nullptr},
#ifndef _WIN32
        // A pipe or a device must neither hang the start, nor fill the memory, nor be written to.
        {"pipe at the path, init", [](ConfigFileTest& t) { mkfifo(t.configFile.c_str(), 0600); },
         Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException Not a regular file: '" + path(t) + "'";
         },
         nullptr},
        {"pipe at the path, save", [](ConfigFileTest& t) { mkfifo(t.configFile.c_str(), 0600); },
         Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException Not a regular file: '" + path(t) + "'";
         },
         nullptr},
        {"path leads to a device, init",
         [](ConfigFileTest& t) { fs::create_symlink("/dev/zero", t.configFile); }, Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException Not a regular file: '" + path(t) + "'";
         },
         nullptr},
        {"path leads to a device, save",
         [](ConfigFileTest& t) { fs::create_symlink("/dev/zero", t.configFile); }, Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException Not a regular file: '" + path(t) + "'";
         },
         nullptr},
        // Copied as it is, it would be an empty file that fails every later start.
        {"template is a pipe",
         [](ConfigFileTest& t) {
             fs::remove(t.templateFile);
             mkfifo(t.templateFile.c_str(), 0600);
         },
         Operation::Init,
         [](ConfigFileTest& t) {
             return "initException Not a regular file: '" + t.templateFile.string() + "'";
         },
         nothingAtThePath},
#endif
        // Read whole, the document would need more memory than it may take.
        {"file beyond the memory budget, init", makeDense, Operation::Init,
         [&path](ConfigFileTest& t) {
             return "initException The configuration is too large to load: '" + path(t) + "'";
         },
         nullptr},
        {"file beyond the memory budget, save", makeDense, Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException The configuration is too large to load: '" + path(t) + "'";
         },
         nullptr},
        {"no option, init",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"pantry\": \"x\"}"); }, Operation::Init,
         [](ConfigFileTest&) { return "initException 'option'"; }, nullptr},
        {"no option, save",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"pantry\": \"x\"}"); }, Operation::Save,
         [](ConfigFileTest&) { return "runException 'option'"; }, nullptr},
        {"no pantry, init",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"option\": {\"theme\": 1}}"); },
         Operation::Init, [](ConfigFileTest&) { return "initException 'pantry'"; }, nullptr},
        {"option is a string, init",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"option\": \"x\"}"); }, Operation::Init,
         [](ConfigFileTest&) { return "initException 'option' is not a JSON object"; }, nullptr},
        {"option is a string, save",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"option\": \"x\"}"); }, Operation::Save,
         [](ConfigFileTest&) { return "runException 'option' is not a JSON object"; }, nullptr},
        {"an array, not an object, init",
         [](ConfigFileTest& t) { writeFile(t.configFile, "[{\"option\": {\"pantry\": null}}]"); },
         Operation::Init,
         [](ConfigFileTest&) { return "initException The configuration is not a JSON object"; },
         nullptr},
        {"a string, not an object, save",
         [](ConfigFileTest& t) { writeFile(t.configFile, "\"option\""); }, Operation::Save,
         [](ConfigFileTest&) { return "runException The configuration is not a JSON object"; },
         nullptr},
        {"not JSON, init", [](ConfigFileTest& t) { writeFile(t.configFile, "{\"option\": {"); },
         Operation::Init,
         [](ConfigFileTest&) {
             return "initException " + [] {
                 try {
                     document::Document::parse("{\"option\": {");
                 } catch (const document::ParseError& failure) {
                     return std::string(failure.what());
                 }
                 return std::string("(no error from the reader)");
             }();
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        spy = ErrorBoxSpy{};
        c.prepare(*this);
        std::error_code loop;  // a link to itself has no status
        const bool regularBefore = fs::is_regular_file(configFile, loop);
        const auto sizeBefore = regularBefore ? fs::file_size(configFile) : 0;
        const bool small = sizeBefore < (1u << 20);
        const std::string bytesBefore = regularBefore && small ? readFile(configFile) : "";
        const std::size_t open = openHandles();
        const std::string text = failureOf([this, &c] {
            if (c.operation == Operation::Init) {
                init();
            } else {
                save("C:/new");
            }
        });
        EXPECT_EQ(text, c.text(*this));
        EXPECT_EQ(spy.texts, std::vector<std::string>{text});
        EXPECT_EQ(spy.openAtCall, std::vector<std::size_t>{open});
        EXPECT_EQ(openHandles(), open);
        if (regularBefore) {
            EXPECT_EQ(fs::file_size(configFile), sizeBefore);
            if (small) {
                EXPECT_EQ(readFile(configFile), bytesBefore);
            }
        }
        if (c.check) {
            c.check(*this);
        }
    }
}

// ---- The save.

TEST_F(ConfigFileTest, AFileWithinTheMemoryBudgetIsReadAndSaved) {
    writeFile(configFile, denseConfig(1000));
    location.memoryBudget = kSmallBudget;
    EXPECT_EQ(init(), "C:/old");
    save("C:/new");
    EXPECT_EQ(init(), "C:/new");
    EXPECT_TRUE(spy.texts.empty());
}

// `pantry` removed by something else since the start comes back as the last member of
// `option`; everything else keeps its place.
TEST_F(ConfigFileTest, SaveAddsAVanishedPantryLast) {
    writeFile(configFile,
              "{\"first\": 1, \"option\": {\"theme\": \"dark\", \"size\": [1]}, "
              "\"last\": null}");
    save("D:/x");
    EXPECT_EQ(readFile(configFile), withLineEnds("{\n"
                                                 "    \"first\": 1,\n"
                                                 "    \"option\": {\n"
                                                 "        \"theme\": \"dark\",\n"
                                                 "        \"size\": [\n"
                                                 "            1\n"
                                                 "        ],\n"
                                                 "        \"pantry\": \"D:/x\"\n"
                                                 "    },\n"
                                                 "    \"last\": null\n"
                                                 "}"));
}

// The file is read afresh: a change made by something else since the start is kept.
TEST_F(ConfigFileTest, SaveKeepsChangesMadeSinceTheStart) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    EXPECT_EQ(init(), "a");
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\", \"new\": true}}");
    save("b");
    EXPECT_EQ(readFile(configFile),
              withLineEnds("{\n    \"option\": {\n        \"pantry\": \"b\",\n"
                           "        \"new\": true\n    }\n}"));
}

// A save after init gives exactly what a fresh read of the file and one setting give: on the file
// init read, and on one that another program changed since, anywhere, also keeping its size or
// past the first pieces compared (the long string reaches past them); their change and every
// other member stay. The same by a new file and in place (a second name for the file).
TEST_F(ConfigFileTest, ASaveAfterInitGivesWhatAFreshReadGives) {
    const std::string read = "{\"option\": {\"pantry\": \"a\", \"long\": \"" +
                             std::string(600000, 'x') + "\"}, \"after\": 1}";
    const std::size_t first = read.find('x'), last = read.rfind('x');
    const std::size_t piece = std::size_t{1} << 18;
    const auto changedAt = [&read](std::size_t at) {
        std::string text = read;
        text[at] = 'y';
        return text;
    };
    const struct {
        const char* name;
        std::string onDisk;
    } cases[] = {
        {"unchanged", read},
        {"first byte of the string", changedAt(first)},
        {"last byte of the first piece", changedAt(piece - 1)},
        {"first byte of the second piece", changedAt(piece)},
        {"last byte of the string", changedAt(last)},
        {"last byte of the file", read.substr(0, read.size() - 2) + "2}"},
        {"one byte longer", read.substr(0, last) + "xx" + read.substr(last + 1)},
        {"one byte shorter", read.substr(0, last) + read.substr(last + 1)},
    };
    for (const bool inPlace : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(inPlace ? "in place, " : "new file, ") + c.name);
            fs::remove_all(home);
            fs::create_directories(home);
            writeFile(configFile, read);
            if (inPlace) {
                fs::create_hard_link(configFile, home / "other.json");
            }
            ASSERT_EQ(init(), "a");
            writeFile(configFile, c.onDisk);
            save("b");
            document::Document expected = document::Document::parse(c.onDisk);
            expected.setMember({"option"}, "pantry", "b");
            EXPECT_EQ(readFile(configFile), expected.write(platform::lineEnd(kOsName)));
            if (inPlace) {
                // The other name sees the new content: the file was rewritten, not replaced.
                EXPECT_EQ(readFile(home / "other.json"), readFile(configFile));
            }
        }
    }
    EXPECT_TRUE(spy.texts.empty());
}

// A second save reads what the first one wrote, and what another program changed in it since,
// though the size stays; a file changed since init into one that cannot be read fails as a fresh
// read of it does, and the next save reads the file again. A first start reads nothing, and its
// save reads the new file.
TEST_F(ConfigFileTest, ASecondSaveReadsWhatTheFirstWrote) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}, \"n\": [1, 2]}");
    EXPECT_EQ(init(), "a");
    save("b");
    const std::string written = readFile(configFile);
    const std::size_t one = written.find('1');
    ASSERT_NE(one, std::string::npos);
    writeFile(configFile, written.substr(0, one) + "3" + written.substr(one + 1));
    save("c");
    EXPECT_EQ(readFile(configFile),
              withLineEnds("{\n    \"option\": {\n        \"pantry\": \"c\"\n    },\n"
                           "    \"n\": [\n        3,\n        2\n    ]\n}"));

    for (const std::string& unreadable :
         {std::string("{\"option\": {\"pantry\": \"a\"}]"), std::string()}) {
        SCOPED_TRACE("changed since init into \"" + unreadable + "\"");
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        EXPECT_EQ(init(), "a");
        writeFile(configFile, unreadable);
        std::string fresh;
        try {
            document::Document::parse(unreadable);
        } catch (const document::ParseError& failure) {
            fresh = failure.what();
        }
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(failureOf([this] { save("b"); }), "runException " + fresh);
        EXPECT_EQ(readFile(configFile), unreadable);
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}, \"m\": 1}");
        save("b");
        EXPECT_EQ(readFile(configFile),
                  withLineEnds("{\n    \"option\": {\n        \"pantry\": \"b\"\n    },\n"
                               "    \"m\": 1\n}"));
    }
    spy.texts.clear();

    fs::remove(configFile);
    EXPECT_EQ(init(), std::nullopt);
    writeFile(configFile, "{\"option\": {\"pantry\": null}, \"t\": 1}");
    save("d");
    EXPECT_EQ(readFile(configFile),
              withLineEnds("{\n    \"option\": {\n        \"pantry\": \"d\"\n    },\n"
                           "    \"t\": 1\n}"));
    EXPECT_TRUE(spy.texts.empty());
}

// Another name for the same file keeps seeing it: the file is rewritten in place.
TEST_F(ConfigFileTest, SaveOfAHardLinkedFileKeepsItsLinks) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    fs::create_hard_link(configFile, home / "other.json");
#ifndef _WIN32
    struct stat before {};
    ASSERT_EQ(stat(configFile.c_str(), &before), 0);
#endif
    save("b");
    EXPECT_EQ(readFile(home / "other.json"), onlyPantry("b"));
    EXPECT_EQ(readFile(configFile), onlyPantry("b"));
#ifndef _WIN32
    EXPECT_EQ(fs::hard_link_count(configFile), 2u);
    struct stat after {};
    ASSERT_EQ(stat(configFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
#endif
    EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
}

#ifdef _WIN32
// The attributes that say how the file is kept go with its content to the new file, each set
// and each absent alike.
TEST_F(ConfigFileTest, SaveKeepsTheFilesAttributes) {
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    for (const DWORD attributes :
         {kept, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}, DWORD{FILE_ATTRIBUTE_ARCHIVE},
          DWORD{FILE_ATTRIBUTE_NOT_CONTENT_INDEXED}, DWORD{FILE_ATTRIBUTE_NORMAL}}) {
        SCOPED_TRACE(attributes);
        writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
        ASSERT_TRUE(SetFileAttributesW(configFile.c_str(), attributes));
        // Wine's files hold no not-content-indexed mark, and always the archive one; hidden
        // and system every file system holds.
        const DWORD held = GetFileAttributesW(configFile.c_str()) & kept;
        constexpr DWORD always = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        ASSERT_EQ(held & always, attributes & always);
        save("b");
        EXPECT_EQ(GetFileAttributesW(configFile.c_str()) & kept, held);
        ASSERT_TRUE(SetFileAttributesW(configFile.c_str(), FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(readFile(configFile), onlyPantry("b"));
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
    EXPECT_TRUE(spy.texts.empty());
}
#endif

#ifdef _WIN32
// Another program's handle on a file, let go by a thread of its own after `letGoAfter` ms (0:
// when the test says), as an indexer or a virus scanner holds a file for a moment.
struct Holding {
    static inline HANDLE held = INVALID_HANDLE_VALUE;
    static inline HANDLE letGo = nullptr;
    static inline DWORD letGoAfter = 0;

    static bool hold(const fs::path& file, DWORD share) {
        held = CreateFileW(file.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held != INVALID_HANDLE_VALUE && letGoAfter != 0) {
            letGo = CreateThread(
                nullptr, 0,
                [](void*) -> DWORD {
                    Sleep(letGoAfter);
                    CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
                    return 0;
                },
                nullptr, 0, nullptr);
        }
        return held != INVALID_HANDLE_VALUE;
    }
    static void release() {
        if (letGo != nullptr) {
            WaitForSingleObject(letGo, INFINITE);
            CloseHandle(std::exchange(letGo, nullptr));
        }
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
        }
    }
};

// The file held by another program for a moment: at the start, sharing nothing (a real holder);
// at the save's replace, which Wine lets through where Windows refuses, a sharing violation for the
// first three tries. The start's read and the replace are tried again for about a second, and go
// through once it lets go (the holder after 300 ms); held on, they fail as the system words it, the
// file as it was.
TEST_F(ConfigFileTest, AFileHeldForAMomentIsTriedAgain) {
    namespace sys = safe_file::system;
    const std::string old = onlyPantry("a");
    const std::string inUse = sys::describe(ERROR_SHARING_VIOLATION, configFile.string()) + ": '" +
                              configFile.string() + "'";
    static decltype(sys::calls.replace) replace = nullptr;
    static int replaces = 0, refusals = 0;
    const auto outcome = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const Failure& failure) {
            return std::string(failure.what());
        }
        return std::string();
    };
    for (const bool letsGo : {true, false}) {
        SCOPED_TRACE(letsGo ? "let go" : "held on");
        Holding::letGoAfter = letsGo ? 300 : 0;

        writeFile(configFile, old);
        ASSERT_TRUE(Holding::hold(configFile, 0));
        std::string text = outcome([this] { EXPECT_EQ(init(), "a"); });
        Holding::release();
        EXPECT_EQ(text, letsGo ? "" : "initException " + inUse);

        const sys::Calls real = sys::calls;
        replace = real.replace;
        replaces = 0;
        refusals = letsGo ? 3 : 1000;
        sys::calls.replace = [](sys::Handle folder, const std::string& from, const std::string& to,
                                sys::Handle& old) {
            if (replaces++ < refusals) {
                if (old != sys::kNoHandle) {
                    CloseHandle(reinterpret_cast<HANDLE>(std::exchange(old, sys::kNoHandle)));
                }
                return sys::Error{ERROR_SHARING_VIOLATION};
            }
            return replace(folder, from, to, old);
        };
        text = outcome([this] { save("b"); });
        sys::calls = real;
        EXPECT_GT(replaces, letsGo ? 3 : 1);
        EXPECT_EQ(text, letsGo ? "" : "runException " + inUse);
        EXPECT_EQ(readFile(configFile), letsGo ? onlyPantry("b") : old);
        EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
    }
}
#endif

#ifdef _WIN32
// A home folder past MAX_PATH: the first start and the save reach the file all the same.
TEST_F(ConfigFileTest, AHomePathOf300CharactersWorksForTheFirstStartAndTheSave) {
    fs::path longHome = home;
    while (longHome.string().size() < 300) {
        longHome /= std::string(40, 'h');
    }
    fs::create_directories(longHome);
    location.homePath = longHome.string();
    const fs::path longConfig = config_file::configPath(kOsName, location.homePath);
    EXPECT_EQ(init(), std::nullopt);
    EXPECT_EQ(readFile(longConfig), readFile(templateFile));
    save("b");
    EXPECT_EQ(readFile(longConfig), onlyPantry("b"));
    // The library's folder calls take no such path here: the system's own, in the long form.
    const auto whole = [](const fs::path& path) { return L"\\\\?\\" + path.wstring(); };
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((whole(longHome) + L"\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        if (std::wstring_view(found.cFileName) != L"." &&
            std::wstring_view(found.cFileName) != L"..") {
            names.push_back(fs::path(found.cFileName).string());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_EQ(names, std::vector<std::string>{"qorConfig.json"});
    EXPECT_TRUE(spy.texts.empty());
    // Taken away here: the clean-up's folder calls could not.
    EXPECT_TRUE(DeleteFileW(whole(longConfig).c_str()));
    for (fs::path folder = longHome; folder != home; folder = folder.parent_path()) {
        EXPECT_TRUE(RemoveDirectoryW(whole(folder).c_str()));
    }
}
#endif

// Another program's lock on the file, held until the end of the scope.
class HeldLock {
  public:
    explicit HeldLock(const fs::path& path) {
#ifdef _WIN32
        file_ = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        held_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
#else
        // A lock of its own: a second opening of the file, even in the same process.
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        bool taken = false;
        held_ = safe_file::system::calls.tryLock(fd_, taken) == 0 && taken;
#endif
    }
    ~HeldLock() {
#ifdef _WIN32
        CloseHandle(file_);
#else
        close(fd_);
#endif
    }
    bool held() const {
        return held_;
    }

  private:
#ifdef _WIN32
    HANDLE file_;
#else
    int fd_;
#endif
    bool held_ = false;
};

// A lock that is never given back: the save gives up after a while and leaves the file alone.
TEST_F(ConfigFileTest, ASaveGivesUpOnALockHeldTooLong) {
    const std::string old = "{\"option\": {\"pantry\": \"a\"}}";
    writeFile(configFile, old);
    std::string text;
    {
        const HeldLock lock(configFile);
        ASSERT_TRUE(lock.held());
        text = failureOf([this] { save("C:/b"); });
    }
    EXPECT_EQ(text, "runException Another program is saving the file (waited " +
                        std::to_string(safe_file::kLockWaitSeconds) + " s): '" +
                        configFile.string() + "'");
    EXPECT_EQ(readFile(configFile), old);
    EXPECT_EQ(listing(home), std::vector<std::string>{"qorConfig.json"});
}

}  // namespace
}  // namespace config_file_test
