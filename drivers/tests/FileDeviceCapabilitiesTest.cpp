#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/FileDeviceCapabilities.h"

namespace {

using drivers::FileDeviceAbilities;

bool Has(const wpd::driver::KeyList& keys, const PROPERTYKEY& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool Has(const std::vector<GUID>& list, const GUID& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(FileDeviceCapabilities, CommandsFollowTheAbilities) {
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
  for (const Case& c :
       {Case{"read and create only", {}}, Case{"moves", {.moves = true}}, Case{"rewrites", {.rewritesData = true}},
        Case{"rewrites and moves", {.rewritesData = true, .moves = true}}}) {
    SCOPED_TRACE(c.name);
    const auto commands = drivers::FileDeviceCommands(c.abilities);
    for (const PROPERTYKEY& always : {WPD_COMMAND_OBJECT_ENUMERATION_START_FIND, WPD_COMMAND_OBJECT_RESOURCES_READ,
                                      WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_AND_DATA,
                                      WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS})
      EXPECT_TRUE(Has(commands, always));
    for (const PROPERTYKEY& bulk : drivers::BulkPropertyCommands()) EXPECT_TRUE(Has(commands, bulk));
    for (const PROPERTYKEY& key : rewrites) EXPECT_EQ(Has(commands, key), c.abilities.rewritesData);
    EXPECT_EQ(Has(commands, WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS), c.abilities.moves);
    for (std::size_t i = 0; i < commands.size(); ++i)
      EXPECT_EQ(std::count(commands.begin(), commands.end(), commands[i]), 1) << "listed twice: entry " << i;

    wpd::driver::PropertySet options = {{WPD_OBJECT_NAME, std::u16string(u"stale")}};
    EXPECT_EQ(drivers::FileCommandOptions(commands, WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS, options),
              c.abilities.moves ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(options.empty());
  }
}

TEST(FileDeviceCapabilities, FormatsMatchTheirContentTypes) {
  EXPECT_EQ(drivers::FileFormats(WPD_CONTENT_TYPE_FOLDER), std::vector<GUID>{WPD_OBJECT_FORMAT_PROPERTIES_ONLY});

  const auto images = drivers::FileFormats(WPD_CONTENT_TYPE_IMAGE);
  EXPECT_TRUE(Has(images, WPD_OBJECT_FORMAT_EXIF));
  EXPECT_FALSE(Has(images, WPD_OBJECT_FORMAT_MP3));
  EXPECT_TRUE(Has(drivers::FileFormats(WPD_CONTENT_TYPE_GENERIC_FILE), WPD_OBJECT_FORMAT_UNSPECIFIED));

  // Every format once, whatever number of extensions share it.
  const auto all = drivers::FileFormats(WPD_CONTENT_TYPE_ALL);
  EXPECT_TRUE(Has(all, WPD_OBJECT_FORMAT_EXIF));
  EXPECT_TRUE(Has(all, WPD_OBJECT_FORMAT_UNSPECIFIED));
  for (const GUID& format : all) EXPECT_EQ(std::count(all.begin(), all.end(), format), 1);

  const auto types = drivers::FileContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE);
  EXPECT_EQ(types.front(), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_TRUE(Has(types, WPD_CONTENT_TYPE_IMAGE));
  for (const GUID& type : types) EXPECT_EQ(std::count(types.begin(), types.end(), type), 1);
  EXPECT_EQ(drivers::FileContentTypes(WPD_FUNCTIONAL_CATEGORY_ALL), types);
  EXPECT_TRUE(drivers::FileContentTypes(WPD_FUNCTIONAL_CATEGORY_DEVICE).empty());
}

TEST(FileDeviceCapabilities, OnlyRaisedEventsHaveOptions) {
  wpd::driver::PropertySet options;
  for (const GUID& event : drivers::FileDeviceEvents()) {
    ASSERT_EQ(drivers::FileEventOptions(event, options), S_OK);
    for (const PROPERTYKEY& option : {WPD_EVENT_OPTION_IS_BROADCAST_EVENT, WPD_EVENT_OPTION_IS_AUTOPLAY_EVENT}) {
      const wpd::driver::Value* value = wpd::driver::FindValue(options, option);
      ASSERT_TRUE(value && value->get<bool>());
      EXPECT_FALSE(*value->get<bool>());
    }
  }
  EXPECT_EQ(drivers::FileEventOptions(WPD_EVENT_DEVICE_CAPABILITIES_UPDATED, options),
            HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(options.empty());
}

}  // namespace
