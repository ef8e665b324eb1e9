// An MSAA client, as a screen reader is one, for the tests under Wine: it reads the objects that
// the widgets of a program's window answer (through oleacc, from another process), sets the
// entry's value, presses buttons, sends keys and follows the focus and value-change events.
//
// Usage: msaa_probe.exe TITLE SECONDS COMMAND...
//   tree          "window | NAME", then one line per widget (a child window that holds no other,
//                 depth first, bottom of the stack first): "ROLE | NAME | VALUE | STATES | ACTION"
//   key KEY       sends Tab, Shift+Tab or space to the window, made the foreground one first
//   type TEXT     sends TEXT as typed characters
//   focus         waits for the next focus event on a widget: "focus | ROLE | NAME | STATES"
//   value         waits for the next value change: "value | NAME | VALUE" (the value read then)
//   set TEXT      the value of the widget that has one, through put_accValue: "set"
//   press NAME    the default action of the push button NAME: "pressed NAME" once the call returned
//   refused NAME  the same, which must fail: "refused NAME"
//   select NAME   moves the focus to the push button NAME (accSelect): "selected NAME"
// Text in and out is ASCII: any other UTF-16 unit is \uXXXX (a backslash is \\), so that lone
// surrogates pass too. Every step waits at most SECONDS.
// Exit status 0; 1 when a step fails (said on standard error); 2 on misuse.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
// IAccessible's IID as __uuidof(IAccessible): oleacc's import library would resolve
// IID_IAccessible to a jump into the DLL instead of the IID.
#include <oleacc.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    DWORD kind;
    HWND hwnd;
    LONG object;
    LONG child;
};

std::deque<Event> focusEvents;
std::deque<Event> valueEvents;
Clock::duration patience;

void CALLBACK onEvent(HWINEVENTHOOK, DWORD kind, HWND hwnd, LONG object, LONG child, DWORD, DWORD) {
    (kind == EVENT_OBJECT_FOCUS ? focusEvents : valueEvents).push_back({kind, hwnd, object, child});
}

std::string escaped(const std::wstring& text) {
    std::string out;
    for (const wchar_t unit : text) {
        if (unit == L'\\') {
            out += "\\\\";
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(unit));
            out += code;
        }
    }
    return out;
}

std::wstring unescaped(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 1 < text.size() && text[i + 1] == L'\\') {
            out += L'\\';
            ++i;
        } else if (text[i] == L'\\' && i + 5 < text.size() && text[i + 1] == L'u') {
            out += static_cast<wchar_t>(std::wcstoul(text.substr(i + 2, 4).c_str(), nullptr, 16));
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

VARIANT self() {
    VARIANT child;
    VariantInit(&child);
    child.vt = VT_I4;
    child.lVal = CHILDID_SELF;
    return child;
}

std::wstring taken(BSTR text) {
    std::wstring out = text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

std::wstring nameOf(IAccessible* object, VARIANT child) {
    BSTR text = nullptr;
    object->get_accName(child, &text);
    return taken(text);
}

std::wstring valueOf(IAccessible* object, VARIANT child) {
    BSTR text = nullptr;
    object->get_accValue(child, &text);
    return taken(text);
}

LONG roleOf(IAccessible* object, VARIANT child) {
    VARIANT role;
    VariantInit(&role);
    object->get_accRole(child, &role);
    return role.vt == VT_I4 ? role.lVal : -1;
}

std::string roleName(LONG role) {
    switch (role) {
        case ROLE_SYSTEM_STATICTEXT:
            return "statictext";
        case ROLE_SYSTEM_TEXT:
            return "text";
        case ROLE_SYSTEM_PUSHBUTTON:
            return "pushbutton";
        case ROLE_SYSTEM_CLIENT:
            return "client";
        case ROLE_SYSTEM_WINDOW:
            return "window";
        default:
            return "role" + std::to_string(role);
    }
}

std::string statesOf(IAccessible* object, VARIANT child) {
    VARIANT state;
    VariantInit(&state);
    object->get_accState(child, &state);
    if (state.vt != VT_I4) {
        return "none";
    }
    static const std::pair<LONG, const char*> names[] = {{STATE_SYSTEM_FOCUSED, "focused"},
                                                         {STATE_SYSTEM_FOCUSABLE, "focusable"},
                                                         {STATE_SYSTEM_READONLY, "readonly"},
                                                         {STATE_SYSTEM_UNAVAILABLE, "unavailable"},
                                                         {STATE_SYSTEM_INVISIBLE, "invisible"}};
    std::string out;
    LONG rest = state.lVal;
    for (const auto& [bit, name] : names) {
        if ((rest & bit) != 0) {
            out += out.empty() ? "" : ",";
            out += name;
            rest &= ~bit;
        }
    }
    if (rest != 0) {
        char other[24];
        std::snprintf(other, sizeof other, "%sother(0x%lx)", out.empty() ? "" : ",", rest);
        out += other;
    }
    return out.empty() ? "none" : out;
}

std::string actionOf(IAccessible* object, VARIANT child) {
    BSTR text = nullptr;
    object->get_accDefaultAction(child, &text);
    return escaped(taken(text));
}

// The widgets: child windows that hold no other, depth first, each level bottom of the stack
// first (the order of their creation).
void widgetsIn(HWND parent, std::vector<HWND>& found) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (GetWindow(*child, GW_CHILD) == nullptr) {
            found.push_back(*child);
        } else {
            widgetsIn(*child, found);
        }
    }
}

