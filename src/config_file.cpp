// The configuration file: its paths, its first creation from the template, the default folder
// read at start-up, and the save, with every failure reported in the error box.
#include "config_file.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "document.hpp"
#include "platform.hpp"
#include "safe_file.hpp"

namespace config_file {

namespace {

// Catches every failure of one operation, shows it in the error box with the operation's
// prefix, and raises it again with the same text; what the operation noted on its way (`noted`)
// follows on a line of its own.
template <typename Operation>
auto reported(std::string_view prefix, const ErrorBox& errorBox, Operation&& operation,
              const std::string& noted = {}) -> decltype(operation()) {
    std::string text(prefix);
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        text += "Out of memory";
    } catch (const std::exception& failure) {
        text += failure.what();
    } catch (...) {
        text += "Unknown failure";
    }
    if (!noted.empty()) {
        text += "\n" + noted;
    }
    // Out of the operation's scopes: every file it opened is closed by now.
    try {
        if (errorBox) {
            errorBox(text);
        }
    } catch (...) {
        // A box that cannot be shown must not hide the failure it was to show.
    }
    throw Failure(text);
}

// The file's text as a document, within the memory the location allows.
document::Document parsed(const Location& location, const std::string& path, std::string text) {
    const document::Memory memory{
        .budget = location.memoryBudget ? location.memoryBudget : platform::memoryBudget(),
        .takePages = platform::takePages,
        .releasePages = platform::releasePages,
        .adviseLargePages = platform::adviseLargePages,
        .reserveOnLargePages = platform::reserveOnLargePages};
    try {
        return document::Document::parse(std::move(text), memory);
    } catch (const document::TooLarge&) {
        safe_file::failOn("The configuration is too large to load", path);
    }
}

void requireOption(const document::Document& config) {
    if (config.kindAt({}) != document::Kind::Object) {
        throw std::runtime_error("The configuration is not a JSON object");
    }
    const auto option = config.kindAt({"option"});
    if (!option) {
        throw std::runtime_error("'option'");
    }
    if (*option != document::Kind::Object) {
        throw std::runtime_error("'option' is not a JSON object");
    }
}

// One try of the save: open and lock, read (or find the file as init read it), parse, set,
// replace. False, with nothing written, where the file changed under it.
bool savedOnce(const Location& location, const std::string& path, std::string_view text,
               const std::function<void()>& whileWaiting, const Warning& warning,
               StartDocument* startDocument) {
    safe_file::Rewrite file(path, whileWaiting, warning);
    if (startDocument && *startDocument && !file.holds((*startDocument)->source())) {
        // Dropped before the file is read, so that its memory is not held twice.
        startDocument->reset();
    }
    std::optional<document::Document> fresh;
    if (!startDocument || !*startDocument) {
        fresh.emplace(parsed(location, path, file.read()));
    }
    // Setting the member again gives what a fresh read and one setting would.
    document::Document& config = fresh ? *fresh : **startDocument;
    requireOption(config);
    config.setMember({"option"}, "pantry",
                     text.empty() ? std::nullopt : std::optional<std::string_view>(text));
    const std::string_view lineEnd = platform::lineEnd(location.osName);
    return file.replace(
        [&config, lineEnd](const safe_file::Rewrite::Sink& sink) { config.write(lineEnd, sink); },
        warning, config.source());
}

}  // namespace

std::string homePath(std::string_view osName, const Environment& environment) {
    const auto variable = [&environment](const char* name) {
        std::optional<std::string> value = environment(name);
        if (!value) {
            throw std::runtime_error(std::string("The environment variable ") + name +
                                     " is not set");
        }
        return std::move(*value);
    };
    // An empty home would put the file at the root of the file system.
    if (!platform::isWindows(osName)) {
        std::string home = variable("HOME");
        if (home.empty()) {
            throw std::runtime_error("The environment variable HOME is empty");
        }
        return home;
    }
    std::string home = variable("HOMEDRIVE");
    home += variable("HOMEPATH");
    if (home.empty()) {
        throw std::runtime_error("The environment variables HOMEDRIVE and HOMEPATH are empty");
    }
    for (char& c : home) {
        if (c == '\\') {
            c = '/';
        }
    }
    return home;
}

std::string configPath(std::string_view osName, std::string_view homePath) {
    std::string path(homePath);
    path += platform::isWindows(osName) ? '\\' : '/';
    path += CONFIG_NAME;
    return path;
}

std::string templatePath(std::string_view osName, std::string_view programFolder) {
    std::string path(programFolder);
    path +=
        platform::isWindows(osName) ? "\\Lib\\site-packages\\voranix\\template\\" : "/template/";
    path += CONFIG_NAME;
    return path;
}

std::optional<std::string> init(const Location& location, const ErrorBox& errorBox,
                                const Warning& warning, StartDocument* startDocument) {
    if (startDocument) {
        startDocument->reset();
    }
    // A journal set aside is said at once, and again in the box if the start then fails.
    std::string setAside;
    const Warning note = [&warning, &setAside](const std::string& text) {
        setAside = text;
        if (warning) {
            warning(text);
        }
    };
    return reported(
        "initException ", errorBox,
        [&location, &warning, &note, startDocument]() -> std::optional<std::string> {
            const std::string path = configPath(location.osName, location.homePath);
            safe_file::recover(path, note);
            if (!safe_file::exists(path)) {
                // The new file is not read: the field stays empty this time.
                const std::string folder = location.programFolder.empty()
                                               ? platform::programFolder()
                                               : location.programFolder;
                // The template is copied as it is, never interpreted.
                safe_file::createNew(
                    path, safe_file::readWhole(templatePath(location.osName, folder)), warning);
                return std::nullopt;
            }
            auto config = parsed(location, path, safe_file::readWhole(path));
            requireOption(config);
            const auto pantry = config.kindAt({"option", "pantry"});
            if (!pantry) {
                throw std::runtime_error("'pantry'");
            }
            std::optional<std::string> stored;
            if (*pantry != document::Kind::Null) {
                stored = config.textAt({"option", "pantry"});
            }
            if (startDocument) {
                *startDocument = std::make_shared<document::Document>(std::move(config));
            }
            return stored;
        },
        setAside);
}

void save(const Location& location, std::string_view text, const ErrorBox& errorBox,
          const std::function<void()>& whileWaiting, const Warning& warning,
          StartDocument* startDocument) {
    reported("runException ", errorBox, [&location, text, &whileWaiting, &warning, startDocument] {
        const std::string path = configPath(location.osName, location.homePath);
        // Each time, another program put its own file in place; one that keeps at it wins.
        constexpr int kTries = 5;
        for (int tries = 0; tries < kTries; ++tries) {
            if (savedOnce(location, path, text, whileWaiting, warning, startDocument)) {
                return;
            }
        }
        safe_file::failKeepsBeingReplaced(path);
    });
}

}  // namespace config_file
