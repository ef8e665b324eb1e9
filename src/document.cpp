// The document keeps the text it was read from: integers and strings without escapes stay views
// into it, so a value is 8 bytes and most strings cost nothing beyond the text itself. The
// children of each array or object lie side by side in blocks that never move; an object's
// children alternate name, value. Reader and writer are loops over explicit stacks, so no input
// can exhaust the call stack.
#include "document.hpp"

#include "platform.hpp"
#include "wtf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace document {
namespace {

using Byte = unsigned char;

// A value in 8 bytes. The kind lies in the low 3 bits; the rest depends on it:
// - Boolean: bit 3, its truth.
// - Integer and String: their bytes as a place in a store, the text read or, with bit 3, the
//   decoded one: the offset from bit 5 and the length above it. A place too large for those
//   (bit 4) is kept in the document's side table, at the index from bit 5.
// - Real: the address of its double, in a block; blocks hold 8-byte slots, so the low 3 bits of
//   an address are free.
// - Array and Object: the address of their run, whose first slot is the count (members for an
//   object, whose children then alternate name, value); 0 when empty.
struct Value {
    std::uint64_t bits;

    static constexpr std::uint64_t kDecoded = 8, kWide = 16;
    // Offsets to 32 GiB, lengths to 16 MiB: a longer string is rare, a larger text refused.
    static constexpr int kOffsetShift = 5, kOffsetBits = 35, kLengthShift = 40;
    static constexpr std::uint64_t kOffsetMost = (std::uint64_t{1} << kOffsetBits) - 1;
    static constexpr std::uint64_t kLengthMost = (std::uint64_t{1} << (64 - kLengthShift)) - 1;

    Kind kind() const { return static_cast<Kind>(bits & 7); }
    bool truth() const { return (bits & 8) != 0; }
    bool decoded() const { return (bits & kDecoded) != 0; }
    bool wide() const { return (bits & kWide) != 0; }
    std::size_t offset() const {
        return static_cast<std::size_t>((bits >> kOffsetShift) & kOffsetMost);
    }
    std::size_t wideIndex() const { return static_cast<std::size_t>(bits >> kOffsetShift); }
    std::size_t textLength() const { return static_cast<std::size_t>(bits >> kLengthShift); }

    Value* slots() const {
        return reinterpret_cast<Value*>(static_cast<std::uintptr_t>(bits & ~std::uint64_t{7}));
    }
    double real() const { return std::bit_cast<double>(slots()->bits); }
    // Members or elements.
    std::size_t length() const { return bits >> 3 ? static_cast<std::size_t>(slots()->bits) : 0; }
    Value* children() const { return slots() + 1; }

    static Value of(Kind kind, std::uint64_t rest = 0) {
        return Value{static_cast<std::uint64_t>(kind) | rest};
    }
    static Value boolean(bool truth) { return of(Kind::Boolean, truth ? 8 : 0); }
    // A real or a container whose slots begin at `at`.
    static Value at(Kind kind, const Value* slots) {
        return of(kind, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slots)));
    }
};
static_assert(sizeof(Value) == 8 && alignof(Value) == 8);

constexpr std::size_t kHashFrom = 16;  // objects with more members find duplicates by hash

std::string_view view(const Byte* p, const Byte* end) {
    return std::string_view(reinterpret_cast<const char*>(p), end - p);
}

// The length of the strictly valid UTF-8 sequence at p: WTF-8 without its lone surrogates.
// Returns 0 for an invalid sequence.
std::size_t utf8Length(const Byte* p, const Byte* end) {
    char32_t code = 0;
    const std::size_t n = wtf8::decode(view(p, end), 0, code);
    return wtf8::isHigh(code) || wtf8::isLow(code) ? 0 : n;
}

// Text from outside (a field's content) may hold lone surrogates but nothing else that strict
// UTF-8 refuses. A surrogate pair written as two sequences is joined, as the reader joins an
// escaped pair, so that equal texts have equal bytes.
std::string normalizedWtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t n = wtf8::decode(text, at, code);
        if (n == 0) {
            throw std::invalid_argument("text is not UTF-8: byte " +
                                        std::to_string(static_cast<Byte>(text[at])) +
                                        " at offset " + std::to_string(at));
        }
        at += n;
        char32_t low = 0;
        if (wtf8::isHigh(code) && at < text.size() && wtf8::decode(text, at, low) != 0 &&
            wtf8::isLow(low)) {
            code = wtf8::joined(code, low);
            at += 3;
        }
        wtf8::appendCodePoint(out, code);
    }
    return out;
}

