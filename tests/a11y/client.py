"""The real program read and driven through AT-SPI alone, as a screen reader reads it.

usage: client.py PROGRAM FIXTURES CASE  (on a private session bus, with DISPLAY set)
Each case starts the accessibility bus, then the program with a fresh HOME, and checks what the
bus tells. Every wait is for a condition with a deadline.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

PROGRAM, FIXTURES, CASE = sys.argv[1:4]
WAIT = float(os.environ.get("A11Y_WAIT", "30"))
TITLE = "Setup VORANiX"
LABEL = "Default Folder\uff1a"
BUTTONS = ["Execute", "Quit", "Reset", "Reference"]


class Failure(Exception):
    pass


def role_of(node):
    """The role by its constant ("push button" for ROLE_PUSH_BUTTON): the name the bus gives it
    changed between releases (AT-SPI 2.46 says "push button", later ones "button")."""
    return pyatspi.Role._enum_lookup[int(node.getRole())][len("ROLE_"):].lower().replace("_", " ")


def check(condition, what):
    if not condition:
        raise Failure(what)


def pump(seconds):
    """Delivers the bus's events for a while; one thread only, since libatspi is not safe across
    threads (a call from another would race the event dispatch for its reply)."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not context.iteration(False):
            time.sleep(0.01)


def wait_for(what, probe):
    """probe's first true answer, or a failure naming `what` once the deadline has passed."""
    deadline = time.monotonic() + WAIT
    last = None
    while time.monotonic() < deadline:
        try:
            answer = probe()
            if answer:
                return answer
        except Exception as error:  # an object may go between two looks
            last = error
        pump(0.05)
    raise Failure(f"waited {WAIT:.0f} s for {what}" + (f" (last: {last})" if last else ""))


def bus_launcher():
    """at-spi-bus-launcher lies in libexec on Debian 12 and 13, elsewhere in the package's dir."""
    for path in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"):
        if os.access(path, os.X_OK):
            return path
    found = shutil.which("at-spi-bus-launcher")
    check(found, "no at-spi-bus-launcher (package at-spi2-core)")
    return found


class Session:
    """The program on the bus, the events it sends, and its end."""

    def __init__(self, config, environment=None):
        self.events = []
        self.home = tempfile.mkdtemp(prefix="a11y-home.")
        self.config = os.path.join(self.home, "qorConfig.json")
        if config:
            shutil.copy(os.path.join(FIXTURES, config), self.config)
        env = dict(os.environ, HOME=self.home, LC_ALL="C.UTF-8", LANG="C.UTF-8",
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        for name, value in (environment or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name == TITLE:
                return app
        return None

    def window(self, title, role="frame"):
        def find():
            app = self.app()
            for window in app or []:
                if window.name == title and role_of(window) == role:
                    return window
            return None
        return wait_for(f"the {role} {title!r} on the bus", find)

    def gone(self, window):
        def defunct():
            try:
                return window.getState().contains(pyatspi.STATE_DEFUNCT)
            except Exception:
                return True
        return defunct()

    def record(self, event):
        data = event.any_data if isinstance(event.any_data, (str, int)) else None
        try:
            self.events.append((event.type, role_of(event.source), event.source.name,
                                event.detail1, data))
        except Exception:  # its program has ended
            pass

    def saw(self, what, kind, role, name, data=None):
        """Waits for an event of that type, its source's role and name (and data, if given)."""
        def match():
            return any(e[0] == kind and e[1] == role and e[2] == name and
                       (data is None or e[4] == data) for e in self.events)
        wait_for(f"{what}: {kind} from the {role} {name!r}" +
                 (f" with {data!r}" if data is not None else ""), match)

    def exits(self, status):
        try:
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")
        if code != status:
            raise Failure(f"exit status {code}, not {status}; stderr: "
                          f"{self.process.stderr.read()!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def child(parent, role, name):
    """The child of that role and name; a dialog's widgets may map after the dialog itself."""
    def find():
        return next((n for n in parent if role_of(n) == role and n.name == name), None)
    try:
        return wait_for(f"the {role} {name!r} in the {role_of(parent)} {parent.name!r}", find)
    except Failure as failure:
        raise Failure(f"{failure}: {[(role_of(n), n.name) for n in parent]}")


def states(node):
    return {pyatspi.stateToString(s) for s in node.getState().getStates()}


def text_of(node):
    return node.queryText().getText(0, -1)


def click(node):
    """The click action, which must come back at once: what it runs runs after the call."""
    action = node.queryAction()
    check(action.nActions >= 1 and action.getName(0) == "click",
          f"{node.name!r} has no click action")
    started = time.monotonic()
    action.doAction(0)
    took = time.monotonic() - started
    check(took < 2, f"the click on {node.name!r} took {took:.1f} s: it ran inside the call")


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "30", *names], check=True)


def typed(text):
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)


