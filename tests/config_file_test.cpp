// The configuration file on real folders: paths per system, the shared cases through init and
// the save, the first start, the failures and their error box, and a save that keeps the old
// file whole whatever goes wrong.
#include "config_file.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "document.hpp"
#include "platform.hpp"

namespace fs = std::filesystem;
using config_file::Failure;
using config_file::Location;

namespace {

// Only the path rules are built for Windows: the cases below work on POSIX folders.
#ifndef _WIN32
constexpr uid_t nobody = 65534;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return status;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The document that a template holding only a null default folder gives after a save of
// `pantry`, in the writing form with the given line end.
std::string onlyPantry(std::string_view pantry, std::string_view lineEnd) {
    std::string text;
    for (std::string_view line : {"{", "    \"option\": {"}) {
        text.append(line).append(lineEnd);
    }
    text.append("        \"pantry\": \"").append(pantry).append("\"").append(lineEnd);
    text.append("    }").append(lineEnd).append("}");
    return text;
}

// Records what the error box was asked to show, and how many files were open at that moment.
struct ErrorBoxSpy {
    std::vector<std::string> texts;
    std::vector<std::size_t> openAtCall;

    config_file::ErrorBox box() {
        return [this](const std::string& text) {
            texts.push_back(text);
            openAtCall.push_back(openDescriptors());
        };
    }
};

// A scratch root holding a home folder and a program folder with its template.
class ConfigFileTest : public testing::Test {
  public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "voranix-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        home = root / "home";
        program = root / "program";
        fs::create_directory(home);
        fs::create_directories(program / "template");
        templateFile = program / "template" / "qorConfig.json";
        writeFile(templateFile, "{\"option\": {\"pantry\": null}}");
        configFile = home / "qorConfig.json";
        location = Location{"Linux", home.string(), program.string()};
    }

    void TearDown() override {
        // Folders made unwritable by a case must not stop the clean-up.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(root, ignored);
    }

    std::optional<std::string> init() { return config_file::init(location, spy.box()); }
    void save(std::string_view text) { config_file::save(location, text, spy.box()); }

    // The text of the Failure that `operation` raises; fails the test when none comes.
    static std::string failureOf(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const Failure& failure) {
            return failure.what();
        }
        ADD_FAILURE() << "no Failure raised";
        return {};
    }

    fs::path root, home, program, templateFile, configFile;
    Location location;
    ErrorBoxSpy spy;
};
#endif

// ---- Names and paths per system.

