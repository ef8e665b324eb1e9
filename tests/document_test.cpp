// The document's reader and writer: the shared configuration-file cases, then what those cases
// do not show (CR LF, error places, depth, lone surrogates, the accessors, generated documents).
#include "document.hpp"
#include "test_helpers.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_helpers::readFile;

using document::Document;
using document::Kind;
using document::ParseError;

namespace fs = std::filesystem;

// "[unit,unit,...]" with n units; a shape of the densest documents.
std::string repeated(std::string_view unit, std::size_t n) {
    // A comma goes before each unit but the first, so no trailing comma arises, which the reader
    // refuses. With n = 3 and "0" the result is "[0,0,0]"; n = 0 gives "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            text += ',';
        }
        text += unit;
    }
    return text + "]";
}

// Built up in a new string: replacing in place draws a false -Wrestrict from GCC 12 at -O3.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // Each round copies the text before a match, appends the replacement and cuts the view past
    // the match. Replacements are not searched again, so turning "\n" into "\r\n" ends although
    // the new text contains the old one. from must not be empty: it would match at 0 and cut
    // nothing off.
    for (std::size_t at; (at = text.find(from)) != std::string_view::npos;
         text.remove_prefix(at + from.size())) {
        out.append(text.substr(0, at)).append(to);
    }
    return out.append(text);
}

// Turns the outcome of a parse into a string that a table can hold. The text for an accepted
// document equals no real message, so a fault that goes unnoticed shows up as a plain mismatch.
std::string parseError(const std::string& text) {
    try {
        Document::parse(text);
    } catch (const ParseError& e) {
        return e.what();
    }
    return "(accepted)";
}

// --- The shared cases ------------------------------------------------------------------------

// Fails where CI is set and the cases are missing; elsewhere it shows that they were skipped.
TEST(SharedCases, AreThere) {
    VORANIX_REQUIRE_VECTORS();
}

// The parameter is the name of one case's folder under vectorsFolder; the files found in that
// folder decide which steps of the test run.
class SharedCase : public testing::TestWithParam<std::string> {
  protected:
    fs::path dir() const { return vectorsFolder / GetParam(); }
};

// A case that start-up refuses is refused by the reader, at a byte of the text, or read whole:
// which members start-up needs is config_file's rule, and config_file_test runs these cases
// through init with the exact refusal of each. What is read writes to a fixed point.
TEST_P(SharedCase, ReadSetWrite) {
    const std::string in = readFile(dir() / "in.json");
    // rfind with position 0 looks at the start alone, so this asks whether the name begins with
    // "fails-".
    if (GetParam().rfind("fails-", 0) == 0) {
        // Both outcomes are allowed here: an accepted text has to write to a fixed point, a
        // refused one has to carry a usable place and a message built from its reason.
        try {
            const std::string written = Document::parse(in).write("\n");
            EXPECT_EQ(Document::parse(written).write("\n"), written);
        } catch (const ParseError& e) {
            // Equality is allowed because a text that ends too early is refused at its end: for an
            // empty text both offset and size are 0.
            EXPECT_LE(e.offset(), in.size());
            EXPECT_EQ(std::string(e.what()).rfind(std::string(e.reason()) + ": line ", 0), 0u);
        }
        return;
    }
    Document doc = Document::parse(in);
    ASSERT_EQ(doc.kindAt({"option"}), Kind::Object);
    // This asks for presence, not for a kind: a member holding null has the kind Null and passes,
    // while a missing member gives an empty optional and stops the test.
    ASSERT_TRUE(doc.kindAt({"option", "pantry"}));

    // Start-up puts the stored text into the field, or leaves it empty for null. Without
    // entry.txt the text is one that UTF-8 cannot hold, and the field is saved as read.
    std::optional<std::string> field;
    if (fs::exists(dir() / "entry.txt")) {
        field = readFile(dir() / "entry.txt");
        // Null and the empty field stand for each other. textAt would give the word "null" here,
        // so this kind has to be told apart before the text is compared.
        if (doc.kindAt({"option", "pantry"}) == Kind::Null) {
            EXPECT_EQ(*field, "");
        } else {
            EXPECT_EQ(doc.textAt({"option", "pantry"}), *field);
        }
    }
    // The new text replaces what entry.txt gave, so this has to come after the check of the stored
    // text and before the member is set. Without set.txt the field is saved as it was loaded.
    if (fs::exists(dir() / "set.txt"))
        field = readFile(dir() / "set.txt");
    // With neither file there is no field text, and the document is written without having been
    // changed.
    if (field) {
        // The way back of the mapping above: an empty field is stored as null, not as "". A member
        // that was read as an empty string is therefore written as null too.
        doc.setMember({"option"}, "pantry",
                      field->empty() ? std::nullopt : std::optional<std::string_view>(*field));
    }
    const std::string expected = readFile(dir() / "out.json");
    EXPECT_EQ(doc.write("\n"), expected);
    // Replacing line feeds in the expected text is enough, because a line feed inside a string is
    // written as an escape; the raw ones are line ends.
    EXPECT_EQ(doc.write("\r\n"), replaceAll(expected, "\n", "\r\n"));

    // What we wrote reads back to the same document.
    EXPECT_EQ(Document::parse(expected).write("\n"), expected);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SharedCase, testing::ValuesIn(vectorNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // GoogleTest allows only letters, digits and underscores in a test's
                             // name, so hyphens are exchanged. Two folders that differ only in "-"
                             // and "_" would get the same name.
                             return replaceAll(info.param, "-", "_");
                         });
// None without the cases, which SharedCases.AreThere reports.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedCase);

// --- Errors and their places -----------------------------------------------------------------

