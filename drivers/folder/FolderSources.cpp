#include "drivers/folder/FolderSources.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "drivers/folder/FolderDevice.h"

namespace drivers::folder {
namespace {

std::shared_ptr<wpd::driver::DeviceDriver> DeviceFor(const FolderDeviceOptions& options,
                                                     const std::vector<FoundDevice>& known) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::canonical(options.directory, error);
  if (!error)
    for (const FoundDevice& device : known)
      if (const auto* folder = dynamic_cast<const FolderDevice*>(device.driver.get());
          folder && folder->Directory() == directory)
        return device.driver;
  return std::make_shared<FolderDevice>(options);
}

}  // namespace

std::shared_ptr<wpd::driver::DeviceDriver> DirectoryDevice(const std::filesystem::path& directory,
                                                           const std::vector<FoundDevice>& known) {
  return DeviceFor(FolderDeviceOptions{directory}, known);
}

std::vector<std::string> AddMountedDevices(std::vector<FoundDevice>& found, const std::vector<FoundDevice>& known,
                                           const MountPlaces& places) {
  std::vector<std::string> held;
  const char* setting = std::getenv("WPD_MOUNT_DISCOVERY");
  if (setting && std::string_view(setting) == "off") return held;
  for (const MountedDevice& mount : FindMountedDevices(places)) {
    // A mount point that is gone by now (the card was pulled since the table was read) is
    // skipped with its message, as is any other directory that cannot be opened.
    try {
      FolderDeviceOptions options{mount.directory, mount.kind, mount.friendlyName};
      if (mount.usb) options.vendor = mount.usb->vendor, options.model = mount.usb->model;
      auto driver = DeviceFor(options, known);
      const std::u16string id = driver->DeviceId();
      // A mount that WPD_DEVICE_PATH names as well is listed once, where the list put it.
      if (std::none_of(found.begin(), found.end(), [&](const FoundDevice& d) { return d.driver->DeviceId() == id; }))
        found.push_back({mount.directory.string(), std::move(driver)});
      if (mount.usb) held.push_back(mount.usb->name);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
    }
  }
  return held;
}

}  // namespace drivers::folder
