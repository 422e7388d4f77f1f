#include "drivers/FileDeviceCapabilities.h"

#include <algorithm>

#include "drivers/FileKinds.h"

namespace drivers {

namespace {

const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

template <typename T>
void AddOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

std::span<const PROPERTYKEY> BulkPropertyCommands() {
  static const PROPERTYKEY kBulk[] = {
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_LIST_START,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_LIST_NEXT,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_LIST_END,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_FORMAT_START,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_FORMAT_NEXT,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_GET_VALUES_BY_OBJECT_FORMAT_END,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_SET_VALUES_BY_OBJECT_LIST_START,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_SET_VALUES_BY_OBJECT_LIST_NEXT,
      WPD_COMMAND_OBJECT_PROPERTIES_BULK_SET_VALUES_BY_OBJECT_LIST_END,
  };
  return kBulk;
}

wpd::driver::KeyList FileDeviceCommands(const FileDeviceAbilities& abilities) {
  wpd::driver::KeyList commands = {
      WPD_COMMAND_OBJECT_ENUMERATION_START_FIND,
      WPD_COMMAND_OBJECT_ENUMERATION_FIND_NEXT,
      WPD_COMMAND_OBJECT_ENUMERATION_END_FIND,
      WPD_COMMAND_OBJECT_PROPERTIES_GET_SUPPORTED,
      WPD_COMMAND_OBJECT_PROPERTIES_GET_ATTRIBUTES,
      WPD_COMMAND_OBJECT_PROPERTIES_GET,
      WPD_COMMAND_OBJECT_PROPERTIES_SET,
      WPD_COMMAND_OBJECT_PROPERTIES_GET_ALL,
  };
  const auto bulk = BulkPropertyCommands();
  commands.insert(commands.end(), bulk.begin(), bulk.end());
  commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_GET_SUPPORTED);
  commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_GET_ATTRIBUTES);
  commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_OPEN);
  commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_READ);
  if (abilities.rewritesData) commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_WRITE);
  commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_CLOSE);
  if (abilities.rewritesData) {
    commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_COMMIT);
    commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_REVERT);
  }
  for (const PROPERTYKEY& key : {
           WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_ONLY,
           WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_AND_DATA,
           WPD_COMMAND_OBJECT_MANAGEMENT_WRITE_OBJECT_DATA,
           WPD_COMMAND_OBJECT_MANAGEMENT_COMMIT_OBJECT,
           WPD_COMMAND_OBJECT_MANAGEMENT_REVERT_OBJECT,
           WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS,
       })
    commands.push_back(key);
  if (abilities.moves) commands.push_back(WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS);
  if (abilities.rewritesData) commands.push_back(WPD_COMMAND_OBJECT_MANAGEMENT_UPDATE_OBJECT_WITH_PROPERTIES_AND_DATA);
  return commands;
}

HRESULT FileCommandOptions(const wpd::driver::KeyList& supported, const PROPERTYKEY& command,
                           wpd::driver::PropertySet& options) {
  options.clear();
  return std::find(supported.begin(), supported.end(), command) != supported.end() ? S_OK : kNotSupported;
}

std::vector<GUID> FileContentTypes(const GUID& category) {
  std::vector<GUID> contentTypes;
  if (!(category == WPD_FUNCTIONAL_CATEGORY_STORAGE) && !(category == WPD_FUNCTIONAL_CATEGORY_ALL)) return contentTypes;
  contentTypes.push_back(WPD_CONTENT_TYPE_FOLDER);
  for (const FileKind& kind : KnownFileKinds()) AddOnce(contentTypes, kind.contentType);
  return contentTypes;
}

std::vector<GUID> FileFormats(const GUID& contentType) {
  if (contentType == WPD_CONTENT_TYPE_FOLDER) return {WPD_OBJECT_FORMAT_PROPERTIES_ONLY};
  std::vector<GUID> formats;
  const bool all = contentType == WPD_CONTENT_TYPE_ALL;
  for (const FileKind& kind : KnownFileKinds())
    if (all || kind.contentType == contentType) AddOnce(formats, kind.format);
  if (all || contentType == WPD_CONTENT_TYPE_GENERIC_FILE) AddOnce(formats, WPD_OBJECT_FORMAT_UNSPECIFIED);
  return formats;
}

std::vector<GUID> FileDeviceEvents() {
  return {WPD_EVENT_OBJECT_ADDED, WPD_EVENT_OBJECT_REMOVED, WPD_EVENT_OBJECT_UPDATED, WPD_EVENT_DEVICE_REMOVED};
}

HRESULT FileEventOptions(const GUID& event, wpd::driver::PropertySet& options) {
  options.clear();
  const std::vector<GUID> events = FileDeviceEvents();
  if (std::find(events.begin(), events.end(), event) == events.end()) return kNotSupported;
  options.emplace_back(WPD_EVENT_OPTION_IS_BROADCAST_EVENT, false);
  options.emplace_back(WPD_EVENT_OPTION_IS_AUTOPLAY_EVENT, false);
  return S_OK;
}

}  // namespace drivers
