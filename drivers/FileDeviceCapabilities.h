// The capability answers of the drivers that keep files on a real store (a directory, an MTP
// device): what commands they take, what content types and formats they hold, which events
// they raise. Each driver states only what it does beyond reading and creating objects.
#pragma once

#include <span>
#include <vector>

#include "wpd/driver/DeviceDriver.h"

namespace drivers {

// What a file device can do besides enumerating, reading, creating and deleting objects.
struct FileDeviceAbilities {
  bool rewritesData = false;  // an object's data is written in place or replaced by an update
  bool moves = false;         // objects move between folders
};

// The bulk property commands, in the order every driver that offers them lists them.
std::span<const PROPERTYKEY> BulkPropertyCommands();

// Every command a file device with these abilities supports.
wpd::driver::KeyList FileDeviceCommands(const FileDeviceAbilities& abilities);

// A supported command has no options; any other is not supported.
HRESULT FileCommandOptions(const wpd::driver::KeyList& supported, const PROPERTYKEY& command,
                           wpd::driver::PropertySet& options);

// Folders and every file kind the drivers know, for the storage category (or all categories).
std::vector<GUID> FileContentTypes(const GUID& category);

// The formats of a content type; a generic file may also be of unspecified format.
std::vector<GUID> FileFormats(const GUID& contentType);

std::vector<GUID> FileDeviceEvents();

// No event is a broadcast or an autoplay event; an event the drivers never raise is not supported.
HRESULT FileEventOptions(const GUID& event, wpd::driver::PropertySet& options);

}  // namespace drivers
