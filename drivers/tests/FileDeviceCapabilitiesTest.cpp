/*
 * Checks what drivers::FileDeviceCapabilities reports for a file device. The first test runs
 * through combinations of abilities and compares the offered commands with the flags that were
 * passed in. The other two take the default abilities and hold formats, content types and events
 * against one another. Each test builds its own capabilities, so none depends on another having
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/FileDeviceCapabilities.h"

namespace {

using drivers::FileDeviceAbilities;

bool Has(const std::vector<GUID>& list, const GUID& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Counts each entry against the whole list, so a value listed twice fails at both of its
// positions. An empty list passes, which is why the callers also look for particular entries.
template <class T>
void EachOnce(const std::vector<T>& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(std::count(list.begin(), list.end(), list[i]), 1) << "listed twice: entry " << i;
}

TEST(FileDeviceCapabilities, CommandsFollowTheAbilities) {
  // These four stand or fall together: each is compared with rewritesData, so a device that cannot
  // rewrite data must offer none of them.
  const PROPERTYKEY rewrites[] = {
      WPD_COMMAND_OBJECT_RESOURCES_WRITE,
      WPD_COMMAND_OBJECT_RESOURCES_COMMIT,
      WPD_COMMAND_OBJECT_RESOURCES_REVERT,
      WPD_COMMAND_OBJECT_MANAGEMENT_UPDATE_OBJECT_WITH_PROPERTIES_AND_DATA,
  };
  struct Case {
    const char* name;
    FileDeviceAbilities abilities;
  };
  // The expectations read the flags back from the case, so a further combination needs only a
  // further entry here.
  for (const Case& c :
       {Case{"read and create only", {}}, Case{"moves", {.moves = true}}, Case{"rewrites", {.rewritesData = true}},
        Case{"rewrites and moves", {.rewritesData = true, .moves = true}}}) {
    SCOPED_TRACE(c.name);
    const wpd::driver::DeviceCapabilities capabilities = drivers::FileDeviceCapabilities(c.abilities);
    // A command counts as offered when its options pointer is not null, even if the option set
    // behind it is empty, as the last loop expects for every command.
    auto has = [&](const PROPERTYKEY& key) { return capabilities.CommandOptions(key) != nullptr; };
    for (const PROPERTYKEY& always : {WPD_COMMAND_OBJECT_ENUMERATION_START_FIND, WPD_COMMAND_OBJECT_RESOURCES_READ,
                                      WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_AND_DATA,
                                      WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS})
      EXPECT_TRUE(has(always));
    for (const PROPERTYKEY& bulk : drivers::BulkPropertyCommands()) EXPECT_TRUE(has(bulk));
    for (const PROPERTYKEY& key : rewrites) EXPECT_EQ(has(key), c.abilities.rewritesData);
    EXPECT_EQ(has(WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS), c.abilities.moves);
    EachOnce(capabilities.Commands());
    for (const auto& [command, options] : capabilities.commands) EXPECT_TRUE(options.empty());
  }
}

TEST(FileDeviceCapabilities, FormatsMatchTheirContentTypes) {
  const wpd::driver::DeviceCapabilities capabilities = drivers::FileDeviceCapabilities({});
  // Compares the whole list, so a second format for folders would fail here.
  EXPECT_EQ(capabilities.Formats(WPD_CONTENT_TYPE_FOLDER), std::vector<GUID>{WPD_OBJECT_FORMAT_PROPERTIES_ONLY});

  const auto images = capabilities.Formats(WPD_CONTENT_TYPE_IMAGE);
  EXPECT_TRUE(Has(images, WPD_OBJECT_FORMAT_EXIF));
  EXPECT_FALSE(Has(images, WPD_OBJECT_FORMAT_MP3));
  EXPECT_TRUE(Has(capabilities.Formats(WPD_CONTENT_TYPE_GENERIC_FILE), WPD_OBJECT_FORMAT_UNSPECIFIED));
  EXPECT_TRUE(capabilities.Formats(WPD_CONTENT_TYPE_TASK).empty());

  // Every format once, whatever number of extensions and content types share it.
  const auto all = capabilities.Formats(WPD_CONTENT_TYPE_ALL);
  EXPECT_TRUE(Has(all, WPD_OBJECT_FORMAT_EXIF));
  EXPECT_TRUE(Has(all, WPD_OBJECT_FORMAT_UNSPECIFIED));
  EachOnce(all);

  // Every content type a storage holds has formats, and only those.
  const auto types = capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE);
  // Order counts here, unlike in the Has checks: the folder type leads the list.
  EXPECT_EQ(types.front(), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_TRUE(Has(types, WPD_CONTENT_TYPE_IMAGE));
  EachOnce(types);
  for (const GUID& type : types) EXPECT_FALSE(capabilities.Formats(type).empty()) << wpd::GuidName(type);
  // The loop shows that each listed type has formats; equal counts then leave no room for formats
  // under an unlisted type.
  EXPECT_EQ(capabilities.formats.size(), types.size());
  EXPECT_EQ(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_ALL), types);
  EXPECT_TRUE(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_DEVICE).empty());
  EXPECT_TRUE(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION).empty());
}

TEST(FileDeviceCapabilities, EventsAreNeitherBroadcastNorAutoplay) {
  const wpd::driver::DeviceCapabilities capabilities = drivers::FileDeviceCapabilities({});
  EXPECT_TRUE(Has(capabilities.Events(), WPD_EVENT_DEVICE_REMOVED));
  for (const GUID& event : capabilities.Events()) {
    const wpd::driver::PropertySet* options = capabilities.EventOptions(event);
    ASSERT_NE(options, nullptr);
    // Both options must be present and hold a bool. Leaving one out fails the assertion, even
    // though a reader might take absence for false.
    for (const PROPERTYKEY& option : {WPD_EVENT_OPTION_IS_BROADCAST_EVENT, WPD_EVENT_OPTION_IS_AUTOPLAY_EVENT}) {
      const wpd::driver::Value* value = wpd::driver::FindValue(*options, option);
      ASSERT_TRUE(value && value->get<bool>());
      EXPECT_FALSE(*value->get<bool>());
    }
  }
  EXPECT_EQ(capabilities.EventOptions(WPD_EVENT_DEVICE_CAPABILITIES_UPDATED), nullptr);
}

}  // namespace
