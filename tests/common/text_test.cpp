#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quellorn {
namespace {

TEST(Text, ValidUtf8BecomesItsUtf16) {
  EXPECT_EQ(ToUtf16("a.txt"), u"a.txt");
  EXPECT_EQ(ToUtf16("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(ToUtf16("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(FromUtf16(u"caf\u00E9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(Text, StrayBytesBecomeLoneSurrogatesAndComeBack) {
  const std::string cases[] = {
      "\xE9t\xE9.txt",     // Latin-1 text
      "\xC3",              // a sequence cut short
      "\xC0\xAF",          // an overlong "/"
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF\xFE\x80",
      std::string("a\0b", 3),  // NUL is an ordinary byte here
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(FromUtf16(ToUtf16(bytes)), bytes);
  }
  EXPECT_EQ(ToUtf16("\xE9"), std::u16string(1, char16_t{0xDCE9}));
}

TEST(Text, SurrogatesWithoutByteFormBecomeReplacementCharacter) {
  EXPECT_EQ(FromUtf16(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf16(std::u16string(1, char16_t{0xDC10})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quellorn
