// Linux and other X11 systems: the windows through ATK, which the AT-SPI bridge puts on the
// accessibility bus. Each mapped Tk widget of a known class is one ATK object; the tree, the
// focus and the entries' text are compared with what was last told after each burst of X events
// (at idle), and what changed is announced. GLib's main context runs inside Tcl's event loop.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atk-bridge.h>
#include <atk/atk.h>
#include <poll.h>
#include <tk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility.hpp"
#include "wtf8.hpp"

namespace accessibility {

namespace {

// The kind settles what ATK sees of a widget: roleOf gives its role and typeOf its GObject type,
// hence its interfaces. Both are fixed when the object is made, so a widget whose kind changes
// needs a new object; ensure brings that about by putting the kind's number in the key.
enum class Kind {
    application,
    window,
    panel,
    label,
    icon,
    entry,
    button,
    checkButton,
    menuButton,
    list,
    listItem,
};

// One accessible thing. ensure allocates it, but its ATK object owns it: finalize deletes the node
// together with the object. bridge->nodes holds one reference to the object, which forget drops;
// if the bus side still holds another, the node lives on, marked defunct. The application's node
// is the exception, being a member of Bridge.
struct Node {
    Node(Kind kind, std::string path, int item = 0)
        : kind(kind), path(std::move(path)), item(item) {}
    Kind kind;
    std::string path;  // Tk's path; a list item's canvas
    int item = 0;      // a list item's canvas item
    // Set by makeObject. It carries the reference that came from g_object_new.
    AtkObject* object = nullptr;
    // Set by adopt, or by syncTree for a window; null for the application.
    Node* parent = nullptr;
    std::vector<Node*> children;
    // Set by forget once the widget has left the tree. From then on the path may name nothing, or
    // a newer widget, so callbacks such as getName and refStateSet test this before they ask Tcl.
    bool defunct = false;
    // What was last announced: the name, and an entry's text, caret and selection.
    std::string name;
    std::u32string text;
    // No real caret is -1, so the first syncText of a new entry finds a difference and announces
    // where the caret stands.
    int caret = -1;
    int selectionStart = 0;
    int selectionEnd = 0;
    // This flag and `active` are what syncFocus last announced, and refStateSet answers from them.
    // `selected` only tells syncSelection whether there is news; refStateSet asks the canvas
    // afresh.
    bool focused = false;
    bool active = false;
    bool selected = false;
};

// The one bridge of the process: GLib's callbacks carry no context of ours.
struct Bridge {
    // Borrowed from the caller of start, so that object must outlive the bridge.
    tk::Interp* interp = nullptr;
    std::string name;
    Node application{Kind::application, ""};
    std::map<std::string, Node*> nodes;  // by key: path and X window, or canvas and item
    // True from queueSync until sync begins, so that a burst of events costs one look at the
    // widgets.
    bool syncQueued = false;
    // Set at the first Expose event, so that the launch is scheduled once.
    bool started = false;
    // GLib in Tcl's loop.
    std::vector<GPollFD> fds;
    // What setupGlib last registered with Tcl. It is compared with GLib's present wishes, so that
    // only the differences are registered or deleted.
    std::map<int, int> handlers;  // descriptor: Tcl's mask
    // Filled in by g_main_context_prepare; the query and the check of the same round must be given
    // the same value.
    gint priority = 0;
    // True between setupGlib and checkGlib: g_main_context_check may only follow a prepare and a
    // query.
    bool prepared = false;
    // True while a dispatchGlib event waits in Tcl's queue; no new round is prepared meanwhile.
    bool dispatchQueued = false;
    // What the bridge listens to.
    struct Hook {
        guint signal;
        gulong hook;
    };
    // GLib removes an emission hook by signal and hook number together, so both are kept under the
    // one id that the listener was given.
    std::map<guint, Hook> hooks;
    std::map<guint, std::pair<AtkKeySnoopFunc, gpointer>> keyListeners;
    // Shared by both kinds of listener and raised before use, so the first id is 1 and 0 stays
    // free to mean failure.
    guint lastListener = 0;
};

// Null until start has passed its tests. The helpers below use it unchecked, so they may run only
// after that.
Bridge* bridge = nullptr;

tk::Obj call(std::initializer_list<tk::Arg> words) {
    return bridge->interp->call(words);
}

std::string textOf(std::initializer_list<tk::Arg> words) {
    return tk::text(call(words));
}

// A result that is no integer leaves the value at 0, and as no interpreter is passed the
// conversion leaves no error message behind.
int intOf(std::initializer_list<tk::Arg> words) {
    int value = 0;
    Tcl_GetIntFromObj(nullptr, call(words).get(), &value);
    return value;
}

tk::Obj path(const Node& node) {
    return tk::text(node.path);
}

// Runs a callback of GLib's with what it gives when the widget has gone or Tcl failed: no
// exception crosses into GLib.
template <typename Result, typename Body>
Result guarded(Result fallback, Body body) {
    try {
        return body();
    } catch (const std::exception&) {
        return fallback;
    }
}

// --- Text: Tcl counts UTF-16 units in 8.6 and code points from 9.0; AT-SPI counts code points.

struct Content {
    std::u32string chars;
    // One entry longer than `chars`. For "a", a character outside the BMP and "b", Tcl 8.6 counts
    // four units and this holds 0, 1, 3, 4; where Tcl counts code points it holds 0, 1, 2, 3.
    // charAt and unitAt translate through it in the two directions, so callers need not know which
    // Tcl they run on.
    std::vector<int> unitAt;  // the Tcl index of each character, and of the end
};

// Splits a Tcl string into code points and notes where each began. `units` points into the Tcl
// object, so `value` has to stay alive through the loop. A surrogate without its partner is kept
// as one character of its own.
Content contentOf(const tk::Obj& value) {
    Content content;
    tk::Size count = 0;
    const Tcl_UniChar* units = Tcl_GetUnicodeFromObj(value.get(), &count);
    for (tk::Size i = 0; i < count;) {
        const char32_t unit = units[i];
        content.unitAt.push_back(static_cast<int>(i));
        // The bound is tested before the next unit is read; a high surrogate at the very end goes
        // to the other branch.
        if (wtf8::isHigh(unit) && i + 1 < count && wtf8::isLow(units[i + 1])) {
            content.chars.push_back(wtf8::joined(unit, units[i + 1]));
            i += 2;
        } else {
            content.chars.push_back(unit);
            ++i;
        }
    }
    // The end's own index. It lets a caret behind the last character be translated like any other
    // position, and gives an empty string the single entry 0.
    content.unitAt.push_back(static_cast<int>(count));
    return content;
}

// Finds the first character that starts at or after the Tcl index. With starts 0, 1, 3, 4, index 3
// gives character 2; index 2, in the middle of a pair, rounds up to character 2 as well.
int charAt(const Content& content, int unit) {
    const auto at = std::lower_bound(content.unitAt.begin(), content.unitAt.end(), unit);
    return static_cast<int>(at - content.unitAt.begin());
}

// The reverse of charAt, with the offset first brought into range: with starts 0, 1, 3, 4, offset
// 2 gives index 3, offset -1 gives 0 and offset 99 gives the end, 4. Offsets that come from the
// bus can therefore be passed in as they are.
int unitAt(const Content& content, int offset) {
    offset = std::clamp(offset, 0, static_cast<int>(content.chars.size()));
    return content.unitAt[offset];
}

// Strict UTF-8 for the bus: a lone surrogate reads as U+FFFD, one character as here.
gchar* utf8Of(std::u32string_view chars) {
    // The copy is allocated by GLib, so whoever receives it releases it with g_free.
    return g_strdup(wtf8::fromUtf32(chars, U'\uFFFD').c_str());
}

// Tells themed widgets by their class, such as "TEntry" against "Entry". "Toplevel" begins with a
// T too, so a window must not be asked about here; refStateSet rules windows out before it calls
// hasState.
bool themed(const Node& node) {
    return textOf({"winfo", "class", path(node)}).starts_with("T");
}

// Reads the text from where each kind keeps it: an entry has no -text option, and a list item is
// asked of its canvas by item number. The default suits labels and buttons; a widget without a
// -text option makes the call fail.
tk::Obj valueOf(const Node& node) {
    switch (node.kind) {
        case Kind::entry:
            return call({path(node), "get"});
        case Kind::listItem:
            return call({path(node), "itemcget", tk::integer(node.item), "-text"});
        default:
            return call({path(node), "cget", "-text"});
    }
}

Content contentOf(const Node& node) {
    return contentOf(valueOf(node));
}

// --- The tree

Node* nodeOf(AtkObject* object);

// The kind of a widget of that class and text; none for a class of no kind of ours.
std::optional<Kind> kindOfClass(const std::string& name, const std::string& text) {
    // Classic and themed classes share a kind; where the two differ in how they are asked, themed
    // decides later.
    static const std::map<std::string, Kind> kinds{
        {"Frame", Kind::panel},
        {"TFrame", Kind::panel},
        {"Labelframe", Kind::panel},
        {"TLabelframe", Kind::panel},
        {"Label", Kind::label},
        {"TLabel", Kind::label},
        {"Entry", Kind::entry},
        {"TEntry", Kind::entry},
        {"Button", Kind::button},
        {"TButton", Kind::button},
        {"Checkbutton", Kind::checkButton},
        {"TCheckbutton", Kind::checkButton},
        {"Menubutton", Kind::menuButton},
        {"TMenubutton", Kind::menuButton},
        {"Canvas", Kind::list},
    };
    const auto found = kinds.find(name);
    if (found == kinds.end()) {
        return std::nullopt;
    }
    // A label with no text shows at most a picture, so it becomes an icon. The text matters for
    // this case alone.
    if (found->second == Kind::label && text.empty()) {
        return Kind::icon;
    }
    return found->second;
}

AtkObject* makeObject(Node* node);

// The node of that identity (a widget's path and X window, or a canvas item) and kind.
Node* ensure(const std::string& identity, Kind kind, const std::string& widgetPath, int item,
             std::vector<std::string>& seen) {
    // The kind's number ends the key. A label whose text is emptied changes from 3 to 4 there, so
    // it gets a fresh object with the icon's role and type, and the old key goes unseen and is
    // dropped.
    const std::string key = identity + " " + std::to_string(static_cast<int>(kind));
    // Noted for known nodes as well as new ones: syncTree treats a key missing from this list as a
    // widget that has gone.
    seen.push_back(key);
    const auto found = bridge->nodes.find(key);
    if (found != bridge->nodes.end()) {
        return found->second;
    }
    // The object is made before the node enters the map, so that code walking bridge->nodes can
    // use node->object without a test.
    auto* node = new Node(kind, widgetPath, item);
    makeObject(node);
    bridge->nodes[key] = node;
    return node;
}

void collect(const std::string& widget, std::vector<Node*>& into, std::vector<std::string>& seen);

constexpr const char* selectedTag = "selectionText";

// Reads the item's tags and compares each one whole. The words belong to the list in `tags`, which
// must therefore outlive the search.
bool selected(const Node& item) {
    const tk::Obj tags = call({path(item), "itemcget", tk::integer(item.item), "-tags"});
    tk::Size count = 0;
    Tcl_Obj** words = nullptr;
    Tcl_ListObjGetElements(nullptr, tags.get(), &count, &words);
    return std::any_of(words, words + count,
                       [](Tcl_Obj* word) { return tk::text(word) == selectedTag; });
}

// A widget's children that are ours, toplevels aside (each is a window of its own); a list's
// are its canvas's text items.
std::vector<Node*> childrenOf(const std::string& widget, Kind kind,
                              std::vector<std::string>& seen) {
    std::vector<Node*> children;
    if (kind == Kind::list) {
        // Tk's icon list tags its names "text", and a selected one "selectionText" instead; in
        // the order of creation, which is the list's.
        std::vector<int> items;
        for (const char* tag : {"text", selectedTag}) {
            const tk::Obj found = call({tk::text(widget), "find", "withtag", tag});
            tk::Size count = 0;
            Tcl_Obj** ids = nullptr;
            Tcl_ListObjGetElements(nullptr, found.get(), &count, &ids);
            for (tk::Size i = 0; i < count; ++i) {
                int id = 0;
                Tcl_GetIntFromObj(nullptr, ids[i], &id);
                items.push_back(id);
            }
        }
        // The two searches return separate runs, say 3, 7, 9 and then 5 for the selected item;
        // sorting gives 3, 5, 7, 9. Without it an item would move to the end of the list, and its
        // index with it, whenever it was selected.
        std::sort(items.begin(), items.end());
        for (const int id : items) {
            children.push_back(
                ensure(widget + "#" + std::to_string(id), Kind::listItem, widget, id, seen));
        }
        return children;
    }
    const tk::Obj list = call({"winfo", "children", tk::text(widget)});
    tk::Size count = 0;
    Tcl_Obj** paths = nullptr;
    Tcl_ListObjGetElements(nullptr, list.get(), &count, &paths);
    for (tk::Size i = 0; i < count; ++i) {
        const std::string child = tk::text(paths[i]);
        // For a toplevel, `winfo toplevel` answers the widget itself. Those are left to
        // toplevels(), or a dialog would appear both as a window and inside its parent.
        if (textOf({"winfo", "toplevel", tk::text(child)}) != child) {
            collect(child, children, seen);
        }
    }
    return children;
}

// Sets both directions of the link together, since getIndexInParent and neighbour look a node up
// among its parent's children.
void adopt(Node* node, std::vector<Node*> children) {
    for (Node* child : children) {
        child->parent = node;
    }
    node->children = std::move(children);
}

// The widget's node, or its children's where it is no class of ours; nothing while unmapped.
void collect(const std::string& widget, std::vector<Node*>& into, std::vector<std::string>& seen) {
    const tk::Obj widgetPath = tk::text(widget);
    // Leaving here skips the whole subtree, so its keys are not noted as seen and syncTree forgets
    // nodes it had. When the widget is mapped again it gets new ones.
    if (intOf({"winfo", "ismapped", widgetPath}) == 0) {
        return;
    }
    const std::string name = textOf({"winfo", "class", widgetPath});
    std::string label = "x";  // only a label without text is something else (an icon)
    if (name == "Label" || name == "TLabel") {
        label = textOf({widgetPath, "cget", "-text"});
    }
    std::optional<Kind> kind = kindOfClass(name, label);
    // An entry that holds widgets is only their frame's look (Tk's icon list in the chooser).
    if (kind == Kind::entry && !tk::text(call({"winfo", "children", widgetPath})).empty()) {
        kind.reset();
    }
    // The children are gathered before it is known whether this widget has a node. If it has none
    // they go straight into the caller's list: two buttons inside a widget of an unknown class
    // appear as children of the nearest ancestor that does have a node.
    std::vector<Node*> children = childrenOf(widget, kind.value_or(Kind::panel), seen);
    if (!kind) {
        into.insert(into.end(), children.begin(), children.end());
        return;
    }
    // A frame that only lends its place to others (a dialog's row of buttons) says nothing.
    if (kind == Kind::panel && children.empty()) {
        return;
    }
    // The X window's number is part of the identity, so a widget destroyed and made again under
    // the same path is taken for a new one and not for the old one changed.
    const std::string identity = widget + " " + textOf({"winfo", "id", widgetPath});
    Node* node = ensure(identity, *kind, widget, 0, seen);
    adopt(node, std::move(children));
    into.push_back(node);
}

// Every toplevel that is on the screen, the main window first.
std::vector<std::string> toplevels() {
    // Walks the whole widget tree depth first with a stack. An unmapped widget is not listed, but
    // its children are still visited, so a dialog is found even under a withdrawn window.
    std::vector<std::string> found;
    std::vector<std::string> pending{"."};
    while (!pending.empty()) {
        const std::string widget = pending.back();
        pending.pop_back();
        if (textOf({"winfo", "toplevel", tk::text(widget)}) == widget &&
            intOf({"winfo", "ismapped", tk::text(widget)}) != 0) {
            found.push_back(widget);
        }
        const tk::Obj list = call({"winfo", "children", tk::text(widget)});
        tk::Size count = 0;
        Tcl_Obj** paths = nullptr;
        Tcl_ListObjGetElements(nullptr, list.get(), &count, &paths);
        // Pushed last to first, so that the stack hands them back in Tk's own order.
        for (tk::Size i = count; i > 0; --i) {
            pending.push_back(tk::text(paths[i - 1]));
        }
    }
    return found;
}

std::string nameOf(const Node& node);
const Node* labelOf(const Node& entry);

// Compares the old children with the new ones and tells the differences. Removals carry the index
// in the old list and additions the index in the new one. A child found in both lists is not
// mentioned, even if its index has changed.
void announceChildren(Node* node, const std::vector<Node*>& before) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        Node* child = before[i];
        if (std::find(node->children.begin(), node->children.end(), child) ==
            node->children.end()) {
            g_signal_emit_by_name(node->object, "children-changed::remove", static_cast<gint>(i),
                                  child->object);
        }
    }
    for (std::size_t i = 0; i < node->children.size(); ++i) {
        Node* child = node->children[i];
        if (std::find(before.begin(), before.end(), child) == before.end()) {
            g_signal_emit_by_name(node->object, "children-changed::add", static_cast<gint>(i),
                                  child->object);
            // The window's own signal follows the addition, so that a listener already knows the
            // object as a child of the application.
            if (child->kind == Kind::window) {
                g_signal_emit_by_name(child->object, "create");
            }
        }
    }
}

