// UTF-16 <-> UTF-8, the conversion of every name that crosses to the console or the disk.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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
      {u"IMG \u00e9t\u00e9 写 😀😀 end", "IMG \xC3\xA9t\xC3\xA9 \xE5\x86\x99 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 end"},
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
  // A lone surrogate in UTF-16 has no UTF-8 form either: alone, at the end, or in the wrong order.
  const std::u16string high(1, char16_t(0xD83D));
  const std::u16string low(1, char16_t(0xDE00));
  const struct {
    std::u16string wide;
    std::string utf8;
  } lone[] = {
      {high + u"x", "\xEF\xBF\xBDx"},
      {u"x" + high, "x\xEF\xBF\xBD"},
      {low + u"x", "\xEF\xBF\xBDx"},
      {low + high, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {high + high + low, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& row : lone) EXPECT_EQ(platform::ToUtf8(row.wide), row.utf8);
}

TEST(Utf, AppendingKeepsWhatIsThere) {
  std::string text = "WPD_OBJECT_NAME: ";
  platform::AppendUtf8(text, u"Фото");
  platform::AppendUtf8(text, u"");
  platform::AppendUtf8(text, u" 1.jpg");
  EXPECT_EQ(text, "WPD_OBJECT_NAME: \xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE 1.jpg");
}

// The length is found a block at a time: texts of every length at every position in their block,
// with zero and non-zero characters before them in the same block, characters that have a zero
// byte, and the terminator as the last character before a page that cannot be read.
TEST(Utf, TextLengthStopsAtTheTerminatorAndReadsNoFurtherPage) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
  auto* end = reinterpret_cast<char16_t*>(static_cast<char*>(pages) + page);
  for (const char16_t before : {u'\0', u'x'})
    for (std::size_t length = 0; length <= 40; ++length)
      for (std::size_t shift = 0; shift < 8; ++shift) {
        char16_t* text = end - 1 - length - shift;
        for (char16_t* c = end - 64; c < text; ++c) *c = before;
        for (std::size_t i = 0; i < length; ++i) text[i] = i % 3 == 0 ? u'\u0100' : i % 3 == 1 ? u'\u0001' : u'a';
        std::memset(text + length, 0, (shift + 1) * sizeof(char16_t));
        EXPECT_EQ(platform::TextLength(text), length) << "length " << length << ", shift " << shift;
      }
  ::munmap(pages, 2 * page);
}

}  // namespace
