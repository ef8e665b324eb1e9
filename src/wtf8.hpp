// WTF-8: UTF-8 that may also hold lone surrogates (U+D800..U+DFFF as three-byte sequences). It is
// the form of all text inside the system, so that every JSON string, every Tcl string and every
// Windows name survives unchanged; these convert it to and from UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wtf8 {

// Appends one code point, a surrogate included, in its shortest form.
void appendCodePoint(std::string& out, char32_t code);

// The UTF-16 units of the text; a valid four-byte sequence becomes a surrogate pair, a lone
// surrogate stays itself. Bytes that are not WTF-8 throw std::invalid_argument, or with a
// `replacement` become one such unit for each byte that starts no valid sequence.
std::u16string toUtf16(std::string_view text, std::optional<char16_t> replacement = {});

// WTF-8 from UTF-16 units: a surrogate pair joins into one character; a lone surrogate stays,
// or with a `replacement` gives way to it (for strict UTF-8).
std::string fromUtf16(std::u16string_view units, std::optional<char32_t> replacement = {});

#ifdef _WIN32
// The same for the wide interfaces of Windows, whose wchar_t is a UTF-16 unit.
std::wstring toWide(std::string_view text);
std::string fromWide(std::wstring_view units);
#endif

}  // namespace wtf8
