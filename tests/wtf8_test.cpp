/*
 * Checks the conversions between WTF-8 and UTF-16 or UTF-32, where a surrogate without its partner
 * is kept as three bytes of its own. One table is run in both directions, so its rows must be the
 * single valid spelling of their text. The other tests take input that cannot come back unchanged:
 * halves that join, numbers past U+10FFFF and malformed bytes, first without a replacement
 * character and then with one.
 */
#include "wtf8.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Wtf8, Utf16AndUtf32BothWays) {
    struct Case {
        const char* name;
        std::string wtf8;
        std::u16string utf16;
        std::u32string utf32;
    };
    const std::vector<Case> cases = {
        {"empty", "", u"", U""},
        {"ASCII", "C:/Users/a b", u"C:/Users/a b", U"C:/Users/a b"},
        {"two bytes", "Jos\xc3\xa9", u"Jos\u00e9", U"Jos\u00e9"},
        {"three bytes", "\xe2\x82\xac", u"\u20ac", U"\u20ac"},
        {"last before surrogates", "\xed\x9f\xbf", u"\ud7ff", U"\ud7ff"},
        {"first after surrogates", "\xee\x80\x80", u"\ue000", U"\ue000"},
        {"four bytes, a pair", "\xf0\x9f\x98\x80", u"\U0001F600", U"\U0001F600"},
        {"highest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF", U"\U0010FFFF"},
        {"lone high surrogate",
         "a\xed\xa0\xbd"
         "b",
         std::u16string{u'a', 0xD83D, u'b'}, std::u32string{U'a', 0xD83D, U'b'}},
        {"lone low surrogate", "\xed\xb8\x80", std::u16string{0xDE00}, std::u32string{0xDE00}},
        {"low before high", "\xed\xb8\x80\xed\xa0\xbd", std::u16string{0xDE00, 0xD83D},
         std::u32string{0xDE00, 0xD83D}},
        {"lone high before a pair", "\xed\xa0\xbd\xf0\x9f\x98\x80",
         std::u16string{0xD83D, 0xD83D, 0xDE00}, std::u32string{0xD83D, 0x1F600}},
        {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3),
         std::u32string(U"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wtf8::toUtf16(c.wtf8), c.utf16) << c.name;
        EXPECT_EQ(wtf8::fromUtf16(c.utf16), c.wtf8) << c.name;
        EXPECT_EQ(wtf8::toUtf32(c.wtf8), c.utf32) << c.name;
        EXPECT_EQ(wtf8::fromUtf32(c.utf32), c.wtf8) << c.name;
    }
}

// A surrogate pair is one character in every form: WTF-8 has no place for its halves apart.
TEST(Wtf8, PairsJoinWhereverTheirHalvesMeet) {
    const std::string joined = "\xf0\x9f\x98\x80";
    // Six bytes, two encoded halves, are read as one character: 0xD83D gives 0x3D << 10 and 0xDE00
    // gives 0x200, which with 0x10000 make 0x1F600. Writing it back gives four bytes, so this
    // input would fail in the two-way table.
    EXPECT_EQ(wtf8::toUtf32("\xed\xa0\xbd\xed\xb8\x80"), U"\U0001F600");
    EXPECT_EQ(wtf8::fromUtf32(std::u32string{0xD83D, 0xDE00}), joined);
    EXPECT_EQ(wtf8::fromUtf16(std::u16string{0xD83D, 0xDE00}), joined);
}

TEST(Wtf8, Utf32BeyondTheLastCharacterIsReplaced) {
    EXPECT_EQ(wtf8::fromUtf32(std::u32string{U'a', 0x110000, 0xFFFFFFFF}),
              "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Wtf8, BytesThatAreNotWtf8AreRefusedOrReplaced) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // No row contains a question mark, so finding one in the result below proves that a
    // replacement was made.
    const std::vector<Case> cases = {
        {"continuation alone", "\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"overlong four bytes", "\xf0\x80\x80\xaf"},
        {"above the last character", "\xf4\x90\x80\x80"},
        {"cut short", "ab\xe2\x82"},
        {"lead without continuation", "\xc3("},
        {"five-byte lead", "\xf8\x88\x80\x80\x80"},
        {"0xFF", "\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(wtf8::toUtf16(c.bytes), std::invalid_argument) << c.name;
        EXPECT_NE(wtf8::toUtf16(c.bytes, u'?').find(u'?'), std::u16string::npos) << c.name;
    }
}

TEST(Wtf8, ReplacementsStandForEachBadStartAndForLoneSurrogates) {
    // The cut sequence e2 82 gives two marks, one for each byte, as neither can start a character
    // there; b is still read.
    EXPECT_EQ(wtf8::toUtf16("a\xe2\x82"
                            "b\xff",
                            u'?'),
              u"a??b?");
    // With a replacement given, lone surrogates are replaced too, while a true pair, as in the
    // next check, still becomes its character.
    EXPECT_EQ(wtf8::fromUtf16(std::u16string{u'a', 0xD83D, u'b', 0xDE00}, U'?'), "a?b?");
    EXPECT_EQ(wtf8::fromUtf16(u"\U0001F600", U'?'), "\xf0\x9f\x98\x80");
    EXPECT_EQ(wtf8::toUtf32("a\xe2\x82", u'?'), U"a??");
    EXPECT_EQ(wtf8::fromUtf32(std::u32string{U'a', 0xD83D, 0x1F600, 0xDE00}, U'?'),
              "a?\xf0\x9f\x98\x80?");
}

}  // namespace