// Bytes that stand for themselves inside a string, when reading and when writing.
constexpr std::array<bool, 256> plainTable(bool nonAscii) {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[c] = c != '"' && c != '\\';
    }
    t[0x7f] = nonAscii;  // the reader takes DEL as is; the writer escapes it
    return t;
}
constexpr auto kReadPlain = plainTable(true);
constexpr auto kWritePlain = plainTable(false);

// The two-character escapes: the letter after the backslash, and the byte it stands for.
constexpr std::pair<char, char> kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};

// Reading: the byte that a backslash and this letter stand for; 0 where it is no such escape
// (\u included, which is read apart). "/" may be escaped but is never written so.
constexpr std::array<char, 256> readEscapeTable() {
    std::array<char, 256> t{};
    for (const auto& [letter, byte] : kShortEscapes) {
        t[static_cast<Byte>(letter)] = byte;
    }
    t['/'] = '/';
    return t;
}
// Writing: the letter that follows a backslash for this byte; 0 where the byte takes \u.
constexpr std::array<char, 256> writeEscapeTable() {
    std::array<char, 256> t{};
    for (const auto& [letter, byte] : kShortEscapes) {
        t[static_cast<Byte>(byte)] = letter;
    }
    return t;
}
constexpr auto kReadEscape = readEscapeTable();
constexpr auto kWriteEscape = writeEscapeTable();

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
constexpr char kHexDigits[] = "0123456789abcdef";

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

}  // namespace

// What a document holds; Document::Impl is this.
struct Tree {
    std::string text;     // the text read; views point into it
    std::string decoded;  // strings that had escapes, and strings set later
    std::vector<std::pair<std::uint64_t, std::uint64_t>> wide;  // places too large for a value
    std::vector<std::unique_ptr<Value[]>> blocks;
    Value* cursor = nullptr;  // free room in the newest shared block
    std::size_t left = 0;
    std::size_t lastBlock = 0;
    Value root = Value::of(Kind::Null);
    // Bytes the reader may still take for values, stack and tables; a file that needs more is
    // refused before the memory is asked for, not by the system when it runs out.
    std::uint64_t spare = std::numeric_limits<std::uint64_t>::max();

    void take(std::uint64_t bytes) {
        if (bytes > spare) {
            throw TooLarge("the configuration needs more memory than it may take");
        }
        spare -= bytes;
    }
    void giveBack(std::uint64_t bytes) {
        spare += std::min(bytes, std::numeric_limits<std::uint64_t>::max() - spare);
    }

    // An integer or a string: `length` bytes at `offset` in the text, or in the decoded store.
    Value place(Kind kind, std::size_t offset, std::size_t length, bool inDecoded) {
        const std::uint64_t store = inDecoded ? Value::kDecoded : 0;
        if (offset <= Value::kOffsetMost && length <= Value::kLengthMost) {
            return Value::of(kind, store | std::uint64_t{offset} << Value::kOffsetShift |
                                       std::uint64_t{length} << Value::kLengthShift);
        }
        take(sizeof wide.front());
        wide.emplace_back(offset, length);
        return Value::of(
            kind, store | Value::kWide | std::uint64_t{wide.size() - 1} << Value::kOffsetShift);
    }

    std::string_view bytes(const Value& v) const {
        const std::string& store = v.decoded() ? decoded : text;
        if (v.wide()) {
            const auto& [offset, length] = wide[v.wideIndex()];
            return std::string_view(store.data() + offset, length);
        }
        return std::string_view(store.data() + v.offset(), v.textLength());
    }

    Value real(double d) {
        Value* slot = allocate(1);
        slot->bits = std::bit_cast<std::uint64_t>(d);
        return Value::at(Kind::Real, slot);
    }

    Value* newBlock(std::size_t n) {
        take(n * sizeof(Value));
        blocks.push_back(std::unique_ptr<Value[]>(new Value[n]));
        platform::adviseLargePages(blocks.back().get(), n * sizeof(Value));
        return blocks.back().get();
    }

