/*
 * Holds the state shared by the whole process and hands it out through one instance that is
 * created on first use and never destroyed. Hubs are matched to drivers by identity, and the
 * driver's events flow through its sink into the hub. The hub list and the GUID generator each
 * have their own mutex.
 */
#include "wpd/service/ServiceContext.h"

#include <algorithm>

#include "wpd/service/EventHub.h"

namespace wpd::service {

ServiceContext& ServiceContext::Current() {
  static auto* context = new ServiceContext;
  return *context;
}

ServiceContext::ServiceContext() : registry_(faults_), guidGenerator_(std::random_device{}()) {}

std::shared_ptr<EventHub> ServiceContext::HubFor(const std::shared_ptr<driver::DeviceDriver>& driver) {
  std::lock_guard lock(hubsMutex_);
  // Hubs whose driver has gone are dropped first, so the list does not grow with dead entries.
  std::erase_if(hubs_, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [known, hub] : hubs_)
    if (known.lock() == driver) return hub;
  auto hub = std::make_shared<EventHub>(driver->DeviceId());
  std::weak_ptr<EventHub> weak = hub;
  driver->SetEventSink([weak](PropertySet event) {
    // An event that arrives after its hub has gone is dropped.
    if (auto target = weak.lock()) target->Post(std::move(event));
  });
  hubs_.emplace_back(driver, hub);
  return hub;
}

GUID ServiceContext::NewGuid() {
  std::uint64_t high, low;
  {
    std::lock_guard lock(guidMutex_);
    high = guidGenerator_();
    low = guidGenerator_();
  }
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(high >> 32);
  guid.Data2 = static_cast<std::uint16_t>(high >> 16);
  guid.Data3 = static_cast<std::uint16_t>((high & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(low >> (8 * i));
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return guid;
}

}  // namespace wpd::service
