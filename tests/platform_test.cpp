// The platform profile: the system's name, the program's own folder, the environment, the
// write signals, and WTF-8 to UTF-16 and back.
#include "platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Started with this argument, the program prints the folder it finds for itself.
constexpr std::string_view printFolderArgument = "--print-program-folder";

std::string output(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "voranix-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(PlatformTest, NameIsTheKernelsOnUnix) {
#if defined(__linux__)
    EXPECT_EQ(platform::osName(), "Linux");
#elif defined(__APPLE__)
    EXPECT_EQ(platform::osName(), "Darwin");
#else
    EXPECT_FALSE(platform::osName().empty());
#endif
}

TEST(PlatformTest, LineEndFollowsTheSystemsName) {
    struct Case {
        const char* osName;
        const char* lineEnd;
    };
    for (const Case& c : {Case{"Windows", "\r\n"}, Case{"Linux", "\n"}, Case{"Darwin", "\n"},
                          Case{"windows", "\n"}, Case{"", "\n"}}) {
        EXPECT_EQ(platform::lineEnd(c.osName), c.lineEnd) << c.osName;
    }
}

// Runs this test program through `program` in the folder `workingFolder` and returns what it
// printed as its own folder.
std::string folderSeenBy(const fs::path& program, const fs::path& workingFolder) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        if (chdir(workingFolder.c_str()) != 0) {
            _exit(126);
        }
        const std::string path = program.string();
        const std::string argument(printFolderArgument);
        char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()),
                             nullptr};
        execv(path.c_str(), arguments);
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string text = output(pipeEnds[0]);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return text;
}

// The address-space limit is lowered in a child, which reports through its exit status.
// Desktops scale in quarters from 96 DPI; a density between steps takes the nearest, one past
// the ends the end, and what is no density none at all.
TEST(PlatformTest, ScaleIsTheDensityOver96InQuartersFrom1To4) {
    const struct {
        double dpi;
        double scale;
    } cases[] = {{96, 1},   {120, 1.25}, {144, 1.5},  {168, 1.75}, {192, 2},     {288, 3}, {384, 4},
                 {107, 1},  {109, 1.25}, {110, 1.25}, {130, 1.25}, {133, 1.5},   {72, 1},  {0, 1},
                 {-192, 1}, {385, 4},    {1e9, 4},    {NAN, 1},    {INFINITY, 1}};
    for (const auto& one : cases) {
        EXPECT_EQ(platform::scaleOf(one.dpi), one.scale) << one.dpi;
    }
}

TEST(PlatformTest, MemoryBudgetStaysWithinTheAddressSpaceLeft) {
    const std::uint64_t budget = platform::memoryBudget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, platform::kMemoryBudgetMost);
    const pid_t child = fork();
    if (child == 0) {
        // 256 MiB more than is mapped now: the budget is what is left, not the whole limit.
        constexpr std::uint64_t kMore = std::uint64_t{256} << 20;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long long pages = 0;
        if (!statm || std::fscanf(statm, "%llu", &pages) != 1) {
            _exit(2);
        }
        std::fclose(statm);
        const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const struct rlimit limit = {mapped + kMore, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(3);
        }
        const std::uint64_t lowered = platform::memoryBudget();
        _exit(lowered > 0 && lowered <= kMore ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PlatformTest, ProgramFolderIsTheRealProgramsWhereverItIsStartedFrom) {
    const fs::path real = fs::canonical(VORANIX_PLATFORM_TEST_PROGRAM);
    ASSERT_EQ(platform::programFolder(), real.parent_path().string());

    // A link to the program in another folder, started from a third: the folder is still the
    // one that holds the program itself, neither the link's nor the working directory.
    ScratchFolder scratch;
    fs::create_directory(scratch.path() / "links");
    fs::create_directory(scratch.path() / "elsewhere");
    const fs::path link = scratch.path() / "links" / "setup";
    fs::create_symlink(real, link);
    struct Case {
        fs::path program;
        fs::path workingFolder;
    };
    for (const Case& c : {Case{real, scratch.path() / "elsewhere"},
                          Case{link, scratch.path() / "elsewhere"}, Case{link, "/"}}) {
        EXPECT_EQ(folderSeenBy(c.program, c.workingFolder), real.parent_path().string())
            << c.program << " from " << c.workingFolder;
    }
}

TEST(PlatformTest, EnvironmentTellsUnsetFromEmpty) {
    const char* name = "VORANIX_PLATFORM_TEST_VARIABLE";
    struct Case {
        const char* value;  // nullptr: not set
    };
    for (const Case& c :
         {Case{"/home/j\xc3\xa9r\xc3\xb4me"}, Case{""}, Case{" spaced "}, Case{nullptr}}) {
        if (c.value != nullptr) {
            setenv(name, c.value, 1);
        } else {
            unsetenv(name);
        }
        const auto value = platform::environment(name);
        if (c.value == nullptr) {
            EXPECT_FALSE(value.has_value());
        } else {
            ASSERT_TRUE(value.has_value()) << c.value;
            EXPECT_EQ(*value, c.value);
        }
    }
    unsetenv(name);
}

// In a child process: a write to a pipe whose reader is gone, then a write past the file-size
// limit. Returns the child's wait status; it exits 0 when both writes failed as errors.
int writeFailuresInChild(bool ignoreSignals, const fs::path& file) {
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        if (ignoreSignals) {
            platform::ignoreWriteSignals();
        }
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            _exit(10);
        }
        close(pipeEnds[0]);
        if (write(pipeEnds[1], "x", 1) != -1 || errno != EPIPE) {
            _exit(11);
        }
        const rlimit limit{16, 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(12);
        }
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string bytes(64, 'x');
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != 16) {
            _exit(13);
        }
        if (write(fd, bytes.data(), bytes.size()) != -1 || errno != EFBIG) {
            _exit(14);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(PlatformTest, WriteFailuresAreErrorsOnceTheSignalsAreIgnored) {
    ScratchFolder scratch;
    const int ignored = writeFailuresInChild(true, scratch.path() / "limited");
    EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << "status " << ignored;

    // Without it the first failed write kills the process: the check above can tell.
    const int killed = writeFailuresInChild(false, scratch.path() / "limited");
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGPIPE) << "status " << killed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == printFolderArgument) {
        std::cout << platform::programFolder();
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