    // Room for `n` slots that stay in place for the document's life.
    Value* allocate(std::size_t n) {
        constexpr std::size_t kLargest = std::size_t{1} << 20;
        if (n > left) {
            // Large texts skip the small blocks.
            const std::size_t first = std::clamp<std::size_t>(text.size() / 128, 512, kLargest);
            const std::size_t size = std::min(std::max(first, lastBlock * 2), kLargest);
            if (n > size / 4) {
                // A large run gets a block of its own; the shared block keeps its room.
                return newBlock(n);
            }
            cursor = newBlock(size);
            lastBlock = size;
            left = size;
        }
        Value* run = cursor;
        cursor += n;
        left -= n;
        return run;
    }

    const Value* find(const Value& object, std::string_view name) const {
        const std::size_t members = object.length();
        for (std::size_t i = 0; i < members; ++i) {
            if (bytes(object.children()[2 * i]) == name) {
                return &object.children()[2 * i + 1];
            }
        }
        return nullptr;
    }

    const Value* at(Path path) const {
        const Value* v = &root;
        for (std::string_view name : path) {
            if (v->kind() != Kind::Object) {
                return nullptr;
            }
            v = find(*v, name);
            if (!v) {
                return nullptr;
            }
        }
        return v;
    }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

// The reader's values not yet in place, in segments that never move: it grows without copying,
// and a closed run leaves it a segment at a time, so that a long run is not held twice. The
// segments come from the system and go back to it at once.
class Stack {
  public:
    explicit Stack(Tree& doc) : doc_(doc) {}
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
        while (!segments_.empty()) {
            release();
        }
    }

    std::size_t size() const { return size_; }
    Value& operator[](std::size_t i) { return segments_[i >> kShift][i & kMask]; }

    void push(const Value& v) {
        if (size_ == segments_.size() << kShift) {
            doc_.take(kBytes);
            segments_.reserve(segments_.size() + 1);
            segments_.push_back(static_cast<Value*>(platform::takePages(kBytes)));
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
        platform::releasePages(segments_.back(), kBytes);
        segments_.pop_back();
        doc_.giveBack(kBytes);
    }

    Tree& doc_;
    std::vector<Value*> segments_;
    std::size_t size_ = 0;
};

class Parser {
  public:
    Parser(Tree& doc)
        : doc_(doc),
          begin_(reinterpret_cast<const Byte*>(doc.text.data())),
          p_(begin_),
          end_(begin_ + doc.text.size()),
          stack_(doc) {}

    void run();

  private:
    struct Frame {
        std::size_t start = 0;  // where its children begin on the stack
        bool object = false;
        bool hashed = false;
        std::size_t pending = kNone;     // member whose value the next one replaces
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
    bool word(std::string_view w) {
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
        const std::size_t ahead = std::min<std::size_t>(1 << 16, doc_.text.size());
        std::string& store = doc_.decoded;
        if (store.capacity() - store.size() >= ahead) {
            return;
        }
        const std::size_t size = std::max(2 * store.capacity(), store.size() + ahead);
        const std::size_t old = store.capacity();
        doc_.take(size);
        platform::reserveOnLargePages(store, size);
        doc_.giveBack(old);
    }
    void escapedRest(const Byte* open, const Byte* from, std::size_t offset, Value& v);
    const Byte* unicodeEscape(const Byte* p, std::string& out) const;
    Value number();
    void open(bool object);
    void close();
    void memberName();
    void emit(const Value& v);
    void growTable(Frame& f, std::size_t size);
    std::size_t findMember(Frame& f, std::string_view name);
    void hashInsert(Frame& f, std::size_t member);

    Tree& doc_;
    const Byte* begin_;
    const Byte* p_;
    const Byte* end_;
    Stack stack_;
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
    throw ParseError(std::string(reason) + ": line " + std::to_string(line) + " column " +
                     std::to_string(column) + " (char " + std::to_string(chars) + ")");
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
                open(true);
                ++p_;
                skipSpace();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    close();
                    break;
                }
                memberName();
                continue;
            case '[':
                open(false);
                ++p_;
                skipSpace();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    close();
                    break;
                }
                continue;
            case '"':
                emit(string());
                break;
            case 't':
            case 'f':
            case 'n':
                if (word("true")) {
                    emit(Value::boolean(true));
                } else if (word("false")) {
                    emit(Value::boolean(false));
                } else if (word("null")) {
                    emit(Value::of(Kind::Null));
                } else {
                    fail("Expecting value", p_);
                }
                break;
            default:
                emit(number());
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
    f.pending = kNone;
}

