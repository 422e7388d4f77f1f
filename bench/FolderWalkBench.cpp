// Walking a folder device and reading a file from it through the service's COM interfaces, as
// the programs do; bench/folder-walk.sh runs it beside `find` and `cat` on the same files.
//
//   FolderWalkBench walk DIRECTORY        every object, EnumObjects on each, Next in batches of 10
//   FolderWalkBench read DIRECTORY NAME   the file NAME at the top of DIRECTORY, GetStream/Read
//
// Prints one line: the count (objects or bytes) and the seconds the walk or the read took, from
// the open device to the last Next or Read (opening the device is printed apart).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/DriverTable.h"
#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/DeviceRegistry.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
  return false;
}

// Depth first, like a catalogue refresh: every object is asked for its children.
long long Walk(IPortableDeviceContent* content, const std::u16string& id) {
  long long count = 1;
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  if (content->EnumObjects(0, id.c_str(), nullptr, objects.put()) != S_OK) return count;
  HRESULT hr = S_OK;
  while (hr == S_OK) {
    LPWSTR batch[10] = {};
    ULONG fetched = 0;
    hr = objects->Next(10, batch, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      count += Walk(content, batch[i]);
      CoTaskMemFree(batch[i]);
    }
  }
  return count;
}

std::u16string ChildNamed(IPortableDeviceContent* content, const std::u16string& parent, const std::u16string& name) {
  ComPtr<IPortableDeviceProperties> properties;
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  if (FAILED(content->Properties(properties.put())) ||
      content->EnumObjects(0, parent.c_str(), nullptr, objects.put()) != S_OK)
    return {};
  std::u16string found;
  HRESULT hr = S_OK;
  while (hr == S_OK) {
    LPWSTR batch[10] = {};
    ULONG fetched = 0;
    hr = objects->Next(10, batch, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      ComPtr<IPortableDeviceValues> values;
      LPWSTR text = nullptr;
      if (found.empty() && SUCCEEDED(properties->GetValues(batch[i], nullptr, values.put())) &&
          SUCCEEDED(values->GetStringValue(WPD_OBJECT_NAME, &text)) && name == text)
        found = batch[i];
      CoTaskMemFree(text);
      CoTaskMemFree(batch[i]);
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool walk = argc == 3 && std::strcmp(argv[1], "walk") == 0;
  const bool read = argc == 4 && std::strcmp(argv[1], "read") == 0;
  if (!walk && !read) {
    std::fprintf(stderr, "usage: FolderWalkBench walk DIRECTORY | read DIRECTORY NAME\n");
    return 2;
  }
  if (!Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx")) return 1;
  auto& registry = wpd::service::DeviceRegistry::Instance();
  registry.Reset(false);
  const auto driver = drivers::MakeFolderDevice(argv[2]);
  const std::u16string deviceId = driver->DeviceId();
  registry.Attach(driver);

  const auto openStart = Clock::now();
  ComPtr<IPortableDevice> device;
  ComPtr<IPortableDeviceValues> client;
  ComPtr<IPortableDeviceContent> content;
  if (!Check(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())),
             "CoCreateInstance") ||
      !Check(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(client.put())),
             "CoCreateInstance") ||
      !Check(client->SetUnsignedIntegerValue(WPD_CLIENT_DESIRED_ACCESS, GENERIC_READ), "SetUnsignedIntegerValue") ||
      !Check(device->Open(deviceId.c_str(), client.get()), "Open") || !Check(device->Content(content.put()), "Content"))
    return 1;
  const double openSeconds = Seconds(Clock::now() - openStart);

  if (walk) {
    const auto start = Clock::now();
    const long long objects = Walk(content.get(), WPD_DEVICE_OBJECT_ID);
    std::printf("objects %lld seconds %.6f open %.6f\n", objects, Seconds(Clock::now() - start), openSeconds);
  } else {
    const std::u16string id = ChildNamed(content.get(), u"STORAGE", platform::FromUtf8(argv[3]));
    ComPtr<IPortableDeviceResources> resources;
    ComPtr<IStream> stream;
    DWORD optimal = 0;
    if (id.empty() || !Check(content->Transfer(resources.put()), "Transfer") ||
        !Check(resources->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()), "GetStream"))
      return 1;
    std::vector<char> buffer(optimal);
    long long bytes = 0;
    const auto start = Clock::now();
    for (;;) {
      ULONG got = 0;
      if (!Check(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got), "Read")) return 1;
      if (got == 0) break;
      bytes += got;
    }
    std::printf("bytes %lld seconds %.6f open %.6f\n", bytes, Seconds(Clock::now() - start), openSeconds);
  }
  content = nullptr;
  device->Close();
  device = nullptr;
  CoUninitialize();
  return 0;
}
