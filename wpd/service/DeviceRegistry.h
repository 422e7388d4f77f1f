// The devices the service knows: those attached by the program (tests, tools) and those the
// device sources list. A program composes its sources at start-up (SetSources); without any,
// only attached devices are known, so nothing of the machine's environment leaks in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wpd/driver/DeviceSource.h"
#include "wpd/service/ValueSetFaults.h"

namespace wpd::service {

// Attached devices, in the order a manager lists them: first the programmatic attachments in
// attach order, then the devices of the sources in source order. While a device is listed, the
// value-set faults it plans are in the fault plan. Thread-safe.
class DeviceRegistry {
 public:
  explicit DeviceRegistry(ValueSetFaults& faults) : faults_(faults) {}
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The sources to list, in order; replaces the earlier ones and forgets what they listed.
  void SetSources(std::vector<std::shared_ptr<driver::DeviceSource>> sources);
  // Called, from a source's thread, when a source says its set of devices changed; the next
  // Devices() lists it again. nullptr removes it; once this returns, the earlier listener is not
  // running and is not called again (so it must not call this itself).
  void SetChangeListener(std::function<void()> listener);
  // Whether a source listed this device and no longer does: it was unplugged or unmounted.
  bool Left(std::u16string_view deviceId);

  // The devices as of now. The sources are listed again; a device whose source reports it
  // unchanged keeps its driver, so its in-memory state lives as long as the process.
  std::vector<std::shared_ptr<driver::DeviceDriver>> Devices();
  std::shared_ptr<driver::DeviceDriver> Find(std::u16string_view deviceId);

  void Attach(std::shared_ptr<driver::DeviceDriver> driver);
  void Detach(std::u16string_view deviceId);
  // Forgets the attachments, the sources and what they listed: the clean start of a test.
  void Clear();

 private:
  struct Planned {
    std::shared_ptr<driver::DeviceDriver> driver;
    ValueSetFaults::Registration faults;
  };

  void ListSources();
  void PlanFaults();
  std::shared_ptr<driver::DeviceDriver> FindKnown(std::u16string_view deviceId) const;
  void SourceChanged();

  ValueSetFaults& faults_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<driver::DeviceDriver>> attached_;
  std::vector<std::shared_ptr<driver::DeviceSource>> sources_;
  std::vector<std::vector<driver::FoundDevice>> found_;  // per source, as it listed them last
  std::vector<Planned> planned_;
  std::set<std::u16string> left_;
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

}  // namespace wpd::service
