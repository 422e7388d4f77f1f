// The kinds of device the programs can reach, and the device sources a program composes at
// start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wpd/driver/DeviceSource.h"

namespace drivers {

using wpd::driver::FoundDevice;

// The devices a program finds by itself: those of WPD_DEVICE_PATH (colon-separated: "*.json" is
// a virtual-device manifest, a directory is a folder device), then removable media and desktop
// mounts, then MTP devices, in that order.
class StandardSource final : public wpd::driver::DeviceSource {
 public:
  std::vector<FoundDevice> List(const std::vector<FoundDevice>& known) override;
};

// The sources of a program's start-up.
std::vector<std::shared_ptr<wpd::driver::DeviceSource>> StandardSources();

// Programmatic attachment for tests and tools.
// Throws std::runtime_error with the clear message for a malformed manifest.
std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDevice(const std::string& manifestJson,
                                                             const std::filesystem::path& baseDirectory,
                                                             const std::string& sourceName = "<manifest>");
std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDeviceFromFile(const std::filesystem::path& manifest);
std::shared_ptr<wpd::driver::DeviceDriver> MakeFolderDevice(const std::filesystem::path& directory);

}  // namespace drivers