IAccessible* objectOf(HWND hwnd, DWORD id) {
    IAccessible* object = nullptr;
    if (FAILED(AccessibleObjectFromWindow(hwnd, id, __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&object)))) {
        return nullptr;
    }
    return object;
}

bool fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return false;
}

bool failed(const char* what, HRESULT result) {
    std::fprintf(stderr, "%s failed (0x%08lx)\n", what, static_cast<unsigned long>(result));
    return false;
}

bool tree(HWND top) {
    // Windows' own object for the toplevel, named by its title.
    IAccessible* window = objectOf(top, OBJID_CLIENT);
    if (window == nullptr) {
        return fail("no object for the window");
    }
    std::printf("window | %s\n", escaped(nameOf(window, self())).c_str());
    window->Release();
    std::vector<HWND> found;
    widgetsIn(top, found);
    for (HWND hwnd : found) {
        IAccessible* object = objectOf(hwnd, OBJID_CLIENT);
        if (object == nullptr) {
            return fail("a widget answers no object");
        }
        std::printf("%s | %s | %s | %s | %s\n", roleName(roleOf(object, self())).c_str(),
                    escaped(nameOf(object, self())).c_str(),
                    escaped(valueOf(object, self())).c_str(), statesOf(object, self()).c_str(),
                    actionOf(object, self()).c_str());
        object->Release();
    }
    return true;
}

// The widget's object whose role is `role` and, unless empty, whose name is `name`.
IAccessible* find(HWND top, LONG role, const std::wstring& name) {
    std::vector<HWND> found;
    widgetsIn(top, found);
    for (HWND hwnd : found) {
        IAccessible* object = objectOf(hwnd, OBJID_CLIENT);
        if (object == nullptr) {
            continue;
        }
        if (roleOf(object, self()) == role && (name.empty() || nameOf(object, self()) == name)) {
            return object;
        }
        object->Release();
    }
    return nullptr;
}

