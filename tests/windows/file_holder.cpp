// Holds a file as another program would, for the tests of the real program under Wine: opened
// sharing nothing, sharing only reading, or shared and locked whole. Once it holds the file it
// creates READY; it lets go when RELEASE exists, and ends. With "text", it prints the system's
// message for an error code in UTF-8, as the system words it (Wine's differ from Windows'); with
// "try", the error code that reading the file's first byte gives, 0 when it can be read.
//
// Usage: file_holder.exe none|read|lock FILE READY RELEASE
//        file_holder.exe text CODE
//        file_holder.exe try FILE
// Exit status 0, 1 when the file cannot be held, 2 on misuse.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

int failed(const char* what) {
    std::fprintf(stderr, "file_holder: %s failed with error %lu\n", what, GetLastError());
    return 1;
}

int printText(const wchar_t* code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(std::wcstoul(code, nullptr, 10)), 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) {
        return failed("FormatMessageW");
    }
    std::string utf8(WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(),
                        static_cast<int>(utf8.size()), nullptr, nullptr);
    LocalFree(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
}

int tryReading(const wchar_t* path) {
    const HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    char byte = 0;
    DWORD got = 0;
    const DWORD error = file != INVALID_HANDLE_VALUE && ReadFile(file, &byte, 1, &got, nullptr)
                            ? 0
                            : GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    std::printf("%lu\n", error);
    return 0;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments != nullptr && count == 3 && std::wstring_view(arguments[1]) == L"text") {
        return printText(arguments[2]);
    }
    if (arguments != nullptr && count == 3 && std::wstring_view(arguments[1]) == L"try") {
        return tryReading(arguments[2]);
    }
    if (arguments == nullptr || count != 5) {
        std::fprintf(stderr,
                     "usage: file_holder.exe none|read|lock FILE READY RELEASE\n"
                     "       file_holder.exe text CODE\n"
                     "       file_holder.exe try FILE\n");
        return 2;
    }
    const std::wstring_view mode = arguments[1];
    DWORD share = 0;
    if (mode == L"read") {
        share = FILE_SHARE_READ;
    } else if (mode == L"lock") {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (mode != L"none") {
        std::fprintf(stderr, "file_holder: unknown mode\n");
        return 2;
    }
    const HANDLE file = CreateFileW(arguments[2], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failed("CreateFileW");
    }
    OVERLAPPED whole{};
    if (mode == L"lock" &&
        !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return failed("LockFileEx");
    }
    const HANDLE ready = CreateFileW(arguments[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        return failed("creating READY");
    }
    CloseHandle(ready);
    // The test says when; it may take as long as the machine needs.
    while (GetFileAttributesW(arguments[4]) == INVALID_FILE_ATTRIBUTES) {
        Sleep(20);
    }
    CloseHandle(file);
    return 0;
}
