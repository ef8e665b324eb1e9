// The shared configuration-file cases: one folder each under VORANIX_VECTORS.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// UTF-8 whatever the system: Windows reads a plain char path in its code page, and so misses a
// folder whose name has a letter beyond ASCII.
inline const std::filesystem::path vectorsFolder(u8"" VORANIX_VECTORS);

// The cases' names, sorted; none when the folder is missing (the document test says so).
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
