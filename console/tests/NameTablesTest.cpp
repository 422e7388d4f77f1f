// The console names the GUIDs a device reports by its own short tables: each known GUID prints
// its constant's name, any other its registry text.
#include <gtest/gtest.h>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// Every GUID the console names, written out as the device reports it, and the name it prints.
struct NamedCase {
  std::u16string (*name)(REFGUID);
  const char* guid;
  const char* expected;
};

TEST(NameTables, EachKnownGuidPrintsItsConstantName) {
  const NamedCase cases[] = {
      {CategoryName, "{23F05BBC-15DE-4C2A-A55B-A9AF5CE412EF}", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
      {CategoryName, "{613CA327-AB93-4900-B4FA-895BB5874B79}", "WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE"},
      {CategoryName, "{3F2A1919-C7C2-4A00-855D-F57CF06DEBBB}", "WPD_FUNCTIONAL_CATEGORY_AUDIO_CAPTURE"},
      {CategoryName, "{0044A0B1-C1E9-4AFD-B358-A62C6117C9CF}", "WPD_FUNCTIONAL_CATEGORY_SMS"},
      {CategoryName, "{08600BA4-A7BA-4A01-AB0E-0065D0A356D3}", "WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION"},
      {EventName, "{A726DA95-E207-4B02-8D44-BEF2E86CBFFC}", "WPD_EVENT_OBJECT_ADDED"},
      {EventName, "{BE82AB88-A52C-4823-96E5-D0272671FC38}", "WPD_EVENT_OBJECT_REMOVED"},
      {EventName, "{1445A759-2E01-485D-9F27-FF07DAE697AB}", "WPD_EVENT_OBJECT_UPDATED"},
      {EventName, "{7755CF53-C1ED-44F3-B5A2-451E2C376B27}", "WPD_EVENT_DEVICE_RESET"},
      {EventName, "{36885AA1-CD54-4DAA-B3D0-AFB3E03F5999}", "WPD_EVENT_DEVICE_CAPABILITIES_UPDATED"},
      {EventName, "{3782616B-22BC-4474-A251-3070F8D38857}", "WPD_EVENT_STORAGE_FORMAT"},
      {ContentTypeName, "{99ED0160-17FF-4C44-9D98-1D7A6F941921}", "WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT"},
      {ContentTypeName, "{27E2E392-A111-48E0-AB0C-E17705A05F85}", "WPD_CONTENT_TYPE_FOLDER"},
      {ContentTypeName, "{EF2107D5-A52A-4243-A26B-62D4176D7603}", "WPD_CONTENT_TYPE_IMAGE"},
      {ContentTypeName, "{680ADF52-950A-4041-9B41-65E393648155}", "WPD_CONTENT_TYPE_DOCUMENT"},
      {ContentTypeName, "{EABA8313-4525-4707-9F0E-87C6808E9435}", "WPD_CONTENT_TYPE_CONTACT"},
      {ContentTypeName, "{4AD2C85E-5E2D-45E5-8864-4F229E3C6CF0}", "WPD_CONTENT_TYPE_AUDIO"},
      {ContentTypeName, "{1A33F7E4-AF13-48F5-994E-77369DFE04A3}", "WPD_CONTENT_TYPE_PLAYLIST"},
      {ContentTypeName, "{9261B03C-3D78-4519-85E3-02C5E1F50BB9}", "WPD_CONTENT_TYPE_VIDEO"},
      {ContentTypeName, "{63252F2C-887F-4CB6-B1AC-D29855DCEF6C}", "WPD_CONTENT_TYPE_TASK"},
      {ContentTypeName, "{0FED060E-8793-4B1E-90C9-48AC389AC631}", "WPD_CONTENT_TYPE_APPOINTMENT"},
      {ContentTypeName, "{8038044A-7E51-4F8F-883D-1D0623D14533}", "WPD_CONTENT_TYPE_EMAIL"},
      {ContentTypeName, "{9CD20ECF-3B50-414F-A641-E473FFE45751}", "WPD_CONTENT_TYPE_MEMO"},
      {ContentTypeName, "{28D8D31E-249C-454E-AABC-34883168E634}", "WPD_CONTENT_TYPE_UNSPECIFIED"},
  };
  for (const NamedCase& c : cases) {
    SCOPED_TRACE(c.expected);
    GUID guid{};
    ASSERT_TRUE(platform::ParseGuid(c.guid, guid));
    EXPECT_EQ(platform::ToUtf8(c.name(guid)), c.expected);
  }
  // Every row of the console's tables is one of the cases above.
  std::size_t rows = 0;
  for (auto table : {CategoryNames(), EventNames(), ContentTypeNames()}) rows += table.size();
  EXPECT_EQ(rows, std::size(cases)) << "a name table row without its case here";
}

TEST(NameTables, OtherGuidsPrintAsRegistryText) {
  const GUID unknown = platform::GuidLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  for (auto name : {CategoryName, EventName, ContentTypeName})
    EXPECT_EQ(name(unknown), u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  // Each table names only its own kind, and only the constants it lists.
  EXPECT_EQ(CategoryName(WPD_CONTENT_TYPE_FOLDER), u"{27E2E392-A111-48E0-AB0C-E17705A05F85}");
  EXPECT_EQ(ContentTypeName(WPD_CONTENT_TYPE_TELEVISION), u"{60A169CF-F2AE-4E21-9375-9677F11C1C6E}");
}

}  // namespace
}  // namespace tolvern
