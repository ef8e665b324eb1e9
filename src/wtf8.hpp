// WTF-8: UTF-8 that may also hold lone surrogates (U+D800..U+DFFF as three-byte sequences). It is
// the form of all text inside the system, so that every JSON string, every Tcl string and every
// Windows name survives unchanged; these convert it to and from UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wtf8 {

// The code point of the sequence at byte `at` of the text, a lone surrogate included, and its
// length in bytes; a length of 0 when no WTF-8 sequence starts there (overlong, cut short, a
// stray continuation byte, beyond U+10FFFF).
std::size_t decode(std::string_view text, std::size_t at, char32_t& code);

// The two halves of a surrogate pair, which strict UTF-8 has no place for on their own.
constexpr bool isHigh(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool isLow(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
// The character that a high and a low surrogate stand for together.
constexpr char32_t joined(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Appends one code point, a surrogate included, in its shortest form.
void appendCodePoint(std::string& out, char32_t code);

// The UTF-16 units of the text; a valid four-byte sequence becomes a surrogate pair, a lone
// surrogate stays itself. Bytes that are not WTF-8 throw std::invalid_argument, or with a
// `replacement` become one such unit for each byte that starts no valid sequence.
std::u16string toUtf16(std::string_view text, std::optional<char16_t> replacement = {});

// WTF-8 from UTF-16 units: a surrogate pair joins into one character; a lone surrogate stays,
// or with a `replacement` gives way to it (for strict UTF-8).
std::string fromUtf16(std::u16string_view units, std::optional<char32_t> replacement = {});

// The same with one unit per code point (UTF-32 that may hold lone surrogates). A high surrogate
// followed by a low one is still one character, in either direction, so that both forms agree
// with UTF-16 on what the text is; a unit beyond U+10FFFF reads as U+FFFD.
std::u32string toUtf32(std::string_view text, std::optional<char16_t> replacement = {});
std::string fromUtf32(std::u32string_view units, std::optional<char32_t> replacement = {});

#ifdef _WIN32
// The same for the wide interfaces of Windows, whose wchar_t is a UTF-16 unit.
std::wstring toWide(std::string_view text);
std::string fromWide(std::wstring_view units);
#endif

}  // namespace wtf8
