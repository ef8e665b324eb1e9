// Screen readers on Windows: each widget's window answers WM_GETOBJECT with an MSAA object of its
// own (role, name, value, state, default action), and Tk's focus and the entry's text changes are
// announced as WinEvents. UI Automation reaches the same objects through its MSAA proxy. Tk draws
// every widget itself, so Windows' own proxies find no text in them, and Windows' keyboard focus
// stays on the toplevel's frame whichever widget Tk focuses.
#include "accessibility.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
// IAccessible's IID as __uuidof(IAccessible): oleacc's import library would resolve
// IID_IAccessible to a jump into the DLL instead of the IID.
#include <oleacc.h>
#include <tk.h>
#include <tkPlatDecls.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "wtf8.hpp"

namespace accessibility {

namespace {

enum class Kind { label, entry, button };

class Object;

// One widget of the window, for as long as the program runs: Tk's callbacks and the window's
// messages may still name it after it is gone.
struct Widget {
    Widget(tk::Interp& interp, Kind kind, std::string path, std::string labelledBy, Tk_Window tkwin,
           HWND hwnd)
        : interp(interp),
          kind(kind),
          path(std::move(path)),
          labelledBy(std::move(labelledBy)),
          tkwin(tkwin),
          hwnd(hwnd) {}

    tk::Interp& interp;
    Kind kind;
    std::string path;
    std::string labelledBy;  // an entry: the label before it, which names it
    Tk_Window tkwin;
    HWND hwnd;
    WNDPROC previous = nullptr;
    Object* object = nullptr;  // our reference; none once the widget is gone
    std::string value;         // an entry: its text as last announced
    bool checkPending = false;
    bool reading = false;  // our own look at the text, which is no change
};

std::vector<std::unique_ptr<Widget>>& widgets() {
    static std::vector<std::unique_ptr<Widget>> all;
    return all;
}

constexpr wchar_t kWidgetProperty[] = L"voranix.accessible";
constexpr wchar_t kPress[] = L"Press";

std::string text(tk::Interp& tcl, std::initializer_list<tk::Arg> words) {
    return tk::text(tcl.call(words));
}

HRESULT toBstr(const std::string& wtf8, BSTR* out) {
    const std::wstring wide = wtf8::toWide(wtf8);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

bool isSelf(const VARIANT& child) {
    return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

// Runs a method's body; no exception may cross into COM.
template <class Body>
HRESULT guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

void pressWhenIdle(ClientData data);

// The MSAA object of one widget. What MSAA knows of any window (parent, place, navigation, hit
// test) comes from the system's own object for it.
class Object final : public IAccessible {
  public:
    explicit Object(Widget& widget) : widget_(&widget) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // The widget is gone: clients in other processes are cut off, and what they still hold
    // answers that it is no longer there.
    void disconnect() {
        widget_ = nullptr;
        CoDisconnectObject(static_cast<IAccessible*>(this), 0);
        if (standard_ != nullptr) {
            standard_->Release();
            standard_ = nullptr;
        }
    }

    // The deferred default action, at idle time: the button's command runs as a click runs it,
    // through its guard, and fails as a click's does, into the background error handler.
    void press() {
        if (widget_ == nullptr) {
            return;
        }
        try {
            widget_->interp.call({tk::word(widget_->path), "invoke"});
        } catch (const tk::Error&) {
            Tcl_BackgroundException(widget_->interp.get(), TCL_ERROR);
        } catch (...) {
        }
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(IAccessible)) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // Clients call MSAA through its interface; IDispatch's late binding is not offered.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) {
            *info = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        return onStandard([&](IAccessible& standard) { return standard.get_accParent(parent); });
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** child) override {
        if (child == nullptr) {
            return E_POINTER;
        }
        *child = nullptr;
        return E_INVALIDARG;
    }

    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        return onSelf(child, name, [&](Widget& widget) {
            const std::string& named = widget.kind == Kind::entry ? widget.labelledBy : widget.path;
            if (named.empty()) {
                return S_FALSE;
            }
            return toBstr(text(widget.interp, {tk::word(named), "cget", "-text"}), name);
        });
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        return onSelf(child, value, [&](Widget& widget) {
            if (widget.kind != Kind::entry) {
                return DISP_E_MEMBERNOTFOUND;
            }
            return toBstr(text(widget.interp, {tk::word(widget.path), "get"}), value);
        });
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
        return onSelf(child, description, [](Widget&) { return S_FALSE; });
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        return onSelf(child, role, [&](Widget& widget) {
            role->vt = VT_I4;
            role->lVal = widget.kind == Kind::label   ? ROLE_SYSTEM_STATICTEXT
                         : widget.kind == Kind::entry ? ROLE_SYSTEM_TEXT
                                                      : ROLE_SYSTEM_PUSHBUTTON;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        return onSelf(child, state, [&](Widget& widget) {
            state->vt = VT_I4;
            state->lVal = stateOf(widget);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
        return onSelf(child, help, [](Widget&) { return S_FALSE; });
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, long* topic) override {
        if (topic == nullptr) {
            return E_POINTER;
        }
        *topic = 0;
        return onSelf(child, file, [](Widget&) { return S_FALSE; });
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
        return onSelf(child, shortcut, [](Widget&) { return S_FALSE; });
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
        if (focus == nullptr) {
            return E_POINTER;
        }
        VariantInit(focus);
        return connected([&](Widget& widget) {
            if ((stateOf(widget) & STATE_SYSTEM_FOCUSED) == 0) {
                return S_FALSE;
            }
            focus->vt = VT_I4;
            focus->lVal = CHILDID_SELF;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
        if (selection == nullptr) {
            return E_POINTER;
        }
        VariantInit(selection);
        return connected([](Widget&) { return S_FALSE; });
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        return onSelf(child, action, [&](Widget& widget) {
            if (widget.kind != Kind::button) {
                return S_FALSE;
            }
            *action = SysAllocString(kPress);
            return *action == nullptr ? E_OUTOFMEMORY : S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
        if (!isSelf(child)) {
            return E_INVALIDARG;
        }
        return connected([&](Widget& widget) {
            if (flags != SELFLAG_TAKEFOCUS) {
                return DISP_E_MEMBERNOTFOUND;
            }
            if ((stateOf(widget) & STATE_SYSTEM_FOCUSABLE) == 0) {
                return E_FAIL;
            }
            widget.interp.call({"focus", tk::word(widget.path)});
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                          VARIANT child) override {
        if (!isSelf(child)) {
            return E_INVALIDARG;
        }
        return onStandard([&](IAccessible& standard) {
            return standard.accLocation(left, top, width, height, child);
        });
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
        return onStandard(
            [&](IAccessible& standard) { return standard.accNavigate(direction, start, end); });
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* hit) override {
        return onStandard([&](IAccessible& standard) { return standard.accHitTest(x, y, hit); });
    }
    // Returns at once: the action runs when Tk is next idle, so that its question's loop never
    // runs inside the client's call.
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        return onlyFor(child, Kind::button, STATE_SYSTEM_UNAVAILABLE, E_FAIL, [&](Widget&) {
            AddRef();
            Tcl_DoWhenIdle(pressWhenIdle, this);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override {
        return onlyFor(
            child, Kind::entry, STATE_SYSTEM_READONLY, E_ACCESSDENIED, [&](Widget& widget) {
                const tk::Obj replacement = tk::text(wtf8::fromWide({value, SysStringLen(value)}));
                const tk::Obj path = tk::word(widget.path);
                widget.interp.call({path, "delete", "0", "end"});
                widget.interp.call({path, "insert", "0", replacement});
                return S_OK;
            });
    }

  private:
    ~Object() = default;

    static LONG stateOf(Widget& widget) {
        LONG state = 0;
        if (!IsWindowVisible(widget.hwnd)) {
            state |= STATE_SYSTEM_INVISIBLE;
        }
        if (widget.kind == Kind::label) {
            return state | STATE_SYSTEM_READONLY;
        }
        const std::string tkState = text(widget.interp, {tk::word(widget.path), "cget", "-state"});
        if (tkState == "disabled") {
            state |= STATE_SYSTEM_UNAVAILABLE;
        } else {
            state |= STATE_SYSTEM_FOCUSABLE;
        }
        if (widget.kind == Kind::entry && tkState != "normal") {
            state |= STATE_SYSTEM_READONLY;
        }
        // Tk's focus within this application, which has none while another has the desktop's.
        if (text(widget.interp, {"focus"}) == widget.path) {
            state |= STATE_SYSTEM_FOCUSED;
        }
        return state;
    }

    template <class Body>
    HRESULT connected(Body&& body) noexcept {
        return guarded([&] { return widget_ == nullptr ? CO_E_OBJNOTCONNECTED : body(*widget_); });
    }

    static void clear(BSTR* out) { *out = nullptr; }
    static void clear(VARIANT* out) { VariantInit(out); }

    // A property of the widget itself, left empty where it has none.
    template <class Out, class Body>
    HRESULT onSelf(const VARIANT& child, Out* out, Body&& body) noexcept {
        if (out == nullptr) {
            return E_POINTER;
        }
        clear(out);
        if (!isSelf(child)) {
            return E_INVALIDARG;
        }
        return connected(body);
    }

    // What only a widget of `kind` does, and not while its state holds `refused`, nor while
    // the window takes no input.
    template <class Body>
    HRESULT onlyFor(const VARIANT& child, Kind kind, LONG refused, HRESULT refusal,
                    Body&& body) noexcept {
        if (!isSelf(child)) {
            return E_INVALIDARG;
        }
        return connected([&](Widget& widget) {
            if (widget.kind != kind) {
                return DISP_E_MEMBERNOTFOUND;
            }
            if ((stateOf(widget) & refused) != 0) {
                return refusal;
            }
            // A question or the chooser is open: Windows has disabled the window, which then
            // takes no click and no key either.
            if (!IsWindowEnabled(GetAncestor(widget.hwnd, GA_ROOT))) {
                return E_ACCESSDENIED;
            }
            return body(widget);
        });
    }

    template <class Body>
    HRESULT onStandard(Body&& body) noexcept {
        return connected([&](Widget& widget) {
            if (standard_ == nullptr) {
                void* standard = nullptr;
                const HRESULT made = CreateStdAccessibleObject(widget.hwnd, OBJID_CLIENT,
                                                               __uuidof(IAccessible), &standard);
                if (FAILED(made)) {
                    return made;
                }
                standard_ = static_cast<IAccessible*>(standard);
            }
            return body(*standard_);
        });
    }

    std::atomic<ULONG> count_{1};
    Widget* widget_;
    IAccessible* standard_ = nullptr;
};

void pressWhenIdle(ClientData data) {
    auto* object = static_cast<Object*>(data);
    object->press();
    object->Release();
}

// Tk's own window procedure comes after ours: the widget answers what Tk leaves unanswered.
LRESULT CALLBACK answer(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* widget = static_cast<Widget*>(GetPropW(hwnd, kWidgetProperty));
    if (widget == nullptr) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    if (message == WM_GETOBJECT && static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT) &&
        widget->object != nullptr) {
        return LresultFromObject(__uuidof(IAccessible), wParam,
                                 static_cast<IAccessible*>(widget->object));
    }
    return CallWindowProcW(widget->previous, hwnd, message, wParam, lParam);
}

// An entry's text is compared once Tk is idle after a call of its command, so that a replacement
// (delete, then insert) is announced once, with its new text.
void checkValue(ClientData data) {
    auto* widget = static_cast<Widget*>(data);
    widget->checkPending = false;
    if (widget->object == nullptr) {
        return;
    }
    try {
        widget->reading = true;
        std::string now = text(widget->interp, {tk::word(widget->path), "get"});
        widget->reading = false;
        if (now != widget->value) {
            widget->value = std::move(now);
            NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, widget->hwnd, OBJID_CLIENT, CHILDID_SELF);
        }
    } catch (...) {
        // The entry went with the window in between.
        widget->reading = false;
    }
}

void forget(Widget& widget) {
    Tcl_CancelIdleCall(checkValue, &widget);
    if (widget.object == nullptr) {
        return;
    }
    // Tk's buttons put back the system's procedure themselves when they go; ours then stays out.
    if (GetWindowLongPtrW(widget.hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(answer)) {
        SetWindowLongPtrW(widget.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(widget.previous));
        RemovePropW(widget.hwnd, kWidgetProperty);
    }
    widget.object->disconnect();
    widget.object->Release();
    widget.object = nullptr;
}

// Observes only: the widget's own handlers and bindings run as before.
void onWidgetEvent(ClientData data, XEvent* event) {
    auto& widget = *static_cast<Widget*>(data);
    if (event->type == DestroyNotify) {
        forget(widget);
    } else if (event->type == FocusIn && event->xfocus.detail != NotifyVirtual &&
               event->xfocus.detail != NotifyNonlinearVirtual &&
               event->xfocus.detail != NotifyPointer && widget.object != nullptr) {
        NotifyWinEvent(EVENT_OBJECT_FOCUS, widget.hwnd, OBJID_CLIENT, CHILDID_SELF);
    }
}

void expose(tk::Interp& tcl, Tk_Window main, const std::string& path, Kind kind,
            const std::string& labelledBy) {
    Tk_Window tkwin = Tk_NameToWindow(tcl.get(), path.c_str(), main);
    if (tkwin == nullptr) {
        return;
    }
    Tk_MakeWindowExist(tkwin);
    HWND hwnd = Tk_GetHWND(Tk_WindowId(tkwin));
    if (hwnd == nullptr) {
        return;
    }
    auto& widget =
        *widgets().emplace_back(std::make_unique<Widget>(tcl, kind, path, labelledBy, tkwin, hwnd));
    widget.object = new Object(widget);
    if (!SetPropW(hwnd, kWidgetProperty, &widget)) {
        forget(widget);
        return;
    }
    widget.previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(answer)));
    Tk_CreateEventHandler(tkwin, StructureNotifyMask | FocusChangeMask, onWidgetEvent, &widget);
    if (kind != Kind::entry) {
        return;
    }
    widget.value = text(tcl, {tk::word(path), "get"});
    // Every change of the text goes through the entry's command: Tk's bindings (typing, paste,
    // cut), the program's own actions and ours.
    const std::string changed = "accessibility_changed" + path;
    tcl.command(changed, [&widget](int, Tcl_Obj* const[]) {
        if (!widget.checkPending && !widget.reading && widget.object != nullptr) {
            widget.checkPending = true;
            Tcl_DoWhenIdle(checkValue, &widget);
        }
        return tk::Obj();
    });
    tcl.call({"trace", "add", "execution", tk::word(path), "leave", tk::word(changed)});
}

void exposeChildren(tk::Interp& tcl, Tk_Window main, const char* root) {
    // Only a single-threaded apartment calls us on this thread, in Tk's own message loop.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return;
    }
    const tk::Obj children = tcl.call({"winfo", "children", tk::word(root)});
    tk::Size count = 0;
    Tcl_Obj** paths = nullptr;
    Tcl_ListObjGetElements(nullptr, children.get(), &count, &paths);
    std::string label;  // the last label before each entry names it
    for (tk::Size i = 0; i < count; ++i) {
        const std::string path = tk::text(paths[i]);
        const std::string type = text(tcl, {"winfo", "class", tk::Obj(paths[i])});
        if (type == "Label") {
            expose(tcl, main, path, Kind::label, {});
            label = path;
        } else if (type == "Entry") {
            expose(tcl, main, path, Kind::entry, label);
        } else if (type == "Button") {
            expose(tcl, main, path, Kind::button, {});
        }
    }
}

// The main window, until it first maps: its widgets are there by then.
struct Pending {
    tk::Interp& interp;
    Tk_Window window;
};

void onFirstMap(ClientData data, XEvent* event) {
    if (event->type != MapNotify) {
        return;
    }
    auto* pending = static_cast<Pending*>(data);
    Tk_DeleteEventHandler(pending->window, StructureNotifyMask, onFirstMap, data);
    try {
        exposeChildren(pending->interp, pending->window, ".");
    } catch (...) {
        // Screen readers then find what they found before; the window itself is unchanged.
    }
    delete pending;
}

}  // namespace

// Windows names the application by its window's title, which MSAA reads from the window itself.
void start(tk::Interp& interp, const std::string&) {
    try {
        Tk_Window main = Tk_MainWindow(interp.get());
        if (main == nullptr) {
            return;
        }
        if (Tk_IsMapped(main)) {
            exposeChildren(interp, main, ".");
            return;
        }
        Tk_CreateEventHandler(main, StructureNotifyMask, onFirstMap, new Pending{interp, main});
    } catch (...) {
    }
}

}  // namespace accessibility