// Retires a node that syncTree has already taken out of the map. Its children are cleared because
// they may be freed in the same round and must not be reached through it.
void forget(Node* node) {
    node->defunct = true;
    node->children.clear();
    atk_object_notify_state_change(node->object, ATK_STATE_DEFUNCT, TRUE);
    if (node->kind == Kind::window) {
        g_signal_emit_by_name(node->object, "destroy");
    }
    // Comes last: if this was the last reference, finalize runs at once and deletes the node.
    g_object_unref(node->object);
}

// Rebuilds the tree from Tk and announces what differs from the last one: snapshot, rebuild, sort
// out the nodes that have gone, announce children, announce names, and last release the gone
// nodes. Releasing must wait, since the removal announcements still use their objects.
void syncTree() {
    // Taken first because adopt overwrites the child lists in place. A node made during this round
    // is not in it, so its own children are not announced one by one; the addition of the new node
    // to its parent stands for them.
    std::map<Node*, std::vector<Node*>> before;
    before[&bridge->application] = bridge->application.children;
    for (const auto& [key, node] : bridge->nodes) {
        before[node] = node->children;
    }
    std::vector<std::string> seen;
    std::vector<Node*> windows;
    // Once the last main window has gone no widget can be asked about. The window list then stays
    // empty, no key is seen, and the nodes are all retired below.
    if (Tk_GetNumMainWindows() > 0) {
        for (const std::string& widget : toplevels()) {
            const std::string key = widget + " " + textOf({"winfo", "id", tk::text(widget)});
            Node* node = ensure(key, Kind::window, widget, 0, seen);
            node->parent = &bridge->application;
            adopt(node, childrenOf(widget, Kind::window, seen));
            windows.push_back(node);
        }
    }
    bridge->application.children = std::move(windows);
    // Gone ones first, so that no announcement below names them.
    std::vector<Node*> gone;
    for (auto at = bridge->nodes.begin(); at != bridge->nodes.end();) {
        if (std::find(seen.begin(), seen.end(), at->first) == seen.end()) {
            gone.push_back(at->second);
            at = bridge->nodes.erase(at);
        } else {
            ++at;
        }
    }
    for (auto& [node, children] : before) {
        // A gone node says nothing about its children; its removal from a surviving parent covers
        // them.
        if (std::find(gone.begin(), gone.end(), node) == gone.end()) {
            announceChildren(node, children);
        }
    }
    for (const auto& [key, node] : bridge->nodes) {
        // A name that cannot be read counts as empty, so that one failing widget does not end the
        // round for the others.
        const std::string name = guarded(std::string(), [&] { return nameOf(*node); });
        if (name != node->name) {
            node->name = name;
            g_object_notify(G_OBJECT(node->object), "accessible-name");
        }
    }
    for (Node* node : gone) {
        forget(node);
    }
}

