// Our layer over the Tcl C API, with Tcl alone (no display needed).
#include "tk.hpp"
#include "test_helpers.hpp"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_helpers::hex;

using namespace std::string_literals;

// Googletest builds a new fixture for each test, so variables and commands that one test defines
// in its interpreter do not reach the next.
class TclTest : public ::testing::Test {
  protected:
    void SetUp() override { interp.initTcl(); }
    tk::Interp interp;
};

// Tcl 8.6 counts UTF-16 units, so a character above U+FFFF counts twice; Tcl 9 counts
// characters. Both count a lone surrogate once.
constexpr bool countsCharacters = TCL_MAJOR_VERSION >= 9;

// One text with its length under both ways of counting; countsCharacters picks which applies. A
// lone high surrogate before U+1D11E is 1 + 2 = 3 units but 1 + 1 = 2 characters.
struct RoundTrip {
    const char* name;
    std::string wtf8;
    int units;       // UTF-16 units: Tcl 8.6's length
    int characters;  // Tcl 9's length
};

// Texts with a NUL need the s suffix: as a plain literal, "a\0b" would become a string of one
// character, since the conversion stops at the first NUL.
const std::vector<RoundTrip> roundTrips = {
    {"empty", "", 0, 0},
    {"ascii", "C:/work/folder", 14, 14},
    {"nul inside", "a\0b"s, 3, 3},
    {"only nul", "\0"s, 1, 1},
    {"latin", "Jos\xC3\xA9", 4, 4},
    {"fullwidth colon", "Default Folder\xEF\xBC\x9A", 15, 15},
    {"last of the plane", "\xEF\xBF\xBF", 1, 1},
    {"above U+FFFF", "\xF0\x9D\x84\x9E", 2, 1},
    {"highest", "\xF4\x8F\xBF\xBF", 2, 1},
    {"lone high surrogate", "\xED\xA0\x80", 1, 1},
    {"lone low surrogate", "\xED\xB0\x80", 1, 1},
    {"high surrogate then text", "\xED\xAF\xBFx", 2, 2},
    {"low before high stays two", "\xED\xB0\x80\xED\xA0\x80", 2, 2},
    {"lone high before a pair", "\xED\xA0\x80\xF0\x9D\x84\x9E", 3, 2},
    {"pair then lone low", "\xF0\x9D\x84\x9E\xED\xB0\x80", 3, 2},
    {"script-like", "[exec touch X] $env(HOME) {", 27, 27},
    {"trailing backslash", "C:\\work\\", 8, 8},
};

// Each text makes three trips: straight back from the object, through the object's string bytes,
// and through a Tcl command. Comparing hex makes a difference visible even in bytes that do not
// print.
TEST_F(TclTest, TextSurvivesTheTripThroughTcl) {
    for (const RoundTrip& trip : roundTrips) {
        SCOPED_TRACE(trip.name);
        const tk::Obj obj = tk::text(trip.wtf8);
        EXPECT_EQ(Tcl_GetCharLength(obj.get()), countsCharacters ? trip.characters : trip.units);
        EXPECT_EQ(hex(tk::text(obj)), hex(trip.wtf8));

        // Widgets keep their text in Tcl's own byte form; coming back from it must give the same.
        tk::Size length = 0;
        // The bytes belong to obj and are valid only while it lives unchanged. Tcl's form differs
        // from the input's: a NUL inside is held as C0 80, so tk::text has to turn it back.
        const char* bytes = Tcl_GetStringFromObj(obj.get(), &length);
        // Built from bytes alone, the new object carries over nothing that obj may have cached, so
        // the text is really decoded again.
        const tk::Obj reread(Tcl_NewStringObj(bytes, length));
        EXPECT_EQ(hex(tk::text(reread)), hex(trip.wtf8));

        // And through a Tcl command that works on the characters.
        const tk::Obj copied = interp.call({"string", "range", obj, "0", "end"});
        EXPECT_EQ(hex(tk::text(copied)), hex(trip.wtf8));
    }
}

// The text is a, U+1D11E, NUL, b: 4 characters, or 5 units when the second counts twice. That
// moves b from index 3 to index 4.
TEST_F(TclTest, TclCountsInItsOwnUnits) {
    const tk::Obj obj = tk::text("a\xF0\x9D\x84\x9E\0b"s);
    EXPECT_EQ(tk::text(interp.call({"string", "length", obj})), countsCharacters ? "4" : "5");
    EXPECT_EQ(hex(tk::text(interp.call({"string", "index", obj, countsCharacters ? "3" : "4"}))),
              hex("b"));
    // Where units count, index 1 is only the high half of U+1D11E. 0x1D11E - 0x10000 = 0xD11E,
    // whose upper ten bits are 0x34, giving U+D834, or ED A0 B4.
    EXPECT_EQ(hex(tk::text(interp.call({"string", "index", obj, "1"}))),
              hex(countsCharacters ? "\xF0\x9D\x84\x9E" : "\xED\xA0\xB4"));
}

