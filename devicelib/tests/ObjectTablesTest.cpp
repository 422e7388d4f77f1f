// The format and content-type tables, the property keys and the case-insensitive comparison.
#include <gtest/gtest.h>

#include "devicelib/PortableDeviceUtils.h"

namespace devicelib {
namespace {

// Each row checks two steps: the GUID gives a format, and the format gives the extension. A GUID
// outside the table ends as ofUnknown, like the unspecified format. An empty extension does not
// imply ofUnknown, as the executable row shows, and vCard 2 and 3 share "vcf", so an extension
// does not identify its format.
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
      {"properties only", WPD_OBJECT_FORMAT_PROPERTIES_ONLY, ofPropsOnly, u""},
      {"icon (no format code)", WPD_OBJECT_FORMAT_ICON, ofIcon, u"ico"},
      {"unspecified", WPD_OBJECT_FORMAT_UNSPECIFIED, ofUnknown, u""},
      {"not in the table", platform::GuidLiteral("{12345678-0000-0000-0000-000000000000}"), ofUnknown, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectFormatOf(c.format), c.expected) << c.name;
    EXPECT_EQ(ObjectFormatExtension(ObjectFormatOf(c.format)), c.extension) << c.name;
  }
}

// The cast also ties the row order to the enumeration: row i must describe the format whose value
// is i. A value inserted into one but not the other shifts the later rows and fails here.
TEST(ObjectFormats, EveryRowIsFoundByItsFormat) {
  // A format listed twice would hide the later row from every lookup.
  for (int i = 0; i < ObjectFormatCount; ++i)
    EXPECT_EQ(ObjectFormatOf(ObjectFormats[i].Format), static_cast<TObjectFormat>(i)) << "row " << i;
}

// The GUID is first turned into a position in the table, and the file flag is then asked for that
// position.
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
  // An unlisted type gives position 0, which does not count as a file. The unspecified type holds
  // the last position and does count as one, so a row added after it would break the next check.
  EXPECT_EQ(ContentTypePosition(platform::GuidLiteral("{12345678-0000-0000-0000-000000000000}")), 0);
  EXPECT_EQ(ContentTypePosition(WPD_CONTENT_TYPE_UNSPECIFIED), ContentTypeCount - 1);
}

// The keys share one type, so exchanging the created and modified dates would still compile; only
// a comparison like this one notices.
TEST(ObjectPropertyKey, NamesTheDateAndSizeKeys) {
  EXPECT_EQ(ObjectPropertyKey(opCreationTime), WPD_OBJECT_DATE_CREATED);
  EXPECT_EQ(ObjectPropertyKey(opLastWriteTime), WPD_OBJECT_DATE_MODIFIED);
  EXPECT_EQ(ObjectPropertyKey(opSize), WPD_OBJECT_SIZE);
}

// The pair outside the basic plane is stored as D801 DC00 and D801 DC28, so folding the case of
// each 16-bit unit alone would miss it. The "фото" and "фотоа" row shows that a common beginning
// is not enough.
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

// Texts exist for power sources 0 and 1 and for device types 0 to 6; the next number gives empty
// text. The largest unsigned value is included because it would become -1 as a signed index and
// slip past a check of the upper bound alone.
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
