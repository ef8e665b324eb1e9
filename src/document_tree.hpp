// What the document's storage, reader and writer share: the 8-byte value, the tree of values
// and the text they point into, and the tables of JSON's string escapes. Not for other modules.
//
// The document keeps the text it was read from: integers and strings without escapes stay spans
// of it, so a value is 8 bytes and most strings cost nothing beyond the text itself. The
// children of each array or object lie side by side in blocks that never move; an object's
// children alternate name, value.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.hpp"

namespace document {

using Byte = unsigned char;

// The two stores whose bytes a string or an integer spans.
enum class Store { Text, Decoded };

// A value in 8 bytes. The kind lies in the low 3 bits; the rest depends on it:
// - Boolean: bit 3, its truth.
// - Integer and String: the span of their bytes in a store, the text read or, with bit 3, the
//   decoded one: the offset from bit 5 and the length above it. A span too long or too far for
//   those (bit 4, long) is kept in the document's table of long spans, at the index from bit 5.
// - Real: the address of its double, in a block; blocks hold 8-byte slots, so the low 3 bits of
//   an address are free.
// - Array and Object: the address of their run, whose first slot is the count (members for an
//   object, whose children then alternate name, value); 0 when empty.
struct Value {
    std::uint64_t bits;

    static constexpr std::uint64_t kDecoded = 8, kLongSpan = 16;
    // Offsets to 32 GiB, lengths to 16 MiB: a longer string is rare, a larger text refused.
    static constexpr int kOffsetShift = 5, kOffsetBits = 35, kLengthShift = 40;
    static constexpr std::uint64_t kOffsetMost = (std::uint64_t{1} << kOffsetBits) - 1;
    static constexpr std::uint64_t kLengthMost = (std::uint64_t{1} << (64 - kLengthShift)) - 1;

    Kind kind() const { return static_cast<Kind>(bits & 7); }
    bool truth() const { return (bits & 8) != 0; }
    Store store() const { return (bits & kDecoded) != 0 ? Store::Decoded : Store::Text; }
    bool longSpan() const { return (bits & kLongSpan) != 0; }
    std::size_t offset() const {
        return static_cast<std::size_t>((bits >> kOffsetShift) & kOffsetMost);
    }
    std::size_t longSpanIndex() const { return static_cast<std::size_t>(bits >> kOffsetShift); }
    std::size_t spanLength() const { return static_cast<std::size_t>(bits >> kLengthShift); }

    Value* slots() const {
        return reinterpret_cast<Value*>(static_cast<std::uintptr_t>(bits & ~std::uint64_t{7}));
    }
    double real() const { return std::bit_cast<double>(slots()->bits); }
    // Members or elements.
    std::size_t length() const { return bits >> 3 ? static_cast<std::size_t>(slots()->bits) : 0; }
    const Value* children() const { return slots() + 1; }
    Value* children() { return slots() + 1; }

    static Value of(Kind kind, std::uint64_t rest = 0) {
        return Value{static_cast<std::uint64_t>(kind) | rest};
    }
    static Value boolean(bool truth) { return of(Kind::Boolean, truth ? 8 : 0); }
    // A real or a container whose slots begin at `slots`.
    static Value pointingTo(Kind kind, const Value* slots) {
        return of(kind, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slots)));
    }
};
static_assert(sizeof(Value) == 8 && alignof(Value) == 8);

// What a document holds; Document::Impl is this.
struct Tree {
    explicit Tree(std::string source, const Memory& given);

    Memory memory;        // every function filled in
    std::string text;     // the text read; spans point into it
    std::string decoded;  // strings that had escapes, and strings set later
    std::vector<std::pair<std::uint64_t, std::uint64_t>> longSpans;  // offset, length
    std::vector<std::unique_ptr<Value[]>> blocks;
    // The newest shared block: its free slots from freeSlots on, and its size, which the next
    // one doubles.
    Value* freeSlots = nullptr;
    std::size_t freeCount = 0;
    std::size_t sharedBlockSize = 0;
    Value root = Value::of(Kind::Null);
    // Bytes the reader may still take for values, stack and tables; a file that needs more is
    // refused before the memory is asked for, not by the system when it runs out.
    std::uint64_t budgetLeft = std::numeric_limits<std::uint64_t>::max();

    // Counts `bytes` against the budget; throws TooLarge when they are more than is left.
    void charge(std::uint64_t bytes);
    // Gives back to the budget bytes charged that have been released.
    void refund(std::uint64_t bytes);

