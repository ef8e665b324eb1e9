// The window of the real program as Windows lays it out, for the tests under Wine: its client
// area's size, where that area begins on the screen and the work area (left top right bottom),
// then each widget (a child window of Tk's, depth first, bottom of the stack first)
// with its place and size in the client area and the box its text covers in a picture of it
// (ink.hpp, a frame of two pixels left out), as the X11 tool's "text" gives them.
//
// Usage: window_layout.exe TITLE SECONDS
// Exit status 0, 1 when no such window settles within SECONDS, 2 on misuse.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../ink.hpp"

namespace {

// The visible windows inside `parent`, depth first, each level bottom of the stack first.
void childrenOf(HWND top, HWND parent, std::vector<ink::Box>& boxes) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (!IsWindowVisible(*child)) {
            continue;
        }
        RECT rect{};
        GetWindowRect(*child, &rect);
        MapWindowPoints(HWND_DESKTOP, top, reinterpret_cast<POINT*>(&rect), 2);
        boxes.push_back({rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top});
        childrenOf(top, *child, boxes);
    }
}

std::optional<ink::Image> capture(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    ink::Image image{client.right, client.bottom, {}};
    if (image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    HDC source = GetDC(window);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = image.width;
    info.bmiHeader.biHeight = -image.height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const bool copied = bitmap != nullptr && SelectObject(memory, bitmap) != nullptr &&
                        BitBlt(memory, 0, 0, image.width, image.height, source, 0, 0, SRCCOPY);
    if (copied) {
        GdiFlush();
        const auto* pixels = static_cast<const std::uint8_t*>(bits);
        image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
        for (int i = 0; i < image.width * image.height; ++i) {
            image.rgb.push_back(pixels[i * 4 + 2]);
            image.rgb.push_back(pixels[i * 4 + 1]);
            image.rgb.push_back(pixels[i * 4]);
        }
    }
    if (bitmap != nullptr) {
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(window, source);
    return copied ? std::optional<ink::Image>(std::move(image)) : std::nullopt;
}

}  // namespace

int main() {
    // As the program is: Wine 10, as Windows does, gives a program that is not DPI aware every
    // other window's places and sizes shrunk to 96 DPI.
    SetProcessDPIAware();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::fprintf(stderr, "usage: window_layout.exe TITLE SECONDS\n");
        return 2;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::wcstol(argv[2], nullptr, 10));
    // Tk draws from idle callbacks once the window is shown: the picture counts once two in a
    // row agree and show more than one colour.
    std::optional<ink::Image> previous;
    for (;;) {
        HWND window = FindWindowW(nullptr, argv[1]);
        std::optional<ink::Image> image;
        if (window != nullptr && IsWindowVisible(window)) {
            image = capture(window);
        }
        bool drawn = false;
        for (std::size_t i = 3; image && i + 2 < image->rgb.size() && !drawn; i += 3) {
            drawn = image->rgb[i] != image->rgb[0] || image->rgb[i + 1] != image->rgb[1] ||
                    image->rgb[i + 2] != image->rgb[2];
        }
        if (drawn && previous && previous->width == image->width &&
            previous->height == image->height && previous->rgb == image->rgb) {
            std::vector<ink::Box> boxes;
            childrenOf(window, window, boxes);
            const std::vector<ink::Box> inks = ink::of(*image, boxes, 2);
            POINT origin{0, 0};
            ClientToScreen(window, &origin);
            RECT area{};
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
            std::printf("%dx%d %ld %ld %ld %ld %ld %ld\n", image->width, image->height, origin.x,
                        origin.y, area.left, area.top, area.right, area.bottom);
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                std::printf("%d %d %d %d %d %d %d %d\n", boxes[i].x, boxes[i].y, boxes[i].width,
                            boxes[i].height, inks[i].x, inks[i].y, inks[i].width, inks[i].height);
            }
            return 0;
        }
        previous = std::move(image);
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "window_layout: no settled window within the time\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
