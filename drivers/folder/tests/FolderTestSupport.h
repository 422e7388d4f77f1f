// Real temporary directories as folder devices, and short ways to drive the driver.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/folder/FolderDevice.h"
#include "platform/SystemServices.h"
#include "tests/support/TemporaryFolder.h"

namespace drivers::folder::testing {

namespace fs = std::filesystem;
using wpd::driver::KeyList;
using wpd::driver::PropertySet;
using wpd::driver::Value;

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// Names of a directory's entries, hidden ones included, sorted.
inline std::vector<std::string> EntriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Mounts made by a test live in a mount namespace of the test process alone, so they vanish
// with it. False when this process may not have one (not root, or threads already running).
inline bool PrivateMountNamespace() {
  static const bool ok = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

class TempDirectory {
 public:
  ~TempDirectory() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return folder_.path(); }
  // A mount made here is undone when the directory goes.
  void AddMount(const fs::path& mountPoint) { mounts_.push_back(mountPoint); }

 private:
  testsupport::TemporaryFolder folder_{"folder-device"};
  std::vector<fs::path> mounts_;  // undone before the folder is removed
};

inline std::shared_ptr<FolderDevice> MakeDevice(const fs::path& directory) {
  return std::make_shared<FolderDevice>(FolderDeviceOptions{directory});
}

inline std::u16string U16(const std::string& utf8) { return platform::FromUtf8(utf8); }
inline std::string U8(const std::u16string& text) { return platform::ToUtf8(text); }

inline std::vector<std::u16string> Children(FolderDevice& device, const std::u16string& parent) {
  std::vector<std::u16string> children;
  EXPECT_EQ(device.EnumChildren(parent, children), S_OK);
  return children;
}

inline PropertySet Values(FolderDevice& device, const std::u16string& id) {
  PropertySet values;
  EXPECT_EQ(device.GetValues(id, nullptr, values), S_OK) << U8(id);
  return values;
}

template <class T>
T ValueOf(const PropertySet& values, const PROPERTYKEY& key) {
  const Value* value = wpd::driver::FindValue(values, key);
  if (!value || !value->get<T>()) {
    ADD_FAILURE() << "missing " << wpd::PropertyKeyName(key);
    return T{};
  }
  return *value->get<T>();
}

inline std::string NameOf(FolderDevice& device, const std::u16string& id) {
  return U8(ValueOf<std::u16string>(Values(device, id), WPD_OBJECT_NAME));
}

// The child of parent with that name; empty when there is none.
inline std::u16string ChildNamed(FolderDevice& device, const std::u16string& parent, const std::string& name) {
  for (const std::u16string& child : Children(device, parent))
    if (NameOf(device, child) == name) return child;
  return {};
}

inline std::vector<std::string> ChildNames(FolderDevice& device, const std::u16string& parent) {
  std::vector<std::string> names;
  for (const std::u16string& child : Children(device, parent)) names.push_back(NameOf(device, child));
  return names;
}

inline HRESULT ReadAll(FolderDevice& device, const std::u16string& id, std::string& data) {
  std::unique_ptr<wpd::driver::DataReader> reader;
  DWORD buffer = 0;
  data.clear();
  if (const HRESULT hr = device.OpenResource(id, WPD_RESOURCE_DEFAULT, reader, buffer); FAILED(hr)) return hr;
  std::string chunk(buffer, '\0');
  for (;;) {
    ULONG read = 0;
    if (const HRESULT hr = reader->Read(chunk.data(), static_cast<ULONG>(chunk.size()), read); FAILED(hr)) return hr;
    if (read == 0) return S_OK;
    data.append(chunk.data(), read);
  }
}

inline PropertySet FileProperties(const std::u16string& parent, const std::u16string& fileName) {
  PropertySet properties;
  properties.emplace_back(WPD_OBJECT_PARENT_ID, parent);
  properties.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, fileName);
  return properties;
}

// A whole transfer: create, write, commit.
inline HRESULT Transfer(FolderDevice& device, const PropertySet& properties, const std::string& data,
                        std::u16string& id) {
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  if (const HRESULT hr = device.CreateObjectWithData(properties, writer, buffer); FAILED(hr)) return hr;
  ULONG written = 0;
  if (const HRESULT hr = writer->Write(data.data(), static_cast<ULONG>(data.size()), written); FAILED(hr)) return hr;
  return writer->Commit(id);
}

}  // namespace drivers::folder::testing
