// What init and the save cost on a large configuration file in a home folder, syncs included,
// against the document benchmark's own read, parse and write of the same file (plus one fsync of
// what it wrote), measured in the same run. The save runs three ways: alone, as after a first
// start from the template; after init, on the file init read; and after init, on a file changed
// since in its last digit. Then the save in place, with its journal, of the same file hard-linked
// into a second name, against that save by a rename; and the start's recovery from the journal
// that an in-place save killed after its first write left. Each operation runs in a fresh child
// process, so that its peak memory and its page faults are its own (after init, init's included).
//
// Usage: config_file_bench [MEGABYTES] [RUNS] [in-place]      (defaults: 100, 3)
// With "in-place", only the save, the save in place and the recovery run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config_file.hpp"
#include "document.hpp"
#include "program_memory.hpp"
#include "safe_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Phase names and their seconds, in order; "peak" is the growth of the peak memory in bytes,
// "faults" the page faults that needed no reading (minor faults).
using Figures = std::vector<std::pair<std::string, double>>;

rusage usageNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// Times the phases that `run` marks, in a child process; the figures come back as one line. A
// mark without a name ends an untimed phase.
Figures inChild(const std::function<void(const std::function<void(const char*)>& mark)>& run) {
    int ends[2];
    if (pipe(ends) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        const rusage before = usageNow();
        std::ostringstream line;
        auto last = Clock::now();
        const auto mark = [&](const char* phase) {
            const auto now = Clock::now();
            if (phase) {
                line << phase << ' ' << std::chrono::duration<double>(now - last).count() << ' ';
            }
            last = now;
        };
        try {
            run(mark);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "failed: %s\n", failure.what());
            _exit(1);
        }
        const rusage after = usageNow();
        line << "peak " << (after.ru_maxrss - before.ru_maxrss) * 1024.0 << " faults "
             << after.ru_minflt - before.ru_minflt << '\n';
        const std::string text = line.str();
        _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 1);
    }
    close(ends[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Figures figures;
    std::istringstream in(text);
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        figures.emplace_back(name, value);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? figures : Figures{};
}

bool isTime(const std::string& name) {
    return name != "peak" && name != "faults";
}

double total(const Figures& figures) {
    double sum = 0;
    for (const auto& [name, value] : figures) {
        if (isTime(name)) {
            sum += value;
        }
    }
    return sum;
}

double figureOf(const Figures& figures, const char* what) {
    for (const auto& [name, value] : figures) {
        if (name == what) {
            return value;
        }
    }
    return 0;
}

double peakOf(const Figures& figures) {
    return figureOf(figures, "peak");
}

// The document benchmark's measure of one save without syncing: read, parse, set, write.
Figures documentBench(const fs::path& input, const fs::path& output) {
    const std::string command = std::string(VORANIX_DOCUMENT_BENCH) + " --measure " +
                                input.string() + " " + output.string() + " pieces";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    double size = 0, read = 0, parse = 0, set = 0, write = 0, user = 0, sys = 0;
    long peak = 0;
    const int got = std::fscanf(pipe, "%lf %lf %lf %lf %lf %ld %lf %lf", &size, &read, &parse, &set,
                                &write, &peak, &user, &sys);
    if (pclose(pipe) != 0 || got != 8) {
        return {};
    }
    // One fsync of what it wrote, as the save makes.
    const auto start = Clock::now();
    const int fd = open(output.c_str(), O_WRONLY);
    fsync(fd);
    close(fd);
    const double sync = std::chrono::duration<double>(Clock::now() - start).count();
    return {{"read", read},   {"parse", parse}, {"set", set},
            {"write", write}, {"fsync", sync},  {"peak", peak * 1024.0}};
}

void print(const char* what, const Figures& figures, double size) {
    std::printf("%-10s %7.3f s  ", what, total(figures));
    for (const auto& [name, value] : figures) {
        if (isTime(name)) {
            std::printf(" %s %.3f", name.c_str(), value);
        }
    }
    std::printf("   peak %.2fx the file, %.1fk page faults\n", peakOf(figures) / size,
                figureOf(figures, "faults") / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool inPlaceOnly = argc > 3 && std::string(argv[3]) == "in-place";
    const fs::path root =
        fs::temp_directory_path() / ("config_file_bench." + std::to_string(getpid()));
    const fs::path home = root / "home";
    fs::create_directories(home);
    const fs::path config = home / "qorConfig.json", written = root / "written.json";
    const std::string generate = std::string(VORANIX_DOCUMENT_BENCH) + " --generate " +
                                 config.string() + " " + std::to_string(megabytes);
    if (std::system(generate.c_str()) != 0) {
        std::fprintf(stderr, "cannot make the document\n");
        return 1;
    }
    const double size = static_cast<double>(fs::file_size(config));
    const config_file::Location location{"Linux", home.string(), root.string()};
    const std::string path = config.string();
    std::printf(
        "configuration file: %.1f MB; times in seconds, the median of %d runs by its "
        "total, and the first and best totals\n",
        size / 1048576.0, runs);

    std::map<std::string, std::vector<Figures>> all;
    const auto keep = [&all](const std::string& what, const Figures& figures) {
        if (!figures.empty()) {
            all[what].push_back(figures);
        }
        return !figures.empty();
    };
    using Mark = std::function<void(const char*)>;
    // As the window calls it: the document is kept for the save.
    const auto init = [&location](const Mark& mark) {
        config_file::StartDocument startDocument;
        config_file::init(location, nullptr, {}, &startDocument);
        mark("init");
    };
    // The phases of init and the save, made one by one as they make them.
    const auto initSteps = [&path](const Mark& mark) {
        std::string text = safe_file::readWhole(path);
        mark("read");
        const auto document = document::Document::parse(std::move(text), programMemory());
        mark("parse");
    };
    int saves = 0;
    const auto save = [&location, &saves](const Mark& mark) {
        config_file::save(location, ++saves % 2 ? "C:/work" : "C:/Users/Jos\xc3\xa9/work", nullptr);
        mark("save");
    };
    const auto saveUnchanged = [&location](const Mark& mark) {
        config_file::StartDocument startDocument;
        config_file::init(location, nullptr, {}, &startDocument);
        mark(nullptr);
        config_file::save(location, "C:/work", nullptr, {}, {}, &startDocument);
        mark("save");
    };
    // The same size, the difference near the end: the most comparing before the file is read.
    const auto saveChanged = [&location, &path](const Mark& mark) {
        config_file::StartDocument startDocument;
        config_file::init(location, nullptr, {}, &startDocument);
        const int fd = open(path.c_str(), O_RDWR);
        char end[4096];
        const off_t size = lseek(fd, 0, SEEK_END);
        const off_t from = std::max<off_t>(0, size - static_cast<off_t>(sizeof end));
        const ssize_t got = pread(fd, end, sizeof end, from);
        const std::string_view tail(end, got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t last = tail.find_last_of("0123456789");
        const char digit = last != tail.npos && tail[last] == '1' ? '2' : '1';
        const bool changed =
            last != tail.npos && pwrite(fd, &digit, 1, from + static_cast<off_t>(last)) == 1;
        close(fd);
        if (!changed) {
            throw std::runtime_error("cannot change the file");
        }
        mark(nullptr);
        config_file::save(location, "C:/work", nullptr, {}, {}, &startDocument);
        mark("save");
    };
    const auto saveSteps = [&path](const Mark& mark) {
        safe_file::Rewrite file(path);
        std::string text = file.read();
        mark("open+read");
        auto document = document::Document::parse(std::move(text), programMemory());
        mark("parse");
        document.setMember({"option"}, "pantry", "C:/work");
        mark("set");
        if (!file.replace(
                [&document](const safe_file::Rewrite::Sink& sink) { document.write("\n", sink); },
                {}, document.source())) {
            throw std::runtime_error("the file changed under the save");
        }
        mark("write+sync+rename");
    };
    // A second name for the file: no new file can stand for the old one, which is rewritten in
    // place, its old content in a journal first.
    const fs::path link = home / "linked.json";
    const auto saveInPlace = [&location, &link, &config, &saves](const Mark& mark) {
        fs::remove(link);  // a run that failed may have left it
        fs::create_hard_link(config, link);
        mark(nullptr);
        config_file::save(location, ++saves % 2 ? "C:/work" : "C:/Users/Jos\xc3\xa9/work", nullptr);
        mark("save");
        fs::remove(link);
    };
    // A save in place killed once the file's first bytes are written, its journal whole by then;
    // then the start's recovery, which puts the old content back.
    const fs::path journal = home / ".qorConfig.json.journal";
    const auto recover = [&location, &link, &config, &journal, &path](const Mark& mark) {
        fs::remove(link);  // a run that failed may have left it
        fs::create_hard_link(config, link);
        for (int tries = 0; !fs::exists(journal); ++tries) {
            struct stat before {};
            stat(path.c_str(), &before);
            const pid_t saver = fork();
            if (saver == 0) {
                config_file::save(location, "C:/killed", nullptr);
                _exit(0);
            }
            int status = 0;
            for (struct stat now{}; waitpid(saver, &status, WNOHANG) == 0;) {
                if (stat(path.c_str(), &now) == 0 &&
                    (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                     now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
                    kill(saver, SIGKILL);
                    waitpid(saver, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            if (tries == 5) {
                throw std::runtime_error("no journal left by a killed save");
            }
        }
        mark(nullptr);
        safe_file::recover(path);
        mark("recover");
        fs::remove(link);
    };
    const auto contentOf = [&path] {
        std::string bytes = safe_file::readWhole(path);
        return bytes;
    };
    bool failed = false;
    for (int run = 0; run < runs; ++run) {
        if (!inPlaceOnly) {
            failed |= !keep("document", documentBench(config, written));
            failed |= !keep("init", inChild(init));
            failed |= !keep("init steps", inChild(initSteps));
        }
        failed |= !keep("save", inChild(save));
        if (!inPlaceOnly) {
            failed |= !keep("save same", inChild(saveUnchanged));
            failed |= !keep("save chgd", inChild(saveChanged));
            failed |= !keep("save steps", inChild(saveSteps));
        }
        failed |= !keep("in place", inChild(saveInPlace));
        const std::string before = contentOf();
        failed |= !keep("recover", inChild(recover));
        if (contentOf() != before || fs::exists(journal)) {
            std::fprintf(stderr, "the recovery did not put the old content back\n");
            failed = true;
        }
    }
    // The run whose total is the median stands for each; the first comes before any cache is
    // warm.
    std::map<std::string, Figures> median;
    for (const char* what : {"document", "init", "init steps", "save", "save same", "save chgd",
                             "save steps", "in place", "recover"}) {
        std::vector<Figures>& figures = all[what];
        if (figures.empty()) {
            continue;
        }
        const double first = total(figures.front());
        std::sort(figures.begin(), figures.end(),
                  [](const Figures& a, const Figures& b) { return total(a) < total(b); });
        median[what] = figures[figures.size() / 2];
        print(what, median[what], size);
        std::printf("%-10s first %.3f s, best %.3f s\n", "", first, total(figures.front()));
    }
    const auto phase = [&median](const char* what, const char* name) {
        for (const auto& [n, value] : median[what]) {
            if (n == name) {
                return value;
            }
        }
        return 0.0;
    };
    std::printf("save in place / by a rename: %.2f (target at most 2)\n",
                total(median["in place"]) / total(median["save"]));
    if (inPlaceOnly) {
        fs::remove_all(root);
        return failed ? 1 : 0;
    }
    const double readParse = phase("document", "read") + phase("document", "parse");
    const double saveFloor = total(median["document"]);
    std::printf(
        "init / document read+parse: %.2f (target at most 1.3)\n"
        "save / document read+parse+set+write+fsync: %.2f (target at most 1.3)\n"
        "save of the file init read / save alone: %.2f; of a changed file: %.2f\n"
        "peak memory: init %.2fx, save %.2fx, init and save %.2fx the file (target at most 3x)\n",
        total(median["init"]) / readParse, total(median["save"]) / saveFloor,
        total(median["save same"]) / total(median["save"]),
        total(median["save chgd"]) / total(median["save"]), peakOf(median["init"]) / size,
        peakOf(median["save"]) / size, peakOf(median["save same"]) / size);
    fs::remove_all(root);
    return failed ? 1 : 0;
}