Node* nodeOfPath(const std::string& widget) {
    for (const auto& [key, node] : bridge->nodes) {
        // List items carry their canvas's path; without this test the search could return an item
        // in place of the list.
        if (node->path == widget && node->kind != Kind::listItem) {
            return node;
        }
    }
    return nullptr;
}

// The search begins with the node itself, so a window is its own window; null if no window lies
// above.
Node* windowOf(Node* node) {
    while (node != nullptr && node->kind != Kind::window) {
        node = node->parent;
    }
    return node;
}

// Compares Tk's focus with the flags in the nodes and announces the differences. What loses the
// state is told first and what gains it afterwards, so that listeners do not see two windows
// active or two widgets focused at once.
void syncFocus() {
    const std::string widget = Tk_GetNumMainWindows() > 0 ? textOf({"focus"}) : std::string();
    // An empty answer means that the focus is not in this application; both pointers stay null and
    // the first loop then switches everything off.
    Node* focused = widget.empty() ? nullptr : nodeOfPath(widget);
    Node* active = focused != nullptr ? windowOf(focused) : nullptr;
    // The focus may be on a widget that has no node. Its window is active all the same, so it is
    // looked up through Tk.
    if (active == nullptr && !widget.empty()) {
        active = nodeOfPath(textOf({"winfo", "toplevel", tk::text(widget)}));
    }
    for (const auto& [key, node] : bridge->nodes) {
        if (node->kind == Kind::window && node->active && node != active) {
            node->active = false;
            atk_object_notify_state_change(node->object, ATK_STATE_ACTIVE, FALSE);
            g_signal_emit_by_name(node->object, "deactivate");
        }
        if (node->focused && node != focused) {
            node->focused = false;
            atk_object_notify_state_change(node->object, ATK_STATE_FOCUSED, FALSE);
        }
    }
    if (active != nullptr && !active->active) {
        active->active = true;
        atk_object_notify_state_change(active->object, ATK_STATE_ACTIVE, TRUE);
        g_signal_emit_by_name(active->object, "activate");
    }
    if (focused != nullptr && !focused->focused) {
        focused->focused = true;
        atk_object_notify_state_change(focused->object, ATK_STATE_FOCUSED, TRUE);
    }
}

struct Selection {
    int start = 0;
    int end = 0;
};

// No selection is reported as 0 to 0, which is also what a new node starts with, so an entry
// without a selection causes no signal.
Selection selectionOf(const Node& node, const Content& content) {
    if (intOf({path(node), "selection", "present"}) == 0) {
        return {};
    }
    return {charAt(content, intOf({path(node), "index", "sel.first"})),
            charAt(content, intOf({path(node), "index", "sel.last"}))};
}

// An entry's change as the removal and the insertion of the characters between the common
// beginning and end of its old and new text.
void syncText(Node* node) {
    const Content content = contentOf(*node);
    const std::u32string& now = content.chars;
    const std::u32string& was = node->text;
    if (now != was) {
        std::size_t head = 0;
        while (head < now.size() && head < was.size() && now[head] == was[head]) {
            ++head;
        }
        std::size_t tail = 0;
        // Limiting the tail to what the head left over keeps the two from overlapping. From "aa"
        // to "aaa" the head is 2 and nothing is left of the old text, so the tail is 0 and one "a"
        // is inserted at 2. Unlimited, the tail would count the same letters again and the lengths
        // below would wrap around.
        while (tail < now.size() - head && tail < was.size() - head &&
               now[now.size() - 1 - tail] == was[was.size() - 1 - tail]) {
            ++tail;
        }
        // From "cat" to "cart" the head is 2 and the tail 1: nothing is removed and "r" is
        // inserted at offset 2. Both pieces are copied out before node->text is assigned, because
        // `was` refers to that very string.
        const std::u32string removed = was.substr(head, was.size() - head - tail);
        const std::u32string inserted = now.substr(head, now.size() - head - tail);
        node->text = now;
        // The removal goes before the insertion. Both start at `head`, so a listener that applies
        // them in this order to the old text arrives at the new one.
        if (!removed.empty()) {
            gchar* text = utf8Of(removed);
            g_signal_emit_by_name(node->object, "text-remove", static_cast<gint>(head),
                                  static_cast<gint>(removed.size()), text);
            g_free(text);
        }
        if (!inserted.empty()) {
            gchar* text = utf8Of(inserted);
            g_signal_emit_by_name(node->object, "text-insert", static_cast<gint>(head),
                                  static_cast<gint>(inserted.size()), text);
            g_free(text);
        }
    }
    // The caret and the selection follow the text, so that their offsets refer to text the
    // listener has already been told of.
    const int caret = charAt(content, intOf({path(*node), "index", "insert"}));
    if (caret != node->caret) {
        node->caret = caret;
        g_signal_emit_by_name(node->object, "text-caret-moved", static_cast<gint>(caret));
    }
    const Selection selection = selectionOf(*node, content);
    if (selection.start != node->selectionStart || selection.end != node->selectionEnd) {
        node->selectionStart = selection.start;
        node->selectionEnd = selection.end;
        g_signal_emit_by_name(node->object, "text-selection-changed");
    }
}

// A list item chosen or let go; the chosen one is the list's active one, which a screen reader
// speaks while the list has the focus.
void syncSelection(Node* item) {
    const bool now = selected(*item);
    if (now == item->selected) {
        return;
    }
    // Noted before the signals go out; the early return above then keeps the same state from being
    // told twice.
    item->selected = now;
    atk_object_notify_state_change(item->object, ATK_STATE_SELECTED, now);
    if (now && item->parent != nullptr) {
        g_signal_emit_by_name(item->parent->object, "active-descendant-changed", item->object);
    }
}

void sync() {
    // Cleared before the work, so that a change reported while it runs queues another round
    // instead of being lost.
    bridge->syncQueued = false;
    try {
        syncTree();
        syncFocus();
        for (const auto& [key, node] : bridge->nodes) {
            if (node->kind == Kind::entry) {
                // Guarded one by one: a widget that fails to answer is passed over and the
                // remaining nodes are still looked at.
                guarded(0, [&] {
                    syncText(node);
                    return 0;
                });
            } else if (node->kind == Kind::listItem) {
                guarded(0, [&] {
                    syncSelection(node);
                    return 0;
                });
            }
        }
    } catch (const std::exception&) {
        // A widget went while it was read: the next event brings the next look.
    }
}

extern "C" void syncAtIdle(ClientData) {
    sync();
}

// Asks for a sync at the next idle time. Waiting for idle lets Tk finish the changes an event
// started, and lets the callbacks that call this return to the bus before anything is announced.
void queueSync() {
    if (!bridge->syncQueued) {
        bridge->syncQueued = true;
        Tcl_DoWhenIdle(syncAtIdle, nullptr);
    }
}

// --- ATK objects

