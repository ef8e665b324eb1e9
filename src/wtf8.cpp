/*
 * Converts text between WTF-8 bytes and UTF-16 or UTF-32 units, without shared state. On the way
 * in, toUtf16 walks the bytes with decode, and toUtf32 builds on its result. On the way back, both
 * forms share fromUnits, which takes whole characters from forEachCharacter and writes them with
 * appendCodePoint.
 */
#include "wtf8.hpp"

#include <stdexcept>

namespace wtf8 {

// The caller must keep `at` below the text's size, since the first byte is read unchecked. `code`
// may hold a partial value when the result is 0.
std::size_t decode(std::string_view text, std::size_t at, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        // 80 to BF only continue a sequence, C0 and C1 could only begin overlong ones, and F5
        // upwards would pass U+10FFFF.
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 gives 0, below 0x800, and F4
    // 90 80 80 gives 0x110000. Surrogates pass on purpose.
    return code < least || code > 0x10FFFF ? 0 : length;
}

void appendCodePoint(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::u16string toUtf16(std::string_view text, std::optional<char16_t> replacement) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        const std::size_t length = decode(text, at, code);
        if (length == 0) {
            if (!replacement) {
                throw std::invalid_argument("Not WTF-8 at byte " + std::to_string(at) + " of " +
                                            std::to_string(text.size()));
            }
            out += *replacement;
            // Only one byte is skipped, so a valid character right after is not lost: E2 82 41
            // gives two replacements, then "A".
            at += 1;
            continue;
        }
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
            // give DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        at += length;
    }
    return out;
}

namespace {

// Calls `each` with every character of the units, a surrogate pair joined into one.
template <class Unit, class Each>
void forEachCharacter(std::basic_string_view<Unit> units, Each each) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t code = units[i];
        if (isHigh(code) && i + 1 < units.size() && isLow(units[i + 1])) {
            code = joined(code, units[i + 1]);
            ++i;
        } else if (code > 0x10FFFF) {
            code = 0xFFFD;
        }
        each(code);
    }
}

template <class Unit>
std::string fromUnits(std::basic_string_view<Unit> units, std::optional<char32_t> replacement) {
    std::string out;
    out.reserve(units.size());
    forEachCharacter(units, [&](char32_t code) {
        // Pairs have been joined by now, so a surrogate that arrives here is a lone one.
        appendCodePoint(out, (isHigh(code) || isLow(code)) && replacement ? *replacement : code);
    });
    return out;
}

}  // namespace

std::string fromUtf16(std::u16string_view units, std::optional<char32_t> replacement) {
    return fromUnits(units, replacement);
}

// The detour through UTF-16 joins halves written as separate three-byte sequences: ED A0 BD ED B8
// 80 becomes the single unit U+1F600.
std::u32string toUtf32(std::string_view text, std::optional<char16_t> replacement) {
    const std::u16string units = toUtf16(text, replacement);
    std::u32string out;
    out.reserve(units.size());
    forEachCharacter(std::u16string_view(units), [&](char32_t code) { out += code; });
    return out;
}

std::string fromUtf32(std::u32string_view units, std::optional<char32_t> replacement) {
    return fromUnits(units, replacement);
}

#ifdef _WIN32
// No replacement is passed, so bytes that are not WTF-8 throw instead of reaching Windows altered.
std::wstring toWide(std::string_view text) {
    const std::u16string units = toUtf16(text);
    return std::wstring(units.begin(), units.end());
}

std::string fromWide(std::wstring_view units) {
    return fromUtf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}
#endif

}  // namespace wtf8
