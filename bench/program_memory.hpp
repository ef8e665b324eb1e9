// The memory the program hands the document when it reads the configuration file: the system's
// pages and their hints, without the budget's limit, so that a benchmark walks the program's path.
#pragma once

#include "document.hpp"
#include "platform.hpp"

inline document::Memory programMemory() {
    return {.takePages = platform::takePages,
            .releasePages = platform::releasePages,
            .adviseLargePages = platform::adviseLargePages,
            .reserveOnLargePages = platform::reserveOnLargePages};
}