std::string nameOf(const Node& node) {
    switch (node.kind) {
        case Kind::application:
            return bridge->name;
        case Kind::window:
            return textOf({"wm", "title", path(node)});
        case Kind::label:
        case Kind::button:
        case Kind::checkButton:
        case Kind::menuButton:
        case Kind::listItem:
            return wtf8::fromUtf32(contentOf(node).chars, U'\uFFFD');
        case Kind::entry: {
            // Named by its label, as the relation says.
            const Node* label = labelOf(node);
            return label != nullptr ? nameOf(*label) : std::string();
        }
        // Panels, icons and lists have no name to give.
        default:
            return {};
    }
}

AtkRole roleOf(Kind kind) {
    switch (kind) {
        case Kind::application:
            return ATK_ROLE_APPLICATION;
        case Kind::window:
            return ATK_ROLE_FRAME;
        case Kind::panel:
            return ATK_ROLE_FILLER;
        case Kind::label:
            return ATK_ROLE_LABEL;
        case Kind::icon:
            return ATK_ROLE_ICON;
        case Kind::entry:
            return ATK_ROLE_ENTRY;
        case Kind::button:
            return ATK_ROLE_PUSH_BUTTON;
        case Kind::checkButton:
            return ATK_ROLE_CHECK_BOX;
        case Kind::menuButton:
            return ATK_ROLE_COMBO_BOX;
        case Kind::list:
            return ATK_ROLE_LIST;
        case Kind::listItem:
            return ATK_ROLE_LIST_ITEM;
    }
    // Reached only by a value outside the enumeration, as the switch covers each kind.
    return ATK_ROLE_UNKNOWN;
}

// Themed widgets hold a set of states that `instate` tests, while classic ones hold a single word
// in -state. The widget has to be of a class that knows one of the two, which is why refStateSet
// leaves out windows, panels, lists and list items.
bool hasState(const Node& node, const char* state) {
    if (themed(node)) {
        return intOf({path(node), "instate", state}) != 0;
    }
    return textOf({path(node), "cget", "-state"}) == state;
}

// A classic check button does not answer for its state directly, so the value of its variable is
// compared, as text, with the value it stores when switched on.
bool checked(const Node& node) {
    if (themed(node)) {
        return intOf({path(node), "instate", "selected"}) != 0;
    }
    const tk::Obj variable = call({path(node), "cget", "-variable"});
    const tk::Obj on = call({path(node), "cget", "-onvalue"});
    const tk::Obj value = call({"set", variable});
    return tk::text(value) == tk::text(on);
}

// The label that stands just before an entry among its parent's children labels it.
Node* neighbour(const Node& node, int step, Kind kind) {
    if (node.parent == nullptr) {
        return nullptr;
    }
    const auto& siblings = node.parent->children;
    const auto at = std::find(siblings.begin(), siblings.end(), &node);
    const auto index = (at - siblings.begin()) + step;
    // Covers a node that is not in its parent's list as well as both ends of it; the index is used
    // only after this test.
    if (at == siblings.end() || index < 0 || index >= static_cast<long>(siblings.size())) {
        return nullptr;
    }
    return siblings[index]->kind == kind ? siblings[index] : nullptr;
}

const Node* labelOf(const Node& entry) {
    return neighbour(entry, -1, Kind::label);
}

// The AtkObject must stay the first member: GObject and nodeOf treat a pointer to one as a pointer
// to the other.
struct VxObject {
    AtkObject parent;
    Node* node;
};
struct VxObjectClass {
    AtkObjectClass parent;
};

// Works for the subtypes too, since each of them begins with its parent's structure. The result is
// null until makeObject has set it.
Node* nodeOf(AtkObject* object) {
    return reinterpret_cast<VxObject*>(object)->node;
}

const gchar* getName(AtkObject* object) {
    Node* node = nodeOf(object);
    if (node->kind == Kind::application) {
        return bridge->name.c_str();
    }
    // The widget can no longer be asked, so the last known name stands.
    if (node->defunct) {
        return node->name.c_str();
    }
    // The old name is also the fallback, so a failed read changes nothing. The pointer returned
    // belongs to the node and holds until its name is next assigned, which is why the text is
    // stored there first.
    node->name = guarded(node->name, [&] { return nameOf(*node); });
    return node->name.c_str();
}

// Children are counted and handed out as the last sync left them, without asking Tk, so that
// count, index and child agree with what was announced.
gint getChildCount(AtkObject* object) {
    return static_cast<gint>(nodeOf(object)->children.size());
}

AtkObject* refChild(AtkObject* object, gint index) {
    const Node* node = nodeOf(object);
    if (index < 0 || index >= static_cast<gint>(node->children.size())) {
        return nullptr;
    }
    // The caller receives a reference of its own, as the interface requires; getParent below lends
    // its object without one.
    return ATK_OBJECT(g_object_ref(node->children[index]->object));
}

AtkObject* getParent(AtkObject* object) {
    const Node* node = nodeOf(object);
    return node->parent != nullptr ? node->parent->object : nullptr;
}

gint getIndexInParent(AtkObject* object) {
    const Node* node = nodeOf(object);
    if (node->parent == nullptr) {
        return -1;
    }
    const auto& siblings = node->parent->children;
    const auto at = std::find(siblings.begin(), siblings.end(), node);
    return at == siblings.end() ? -1 : static_cast<gint>(at - siblings.begin());
}

// Builds the set afresh at each request. Focus and activity come from the flags that syncFocus
// keeps; the other changeable states are read from the widget.
AtkStateSet* refStateSet(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    const Node* node = nodeOf(object);
    if (node->defunct) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    if (node->kind == Kind::application) {
        return set;
    }
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
    // The kinds named here have no state to ask for and count as enabled. A failed read gives
    // false as well, so a widget that does not answer also counts as enabled.
    const bool disabled = guarded(false, [&] {
        return node->kind != Kind::window && node->kind != Kind::listItem &&
               node->kind != Kind::panel && node->kind != Kind::list && hasState(*node, "disabled");
    });
    if (!disabled) {
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    }
    switch (node->kind) {
        case Kind::listItem:
            atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
            if (guarded(false, [&] { return selected(*node); })) {
                atk_state_set_add_state(set, ATK_STATE_SELECTED);
            }
            break;
        case Kind::window:
            if (node->active) {
                atk_state_set_add_state(set, ATK_STATE_ACTIVE);
            }
            // Toplevels other than the main window are presented as modal; makeObject gives the
            // same ones the dialog role.
            if (node->path != ".") {
                atk_state_set_add_state(set, ATK_STATE_MODAL);
            }
            break;
        case Kind::entry:
            // Here a failed read counts as read-only, so that an entry is called editable only on
            // a clear answer.
            if (!guarded(true, [&] { return hasState(*node, "readonly"); })) {
                atk_state_set_add_state(set, ATK_STATE_EDITABLE);
            }
            atk_state_set_add_state(set, ATK_STATE_SINGLE_LINE);
            atk_state_set_add_state(set, ATK_STATE_SELECTABLE_TEXT);
            [[fallthrough]];
        case Kind::button:
        case Kind::checkButton:
        case Kind::menuButton:
        case Kind::list:
            atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
            if (node->focused) {
                atk_state_set_add_state(set, ATK_STATE_FOCUSED);
            }
            if (node->kind == Kind::checkButton && guarded(false, [&] { return checked(*node); })) {
                atk_state_set_add_state(set, ATK_STATE_CHECKED);
            }
            break;
        default:
            break;
    }
    return set;
}

AtkRelationSet* refRelationSet(AtkObject* object) {
    AtkRelationSet* set = atk_relation_set_new();
    const Node* node = nodeOf(object);
    const auto relate = [&](Node* other, AtkRelationType type) {
        if (other != nullptr) {
            AtkObject* targets[] = {other->object};
            AtkRelation* relation = atk_relation_new(targets, 1, type);
            atk_relation_set_add(set, relation);
            // The set has taken its own reference, so the one from atk_relation_new is given up
            // here.
            g_object_unref(relation);
        }
    };
    if (node->kind == Kind::entry) {
        relate(const_cast<Node*>(labelOf(*node)), ATK_RELATION_LABELLED_BY);
    } else if (node->kind == Kind::label) {
        relate(neighbour(*node, 1, Kind::entry), ATK_RELATION_LABEL_FOR);
    }
    return set;
}

void finalize(GObject* object);

// --- Component

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

Box boxOf(const Node& node) {
    if (node.kind == Kind::listItem) {
        const tk::Obj box = call({path(node), "bbox", tk::integer(node.item)});
        tk::Size count = 0;
        Tcl_Obj** values = nullptr;
        Tcl_ListObjGetElements(nullptr, box.get(), &count, &values);
        int corners[4] = {};
        // An item without a box gives an empty list; the corners then stay 0 and so do width and
        // height.
        for (tk::Size i = 0; i < count && i < 4; ++i) {
            Tcl_GetIntFromObj(nullptr, values[i], &corners[i]);
        }
        const int x = intOf({"winfo", "rootx", path(node)}) - intOf({path(node), "canvasx", "0"});
        const int y = intOf({"winfo", "rooty", path(node)}) - intOf({path(node), "canvasy", "0"});
        // A canvas bbox is two corners, so the size is their difference: 10 4 70 20 makes a box 60
        // wide and 16 high.
        return {x + corners[0], y + corners[1], corners[2] - corners[0], corners[3] - corners[1]};
    }
    return {intOf({"winfo", "rootx", path(node)}), intOf({"winfo", "rooty", path(node)}),
            intOf({"winfo", "width", path(node)}), intOf({"winfo", "height", path(node)})};
}

