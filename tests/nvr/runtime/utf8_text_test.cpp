// UTF-8 checks: which byte runs are valid, and that cleaning replaces each
// invalid byte on its own while valid text passes unchanged. The cleaned
// text is checked with jansson, the library that refuses invalid strings.
#include "nvr/runtime/utf8_text.h"

#include <gtest/gtest.h>
#include <jansson.h>

namespace {

const std::string kR = kUtf8Replacement;

TEST(Utf8TextTest, ValidTextPassesInvalidBytesAreReplacedOneByOne) {
  const struct {
    const char* name;
    std::string in;
    std::string cleaned;  // equal to in when in is valid
  } kCases[] = {
      {"empty", "", ""},
      {"ASCII with controls", "eth0\t\x01", "eth0\t\x01"},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"Latin-1 byte", "q\xff", "q" + kR},
      {"stray continuation byte", "\x80x", kR + "x"},
      {"overlong slash", "\xc0\xaf", kR + kR},
      {"overlong three-byte", "\xe0\x80\xaf", kR + kR + kR},
      {"surrogate", "\xed\xa0\x80", kR + kR + kR},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kR + kR + kR + kR},
      {"cut short at the end", "ab\xe2\x82", "ab" + kR + kR},
      {"lead byte before ASCII", "\xc3(", kR + "("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in == c.cleaned, isValidUtf8(c.in));
    std::string cleaned = validUtf8(c.in);
    EXPECT_EQ(c.cleaned, cleaned);
    EXPECT_TRUE(isValidUtf8(cleaned));
    json_t* s = json_string(cleaned.c_str());
    EXPECT_NE(nullptr, s) << "jansson takes the cleaned text";
    json_decref(s);
  }
}

}  // namespace
