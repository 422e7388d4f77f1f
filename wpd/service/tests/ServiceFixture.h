// The fixture of the service tests: a clean device registry, COM for the test thread, a check
// that every COM object made during a test is gone at its end, and helpers that call the
// service the way the programs do.
//
// Shared cases (SharedServiceTest) run over every kind of device in SharedDeviceKinds(): each
// kind makes a device with one storage named "Storage" that holds the given entries, so the
// same case checks the service over a virtual device and over a folder device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/DriverTable.h"
#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/ServiceContext.h"

namespace service_tests {

using wpd::driver::DeviceDriver;
using wpd::service::ServiceContext;

inline std::u16string U(std::string_view utf8) { return platform::FromUtf8(utf8); }
inline std::string Utf8(std::u16string_view text) { return platform::ToUtf8(text); }

// One entry of a test device's storage: a folder (no data) or a file with its bytes; the path
// separates names with '/'.
struct Entry {
  std::string path;
  std::optional<std::string> data;
};

struct DeviceKind {
  std::string name;  // for test names: letters and digits only
  std::function<std::shared_ptr<DeviceDriver>(const std::vector<Entry>& entries)> make;
};

// A unique identifier for each device a test makes.
inline std::string NextDeviceName() {
  static std::atomic<int> counter{0};
  return "service-test-" + std::to_string(++counter);
}

// A virtual-device manifest with the storage "Storage" (id "storage") holding the entries.
inline nlohmann::json ManifestWithEntries(const std::vector<Entry>& entries) {
  nlohmann::json storage = {{"id", "storage"},
                            {"name", "Storage"},
                            {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
                            {"children", nlohmann::json::array()}};
  for (const Entry& entry : entries) {
    nlohmann::json* level = &storage;
    std::string_view rest = entry.path;
    for (;;) {
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      nlohmann::json& children = (*level)["children"];
      nlohmann::json* child = nullptr;
      for (auto& candidate : children)
        if (candidate["name"] == name) child = &candidate;
      if (!child) {
        children.push_back({{"name", name}});
        child = &children.back();
      }
      if (slash == std::string_view::npos) {
        if (entry.data)
          (*child)["text"] = *entry.data;
        else if (!child->contains("children"))
          (*child)["children"] = nlohmann::json::array();
        break;
      }
      if (!child->contains("children")) (*child)["children"] = nlohmann::json::array();
      level = child;
      rest.remove_prefix(slash + 1);
    }
  }
  return {{"id", "virtual:" + NextDeviceName()}, {"friendlyName", "Test Device"}, {"objects", {storage}}};
}

// A folder device on a fresh temporary directory "Storage" holding the entries; the directory
// goes with the last reference to the driver.
inline std::shared_ptr<DeviceDriver> FolderDeviceWithEntries(const std::vector<Entry>& entries) {
  struct Owned {
    std::filesystem::path base;
    std::shared_ptr<DeviceDriver> driver;
    ~Owned() {
      driver.reset();
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    }
  };
  auto owned = std::make_shared<Owned>();
  std::string pattern = (std::filesystem::temp_directory_path() / "service-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  owned->base = pattern;
  const std::filesystem::path storage = owned->base / "Storage";
  std::filesystem::create_directories(storage);
  for (const Entry& entry : entries) {
    const std::filesystem::path path = storage / std::filesystem::u8path(entry.path);
    if (!entry.data) {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *entry.data;
  }
  owned->driver = drivers::MakeFolderDevice(storage);
  return std::shared_ptr<DeviceDriver>(owned, owned->driver.get());
}

inline std::vector<DeviceKind> SharedDeviceKinds() {
  std::vector<DeviceKind> kinds;
  kinds.push_back({"Virtual", [](const std::vector<Entry>& entries) {
                     return drivers::MakeVirtualDevice(ManifestWithEntries(entries).dump(), ".");
                   }});
  kinds.push_back({"Folder", FolderDeviceWithEntries});
  return kinds;
}

inline void PrintTo(const DeviceKind& kind, std::ostream* out) { *out << kind.name; }
inline std::string KindName(const ::testing::TestParamInfo<DeviceKind>& info) { return info.param.name; }

// An empty value set made as a client makes it.
inline ComPtr<IPortableDeviceValues> NewValues() {
  ComPtr<IPortableDeviceValues> values;
  EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put())),
            S_OK);
  return values;
}

// Client information as the programs send it; access, when given, as WPD_CLIENT_DESIRED_ACCESS.
inline ComPtr<IPortableDeviceValues> ClientInfo(std::optional<DWORD> access = std::nullopt) {
  auto info = NewValues();
  if (!info) return info;
  info->SetStringValue(WPD_CLIENT_NAME, u"Service Tests");
  info->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1);
  info->SetUnsignedIntegerValue(WPD_CLIENT_MINOR_VERSION, 0);
  info->SetUnsignedIntegerValue(WPD_CLIENT_REVISION, 0);
  info->SetSignedIntegerValue(WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, SECURITY_IMPERSONATION);
  if (access) info->SetUnsignedIntegerValue(WPD_CLIENT_DESIRED_ACCESS, *access);
  return info;
}

