// What a save costs on a large configuration file: read the file, parse it, set
// `option`.`pantry`, write the whole document to a file. The document (about 100 MB by default)
// is built here, written in the writing form, and then measured in a fresh child process so
// that its peak memory is the save's alone.
//
// Usage: document_bench [MEGABYTES] [RUNS] [pieces|whole]
//        (pieces: written to the file as it is made; whole: made as one text, then written)
//        document_bench --generate FILE MEGABYTES   (only writes the document)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "document.hpp"
#include "platform.hpp"
#include "program_memory.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Processor time in our code and in the system (mostly first touches of fresh memory). On a
// shared machine these say more than the wall clock.
std::pair<double, double> cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto in = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {in(usage.ru_utime), in(usage.ru_stime)};
}

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A product's configuration grown large: many entries of nested objects and arrays, with
// paths and names in several scripts, big integers, doubles and non-finite numbers.
std::string buildDocument(std::size_t bytes) {
    std::mt19937_64 random(42);
    const char* names[] = {"Jos\xc3\xa9",
                           "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                           "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82",
                           "data",
                           "caf\\u00e9",
                           "\\ud83d\\ude00 smile",
                           "notes \\\"draft\\\"",
                           "\xf0\x9f\x93\x81 folder"};
    const auto name = [&] { return std::string(names[random() % std::size(names)]); };
    const auto real = [&] {
        char buffer[32];
        const double d = std::ldexp(static_cast<double>(random() >> 11), -(int)(random() % 70));
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
    };
    std::string text =
        "{\"option\": {\"pantry\": \"C:/work\", \"theme\": \"dark\", \"recent\": [], "
        "\"scale\": 1.25}, \"projects\": [";
    for (std::size_t i = 0; text.size() < bytes / 2; ++i) {
        if (i)
            text += ", ";
        text += "{\"id\": " + std::to_string(i) + ", \"name\": \"" + name() + " " +
                std::to_string(i) + "\", \"path\": \"C:/Users/" + name() + "/projects/" +
                std::to_string(random() % 100000) + "\", \"serial\": " + std::to_string(random()) +
                std::to_string(random()) + ", \"open\": " + (random() % 2 ? "true" : "false") +
                ", \"window\": {\"x\": " + std::to_string(random() % 2000) +
                ", \"y\": " + std::to_string(random() % 1200) + ", \"zoom\": " + real() +
                ", \"split\": [" + real() + ", " + real() + "]}, \"weights\": [" + real() +
                ", NaN, " + real() + ", -Infinity, " + real() + ", 1e-07], \"tags\": [\"" + name() +
                "\", \"archive\", \"" + name() + "\"], \"history\": [";
        for (int h = 0, n = static_cast<int>(random() % 4); h < n; ++h) {
            if (h)
                text += ", ";
            text += "{\"when\": " + std::to_string(1700000000 + random() % 100000000) +
                    ", \"what\": \"opened " + name() + "\", \"note\": null}";
        }
        text += "]}";
    }
    text += "]}";
    // The file as the program itself would have written it.
    return document::Document::parse(std::move(text)).write("\n");
}

// Reads as the program does, into a buffer on large pages where the system has them.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    platform::reserveOnLargePages(text, fs::file_size(path));
    text.resize(text.capacity());
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The child: one save, timed phase by phase; prints one line for the parent.
int measure(const char* input, const char* output, bool whole) {
    const long before = peakKilobytes();
    const auto cpuBefore = cpuSeconds();
    const auto t0 = Clock::now();
    std::string text = readFile(input);
    const double size = static_cast<double>(text.size());
    const auto t1 = Clock::now();
    document::Document doc = document::Document::parse(std::move(text), programMemory());
    const auto t2 = Clock::now();
    doc.setMember({"option"}, "pantry", "C:/Users/Jos\xc3\xa9/work");
    const auto t3 = Clock::now();
    {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        if (whole) {
            const std::string written = doc.write("\n");
            out.write(written.data(), static_cast<std::streamsize>(written.size()));
        } else {
            // Written as it is made, in pieces: the whole text is never held twice.
            doc.write("\n", [&](std::string_view piece) {
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            });
        }
        if (!out.flush())
            return 1;
    }
    const auto t4 = Clock::now();
    const long after = peakKilobytes();
    std::printf("%.0f %.6f %.6f %.6f %.6f %ld %.6f %.6f\n", size, seconds(t0, t1), seconds(t1, t2),
                seconds(t2, t3), seconds(t3, t4), after - before,
                cpuSeconds().first - cpuBefore.first, cpuSeconds().second - cpuBefore.second);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--measure")
        return measure(argv[2], argv[3], std::string(argv[4]) == "whole");

    if (argc == 4 && std::string(argv[1]) == "--generate") {
        const std::string text = buildDocument(std::strtoul(argv[3], nullptr, 10) << 20);
        std::ofstream(argv[2], std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
        return 0;
    }
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string mode = argc > 3 ? argv[3] : "pieces";
    const fs::path folder =
        fs::temp_directory_path() / ("document_bench." + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path input = folder / "qorConfig.json", output = folder / "written.json";
    {
        const std::string text = buildDocument(megabytes << 20);
        std::ofstream(input, std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::printf("document: %.1f MB in the writing form; written %s\n",
                fs::file_size(input) / 1048576.0,
                mode == "whole" ? "as one text, then to the file" : "to the file in pieces");
    std::printf("%-4s %9s %8s %8s %8s %8s %9s %8s %8s %10s\n", "run", "total s", "read", "parse",
                "set", "write", "MB/s", "user s", "sys s", "peak/size");

    std::vector<double> rates;
    int failures = 0;
    for (int run = 1; run <= runs; ++run) {
        int pipe_[2];
        if (pipe(pipe_) != 0)
            return 1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipe_[1], 1);
            close(pipe_[0]);
            const std::string self = fs::read_symlink("/proc/self/exe");
            execl(self.c_str(), self.c_str(), "--measure", input.c_str(), output.c_str(),
                  mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_[1]);
        std::string line;
        char buffer[256];
        for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;)
            line.append(buffer, n);
        close(pipe_[0]);
        int status = 0;
        waitpid(child, &status, 0);
        double size, read_, parse, write, file, user, sys;
        long peak;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %ld %lf %lf", &size, &read_, &parse,
                        &write, &file, &peak, &user, &sys) != 8) {
            std::printf("run %d failed\n", run);
            ++failures;
            continue;
        }
        const double total = read_ + parse + write + file;
        const double rate = size / 1048576.0 / total;
        rates.push_back(rate);
        std::printf("%-4d %9.3f %8.3f %8.3f %8.3f %8.3f %9.1f %8.3f %8.3f %9.2fx\n", run, total,
                    read_, parse, write, file, rate, user, sys, peak * 1024.0 / size);
    }
    // The save changes the one member and nothing else.
    std::string expected = readFile(input);
    const std::string from = "\"pantry\": \"C:/work\"";
    expected.replace(expected.find(from), from.size(), "\"pantry\": \"C:/Users/Jos\\u00e9/work\"");
    if (runs > 0 && readFile(output) != expected) {
        std::printf("the written file is not the expected one\n");
        ++failures;
    }
    if (!rates.empty()) {
        const double first = rates.front();
        std::sort(rates.begin(), rates.end());
        std::printf(
            "MB/s end to end: median %.1f, first %.1f, best %.1f (target at least 150, aim 250); "
            "peak memory growth over the file size per run above (target at most 3x)\n",
            rates[rates.size() / 2], first, rates.back());
    }
    fs::remove_all(folder);
    return failures ? 1 : 0;
}
