// Times a program's start-up from exec to its window being mapped: it watches the root window's
// substructure, starts the program, stamps the MapNotify, then asks the window to close as a
// window manager would and takes the program's peak memory from wait4.
//
//   startup_probe RUNS NAME=COMMAND...  interleaved runs, then medians against the first
//   startup_probe once COMMAND [ARG...]  one run, e.g. under valgrind
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one start yields. The time runs from just before the fork until the MapNotify is read; the
// memory is ru_maxrss as wait4 reports it.
struct Run {
    double milliseconds;
    long peak_kilobytes;
};

// Fails loudly: a benchmark that cannot measure must not print a figure.
[[noreturn]] void die(const std::string& message) {
    // main catches this, prints the message and returns 1; on the way the unwinding closes the
    // Probe's display.
    throw std::runtime_error(message);
}

// Holds one X connection for all runs, which must come one after another. The first ordinary
// window mapped directly under the root is taken for the program's, whoever made it, so the
// display has to be otherwise quiet.
class Probe {
  public:
    Probe() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            die("cannot open the display");
        }
        root_ = DefaultRootWindow(display_);
        XSelectInput(display_, root_, SubstructureNotifyMask);
        // The round trip makes sure the server has the selection before a program starts; True
        // drops what has queued up so far.
        XSync(display_, True);
    }
    ~Probe() { XCloseDisplay(display_); }
    // A copy would close the same display twice.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Starts the command, waits for its window, asks it to close and reaps it. A program that ends
    // early, overruns the limit or exits with a status other than 0 throws instead of yielding a
    // figure.
    Run run(const std::vector<std::string>& command, double limit_seconds) {
        XSync(display_, True);  // nothing left over from an earlier run
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);

        // Taken before the fork, so the cost of fork and exec is part of the figure.
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid < 0) {
            die("fork failed");
        }
        if (pid == 0) {
            // Drops only the child's copy of the socket. XCloseDisplay here would talk to the
            // server over the connection the parent still uses.
            close(ConnectionNumber(display_));
            execvp(argv[0], argv.data());
            // Reached only if exec fails. Unlike exit, it doesn't flush the inherited stdio
            // buffer, which could print the parent's table rows a second time. The parent then
            // reports a program that ended before mapping a window.
            _exit(127);
        }
        // One deadline covers both waits, for the window and for the exit.
        const auto deadline = start + std::chrono::duration<double>(limit_seconds);
        Window window = None;
        Clock::time_point mapped{};
        while (window == None) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                // Menus, tooltips and similar windows set override_redirect and don't count as the
                // program's window.
                if (event.type == MapNotify && event.xmap.event == root_ &&
                    !event.xmap.override_redirect) {
                    mapped = Clock::now();
                    window = event.xmap.window;
                    break;
                }
            }
            if (window != None) {
                break;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                die(command[0] + " ended before mapping a window");
            }
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                die(command[0] + " mapped no window in time");
            }
            // Sleeps until the server sends something, so the stamp isn't held back by a fixed
            // interval; the 10 ms timeout lets the loop notice a dead child or the deadline.
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            poll(&connection, 1, 10);
        }

        close_window(window);
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this child, whereas getrusage with RUSAGE_CHILDREN would give
        // the largest peak of all runs so far.
        while (wait4(pid, &status, WNOHANG, &usage) != pid) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                die(command[0] + " did not close in time");
            }
            // Polling coarsely costs no accuracy, as the window's time is already stamped.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            die(command[0] + " did not end with status 0 after the close request");
        }
        return {std::chrono::duration<double, std::milli>(mapped - start).count(), usage.ru_maxrss};
    }

  private:
    void close_window(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the message goes to the client that created the window,
        // whatever events it selected.
        XSendEvent(display_, window, False, NoEventMask, &event);
        // The wait that follows makes no X calls, so without the flush the request could stay in
        // Xlib's buffer until the deadline.
        XFlush(display_);
    }

    Display* display_;
    Window root_;
};

// Sorts its own copy, so the caller's run order stays. The values must not be empty. An even count
// averages the middle two, in whole numbers for long: 10 and 13 give 11.
template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A program under comparison; both vectors gain one entry per counted run, in run order.
struct Target {
    std::string name;
    std::vector<std::string> command;
    std::vector<double> milliseconds;
    std::vector<long> kilobytes;
    Run first{};  // the first start, with colder caches than the rest
};

