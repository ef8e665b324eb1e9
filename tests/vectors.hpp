// The shared configuration-file cases: one folder each under VORANIX_VECTORS.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// UTF-8 whatever the system: Windows reads a plain char path in its code page, and so misses a
// folder whose name has a letter beyond ASCII.
inline const std::filesystem::path vectorsFolder(u8"" VORANIX_VECTORS);

// The cases' names, sorted; none when the folder is missing (VORANIX_REQUIRE_VECTORS says so).
inline std::vector<std::string> vectorNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(vectorsFolder, error)) {
        if (entry.is_directory()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// CI must run the cases; a clone elsewhere, with no ../shared beside it, runs without them.
inline bool vectorsRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// Ends the calling test when there are no cases: a failure where CI is set, else a skip that
// names the folder.
#define VORANIX_REQUIRE_VECTORS()                                         \
    do {                                                                  \
        if (vectorNames().empty()) {                                      \
            if (vectorsRequired()) {                                      \
                FAIL() << "no shared cases in " << VORANIX_VECTORS        \
                       << " (required where CI is set)";                  \
            }                                                             \
            GTEST_SKIP() << "no shared cases in " << VORANIX_VECTORS      \
                         << " (configure with -DVORANIX_VECTORS=FOLDER)"; \
        }                                                                 \
    } while (false)
