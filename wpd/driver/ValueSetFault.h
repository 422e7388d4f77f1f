// Faults for the value sets and collections a client creates itself: CoCreateInstance of a
// value class, and the Set methods of an IPortableDeviceValues made that way. A driver names
// them (a virtual device reads them from its manifest) and the service answers them, so a
// client's handling of these failures can be tried like that of any device failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wpd/PortableDeviceDefs.h"

namespace wpd::driver {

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

}  // namespace wpd::driver
