// The fault plan for the value sets and collections a client creates itself (ValueSetFault.h).
// The registry adds the rows a device plans while it lists the device; the value-set classes
// consult them. Value sets the service makes for its own answers never consult it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wpd/driver/ValueSetFault.h"

namespace wpd::service {

using driver::ValueSetFault;

// Thread-safe; rows are consulted in the order they were added, the first that fires answers.
class ValueSetFaults {
 public:
  ValueSetFaults() = default;
  ValueSetFaults(const ValueSetFaults&) = delete;
  ValueSetFaults& operator=(const ValueSetFaults&) = delete;

  // Keeps its rows in the plan until it is destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : plan_(std::exchange(other.plan_, nullptr)), owner_(std::exchange(other.owner_, 0)) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        Reset();
        plan_ = std::exchange(other.plan_, nullptr);
        owner_ = std::exchange(other.owner_, 0);
      }
      return *this;
    }
    ~Registration() { Reset(); }
    void Reset() {
      if (plan_) std::exchange(plan_, nullptr)->Remove(std::exchange(owner_, 0));
    }

   private:
    friend class ValueSetFaults;
    Registration(ValueSetFaults* plan, std::uint64_t owner) : plan_(plan), owner_(owner) {}
    ValueSetFaults* plan_ = nullptr;
    std::uint64_t owner_ = 0;
  };

  [[nodiscard]] Registration Add(std::vector<ValueSetFault> faults) {
    if (faults.empty()) return {};
    std::lock_guard lock(mutex_);
    const std::uint64_t owner = ++lastOwner_;
    for (auto& fault : faults) rows_.push_back({std::move(fault), owner});
    return Registration(this, owner);
  }

  // What a Set method answers for key; S_OK: work as usual.
  HRESULT ForSet(std::string_view call, const PROPERTYKEY& key) {
    return Fire([&](const ValueSetFault& f) { return f.call == call && (!f.key || *f.key == key); });
  }
  // What CoCreateInstance of classId answers; S_OK: create as usual.
  HRESULT ForCreate(const CLSID& classId) {
    return Fire([&](const ValueSetFault& f) { return f.call == driver::kCreateInstanceCall && f.classId == classId; });
  }

 private:
  struct Row {
    ValueSetFault fault;
    std::uint64_t owner;
    std::uint64_t seen = 0;
    ULONG fired = 0;
  };

  template <class Matches>
  HRESULT Fire(Matches matches) {
    std::lock_guard lock(mutex_);
    for (Row& row : rows_) {
      if (!matches(row.fault)) continue;
      if (++row.seen <= row.fault.after) continue;
      if (row.fault.times && row.fired >= *row.fault.times) continue;
      ++row.fired;
      return row.fault.result;
    }
    return S_OK;
  }

  void Remove(std::uint64_t owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(rows_, [&](const Row& row) { return row.owner == owner; });
  }

  std::mutex mutex_;
  std::vector<Row> rows_;
  std::uint64_t lastOwner_ = 0;
};

}  // namespace wpd::service