void Parser::close() {
    Frame& f = frames_[--depth_];
    const std::size_t n = stack_.size() - f.start;
    const Kind kind = f.object ? Kind::Object : Kind::Array;
    Value v = Value::of(kind);
    if (n) {
        Value* run = doc_.allocate(n + 1);
        run->bits = f.object ? n / 2 : n;
        stack_.moveOut(f.start, run + 1);
        v = Value::at(kind, run);
    }
    if (f.hashed) {
        f.table.clear();
    }
    emit(v);
}

void Parser::emit(const Value& v) {
    if (depth_ == 0) {
        doc_.root = v;
        return;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.pending != kNone) {
        stack_[f.start + 2 * f.pending + 1] = v;
        f.pending = kNone;
    } else {
        stack_.push(v);
    }
}

void Parser::growTable(Frame& f, std::size_t size) {
    const std::size_t before = f.table.capacity();
    if (size > before) {
        doc_.take((size - before) * sizeof(std::size_t));
    }
    f.table.assign(size, 0);
}

void Parser::memberName() {
    if (p_ == end_ || *p_ != '"') {
        fail("Expecting property name enclosed in double quotes", p_);
    }
    const Value name = string();
    Frame& f = frames_[depth_ - 1];
    const std::size_t found = findMember(f, doc_.bytes(name));
    if (found != kNone) {
        // First place, last value.
        f.pending = found;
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
            if (doc_.bytes(stack_[f.start + 2 * i]) == name) {
                return i;
            }
        }
        return kNone;
    }
    const std::size_t mask = f.table.size() - 1;
    for (std::size_t h = std::hash<std::string_view>{}(name)&mask; f.table[h]; h = (h + 1) & mask) {
        const std::size_t i = f.table[h] - 1;
        if (doc_.bytes(stack_[f.start + 2 * i]) == name) {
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
    const std::string_view name = doc_.bytes(stack_[f.start + 2 * (count - 1)]);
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
            const std::size_t offset = doc_.decoded.size();
            doc_.decoded.append(reinterpret_cast<const char*>(first), p - first);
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
    return doc_.place(Kind::String, first - begin_, p - first, false);
}

// Decodes the rest of a string from its first backslash into the decoded store.
void Parser::escapedRest(const Byte* open, const Byte* p, std::size_t offset, Value& v) {
    std::string& out = doc_.decoded;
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
    v = doc_.place(Kind::String, offset, out.size() - offset, true);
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
    if (!negative && word("NaN")) {
        return doc_.real(std::numeric_limits<double>::quiet_NaN());
    }
    p_ = start + (negative ? 1 : 0);
    if (word("Infinity")) {
        return doc_.real(negative ? -std::numeric_limits<double>::infinity()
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
        return doc_.place(Kind::Integer, start - begin_, p - start, false);
    }
    double real = 0;
    const auto [end, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                              reinterpret_cast<const char*>(p), real);
    if (error == std::errc::result_out_of_range) {
        real = outOfRange(start, integerEnd, p);
    } else if (error != std::errc() || end != reinterpret_cast<const char*>(p)) {
        fail("Expecting value", start);
    }
    return doc_.real(real);
}

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
  public:
    // An empty line end writes everything on one line with ", " between items. With a sink,
    // the text goes out in pieces of about `expected` bytes; without, it is kept whole.
    Writer(const Tree& doc, std::string_view lineEnd, std::size_t expected,
           const Document::Sink* sink = nullptr)
        : doc_(doc), lineEnd_(lineEnd), sink_(sink) {
        platform::reserveOnLargePages(out_, expected);
        cur_ = lim_ = out_.data();
    }

    void value(const Value& root);
    std::string finish() {
        out_.resize(cur_ - out_.data());
        if (sink_) {
            if (!out_.empty()) {
                (*sink_)(out_);
            }
            return {};
        }
        return std::move(out_);
    }

  private:
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(lim_ - cur_) < n) {
            grow(n);
        }
        return cur_;
    }
    void grow(std::size_t n);
    void put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        cur_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        *room(1) = c;
        ++cur_;
    }
    void newline(std::size_t depth);
    void scalar(const Value& v);
    void string(std::string_view s);
    void real(double d);

    const Tree& doc_;
    std::string_view lineEnd_;
    const Document::Sink* sink_;
    std::string out_;
    char* cur_;  // the end of what is written, in out_
    char* lim_;  // the end of out_'s size
};

