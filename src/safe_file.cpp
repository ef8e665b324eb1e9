// What both implementations of safe files share.
#include "safe_file.hpp"

namespace safe_file {

void failOn(const std::string& reason, const std::string& path) {
    throw std::runtime_error(reason + ": '" + path + "'");
}

void failTooLarge(const std::string& path) {
    failOn("File too large (over 1 GiB)", path);
}

void failTooLargeToSave(const std::string& path) {
    failOn("The saved file would be too large (over 1 GiB)", path);
}

std::string wholeContent(const Rewrite::Content& content, const std::string& path) {
    std::string bytes;
    content([&bytes, &path](std::string_view piece) {
        if (bytes.size() + piece.size() > kMaxSize) {
            failTooLargeToSave(path);
        }
        bytes += piece;
    });
    return bytes;
}

}  // namespace safe_file
