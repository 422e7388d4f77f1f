/*
 * Checks that GUIDs and their braced upper-case text convert into each other without loss. A table
 * row goes through GuidToString, then AppendGuidText behind an existing prefix, and last back
 * through ParseGuid.
 */
#include <gtest/gtest.h>

#include "platform/WinTypes.h"

namespace {

TEST(GuidTextTest, RegistryFormInUpperCaseRoundTrips) {
  struct Case {
    GUID guid;
    const char* text;
  };
  // The ascending digits would expose a field with swapped bytes, and the zero row a field that is
  // not padded to full width.
  const Case cases[] = {
      {{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
       "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::GuidToString(c.guid), c.text);
    std::string line = "WPD_OBJECT_FORMAT: ";
    platform::AppendGuidText(line, c.guid);
    EXPECT_EQ(line, std::string("WPD_OBJECT_FORMAT: ") + c.text);
    GUID parsed{};
    ASSERT_TRUE(platform::ParseGuid(c.text, parsed));
    EXPECT_TRUE(parsed == c.guid);
  }
}

}  // namespace