// Where a box on the screen lies in the given coordinates.
Box in(const Node& node, Box box, AtkCoordType coords) {
    // Boxes arrive in screen coordinates, and for window coordinates the toplevel's origin is
    // taken off: with the window at x 300, a box at 400 lies at 100. A node without a window above
    // it keeps its screen position.
    if (coords == ATK_XY_WINDOW) {
        const Node* window = windowOf(const_cast<Node*>(&node));
        if (window != nullptr) {
            box.x -= intOf({"winfo", "rootx", path(*window)});
            box.y -= intOf({"winfo", "rooty", path(*window)});
        }
    }
    return box;
}

void getExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                AtkCoordType coords) {
    const Node* node = nodeOf(ATK_OBJECT(component));
    // The box is worked out before the outputs are written, so a defunct node or a failed read
    // yields four zeros and not a half-filled answer.
    const Box box =
        guarded(Box{}, [&] { return node->defunct ? Box{} : in(*node, boxOf(*node), coords); });
    *x = box.x;
    *y = box.y;
    *width = box.width;
    *height = box.height;
}

gboolean grabFocus(AtkComponent* component) {
    const Node* node = nodeOf(ATK_OBJECT(component));
    return guarded(FALSE, [&]() -> gboolean {
        // A list item cannot take the focus: its path is the canvas's, and the call would focus
        // the whole list.
        if (node->defunct || node->kind == Kind::listItem) {
            return FALSE;
        }
        call({"focus", path(*node)});
        // The change is not announced here; syncFocus finds it at idle and tells it like one made
        // with the mouse or keyboard.
        queueSync();
        return TRUE;
    });
}

void initComponent(AtkComponentIface* iface) {
    iface->get_extents = getExtents;
    iface->grab_focus = grabFocus;
}

// --- Action: a click, run at idle so that the dialog it may open never runs its loop inside
// the bus's call, and through the widget's own invoke, which is what a click runs.

struct Deferred {
    std::string path;
};

// Owns the Deferred from the first line on, so it is freed on the early return as well.
extern "C" void invokeAtIdle(ClientData data) {
    const std::unique_ptr<Deferred> deferred(static_cast<Deferred*>(data));
    if (bridge == nullptr || Tk_GetNumMainWindows() == 0) {
        return;
    }
    Tcl_Interp* interp = bridge->interp->get();
    // An idle callback of Tcl's: no exception may cross into it.
    guarded(0, [&] {
        const tk::Obj widget = tk::text(deferred->path);
        // Whether the widget is there still, and enabled, is invoke's own question.
        if (textOf({"winfo", "exists", widget}) != "1") {
            return 0;
        }
        const tk::Obj invoke = tk::word("invoke");
        // Tcl_EvalObjv needs its words to stay referenced while the command runs; `widget` and
        // `invoke` hold them until the end of the scope.
        Tcl_Obj* words[] = {widget.get(), invoke.get()};
        // The command may delete the interpreter, for example by closing the application.
        // Preserving it keeps the memory in being until the error, if there is one, has been
        // handed on.
        Tcl_Preserve(interp);
        if (Tcl_EvalObjv(interp, 2, words, TCL_EVAL_GLOBAL) != TCL_OK) {
            // A failing command is reported as a background error, the usual way for a callback
            // with no caller to answer to.
            Tcl_BackgroundException(interp, TCL_ERROR);
        }
        Tcl_Release(interp);
        return 0;
    });
    if (bridge != nullptr) {
        queueSync();
    }
}

gboolean doAction(AtkAction* action, gint index) {
    const Node* node = nodeOf(ATK_OBJECT(action));
    if (index != 0 || node->defunct) {
        return FALSE;
    }
    return guarded(FALSE, [&] {
        // TRUE tells the caller that the click is queued, not that it has run or succeeded.
        Tcl_DoWhenIdle(invokeAtIdle, new Deferred{node->path});
        return TRUE;
    });
}

gint getActionCount(AtkAction*) {
    return 1;
}

const gchar* getActionName(AtkAction*, gint index) {
    return index == 0 ? "click" : nullptr;
}

void initAction(AtkActionIface* iface) {
    iface->do_action = doAction;
    iface->get_n_actions = getActionCount;
    iface->get_name = getActionName;
}

// --- Text

gchar* getText(AtkText* text, gint start, gint end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    return guarded(static_cast<gchar*>(nullptr), [&] {
        const Content content = contentOf(*node);
        const int count = static_cast<int>(content.chars.size());
        // A negative end stands for the end of the text: of "Setup", start 1 and end -1 give
        // "etup". The start is then held between 0 and the end, so the length cannot turn
        // negative.
        if (end < 0 || end > count) {
            end = count;
        }
        start = std::clamp(start, 0, end);
        return utf8Of(std::u32string_view(content.chars).substr(start, end - start));
    });
}

gint getCharacterCount(AtkText* text) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    return guarded(0, [&] { return static_cast<gint>(contentOf(*node).chars.size()); });
}

gunichar getCharacterAtOffset(AtkText* text, gint offset) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    return guarded(gunichar(0), [&] {
        const Content content = contentOf(*node);
        if (offset < 0 || offset >= static_cast<gint>(content.chars.size())) {
            return gunichar(0);
        }
        const char32_t code = content.chars[offset];
        // Gives a lone surrogate as U+FFFD, the same character that utf8Of puts into the text, so
        // both ways of reading agree.
        return gunichar(wtf8::isHigh(code) || wtf8::isLow(code) ? U'\uFFFD' : code);
    });
}

gint getCaretOffset(AtkText* text) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    // Labels and list items share this interface but have no insertion cursor or selection of
    // their own; the caret and selection functions therefore test for an entry.
    if (node->kind != Kind::entry) {
        return 0;
    }
    return guarded(0, [&] {
        return charAt(contentOf(*node), intOf({path(*node), "index", "insert"}));
    });
}

gboolean setCaretOffset(AtkText* text, gint offset) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    if (node->kind != Kind::entry) {
        return FALSE;
    }
    return guarded(FALSE, [&]() -> gboolean {
        // The offset counts characters and Tk's index may count units, hence the translation,
        // which also brings the offset into range.
        call({path(*node), "icursor", tk::integer(unitAt(contentOf(*node), offset))});
        queueSync();
        return TRUE;
    });
}

gint getSelectionCount(AtkText* text) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    if (node->kind != Kind::entry) {
        return 0;
    }
    return guarded(0, [&] { return intOf({path(*node), "selection", "present"}) != 0 ? 1 : 0; });
}

gchar* getSelection(AtkText* text, gint index, gint* start, gint* end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    *start = 0;
    *end = 0;
    // A Tk entry has at most one selection, so index 0 is the only one there can be. The outputs
    // have been set to 0 before this, so they are defined on each path.
    if (node->kind != Kind::entry || index != 0) {
        return nullptr;
    }
    return guarded(static_cast<gchar*>(nullptr), [&]() -> gchar* {
        const Content content = contentOf(*node);
        const Selection selection = selectionOf(*node, content);
        if (selection.end <= selection.start) {
            return nullptr;
        }
        *start = selection.start;
        *end = selection.end;
        return utf8Of(std::u32string_view(content.chars)
                          .substr(selection.start, selection.end - selection.start));
    });
}

gboolean setSelection(AtkText* text, gint index, gint start, gint end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    if (node->kind != Kind::entry || index != 0) {
        return FALSE;
    }
    return guarded(FALSE, [&]() -> gboolean {
        const Content content = contentOf(*node);
        // Tk clears the selection when the end does not lie behind the start, so an empty range
        // removes it.
        call({path(*node), "selection", "range", tk::integer(unitAt(content, start)),
              tk::integer(unitAt(content, end))});
        queueSync();
        return TRUE;
    });
}

gboolean addSelection(AtkText* text, gint start, gint end) {
    // With one selection at most, adding one means replacing the one there is.
    return setSelection(text, 0, start, end);
}

gboolean removeSelection(AtkText* text, gint index) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    if (node->kind != Kind::entry || index != 0) {
        return FALSE;
    }
    return guarded(FALSE, [&]() -> gboolean {
        call({path(*node), "selection", "clear"});
        queueSync();
        return TRUE;
    });
}

// Puts a new entry at the front and returns the new head, which the caller must keep in place of
// the old one. The entry and its strings are allocated by GLib because whoever receives the set
// frees them through it.
AtkAttributeSet* addAttribute(AtkAttributeSet* set, const char* name, const std::string& value) {
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(value.c_str());
    return g_slist_prepend(set, attribute);
}

// ATK's colours: each of red, green and blue from 0 to 65535.
std::string colourOf(const Node& node, const char* option) {
    // The widget's own colour, whether a name or a hex value, goes through `winfo rgb`, and the
    // three numbers are joined by commas: #0000ff gives "0,0,65535" where the display can show it
    // exactly.
    const tk::Obj colour = call({path(node), "cget", option});
    return textOf({"join", call({"winfo", "rgb", path(node), colour}), ","});
}

