// The user's configuration file: where it lies, its first creation from the template, the
// default folder read at start-up, and the save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace document {
class Document;
}

namespace config_file {

inline constexpr std::string_view CONFIG_NAME = "qorConfig.json";

// Looks up an environment variable; tests pass their own.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// HOME_PATH: HOMEDRIVE then HOMEPATH with every "\" made "/" on Windows, HOME elsewhere.
// Throws std::runtime_error naming the variable that is not set, or that is empty (on Windows,
// both).
std::string homePath(std::string_view osName, const Environment& environment);

// HOME_PATH, the platform's separator, CONFIG_NAME.
std::string configPath(std::string_view osName, std::string_view homePath);

// The template that the installation ships, in a subfolder of the program's folder.
std::string templatePath(std::string_view osName, std::string_view programFolder);

// What init and the save need to find the files; fixed once at start-up.
struct Location {
    std::string osName;
    std::string homePath;  // HOME_PATH
    // Empty: the running program's own folder, asked only when the template is copied.
    std::string programFolder;
    // The most memory the file's document may take; 0: what the machine allows
    // (platform::memoryBudget), asked when the file is read.
    std::uint64_t memoryBudget = 0;
};

// Shows the error box with the given text; the window supplies it, tests replace it.
using ErrorBox = std::function<void(const std::string& text)>;

// Told of a failure that came once the file already held its new content (a close that reports
// an error after the bytes were synced): the operation succeeded all the same.
using Warning = std::function<void(const std::string& text)>;

// A failed init or save; the message is the text that the error box showed, such as
// "initException 'pantry'".
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The document that init read at the start, kept for the save: a save that finds the file holding
// exactly the bytes it was read from, every one compared, sets the default folder in it instead
// of reading and parsing the file again. A save that finds other bytes drops it before it reads
// them. Nothing where init read no file.
using StartDocument = std::shared_ptr<document::Document>;

// Reads the stored default folder, or creates the file from the template when nothing is at
// its path. Returns the text for the field, or nothing to leave the field empty. With
// `startDocument`, the document read goes there.
std::optional<std::string> init(const Location& location, const ErrorBox& errorBox,
                                const Warning& warning = {},
                                StartDocument* startDocument = nullptr);

// Rewrites the file with `text` as the default folder (null when empty), keeping all else, in
// the way safe_file::Rewrite describes: a new file in the old one's place where it can stand
// for it, otherwise in place with the old bytes written back on failure. A symbolic link stays a
// link. While it waits for another save's lock, `whileWaiting` is called over and over. Where the
// file changes under the save, it starts again from the open, a few times, then fails with "The
// file keeps being replaced". `startDocument`, where given, is init's (see StartDocument).
void save(const Location& location, std::string_view text, const ErrorBox& errorBox,
          const std::function<void()>& whileWaiting = {}, const Warning& warning = {},
          StartDocument* startDocument = nullptr);

}  // namespace config_file
