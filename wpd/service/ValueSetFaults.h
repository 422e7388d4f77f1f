// The fault plan for the value sets and collections a client creates itself: CoCreateInstance of
// a value class, and the Set methods of an IPortableDeviceValues made that way. A client's
// handling of these failures can then be tried like that of any device failure. Virtual
// devices fill the plan from their manifests; a device's rows stay in it while the device lives.
// Value sets the service makes for its own answers never consult it.
//
// Kept in this header alone: the drivers, which sit below the service, add the rows, and the
// service's value-set classes consult them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wpd/PortableDeviceDefs.h"

namespace wpd::service {

inline constexpr std::string_view kCreateInstanceCall = "CoCreateInstance";

// The Set methods of IPortableDeviceValues, as a fault names them.
inline constexpr std::string_view kValueSetCalls[] = {
    "IPortableDeviceValues.SetValue",
    "IPortableDeviceValues.SetStringValue",
    "IPortableDeviceValues.SetUnsignedIntegerValue",
    "IPortableDeviceValues.SetSignedIntegerValue",
    "IPortableDeviceValues.SetUnsignedLargeIntegerValue",
    "IPortableDeviceValues.SetSignedLargeIntegerValue",
    "IPortableDeviceValues.SetFloatValue",
    "IPortableDeviceValues.SetErrorValue",
    "IPortableDeviceValues.SetKeyValue",
    "IPortableDeviceValues.SetBoolValue",
    "IPortableDeviceValues.SetIUnknownValue",
    "IPortableDeviceValues.SetGuidValue",
    "IPortableDeviceValues.SetBufferValue",
    "IPortableDeviceValues.SetIPortableDeviceValuesValue",
    "IPortableDeviceValues.SetIPortableDevicePropVariantCollectionValue",
    "IPortableDeviceValues.SetIPortableDeviceKeyCollectionValue",
    "IPortableDeviceValues.SetIPortableDeviceValuesCollectionValue",
};

// The classes whose creation a fault can fail.
inline constexpr CLSID kValueSetClasses[] = {
    CLSID_PortableDeviceValues,
    CLSID_PortableDeviceKeyCollection,
    CLSID_PortableDevicePropVariantCollection,
    CLSID_PortableDeviceValuesCollection,
};

struct ValueSetFault {
  std::string call;                // one of kValueSetCalls, or kCreateInstanceCall
  std::optional<PROPERTYKEY> key;  // a Set call on this key only; any key when absent
  CLSID classId{};                 // the class a CoCreateInstance fault is for
  // A failure is answered instead of doing the work; a success other than S_OK after doing it.
  HRESULT result = S_OK;
  ULONG after = 0;             // the first N matching calls pass
  std::optional<ULONG> times;  // fires at most this often; on every later call when absent
};

// Thread-safe; rows are consulted in the order they were added, the first that fires answers.
class ValueSetFaults {
 public:
  static ValueSetFaults& Instance() {
    static auto* plan = new ValueSetFaults;  // never destroyed: devices may go at process exit
    return *plan;
  }

  // Keeps its rows in the plan until it is destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept : owner_(std::exchange(other.owner_, 0)) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::exchange(other.owner_, 0);
      }
      return *this;
    }
    ~Registration() { Reset(); }
    void Reset() {
      if (owner_) Instance().Remove(std::exchange(owner_, 0));
    }

   private:
    friend class ValueSetFaults;
    explicit Registration(std::uint64_t owner) : owner_(owner) {}
    std::uint64_t owner_ = 0;
  };

  [[nodiscard]] Registration Add(std::vector<ValueSetFault> faults) {
    if (faults.empty()) return {};
    std::lock_guard lock(mutex_);
    const std::uint64_t owner = ++lastOwner_;
    for (auto& fault : faults) rows_.push_back({std::move(fault), owner});
    return Registration(owner);
  }

  // What a Set method answers for key; S_OK: work as usual.
  HRESULT ForSet(std::string_view call, const PROPERTYKEY& key) {
    return Fire([&](const ValueSetFault& f) { return f.call == call && (!f.key || *f.key == key); });
  }
  // What CoCreateInstance of classId answers; S_OK: create as usual.
  HRESULT ForCreate(const CLSID& classId) {
    return Fire([&](const ValueSetFault& f) { return f.call == kCreateInstanceCall && f.classId == classId; });
  }

 private:
  struct Row {
    ValueSetFault fault;
    std::uint64_t owner;
    std::uint64_t seen = 0;
    ULONG fired = 0;
  };

  ValueSetFaults() = default;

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