// One run over the whole text, in the widget's font and colours.
AtkAttributeSet* attributesOf(const Node& node) {
    AtkAttributeSet* set = nullptr;
    const tk::Obj font = node.kind == Kind::listItem
                             ? call({path(node), "itemcget", tk::integer(node.item), "-font"})
                             : call({path(node), "cget", "-font"});
    set = addAttribute(set, "family-name", textOf({"font", "actual", font, "-family"}));
    // Tk writes a size given in pixels as a negative number; the sign is dropped, so -12 is
    // reported as 12.
    set = addAttribute(set, "size",
                       std::to_string(std::abs(intOf({"font", "actual", font, "-size"}))));
    // Tk knows two weights, normal and bold, which become 400 and 700.
    set = addAttribute(set, "weight",
                       textOf({"font", "actual", font, "-weight"}) == "bold" ? "700" : "400");
    set = addAttribute(
        set, "style", textOf({"font", "actual", font, "-slant"}) == "italic" ? "italic" : "normal");
    // List items have no such widget options, and for themed widgets the colours are left out, so
    // neither is asked.
    if (node.kind != Kind::listItem && !themed(node)) {
        set = addAttribute(set, "fg-color", colourOf(node, "-foreground"));
        set = addAttribute(set, "bg-color", colourOf(node, "-background"));
    }
    set = addAttribute(set, "editable", node.kind == Kind::entry ? "true" : "false");
    return set;
}

AtkAttributeSet* getRunAttributes(AtkText* text, gint offset, gint* start, gint* end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    *start = 0;
    *end = 0;
    return guarded(static_cast<AtkAttributeSet*>(nullptr), [&] {
        const int count = static_cast<int>(contentOf(*node).chars.size());
        // An offset equal to the length is accepted, as a caret can stand there. The run reported
        // is the whole text whatever the offset.
        if (offset < 0 || offset > count) {
            return static_cast<AtkAttributeSet*>(nullptr);
        }
        *end = count;
        return attributesOf(*node);
    });
}

AtkAttributeSet* getDefaultAttributes(AtkText* text) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    return guarded(static_cast<AtkAttributeSet*>(nullptr), [&] { return attributesOf(*node); });
}

bool isSpace(char32_t code) {
    // Besides the blank and the tab, the no-break space and the full-width ideographic space end a
    // word.
    return code == U' ' || code == U'\t' || code == U'\u00A0' || code == U'\u3000';
}

// The character, the word (a run of non-spaces) or the whole single line at the offset.
gchar* stringAt(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start,
                gint* end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    *start = 0;
    *end = 0;
    return guarded(static_cast<gchar*>(nullptr), [&]() -> gchar* {
        const Content content = contentOf(*node);
        const std::u32string& chars = content.chars;
        const int count = static_cast<int>(chars.size());
        // Bringing the offset into range first keeps the scans below inside the text. At the end
        // of the text a request for a character gives an empty string.
        offset = std::clamp(offset, 0, count);
        int from = 0;
        int to = count;
        if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
            from = offset;
            to = std::min(offset + 1, count);
        } else if (granularity == ATK_TEXT_GRANULARITY_WORD) {
            // Spreads from the offset in both directions up to a space. In "Default Folder",
            // offset 9 gives 8 to 14, "Folder"; offset 7, the space itself, gives 0 to 7,
            // "Default", because the scan backwards starts at the letter before it. Between two
            // spaces the result is empty.
            from = offset;
            while (from > 0 && !isSpace(chars[from - 1])) {
                --from;
            }
            to = offset;
            while (to < count && !isSpace(chars[to])) {
                ++to;
            }
        }
        *start = from;
        *end = to;
        return utf8Of(std::u32string_view(chars).substr(from, to - from));
    });
}

gchar* getStringAtOffset(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start,
                         gint* end) {
    return stringAt(text, offset, granularity, start, end);
}

gchar* getTextAtOffset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                       gint* end) {
    // Maps the older boundary requests onto granularities. What is neither a character nor a word
    // boundary, sentences included, gets the whole line.
    AtkTextGranularity granularity = ATK_TEXT_GRANULARITY_LINE;
    if (boundary == ATK_TEXT_BOUNDARY_CHAR) {
        granularity = ATK_TEXT_GRANULARITY_CHAR;
    } else if (boundary == ATK_TEXT_BOUNDARY_WORD_START || boundary == ATK_TEXT_BOUNDARY_WORD_END) {
        granularity = ATK_TEXT_GRANULARITY_WORD;
    }
    return stringAt(text, offset, granularity, start, end);
}

void getCharacterExtents(AtkText* text, gint offset, gint* x, gint* y, gint* width, gint* height,
                         AtkCoordType coords) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    const Box box = guarded(Box{}, [&] {
        Box widget = boxOf(*node);
        // Single characters are measured in entries alone; for a label or a list item the box of
        // the whole widget or item stands in.
        if (node->kind == Kind::entry) {
            const tk::Obj bbox =
                call({path(*node), "bbox", tk::integer(unitAt(contentOf(*node), offset))});
            tk::Size count = 0;
            Tcl_Obj** values = nullptr;
            Tcl_ListObjGetElements(nullptr, bbox.get(), &count, &values);
            int parts[4] = {};
            for (tk::Size i = 0; i < count && i < 4; ++i) {
                Tcl_GetIntFromObj(nullptr, values[i], &parts[i]);
            }
            // An entry's bbox is position and size inside the widget, unlike a canvas's two
            // corners, so the position is added to the widget's and the size is taken over as it
            // is.
            widget = {widget.x + parts[0], widget.y + parts[1], parts[2], parts[3]};
        }
        return in(*node, widget, coords);
    });
    *x = box.x;
    *y = box.y;
    *width = box.width;
    *height = box.height;
}

gint getOffsetAtPoint(AtkText* text, gint x, gint y, AtkCoordType coords) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    if (node->kind != Kind::entry) {
        return -1;
    }
    return guarded(-1, [&] {
        const Box widget = in(*node, boxOf(*node), coords);
        // The point and the box are in the same coordinates here. Height is tested because Tk's
        // index looks only at x and would give a character for a point far above or below.
        if (y < widget.y || y >= widget.y + widget.height) {
            return -1;
        }
        // Tk's "@x" form counts from the widget's left edge: a point at 415 on an entry at 400
        // asks for "@15".
        const std::string at = "@" + std::to_string(x - widget.x);
        return charAt(contentOf(*node), intOf({path(*node), "index", tk::word(at)}));
    });
}

void initText(AtkTextIface* iface) {
    iface->get_text = getText;
    iface->get_character_count = getCharacterCount;
    iface->get_character_at_offset = getCharacterAtOffset;
    iface->get_caret_offset = getCaretOffset;
    iface->set_caret_offset = setCaretOffset;
    iface->get_n_selections = getSelectionCount;
    iface->get_selection = getSelection;
    iface->set_selection = setSelection;
    iface->add_selection = addSelection;
    iface->remove_selection = removeSelection;
    iface->get_run_attributes = getRunAttributes;
    iface->get_default_attributes = getDefaultAttributes;
    iface->get_string_at_offset = getStringAtOffset;
    iface->get_text_at_offset = getTextAtOffset;
    iface->get_character_extents = getCharacterExtents;
    iface->get_offset_at_point = getOffsetAtPoint;
}

// --- Editable text: the entry changed as typing would change it.

bool editable(const Node& node) {
    // `defunct` is tested first, so that a widget that has gone is not asked for its state. Tk
    // itself ignores changes to an entry in either state; testing here also keeps insertText from
    // advancing the position for text that was not inserted.
    return !node.defunct && !hasState(node, "disabled") && !hasState(node, "readonly");
}

void setTextContents(AtkEditableText* text, const gchar* value) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    guarded(0, [&] {
        if (editable(*node)) {
            // There is no single replace command, so the old text is deleted and the new put in at
            // 0. The sync waits for idle and so compares the text before with the text after,
            // without telling the empty stage between.
            call({path(*node), "delete", "0", "end"});
            call({path(*node), "insert", "0", tk::text(value)});
            queueSync();
        }
        return 0;
    });
}

void insertText(AtkEditableText* text, const gchar* value, gint length, gint* position) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    guarded(0, [&] {
        if (editable(*node)) {
            // `length` counts bytes, and a negative one means that the text runs to its
            // terminating zero.
            const std::string inserted =
                length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(length));
            const Content content = contentOf(*node);
            // `position` counts characters, not bytes. It is brought into range, and afterwards
            // moved past the insertion: from 2, a single two-byte letter moves it to 3.
            const int at = std::clamp(*position, 0, static_cast<int>(content.chars.size()));
            call({path(*node), "insert", tk::integer(unitAt(content, at)), tk::text(inserted)});
            *position = at + static_cast<int>(wtf8::toUtf32(inserted, u'\uFFFD').size());
            queueSync();
        }
        return 0;
    });
}

