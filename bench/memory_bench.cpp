// Peak memory of init on the densest configuration files, per byte of file: each shape is read
// in a child of its own, whose peak resident size the system reports when it ends. The shapes
// take turns, run after run; the median and the first run are shown.
//
// Usage: memory_bench [MEGABYTES] [RUNS]      (defaults: 64, 3)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_file.hpp"

namespace {

namespace fs = std::filesystem;

// A configuration whose option holds one array of `unit`, repeated up to about `bytes`.
std::string dense(const std::string& unit, std::size_t bytes) {
    std::string text = "{\"option\": {\"pantry\": null, \"x\": [";
    text.reserve(bytes + 64);
    text += unit;
    while (text.size() < bytes) {
        text += ',';
        text += unit;
    }
    return text + "]}}";
}

// The peak resident size of a child that runs `work`, in bytes; with nothing to run, of the
// child as it starts.
long peakOf(bool (*work)(const config_file::Location&), const config_file::Location& location) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(work(location) ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss * 1024L;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = argc > 1 ? std::stoul(argv[1]) << 20 : std::size_t{64} << 20;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path home =
        fs::temp_directory_path() / ("voranix-memory-" + std::to_string(getpid()));
    fs::create_directories(home);
    const config_file::Location location{"Linux", home.string(), home.string()};
    const long floor = peakOf([](const config_file::Location&) { return true; }, location);
    const struct {
        const char* name;
        const char* unit;
    } shapes[] = {{"one-digit numbers", "0"},     {"empty objects", "{}"},
                  {"empty arrays", "[]"},         {"short strings", "\"\""},
                  {"escaped strings", "\"\\n\""}, {"null", "null"}};
    constexpr std::size_t kShapes = std::size(shapes);
    double sizes[kShapes] = {};
    std::vector<long> peaks[kShapes];
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < kShapes; ++i) {
            const fs::path file = home / config_file::CONFIG_NAME;
            // Gone before the child starts, so that its peak is its own.
            std::ofstream(file, std::ios::binary) << dense(shapes[i].unit, bytes);
            sizes[i] = static_cast<double>(fs::file_size(file));
            peaks[i].push_back(peakOf(
                [](const config_file::Location& l) {
                    try {
                        config_file::init(l, nullptr);
                        return true;
                    } catch (const std::exception& failure) {
                        std::fprintf(stderr, "%s\n", failure.what());
                        return false;
                    }
                },
                location));
        }
    }
    std::printf("peak memory of init, the median of %d runs and the first\n", runs);
    std::printf("%-22s %10s %12s %14s %14s\n", "shape", "file MB", "peak MB", "(peak-start)/B",
                "first run");
    for (std::size_t i = 0; i < kShapes; ++i) {
        const long first = peaks[i].front();
        std::sort(peaks[i].begin(), peaks[i].end());
        const long median = peaks[i][peaks[i].size() / 2];
        if (peaks[i].front() < 0) {
            std::printf("%-22s %10.1f %12s\n", shapes[i].name, sizes[i] / 1048576.0, "refused");
            continue;
        }
        std::printf("%-22s %10.1f %12.1f %14.2f %14.2f\n", shapes[i].name, sizes[i] / 1048576.0,
                    median / 1048576.0, double(median - floor) / sizes[i],
                    double(first - floor) / sizes[i]);
    }
    fs::remove_all(home);
}
