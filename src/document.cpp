// The document and its storage: the values' blocks and spans, the lookups and the one change a
// document takes, a member set. Reading is in document_reader.cpp, writing in
// document_writer.cpp.
#include "document.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "document_tree.hpp"
#include "wtf8.hpp"

namespace document {
namespace {

void* heapTake(std::size_t size) {
    return ::operator new(size);
}
void heapRelease(void* data, std::size_t) {
    ::operator delete(data);
}
void noAdvice(const void*, std::size_t) {}
void heapReserve(std::string& bytes, std::size_t size) {
    bytes.reserve(size);
}

// What the caller left out, from the heap; pages taken and given back go as a pair.
Memory filledIn(Memory memory) {
    if (!memory.takePages || !memory.releasePages) {
        memory.takePages = heapTake;
        memory.releasePages = heapRelease;
    }
    if (!memory.adviseLargePages) {
        memory.adviseLargePages = noAdvice;
    }
    if (!memory.reserveOnLargePages) {
        memory.reserveOnLargePages = heapReserve;
    }
    return memory;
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

}  // namespace

ParseError::ParseError(std::string_view reason, std::size_t offset, std::string_view where)
    : std::runtime_error(std::string(reason) + ": " + std::string(where)),
      reasonLength_(reason.size()),
      offset_(offset) {}

Tree::Tree(std::string source, const Memory& given)
    : memory(filledIn(given)), text(std::move(source)), budgetLeft(given.budget) {}

Value* Tree::newBlock(std::size_t n) {
    charge(n * sizeof(Value));
    blocks.push_back(std::unique_ptr<Value[]>(new Value[n]));
    memory.adviseLargePages(blocks.back().get(), n * sizeof(Value));
    return blocks.back().get();
}

// ---------------------------------------------------------------------------------------------

struct Document::Impl : Tree {
    using Tree::Tree;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string text, const Memory& memory) {
    auto impl = std::make_unique<Impl>(std::move(text), memory);
    read(*impl);
    // What the reader left is the document's own; later changes are a handful of values.
    impl->budgetLeft = std::numeric_limits<std::uint64_t>::max();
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
    return written(*impl_, *v, {}, 64);
}

void Document::setMember(Path parent, std::string_view name, std::optional<std::string_view> text) {
    Value* object = impl_->at(parent);
    if (!object || object->kind() != Kind::Object) {
        throw std::invalid_argument("the member's parent is not an object");
    }
    const std::string key = normalizedWtf8(name);

    Value value = Value::of(Kind::Null);
    if (text) {
        const std::string bytes = normalizedWtf8(*text);
        value = impl_->span(Kind::String, Store::Decoded, impl_->decoded.size(), bytes.size());
        impl_->decoded += bytes;
    }
    if (Value* member = impl_->member(*object, key)) {
        *member = value;
        return;
    }
    // Appending moves the members to a new run one longer; the old run stays unused.
    const std::size_t members = object->length();
    Value* run = impl_->allocate(2 * members + 3);
    run->bits = members + 1;
    if (members) {
        std::memcpy(static_cast<void*>(run + 1), object->children(), 2 * members * sizeof(Value));
    }
    run[2 * members + 1] =
        impl_->span(Kind::String, Store::Decoded, impl_->decoded.size(), key.size());
    impl_->decoded += key;
    run[2 * members + 2] = value;
    *object = Value::pointingTo(Kind::Object, run);
}

std::string Document::write(std::string_view lineEnd) const {
    if (lineEnd.empty()) {
        throw std::invalid_argument("a line end is needed");
    }
    return written(*impl_, impl_->root, lineEnd, impl_->text.size() + impl_->text.size() / 8 + 64);
}

void Document::write(std::string_view lineEnd, const Sink& sink) const {
    if (lineEnd.empty()) {
        throw std::invalid_argument("a line end is needed");
    }
    writeInPieces(*impl_, lineEnd, sink);
}

}  // namespace document