// Pumps messages, which deliver the events, until `queue` holds one or the time is up.
bool waitFor(std::deque<Event>& queue) {
    const auto deadline = Clock::now() + patience;
    while (queue.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

bool focus() {
    while (waitFor(focusEvents)) {
        const Event event = focusEvents.front();
        focusEvents.pop_front();
        // The toplevel's frame, which holds Windows' keyboard focus, is no widget.
        if (GetWindow(event.hwnd, GW_CHILD) != nullptr) {
            continue;
        }
        IAccessible* object = nullptr;
        VARIANT child;
        VariantInit(&child);
        if (FAILED(AccessibleObjectFromEvent(event.hwnd, event.object, event.child, &object,
                                             &child))) {
            return fail("no object for a focus event");
        }
        std::printf("focus | %s | %s | %s\n", roleName(roleOf(object, child)).c_str(),
                    escaped(nameOf(object, child)).c_str(), statesOf(object, child).c_str());
        object->Release();
        return true;
    }
    return fail("no focus event");
}

bool value() {
    if (!waitFor(valueEvents)) {
        return fail("no value-change event");
    }
    const Event event = valueEvents.front();
    valueEvents.pop_front();
    IAccessible* object = nullptr;
    VARIANT child;
    VariantInit(&child);
    if (FAILED(AccessibleObjectFromEvent(event.hwnd, event.object, event.child, &object, &child))) {
        return fail("no object for a value-change event");
    }
    std::printf("value | %s | %s\n", escaped(nameOf(object, child)).c_str(),
                escaped(valueOf(object, child)).c_str());
    object->Release();
    return true;
}

INPUT keyInput(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

bool send(HWND top, std::vector<INPUT> inputs) {
    SetForegroundWindow(top);
    if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) !=
        inputs.size()) {
        return fail("SendInput refused the keys");
    }
    return true;
}

bool key(HWND top, const std::wstring& name) {
    std::vector<INPUT> inputs;
    if (name == L"Tab") {
        inputs = {keyInput(VK_TAB, false), keyInput(VK_TAB, true)};
    } else if (name == L"Shift+Tab") {
        inputs = {keyInput(VK_SHIFT, false), keyInput(VK_TAB, false), keyInput(VK_TAB, true),
                  keyInput(VK_SHIFT, true)};
    } else if (name == L"space") {
        inputs = {keyInput(VK_SPACE, false), keyInput(VK_SPACE, true)};
    } else {
        return fail("unknown key");
    }
    return send(top, inputs);
}

bool type(HWND top, const std::wstring& text) {
    std::vector<INPUT> inputs;
    for (const wchar_t unit : text) {
        for (const bool up : {false, true}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = unit;
            input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
            inputs.push_back(input);
        }
    }
    return send(top, inputs);
}

bool set(HWND top, const std::wstring& text) {
    IAccessible* object = find(top, ROLE_SYSTEM_TEXT, {});
    if (object == nullptr) {
        return fail("no editable text");
    }
    BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const HRESULT result = object->put_accValue(self(), value);
    SysFreeString(value);
    object->Release();
    if (FAILED(result)) {
        return failed("put_accValue", result);
    }
    std::printf("set\n");
    return true;
}

bool press(HWND top, const std::wstring& name, bool refusal) {
    IAccessible* object = find(top, ROLE_SYSTEM_PUSHBUTTON, name);
    if (object == nullptr) {
        return fail("no such push button");
    }
    const HRESULT result = object->accDoDefaultAction(self());
    object->Release();
    if (refusal) {
        if (SUCCEEDED(result)) {
            return fail("accDoDefaultAction was taken");
        }
        std::printf("refused %s\n", escaped(name).c_str());
        return true;
    }
    if (FAILED(result)) {
        return failed("accDoDefaultAction", result);
    }
    std::printf("pressed %s\n", escaped(name).c_str());
    return true;
}

bool select(HWND top, const std::wstring& name) {
    IAccessible* object = find(top, ROLE_SYSTEM_PUSHBUTTON, name);
    if (object == nullptr) {
        return fail("no such push button");
    }
    const HRESULT result = object->accSelect(SELFLAG_TAKEFOCUS, self());
    object->Release();
    if (FAILED(result)) {
        return failed("accSelect", result);
    }
    std::printf("selected %s\n", escaped(name).c_str());
    return true;
}

HWND windowTitled(const std::wstring& title) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        HWND top = FindWindowW(nullptr, title.c_str());
        if (top != nullptr && IsWindowVisible(top)) {
            return top;
        }
        Sleep(100);
    }
    return nullptr;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 3) {
        std::fprintf(stderr, "usage: msaa_probe.exe TITLE SECONDS COMMAND...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    patience = std::chrono::seconds(std::wcstol(args[2], nullptr, 10));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HWND top = windowTitled(unescaped(args[1]));
    if (top == nullptr) {
        std::fprintf(stderr, "no window of that title\n");
        return 1;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(top, &process);
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_VALUECHANGE, nullptr,
                                         onEvent, process, 0, WINEVENT_OUTOFCONTEXT);
    if (hook == nullptr) {
        std::fprintf(stderr, "SetWinEventHook failed\n");
        return 1;
    }
    bool ok = true;
    for (int i = 3; ok && i < count; ++i) {
        const std::wstring command = args[i];
        const bool takesArgument = command == L"key" || command == L"type" || command == L"set" ||
                                   command == L"press" || command == L"refused" ||
                                   command == L"select";
        if (takesArgument && i + 1 >= count) {
            std::fprintf(stderr, "%s needs an argument\n", escaped(command).c_str());
            return 2;
        }
        const std::wstring argument = takesArgument ? unescaped(args[++i]) : std::wstring();
        if (command == L"tree") {
            ok = tree(top);
        } else if (command == L"key") {
            ok = key(top, argument);
        } else if (command == L"type") {
            ok = type(top, argument);
        } else if (command == L"focus") {
            ok = focus();
        } else if (command == L"value") {
            ok = value();
        } else if (command == L"set") {
            ok = set(top, argument);
        } else if (command == L"select") {
            ok = select(top, argument);
        } else if (command == L"press" || command == L"refused") {
            ok = press(top, argument, command == L"refused");
        } else {
            std::fprintf(stderr, "unknown command %s\n", escaped(command).c_str());
            return 2;
        }
    }
    UnhookWinEvent(hook);
    return ok ? 0 : 1;
}
