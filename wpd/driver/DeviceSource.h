// Where the service's devices come from: a source lists the devices of one kind of place (the
// directories and manifests a program is pointed at, the mounted media, the USB bus).
//
// A program composes its sources once at start-up and hands them to the service; the service
// lists them again whenever a client asks for the device list, and a source that watches its
// place can also say that its set of devices changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wpd/driver/DeviceDriver.h"

namespace wpd::driver {

// One device of a source and where it was found.
struct FoundDevice {
  std::string source;  // the manifest or directory path, the mount point, the bus address
  std::shared_ptr<DeviceDriver> driver;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;

  // The devices of this source as of now, in the order a manager lists them. known holds what
  // this source listed the last time: a device that has not changed since keeps its driver,
  // so its in-memory state, open sessions and events live on. Errors of one device (a
  // malformed manifest, a directory that cannot be read) are written to standard error as one
  // clear line naming it, and that device is left out; the others are still listed.
  virtual std::vector<FoundDevice> List(const std::vector<FoundDevice>& known) = 0;

  // Called, from any thread, when the set of devices of this source may have changed.
  using ChangeSink = std::function<void()>;
  // The service installs its sink once, before the first List; nullptr removes it. A source
  // that cannot watch its place ignores it.
  virtual void SetChangeSink(ChangeSink sink) { (void)sink; }
};

}  // namespace wpd::driver
