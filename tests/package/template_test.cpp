// The template that the installation ships: the first start copies it as it is, and from then on
// it is read and saved like any configuration file, so it must already be what a save writes.
#include "document.hpp"
#include "test_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using document::Document;
using document::Kind;

std::string readTemplate() {
    return test_helpers::readFile(VORANIX_TEMPLATE);
}

// The next start reads the copy: it needs `option` to be an object holding `pantry`, and a
// fresh install has no default folder yet.
TEST(Template, HoldsOptionWithNoDefaultFolder) {
    const Document doc = Document::parse(readTemplate());
    EXPECT_EQ(doc.kindAt({}), Kind::Object);
    EXPECT_EQ(doc.kindAt({"option"}), Kind::Object);
    EXPECT_EQ(doc.kindAt({"option", "pantry"}), Kind::Null);
}

// Written in the form that a save writes (ASCII, 4-space indent, LF, no final line end), so the
// first save changes the `pantry` line and nothing else.
TEST(Template, IsInTheWritingForm) {
    const std::string text = readTemplate();
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(Document::parse(text).write("\n"), text);
}

}  // namespace
