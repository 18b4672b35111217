#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quellorn {
namespace {

std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string Utf16Be(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return bytes;
}

TEST(TextEncoding, EachFormAnEditorSavesBecomesTheSameUtf8) {
  const std::string german =
      "Die Gr\xC3\xB6\xC3\x9F"
      "e der T\xC3\xBCr ist sch\xC3\xB6n.\r\n";
  const std::u16string german16 = u"Die Gr\u00F6\u00DFe der T\u00FCr ist sch\u00F6n.\r\n";
  const struct {
    const char* form;
    std::string bytes;
    TextEncoding encoding;
    std::string text;
  } cases[] = {
      {"UTF-8", german, TextEncoding::kUtf8, german},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + german, TextEncoding::kUtf8, german},
      {"UTF-16 LE with a mark", "\xFF\xFE" + Utf16Le(german16), TextEncoding::kUtf16LittleEndian,
       german},
      {"UTF-16 BE with a mark", "\xFE\xFF" + Utf16Be(german16), TextEncoding::kUtf16BigEndian,
       german},
      {"UTF-16 LE without a mark", Utf16Le(german16), TextEncoding::kUtf16LittleEndian, german},
      {"UTF-16 BE without a mark", Utf16Be(german16), TextEncoding::kUtf16BigEndian, german},
      {"Windows-1252",
       "Die Gr\xF6\xDF"
       "e der T\xFCr ist sch\xF6n.\r\n",
       TextEncoding::kWindows1252, german},
      // The typographic marks of 0x80..0x9F, and the undefined bytes as their C1 code points.
      {"Windows-1252 marks",
       "\x93"
       "a\x94 \x80 \x85 \x96 \x81\x9D",
       TextEncoding::kWindows1252,
       "\xE2\x80\x9C"
       "a\xE2\x80\x9D \xE2\x82\xAC \xE2\x80\xA6 \xE2\x80\x93 \xC2\x81\xC2\x9D"},
      // "Ã¶" in Windows-1252 is also the UTF-8 of "ö": valid UTF-8 wins.
      {"Windows-1252 that is valid UTF-8", "\xC3\xB6", TextEncoding::kUtf8, "\xC3\xB6"},
      // One byte that cannot be UTF-8 makes the whole text Windows-1252.
      {"UTF-8 with one stray byte", "\xC3\xB6 \xF6", TextEncoding::kWindows1252,
       "\xC3\x83\xC2\xB6 \xC3\xB6"},
      {"a UTF-8 sequence cut short", "ab\xC3", TextEncoding::kWindows1252, "ab\xC3\x83"},
      {"empty", "", TextEncoding::kUtf8, ""},
  };
  for (const auto& [form, bytes, encoding, text] : cases) {
    SCOPED_TRACE(form);
    EXPECT_EQ(DetectEncoding(bytes), encoding);
    EXPECT_EQ(DecodeTextFile(bytes), text);
  }
}

TEST(TextEncoding, EightBitTextEndsAtItsFirstNulAndUtf16AtItsFirstU0000) {
  const struct {
    const char* form;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8", std::string("kept\0lost", 9), "kept"},
      {"Windows-1252", std::string("sch\xF6n\0\xF6", 7), "sch\xC3\xB6n"},
      // What lies past the NUL does not decide the encoding.
      {"UTF-8 before a stray byte past the NUL", std::string("\xC3\xB6\0\xF6", 4), "\xC3\xB6"},
      {"a NUL first", std::string("\0text", 5), ""},
      // A single character before its NUL is too little to be UTF-16.
      {"one letter and a NUL", std::string("a\0b", 3), "a"},
      {"UTF-16 LE", "\xFF\xFE" + Utf16Le(std::u16string(u"kept\0lost", 9)), "kept"},
      {"UTF-16 BE", "\xFE\xFF" + Utf16Be(std::u16string(u"kept\0lost", 9)), "kept"},
      {"UTF-16 with an odd last byte", "\xFF\xFE" + Utf16Le(u"ab") + "c", "ab"},
      {"UTF-16 with a lone surrogate", "\xFF\xFE" + Utf16Le(u"a\xD800z"), "a\xEF\xBF\xBDz"},
      {"UTF-16 with a pair", "\xFF\xFE" + Utf16Le(u"\U0001F600"), "\xF0\x9F\x98\x80"},
  };
  for (const auto& [form, bytes, text] : cases) {
    SCOPED_TRACE(form);
    EXPECT_EQ(DecodeTextFile(bytes), text);
  }
}

TEST(TextEncoding, UnmarkedUtf16IsTakenOnlyForLatinScript) {
  // A few characters outside Latin-1 (quotes, the euro sign) leave it UTF-16; a text mostly of
  // another script has no NUL pattern to tell it by, so without a mark it is 8-bit text.
  const std::u16string latin = u"\u201CCaf\u00E9\u201D costs 3 \u20AC, said the man at the door.";
  EXPECT_EQ(DetectEncoding(Utf16Le(latin)), TextEncoding::kUtf16LittleEndian);
  EXPECT_EQ(DetectEncoding(Utf16Be(latin)), TextEncoding::kUtf16BigEndian);
  const std::u16string greek = u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1";
  EXPECT_NE(DetectEncoding(Utf16Le(greek)), TextEncoding::kUtf16LittleEndian);
  EXPECT_EQ(DetectEncoding("\xFF\xFE" + Utf16Le(greek)), TextEncoding::kUtf16LittleEndian);
  EXPECT_EQ(DecodeTextFile("\xFF\xFE" + Utf16Le(greek)),
            "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1");
}

}  // namespace
}  // namespace quellorn
