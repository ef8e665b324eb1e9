// What both implementations of safe files share.
#include "safe_file.hpp"

#include <thread>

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

void waitForLock(const std::string& path, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& tryLock) {
    while (!tryLock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            failOn("Another program is saving the file (waited " +
                       std::to_string(kLockWaitSeconds) + " s)",
                   path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
