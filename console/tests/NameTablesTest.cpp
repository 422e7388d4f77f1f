// The console names GUIDs by its own short tables; the names must be the constant table's.
#include <gtest/gtest.h>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

struct NameTable {
  const char* title;
  std::span<const NamedGuid> rows;
  std::u16string (*name)(REFGUID);
  std::string_view prefix;  // every name of the table names this kind of GUID
};

TEST(NameTables, AgreeWithTheConstantTable) {
  const NameTable tables[] = {
      {"categories", CategoryNames(), CategoryName, "WPD_FUNCTIONAL_CATEGORY_"},
      {"events", EventNames(), EventName, "WPD_EVENT_"},
      {"content types", ContentTypeNames(), ContentTypeName, "WPD_CONTENT_TYPE_"},
  };
  for (const NameTable& table : tables) {
    SCOPED_TRACE(table.title);
    EXPECT_FALSE(table.rows.empty());
    for (const NamedGuid& row : table.rows) {
      SCOPED_TRACE(row.name);
      EXPECT_TRUE(std::string_view(row.name).starts_with(table.prefix));
      const wpd::ConstantInfo* constant = wpd::FindConstant(row.name);
      ASSERT_NE(constant, nullptr);
      EXPECT_EQ(constant->kind, wpd::ConstantKind::Guid);
      EXPECT_EQ(constant->guid, row.guid);
      // The constant table names this value the same way (no other row claims it first).
      EXPECT_EQ(wpd::GuidName(row.guid), row.name);
      EXPECT_EQ(platform::ToUtf8(table.name(row.guid)), row.name);
    }
  }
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
