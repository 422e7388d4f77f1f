// Learns when the devices the machine offers may have changed: a file system was mounted or
// unmounted (the kernel marks the mount table through poll), or a USB device arrived or left
// (udev). The one who asked lists the devices again.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/UniqueFd.h"

struct udev;
struct udev_monitor;

namespace drivers::folder {

class DeviceWatcher {
 public:
  // changed runs on the watcher's thread, once per burst of changes, and never after the
  // destructor returned. mountTable: the table to watch (this process's
  // /proc/self/mountinfo); usb: also watch USB devices come and go. A part that cannot be
  // watched (no udev in a container, a table that is a plain file) is left out; the rest still
  // works.
  DeviceWatcher(const std::filesystem::path& mountTable, bool usb, std::function<void()> changed);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

 private:
  void Run();

  std::function<void()> changed_;
  platform::UniqueFd mounts_;
  platform::UniqueFd stop_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::thread thread_;
};

}  // namespace drivers::folder
