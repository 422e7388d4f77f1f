#include "wpd/service/DeviceRegistry.h"

#include <algorithm>
#include <mutex>

#include "drivers/DriverTable.h"

namespace wpd::service {

struct DeviceRegistry::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<DeviceDriver>> attached;
  std::vector<drivers::FoundDevice> found;
  bool useSources = true;

  void Scan() { found = useSources ? drivers::ScanDeviceSources(found) : std::vector<drivers::FoundDevice>{}; }
  std::shared_ptr<DeviceDriver> FindKnown(std::u16string_view deviceId) const {
    for (const auto& driver : attached)
      if (driver->DeviceId() == deviceId) return driver;
    for (const auto& device : found)
      if (device.driver && device.driver->DeviceId() == deviceId) return device.driver;
    return nullptr;
  }
};

DeviceRegistry& DeviceRegistry::Instance() {
  static DeviceRegistry* registry = [] {
    auto* r = new DeviceRegistry;  // lives until the process ends; drivers may be used at exit
    r->state_ = std::make_shared<State>();
    return r;
  }();
  return *registry;
}

std::vector<std::shared_ptr<DeviceDriver>> DeviceRegistry::Devices() {
  std::lock_guard lock(state_->mutex);
  state_->Scan();
  std::vector<std::shared_ptr<DeviceDriver>> devices = state_->attached;
  for (const auto& device : state_->found)
    if (device.driver) devices.push_back(device.driver);
  return devices;
}

std::shared_ptr<DeviceDriver> DeviceRegistry::Find(std::u16string_view deviceId) {
  std::lock_guard lock(state_->mutex);
  if (auto driver = state_->FindKnown(deviceId)) return driver;
  // A device that appeared since the last scan is found without asking the manager first.
  if (!state_->useSources) return nullptr;
  state_->Scan();
  return state_->FindKnown(deviceId);
}

void DeviceRegistry::Attach(std::shared_ptr<DeviceDriver> driver) {
  if (!driver) return;
  std::lock_guard lock(state_->mutex);
  const std::u16string id = driver->DeviceId();
  auto& attached = state_->attached;
  auto same = std::find_if(attached.begin(), attached.end(), [&](const auto& d) { return d->DeviceId() == id; });
  if (same != attached.end())
    *same = std::move(driver);
  else
    attached.push_back(std::move(driver));
}

void DeviceRegistry::Detach(std::u16string_view deviceId) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->attached, [&](const auto& d) { return d->DeviceId() == deviceId; });
}

void DeviceRegistry::Reset(bool useSources) {
  std::lock_guard lock(state_->mutex);
  state_->attached.clear();
  state_->found.clear();
  state_->useSources = useSources;
}

}  // namespace wpd::service