# --- The cases


def case_tree(s):
    """The main window as a screen reader reads it, its text and its events."""
    frame = s.window(TITLE)
    check(role_of(s.app()) == "application", "the application's role")
    # No window manager gives the window the focus here: the test does.
    subprocess.run(["xdotool", "search", "--name", f"^{TITLE}$", "windowfocus", "--sync"],
                   check=True, capture_output=True)
    wait_for("the frame active", lambda: "active" in states(frame))
    label = child(frame, "label", LABEL)
    entry = child(frame, "entry", LABEL)
    check(text_of(label) == LABEL, f"the label's text {text_of(label)!r}")
    # Each row: role, name, states it must have.
    table = [
        ("label", LABEL, set()),
        ("entry", LABEL, {"editable", "single line", "focusable", "enabled", "showing"}),
    ] + [("push button", name, {"focusable", "enabled", "showing"}) for name in BUTTONS]
    check([(role_of(n), n.name) for n in frame] == [(r, n) for r, n, _ in table],
          f"the frame's children: {[(role_of(n), n.name) for n in frame]}")
    for (role, name, wanted), node in zip(table, frame):
        check(wanted <= states(node), f"{role} {name!r}: states {states(node)}, not {wanted}")
        if role == "push button":
            action = node.queryAction()
            check(action.getName(0) == "click", f"{name!r}: action {action.getName(0)!r}")
        extents = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        check(extents.width > 0 and extents.height > 0 and extents.x >= 0,
              f"{name!r} has no place in the window: {extents}")
    relations = {r.getRelationType(): r.getTarget(0) for r in entry.getRelationSet()}
    check(relations.get(pyatspi.RELATION_LABELLED_BY) == label, "the entry is not labelled")
    relations = {r.getRelationType(): r.getTarget(0) for r in label.getRelationSet()}
    check(relations.get(pyatspi.RELATION_LABEL_FOR) == entry, "the label labels nothing")

    text = entry.queryText()
    check(text_of(entry) == "/srv/pantry/old", f"the entry reads {text_of(entry)!r}")
    attributes, start, end = text.getAttributeRun(0, False)
    check(end == len("/srv/pantry/old") and any(a.startswith("family-name:") for a in attributes),
          f"no attribute run over the text: {attributes} {start}-{end}")

    # Characters above U+FFFF count once, as AT-SPI counts them.
    value = "/a\U0001F600b\u00e9"
    entry.queryEditableText().setTextContents(value)
    s.saw("the text set", "object:text-changed:insert", "entry", LABEL, value[1:])
    check(text_of(entry) == value, f"set text reads {text_of(entry)!r}")
    check(text.characterCount == 5, f"{text.characterCount} characters, not 5")
    check(text.getText(2, 3) == "\U0001F600", f"character 2 is {text.getText(2, 3)!r}")
    check(text.getCharacterAtOffset(3) == ord("b"), "character 3 is not b")
    check(text.setCaretOffset(3) and text.caretOffset == 3, f"caret at {text.caretOffset}")
    s.saw("the caret set", "object:text-caret-moved", "entry", LABEL)
    check(text.setSelection(0, 2, 4), "no selection set")
    check(text.getNSelections() == 1 and tuple(text.getSelection(0)) == (2, 4),
          f"selection {text.getNSelections()} {tuple(text.getSelection(0))}")
    entry.queryEditableText().deleteText(0, 2)
    check(text_of(entry) == "\U0001F600b\u00e9", f"after the deletion {text_of(entry)!r}")
    entry.queryEditableText().insertText(1, "\U0001F601", len("\U0001F601".encode()))
    check(text_of(entry) == "\U0001F600\U0001F601b\u00e9", f"after insertion {text_of(entry)!r}")

    # The focus follows Tab and Shift-Tab as Tk moves it, typing is announced, and every key is
    # told with its name (a screen reader's key echo).
    names = []
    pyatspi.Registry.registerKeystrokeListener(
        lambda event: names.append(event.event_string) and False,
        kind=(pyatspi.KEY_PRESSED_EVENT,), mask=pyatspi.allModifiers(), synchronous=False)
    for key, name, role in [("Tab", LABEL, "entry"), ("Tab", "Execute", "push button"),
                            ("Tab", "Quit", "push button"), ("shift+Tab", "Execute", "push button"),
                            ("shift+Tab", LABEL, "entry")]:
        s.events.clear()
        keys(key)
        s.saw(f"{key} to {name}", "object:state-changed:focused", role, name)
        node = child(frame, role, name)
        wait_for(f"{name!r} focused", lambda: "focused" in states(node))
    keys("Home")
    s.saw("Home", "object:text-caret-moved", "entry", LABEL)
    keys("End")
    s.saw("End", "object:text-caret-moved", "entry", LABEL)
    typed("z")
    s.saw("typing", "object:text-changed:insert", "entry", LABEL, "z")
    keys("BackSpace")
    s.saw("BackSpace", "object:text-changed:delete", "entry", LABEL, "z")
    # Copied and pasted with Tk's own keys: the paste is announced as typing is.
    check(text.setSelection(0, 0, 2), "no selection set for the copy")
    keys("ctrl+c", "End", "ctrl+v")
    s.saw("the paste", "object:text-changed:insert", "entry", LABEL, "\U0001F600\U0001F601")
    pasted = "\U0001F600\U0001F601b\u00e9\U0001F600\U0001F601"
    check(text_of(entry) == pasted, f"pasted: {text_of(entry)!r}")
    wait_for("the keys' names", lambda: {"Tab", "Home", "End", "z", "BackSpace"} <= set(names))
    click(child(frame, "push button", "Reset"))
    s.saw("Reset", "object:text-changed:delete", "entry", LABEL, pasted)
    check(text_of(entry) == "", "Reset left text")