// The buffer's size follows the text in steps; its first touch happens here, not all at once.
void Writer::grow(std::size_t n) {
    constexpr std::size_t kChunk = 1 << 16;
    std::size_t used = cur_ - out_.data();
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
        platform::adviseLargePages(out_.data(), out_.capacity());
    }
    cur_ = out_.data() + used;
    lim_ = out_.data() + out_.size();
}

void Writer::newline(std::size_t depth) {
    static const std::string kSpaces(4 * (kMaxDepth + 1), ' ');
    if (lineEnd_.empty()) {
        return;
    }
    const std::size_t indent = std::min(4 * depth, kSpaces.size());
    char* to = room(lineEnd_.size() + indent);
    std::memcpy(to, lineEnd_.data(), lineEnd_.size());
    std::memcpy(to + lineEnd_.size(), kSpaces.data(), indent);
    cur_ += lineEnd_.size() + indent;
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
                    string(doc_.bytes(top.container->children()[2 * i]));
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
            put(doc_.bytes(v));
            break;
        case Kind::Real:
            real(v.real());
            break;
        case Kind::String:
            string(doc_.bytes(v));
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
            char* to = room(2);
            to[0] = '\\';
            to[1] = letter;
            cur_ += 2;
            ++p;
            continue;
        }
        char32_t code = 0;
        p += wtf8::decode(view(p, end), 0, code);
        char* to = room(12);
        if (code > 0xffff) {
            to = escapeUnit(to, 0xd800 + ((code - 0x10000) >> 10));
            to = escapeUnit(to, 0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            to = escapeUnit(to, code);
        }
        cur_ = to;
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

// ---------------------------------------------------------------------------------------------

struct Document::Impl : Tree {};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string text, std::uint64_t budget) {
    auto impl = std::make_unique<Impl>();
    impl->text = std::move(text);
    impl->spare = budget;
    Parser(*impl).run();
    // What the reader left is the document's own; later changes are a handful of values.
    impl->spare = std::numeric_limits<std::uint64_t>::max();
    return Document(std::move(impl));
}

std::string_view Document::source() const {
    return impl_->text;
}

std::optional<Kind> Document::kindAt(Path path) const {
    const Value* v = impl_->at(path);
    if (!v) {
        return std::nullopt;
    }
    return v->kind();
}

std::string Document::textAt(Path path) const {
    const Value* v = impl_->at(path);
    if (!v) {
        throw std::out_of_range("no such member in the document");
    }
    if (v->kind() == Kind::String) {
        return std::string(impl_->bytes(*v));
    }
    Writer writer(*impl_, {}, 64);
    writer.value(*v);
    return writer.finish();
}

void Document::setMember(Path parent, std::string_view name, std::optional<std::string_view> text) {
    const Value* found = impl_->at(parent);
    if (!found || found->kind() != Kind::Object) {
        throw std::invalid_argument("the member's parent is not an object");
    }
    auto* object = const_cast<Value*>(found);
    const std::string key = normalizedWtf8(name);

    Value value = Value::of(Kind::Null);
    if (text) {
        const std::string bytes = normalizedWtf8(*text);
        value = impl_->place(Kind::String, impl_->decoded.size(), bytes.size(), true);
        impl_->decoded += bytes;
    }
    if (const Value* member = impl_->find(*object, key)) {
        *const_cast<Value*>(member) = value;
        return;
    }
    // Appending moves the members to a new run one longer; the old run stays unused.
    const std::size_t members = object->length();
    Value* run = impl_->allocate(2 * members + 3);
    run->bits = members + 1;
    if (members) {
        std::memcpy(static_cast<void*>(run + 1), object->children(), 2 * members * sizeof(Value));
    }
    run[2 * members + 1] = impl_->place(Kind::String, impl_->decoded.size(), key.size(), true);
    impl_->decoded += key;
    run[2 * members + 2] = value;
    *object = Value::at(Kind::Object, run);
}

std::string Document::write(std::string_view lineEnd) const {
    if (lineEnd.empty()) {
        throw std::invalid_argument("a line end is needed");
    }
    Writer writer(*impl_, lineEnd, impl_->text.size() + impl_->text.size() / 8 + 64);
    writer.value(impl_->root);
    return writer.finish();
}

void Document::write(std::string_view lineEnd, const Sink& sink) const {
    if (lineEnd.empty()) {
        throw std::invalid_argument("a line end is needed");
    }
    Writer writer(*impl_, lineEnd, 1 << 20, &sink);
    writer.value(impl_->root);
    writer.finish();
}

}  // namespace document
