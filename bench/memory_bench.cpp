// Peak memory of init on the densest configuration files, per byte of file: each shape is read
// in a child of its own, whose peak resident size the system reports when it ends.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
    const fs::path home =
        fs::temp_directory_path() / ("voranix-memory-" + std::to_string(getpid()));
    fs::create_directories(home);
    const config_file::Location location{"Linux", home.string(), home.string()};
    const long floor = peakOf([](const config_file::Location&) { return true; }, location);
    std::printf("%-22s %10s %12s %14s\n", "shape", "file MB", "peak MB", "(peak-start)/B");
    const struct {
        const char* name;
        const char* unit;
    } shapes[] = {{"one-digit numbers", "0"},     {"empty objects", "{}"},
                  {"empty arrays", "[]"},         {"short strings", "\"\""},
                  {"escaped strings", "\"\\n\""}, {"null", "null"}};
    for (const auto& shape : shapes) {
        const fs::path file = home / config_file::CONFIG_NAME;
        // Gone before the child starts, so that its peak is its own.
        std::ofstream(file, std::ios::binary) << dense(shape.unit, bytes);
        const auto size = static_cast<double>(fs::file_size(file));
        const long peak = peakOf(
            [](const config_file::Location& l) {
                try {
                    config_file::init(l, nullptr);
                    return true;
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "%s\n", failure.what());
                    return false;
                }
            },
            location);
        if (peak < 0) {
            std::printf("%-22s %10.1f %12s\n", shape.name, size / 1048576.0, "refused");
            continue;
        }
        std::printf("%-22s %10.1f %12.1f %14.2f\n", shape.name, size / 1048576.0, peak / 1048576.0,
                    double(peak - floor) / size);
    }
    fs::remove_all(home);
}
