// UTF-16 <-> UTF-8, the conversion of every name that crosses to the console or the disk.
#include <gtest/gtest.h>

#include "platform/SystemServices.h"

namespace {

TEST(Utf, RoundTrips) {
  struct Row {
    std::u16string wide;
    std::string utf8;
  } rows[] = {
      {u"", ""},
      {u"DEVICE", "DEVICE"},
      {u"Фото", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE"},
      {u"写真", "\xE5\x86\x99\xE7\x9C\x9F"},
      {u"😀.jpg", "\xF0\x9F\x98\x80.jpg"},
      {u"\u00e9\U0010FFFF", "\xC3\xA9\xF4\x8F\xBF\xBF"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::ToUtf8(row.wide), row.utf8);
    EXPECT_EQ(platform::FromUtf8(row.utf8), row.wide);
  }
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  struct Row {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } rows[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at the end", "a\xE5\x86", u"a\uFFFD"},
      {"truncated sequence before ASCII", "\xE5\x86z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::FromUtf8(row.utf8), row.wide) << row.name;
  // A lone surrogate in UTF-16 has no UTF-8 form either.
  EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD83D)) + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
