// The configuration document: a JSON value read from text and written back in the form the
// product reads. Text is WTF-8 throughout: UTF-8 that may also hold lone surrogates
// (U+D800..U+DFFF as three-byte sequences), so that every JSON string survives unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace document {

// A boolean's value is part of the document, not of its kind; textAt gives it as "true" or
// "false". (Not True and False: X11's headers, which Tk includes, define those as macros.)
enum class Kind { Null, Boolean, Integer, Real, String, Array, Object };

// Deeper documents are refused: the written form grows with the square of the depth.
inline constexpr int kMaxDepth = 1000;
// Integers with more digits are refused, so that a file we accept the product accepts too.
inline constexpr int kMaxIntegerDigits = 4300;

// Text that is not one valid JSON document. The message says what and where, for example
// "Expecting ',' delimiter: line 3 column 5 (char 42)": reason() is what ("Expecting ','
// delimiter", a part of the message), offset() the byte of the text where it was found.
class ParseError : public std::runtime_error {
  public:
    ParseError(std::string_view reason, std::size_t offset, std::string_view where);
    std::string_view reason() const noexcept { return std::string_view(what(), reasonLength_); }
    std::size_t offset() const noexcept { return offset_; }

  private:
    std::size_t reasonLength_;
    std::size_t offset_;
};

// A document that would take more memory than the reader was allowed.
class TooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where a document's memory comes from, and how much of it the reader may take. What is left
// out is the C++ heap, without a limit or hints; a program hands in its system's pages and the
// budget it allows.
struct Memory {
    // Bytes that the values, and the reader's work space while it builds them, may take beside
    // the text.
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    // Work space that comes and goes in large pieces; takePages throws std::bad_alloc.
    void* (*takePages)(std::size_t size) = nullptr;
    void (*releasePages)(void* data, std::size_t size) = nullptr;
    // Asks for large pages for a fresh buffer that is about to be filled.
    void (*adviseLargePages)(const void* data, std::size_t size) = nullptr;
    // Room for at least `size` bytes in `bytes`, what it holds kept, in a buffer so advised.
    void (*reserveOnLargePages)(std::string& bytes, std::size_t size) = nullptr;
};

// A path of member names from the root object, such as {"option", "pantry"}.
using Path = std::initializer_list<std::string_view>;

class Document {
  public:
    // Reads one JSON value from the whole text (UTF-8, no byte-order mark); any kind of value,
    // so the caller checks that it is an object. Throws ParseError. Throws TooLarge, before
    // asking for the memory, where the document would take more than `memory` allows. The
    // document keeps taking its memory from there.
    static Document parse(std::string text, const Memory& memory = {});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The text the document was read from, as it was read; its strings and numbers lie in it.
    std::string_view source() const;

    // The kind of the value at the path, or nothing when a step is missing or not an object.
    // An empty path names the root.
    std::optional<Kind> kindAt(Path path) const;

    // The value at the path as text: a string as it is stored, anything else as its JSON text
    // on one line, such as [1, 2]. Throws std::out_of_range when the path does not exist.
    std::string textAt(Path path) const;

    // Sets member `name` of the object at `parent` to a string, or to null when `text` is
    // nothing; a new member goes after the existing ones. Throws std::invalid_argument when the
    // parent is not an object or the text is not UTF-8 (lone surrogates are allowed).
    void setMember(Path parent, std::string_view name, std::optional<std::string_view> text);

    // The whole document in the writing form: pure ASCII, 4-space indent, no final line end.
    // `lineEnd` is "\n" or "\r\n".
    std::string write(std::string_view lineEnd) const;

    // The same text handed to `sink` piece by piece, so that a large document need not be
    // held twice. The pieces joined are exactly what write(lineEnd) returns.
    using Sink = std::function<void(std::string_view piece)>;
    void write(std::string_view lineEnd, const Sink& sink) const;

  private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace document
