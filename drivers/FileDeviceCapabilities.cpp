/*
 * Builds the list of what a file-keeping driver tells its clients it can do.
 * FileDeviceCapabilities puts it together in one pass: the commands from FileDeviceCommands, which
 * adds the optional ones by the two ability flags, then content types and formats gathered from
 * the file-kind table, then categories and events. Nothing is cached here, so each call builds a
 * new value; the folder driver keeps its own in a static. The order of the lists is fixed by the
 * order of the statements.
 */
#include "drivers/FileDeviceCapabilities.h"

#include <algorithm>

#include "drivers/FileKinds.h"

namespace drivers {

// Three start/next/end triples: reading by object list, reading by format, and writing by object
// list.
std::span<const PROPERTYKEY> BulkPropertyCommands() {
  // Static, because the span handed out only points at this array and must outlive the call.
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

namespace {

// Appends only what is not there yet, so the list keeps the order of first appearance. The search
// is linear, which suits these short lists.
template <typename T>
void AddOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// With neither ability this gives 28 commands, with both 33: rewriting data adds write, commit,
// revert and update, and moving adds one.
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
  // A second test of the same flag, so that close keeps its place between write and commit.
  if (abilities.rewritesData) {
    commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_COMMIT);
    commands.push_back(WPD_COMMAND_OBJECT_RESOURCES_REVERT);
  }
  // Creating an object with data is offered to every file device, so its write, commit and revert
  // commands do not depend on rewritesData.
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

}  // namespace

wpd::driver::DeviceCapabilities FileDeviceCapabilities(const FileDeviceAbilities& abilities) {
  wpd::driver::DeviceCapabilities capabilities;
  // An empty property set beside each command means that it has no options.
  for (const PROPERTYKEY& command : FileDeviceCommands(abilities))
    capabilities.commands.emplace_back(command, wpd::driver::PropertySet{});

  // Content types in the order the file kinds first name them, each with its formats.
  std::vector<GUID> storageTypes = {WPD_CONTENT_TYPE_FOLDER};
  auto& formats = capabilities.formats;
  for (const FileKind& kind : KnownFileKinds()) {
    AddOnce(storageTypes, kind.contentType);
    auto list = std::find_if(formats.begin(), formats.end(),
                             [&](const auto& entry) { return entry.first == kind.contentType; });
    // The insertion may move the vector's storage, so the iterator is taken from its result. From
    // here list points at the entry of this content type, found or new.
    if (list == formats.end()) list = formats.insert(formats.end(), {kind.contentType, {}});
    AddOnce(list->second, kind.format);
  }
  // Runs after the table, so the unspecified format follows those the table gives a generic file.
  // Without a generic-file row in the table nothing is added.
  for (auto& [contentType, list] : formats)
    if (contentType == WPD_CONTENT_TYPE_GENERIC_FILE) AddOnce(list, WPD_OBJECT_FORMAT_UNSPECIFIED);
  formats.push_back({WPD_CONTENT_TYPE_FOLDER, {WPD_OBJECT_FORMAT_PROPERTIES_ONLY}});
  // The types are copied here, so storageTypes has to be complete by now. The device category
  // itself holds no content types.
  capabilities.categories = {{WPD_FUNCTIONAL_CATEGORY_DEVICE, {}}, {WPD_FUNCTIONAL_CATEGORY_STORAGE, storageTypes}};

  // No event is a broadcast or an autoplay event. A reset tells a client that changes went by
  // unreported (it fell far behind, or the device lost track of them): it reads the device again.
  for (const GUID& event : {WPD_EVENT_OBJECT_ADDED, WPD_EVENT_OBJECT_REMOVED, WPD_EVENT_OBJECT_UPDATED,
                            WPD_EVENT_DEVICE_REMOVED, WPD_EVENT_DEVICE_RESET})
    capabilities.events.push_back(
        {event, {{WPD_EVENT_OPTION_IS_BROADCAST_EVENT, false}, {WPD_EVENT_OPTION_IS_AUTOPLAY_EVENT, false}}});
  return capabilities;
}

}  // namespace drivers