// A collection of one VT_LPWSTR per identifier.
inline ComPtr<IPortableDevicePropVariantCollection> IdCollection(const std::vector<std::u16string>& ids) {
  ComPtr<IPortableDevicePropVariantCollection> collection;
  EXPECT_EQ(CoCreateInstance(CLSID_PortableDevicePropVariantCollection, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(collection.put())),
            S_OK);
  for (const auto& id : ids) {
    platform::PropVariantHolder value;
    EXPECT_EQ(platform::InitPropVariantFromString(id.c_str(), value.put()), S_OK);
    EXPECT_EQ(collection->Add(value.get()), S_OK);
  }
  return collection;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(SUCCEEDED(com_));
    ServiceContext::Current().Registry().Clear();
    liveAtStart_ = platform::LiveComObjects();
  }
  void TearDown() override {
    ServiceContext::Current().Registry().Clear();
    // Every COM object a test made is released by now: the reference counts balance.
    EXPECT_EQ(platform::LiveComObjects(), liveAtStart_);
    if (SUCCEEDED(com_)) CoUninitialize();
  }

  // Attaches a device made from a manifest and returns its identifier.
  std::u16string AttachManifest(const nlohmann::json& manifest) {
    return AttachDriver(drivers::MakeVirtualDevice(manifest.dump(), "."));
  }
  std::u16string AttachDriver(std::shared_ptr<DeviceDriver> driver) {
    const std::u16string id = driver->DeviceId();
    ServiceContext::Current().Registry().Attach(std::move(driver));
    return id;
  }
  // A device object opened on deviceId; fails the test when Open fails.
  ComPtr<IPortableDevice> OpenDevice(const std::u16string& deviceId, std::optional<DWORD> access = std::nullopt) {
    ComPtr<IPortableDevice> device;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())),
              S_OK);
    if (!device) return device;
    const HRESULT hr = device->Open(deviceId.c_str(), ClientInfo(access).get());
    EXPECT_EQ(hr, S_OK) << "Open " << Utf8(deviceId);
    return SUCCEEDED(hr) ? device : nullptr;
  }

  static ComPtr<IPortableDeviceContent> ContentOf(IPortableDevice* device) {
    ComPtr<IPortableDeviceContent> content;
    EXPECT_EQ(device->Content(content.put()), S_OK);
    return content;
  }
  static ComPtr<IPortableDeviceProperties> PropertiesOf(IPortableDevice* device) {
    ComPtr<IPortableDeviceProperties> properties;
    EXPECT_EQ(ContentOf(device)->Properties(properties.put()), S_OK);
    return properties;
  }
  static ComPtr<IPortableDeviceResources> ResourcesOf(IPortableDevice* device) {
    ComPtr<IPortableDeviceResources> resources;
    EXPECT_EQ(ContentOf(device)->Transfer(resources.put()), S_OK);
    return resources;
  }

  // Every child identifier of parentId, in the device's order, fetched in batches of 10.
  static std::vector<std::u16string> Children(IPortableDevice* device, const std::u16string& parentId) {
    std::vector<std::u16string> children;
    ComPtr<IEnumPortableDeviceObjectIDs> objects;
    EXPECT_EQ(ContentOf(device)->EnumObjects(0, parentId.c_str(), nullptr, objects.put()), S_OK);
    if (!objects) return children;
    HRESULT hr = S_OK;
    while (hr == S_OK) {
      LPWSTR batch[10] = {};
      ULONG fetched = 0;
      hr = objects->Next(10, batch, &fetched);
      EXPECT_TRUE(SUCCEEDED(hr));
      for (ULONG i = 0; i < fetched; ++i) {
        children.emplace_back(batch[i]);
        CoTaskMemFree(batch[i]);
      }
    }
    return children;
  }
  static std::u16string StringProperty(IPortableDevice* device, const std::u16string& objectId, REFPROPERTYKEY key) {
    ComPtr<IPortableDeviceValues> values;
    if (FAILED(PropertiesOf(device)->GetValues(objectId.c_str(), nullptr, values.put()))) return {};
    LPWSTR text = nullptr;
    if (FAILED(values->GetStringValue(key, &text))) return {};
    std::u16string result = text;
    CoTaskMemFree(text);
    return result;
  }
  // The child of parentId with WPD_OBJECT_NAME name; empty when there is none.
  static std::u16string ChildNamed(IPortableDevice* device, const std::u16string& parentId, std::u16string_view name) {
    for (const auto& child : Children(device, parentId))
      if (StringProperty(device, child, WPD_OBJECT_NAME) == name) return child;
    return {};
  }
  // The object at a path of names below "DEVICE" ("Storage/Photos/a.jpg"); empty when missing.
  static std::u16string ObjectAt(IPortableDevice* device, std::string_view path) {
    std::u16string current = WPD_DEVICE_OBJECT_ID;
    while (!path.empty() && !current.empty()) {
      const auto slash = path.find('/');
      current = ChildNamed(device, current, U(path.substr(0, slash)));
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return current;
  }
  // All data of the object's default resource, read with the optimal buffer size until 0 bytes.
  static std::string ReadData(IPortableDevice* device, const std::u16string& objectId) {
    ComPtr<IStream> stream;
    DWORD optimal = 0;
    EXPECT_EQ(ResourcesOf(device)->GetStream(objectId.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()),
              S_OK);
    if (!stream) return {};
    EXPECT_GT(optimal, 0u);
    std::string data;
    std::vector<char> buffer(optimal ? optimal : 4096);
    for (;;) {
      ULONG read = 0;
      EXPECT_EQ(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read), S_OK);
      if (read == 0) break;
      data.append(buffer.data(), read);
    }
    return data;
  }

 private:
  long liveAtStart_ = 0;
  HRESULT com_ = E_FAIL;
};

class SharedServiceTest : public ServiceTest, public ::testing::WithParamInterface<DeviceKind> {
 protected:
  // A device of the parameter's kind with the entries, opened.
  ComPtr<IPortableDevice> OpenWithEntries(const std::vector<Entry>& entries,
                                          std::optional<DWORD> access = std::nullopt) {
    return OpenDevice(AttachDriver(GetParam().make(entries)), access);
  }
};

}  // namespace service_tests
