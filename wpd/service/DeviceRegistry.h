// The devices the service knows: those attached by the program (tests) and those found in the
// device sources (WPD_DEVICE_PATH, then removable media and desktop mounts).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wpd/service/DeviceDriver.h"

namespace wpd::service {

// Attached devices, in the order a manager lists them: first the programmatic attachments in
// attach order, then the devices of the sources in source order. Thread-safe.
class DeviceRegistry {
 public:
  static DeviceRegistry& Instance();

  // The devices as of now. The sources are scanned again (a driver whose source is unchanged is
  // kept, so in-memory state of a virtual device lives as long as the process).
  std::vector<std::shared_ptr<DeviceDriver>> Devices();
  std::shared_ptr<DeviceDriver> Find(std::u16string_view deviceId);

  void Attach(std::shared_ptr<DeviceDriver> driver);
  void Detach(std::u16string_view deviceId);
  // Forgets the programmatic attachments and turns the sources off or back on (tests turn them
  // off so the environment cannot leak in).
  void Reset(bool useSources);

 private:
  DeviceRegistry() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wpd::service
