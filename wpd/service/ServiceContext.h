// What the service keeps for the whole process, in one place: the device registry, the event
// hubs of the devices, the value-set fault plan and the generator of identifiers. The COM
// classes reach it through ServiceContext::Current(); a program's start-up gives its registry
// the device sources (and a test fixture attaches its devices and clears it afterwards).
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "wpd/service/DeviceRegistry.h"
#include "wpd/service/ValueSetFaults.h"

namespace wpd::service {

class EventHub;

class ServiceContext {
 public:
  // The one context of the process; it lives until the process ends, since drivers may still
  // be used by objects released at exit.
  static ServiceContext& Current();

  DeviceRegistry& Registry() { return registry_; }
  ValueSetFaults& Faults() { return faults_; }

  // The event hub of driver, made and connected to the driver's sink on first use; kept as
  // long as the driver lives.
  std::shared_ptr<EventHub> HubFor(const std::shared_ptr<driver::DeviceDriver>& driver);

  // A fresh random (version 4) GUID: cookies, operation contexts.
  GUID NewGuid();

 private:
  ServiceContext();

  ValueSetFaults faults_;  // before the registry, which keeps rows in it
  DeviceRegistry registry_;
  std::mutex hubsMutex_;
  std::vector<std::pair<std::weak_ptr<driver::DeviceDriver>, std::shared_ptr<EventHub>>> hubs_;
  std::mutex guidMutex_;
  std::mt19937_64 guidGenerator_;
};

}  // namespace wpd::service
