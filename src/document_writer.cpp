// The writer: the document's tree in the writing form, pure ASCII, into one text or in pieces.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "document.hpp"
#include "document_tree.hpp"
#include "wtf8.hpp"

namespace document {
namespace {

constexpr auto kWritePlain = plainTable(false);

// The letter that follows a backslash for this byte; 0 where the byte takes \u.
constexpr std::array<char, 256> writeEscapeTable() {
    std::array<char, 256> t{};
    for (const auto& [letter, byte] : kShortEscapes) {
        t[static_cast<Byte>(byte)] = letter;
    }
    return t;
}
constexpr auto kWriteEscape = writeEscapeTable();

// Writes "\\u" and the unit's four hexadecimal digits at `to`; returns their end.
char* escapeUnit(char* to, std::uint32_t unit) {
    to[0] = '\\';
    to[1] = 'u';
    to[2] = kHexDigits[unit >> 12];
    to[3] = kHexDigits[(unit >> 8) & 0xf];
    to[4] = kHexDigits[(unit >> 4) & 0xf];
    to[5] = kHexDigits[unit & 0xf];
    return to + 6;
}

class Writer {
  public:
    // An empty line end writes everything on one line with ", " between items. With a sink,
    // the text goes out in pieces of about `expected` bytes; without, it is kept whole.
    Writer(const Tree& tree, std::string_view lineEnd, std::size_t expected,
           const Document::Sink* sink = nullptr)
        : tree_(tree), lineEnd_(lineEnd), sink_(sink) {
        tree_.memory.reserveOnLargePages(out_, expected);
        end_ = limit_ = out_.data();
    }

    void value(const Value& root);
    std::string finish() {
        out_.resize(end_ - out_.data());
        if (sink_) {
            if (!out_.empty()) {
                (*sink_)(out_);
            }
            return {};
        }
        return std::move(out_);
    }

  private:
    char* roomFor(std::size_t n) {
        if (static_cast<std::size_t>(limit_ - end_) < n) {
            grow(n);
        }
        return end_;
    }
    void grow(std::size_t n);
    void put(const char* s, std::size_t n) {
        std::memcpy(roomFor(n), s, n);
        end_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        *roomFor(1) = c;
        ++end_;
    }
    void newline(std::size_t depth);
    void scalar(const Value& v);
    void string(std::string_view s);
    void real(double d);