// NAME=COMMAND, the command's words separated by spaces.
Target target(const std::string& argument) {
    // Only the first '=' splits, so the command may contain more of them.
    const auto equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) {
        die("not NAME=COMMAND: " + argument);
    }
    Target t{argument.substr(0, equals), {}, {}, {}, {}};
    std::string word;
    // The added space ends the last word. Repeated spaces make no empty words, and quotes have no
    // special meaning: "a=x  -y" gives x and -y.
    for (char c : argument.substr(equals + 1) + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            t.command.push_back(word);
            word.clear();
        }
    }
    if (t.command.empty()) {
        die("no command for " + t.name);
    }
    return t;
}

// Needs at least one target, since the first is the base of the ratios; main sees to that.
int interleaved(int runs, std::vector<Target> targets) {
    Probe probe;
    // A first start of each fills the page cache and the font caches; it stands apart.
    for (Target& t : targets) {
        t.first = probe.run(t.command, 60);
    }
    std::printf("%4s", "run");
    for (const Target& t : targets) {
        std::printf(" %14s %14s", (t.name + " ms").c_str(), (t.name + " kB").c_str());
    }
    std::printf("\n");
    for (int i = 0; i < runs; ++i) {
        // Rotate the order, so that no target always follows the same other one.
        std::vector<Run> results(targets.size());
        for (std::size_t k = 0; k < targets.size(); ++k) {
            // With three targets the second round (i = 1) starts 1, 2, 0; results are stored by
            // target, so the printed columns keep their order.
            const std::size_t which = (k + static_cast<std::size_t>(i)) % targets.size();
            results[which] = probe.run(targets[which].command, 60);
        }
        std::printf("%4d", i + 1);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            targets[k].milliseconds.push_back(results[k].milliseconds);
            targets[k].kilobytes.push_back(results[k].peak_kilobytes);
            std::printf(" %14.1f %14ld", results[k].milliseconds, results[k].peak_kilobytes);
        }
        std::printf("\n");
    }
    const Target& base = targets.front();
    const double base_ms = median(base.milliseconds);
    const double base_kb = static_cast<double>(median(base.kilobytes));
    std::printf(
        "\nmedians of %d runs, exec to the window mapped, and peak memory (ru_maxrss); "
        "their spread; the first start, before them:\n",
        runs);
    for (const Target& t : targets) {
        const double ms = median(t.milliseconds);
        const long kb = median(t.kilobytes);
        const auto [fastest, slowest] =
            std::minmax_element(t.milliseconds.begin(), t.milliseconds.end());
        std::printf(
            "  %-10s %8.1f ms  %6.3fx %s   %8ld kB  %6.3fx %s   %.1f-%.1f ms   first %.1f ms\n",
            t.name.c_str(), ms, ms / base_ms, base.name.c_str(), kb,
            static_cast<double>(kb) / base_kb, base.name.c_str(), *fastest, *slowest,
            t.first.milliseconds);
    }
    return 0;
}

int once(const std::vector<std::string>& command) {
    Probe probe;
    // Ten times the limit of the interleaved runs, leaving room for slow tools such as valgrind.
    Run run = probe.run(command, 600);
    std::printf("exec to mapped window %.1f ms, peak memory %ld kB\n", run.milliseconds,
                run.peak_kilobytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 2 && args[0] == "once") {
            return once({args.begin() + 1, args.end()});
        }
        if (args.size() >= 2) {
            // atoi gives 0 for text that isn't a number, which the check below refuses.
            const int runs = std::atoi(args[0].c_str());
            if (runs < 1) {
                die("RUNS must be a positive number");
            }
            std::vector<Target> targets;
            for (auto it = args.begin() + 1; it != args.end(); ++it) {
                // Every target is parsed before the first start, so a malformed one stops the
                // benchmark before anything runs.
                targets.push_back(target(*it));
            }
            return interleaved(runs, std::move(targets));
        }
        std::fprintf(
            stderr,
            "usage: startup_probe RUNS NAME=COMMAND [NAME=COMMAND...]  (the first is the base)\n"
            "       startup_probe once COMMAND [ARG...]\n");
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "startup_probe: %s\n", failure.what());
        return 1;
    }
}