def case_lone_surrogates(s):
    """A stored folder with lone surrogates reads with U+FFFD for each, one character each."""
    entry = child(s.window(TITLE), "entry", LABEL)
    check(text_of(entry) == "\ufffd lone \ufffd", f"the entry reads {text_of(entry)!r}")
    check(entry.queryText().characterCount == 8, "lone surrogates are not one character each")


def case_execute(s):
    """The stored folder read, Reset, a new folder set, Execute, Yes: the file holds it."""
    frame = s.window(TITLE)
    entry = child(frame, "entry", LABEL)
    check(text_of(entry) == "/srv/pantry/old", f"the stored folder reads {text_of(entry)!r}")
    click(child(frame, "push button", "Reset"))
    wait_for("the field emptied", lambda: text_of(entry) == "")
    entry.queryEditableText().setTextContents("/srv/new \U0001F600")
    click(child(frame, "push button", "Execute"))
    question = s.window("Execute", "dialog")
    child(question, "label", "Do you want to run?")
    check("modal" in states(question), "the question is not modal")
    click(child(question, "push button", "Yes"))
    s.exits(0)
    with open(s.config, encoding="utf-8") as saved:
        content = saved.read()
    check('"pantry": "/srv/new \U0001F600"' in content or
          '"pantry": "/srv/new \\ud83d\\ude00"' in content, f"the file holds: {content}")


def case_execute_declined(s):
    """Execute answered No: the window stays, the question goes from the bus."""
    frame = s.window(TITLE)
    click(child(frame, "push button", "Execute"))
    question = s.window("Execute", "dialog")
    click(child(question, "push button", "No"))
    wait_for("the question gone", lambda: s.gone(question))
    check(s.process.poll() is None, "the program ended")
    check(not s.gone(frame) and child(frame, "entry", LABEL), "the window went with the question")


def case_quit(s):
    """Quit's question answered OK ends the program. Execute clicked while the question waits
    meets the actions' guard, as a click does: its own question never replaces Quit's."""
    frame = s.window(TITLE)
    click(child(frame, "push button", "Quit"))
    click(child(frame, "push button", "Execute"))
    question = s.window("Quit", "dialog")
    child(question, "label", "Do you want to quit?")
    click(child(question, "push button", "OK"))
    s.exits(0)


def case_start_error(s):
    """A broken file: the "Error" box, alone at start, reads its message; OK ends the program."""
    box = s.window("Error", "dialog")
    labels = [n.name for n in box if role_of(n) == "label"]
    check(any(name.startswith("initException ") for name in labels),
          f"the box's labels: {labels}")
    click(child(box, "push button", "OK"))
    s.exits(1)


