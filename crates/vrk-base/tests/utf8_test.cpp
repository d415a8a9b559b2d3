// The validator's fault positions, the lossy conversion's replacements and
// their agreement on every short byte string.
#include "vrk/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vrk::base {
namespace {

std::optional<Utf8Fault> check(std::string_view text) {
  return check_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(CheckUtf8, ReportsWhereAndHowLongTheFaultIs) {
  struct Case {
    std::string input;
    std::optional<std::size_t> valid_up_to;  // nullopt: valid
    std::optional<std::uint8_t> error_len;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"plain ascii longer than eight bytes", std::nullopt, std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt, std::nullopt},
      {"\xf4\x8f\xbf\xbf", std::nullopt, std::nullopt},  // U+10FFFF
      {"\xed\x9f\xbf", std::nullopt, std::nullopt},      // U+D7FF
      {"abcdefgh\xff", 8, 1},
      {"\x80", 0, 1},
      {"\xc1\xbf", 0, 1},  // overlong lead
      {"\xe0\x9f\x80", 0, 1},
      {"\xed\xa0\x80", 0, 1},  // surrogate
      {"\xf0\x8f\x80\x80", 0, 1},
      {"\xf4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 1},
      {"ab\xe2\x82x", 2, 2},
      {"ab\xf0\x9f\x98x", 2, 3},
      {"ab\xe2\x82", 2, std::nullopt},  // the text ends inside the sequence
      {"\xf0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const auto fault = check(c.input);
    ASSERT_EQ(fault.has_value(), c.valid_up_to.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(fault->error_len, c.error_len);
  }
  EXPECT_TRUE(is_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_utf8("caf\xc3"));
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii\n", "ascii\n"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xff\xfe", r + r},
      {"end\xc3", "end" + r},
      {"\xe2\x82", r},  // truncated sequence: one replacement
      {"\xe2\x82"
       "A",
       r + "A"},
      {"\xf0\x9f\x98x", r + "x"},
      {"\xc0\xaf", r + r},                  // overlong lead is never valid
      {"\xe0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80"
       "a",
       r + "a"},  // stray continuation byte
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// The fast validator and the step-by-step conversion must agree: a text is
// valid exactly when the conversion leaves it unchanged, and the fault sits
// where the first replacement does. Every string of up to three bytes drawn
// from the bytes that matter is tried.
TEST(CheckUtf8, AgreesWithTheLossyConversionOnEveryShortString) {
  const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                       0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      if (text.size() + 1 != static_cast<std::size_t>(length)) continue;
      for (unsigned char byte : interesting) longer.push_back(text + static_cast<char>(byte));
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  const std::string r = "\xef\xbf\xbd";
  for (const std::string& text : texts) {
    const auto fault = check(text);
    const std::string lossy = lossy_utf8(text);
    EXPECT_EQ(!fault, lossy == text) << testing::PrintToString(text);
    if (fault) {
      EXPECT_EQ(lossy.find(r), fault->valid_up_to) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace vrk::base
