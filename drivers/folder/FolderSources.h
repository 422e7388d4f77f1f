// Folder devices as device sources: directories named in WPD_DEVICE_PATH, and the removable
// media and desktop mounts found in the mount table.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "drivers/DriverTable.h"
#include "drivers/folder/MountDiscovery.h"

namespace drivers::folder {

// The device of a directory; the driver of an earlier scan for the same directory is kept, so a
// client's open session and its events survive a rescan. Throws std::runtime_error with a clear
// message when the directory cannot be opened.
std::shared_ptr<wpd::driver::DeviceDriver> DirectoryDevice(const std::filesystem::path& directory,
                                                           const std::vector<FoundDevice>& known);

// Appends the mounted devices of places (see FindMountedDevices) that found does not hold yet;
// nothing when WPD_MOUNT_DISCOVERY is "off". Returns the sysfs names of the USB devices that
// the desktop holds through those mounts (phones and cameras).
std::vector<std::string> AddMountedDevices(std::vector<FoundDevice>& found, const std::vector<FoundDevice>& known,
                                           const MountPlaces& places = {});

}  // namespace drivers::folder