def case_chooser(s):
    """Reference: Tk's folder chooser read on the bus, its OK taking the folder."""
    frame = s.window(TITLE)
    entry = child(frame, "entry", LABEL)
    entry.queryEditableText().setTextContents(s.home)
    os.mkdir(os.path.join(s.home, "chosen"))
    click(child(frame, "push button", "Reference"))
    chooser = wait_for("the chooser", lambda: next(
        (w for w in s.app() if role_of(w) == "dialog"), None))

    def descendants(node):
        for item in node:
            yield item
            yield from descendants(item)
    wanted = {("push button", "OK"), ("push button", "Cancel"), ("list item", "chosen"),
              ("label", "Selection:")}
    everything = wait_for(f"the chooser's {sorted(wanted)}", lambda: (lambda found: found if wanted
                          <= {(role_of(n), n.name) for n in found} else None)(
                              list(descendants(chooser))))
    field = next(n for n in everything if role_of(n) == "entry")
    check(field.name == "Selection:", f"the chooser's field is named {field.name!r}")
    check(text_of(field) == s.home, f"the chooser's field reads {text_of(field)!r}")
    # The folder list from the keyboard, as a screen-reader user walks it: the selected folder
    # is told, and OK takes it.
    folders = next(n for n in everything if role_of(n) == "list")
    subprocess.run(["xdotool", "search", "--name", "^Choose Directory$", "windowfocus", "--sync"],
                   check=True, capture_output=True)
    check(folders.queryComponent().grabFocus(), "the folder list takes no focus")
    wait_for("the folder list focused", lambda: "focused" in states(folders))
    chosen = child(folders, "list item", "chosen")
    for _ in range(len(list(folders))):
        keys("Down")
        if wait_for("an item selected", lambda: any("selected" in states(n) for n in folders)) \
                and "selected" in states(chosen):
            break
    check("selected" in states(chosen), "the folder chosen is not selected")
    s.saw("the selection", "object:state-changed:selected", "list item", "chosen")
    s.events.clear()
    # Looked up again: the list's items come and go as the chooser redraws them.
    click(next(n for n in descendants(chooser)
               if role_of(n) == "push button" and n.name == "OK"))
    # Only what changed is announced: the folder's own name, after its parent's path.
    s.saw("the chosen folder", "object:text-changed:insert", "entry", LABEL, "/chosen")
    wait_for("the chooser gone", lambda: s.gone(chooser))
    check(text_of(entry) == os.path.join(s.home, "chosen"), f"the field reads {text_of(entry)!r}")


def case_x_property(s):
    """No session bus: the accessibility bus found through the root window's AT_SPI_BUS."""
    click(child(s.window(TITLE), "push button", "Quit"))
    click(child(s.window("Quit", "dialog"), "push button", "OK"))
    s.exits(0)


def case_dead_bus(s):
    """A session bus that is not there: the window as always, nothing said about it."""
    subprocess.run(["xdotool", "search", "--sync", "--name", f"^{TITLE}$"], check=True,
                   capture_output=True, timeout=WAIT)
    # Quit from the keyboard, its question's default OK taken with Return.
    subprocess.run(["xdotool", "search", "--name", f"^{TITLE}$", "windowfocus", "--sync"],
                   check=True, capture_output=True)
    keys("Tab", "Tab", "Tab", "space")
    subprocess.run(["xdotool", "search", "--sync", "--name", "^Quit$", "windowfocus", "--sync"],
                   check=True, capture_output=True, timeout=WAIT)
    keys("Return")
    s.exits(0)
    error = s.process.stderr.read()
    check(error == b"", f"the program said: {error!r}")


CASES = {
    "tree": ("stored.json", case_tree),
    "lone_surrogates": ("stored-surrogates.json", case_lone_surrogates),
    "execute": ("stored.json", case_execute),
    "execute_declined": ("stored.json", case_execute_declined),
    "quit": ("stored.json", case_quit),
    "start_error": ("broken-json.json", case_start_error),
    "chooser": ("stored.json", case_chooser),
    "x_property": ("stored.json", case_x_property, {"DBUS_SESSION_BUS_ADDRESS": None}),
    # The launcher's AT_SPI_BUS property taken from the root window: no bus to be found at all.
    "dead_bus": ("stored.json", case_dead_bus,
                 {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, "hide the bus"),
}


def main():
    config, run, *environment = CASES[CASE]
    hidden = environment[1:] == ["hide the bus"]
    launcher = subprocess.Popen([bus_launcher(), "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = None
    outcome = []
    try:
        # The registry answers once the bus is up; the program then finds it at its start.
        wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None
                 and subprocess.run(["dbus-send", "--session", "--print-reply",
                                     "--dest=org.a11y.Bus", "/org/a11y/bus",
                                     "org.a11y.Bus.GetAddress"],
                                    capture_output=True).returncode == 0)
        if hidden:
            subprocess.run(["xprop", "-root", "-remove", "AT_SPI_BUS"], check=True)
        session = Session(config, *environment[:1])
        for kind in ["object:text-changed", "object:text-caret-moved", "object:state-changed",
                     "window:activate", "object:children-changed"]:
            pyatspi.Registry.registerEventListener(session.record, kind)

        try:
            run(session)
            outcome.append(None)
        except Exception as error:
            outcome.append(error)
    finally:
        if session is not None:
            session.stop()
        launcher.terminate()
        launcher.wait()
    if outcome and outcome[0] is None:
        print(f"a11y {CASE}: ok")
        return 0
    print(f"FAIL: a11y {CASE}: {outcome[0] if outcome else 'no outcome'}", file=sys.stderr)
    if session is not None and session.events:
        print("events seen:", *session.events[-30:], sep="\n  ", file=sys.stderr)
    return 1


sys.exit(main())
