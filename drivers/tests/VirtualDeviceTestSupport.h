// Helpers of the virtual-device tests: devices from inline manifests and short readers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/DriverTable.h"
#include "platform/SystemServices.h"

namespace virtual_tests {

using nlohmann::json;
using wpd::driver::DeviceDriver;
using wpd::driver::PropertySet;
using wpd::driver::Value;

inline std::u16string U(std::string_view utf8) { return platform::FromUtf8(utf8); }

// In nlohmann json an int literal such as 5 is stored as signed, while 5 parsed from text is
// unsigned, the kind the manifest loader demands for sizes and counts. Handing the manifest over
// as text settles this.
inline std::shared_ptr<DeviceDriver> Make(const json& manifest, const std::filesystem::path& base = ".") {
  return drivers::MakeVirtualDevice(manifest.dump(), base, "test.json");
}

inline PropertySet Values(DeviceDriver& device, const std::u16string& id) {
  PropertySet values;
  EXPECT_EQ(device.GetValues(id, nullptr, values), S_OK) << platform::ToUtf8(id);
  return values;
}

// T has to be the type the value really holds. A missing key and a value of another type are both
// reported as one failure, and a default T lets the test run on.
template <class T>
T Get(DeviceDriver& device, const std::u16string& id, const PROPERTYKEY& key) {
  PropertySet values = Values(device, id);
  const Value* v = wpd::driver::FindValue(values, key);
  if (!v || !v->get<T>()) {
    ADD_FAILURE() << platform::ToUtf8(id) << " lacks " << wpd::PropertyKeyName(key) << " of the expected type";
    return T{};
  }
  return *v->get<T>();
}

inline std::vector<std::u16string> ChildrenOf(DeviceDriver& device, const std::u16string& id) {
  std::vector<std::u16string> children;
  EXPECT_EQ(device.EnumChildren(id, children), S_OK) << platform::ToUtf8(id);
  return children;
}

// All data of a resource, read in pieces of the given size.
inline std::string ReadAll(DeviceDriver& device, const std::u16string& id,
                           const PROPERTYKEY& resource = WPD_RESOURCE_DEFAULT, ULONG piece = 7) {
  std::unique_ptr<wpd::driver::DataReader> reader;
  DWORD optimal = 0;
  EXPECT_EQ(device.OpenResource(id, resource, reader, optimal), S_OK) << platform::ToUtf8(id);
  // EXPECT_EQ does not end the test, so a failed open can get here without a reader.
  if (!reader) return {};
  std::string data;
  std::vector<char> buffer(piece);
  // A read of zero bytes marks the end, so piece must be above 0.
  for (;;) {
    ULONG read = 0;
    EXPECT_EQ(reader->Read(buffer.data(), piece, read), S_OK);
    if (read == 0) break;
    data.append(buffer.data(), read);
  }
  return data;
}

}  // namespace virtual_tests
