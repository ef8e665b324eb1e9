// What a window shows inside each of its widgets: the box that its text covers, found in a picture
// of the window. The tools of the end-to-end tests on X11 and under Wine both measure with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ink {

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// 8-bit RGB, rows from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// For each widget, given bottom of the stack first (a later one covers an earlier one where they
// overlap): the box of its pixels that differ from its background, its most common colour, in the
// part of it that no later widget covers, less a frame of `frame` pixels (its border). Relative to
// the widget; empty (width 0) where it shows nothing else.
inline std::vector<Box> of(const Image& image, const std::vector<Box>& widgets, int frame) {
    const auto at = [&](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
               static_cast<std::size_t>(x);
    };
    const auto colour = [&](std::size_t pixel) {
        return (std::uint32_t{image.rgb[pixel * 3]} << 16) |
               (std::uint32_t{image.rgb[pixel * 3 + 1]} << 8) | image.rgb[pixel * 3 + 2];
    };
    std::vector<int> owner(static_cast<std::size_t>(image.width) * image.height, -1);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        const Box& w = widgets[i];
        for (int y = std::max(w.y, 0); y < std::min(w.y + w.height, image.height); ++y) {
            for (int x = std::max(w.x, 0); x < std::min(w.x + w.width, image.width); ++x) {
                owner[at(x, y)] = static_cast<int>(i);
            }
        }
    }
    std::vector<Box> result;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        const Box& w = widgets[i];
        const auto each = [&](auto visit) {
            for (int y = std::max(w.y + frame, 0);
                 y < std::min(w.y + w.height - frame, image.height); ++y) {
                for (int x = std::max(w.x + frame, 0);
                     x < std::min(w.x + w.width - frame, image.width); ++x) {
                    if (owner[at(x, y)] == static_cast<int>(i)) {
                        visit(x, y, colour(at(x, y)));
                    }
                }
            }
        };
        std::map<std::uint32_t, long> counts;
        each([&](int, int, std::uint32_t c) { ++counts[c]; });
        std::uint32_t background = 0;
        long most = -1;
        for (const auto& [c, n] : counts) {
            if (n > most) {
                background = c;
                most = n;
            }
        }
        int left = w.x + w.width, right = -1, top = w.y + w.height, bottom = -1;
        each([&](int x, int y, std::uint32_t c) {
            if (c != background) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        });
        result.push_back(
            right < 0 ? Box{} : Box{left - w.x, top - w.y, right - left + 1, bottom - top + 1});
    }
    return result;
}

}  // namespace ink
