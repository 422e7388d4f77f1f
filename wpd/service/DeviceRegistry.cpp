/*
 * Keeps the drivers attached by hand next to those the device sources list, and answers lookups
 * from both. Devices lists the sources afresh, while Find does so when it does not know the
 * identifier yet; a listing rebuilds found_, updates the set of departed devices and then the
 * fault plan. found_ runs parallel to sources_, one list per source at the same index.
 * ListSources, PlanFaults and FindKnown do not lock: their callers hold mutex_. The listener has a
 * mutex of its own.
 */
#include "wpd/service/DeviceRegistry.h"

#include <algorithm>
#include <iostream>

namespace wpd::service {

using driver::DeviceDriver;
using driver::DeviceSource;
using driver::FoundDevice;

DeviceRegistry::~DeviceRegistry() {
  // The sinks capture this, so they have to go before the registry does.
  for (const auto& source : sources_) source->SetChangeSink(nullptr);
}

void DeviceRegistry::SetSources(std::vector<std::shared_ptr<DeviceSource>> sources) {
  for (const auto& source : sources) source->SetChangeSink([this] { SourceChanged(); });
  std::vector<std::shared_ptr<DeviceSource>> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(sources_, std::move(sources));
    // Keeps one list per source, empty until the next listing. Devices dropped here do not enter
    // left_.
    found_.assign(sources_.size(), {});
    PlanFaults();
  }
  for (const auto& source : old) source->SetChangeSink(nullptr);
}

void DeviceRegistry::SetChangeListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

void DeviceRegistry::SourceChanged() {
  // Called under the lock, so that once SetChangeListener returns the old listener is done.
  std::lock_guard lock(listenerMutex_);
  if (listener_) listener_();
}

void DeviceRegistry::ListSources() {
  std::vector<const FoundDevice*> listed;  // of the earlier sources, to keep identifiers unique
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    std::vector<FoundDevice> found;
    // The source gets its previous list, so it can hand back the same driver for an unchanged
    // device.
    for (auto& device : sources_[i]->List(found_[i])) {
      if (!device.driver) continue;
      const std::u16string id = device.driver->DeviceId();
      auto earlier =
          std::find_if(listed.begin(), listed.end(), [&](const FoundDevice* d) { return d->driver->DeviceId() == id; });
      if (earlier != listed.end()) {
        std::cerr << device.source << ": skipped: its device identifier is already used by " << (*earlier)->source
                  << "\n";
        continue;
      }
      found.push_back(std::move(device));
    }
    // A device its source no longer lists has left; one that is listed again is back.
    for (const auto& device : found_[i]) left_.insert(device.driver->DeviceId());
    // With {A, B} before and {B, C} now, A stays in left_ and B is taken out again; the reverse
    // order would leave B marked as gone.
    for (const auto& device : found) left_.erase(device.driver->DeviceId());
    found_[i] = std::move(found);
    for (const auto& device : found_[i]) listed.push_back(&device);
  }
  PlanFaults();
}

bool DeviceRegistry::Left(std::u16string_view deviceId) {
  std::lock_guard lock(mutex_);
  return left_.contains(std::u16string(deviceId));
}

void DeviceRegistry::PlanFaults() {
  std::vector<Planned> planned;
  auto plan = [&](const std::shared_ptr<DeviceDriver>& driver) {
    // Matched by driver, not by identifier: a driver already planned keeps its registration
    // instead of adding its faults anew.
    auto same = std::find_if(planned_.begin(), planned_.end(), [&](const Planned& p) { return p.driver == driver; });
    if (same != planned_.end())
      planned.push_back(std::move(*same));
    else
      planned.push_back({driver, faults_.Add(driver->PlannedValueSetFaults())});
  };
  for (const auto& driver : attached_) plan(driver);
  for (const auto& found : found_)
    for (const auto& device : found) plan(device.driver);
  planned_ = std::move(planned);  // the rows of devices no longer listed leave the plan
}

std::shared_ptr<DeviceDriver> DeviceRegistry::FindKnown(std::u16string_view deviceId) const {
  for (const auto& driver : attached_)
    if (driver->DeviceId() == deviceId) return driver;
  for (const auto& found : found_)
    for (const auto& device : found)
      if (device.driver->DeviceId() == deviceId) return device.driver;
  return nullptr;
}

std::vector<std::shared_ptr<DeviceDriver>> DeviceRegistry::Devices() {
  std::lock_guard lock(mutex_);
  ListSources();
  std::vector<std::shared_ptr<DeviceDriver>> devices = attached_;
  for (const auto& found : found_)
    for (const auto& device : found) devices.push_back(device.driver);
  return devices;
}

std::shared_ptr<DeviceDriver> DeviceRegistry::Find(std::u16string_view deviceId) {
  std::lock_guard lock(mutex_);
  if (auto driver = FindKnown(deviceId)) return driver;
  // A device that appeared since the last listing is found without asking the manager first.
  if (sources_.empty()) return nullptr;
  ListSources();
  return FindKnown(deviceId);
}

void DeviceRegistry::Attach(std::shared_ptr<DeviceDriver> driver) {
  if (!driver) return;
  std::lock_guard lock(mutex_);
  const std::u16string id = driver->DeviceId();
  // A driver whose identifier is already attached takes over that place in the order; PlanFaults
  // then drops the old driver's registration.
  auto same = std::find_if(attached_.begin(), attached_.end(), [&](const auto& d) { return d->DeviceId() == id; });
  if (same != attached_.end())
    *same = std::move(driver);
  else
    attached_.push_back(std::move(driver));
  PlanFaults();
}

void DeviceRegistry::Detach(std::u16string_view deviceId) {
  std::lock_guard lock(mutex_);
  // Touches attachments alone: a source's device with this identifier stays listed.
  std::erase_if(attached_, [&](const auto& d) { return d->DeviceId() == deviceId; });
  PlanFaults();
}

void DeviceRegistry::Clear() {
  // SetSources locks mutex_ itself and std::mutex is not recursive, so it runs before the lock
  // below.
  SetSources({});
  std::lock_guard lock(mutex_);
  attached_.clear();
  left_.clear();
  PlanFaults();
}

}  // namespace wpd::service
