/*
 * Checks that ParseNumber accepts a text when the whole of it is a number that fits the type of
 * the target, in base 10 or 16.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Numbers.h"

namespace {

TEST(ParseNumber, TheWholeTextMustBeANumberInRange) {
  // 65535 is the largest std::uint16_t, so 65536 must be refused instead of wrapping to 0. Base 16
  // takes bare digits, without "0x".
  const struct {
    const char* text;
    int base;
    bool ok;
    std::uint16_t value;
  } cases[] = {
      {"42", 10, true, 42},       {"65535", 10, true, 65535}, {"65536", 10, false, 0}, {"", 10, false, 0},
      {"4x", 10, false, 0},       {" 4", 10, false, 0},       {"-1", 10, false, 0},    {"+4", 10, false, 0},
      {"2005", 16, true, 0x2005}, {"ffff", 16, true, 0xffff}, {"0x10", 16, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint16_t value = 7;
    EXPECT_EQ(platform::ParseNumber(c.text, value, c.base), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 7);  // a refused text leaves the number alone
  }
  long long signedValue = 0;
  // The lowest value has no positive counterpart in long long, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_TRUE(platform::ParseNumber("-9223372036854775808", signedValue));
  EXPECT_EQ(signedValue, INT64_MIN);
}

}  // namespace
