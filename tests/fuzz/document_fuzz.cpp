// Any bytes: reading never crashes, and whatever is read writes to a fixed point in pure ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "document.hpp"

namespace {

// Aborting, unlike a plain return, makes the fuzzer stop and keep the input. Unlike assert, it
// also works in a build that defines NDEBUG.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "document_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input's own bytes as a field's text: refused unless UTF-8 (lone surrogates allowed),
    // and then stored so that it reads back the same.
    {
        document::Document field = document::Document::parse("{}");
        // Pointer and size go in together, so NUL bytes in the input count as text rather than
        // ending it.
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        bool taken = true;
        try {
            field.setMember({}, "field", text);
        } catch (const std::invalid_argument&) {
            taken = false;
        }
        if (taken) {
            // The reference is what the document holds after setMember, not the raw input, so the
            // check covers only the way out to text and back.
            const std::string stored = field.textAt({"field"});
            const std::string rewritten = field.write("\n");
            const document::Document saved = document::Document::parse(rewritten);
            check(saved.textAt({"field"}) == stored,
                  "field text changed on the way through the file");
            check(saved.write("\n") == rewritten, "writing the saved field changed it");
        }
    }

    std::optional<document::Document> doc;
    try {
        // Only ParseError counts as a refusal. Any other exception leaves the function uncaught
        // and ends the run as a failure.
        doc.emplace(
            document::Document::parse(std::string(reinterpret_cast<const char*>(data), size)));
    } catch (const document::ParseError& failure) {
        // An offset equal to size is allowed: it points just past the last byte, where a text that
        // stops too early fails.
        check(failure.offset() <= size, "failure's offset past the text");
        // The 2 covers the ": " after the reason, so a reason of 5 characters compares the first 7
        // of the message.
        check(std::string_view(failure.what()).substr(0, failure.reason().size() + 2) ==
                  std::string(failure.reason()) + ": ",
              "failure's message does not begin with its reason");
        return 0;
    }
    const std::string written = doc->write("\n");
    for (const char c : written) {
        // Bytes from 0x80 up fail either way: they are negative where char is signed, and above
        // 0x7f where it is not. Tab and CR fail too.
        check(c > 0 && c < 0x7f && (c >= 0x20 || c == '\n'), "written text is not printable ASCII");
    }
    // Parsed outside a try block: text that write produced but parse refuses ends the run.
    const document::Document again = document::Document::parse(written);
    check(again.write("\n") == written, "writing what was written changed it");

    std::string crlf;
    for (const char c : written) {
        // The loop above let no CR through, so "a\nb" becomes exactly "a\r\nb".
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    check(again.write("\r\n") == crlf, "CR LF form differs from the LF form");

    // The accessors the configuration file uses.
    (void)doc->textAt({});
    if (doc->kindAt({"option"}) == document::Kind::Object) {
        if (doc->kindAt({"option", "pantry"}))
            (void)doc->textAt({"option", "pantry"});
        doc->setMember({"option"}, "pantry", "C:/Users/Jos\xc3\xa9");
        const document::Document saved = document::Document::parse(doc->write("\n"));
        check(saved.textAt({"option", "pantry"}) == "C:/Users/Jos\xc3\xa9", "pantry lost");
    }

    return 0;
}
