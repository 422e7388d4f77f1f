// The name table must agree with the declarations: the constants the code uses by name are the
// ones the lookups find, and every row can be found again from its value.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "wpd/PortableDeviceApi.h"

namespace {

TEST(WpdNames, KnownKeysByNameAndBack) {
  struct Row {
    const char* name;
    PROPERTYKEY key;
    VARTYPE type;
  } rows[] = {
      {"WPD_OBJECT_NAME", WPD_OBJECT_NAME, VT_LPWSTR},
      {"WPD_OBJECT_SIZE", WPD_OBJECT_SIZE, VT_UI8},
      {"WPD_OBJECT_CONTENT_TYPE", WPD_OBJECT_CONTENT_TYPE, VT_CLSID},
      {"WPD_OBJECT_DATE_MODIFIED", WPD_OBJECT_DATE_MODIFIED, VT_DATE},
      {"WPD_OBJECT_ISHIDDEN", WPD_OBJECT_ISHIDDEN, VT_BOOL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = wpd::PropertyKeyFromName(row.name);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, row.key);
    EXPECT_EQ(wpd::PropertyKeyName(row.key), row.name);
    EXPECT_EQ(wpd::PropertyKeyType(row.key), row.type);
  }
  // The published value of one key, to catch a table shifted against the names.
  EXPECT_EQ(platform::GuidToString(WPD_OBJECT_NAME.fmtid), "{EF6B490D-5CD8-437A-AFFC-DA8B60EE4A3C}");
  EXPECT_EQ(WPD_OBJECT_NAME.pid, 4u);
}

TEST(WpdNames, GuidsByNameOrRegistryText) {
  EXPECT_EQ(wpd::GuidFromText("WPD_CONTENT_TYPE_FOLDER"), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(wpd::GuidFromText("{27e2e392-a111-48e0-ab0c-e17705a05f85}"), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(wpd::GuidName(CLSID_PortableDeviceValues), "CLSID_PortableDeviceValues");
  EXPECT_EQ(wpd::GuidName(IID_IPortableDeviceValues), "IID_IPortableDeviceValues");
  EXPECT_FALSE(wpd::GuidFromText("WPD_NO_SUCH_GUID").has_value());
  EXPECT_FALSE(wpd::GuidFromText("{27E2E392-A111-48E0-AB0C}").has_value());
  // A property key's name is not a GUID name.
  EXPECT_FALSE(wpd::GuidFromText("WPD_OBJECT_NAME").has_value());
  EXPECT_FALSE(wpd::PropertyKeyFromName("WPD_CONTENT_TYPE_FOLDER").has_value());
}

TEST(WpdNames, EveryRowUniqueAndFoundFromItsValue) {
  std::set<std::string_view> names;
  for (const wpd::ConstantInfo& c : wpd::AllConstants()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_EQ(wpd::FindConstant(c.name), &c);
    switch (c.kind) {
      case wpd::ConstantKind::PropertyKey: {
        PROPERTYKEY key{c.guid, c.number};
        // Where two names share a value the first row's name is printed; it must name the same key.
        auto back = wpd::PropertyKeyFromName(wpd::PropertyKeyName(key));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, key);
        VARTYPE base = c.vartype & ~VT_VECTOR;
        EXPECT_TRUE(c.vartype == VT_EMPTY || base == VT_LPWSTR || base == VT_UI1 || base == VT_UI4 || base == VT_UI8 ||
                    base == VT_I4 || base == VT_I8 || base == VT_BOOL || base == VT_DATE || base == VT_CLSID ||
                    base == VT_UNKNOWN || base == VT_ERROR || base == VT_R4 || base == VT_R8)
            << "unexpected type " << c.vartype;
        break;
      }
      case wpd::ConstantKind::Guid:
      case wpd::ConstantKind::Clsid:
      case wpd::ConstantKind::Iid: {
        auto back = wpd::GuidFromText(wpd::GuidName(c.guid));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.guid);
        break;
      }
      case wpd::ConstantKind::HResult:
        EXPECT_TRUE(FAILED(MakeHResult(c.number)));
        break;
      case wpd::ConstantKind::Enum:
        break;
    }
  }
}

}  // namespace
