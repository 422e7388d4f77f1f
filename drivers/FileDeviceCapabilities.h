// The capabilities of the drivers that keep files on a real store (a directory, an MTP device):
// what commands they take, what content types and formats they hold, which events they raise.
// Each driver states only what it does beyond reading and creating objects.
#pragma once

#include <span>

#include "wpd/driver/DeviceDriver.h"

namespace drivers {

// What a file device can do besides enumerating, reading, creating and deleting objects.
struct FileDeviceAbilities {
  bool rewritesData = false;  // an object's data is written in place or replaced by an update
  bool moves = false;         // objects move between folders
};

// The bulk property commands, in the order every driver that offers them lists them.
std::span<const PROPERTYKEY> BulkPropertyCommands();

// What a file device with these abilities can do: the commands (without options), the device and
// storage categories, folders and every file kind of the object-format table with their formats
// (a generic file may also be of unspecified format), and the object and device events.
wpd::driver::DeviceCapabilities FileDeviceCapabilities(const FileDeviceAbilities& abilities);

}  // namespace drivers