TEST(PathsTest, HomePathFromTheEnvironment) {
    using Variables = std::map<std::string, std::string>;
    struct Case {
        const char* osName;
        Variables variables;
        const char* homePath;  // nullptr: refused, naming `missing`
        const char* missing;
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
        {"Windows", {{"HOMEPATH", "\\u"}, {"HOME", "/home/u"}}, nullptr, "HOMEDRIVE"},
        {"Windows", {{"HOMEDRIVE", "C:"}, {"HOME", "/home/u"}}, nullptr, "HOMEPATH"},
        {"Linux", {{"HOME", "/home/u"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\x"}}, "/home/u", ""},
        // Elsewhere HOME is taken unchanged, backslashes and all.
        {"Darwin", {{"HOME", "/Users/a\\b/"}}, "/Users/a\\b/", ""},
        // An empty home would put the file at the root of the file system.
        {"Linux", {{"HOME", ""}}, nullptr, "HOME is empty"},
        {"Windows", {{"HOMEDRIVE", ""}, {"HOMEPATH", ""}}, nullptr, "HOMEDRIVE and HOMEPATH"},
        {"Windows", {{"HOMEDRIVE", ""}, {"HOMEPATH", "\\u"}}, "/u", ""},
        {"Linux", {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\x"}}, nullptr, "HOME"},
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
            ADD_FAILURE() << c.osName << ": no failure for a missing " << c.missing;
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.missing), std::string::npos)
                << failure.what();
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

#ifndef _WIN32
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

// ---- The shared cases: in.json through init, then the save.

std::vector<std::string> vectorNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(VORANIX_VECTORS, error)) {
        if (entry.is_directory()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class VectorTest : public ConfigFileTest, public testing::WithParamInterface<std::string> {};

TEST_P(VectorTest, InitThenSave) {
    const fs::path folder = fs::path(VORANIX_VECTORS) / GetParam();
    const std::string in = readFile(folder / "in.json");
    writeFile(configFile, in);

    if (GetParam().starts_with("fails-")) {
        const std::string initText = failureOf([this] { init(); });
        EXPECT_TRUE(initText.starts_with("initException ")) << initText;
        EXPECT_EQ(spy.texts, std::vector<std::string>{initText});
        // A missing default folder refuses the start only: the save adds the member.
        if (GetParam() != "fails-pantry-missing") {
            const std::string saveText = failureOf([this] { save("C:/new"); });
            EXPECT_TRUE(saveText.starts_with("runException ")) << saveText;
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
    EXPECT_EQ(readFile(configFile), readFile(folder / "out.json"));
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
        EXPECT_EQ(statusOf(configFile).st_mode & 07777, 0666 & ~currentUmask());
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

// A link that leads nowhere counts as nothing: the template is copied to where it leads, and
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

// ---- Failures: the exact text, one error box, every file closed before it, nothing made.

enum class Operation { Init, Save };

TEST_F(ConfigFileTest, FailuresReportTheirTextOnceWithEveryFileClosed) {
    struct Case {
        const char* name;
        std::function<void(ConfigFileTest&)> prepare;
        Operation operation;
        // The whole text the box shows; nullptr where only the prefix is ours.
        std::function<std::string(ConfigFileTest&)> text;
        std::function<void(ConfigFileTest&)> check;
    };
    const auto path = [](ConfigFileTest& t) { return t.configFile.string(); };
    const auto nothingAtThePath = [](ConfigFileTest& t) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.configFile)));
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
         [&path](ConfigFileTest& t) { return "initException Not a directory: '" + path(t) + "'"; },
         [](ConfigFileTest& t) { EXPECT_EQ(readFile(t.home), "{}"); }},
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
        // A pipe must neither hang the start nor be written to.
        {"pipe at the path, init", [](ConfigFileTest& t) { mkfifo(t.configFile.c_str(), 0600); },
         Operation::Init, nullptr, nullptr},
        {"pipe at the path, save", [](ConfigFileTest& t) { mkfifo(t.configFile.c_str(), 0600); },
         Operation::Save,
         [&path](ConfigFileTest& t) {
             return "runException Not a regular file: '" + path(t) + "'";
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
        {"option is a string, save",
         [](ConfigFileTest& t) { writeFile(t.configFile, "{\"option\": \"x\"}"); }, Operation::Save,
         nullptr, nullptr},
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
        const std::string bytesBefore = regularBefore ? readFile(configFile) : std::string();
        const std::size_t open = openDescriptors();
        const std::string text = failureOf([this, &c] {
            if (c.operation == Operation::Init) {
                init();
            } else {
                save("C:/new");
            }
        });
        const char* prefix = c.operation == Operation::Init ? "initException " : "runException ";
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        if (c.text) {
            EXPECT_EQ(text, c.text(*this));
        }
        EXPECT_EQ(spy.texts, std::vector<std::string>{text});
        EXPECT_EQ(spy.openAtCall, std::vector<std::size_t>{open});
        EXPECT_EQ(openDescriptors(), open);
        if (regularBefore) {
            EXPECT_EQ(readFile(configFile), bytesBefore);
        }
        if (c.check) {
            c.check(*this);
        }
    }
}

// ---- The save.

// `pantry` removed by something else since the start comes back as the last member of
// `option`; everything else keeps its place.
TEST_F(ConfigFileTest, SaveAddsAVanishedPantryLast) {
    writeFile(configFile,
              "{\"first\": 1, \"option\": {\"theme\": \"dark\", \"size\": [1]}, "
              "\"last\": null}");
    save("D:/x");
    EXPECT_EQ(readFile(configFile),
              "{\n"
              "    \"first\": 1,\n"
              "    \"option\": {\n"
              "        \"theme\": \"dark\",\n"
              "        \"size\": [\n"
              "            1\n"
              "        ],\n"
              "        \"pantry\": \"D:/x\"\n"
              "    },\n"
              "    \"last\": null\n"
              "}");
}

// The file is read afresh: a change made by something else since the start is kept.
TEST_F(ConfigFileTest, SaveKeepsChangesMadeSinceTheStart) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    EXPECT_EQ(init(), "a");
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\", \"new\": true}}");
    save("b");
    EXPECT_EQ(readFile(configFile),
              "{\n    \"option\": {\n        \"pantry\": \"b\",\n"
              "        \"new\": true\n    }\n}");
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

TEST_F(ConfigFileTest, SaveOfAHardLinkedFileKeepsItsLinks) {
    writeFile(configFile, "{\"option\": {\"pantry\": \"a\"}}");
    fs::create_hard_link(configFile, home / "other.json");
    const ino_t inode = statusOf(configFile).st_ino;
    save("b");
    EXPECT_EQ(statusOf(configFile).st_ino, inode);
    EXPECT_EQ(statusOf(configFile).st_nlink, 2u);
    EXPECT_EQ(readFile(home / "other.json"), onlyPantry("b", "\n"));
    EXPECT_EQ(listing(home), (std::vector<std::string>{"other.json", "qorConfig.json"}));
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

// How an operation run in a child process ended: its Failure's text ("" for success), the
// signal that killed it, or why the child could not run it.
struct Child {
    enum class Outcome { Done, Killed, NoPrivilegeDrop, Broken } outcome;
    std::string text;
    int signal = 0;
};

struct ChildSettings {
    // As an unprivileged user when this process is the superuser, who is not held back by
    // permissions.
    bool unprivileged = false;
    std::optional<rlim_t> fileSizeLimit;
    // As the program runs; without it a write past the limit kills the child.
    bool ignoreWriteSignals = true;
};

std::string savedBy(const Location& location, std::string_view text) {
    config_file::save(location, text, [](const std::string&) {});
    return "";
}

std::string initBy(const Location& location) {
    config_file::init(location, [](const std::string&) {});
    return "";
}

Child inChild(const std::function<std::string()>& operation, const ChildSettings& settings) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {Child::Outcome::Broken, "pipe failed"};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        if (settings.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
             setresuid(nobody, nobody, nobody) != 0)) {
            _exit(77);
        }
        if (settings.fileSizeLimit) {
            const rlimit limit{*settings.fileSizeLimit, *settings.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(78);
            }
        }
        std::signal(SIGXFSZ, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        if (settings.ignoreWriteSignals) {
            platform::ignoreWriteSignals();
        }
        std::string report;
        try {
            report = operation();
        } catch (const Failure& failure) {
            report = failure.what();
        } catch (...) {
            report = "(some other failure)";
        }
        const ssize_t written = write(pipeEnds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 79);
    }
    close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return {Child::Outcome::Killed, report, WTERMSIG(status)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return {Child::Outcome::NoPrivilegeDrop, {}};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {Child::Outcome::Broken, "child ended with status " + std::to_string(status)};
    }
    return {Child::Outcome::Done, report};
}

// Files that a killed process left behind: its temporary files, which hold nothing of the user's.
void removeTemporaries(const fs::path& folder) {
    for (const std::string& name : listing(folder)) {
        if (name.starts_with(".qorConfig.json.") && name.ends_with(".tmp")) {
            fs::remove(folder / name);
        }
    }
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
            removeTemporaries(home);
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
            removeTemporaries(home);
        }
        EXPECT_TRUE(fs::is_empty(home));
    }
}

#endif

}  // namespace
