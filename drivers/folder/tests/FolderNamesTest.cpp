#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>

#include "drivers/folder/FolderNames.h"
#include "platform/SystemServices.h"

namespace drivers::folder {
namespace {

// How callers compare identifiers: letter case folded, non-ASCII letters included.
std::u16string Folded(std::u16string text) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (char16_t& c : text)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

TEST(FolderIds, EveryPathRoundTripsThroughItsIdentifier) {
  const std::string paths[] = {
      "DCIM/100CAMERA/IMG_0001.JPG",
      "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE/\xE5\x86\x99\xE7\x9C\x9F/\xF0\x9F\x98\x80.jpg",  // Фото/写真/😀.jpg
      "100%/a%25b",                                                                      // a literal "%"
      "x#y/#",                                                                           // the separator in names
      "latin1-\xE9t\xE9/\xFF\xFE.bin",                                                   // bytes that are no UTF-8
      "\xED\xA0\x80",                                                                    // an encoded surrogate
  };
  for (const std::string& path : paths) {
    const std::u16string id = ObjectIdForPath(path);
    RelativePath back;
    ASSERT_TRUE(PathForObjectId(id, back)) << path;
    EXPECT_EQ(back, path);
  }
}

TEST(FolderIds, IdentifiersOfAFoldersEntriesAreThoseOfTheirPaths) {
  // Listings build identifiers per folder; they must be the ones the path gives, byte for byte.
  const std::pair<std::string, std::string> entries[] = {
      {"", "IMG_0001.JPG"},
      {"DCIM/100CAMERA", "IMG_0001.JPG"},
      {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE", "\xF0\x9F\x98\x80.jpg"},  // Фото, 😀.jpg
      {"100%", "a%25b"},
      {"broken-\xC3", "\x80tail"},  // a sequence cut by the "/" between them
      {"latin1-\xE9t\xE9", "\xFF\xFE.bin"},
  };
  for (const auto& [folder, name] : entries) {
    // Appended after what the text held already.
    const ChildIds ids(folder);
    std::u16string text = u"before";
    ids.AppendIdOf(text, name, ids.HashOf(name));
    EXPECT_EQ(text, u"before" + ObjectIdForPath(JoinPath(folder, name))) << folder << " / " << name;
  }
}

TEST(FolderIds, TheHashIsReadFromTheEndOfAnIdentifierInTheDevicesOwnSpellingOnly) {
  const std::u16string id = ObjectIdForPath("DCIM/IMG_0001.JPG");
  std::uint64_t hash = 0;
  ASSERT_TRUE(HashInId(id, hash));
  EXPECT_EQ(hash, PathHash("DCIM/IMG_0001.JPG"));
  std::u16string upper = id;
  for (std::size_t i = upper.size() - 16; i < upper.size(); ++i)
    if (upper[i] >= u'a') upper[i] = static_cast<char16_t>(upper[i] - u'a' + u'A');
  ASSERT_NE(upper, id);
  const std::u16string refused[] = {
      upper,                        // upper-case digits
      id.substr(0, id.size() - 1),  // one digit short
      id.substr(0, id.size() - 1) + u"g",
      id.substr(0, id.size() - 1) + u"\u0660",  // a digit of another script
      u"DCIM/IMG_0001.JPG",                     // no hash
      u"#",
  };
  for (const std::u16string& text : refused) EXPECT_FALSE(HashInId(text, hash)) << platform::ToUtf8(text);
}

TEST(FolderIds, LetterCaseTwinsStayApartWhenCaseIsFolded) {
  const std::pair<std::string, std::string> twins[] = {
      {"a.jpg", "A.JPG"},
      {"DCIM/img.jpg", "dcim/img.jpg"},
      {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE", "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE"},  // Фото, фото
  };
  for (const auto& [a, b] : twins) EXPECT_NE(Folded(ObjectIdForPath(a)), Folded(ObjectIdForPath(b))) << a << " / " << b;
}

TEST(FolderIds, IdentifiersDoNotChangeBetweenVersions) {
  // Clients keep identifiers and persistent identifiers across runs: the scheme is fixed.
  EXPECT_EQ(ObjectIdForPath("DCIM"), u"DCIM#8882e8728a81ca22");
  EXPECT_EQ(ObjectIdForPath(""), kStorageId);
}

TEST(FolderIds, OnlyIdentifiersTheDeviceHandsOutAreAccepted) {
  const std::u16string good = ObjectIdForPath("a/b");
  const std::u16string hash = good.substr(good.find(u'#'));
  std::u16string upperHash = good;
  for (char16_t& c : upperHash)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  const std::u16string rejected[] = {
      u"DEVICE",
      u"",
      u"a/b",                   // no hash
      u"a/b#0000000000000000",  // a hash of another path
      u"%61/b" + hash,          // another spelling of the same path
      upperHash,                // hash digits in another case
      ObjectIdForPath(".."),    // ".." as a component
      ObjectIdForPath("a//b"),  // an empty component
      ObjectIdForPath("../etc/passwd"),
      ObjectIdForPath(std::string("a\0b", 3)),  // NUL inside a name
  };
  for (const std::u16string& id : rejected) {
    RelativePath path;
    EXPECT_FALSE(PathForObjectId(id, path)) << platform::ToUtf8(id);
  }
}

TEST(FolderNames, ClientNamesThatCannotNameAFileAreRefused) {
  const std::u16string refused[] = {
      u"",
      u".",
      u"..",
      u"a/b",
      u"../up",
      std::u16string(u"a\0b", 3),
      std::u16string(1, char16_t(0xD800)) + u"x",
      std::u16string{u'x', char16_t(0xD83D)},
      std::u16string(1, char16_t(0xDE00)) + u"x",
      u".~transfer-1-2-3.partial",
  };
  std::string bytes;
  for (const std::u16string& name : refused) EXPECT_FALSE(ClientNameToBytes(name, bytes));
  EXPECT_TRUE(ClientNameToBytes(u"\U0001F600.jpg", bytes));
  EXPECT_EQ(bytes, "\xF0\x9F\x98\x80.jpg");
  EXPECT_TRUE(ClientNameToBytes(u" a\\b:c ", bytes));  // other systems' separators are plain characters here
}

TEST(FolderNames, DisplayTextShowsEachByteThatIsNoUtf8AsOneReplacement) {
  const std::pair<std::string, std::u16string> rows[] = {
      {"", u""},
      {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xF0\x9F\x98\x80", u"\u0424\u043E\u0442\u043E \U0001F600"},
      {"caf\xE9.txt", u"caf\uFFFD.txt"},                          // a Latin-1 byte
      {"100%25 \xE9", u"100%25 \uFFFD"},                          // "%" is no escape in a name
      {"\xE5\x86", u"\uFFFD\uFFFD"},                              // a sequence cut short
      {"\xC0\xAFx", u"\uFFFD\uFFFDx"},                            // an overlong form
      {"\xED\xA0\x80\xE5\x86\x99", u"\uFFFD\uFFFD\uFFFD\u5199"},  // an encoded surrogate, then a character
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(DisplayText(bytes), text) << bytes;
}

}  // namespace
}  // namespace drivers::folder
