// The kinds of device the programs can reach, and the device sources a program composes at
// start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/folder/MountDiscovery.h"
#include "wpd/driver/DeviceSource.h"

namespace drivers {
namespace folder {
class DeviceWatcher;
}

using wpd::driver::FoundDevice;

// How a program's own discovery looks for devices.
struct DiscoveryOptions {
  folder::MountPlaces places;  // the mount table and where removable media and desktop mounts are
  bool watch = false;          // tell the service when devices arrive or leave
};

// The devices a program finds by itself: those of WPD_DEVICE_PATH (colon-separated: "*.json" is
// a virtual-device manifest, a directory is a folder device), then removable media and desktop
// mounts, then MTP devices, in that order. A phone that the desktop holds through a mount of
// its own is listed as that mount only, not as an MTP device too.
class StandardSource final : public wpd::driver::DeviceSource {
 public:
  explicit StandardSource(DiscoveryOptions options = {});
  ~StandardSource() override;
  std::vector<FoundDevice> List(const std::vector<FoundDevice>& known) override;
  // With options.watch, the mount table and the USB bus are watched while a sink is installed.
  void SetChangeSink(ChangeSink sink) override;

 private:
  const DiscoveryOptions options_;
  std::mutex watchMutex_;
  std::unique_ptr<folder::DeviceWatcher> watcher_;
};

// The sources of a program's start-up.
std::vector<std::shared_ptr<wpd::driver::DeviceSource>> StandardSources(DiscoveryOptions options = {});

// Programmatic attachment for tests and tools.
// Throws std::runtime_error with the clear message for a malformed manifest.
std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDevice(const std::string& manifestJson,
                                                             const std::filesystem::path& baseDirectory,
                                                             const std::string& sourceName = "<manifest>");
std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDeviceFromFile(const std::filesystem::path& manifest);
std::shared_ptr<wpd::driver::DeviceDriver> MakeFolderDevice(const std::filesystem::path& directory);

}  // namespace drivers