TEST(DocumentErrors, ReasonAndPlace) {
    const struct {
        std::string text;
        // The whole message is compared, so a change of wording, line, column or character index
        // in the reader has to be made here as well.
        std::string message;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"  \n ", "Expecting value: line 2 column 2 (char 4)"},
        {"{\"a\": 1,\n  \"b\" 2}", "Expecting ':' delimiter: line 2 column 7 (char 15)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[\"a\"\r\n\r\n x]", "Expecting ',' delimiter: line 3 column 2 (char 9)"},
        // Places count characters, not bytes.
        {"[\"\xc3\xa9\xf0\x9f\x98\x80\" 1]", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
        {"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1,]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
        {"{\"a\": 1 ,\n}", "Illegal trailing comma before end of object: line 1 column 9 (char 8)"},
        {"[1] x", "Extra data: line 1 column 5 (char 4)"},
        {"{} {}", "Extra data: line 1 column 4 (char 3)"},
        {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM: line 1 column 1 (char 0)"},
        {"[\"a\tb\"]", "Invalid control character at: line 1 column 4 (char 3)"},
        {"[\"a\\\"\n\"]", "Invalid control character at: line 1 column 6 (char 5)"},
        {"[\"abc", "Unterminated string starting at: line 1 column 2 (char 1)"},
        {"[\"abc\\", "Unterminated string starting at: line 1 column 2 (char 1)"},
        {"[\"\\x\"]", "Invalid \\escape: line 1 column 3 (char 2)"},
        {"[\"\\u12g4\"]", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"[\"\\ud800\\u12\"]", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"[01]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"[-]", "Expecting value: line 1 column 2 (char 1)"},
        {"[+1]", "Expecting value: line 1 column 2 (char 1)"},
        {"[.5]", "Expecting value: line 1 column 2 (char 1)"},
        {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"[1e]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"[nul]", "Expecting value: line 1 column 2 (char 1)"},
        {"[-NaN]", "Expecting value: line 1 column 2 (char 1)"},
        {"[nan]", "Expecting value: line 1 column 2 (char 1)"},
        {"[1]\f", "Extra data: line 1 column 4 (char 3)"},
        {"[\xc2\xa0"
         "1]",
         "Expecting value: line 1 column 2 (char 1)"},
        {"[" + std::string(4301, '7') + "]",
         "Integer of more than 4300 digits: line 1 column 2 (char 1)"},
        {"[-" + std::string(4301, '7') + "]",
         "Integer of more than 4300 digits: line 1 column 2 (char 1)"},
        {std::string(1001, '[') + std::string(1001, ']'),
         "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
        // Bytes that are not UTF-8, wherever they are, win over a fault before them.
        {"[\"\xff\"]", "Invalid UTF-8 byte 0xff: line 1 column 3 (char 2)"},
        {"[\"ok\", \"\xc0\x80\"]", "Invalid UTF-8 byte 0xc0: line 1 column 9 (char 8)"},
        {"[\"\xed\xa0\x80\"]", "Invalid UTF-8 byte 0xed: line 1 column 3 (char 2)"},
        {"[\"\xf4\x90\x80\x80\"]", "Invalid UTF-8 byte 0xf4: line 1 column 3 (char 2)"},
        {"[\"\xe2\x82\"]", "Invalid UTF-8 byte 0xe2: line 1 column 3 (char 2)"},
        {"[\"\xe0\x9f\xbf\"]", "Invalid UTF-8 byte 0xe0: line 1 column 3 (char 2)"},
        {"[\"\\n\xf8\"]", "Invalid UTF-8 byte 0xf8: line 1 column 5 (char 4)"},
        {"[x, \"\xc3\"]", "Invalid UTF-8 byte 0xc3: line 1 column 6 (char 5)"},
        {"[1] \x80", "Invalid UTF-8 byte 0x80: line 1 column 5 (char 4)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseError(c.text), c.message) << "text: " << c.text;
    }
}

// The failure's reason and the byte where it was found, as members: the reason is the message's
// first part; the offset counts bytes where the message counts characters.
TEST(DocumentErrors, ReasonAndOffsetAsMembers) {
    // The two counts part after the first character beyond ASCII. In the third case the quotes
    // hold a two-byte and a four-byte character, so the 1 is byte 10 but character 6.
    const struct {
        std::string text;
        std::string reason;
        std::size_t offset;
    } cases[] = {
        {"", "Expecting value", 0},
        {"[1 2]", "Expecting ',' delimiter", 3},
        {"[\"\xc3\xa9\xf0\x9f\x98\x80\" 1]", "Expecting ',' delimiter", 10},
        {"{\"a\": 1 ,\n}", "Illegal trailing comma before end of object", 8},
        {"[\"abc", "Unterminated string starting at", 1},
        {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM", 0},
        {"[\"\\ud800\\u12\"]", "Invalid \\uXXXX escape", 8},
        // A byte that is not UTF-8 after the fault is the one named.
        {"[x, \"\xc3\xa9\xc3\"]", "Invalid UTF-8 byte 0xc3", 7},
        {std::string(1001, '[') + std::string(1001, ']'), "Nesting deeper than 1000 levels", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Document::parse(c.text);
            // Without this line an accepted text would pass unnoticed, as the checks stand in the
            // handler.
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_EQ(std::string(e.what()).rfind(c.reason + ": line 1 column ", 0), 0u)
                << e.what();
        }
    }
}

TEST(DocumentErrors, NestingAtTheLimitIsRead) {
    const int depth = document::kMaxDepth;
    // depth - 1 arrays and the one object inside them make exactly depth levels, the deepest
    // document that is still read.
    const std::string text =
        std::string(depth - 1, '[') + "{\"a\": 1}" + std::string(depth - 1, ']');
    const std::string written = Document::parse(text).write("\n");
    EXPECT_EQ(Document::parse(written).write("\n"), written);
    // Each level indents by four spaces, so the member of the innermost object stands behind 4 *
    // depth of them. Finding them shows that the writer also goes down to the last level.
    EXPECT_NE(written.find(std::string(4 * depth, ' ') + "\"a\": 1"), std::string::npos);
}

// The nesting has to be refused while it is being read, after about a thousand openings, long
// before the missing closings could be noticed. A reader that went down without a limit could
// exhaust the stack here.
TEST(DocumentErrors, AMillionOpeningsAreRefusedCleanly) {
    // The last unit opens two levels at a time, an array and an object, so the two kinds have to
    // count against one limit.
    for (const std::string& unit :
         {std::string("["), std::string("{\"a\":"), std::string("[{\"\":")}) {
        std::string text;
        for (int i = 0; i < 1000000; ++i)
            text += unit;
        // Only the start of the message is compared, since the column depends on the unit: the
        // opening that is too deep is character 1000 for "[", 5000 for the object and 2500 for the
        // mixed unit.
        EXPECT_EQ(parseError(text).rfind("Nesting deeper than 1000 levels: line 1", 0), 0u) << unit;
    }
}

// The densest texts: many values in few bytes. Within a budget a small one is read; a large one
// is refused with TooLarge, where without a budget it is read.
TEST(DocumentErrors, ABudgetRefusesDenseDocumentsThatWouldTakeMore) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // builds the text of its shape with n values.
        std::string (*text)(std::size_t n);
    } shapes[] = {
        {"one-digit numbers", [](std::size_t n) { return repeated("0", n); }},
        {"empty objects", [](std::size_t n) { return repeated("{}", n); }},
        {"empty arrays", [](std::size_t n) { return repeated("[]", n); }},
        {"short strings", [](std::size_t n) { return repeated("\"\"", n); }},
        // Escapes are decoded into a store of their own.
        {"escaped strings", [](std::size_t n) { return repeated("\"\\n\"", n); }},
        // Past a few members, an object's names are found through a table.
        {"many members",
         [](std::size_t n) {
             // The names are the numbers from 0 to n - 1, so no two are equal and each member
             // stays in the object instead of replacing an earlier one.
             std::string text = "{";
             for (std::size_t i = 0; i < n; ++i) {
                 text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
             }
             return text + "}";
         }},
    };
    // 1 MiB. The budget limits the memory that reading takes, not the length of the text: 200000
    // one-digit numbers are only 400001 bytes of JSON, yet they have to be refused.
    constexpr std::uint64_t kBudget = 1 << 20;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_NO_THROW(Document::parse(shape.text(1000), {.budget = kBudget}));
        const std::string large = shape.text(200000);
        EXPECT_THROW(Document::parse(large, {.budget = kBudget}), document::TooLarge);
        // The same text without a budget is the control: it shows that the refusal came from the
        // budget and not from a fault in the text.
        EXPECT_NO_THROW(Document::parse(large));
    }
}

// Memory handed in: the document takes its work space and its hints there, gives back every
// page it took, read or refused, and counts them all against the budget handed in with them.
struct CountedPages {
    // The functions below are static and receive no object to count in, so the counters are static
    // too. They are shared by all documents that use them, which means that counts of two parses
    // in a row must be read in between.
    static inline long taken = 0, released = 0, advised = 0, reserved = 0;
    // outstanding is what is taken and not yet released, in bytes; most is the highest value it
    // reached.
    static inline std::uint64_t outstanding = 0, most = 0;

    // The sum is raised before the maximum is taken, so most includes the page being handed out.
    static void* take(std::size_t size) {
        ++taken;
        outstanding += size;
        most = std::max(most, outstanding);
        return ::operator new(size);
    }
    // The size has to be the one the page was taken with: outstanding returns to 0 only if the
    // sizes of takes and releases match, which a mere count of calls would not show.
    static void release(void* data, std::size_t size) {
        ++released;
        outstanding -= size;
        ::operator delete(data);
    }
    // Advice is counted and otherwise ignored, so the document must work without its having any
    // effect.
    static void advise(const void*, std::size_t) { ++advised; }
    // Does the reservation as well as counting it, so the string really has the room its caller
    // asked for.
    static void reserve(std::string& bytes, std::size_t size) {
        ++reserved;
        bytes.reserve(size);
    }
    // Sets all counters to zero, so each call starts a new measurement. Results of an earlier
    // parse have to be checked before this is called again.
    static document::Memory memory(std::uint64_t budget) {
        taken = released = advised = reserved = 0;
        outstanding = most = 0;
        return {.budget = budget,
                .takePages = take,
                .releasePages = release,
                .adviseLargePages = advise,
                .reserveOnLargePages = reserve};
    }
};

TEST(DocumentMemory, TakenWhereTheCallerSaysAndGivenBack) {
    // 100000 values fill the reader's work space many pages over; the escape needs the decoded
    // store.
    const std::string text = "{\"a\": \"\\n\", \"b\": " + repeated("1", 100000) + "}";
    {
        // 1 GiB, far more than this text needs, so that the budget plays no part in this first
        // half.
        const Document doc = Document::parse(text, CountedPages::memory(1 << 30));
        EXPECT_GT(CountedPages::taken, 1);
        // The document is still alive here, so its work pages have to be back when parse returns
        // and not only when the document is destroyed.
        EXPECT_EQ(CountedPages::released, CountedPages::taken);
        EXPECT_EQ(CountedPages::outstanding, 0u);
        EXPECT_GT(CountedPages::advised, 0);
        EXPECT_GT(CountedPages::reserved, 0);
        // The count is kept because the next line writes the document. The parse in that line is
        // given no memory of its own, so the growth checked after it comes from write, which still
        // uses the function handed to parse.
        const long reserved = CountedPages::reserved;
        EXPECT_EQ(Document::parse(doc.write("\n")).textAt({"a"}), "\n");
        EXPECT_GT(CountedPages::reserved, reserved);
    }
    // Refused halfway, by the reader or by the budget: every page is given back.
    const std::string broken = text.substr(0, text.size() - 1) + "x";
    EXPECT_THROW(Document::parse(broken, CountedPages::memory(1 << 30)), ParseError);
    EXPECT_GT(CountedPages::taken, 1);
    EXPECT_EQ(CountedPages::released, CountedPages::taken);
    // Chosen between two bounds: large enough that at least one page is taken, too small for the
    // 100000 values, so the refusal comes while pages are held.
    constexpr std::uint64_t kBudget = 200000;
    EXPECT_THROW(Document::parse(text, CountedPages::memory(kBudget)), document::TooLarge);
    EXPECT_GT(CountedPages::taken, 0);
    EXPECT_EQ(CountedPages::released, CountedPages::taken);
    // The peak is recorded when a page is taken, so this holds only if the budget is checked
    // before each take and not after it.
    EXPECT_LE(CountedPages::most, kBudget);
}

// --- Strings --------------------------------------------------------------------------------

TEST(DocumentStrings, LoneSurrogatesAndNulSurvive) {
    const struct {
        std::string json;    // as read
        std::string stored;  // the text the document holds
        // The writer has one form for each character: escapes in lower-case hex, everything from
        // DEL upwards escaped, and the slash left bare. It can therefore differ from the text that
        // was read.
        std::string written;
    } cases[] = {
        {"\"\\ud800\"", "\xed\xa0\x80", "\"\\ud800\""},
        {"\"x\\uDC00y\"", "x\xed\xb0\x80y", "\"x\\udc00y\""},
        {"\"\\ud83d\\u0041\"",
         "\xed\xa0\xbd"
         "A",
         "\"\\ud83dA\""},
        {"\"\\udc00\\ud800\"", "\xed\xb0\x80\xed\xa0\x80", "\"\\udc00\\ud800\""},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
        {"\"\\ud800\\ud800\\udc00\"", "\xed\xa0\x80\xf0\x90\x80\x80", "\"\\ud800\\ud800\\udc00\""},
        {"\"a\\u0000b\"", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\"\x7f\xc2\x80\xef\xbf\xbf\"", "\x7f\xc2\x80\xef\xbf\xbf", "\"\\u007f\\u0080\\uffff\""},
        {"\"\\/\\\"\\\\\"", "/\"\\", "\"/\\\"\\\\\""},
    };
    for (const auto& c : cases) {
        const Document doc = Document::parse("{\"s\": " + c.json + "}");
        EXPECT_EQ(doc.textAt({"s"}), c.stored) << c.json;
        const std::string written = doc.write("\n");
        EXPECT_EQ(written, "{\n    \"s\": " + c.written + "\n}") << c.json;
        // The written form may differ from the input, but it has to decode to the same stored
        // bytes.
        EXPECT_EQ(Document::parse(written).textAt({"s"}), c.stored) << c.json;
    }
}

// Each of the 32 control characters, raw inside a string (plain, or after an escape, which the
// reader takes another way), in a name or a value: refused at its place. Escaped, it is kept and
// written back in the writing form. DEL and the C1 range are no control characters to the
// reader: raw, they are kept, and written escaped.
TEST(DocumentStrings, EveryControlCharacterRawOrEscaped) {
    // This array and the next run in parallel: the short form at an index belongs to the control
    // character at the same index.
    const char* const shortForms[] = {"\\b", "\\f", "\\n", "\\r", "\\t"};
    const char controls[] = {'\b', '\f', '\n', '\r', '\t'};
    for (int code = 0; code < 0x20; ++code) {
        // Built from a count and a character, because for code 0 a C string would be empty.
        const std::string raw(1, static_cast<char>(code));
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
        SCOPED_TRACE(escaped);
        // The character's place: before it, only ASCII on one line.
        for (const std::string& text :
             {"{\"name\": \"a" + raw + "b\"}", "{\"name\": \"\\ta" + raw + "b\"}",
              "{\"na" + raw + "me\": \"ab\"}", "{\"\\tna" + raw + "me\": \"ab\"}"}) {
            // The first hit is the character itself: the "\\t" in two of the texts is a backslash
            // and a letter, not a raw tab.
            const std::size_t at = text.find(raw);
            // For the first text, {"name": "a comes before the character, which is 11 characters,
            // so the message has to say column 12 and char 11.
            EXPECT_EQ(parseError(text), "Invalid control character at: line 1 column " +
                                            std::to_string(at + 1) + " (char " +
                                            std::to_string(at) + ")");
        }
        const Document doc =
            Document::parse("{\"na" + std::string(escaped) + "me\": \"a" + escaped + "b\"}");
        // The path uses the raw character: members are looked up by their decoded names, not by
        // the way they were spelt in the JSON.
        EXPECT_EQ(doc.textAt({"na" + raw + "me"}), "a" + raw + "b");
        std::string written = escaped;
        for (std::size_t i = 0; i < std::size(controls); ++i) {
            if (controls[i] == code) {
                written = shortForms[i];
            }
        }
        EXPECT_EQ(doc.write("\n"), "{\n    \"na" + written + "me\": \"a" + written + "b\"\n}");
    }
    // DEL, then U+0080 and U+009F, the two ends of the C1 range, in UTF-8.
    const std::string delAndC1 = "\x7f\xc2\x80\xc2\x9f";
    const Document doc = Document::parse("{\"" + delAndC1 + "\": \"a" + delAndC1 + "\"}");
    EXPECT_EQ(doc.textAt({delAndC1}), "a" + delAndC1);
    EXPECT_EQ(doc.write("\n"), "{\n    \"\\u007f\\u0080\\u009f\": \"a\\u007f\\u0080\\u009f\"\n}");
}

TEST(DocumentStrings, DuplicateNamesMeetAcrossEscapeForms) {
    const struct {
        std::string json;
        std::string written;
    } cases[] = {
        {"{\"\\ud83d\\ude00\": 1, \"\xf0\x9f\x98\x80\": 2}", "{\n    \"\\ud83d\\ude00\": 2\n}"},
        {"{\"a\": 1, \"b\": 2, \"\\u0061\": 3}", "{\n    \"a\": 3,\n    \"b\": 2\n}"},
        {"{\"\\ud800\": 1, \"\\uD800\": [2]}", "{\n    \"\\ud800\": [\n        2\n    ]\n}"},
        {"{\"a\": {\"x\": 1}, \"a\": {}}", "{\n    \"a\": {}\n}"},
        // Names that only look alike stay apart.
        {"{\"a\": 1, \"a \": 2, \"A\": 3}", "{\n    \"a\": 1,\n    \"a \": 2,\n    \"A\": 3\n}"},
        {"{\"\\u0000\": 1, \"\": 2}", "{\n    \"\\u0000\": 1,\n    \"\": 2\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Document::parse(c.json).write("\n"), c.written) << c.json;
    }
}

// Large objects find duplicates another way than small ones; both must agree.
TEST(DocumentStrings, DuplicateNamesInLargeObjects) {
    // 20000: the members and their values fill several of the reader's segments.
    for (const int members : {5, 15, 16, 17, 40, 1000, 20000}) {
        std::string json = "{";
        std::string expected = "{";
        for (int i = 0; i < members; ++i) {
            json += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
            // Only members with an even number are repeated below. They are expected with the
            // value "again", but still in their first place; the odd ones keep their number.
            const bool even = i % 2 == 0;
            expected += std::string(i ? "," : "") + "\n    \"k" + std::to_string(i) +
                        "\": " + (even ? "\"again\"" : std::to_string(i));
        }
        // The even members come again, the odd ones by an escaped "k".
        for (int i = 0; i < members; i += 2) {
            // Each even member follows twice more, first with its k escaped and then plain. Should
            // the escaped name not be recognised, a member with "once" would be left over; should
            // the order be lost, "once" would win over "again".
            json += "\"\\u006b" + std::to_string(i) + "\": \"once\", ";
            json += "\"k" + std::to_string(i) + "\": \"again\", ";
        }
        // The entries before this one all end in a comma, so a closing member is needed. It also
        // shows that a new name after the repeats is still appended at the end.
        json += "\"last\": null}";
        expected += ",\n    \"last\": null\n}";
        EXPECT_EQ(Document::parse(json).write("\n"), expected) << members << " members";
    }
}

// Runs longer than the reader's segments, beginning anywhere in one, come out whole and in order.
TEST(DocumentStrings, LongRunsKeepEveryValueInPlace) {
    // numbers(7, 3) gives "[7, 8, 9]". The separator is a comma and a space, as in the one-line
    // form that textAt returns.
    const auto numbers = [](int from, int count) {
        std::string text = "[";
        for (int i = 0; i < count; ++i) {
            text += (i ? ", " : "") + std::to_string(from + i);
        }
        return text + "]";
    };
    for (const int count : {8191, 8192, 8193, 30000}) {
        SCOPED_TRACE(count);
        // The short run in front shifts where the long ones begin. The last run counts from -count
        // up to -1, so its values differ from those of the other long run and a mix-up would show.
        const std::string text = "{\"a\": " + numbers(0, 3) + ", \"b\": [" + numbers(7, count) +
                                 ", 5, [" + numbers(-count, count) + "]], \"c\": null}";
        // An empty path means the whole document. The text is already spaced like the one-line
        // form, so input and output can be compared directly.
        EXPECT_EQ(Document::parse(text).textAt({}), text);
    }
}

// Strings past 16 MiB, in the text or decoded from escapes, as values or as names, keep their
// bytes: their place does not fit in a value.
TEST(DocumentStrings, StringsOfAnyLength) {
    constexpr std::size_t kLong = std::size_t{1} << 24;
    // One byte below 16 MiB and exactly 16 MiB, so both sides of the limit are covered.
    for (const std::size_t length : {kLong - 1, kLong}) {
        SCOPED_TRACE(length);
        const std::string plain(length, 'p');
        // One shorter, because the escape appended below decodes to one more character: the
        // decoded string has exactly the length under test.
        const std::string escaped(length - 1, 'e');
        const std::string text = "{\"" + plain + "\": \"" + plain + "\", \"e\": \"" + escaped +
                                 "\\n\", \"after\": \"x\"}";
        Document doc = Document::parse(text);
        // Compared whole: a failure would print megabytes.
        EXPECT_TRUE(doc.textAt({plain}) == plain);
        EXPECT_TRUE(doc.textAt({"e"}) == escaped + "\n");
        // A short string behind the long ones shows that the places of later strings are still
        // right.
        EXPECT_EQ(doc.textAt({"after"}), "x");
        // Covers a long text that comes from the caller and not from the parsed JSON.
        doc.setMember({}, "set", plain);
        EXPECT_TRUE(doc.textAt({"set"}) == plain);
        EXPECT_TRUE(doc.write("\n") ==
                    "{\n    \"" + plain + "\": \"" + plain + "\",\n    \"e\": \"" + escaped +
                        "\\n\",\n    \"after\": \"x\",\n    \"set\": \"" + plain + "\"\n}");
    }
}

// --- Accessors --------------------------------------------------------------------------------

TEST(DocumentAccess, TextAtGivesStringsAsStoredAndElseOneLineOfJson) {
    // In the raw literal the backslashes reach the reader, so it decodes the escapes here and not
    // the compiler. The big integer has 30 digits, more than 64 bits can hold, and must come back
    // digit for digit.
    const Document doc = Document::parse(R"({
        "s": "a\"b\u00e9", "e": "", "i": -0, "big": -123456789012345678901234567890,
        "r": 1e2, "tiny": 1e-7, "nan": NaN, "inf": -Infinity,
        "t": true, "f": false, "n": null,
        "a": [1, [2, {}], "x\n"], "o": {"k": "\ud83d\ude00", "e": [], "o": {}}, "ea": []})");
    const struct {
        document::Path path;
        Kind kind;
        std::string text;
    } cases[] = {
        {{"s"}, Kind::String, "a\"b\xc3\xa9"},
        {{"e"}, Kind::String, ""},
        {{"i"}, Kind::Integer, "0"},
        {{"big"}, Kind::Integer, "-123456789012345678901234567890"},
        {{"r"}, Kind::Real, "100.0"},
        {{"tiny"}, Kind::Real, "1e-07"},
        {{"nan"}, Kind::Real, "NaN"},
        {{"inf"}, Kind::Real, "-Infinity"},
        {{"t"}, Kind::Boolean, "true"},
        {{"f"}, Kind::Boolean, "false"},
        {{"n"}, Kind::Null, "null"},
        {{"a"}, Kind::Array, "[1, [2, {}], \"x\\n\"]"},
        {{"o"}, Kind::Object, "{\"k\": \"\\ud83d\\ude00\", \"e\": [], \"o\": {}}"},
        {{"o", "k"}, Kind::String, "\xf0\x9f\x98\x80"},
        {{"o", "o"}, Kind::Object, "{}"},
        {{"ea"}, Kind::Array, "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc.kindAt(c.path), c.kind) << c.text;
        EXPECT_EQ(doc.textAt(c.path), c.text);
    }
    EXPECT_EQ(doc.kindAt({}), Kind::Object);
    // A path leads through object members only: it cannot go on below a string, and "0" does not
    // pick an array's first element.
    for (const document::Path missing :
         {document::Path{"x"}, document::Path{"s", "x"}, document::Path{"a", "0"},
          document::Path{"o", "k", "z"}, document::Path{"o", "x"}}) {
        EXPECT_EQ(doc.kindAt(missing), std::nullopt);
        // The two accessors report a missing value differently: kindAt returns an empty optional,
        // so it can be used to ask first, while textAt throws.
        EXPECT_THROW(doc.textAt(missing), std::out_of_range);
    }
}

TEST(DocumentAccess, TopLevelValuesOfAnyKind) {
    const struct {
        std::string json;
        Kind kind;
        std::string written;
    } cases[] = {
        {"[]", Kind::Array, "[]"},
        {" {} ", Kind::Object, "{}"},
        {"\"x\"", Kind::String, "\"x\""},
        {"-0", Kind::Integer, "0"},
        {"2.50", Kind::Real, "2.5"},
        {"null", Kind::Null, "null"},
        {"[[]]", Kind::Array, "[\n    []\n]"},
    };
    for (const auto& c : cases) {
        const Document doc = Document::parse(c.json);
        EXPECT_EQ(doc.kindAt({}), c.kind) << c.json;
        // A top-level value that is no object has no members, which is answered with an empty
        // optional as well and not with an exception.
        EXPECT_EQ(doc.kindAt({"option"}), std::nullopt) << c.json;
        EXPECT_EQ(doc.write("\n"), c.written);
    }
}

TEST(DocumentAccess, SetMemberReplacesInPlaceOrAppends) {
    // An empty optional, so that the table can ask for null by name.
    const std::optional<std::string_view> null;
    const struct {
        std::string json;
        std::optional<std::string_view> value;
        std::string written;
    } cases[] = {
        {R"({"option": {"theme": "dark"}, "z": 1})", "C:/a",
         "{\n    \"option\": {\n        \"theme\": \"dark\",\n        \"pantry\": \"C:/a\"\n    "
         "},\n"
         "    \"z\": 1\n}"},
        {R"({"option": {}})", null, "{\n    \"option\": {\n        \"pantry\": null\n    }\n}"},
        {R"({"option": {"pantry": [1], "b": 2}})", "\"q\"\t",
         "{\n    \"option\": {\n        \"pantry\": \"\\\"q\\\"\\t\",\n        \"b\": 2\n    }\n}"},
        {R"({"option": {"a": 1, "pantry": "x", "pantry": null, "b": 2}})", "y",
         "{\n    \"option\": {\n        \"a\": 1,\n        \"pantry\": \"y\",\n        \"b\": 2\n"
         "    }\n}"},
        // Text from the field may hold a lone surrogate, or a pair as two sequences.
        {R"({"option": {}})", "\xed\xa0\x80",
         "{\n    \"option\": {\n        \"pantry\": \"\\ud800\"\n    }\n}"},
        {R"({"option": {}})", "\xed\xa0\xbd\xed\xb8\x80",
         "{\n    \"option\": {\n        \"pantry\": \"\\ud83d\\ude00\"\n    }\n}"},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh document, because setMember changes it in place.
        Document doc = Document::parse(c.json);
        doc.setMember({"option"}, "pantry", c.value);
        EXPECT_EQ(doc.write("\n"), c.written) << c.json;
        // Setting again finds the member, whether it was there or appended.
        doc.setMember({"option"}, "pantry", "again");
        EXPECT_EQ(doc.textAt({"option", "pantry"}), "again");
        // The last set must have replaced the member and not added a second one: a duplicate would
        // vanish on reading, and the two texts would differ.
        EXPECT_EQ(Document::parse(doc.write("\n")).write("\n"), doc.write("\n"));
    }

    Document doc = Document::parse(R"({"option": {}})");
    // The two halves of a pair arrive as separate three-byte sequences and are joined when they
    // are set: ED A0 BD ED B8 80 is stored as F0 9F 98 80. The text read back thus differs from
    // the bytes passed in.
    doc.setMember({"option"}, "pantry", "\xed\xa0\xbd\xed\xb8\x80");
    EXPECT_EQ(doc.textAt({"option", "pantry"}), "\xf0\x9f\x98\x80");
    doc.setMember({}, "top", std::nullopt);
    EXPECT_EQ(doc.kindAt({"top"}), Kind::Null);

    // The path has to lead to an existing object. An array, a string, a top-level array and a
    // missing member are refused; setMember does not create the parent.
    for (const char* json : {R"({"option": []})", R"({"option": "x"})", "[]", "{}"}) {
        Document bad = Document::parse(json);
        EXPECT_THROW(bad.setMember({"option"}, "pantry", "x"), std::invalid_argument) << json;
    }
    // Lone surrogates are taken, but other bytes that are not UTF-8 are refused: here a byte that
    // can never occur, and a lead byte whose continuation is missing.
    EXPECT_THROW(doc.setMember({"option"}, "pantry", "\xff"), std::invalid_argument);
    EXPECT_THROW(doc.setMember({"option"}, "pantry", "a\xc3"), std::invalid_argument);
}

// --- Numbers ----------------------------------------------------------------------------------

// Any double written and read again is the same double, in the form its size calls for.
TEST(DocumentNumbers, DoublesReadBackExactlyInTheirForm) {
    // A fixed seed, so a failing value comes up again in the next run.
    std::mt19937_64 random(20261215);
    // The pairs at 1e-4 and 1e16 lie on both sides of the change between fixed and exponent form.
    // 5e-324 and 1.7976931348623157e308 are the smallest and the largest positive double.
    std::vector<double> values = {0.0,       -0.0,
                                  1e-4,      9.999999999999999e-5,
                                  1e16,      9.999999999999998e15,
                                  5e-324,    1.7976931348623157e308,
                                  0.1,       1.0 / 3,
                                  123456.789};
    for (int i = 0; i < 20000; ++i) {
        double d;
        const std::uint64_t bits = random();
        // Random bits taken as a double reach all exponents, the tiny and the huge ones alike.
        // Some patterns are infinities or NaN, which the next test drops because the checks below
        // need finite values.
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            values.push_back(d);
        // Shifting by 11 leaves 53 bits, which a double holds exactly. Scaled down by 2 to the
        // power of 0 to 79, they add values of everyday size, which random bits seldom give.
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -(int)(random() % 80)));
    }
    for (const double d : values) {
        char buffer[64];
        // The shortest text that reads back to d. The scientific form always has an exponent, so
        // the reader sees a real; written plainly, zero would be "0", an integer, and negative
        // zero would lose its sign.
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
        const std::string text = Document::parse(std::string(buffer, end)).write("\n");
        double back;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        // from_chars stops at the first character that does not belong, so the end is compared to
        // make sure that all of the text is the number.
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        // Compared bit by bit, because == takes 0.0 and -0.0 for equal.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
        const double size = std::fabs(d);
        // The lower bound belongs to the fixed form and the upper one does not: 1e-4 is written as
        // 0.0001, 1e16 with an exponent.
        const bool fixed = size == 0 || (size >= 1e-4 && size < 1e16);
        if (fixed) {
            ASSERT_EQ(text.find('e'), std::string::npos) << text;
            // The point keeps a whole number a real when it is read again: 100 is written as
            // "100.0".
            ASSERT_NE(text.find('.'), std::string::npos) << text;
            ASSERT_NE(text.back(), '.') << text;
        } else {
            const std::size_t e = text.find('e');
            ASSERT_NE(e, std::string::npos) << text;
            ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
            // Leaving out the e and its sign, at least two digits have to remain: "1e-07" has 5
            // characters and its e at index 1, which gives 5 - 1 - 2 = 2.
            ASSERT_GE(text.size() - e - 2, 2u) << text;
            // The point may be missing, as in "5e-324", or follow the first digit directly: index
            // 1, or 2 behind a minus sign.
            ASSERT_EQ(text.find('.') == std::string::npos || text.find('.') == (d < 0 ? 2u : 1u),
                      true)
                << text;
        }
    }
}

TEST(DocumentNumbers, OutOfRangeAndEdges) {
    // Too large becomes Infinity and too small becomes zero, each keeping its sign. Exponents too
    // long for a machine integer must not wrap round, and must leave a zero a zero.
    // 2.4703282292062328e-324 lies just over half of the smallest double and is rounded up to it.
    // "-0" is an integer and loses its sign, "-0.000" is a real and keeps it.
    const struct {
        std::string json;
        std::string written;
    } cases[] = {
        {"1e400", "Infinity"},
        {"-1e400", "-Infinity"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0.5e309", "Infinity"},
        {"1000e-326", "1e-323"},
        {"0.0e99999999999", "0.0"},
        {"1e99999999999999999999", "Infinity"},
        {"0.000001e-99999999999", "0.0"},
        {"-0.000", "-0.0"},
        {"0e0", "0.0"},
        {"1E+2", "100.0"},
        {"2.4703282292062328e-324", "5e-324"},
        {"1.7976931348623159e308", "Infinity"},
        {"123456789012345678", "123456789012345678"},
        {"-0", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Document::parse(c.json).write("\n"), c.written) << c.json;
    }
}

// Large documents go out in pieces; joined, they are the whole text.
TEST(DocumentWrite, PiecesJoinToTheWholeText) {
    std::string json = "{\"option\": {\"pantry\": \"C:/work\"}, \"list\": [";
    for (int i = 0; i < 60000; ++i) {
        json += (i ? ", " : "") + std::string("{\"name\": \"entry \\u00e9 ") + std::to_string(i) +
                "\", \"values\": [1.5, NaN, " + std::to_string(i) + "]}";
    }
    // Strings longer than a piece.
    json += "], \"long\": \"" + std::string(3 << 20, 'x') + "\", \"escaped\": \"";
    // A million line feeds: the document stores one byte for each, but writes two, so the text
    // grows while it is being written.
    for (int i = 0; i < (1 << 20); ++i)
        json += "\\n";
    json += "\"}";
    const Document doc = Document::parse(json);
    for (const std::string_view lineEnd : {"\n", "\r\n"}) {
        std::string joined;
        int pieces = 0;
        doc.write(lineEnd, [&](std::string_view piece) {
            // The piece is copied at once, so nothing here depends on the view after the callback
            // returns.
            joined += piece;
            ++pieces;
        });
        // With a single piece the comparison below would say nothing about the joints.
        EXPECT_GT(pieces, 1);
        EXPECT_EQ(joined, doc.write(lineEnd));
    }
    std::string small;
    // A small document also goes out through the callback, and nothing of it may be held back at
    // the end.
    Document::parse("[]").write("\n", [&](std::string_view piece) { small += piece; });
    EXPECT_EQ(small, "[]");
}

// --- Generated documents ----------------------------------------------------------------------

// Random documents in loose JSON: writing what was read, then reading and writing that again,
// gives the same bytes, and the written form is pure ASCII in either line end.
class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // value puts space in front of itself but not behind, so the trailing space of the document is
    // added here.
    std::string document() {
        std::string out;
        value(out, 0);
        space(out);
        return out;
    }

  private:
    // Gives 0 to n - 1; n must be positive.
    int pick(int n) { return static_cast<int>(random_() % n); }

    void space(std::string& out) {
        static const char* kSpaces[] = {"", "", " ", "\n", "\t", "\r\n  ", "  "};
        // The number has to match the length of the array. Two of the seven entries are empty, so
        // tokens also stand side by side.
        out += kSpaces[pick(7)];
    }

    void string(std::string& out) {
        static const char* kPieces[] = {"a",
                                        "path/to",
                                        " ",
                                        "\\\"",
                                        "\\\\",
                                        "\\/",
                                        "\\n\\t\\r",
                                        "\\b\\f",
                                        "\\u0000",
                                        "\\u001F",
                                        "\\u00e9",
                                        "\xc3\xa9",
                                        "\xe6\x97\xa5",
                                        "\\u65E5",
                                        "\xf0\x9f\x98\x80",
                                        "\\ud83d\\ude00",
                                        "\\ud800",
                                        "\\udfff",
                                        "\x7f",
                                        "\\u007f",
                                        "\xef\xbf\xbf",
                                        "\\ud800\\ud800"};
        out += '"';
        for (int n = pick(5); n > 0; --n)
            out += kPieces[pick(std::size(kPieces))];
        out += '"';
    }

    void number(std::string& out) {
        static const char* kWords[] = {"NaN",  "Infinity", "-Infinity", "-0",    "0",    "1e400",
                                       "-0.0", "1E2",      "0.0001",    "1e-05", "1e16", "1e15"};
        switch (pick(4)) {
            case 0:
                out += kWords[pick(std::size(kWords))];
                break;
            case 1: {
                if (pick(2))
                    out += '-';
                // The first digit is never 0, since the reader refuses leading zeros. With up to
                // 39 more digits the integers outgrow 64 bits but stay far below the limit of
                // 4300.
                out += static_cast<char>('1' + pick(9));
                for (int n = pick(40); n > 0; --n)
                    out += static_cast<char>('0' + pick(10));
                break;
            }
            default: {
                char buffer[64];
                double d;
                const std::uint64_t bits = random_();
                std::memcpy(&d, &bits, sizeof d);
                if (!std::isfinite(d) || pick(2))
                    d = (pick(2000) - 1000) / 8.0 * std::pow(10.0, pick(40) - 20);
                // The general form writes a whole number such as 100 without a point, so this
                // branch yields integers as well as reals.
                out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, d,
                                                 pick(2) ? std::chars_format::scientific
                                                         : std::chars_format::general)
                                       .ptr);
            }
        }
    }

    void value(std::string& out, int depth) {
        space(out);
        // 0 and 1 are object and array. Past depth 6 only 2 to 6 are drawn, which are plain
        // values, so the recursion ends and nesting stays far below the reader's limit.
        const int kind = depth > 6 ? 2 + pick(5) : pick(7);
        switch (kind) {
            case 0:
            case 1: {
                const bool object = kind == 0;
                out += object ? '{' : '[';
                // Up to 29 entries at the top and up to 5 further down, which keeps the size in
                // check while the depth grows.
                const int n = pick(depth == 0 ? 30 : 6);
                for (int i = 0; i < n; ++i) {
                    if (i)
                        out += ',';
                    if (object) {
                        space(out);
                        // Few distinct names, so duplicates come often.
                        if (pick(2)) {
                            out += "\"n" + std::to_string(pick(8)) + "\"";
                        } else {
                            string(out);
                        }
                        space(out);
                        out += ':';
                    }
                    value(out, depth + 1);
                    space(out);
                }
                // An empty container gets its inner space here, as in "[ ]"; otherwise the loop
                // has already put space before the closing bracket.
                if (n == 0)
                    space(out);
                out += object ? '}' : ']';
                break;
            }
            case 2:
                string(out);
                break;
            case 3:
                out += pick(2) ? "true" : "false";
                break;
            case 4:
                out += "null";
                break;
            // Covers 5 and 6, so numbers come twice as often as each other plain value.
            default:
                number(out);
                break;
        }
    }

    // One engine feeds all choices, so adding or dropping a single pick changes everything
    // generated after it for the same seed.
    std::mt19937 random_;
};

TEST(DocumentRoundTrip, GeneratedDocumentsWriteToAFixedPoint) {
    Generator generator(8004);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = generator.document();
        std::string written;
        try {
            written = Document::parse(text).write("\n");
        } catch (const ParseError& e) {
            // The generator produces only what the reader accepts, so a refusal is a failure; the
            // text is printed because it exists nowhere else.
            FAIL() << e.what() << "\n" << text;
        }
        ASSERT_TRUE(std::all_of(written.begin(), written.end(), [](char c) {
            // Where char is signed, bytes from 0x80 upwards are negative and fail c > 0; where it
            // is unsigned, they fail the upper bound. DEL is shut out too, and the line feed is
            // the one control character allowed.
            return c > 0 && c < 0x7f && (c >= 0x20 || c == '\n');
        })) << written;
        const Document again = Document::parse(written);
        ASSERT_EQ(again.write("\n"), written) << text;
        // The bytes may differ in line ends only. The document read from the written text is used,
        // so this also shows that reading lost nothing.
        ASSERT_EQ(again.write("\r\n"), replaceAll(written, "\n", "\r\n")) << text;
    }
}

}  // namespace