    // An integer or a string: `length` bytes at `offset` in `store`.
    Value span(Kind kind, Store store, std::size_t offset, std::size_t length);
    std::string_view bytes(const Value& v) const;

    Value real(double d);
    // Room for `n` slots that stay in place for the document's life.
    Value* allocate(std::size_t n);

    // The value at the path, or nullptr when a step is missing or not an object.
    const Value* at(Path path) const { return walk(*this, path); }
    Value* at(Path path) { return walk(*this, path); }

    // The value of member `name` of `object`, or nullptr.
    template <typename V>
    V* member(V& object, std::string_view name) const {
        const std::size_t members = object.length();
        for (std::size_t i = 0; i < members; ++i) {
            if (bytes(object.children()[2 * i]) == name) {
                return &object.children()[2 * i + 1];
            }
        }
        return nullptr;
    }

  private:
    Value* newBlock(std::size_t n);
    template <typename Self>
    static auto walk(Self& tree, Path path) -> decltype(&tree.root) {
        auto* v = &tree.root;
        for (std::string_view name : path) {
            if (v->kind() != Kind::Object) {
                return nullptr;
            }
            v = tree.member(*v, name);
            if (!v) {
                return nullptr;
            }
        }
        return v;
    }
};

// The storage's steps that the reader and the writer take for every value.

inline void Tree::charge(std::uint64_t bytes) {
    if (bytes > budgetLeft) {
        throw TooLarge("the configuration needs more memory than it may take");
    }
    budgetLeft -= bytes;
}

inline void Tree::refund(std::uint64_t bytes) {
    budgetLeft += std::min(bytes, std::numeric_limits<std::uint64_t>::max() - budgetLeft);
}

inline Value Tree::span(Kind kind, Store store, std::size_t offset, std::size_t length) {
    const std::uint64_t storeBit = store == Store::Decoded ? Value::kDecoded : 0;
    if (offset <= Value::kOffsetMost && length <= Value::kLengthMost) {
        return Value::of(kind, storeBit | std::uint64_t{offset} << Value::kOffsetShift |
                                   std::uint64_t{length} << Value::kLengthShift);
    }
    charge(sizeof longSpans.front());
    longSpans.emplace_back(offset, length);
    return Value::of(kind, storeBit | Value::kLongSpan |
                               std::uint64_t{longSpans.size() - 1} << Value::kOffsetShift);
}

inline std::string_view Tree::bytes(const Value& v) const {
    const std::string& store = v.store() == Store::Decoded ? decoded : text;
    if (v.longSpan()) {
        const auto& [offset, length] = longSpans[v.longSpanIndex()];
        return std::string_view(store.data() + offset, length);
    }
    return std::string_view(store.data() + v.offset(), v.spanLength());
}

inline Value Tree::real(double d) {
    Value* slot = allocate(1);
    slot->bits = std::bit_cast<std::uint64_t>(d);
    return Value::pointingTo(Kind::Real, slot);
}

inline Value* Tree::allocate(std::size_t n) {
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    if (n > freeCount) {
        // Large texts skip the small blocks.
        const std::size_t first = std::clamp<std::size_t>(text.size() / 128, 512, kLargest);
        const std::size_t size = std::min(std::max(first, sharedBlockSize * 2), kLargest);
        if (n > size / 4) {
            // A large run gets a block of its own; the shared block keeps its room.
            return newBlock(n);
        }
        freeSlots = newBlock(size);
        sharedBlockSize = size;
        freeCount = size;
    }
    Value* run = freeSlots;
    freeSlots += n;
    freeCount -= n;
    return run;
}

// Reads tree.text into tree.root: throws ParseError, or TooLarge past the budget.
void read(Tree& tree);

// `v` in the writing form, with `lineEnd` between lines; an empty line end writes it on one line
// with ", " between items. `expected` is the room to reserve for it.
std::string written(const Tree& tree, const Value& v, std::string_view lineEnd,
                    std::size_t expected);
// The same for the whole document, handed to `sink` in pieces.
void writeInPieces(const Tree& tree, std::string_view lineEnd, const Document::Sink& sink);

// Bytes that stand for themselves inside a string, when reading and when writing.
constexpr std::array<bool, 256> plainTable(bool nonAscii) {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[c] = c != '"' && c != '\\';
    }
    t[0x7f] = nonAscii;  // the reader takes DEL as is; the writer escapes it
    return t;
}

// The two-character escapes: the letter after the backslash, and the byte it stands for.
inline constexpr std::pair<char, char> kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline std::string_view view(const Byte* p, const Byte* end) {
    return std::string_view(reinterpret_cast<const char*>(p), end - p);
}

}  // namespace document
