#include "common/whole_number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.h"

namespace quellorn {
namespace {

TEST(WholeNumber, AcceptsAndRefusesByEveryRule) {
  const struct {
    std::string text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"   42", 42},  // any number of leading blanks
      {"\t7", 7},
      {"42 ", std::nullopt},  // a trailing blank is refused
      {" 4 2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+5", 5},
      {"-5", -5},
      {"+-5", std::nullopt},  // at most one sign
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"-", std::nullopt},
      {"$1F", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$", std::nullopt},  // a prefix alone
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"$G", std::nullopt},
      {"0x1G", std::nullopt},
      {"$$1", std::nullopt},
      {"FFFFFFFF", std::nullopt},  // hex digits need a prefix
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$100000000", std::nullopt},  // more than 32 bits
      {"$000000001", 1},             // leading zeros do not count against the width
      {"-$10", -16},
      {"-$FFFFFFFF", 1},
      {"+$10", 16},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0042", 42},
      {"3a", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseWholeNumber(text), expected) << "text: '" << text << "'";
  }
}

TEST(WholeNumber, StrictFormNamesTheTextInItsError) {
  EXPECT_EQ(StrToInt(" -12"), -12);
  try {
    StrToInt("abc ");
    FAIL() << "no error raised";
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'abc ' is not a valid integer value");
  }
  EXPECT_THROW(StrToInt(""), EConvertError);
}

TEST(WholeNumber, FormWithDefaultReturnsTheDefaultOnRefusal) {
  EXPECT_EQ(StrToIntDef("$10", 7), 16);
  EXPECT_EQ(StrToIntDef("0x", 7), 7);
  EXPECT_EQ(StrToIntDef("", -3), -3);
}

}  // namespace
}  // namespace quellorn