void deleteText(AtkEditableText* text, gint start, gint end) {
    const Node* node = nodeOf(ATK_OBJECT(text));
    guarded(0, [&] {
        if (editable(*node)) {
            const Content content = contentOf(*node);
            // A negative end reaches to the end of the text; other offsets out of range are held
            // to it by unitAt.
            if (end < 0) {
                end = static_cast<int>(content.chars.size());
            }
            call({path(*node), "delete", tk::integer(unitAt(content, start)),
                  tk::integer(unitAt(content, end))});
            queueSync();
        }
        return 0;
    });
}

void initEditableText(AtkEditableTextIface* iface) {
    iface->set_text_contents = setTextContents;
    iface->insert_text = insertText;
    iface->delete_text = deleteText;
}

// No function needs filling in: the interface is there for the signals syncTree and syncFocus emit
// on windows.
void initWindow(AtkWindowIface*) {}

// --- The types: one per set of interfaces.

G_DEFINE_TYPE_WITH_CODE(VxObject, vx_object, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, initComponent))

void vx_object_class_init(VxObjectClass* klass) {
    // These answers hold for each kind of object, as the subtypes inherit them. Kinds with no
    // interface beyond the component, such as panels and lists, are made directly from this class.
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->get_name = getName;
    object->get_n_children = getChildCount;
    object->ref_child = refChild;
    object->get_parent = getParent;
    object->get_index_in_parent = getIndexInParent;
    object->ref_state_set = refStateSet;
    object->ref_relation_set = refRelationSet;
    G_OBJECT_CLASS(klass)->finalize = finalize;
}
void vx_object_init(VxObject*) {}

// A subtype adds one interface and nothing else: no state, no class members of its own.
#define VX_SUBTYPE(Type, type_name, Parent, parent_type, interface_type, init_interface) \
    struct Type {                                                                        \
        Parent parent;                                                                   \
    };                                                                                   \
    struct Type##Class {                                                                 \
        Parent##Class parent;                                                            \
    };                                                                                   \
    G_DEFINE_TYPE_WITH_CODE(Type, type_name, parent_type,                                \
                            G_IMPLEMENT_INTERFACE(interface_type, init_interface))       \
    void type_name##_class_init(Type##Class*) {}                                         \
    void type_name##_init(Type*) {}

// VxEntry builds on VxText and so has both the text and the editable interface. The other three
// each add one interface to the plain object.
VX_SUBTYPE(VxWindow, vx_window, VxObject, vx_object_get_type(), ATK_TYPE_WINDOW, initWindow)
VX_SUBTYPE(VxButton, vx_button, VxObject, vx_object_get_type(), ATK_TYPE_ACTION, initAction)
VX_SUBTYPE(VxText, vx_text, VxObject, vx_object_get_type(), ATK_TYPE_TEXT, initText)
VX_SUBTYPE(VxEntry, vx_entry, VxText, vx_text_get_type(), ATK_TYPE_EDITABLE_TEXT, initEditableText)
#undef VX_SUBTYPE

void finalize(GObject* object) {
    // The node is read first because the parent's finalize, called last, ends the object it is
    // read from. The application's node is part of Bridge and must not be deleted.
    Node* node = nodeOf(ATK_OBJECT(object));
    if (node != &bridge->application) {
        delete node;
    }
    G_OBJECT_CLASS(vx_object_parent_class)->finalize(object);
}

// Has to agree with the interface functions: a kind given the text type must have a text that
// valueOf can read, and one given the action type must be a widget with an `invoke` command.
GType typeOf(Kind kind) {
    switch (kind) {
        case Kind::window:
            return vx_window_get_type();
        case Kind::button:
        case Kind::checkButton:
            return vx_button_get_type();
        case Kind::label:
        case Kind::listItem:
            return vx_text_get_type();
        case Kind::entry:
            return vx_entry_get_type();
        default:
            return vx_object_get_type();
    }
}

AtkObject* makeObject(Node* node) {
    auto* object = static_cast<VxObject*>(g_object_new(typeOf(node->kind), nullptr));
    // Both links are set before the role, so that a callback set off by the role's change already
    // finds its node.
    object->node = node;
    node->object = ATK_OBJECT(object);
    AtkRole role = roleOf(node->kind);
    // Tk's main window is the path "."; other toplevels are shown as dialogs, overriding roleOf.
    if (node->kind == Kind::window && node->path != ".") {
        role = ATK_ROLE_DIALOG;
    }
    atk_object_set_role(node->object, role);
    return node->object;
}

// --- What the bridge asks of the toolkit: the root, the listeners.

AtkObject* getRoot() {
    return bridge->application.object;
}

const gchar* getToolkitName() {
    return "Tk";
}

const gchar* getToolkitVersion() {
    return TK_PATCH_LEVEL;
}

// "Toolkit:Type:signal" for a signal of an ATK type or interface, "window:signal" for a window's.
guint addGlobalEventListener(GSignalEmissionHook listener, const gchar* eventType) {
    // For "window:activate" the signal is looked up on the window interface; for three parts the
    // middle one names the type and the first is not looked at. Other forms match nothing and give
    // 0.
    gchar** parts = g_strsplit(eventType, ":", 3);
    const guint count = g_strv_length(parts);
    guint signal = 0;
    if (count == 2 && std::strcmp(parts[0], "window") == 0) {
        signal = g_signal_lookup(parts[1], ATK_TYPE_WINDOW);
    } else if (count == 3) {
        // Finds a type only once it has been registered, which launch sees to beforehand for the
        // interfaces used here.
        const GType type = g_type_from_name(parts[1]);
        if (type != 0) {
            signal = g_signal_lookup(parts[2], type);
        }
    }
    g_strfreev(parts);
    if (signal == 0) {
        return 0;
    }
    // The hook gets its own copy of the event's name as data, since the caller's string may not
    // last; g_free releases it when the hook is removed.
    const gulong hook =
        g_signal_add_emission_hook(signal, 0, listener, g_strdup(eventType), g_free);
    const guint id = ++bridge->lastListener;
    bridge->hooks[id] = {signal, hook};
    return id;
}

void removeGlobalEventListener(guint id) {
    const auto found = bridge->hooks.find(id);
    if (found != bridge->hooks.end()) {
        g_signal_remove_emission_hook(found->second.signal, found->second.hook);
        bridge->hooks.erase(found);
    }
}

guint addKeyEventListener(AtkKeySnoopFunc listener, gpointer data) {
    const guint id = ++bridge->lastListener;
    bridge->keyListeners[id] = {listener, data};
    return id;
}

void removeKeyEventListener(guint id) {
    bridge->keyListeners.erase(id);
}

// Each key as it comes, with its name for a key that types nothing ("BackSpace", "Tab").
// What the listeners answer is not asked: a key does here what it always did.
void tellKey(const XKeyEvent& event) {
    if (bridge->keyListeners.empty()) {
        return;
    }
    // XLookupString wants an event it may write to, and the one given is const.
    XKeyEvent copy = event;
    char typed[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&copy, typed, sizeof typed - 1, &keysym, nullptr);
    std::string name;
    // "a" types a printable byte and is named "a". BackSpace types 0x08 and Delete 0x7f, so these
    // take the key symbol's name, as does a key that types nothing.
    if (length > 0 && static_cast<unsigned char>(typed[0]) >= 0x20 && typed[0] != 0x7f) {
        name.assign(typed, length);
    } else if (const char* symbol = XKeysymToString(keysym)) {
        name = symbol;
    }
    AtkKeyEventStruct key{};
    key.type = event.type == KeyPress ? ATK_KEY_EVENT_PRESS : ATK_KEY_EVENT_RELEASE;
    key.state = event.state;
    key.keyval = static_cast<guint>(keysym);
    key.length = static_cast<gint>(name.size());
    // Points into the local `name`, so a listener has to copy the string if it wants to keep it.
    key.string = name.data();
    key.keycode = static_cast<guint16>(event.keycode);
    key.timestamp = static_cast<guint32>(event.time);
    // A copy, because a listener may add or remove listeners while it is called, which would
    // disturb a loop over the map itself.
    const auto listeners = bridge->keyListeners;
    for (const auto& [id, listener] : listeners) {
        listener.first(&key, listener.second);
    }
}

extern "C" int watchEvent(ClientData, XEvent* event) {
    if (event->type == KeyPress || event->type == KeyRelease) {
        tellKey(event->xkey);
    }
    // Each X event may have changed something, whatever its type, so each one asks for a look;
    // queueSync merges the requests.
    queueSync();
    // Zero lets Tk go on and handle the event as usual.
    return 0;
}

// --- GLib's main context as an event source of Tcl's: its descriptors wake Tcl's wait, its
// next timeout bounds it, and what is ready is dispatched as a Tcl file event.

extern "C" void wakeOnly(ClientData, int) {}

// A hang-up counts as readable so that it wakes the wait. The masks serve only to wake; checkGlib
// polls for the exact events.
int tclMaskOf(gushort events) {
    int mask = 0;
    if ((events & (G_IO_IN | G_IO_HUP)) != 0) {
        mask |= TCL_READABLE;
    }
    if ((events & G_IO_OUT) != 0) {
        mask |= TCL_WRITABLE;
    }
    if ((events & (G_IO_PRI | G_IO_ERR)) != 0) {
        mask |= TCL_EXCEPTION;
    }
    return mask;
}

