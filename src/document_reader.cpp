// The reader: JSON text into the document's tree, as a loop over explicit stacks, so that no
// input can exhaust the call stack. Failures name their reason and place as the product does.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "document.hpp"
#include "document_tree.hpp"
#include "wtf8.hpp"

namespace document {
namespace {

constexpr std::size_t kHashFrom = 16;  // objects with more members find duplicates by hash

// The length of the strictly valid UTF-8 sequence at p: WTF-8 without its lone surrogates.
// Returns 0 for an invalid sequence.
std::size_t utf8Length(const Byte* p, const Byte* end) {
    char32_t code = 0;
    const std::size_t n = wtf8::decode(view(p, end), 0, code);
    return wtf8::isHigh(code) || wtf8::isLow(code) ? 0 : n;
}

constexpr auto kReadPlain = plainTable(true);

// The byte that a backslash and this letter stand for; 0 where it is no such escape (\u
// included, which is read apart). "/" may be escaped but is never written so.
constexpr std::array<char, 256> readEscapeTable() {
    std::array<char, 256> t{};
    for (const auto& [letter, byte] : kShortEscapes) {
        t[static_cast<Byte>(letter)] = byte;
    }
    t['/'] = '/';
    return t;
}
constexpr auto kReadEscape = readEscapeTable();

// A hexadecimal digit's value, of either case; 16 for any other byte.
constexpr std::array<Byte, 256> hexTable() {
    std::array<Byte, 256> t{};
    for (Byte& value : t) {
        value = 16;
    }
    for (int i = 0; i < 10; ++i) {
        t['0' + i] = static_cast<Byte>(i);
    }
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = t['A' + i] = static_cast<Byte>(10 + i);
    }
    return t;
}
constexpr auto kHexValue = hexTable();

// The value of the four hexadecimal digits at p, or nothing when they are not all there.
std::optional<std::uint32_t> hex4(const Byte* p, const Byte* end) {
    if (end - p < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const Byte digit = kHexValue[p[i]];
        if (digit == 16) {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

// Where the number whose digits begin at p ends: its integer part, then a fraction and an
// exponent where they are whole (what is left of one is not the number's). Sets `integerEnd` to
// the end of the integer part; nullptr when no digit begins it.
const Byte* numberEnd(const Byte* p, const Byte* end, const Byte*& integerEnd) {
    const auto digit = [end](const Byte* q) { return q < end && *q >= '0' && *q <= '9'; };
    if (!digit(p)) {
        return nullptr;
    }
    // A leading zero stands alone.
    if (*p++ != '0') {
        while (digit(p)) {
            ++p;
        }
    }
    integerEnd = p;
    if (p < end && *p == '.' && digit(p + 1)) {
        p += 2;
        while (digit(p)) {
            ++p;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const Byte* q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) {
            ++q;
        }
        if (digit(q)) {
            while (digit(q)) {
                ++q;
            }
            p = q;
        }
    }
    return p;
}

// A number that from_chars found too large or too small for a double, as infinity or zero with
// its sign. Which one follows from its decimal exponent: the digits before the point, or the
// zeros after a leading "0.", plus the exponent written.
double outOfRange(const Byte* start, const Byte* integerEnd, const Byte* end) {
    const bool negative = *start == '-';
    const Byte* q = start + (negative ? 1 : 0);
    long magnitude = 0;
    if (*q != '0') {
        magnitude = integerEnd - q;
    } else if (q + 1 < end && q[1] == '.') {
        for (q += 2; q < end && *q == '0'; ++q) {
            --magnitude;
        }
    }
    while (q < end && *q != 'e' && *q != 'E') {
        ++q;
    }
    if (q < end) {
        ++q;
        const bool down = *q == '-';
        if (*q == '-' || *q == '+') {
            ++q;
        }
        long exponent = 0;
        for (; q < end && exponent < 100000000; ++q) {
            exponent = exponent * 10 + (*q - '0');
        }
        magnitude += down ? -exponent : exponent;
    }
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

// The reader's values not yet in place, in segments that never move: it grows without copying,
// and a closed run leaves it a segment at a time, so that a long run is not held twice. The
// segments come from the document's memory in whole pages and go back at once.
class ValueStack {
  public:
    explicit ValueStack(Tree& tree) : tree_(tree) {}
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    ~ValueStack() {
        while (!segments_.empty()) {
            release();
        }
    }

    std::size_t size() const { return size_; }
    Value& operator[](std::size_t i) { return segments_[i >> kShift][i & kMask]; }

    void push(const Value& v) {
        if (size_ == segments_.size() << kShift) {
            tree_.charge(kBytes);
            segments_.reserve(segments_.size() + 1);
            segments_.push_back(static_cast<Value*>(tree_.memory.takePages(kBytes)));
        }
        (*this)[size_++] = v;
    }

    // Moves the values from `from` to the top into `to`, the last segment first; each segment
    // emptied goes, but one kept for the values to come.
    void moveOut(std::size_t from, Value* to) {
        while (size_ > from) {
            const std::size_t begin = std::max(from, (size_ - 1) & ~kMask);
            std::memcpy(static_cast<void*>(to + (begin - from)), &(*this)[begin],
                        (size_ - begin) * sizeof(Value));
            size_ = begin;
            while (segments_.size() > ((size_ + kMask) >> kShift) + 1) {
                release();
            }
        }
    }

  private:
    static constexpr int kShift = 13;
    static constexpr std::size_t kSegment = std::size_t{1} << kShift, kMask = kSegment - 1;
    static constexpr std::size_t kBytes = kSegment * sizeof(Value);

    void release() {
        tree_.memory.releasePages(segments_.back(), kBytes);
        segments_.pop_back();
        tree_.refund(kBytes);
    }

    Tree& tree_;
    std::vector<Value*> segments_;
    std::size_t size_ = 0;
};

class Parser {
  public:
    explicit Parser(Tree& tree)
        : tree_(tree),
          begin_(reinterpret_cast<const Byte*>(tree.text.data())),
          p_(begin_),
          end_(begin_ + tree.text.size()),
          stack_(tree) {}

    void run();

  private:
    struct Frame {
        std::size_t start = 0;  // where its children begin on the stack
        bool object = false;
        bool hashed = false;
        std::size_t replacing = kNone;   // member whose value the next one replaces
        std::vector<std::size_t> table;  // member index + 1 by hash of name, when hashed
    };
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    [[noreturn]] void fail(const char* reason, const Byte* at) const;
    [[noreturn]] void failBadUtf8(const Byte* at) const;

    void skipSpace() {
        for (;;) {
            // Indentation comes in runs of spaces: eight at a time.
            while (end_ - p_ >= 8 && std::memcmp(p_, "        ", 8) == 0) {
                p_ += 8;
            }
            if (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
                ++p_;
                continue;
            }
            return;
        }
    }
    // Goes past `w` where the text goes on with it.
    bool skipWord(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size())) {
            return false;
        }
        p_ += w.size();
        return true;
    }

    Value string();
    // Grows the decoded store ahead of need, on large pages, rather than by appending.
    void reserveDecoded() {
        // Decoding never lengthens a string, so a small document needs no more than its text.
        const std::size_t ahead = std::min<std::size_t>(1 << 16, tree_.text.size());
        std::string& store = tree_.decoded;
        if (store.capacity() - store.size() >= ahead) {
            return;
        }
        const std::size_t size = std::max(2 * store.capacity(), store.size() + ahead);
        const std::size_t old = store.capacity();
        tree_.charge(size);
        tree_.memory.reserveOnLargePages(store, size);
        tree_.refund(old);
    }
    void escapedRest(const Byte* open, const Byte* from, std::size_t offset, Value& v);
    const Byte* unicodeEscape(const Byte* p, std::string& out) const;
    Value number();
    void open(bool object);
    void close();
    void memberName();
    void addValue(const Value& v);
    void growTable(Frame& f, std::size_t size);
    std::size_t findMember(Frame& f, std::string_view name);
    void hashInsert(Frame& f, std::size_t member);

    Tree& tree_;
    const Byte* begin_;
    const Byte* p_;
    const Byte* end_;
    ValueStack stack_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
};

void Parser::failBadUtf8(const Byte* at) const {
    std::string reason = "Invalid UTF-8 byte 0x";
    reason += kHexDigits[*at >> 4];
    reason += kHexDigits[*at & 0xf];
    fail(reason.c_str(), at);
}

// The text counts as decoded before it is parsed, so a byte that is not UTF-8 anywhere after
// the fault wins over the fault. Everything before the fault has been checked already.
void Parser::fail(const char* reason, const Byte* at) const {
    if (std::strncmp(reason, "Invalid UTF-8", 13) != 0) {
        for (const Byte* q = at; q < end_;) {
            const std::size_t n = utf8Length(q, end_);
            if (n == 0) {
                failBadUtf8(q);
            }
            q += n;
        }
    }
    std::size_t line = 1, column = 1, chars = 0;
    for (const Byte* q = begin_; q < at; ++q) {
        if ((*q & 0xc0) == 0x80) {
            continue;
        }
        ++chars;
        ++column;
        if (*q == '\n') {
            ++line;
            column = 1;
        }
    }
    throw ParseError(reason, static_cast<std::size_t>(at - begin_),
                     "line " + std::to_string(line) + " column " + std::to_string(column) +
                         " (char " + std::to_string(chars) + ")");
}

void Parser::run() {
    if (end_ - begin_ >= 3 && begin_[0] == 0xef && begin_[1] == 0xbb && begin_[2] == 0xbf) {
        fail("Unexpected UTF-8 BOM", begin_);
    }
    for (;;) {
        // A value starts here.
        skipSpace();
        if (p_ == end_) {
            fail("Expecting value", p_);
        }
        switch (*p_) {
            case '{':
            case '[': {
                const bool object = *p_ == '{';
                open(object);
                ++p_;
                skipSpace();
                if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    close();
                    break;
                }
                if (object) {
                    memberName();
                }
                continue;
            }
            case '"':
                addValue(string());
                break;
            case 't':
            case 'f':
            case 'n':
                if (skipWord("true")) {
                    addValue(Value::boolean(true));
                } else if (skipWord("false")) {
                    addValue(Value::boolean(false));
                } else if (skipWord("null")) {
                    addValue(Value::of(Kind::Null));
                } else {
                    fail("Expecting value", p_);
                }
                break;
            default:
                addValue(number());
                break;
        }
        // A value ended: close what it ends, until something else must follow.
        for (;;) {
            skipSpace();
            if (depth_ == 0) {
                if (p_ != end_) {
                    fail("Extra data", p_);
                }
                return;
            }
            const Frame& f = frames_[depth_ - 1];
            if (p_ < end_ && *p_ == (f.object ? '}' : ']')) {
                ++p_;
                close();
                continue;
            }
            if (p_ == end_ || *p_ != ',') {
                fail("Expecting ',' delimiter", p_);
            }
            const Byte* comma = p_++;
            skipSpace();
            if (p_ < end_ && *p_ == (f.object ? '}' : ']')) {
                fail(f.object ? "Illegal trailing comma before end of object"
                              : "Illegal trailing comma before end of array",
                     comma);
            }
            if (f.object) {
                memberName();
            }
            break;
        }
    }
}

void Parser::open(bool object) {
    if (depth_ == static_cast<std::size_t>(kMaxDepth)) {
        fail("Nesting deeper than 1000 levels", p_);
    }
    if (frames_.size() == depth_) {
        frames_.emplace_back();
    }
    Frame& f = frames_[depth_++];
    f.start = stack_.size();
    f.object = object;
    f.hashed = false;
    f.replacing = kNone;
}

void Parser::close() {
    Frame& f = frames_[--depth_];
    const std::size_t n = stack_.size() - f.start;
    const Kind kind = f.object ? Kind::Object : Kind::Array;
    Value v = Value::of(kind);
    if (n) {
        Value* run = tree_.allocate(n + 1);
        run->bits = f.object ? n / 2 : n;
        stack_.moveOut(f.start, run + 1);
        v = Value::pointingTo(kind, run);
    }
    if (f.hashed) {
        f.table.clear();
    }
    addValue(v);
}

// A value read whole: the root, the new value of a member named again, or the next child.
void Parser::addValue(const Value& v) {
    if (depth_ == 0) {
        tree_.root = v;
        return;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.replacing != kNone) {
        stack_[f.start + 2 * f.replacing + 1] = v;
        f.replacing = kNone;
    } else {
        stack_.push(v);
    }
}

void Parser::growTable(Frame& f, std::size_t size) {
    const std::size_t before = f.table.capacity();
    if (size > before) {
        tree_.charge((size - before) * sizeof(std::size_t));
    }
    f.table.assign(size, 0);
}

void Parser::memberName() {
    if (p_ == end_ || *p_ != '"') {
        fail("Expecting property name enclosed in double quotes", p_);
    }
    const Value name = string();
    Frame& f = frames_[depth_ - 1];
    const std::size_t found = findMember(f, tree_.bytes(name));
    if (found != kNone) {
        // The first one's position, the last one's value.
        f.replacing = found;
    } else {
        const std::size_t index = (stack_.size() - f.start) / 2;
        stack_.push(name);
        if (f.hashed) {
            hashInsert(f, index + 1);
        }
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':') {
        fail("Expecting ':' delimiter", p_);
    }
    ++p_;
}

std::size_t Parser::findMember(Frame& f, std::string_view name) {
    const std::size_t members = (stack_.size() - f.start) / 2;
    if (!f.hashed && members >= kHashFrom) {
        f.hashed = true;
        growTable(f, 64);
        for (std::size_t i = 0; i < members; ++i) {
            hashInsert(f, i + 1);
        }
    }
    if (!f.hashed) {
        for (std::size_t i = 0; i < members; ++i) {
            if (tree_.bytes(stack_[f.start + 2 * i]) == name) {
                return i;
            }
        }
        return kNone;
    }
    const std::size_t mask = f.table.size() - 1;
    for (std::size_t h = std::hash<std::string_view>{}(name)&mask; f.table[h]; h = (h + 1) & mask) {
        const std::size_t i = f.table[h] - 1;
        if (tree_.bytes(stack_[f.start + 2 * i]) == name) {
            return i;
        }
    }
    return kNone;
}

// `count` is the number of members with the new one last.
void Parser::hashInsert(Frame& f, std::size_t count) {
    if (count * 2 > f.table.size()) {
        growTable(f, f.table.size() * 4);
        for (std::size_t i = 0; i + 1 < count; ++i) {
            hashInsert(f, i + 1);
        }
    }
    const std::size_t mask = f.table.size() - 1;
    const std::string_view name = tree_.bytes(stack_[f.start + 2 * (count - 1)]);
    std::size_t h = std::hash<std::string_view>{}(name)&mask;
    while (f.table[h]) {
        h = (h + 1) & mask;
    }
    f.table[h] = count;
}

Value Parser::string() {
    const Byte* open = p_;
    const Byte* p = p_ + 1;
    const Byte* first = p;
    for (;;) {
        while (p < end_ && kReadPlain[*p]) {
            ++p;
        }
        if (p == end_) {
            fail("Unterminated string starting at", open);
        }
        if (*p == '"') {
            break;
        }
        if (*p == '\\') {
            Value v;
            reserveDecoded();
            const std::size_t offset = tree_.decoded.size();
            tree_.decoded.append(reinterpret_cast<const char*>(first), p - first);
            p_ = p;
            escapedRest(open, p, offset, v);
            return v;
        }
        if (*p < 0x20) {
            fail("Invalid control character at", p);
        }
        const std::size_t n = utf8Length(p, end_);
        if (n == 0) {
            failBadUtf8(p);
        }
        p += n;
    }
    p_ = p + 1;
    return tree_.span(Kind::String, Store::Text, first - begin_, p - first);
}

// Decodes the rest of a string from its first backslash into the decoded store.
void Parser::escapedRest(const Byte* open, const Byte* p, std::size_t offset, Value& v) {
    std::string& out = tree_.decoded;
    for (;;) {
        const Byte* run = p;
        while (p < end_ && kReadPlain[*p]) {
            ++p;
        }
        out.append(reinterpret_cast<const char*>(run), p - run);
        if (p == end_) {
            fail("Unterminated string starting at", open);
        }
        const Byte c = *p;
        if (c == '"') {
            break;
        }
        if (c < 0x20) {
            fail("Invalid control character at", p);
        }
        if (c >= 0x80) {
            const std::size_t n = utf8Length(p, end_);
            if (n == 0) {
                failBadUtf8(p);
            }
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        // A backslash.
        if (end_ - p < 2) {
            fail("Unterminated string starting at", open);
        }
        if (p[1] == 'u') {
            p = unicodeEscape(p, out);
        } else if (const char byte = kReadEscape[p[1]]) {
            out += byte;
            p += 2;
        } else {
            fail("Invalid \\escape", p);
        }
    }
    v = tree_.span(Kind::String, Store::Decoded, offset, out.size() - offset);
    p_ = p + 1;
}

// The \u escape at p, joined with a second one that completes a surrogate pair; a lone surrogate
// stays as it is. Returns where the string goes on.
const Byte* Parser::unicodeEscape(const Byte* p, std::string& out) const {
    std::optional<std::uint32_t> code = hex4(p + 2, end_);
    if (!code) {
        fail("Invalid \\uXXXX escape", p);
    }
    p += 6;
    if (wtf8::isHigh(*code) && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        if (const auto low = hex4(p + 2, end_); low && wtf8::isLow(*low)) {
            code = wtf8::joined(*code, *low);
            p += 6;
        }
    }
    wtf8::appendCodePoint(out, *code);
    return p;
}

Value Parser::number() {
    const Byte* start = p_;
    const bool negative = *start == '-';
    if (!negative && skipWord("NaN")) {
        return tree_.real(std::numeric_limits<double>::quiet_NaN());
    }
    p_ = start + (negative ? 1 : 0);
    if (skipWord("Infinity")) {
        return tree_.real(negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
    }
    const Byte* integerEnd = nullptr;
    const Byte* p = numberEnd(p_, end_, integerEnd);
    if (p == nullptr) {
        fail("Expecting value", start);
    }
    p_ = p;
    if (p == integerEnd) {
        const std::size_t digits = p - start - (negative ? 1 : 0);
        if (digits > static_cast<std::size_t>(kMaxIntegerDigits)) {
            fail("Integer of more than 4300 digits", start);
        }
        // "-0" is written "0".
        if (negative && digits == 1 && start[1] == '0') {
            ++start;
        }
        return tree_.span(Kind::Integer, Store::Text, start - begin_, p - start);
    }
    double real = 0;
    const auto [end, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                              reinterpret_cast<const char*>(p), real);
    if (error == std::errc::result_out_of_range) {
        real = outOfRange(start, integerEnd, p);
    } else if (error != std::errc() || end != reinterpret_cast<const char*>(p)) {
        fail("Expecting value", start);
    }
    return tree_.real(real);
}

}  // namespace

void read(Tree& tree) {
    Parser(tree).run();
}

}  // namespace document