    const Tree& tree_;
    std::string_view lineEnd_;
    const Document::Sink* sink_;
    std::string out_;
    char* end_;    // the end of what is written, in out_
    char* limit_;  // the end of out_'s size
};

// The buffer's size follows the text in steps; its first touch happens here, not all at once.
void Writer::grow(std::size_t n) {
    constexpr std::size_t kChunk = 1 << 16;
    std::size_t used = end_ - out_.data();
    if (sink_ && used + n > out_.capacity() && used > 0) {
        (*sink_)(std::string_view(out_.data(), used));
        used = 0;
    }
    const std::size_t capacity = out_.capacity();
    // Within the room reserved, in steps of at most kChunk; past it, by what the buffer holds
    // already, up to a step, so that a small document's buffer is not zeroed far past its end.
    // With a sink the buffer only grows for a single piece larger than itself.
    const std::size_t room = capacity - used;
    const std::size_t chunk =
        room >= n || sink_ ? std::min(kChunk, room) : std::min(kChunk, out_.size());
    if (out_.size() - used < n) {
        out_.resize(used + std::max(n, chunk));
    }
    if (out_.capacity() != capacity) {
        tree_.memory.adviseLargePages(out_.data(), out_.capacity());
    }
    end_ = out_.data() + used;
    limit_ = out_.data() + out_.size();
}

void Writer::newline(std::size_t depth) {
    static const std::string kSpaces(4 * (kMaxDepth + 1), ' ');
    if (lineEnd_.empty()) {
        return;
    }
    const std::size_t indent = std::min(4 * depth, kSpaces.size());
    char* to = roomFor(lineEnd_.size() + indent);
    std::memcpy(to, lineEnd_.data(), lineEnd_.size());
    std::memcpy(to + lineEnd_.size(), kSpaces.data(), indent);
    end_ += lineEnd_.size() + indent;
}

void Writer::value(const Value& root) {
    struct Level {
        const Value* container;
        std::size_t next;
    };
    std::vector<Level> levels;
    const Value* v = &root;
    for (;;) {
        const Kind kind = v->kind();
        if ((kind == Kind::Array || kind == Kind::Object) && v->length() > 0) {
            put(kind == Kind::Object ? '{' : '[');
            levels.push_back({v, 0});
        } else {
            scalar(*v);
        }
        // Find the next value to write, closing finished containers on the way.
        v = nullptr;
        while (!levels.empty()) {
            Level& top = levels.back();
            const bool object = top.container->kind() == Kind::Object;
            if (top.next < top.container->length()) {
                if (top.next > 0) {
                    put(lineEnd_.empty() ? std::string_view(", ") : std::string_view(","));
                }
                newline(levels.size());
                const std::size_t i = top.next++;
                if (object) {
                    string(tree_.bytes(top.container->children()[2 * i]));
                    put(": ", 2);
                    v = &top.container->children()[2 * i + 1];
                } else {
                    v = &top.container->children()[i];
                }
                break;
            }
            levels.pop_back();
            newline(levels.size());
            put(object ? '}' : ']');
        }
        if (!v) {
            return;
        }
    }
}

void Writer::scalar(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            put("null");
            break;
        case Kind::Boolean:
            put(v.truth() ? "true" : "false");
            break;
        case Kind::Integer:
            put(tree_.bytes(v));
            break;
        case Kind::Real:
            real(v.real());
            break;
        case Kind::String:
            string(tree_.bytes(v));
            break;
        case Kind::Array:
            put("[]");
            break;
        case Kind::Object:
            put("{}");
            break;
    }
}

void Writer::string(std::string_view s) {
    const auto* p = reinterpret_cast<const Byte*>(s.data());
    const auto* end = p + s.size();
    put('"');
    while (p < end) {
        const Byte* run = p;
        while (p < end && kWritePlain[*p]) {
            ++p;
        }
        put(reinterpret_cast<const char*>(run), p - run);
        if (p == end) {
            break;
        }
        if (const char letter = kWriteEscape[*p]) {
            char* to = roomFor(2);
            to[0] = '\\';
            to[1] = letter;
            end_ += 2;
            ++p;
            continue;
        }
        char32_t code = 0;
        p += wtf8::decode(view(p, end), 0, code);
        char* to = roomFor(12);
        if (code > 0xffff) {
            to = escapeUnit(to, 0xd800 + ((code - 0x10000) >> 10));
            to = escapeUnit(to, 0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            to = escapeUnit(to, code);
        }
        end_ = to;
    }
    put('"');
}

void Writer::real(double d) {
    if (std::isnan(d)) {
        return put("NaN");
    }
    if (std::isinf(d)) {
        return put(d > 0 ? "Infinity" : "-Infinity");
    }
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    const std::string_view sci(buffer, result.ptr - buffer);
    const std::size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    if (exponent < -4 || exponent > 15) {
        return put(sci);
    }

    // Fixed notation from the shortest digits.
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        put('-');
        mantissa.remove_prefix(1);
    }
    char digits[20];
    std::size_t count = 0;
    for (const char c : mantissa) {
        if (c != '.') {
            digits[count++] = c;
        }
    }
    if (exponent < 0) {
        put("0.", 2);
        for (int i = -1; i > exponent; --i) {
            put('0');
        }
        put(digits, count);
        return;
    }
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    put(digits, std::min(whole, count));
    for (std::size_t i = count; i < whole; ++i) {
        put('0');
    }
    put('.');
    if (count > whole) {
        put(digits + whole, count - whole);
    } else {
        put('0');
    }
}

}  // namespace

std::string written(const Tree& tree, const Value& v, std::string_view lineEnd,
                    std::size_t expected) {
    Writer writer(tree, lineEnd, expected);
    writer.value(v);
    return writer.finish();
}

void writeInPieces(const Tree& tree, std::string_view lineEnd, const Document::Sink& sink) {
    Writer writer(tree, lineEnd, 1 << 20, &sink);
    writer.value(tree.root);
    writer.finish();
}

}  // namespace document