// The replacement is per byte, not per broken sequence: E2 82 gives two U+FFFD and F4 90 80 80
// gives four. Surrogate halves are the exception, as D834 followed by DD1E joins into U+1D11E.
TEST(Text, MalformedBytesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"stray continuation", "a\x80z", "a" + r + "z"},
        {"byte never in UTF-8", "\xFF", r},
        {"overlong NUL", "\xC0\x80", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"cut short", "\xE2\x82", r + r},
        {"cut short at the end of four", "\xF0\x9D\x84", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        // A pair written as two three-byte sequences is one character.
        {"pair in halves", "\xED\xA0\xB4\xED\xB4\x9E", "\xF0\x9D\x84\x9E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner call makes a Tcl object from the bytes and the outer one reads it back, so the
        // replacement may happen on either leg.
        EXPECT_EQ(hex(tk::text(tk::text(c.in))), hex(c.out));
    }
}

// Here the three bytes of a lone surrogate become a single U+FFFD, unlike malformed bytes, which
// give one each. A NUL and a character above U+FFFF pass unchanged.
TEST(Text, StrictUtf8ReplacesOnlyLoneSurrogates) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "C:/Users/Jos\xC3\xA9", "C:/Users/Jos\xC3\xA9"},
        {"above U+FFFF", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
        {"nul", "a\0b"s, "a\0b"s},
        {"lone high", "x\xED\xA0\x80y", "x" + r + "y"},
        {"lone low", "\xED\xB0\x80", r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(tk::utf8(c.in)), hex(c.out));
    }
}

TEST_F(TclTest, CallReturnsTheResultOrThrowsTclsMessage) {
    EXPECT_EQ(tk::text(interp.call({"string", "toupper", "voranix"})), "VORANIX");
    try {
        // The dash lies outside ASCII, so the message also shows that error texts are converted to
        // UTF-8 on their way into the exception.
        interp.call({"error", tk::text("broken \xE2\x80\x94 here")});
        FAIL() << "no error";
    } catch (const tk::Error& failure) {
        EXPECT_STREQ(failure.what(), "broken \xE2\x80\x94 here");
    }
    // A name that Tcl cannot resolve surfaces as the same exception type as a command's own error.
    EXPECT_THROW(interp.call({"no_such_command_here"}), tk::Error);
}

TEST_F(TclTest, ValuesStayValues) {
    // The process id keeps test programs that run at the same time from sharing a marker.
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("voranix-tk-" + std::to_string(getpid()));
    // A file left by an earlier process with the same id would make the last check fail.
    std::filesystem::remove(marker);
    // Each value means something to Tcl's parser or looks like an option or a separator. If call
    // joined its words into a script, these would be substituted, split or refused.
    const std::vector<std::string> values = {
        "[exec touch " + marker.string() + "]",
        "$env(HOME)",
        "{",
        "}",
        "\"",
        "\\",
        "-initialdir",
        "a;b\nc",
        "",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(tk::text(interp.call({"set", "kept", tk::text(value)})), value);
        // Read back by a second command, so the value is compared as the variable holds it and not
        // only as set returned it.
        EXPECT_EQ(tk::text(interp.call({"set", "kept"})), value);
        // Quoted by Tcl's own list rules when it goes into a list, and back out the same.
        const tk::Obj list = interp.call({"list", tk::text(value), "x"});
        EXPECT_EQ(tk::text(interp.call({"lindex", list, "0"})), value);
    }
    // The first value would have created the marker had Tcl run it as a command at any point in
    // the loop.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TclTest, CommandsReceiveTheirArgumentsAndReturnTheirResult) {
    std::vector<std::string> seen;
    // The handler gets the arguments without the command's own name: calling collect with two
    // words leaves exactly those two in seen.
    interp.command("collect", [&seen](int objc, Tcl_Obj* const objv[]) {
        for (int i = 0; i < objc; ++i) {
            seen.push_back(tk::text(objv[i]));
        }
        return tk::text("done \xF0\x9D\x84\x9E");
    });
    const tk::Obj result = interp.call({"collect", "one", tk::text("t\xED\xA0\x80")});
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "t\xED\xA0\x80"}));
    EXPECT_EQ(tk::text(result), "done \xF0\x9D\x84\x9E");

    // An empty Obj stands for an empty result. The set that follows leaves "left over" as the
    // interpreter's result, which must not show through as the result of nothing.
    interp.command("nothing", [](int, Tcl_Obj* const[]) { return tk::Obj(); });
    interp.call({"set", "x", "left over"});
    EXPECT_EQ(tk::text(interp.call({"nothing"})), "");
}