// Runs before Tcl waits. It asks GLib which descriptors it watches and for how long it may sleep,
// and passes both on to Tcl; checkGlib takes up the round after the wait.
extern "C" void setupGlib(ClientData, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0) {
        return;
    }
    Tcl_Time immediately{0, 0};
    // The last check's result still waits to be dispatched, and preparing again would overwrite
    // it. Tcl is told not to sleep, so that the queued event is served promptly.
    if (bridge->dispatchQueued) {
        Tcl_SetMaxBlockTime(&immediately);
        return;
    }
    GMainContext* context = g_main_context_default();
    const gboolean ready = g_main_context_prepare(context, &bridge->priority);
    gint timeout = -1;
    gint count = static_cast<gint>(bridge->fds.size());
    // The query returns how many descriptors there are, even if the array is too small. Starting
    // from none with 3 wanted, the first pass enlarges the array and the second fills it.
    while (true) {
        count = g_main_context_query(context, bridge->priority, &timeout, bridge->fds.data(),
                                     static_cast<gint>(bridge->fds.size()));
        if (count <= static_cast<gint>(bridge->fds.size())) {
            break;
        }
        bridge->fds.resize(count);
    }
    bridge->fds.resize(count);
    bridge->prepared = true;
    std::map<int, int> wanted;
    for (const GPollFD& fd : bridge->fds) {
        // GLib may list one descriptor several times, while Tcl keeps one handler for each, so the
        // masks are merged.
        wanted[fd.fd] |= tclMaskOf(fd.events);
    }
    // Descriptors GLib has dropped must lose their handlers, or Tcl would go on watching numbers
    // that may be closed or used again.
    for (const auto& [fd, mask] : bridge->handlers) {
        if (wanted.count(fd) == 0) {
            Tcl_DeleteFileHandler(fd);
        }
    }
    for (const auto& [fd, mask] : wanted) {
        const auto had = bridge->handlers.find(fd);
        if (had == bridge->handlers.end() || had->second != mask) {
            Tcl_CreateFileHandler(fd, mask, wakeOnly, nullptr);
        }
    }
    bridge->handlers = std::move(wanted);
    if (ready) {
        // GLib has something ready, so Tcl must not sleep.
        Tcl_SetMaxBlockTime(&immediately);
    } else if (timeout >= 0) {
        // GLib gives milliseconds and Tcl wants seconds and microseconds: 1500 becomes 1 and
        // 500000. A timeout of -1 means no limit, and none is set.
        Tcl_Time bound{timeout / 1000, (timeout % 1000) * 1000};
        Tcl_SetMaxBlockTime(&bound);
    }
}

extern "C" int dispatchGlib(Tcl_Event*, int flags) {
    // Zero leaves the event in the queue for a later call that does handle file events; 1 below
    // tells Tcl that it is done and may be freed.
    if ((flags & TCL_FILE_EVENTS) == 0) {
        return 0;
    }
    // Cleared before dispatching: a callback may run Tcl's event loop itself, and setupGlib has to
    // be able to prepare rounds there.
    bridge->dispatchQueued = false;
    g_main_context_dispatch(g_main_context_default());
    return 1;
}

// Runs after Tcl's wait. If GLib finds a source ready, the dispatch is queued as an event and not
// done here, so it takes its turn among Tcl's other events.
extern "C" void checkGlib(ClientData, int flags) {
    if ((flags & TCL_FILE_EVENTS) == 0 || !bridge->prepared) {
        return;
    }
    bridge->prepared = false;
    std::vector<pollfd> polled;
    for (const GPollFD& fd : bridge->fds) {
        polled.push_back({fd.fd, static_cast<short>(fd.events), 0});
    }
    if (!polled.empty()) {
        // Tcl's handlers do not pass on what happened, so the descriptors are polled once more,
        // with a timeout of 0, to get the exact result GLib's check expects.
        poll(polled.data(), polled.size(), 0);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
        bridge->fds[i].revents = static_cast<gushort>(polled[i].revents);
    }
    if (g_main_context_check(g_main_context_default(), bridge->priority, bridge->fds.data(),
                             static_cast<gint>(bridge->fds.size()))) {
        bridge->dispatchQueued = true;
        // Allocated with Tcl_Alloc because Tcl frees the event itself once dispatchGlib has
        // returned 1.
        auto* event = static_cast<Tcl_Event*>(static_cast<void*>(Tcl_Alloc(sizeof(Tcl_Event))));
        event->proc = dispatchGlib;
        Tcl_QueueEvent(event, TCL_QUEUE_TAIL);
    }
}

// --- Start

// The bridge reaches the accessibility bus through the session bus or the root window's
// AT_SPI_BUS property; with neither, it would try to start a session bus of its own.
bool busReachable(Display* display) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session != nullptr && *session != '\0') {
        return true;
    }
    const char* direct = std::getenv("AT_SPI_BUS_ADDRESS");
    if (direct != nullptr && *direct != '\0') {
        return true;
    }
    // True asks for the atom only if it exists already; if it does not, no client has set such a
    // property and the answer is no.
    const Atom property = XInternAtom(display, "AT_SPI_BUS", True);
    if (property == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False,
                           AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) {
        XFree(data);
    }
    return status == Success && type != None && items > 0;
}

void launch() {
    // These functions must be in place before atk_bridge_adaptor_init, which asks through them for
    // the root and registers its listeners.
    AtkUtilClass* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
    util->add_global_event_listener = addGlobalEventListener;
    util->remove_global_event_listener = removeGlobalEventListener;
    util->add_key_event_listener = addKeyEventListener;
    util->remove_key_event_listener = removeKeyEventListener;
    util->get_root = getRoot;
    util->get_toolkit_name = getToolkitName;
    util->get_toolkit_version = getToolkitVersion;
    // The interfaces' signals exist once their types do, for the bridge to find by name.
    for (GType type : {ATK_TYPE_TEXT, ATK_TYPE_EDITABLE_TEXT, ATK_TYPE_ACTION, ATK_TYPE_COMPONENT,
                       ATK_TYPE_WINDOW, ATK_TYPE_SELECTION}) {
        g_type_default_interface_ref(type);
    }
    // The application's node is not made by ensure, so it gets its object here, before sync needs
    // it as the parent of the windows.
    makeObject(&bridge->application);
    // Fills the tree first, so that the adaptor finds the windows already under the root.
    sync();
    // GLib requires the thread that prepares, checks and dispatches a context to own it, and
    // setupGlib and checkGlib do this from now on.
    g_main_context_acquire(g_main_context_default());
    Tcl_CreateEventSource(setupGlib, checkGlib, nullptr);
    // On failure no X events are watched, so no further syncs are queued from them and the window
    // carries on as before.
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
        return;
    }
    Tk_CreateGenericHandler(watchEvent, nullptr);
    // Catches up with what changed while the adaptor was starting, as events were not yet being
    // watched.
    sync();
}

extern "C" void launchAtIdle(ClientData) {
    // The window may have been closed between its first drawing and this idle time.
    if (Tk_GetNumMainWindows() == 0) {
        return;
    }
    try {
        launch();
    } catch (const std::exception&) {
        // The toolkit's windows have gone under it: nothing to tell.
    }
}

// The first picture drawn is the first map's: Tk draws at idle after the window's first
// exposure, and the bridge starts at the idle time after that.
extern "C" void afterFirstDrawing(ClientData) {
    // An idle callback added while others run waits for the next round, so the drawing queued for
    // this round is finished before the launch begins.
    Tcl_DoWhenIdle(launchAtIdle, nullptr);
}

extern "C" int awaitFirstMap(ClientData, XEvent* event) {
    if (event->type == Expose && !bridge->started) {
        bridge->started = true;
        // One Expose is enough; removing the handler spares later events the call.
        Tk_DeleteGenericHandler(awaitFirstMap, nullptr);
        Tcl_DoWhenIdle(afterFirstDrawing, nullptr);
    }
    return 0;
}

}  // namespace

void start(tk::Interp& interp, const std::string& applicationName) {
    // A second call changes nothing, and without a main window there is no display to ask about a
    // bus.
    if (bridge != nullptr || Tk_GetNumMainWindows() == 0) {
        return;
    }
    const char* disabled = std::getenv("NO_AT_BRIDGE");
    // The variable counts only when it is exactly "1"; another value leaves the bridge on.
    if (disabled != nullptr && std::strcmp(disabled, "1") == 0) {
        return;
    }
    if (!busReachable(Tk_Display(Tk_MainWindow(interp.get())))) {
        return;
    }
    // Allocated only after the tests have passed, so a refused start leaves the pointer null and
    // no handler installed.
    bridge = new Bridge;
    bridge->interp = &interp;
    bridge->name = applicationName;
    // Nothing more is done until the first Expose arrives; types, tree and bus connection are all
    // left to launch.
    Tk_CreateGenericHandler(awaitFirstMap, nullptr);
}

}  // namespace accessibility
