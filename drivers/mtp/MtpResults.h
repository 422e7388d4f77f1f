// The result codes and sizes the parts of the MTP driver share.
#pragma once

#include "platform/WinTypes.h"
#include "wpd/driver/DeviceDriver.h"

namespace drivers::mtp {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

// What a client is told to read and write at a time.
constexpr DWORD kOptimalBufferSize = 1024 * 1024;

// The text value of key in set, or nullptr.
inline const std::u16string* StringValue(const wpd::driver::PropertySet& set, const PROPERTYKEY& key) {
  const wpd::driver::Value* value = wpd::driver::FindValue(set, key);
  return value ? value->get<std::u16string>() : nullptr;
}

}  // namespace drivers::mtp