// An exception must not unwind through Tcl's C frames, so the layer turns it into a Tcl error, and
// call turns that back into tk::Error. A thrown value that is no std::exception has no text and
// gets a fixed message.
TEST_F(TclTest, ExceptionsInCommandsBecomeTclErrors) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"standard", [] { throw std::runtime_error("runException 'option'"); },
         "runException 'option'"},
        {"lone surrogate in the message", [] { throw std::runtime_error("bad \xED\xA0\x80"); },
         "bad \xED\xA0\x80"},
        {"not a standard exception", [] { throw 42; }, "unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round replaces the previous definition of failing. Capturing c by reference holds
        // because cases outlives the calls.
        interp.command("failing", [&c](int, Tcl_Obj* const[]) -> tk::Obj {
            c.raise();
            return tk::Obj();
        });
        // Tcl's own catch sees an ordinary error: nothing unwound through its frames.
        EXPECT_EQ(tk::text(interp.call({"catch", "failing", "message"})), "1");
        EXPECT_EQ(tk::text(interp.call({"set", "message"})), c.message);
        try {
            // Without catch the same failure travels all the way out: from C++ exception to Tcl
            // error to C++ exception, with its message unchanged.
            interp.call({"failing"});
            ADD_FAILURE() << "no error";
        } catch (const tk::Error& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
    }
}

TEST(Commands, StateIsReleasedWithTheInterpreter) {
    auto state = std::make_shared<int>(7);
    {
        // No initTcl here: defining and calling commands does not need Tcl's script library.
        tk::Interp interp;
        interp.command("keep", [state](int, Tcl_Obj* const[]) { return tk::integer(*state); });
        // One count for the local and one for the stored lambda; a stray copy left by command
        // would show as 3.
        EXPECT_EQ(state.use_count(), 2);
        EXPECT_EQ(tk::text(interp.call({"keep"})), "7");
        // Redefining the command releases the first one's state.
        interp.command("keep", [](int, Tcl_Obj* const[]) { return tk::Obj(); });
        EXPECT_EQ(state.use_count(), 1);
        interp.command("keep", [state](int, Tcl_Obj* const[]) { return tk::Obj(); });
        EXPECT_EQ(state.use_count(), 2);
    }
    // Destroying the interpreter deletes its commands, and with them the last lambda's copy.
    EXPECT_EQ(state.use_count(), 1);
}

TEST(Obj, HoldsOneReferenceEach) {
    // Tcl creates an object with a count of zero, so the first handle brings it to 1.
    Tcl_Obj* raw = Tcl_NewStringObj("x", 1);
    {
        tk::Obj first(raw);
        EXPECT_EQ(raw->refCount, 1);
        {
            tk::Obj copy = first;
            EXPECT_EQ(raw->refCount, 2);
            tk::Obj moved = std::move(copy);
            // A move hands over the reference: the count stays at 2 and the source is left null,
            // so its destructor has nothing to release.
            EXPECT_EQ(raw->refCount, 2);
            EXPECT_EQ(copy.get(), nullptr);
            tk::Obj assigned;
            assigned = moved;
            EXPECT_EQ(raw->refCount, 3);
        }
        // Three handles looked at the object; moved and assigned gave up one reference each, and
        // the emptied copy none, so 3 falls to 1.
        EXPECT_EQ(raw->refCount, 1);
        Tcl_IncrRefCount(raw);  // keep it readable after the handle lets go
    }
    EXPECT_EQ(raw->refCount, 1);
    // Gives back the test's own reference, the last one, which frees the object; raw must not be
    // read after this.
    Tcl_DecrRefCount(raw);
}

