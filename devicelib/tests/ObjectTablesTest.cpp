// The format and content-type tables, the property keys and the case-insensitive comparison.
#include <gtest/gtest.h>

#include <set>

#include "devicelib/PortableDeviceUtils.h"

namespace devicelib {
namespace {

TEST(ObjectFormats, LookUpFormatAndExtension) {
  struct Case {
    const char* name;
    GUID format;
    TObjectFormat expected;
    const char16_t* extension;
  } const cases[] = {
      {"EXIF", WPD_OBJECT_FORMAT_EXIF, ofExif, u"jpg"},
      {"3GPA", WPD_OBJECT_FORMAT_3GPA, of3Gpa, u"gpa"},
      {"vCard 2", WPD_OBJECT_FORMAT_VCARD2, ofVCard2, u"vcf"},
      {"vCard 3", WPD_OBJECT_FORMAT_VCARD3, ofVCard3, u"vcf"},
      {"script", WPD_OBJECT_FORMAT_SCRIPT, ofScript, u"txt"},
      {"executable", WPD_OBJECT_FORMAT_EXECUTABLE, ofExecutable, u""},
      {"properties only is the last enumerator", WPD_OBJECT_FORMAT_PROPERTIES_ONLY, ofPropsOnly, u""},
      {"icon (no format code)", WPD_OBJECT_FORMAT_ICON, ofIcon, u"ico"},
      {"unspecified", WPD_OBJECT_FORMAT_UNSPECIFIED, ofUnknown, u""},
      {"not in the table", platform::GuidLiteral("{12345678-0000-0000-0000-000000000000}"), ofUnknown, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectFormatOf(c.format), c.expected) << c.name;
    EXPECT_EQ(ObjectFormatExtension(ObjectFormatOf(c.format)), c.extension) << c.name;
  }
}

TEST(ObjectFormats, RowsWithAFormatCodeCarryTheCodedGuid) {
  // The format code of each row in enumeration order; 0 where the format has none.
  const std::uint16_t codes[ObjectFormatCount] = {
      0x3000, 0x3002, 0x3003, 0x3004, 0x3005, 0x3006, 0x3007, 0x3008, 0x3009, 0x300A, 0x300B, 0x300C,
      0x3801, 0x3802, 0x3803, 0x3804, 0x3805, 0x3807, 0x3808, 0x3809, 0x380A, 0x380B, 0x380D, 0x380E,
      0x380F, 0x3810, 0xB881, 0xB901, 0xB981, 0xBA10, 0xBA11, 0xBA12, 0xBA13, 0xBA14, 0xBA06, 0xBA0B,
      0xBE02, 0xBE03, 0xBB81, 0xBB82, 0xBB83, 0,      0xBA82, 0xB903, 0xB904, 0xB906, 0xB902, 0xB982,
      0,      0xB983, 0xBA83, 0xBA84, 0xBA85, 0xBA86, 0xB102, 0xB103, 0xB104, 0xB984, 0,      0x3001};
  const GUID coded = platform::GuidLiteral("{00000000-AE6C-4804-98BA-C57B46965FE7}");
  std::set<GUID> distinct;
  for (int i = 0; i < ObjectFormatCount; ++i) {
    const GUID& format = ObjectFormats[i].Format;
    distinct.insert(format);
    if (codes[i] == 0) continue;
    GUID expected = coded;
    expected.Data1 = static_cast<std::uint32_t>(codes[i]) << 16;
    EXPECT_EQ(format, expected) << "row " << i;
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(ObjectFormatCount));
}

TEST(ContentTypes, MarkTheFileContentTypes) {
  struct Case {
    const char* name;
    GUID contentType;
    bool isFile;
  } const cases[] = {
      {"generic file", WPD_CONTENT_TYPE_GENERIC_FILE, true},
      {"unspecified", WPD_CONTENT_TYPE_UNSPECIFIED, true},
      {"certificate", WPD_CONTENT_TYPE_CERTIFICATE, true},
      {"calendar", WPD_CONTENT_TYPE_CALENDAR, true},
      {"task", WPD_CONTENT_TYPE_TASK, false},
      {"image album", WPD_CONTENT_TYPE_IMAGE_ALBUM, false},
      {"folder", WPD_CONTENT_TYPE_FOLDER, false},
      {"all", WPD_CONTENT_TYPE_ALL, false},
      {"not in the table", platform::GuidLiteral("{12345678-0000-0000-0000-000000000000}"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFileContentType(ContentTypePosition(c.contentType)), c.isFile) << c.name;
  EXPECT_EQ(ContentTypePosition(platform::GuidLiteral("{12345678-0000-0000-0000-000000000000}")), 0);
  EXPECT_EQ(ContentTypePosition(WPD_CONTENT_TYPE_UNSPECIFIED), ContentTypeCount - 1);
}

TEST(ObjectPropertyKey, NamesTheDateAndSizeKeys) {
  EXPECT_EQ(ObjectPropertyKey(opCreationTime), WPD_OBJECT_DATE_CREATED);
  EXPECT_EQ(ObjectPropertyKey(opLastWriteTime), WPD_OBJECT_DATE_MODIFIED);
  EXPECT_EQ(ObjectPropertyKey(opSize), WPD_OBJECT_SIZE);
}

TEST(SameText, IgnoresLetterCaseInEveryScript) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool same;
  } const cases[] = {
      {u"DCIM", u"dcim", true},
      {u"ФОТО", u"фото", true},
      {u"Ärger", u"äRGER", true},
      {u"ΑΒΓ", u"αβγ", true},
      {u"\U00010400", u"\U00010428", true},  // a letter outside the basic plane
      {u"😀.jpg", u"😀.JPG", true},
      {u"фото", u"фотоа", false},
      {u"DCIM", u"DCIN", false},
      {u"", u"", true},
      {u"a", u"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SameText(c.a, c.b), c.same) << platform::ToUtf8(c.a) << " / " << platform::ToUtf8(c.b);
}

TEST(DeviceTexts, CoverTheTableAndNothingBeyond) {
  EXPECT_EQ(PowerSourceText(0), u"Battery");
  EXPECT_EQ(PowerSourceText(1), u"External");
  EXPECT_EQ(PowerSourceText(2), u"");
  EXPECT_EQ(DeviceTypeText(0), u"Generic");
  EXPECT_EQ(DeviceTypeText(5), u"Personal Information Manager");
  EXPECT_EQ(DeviceTypeText(6), u"Audio Recorder");
  EXPECT_EQ(DeviceTypeText(7), u"");
  EXPECT_EQ(DeviceTypeText(0xFFFFFFFFu), u"");
}

}  // namespace
}  // namespace devicelib
