// The fixture of the library's tests: COM for the test thread and only the devices a test
// attaches (from the manifests beside the tests or from text).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "devicelib/PortableDeviceUtils.h"
#include "drivers/DriverTable.h"
#include "tests/support/TemporaryFolder.h"
#include "wpd/service/ServiceContext.h"

namespace devicelib::testing_support {

inline std::filesystem::path DevicesFolder() { return DEVICELIB_TEST_DEVICES; }

// A manifest beside the tests, parsed, so that a test can add to it (faults, objects).
inline nlohmann::json Manifest(const std::string& name) {
  std::ifstream in(DevicesFolder() / name);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    wpd::service::ServiceContext::Current().Registry().Clear();
  }
  void TearDown() override {
    wpd::service::ServiceContext::Current().Registry().Clear();
    CoUninitialize();
  }

  static void Attach(const nlohmann::json& manifest) {
    wpd::service::ServiceContext::Current().Registry().Attach(
        drivers::MakeVirtualDevice(manifest.dump(), DevicesFolder(), "test manifest"));
  }
  static void Attach(const std::string& manifestText) { Attach(nlohmann::json::parse(manifestText)); }

  // A manifest with one fault added: call, object and result, the rest as given.
  static nlohmann::json WithFault(nlohmann::json manifest, const std::string& call, const std::string& object,
                                  const std::string& result, int after = 0, int times = -1) {
    nlohmann::json fault = {{"call", call}, {"result", result}};
    if (!object.empty()) fault["object"] = object;
    if (after > 0) fault["after"] = after;
    if (times >= 0) fault["times"] = times;
    manifest["faults"].push_back(fault);
    return manifest;
  }
};

inline std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

}  // namespace devicelib::testing_support