// Without a main window the replaced vwait behaves as Tcl's own: a write or an unset ends it.
TEST_F(TclTest, WaitsEndAsTclsOwnWithoutAWindow) {
    interp.endWaitsWithMainWindow();
    // The after script runs only once the event loop turns, which here happens inside vwait, so
    // the write comes during the wait and not before it.
    interp.call({"after", "0", "set", "::written", "1"});
    EXPECT_EQ(tk::text(interp.call({"vwait", "::written"})), "");
    EXPECT_EQ(tk::text(interp.call({"set", "::written"})), "1");

    interp.call({"set", "::gone", "1"});
    interp.call({"after", "0", "unset", "::gone"});
    // Named without the leading `::` while the script unsets the full name: both must mean the
    // same global variable, or the wait would not end.
    interp.call({"vwait", "gone"});
    EXPECT_EQ(tk::text(interp.call({"info", "exists", "::gone"})), "0");

    // Gives the error's message, or "no error" when the call succeeds, so a missing error shows up
    // as a plain mismatch.
    const auto failure = [this](std::initializer_list<tk::Arg> words) -> std::string {
        try {
            interp.call(words);
        } catch (const tk::Error& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(failure({"vwait"}), "wrong # args: should be \"vwait name\"");
    EXPECT_EQ(failure({"vwait", "a", "b"}), "wrong # args: should be \"vwait name\"");
}

// A failing script that the event loop runs goes to the report with its message, exactly, and to
// no handler of Tcl's or Tk's; the loop goes on to the next.
TEST_F(TclTest, BackgroundErrorsGoToTheReport) {
    std::vector<std::string> reported;
    interp.reportBackgroundErrors(
        [&reported](const std::string& message) { reported.push_back(message); });
    // A decoy: Tcl's default handling of background errors calls bgerror, which would add to
    // ::others. The list has to stay empty.
    interp.call({"proc", "bgerror", "args", "lappend ::others $args"});
    interp.call({"set", "::others", ""});
    // The brackets would run a command if the text were evaluated, and the lone surrogate would be
    // lost in a strict UTF-8 conversion.
    const std::string message = "broken \xE2\x80\x94 [here] \xED\xA0\x80";
    // The inner list call quotes the message as one word. Tcl parses the script again when the
    // timer fires, and unquoted brackets would then be substituted.
    interp.call({"after", "0", interp.call({"list", "error", tk::text(message)})});
    interp.call({"after", "0", "set", "::next", "ran"});
    // Runs events until none is ready, which covers both timers and the error report that Tcl puts
    // off until idle.
    interp.call({"update"});
    EXPECT_EQ(reported, std::vector<std::string>{message});
    EXPECT_EQ(tk::text(interp.call({"set", "::next"})), "ran");
    EXPECT_EQ(tk::text(interp.call({"set", "::others"})), "");
}

// Tcl looks for scripts beside the program too (../lib from its folder); after initTcl only
// Tcl's installed library and the folder that holds it are searched.
TEST_F(TclTest, ScriptsAreSoughtOnlyInTheInstalledLibrary) {
    const std::string library =
        tk::text(interp.call({"file", "normalize", interp.call({"info", "library"})}));
    // For a library in /usr/share/tcltk/tcl8.6 this is /usr/share/tcltk.
    const std::string installed = std::filesystem::path(library).parent_path().string();
    EXPECT_EQ(tk::text(interp.call({"set", "::auto_path"})), library + " " + installed);
    // Two dirname steps and then lib: a program at /opt/app/bin/test gives /opt/app/lib.
    const std::string beside = tk::text(interp.call(
        {"file", "join",
         interp.call({"file", "dirname",
                      interp.call({"file", "dirname", interp.call({"info", "nameofexecutable"})})}),
         "lib"}));
    const tk::Obj modules = interp.call({"::tcl::tm::path", "list"});
    tk::Size count = 0;
    Tcl_Obj** paths = nullptr;
    // The array belongs to the list object, so modules has to stay alive while paths is read. The
    // null interpreter means that a failure leaves no message.
    ASSERT_EQ(Tcl_ListObjGetElements(nullptr, modules.get(), &count, &paths), TCL_OK);
    EXPECT_GT(count, 0);  // msgcat, which Tk loads, is a module of the installed library
    for (tk::Size i = 0; i < count; ++i) {
        const std::string path = tk::text(paths[i]);
        // The added slash makes this a match on whole folder names: /usr/share2/x does not pass
        // for /usr/share.
        EXPECT_TRUE(path.starts_with(installed + "/")) << path;
        EXPECT_FALSE(path.starts_with(beside)) << path;
    }
    // The restricted paths must still find what Tk needs; package require returns the version it
    // loaded, which is not empty.
    EXPECT_EQ(tk::text(interp.call({"package", "require", "msgcat"})).empty(), false);
}

TEST(Interp, TkWithoutADisplayGivesTksMessage) {
    const char* display = std::getenv("DISPLAY");
    // Copied before unsetenv, because the pointer from getenv may not survive a change to the
    // environment.
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    tk::Interp interp;
    interp.initTcl();
    try {
        interp.initTk();
        ADD_FAILURE() << "Tk started without a display";
    } catch (const tk::Error& failure) {
        EXPECT_NE(std::string(failure.what()).find("DISPLAY"), std::string::npos) << failure.what();
    }
    // The environment is shared by the whole process, so later tests need the old value back. A
    // variable that was unset stays unset rather than becoming empty.
    if (display != nullptr) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first interpreter: it sets up Tcl's library and records the program's
    // path, which `info nameofexecutable` returns in the script path test.
    Tcl_FindExecutable(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
