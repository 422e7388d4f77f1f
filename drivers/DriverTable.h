// The kinds of device the service can reach: one row per driver, in drivers/DriverTable.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wpd/service/DeviceDriver.h"

namespace drivers {

// One device source entry and the driver made from it. Errors (a malformed manifest, a
// directory that cannot be read) are written to standard error as one clear line naming the
// source, and that source is skipped; the other devices still load.
struct FoundDevice {
  std::string source;  // the manifest or directory path, or the mount point
  std::shared_ptr<wpd::service::DeviceDriver> driver;
};

// The devices of WPD_DEVICE_PATH (colon-separated: "*.json" is a virtual-device manifest, a
// directory is a folder device), then removable media and desktop mounts, in that order.
// known: drivers found by an earlier scan, reused when their source is unchanged.
std::vector<FoundDevice> ScanDeviceSources(const std::vector<FoundDevice>& known);

// Programmatic attachment for tests and tools.
// Throws std::runtime_error with the clear message for a malformed manifest.
std::shared_ptr<wpd::service::DeviceDriver> MakeVirtualDevice(const std::string& manifestJson,
                                                              const std::filesystem::path& baseDirectory,
                                                              const std::string& sourceName = "<manifest>");
std::shared_ptr<wpd::service::DeviceDriver> MakeVirtualDeviceFromFile(const std::filesystem::path& manifest);
std::shared_ptr<wpd::service::DeviceDriver> MakeFolderDevice(const std::filesystem::path& directory);

}  // namespace drivers
