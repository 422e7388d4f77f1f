// Walking a folder device and reading a file from it through the service's COM interfaces, as
// the programs do, as a whole process; bench/ProcessBench times it beside `find` and `cat`.
//
//   FolderWalkBench walk DIRECTORY        every object: EnumObjects on each, Next in batches of
//                                         10, its name through GetValues
//   FolderWalkBench read DIRECTORY NAME   the file NAME at the top of DIRECTORY, GetStream/Read
//
// Prints the count of objects or bytes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "drivers/DriverTable.h"
#include "platform/PageBuffer.h"
#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/ServiceContext.h"

namespace {

// Passes any success code, S_FALSE included, so callers that must tell S_FALSE from S_OK compare
// the HRESULT themselves.
bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
  return false;
}

// Depth first, like a catalogue refresh: every object is asked for its name and its children.
long long Walk(IPortableDeviceContent* content, IPortableDeviceProperties* properties,
               IPortableDeviceKeyCollection* keys, const std::u16string& id) {
  // The object counts itself, and each child's call adds its own subtree: a folder holding two
  // files gives 1 + 1 + 1 = 3.
  long long count = 1;
  ComPtr<IPortableDeviceValues> values;
  LPWSTR name = nullptr;
  // A missing name is only reported; the object still counts and its children are still walked.
  // name then stays null, which CoTaskMemFree accepts.
  if (FAILED(properties->GetValues(id.c_str(), keys, values.put())) ||
      FAILED(values->GetStringValue(WPD_OBJECT_NAME, &name)))
    std::fprintf(stderr, "no name for an object\n");
  CoTaskMemFree(name);
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  if (content->EnumObjects(0, id.c_str(), nullptr, objects.put()) != S_OK) return count;
  HRESULT hr = S_OK;
  // Next answers S_FALSE when it hands out fewer identifiers than asked, so the last, short batch
  // is still handled before the loop ends. With 25 children the batches are 10, 10 and 5; with 20
  // they are 10, 10 and 0.
  while (hr == S_OK) {
    LPWSTR batch[10] = {};
    ULONG fetched = 0;
    hr = objects->Next(10, batch, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      count += Walk(content, properties, keys, batch[i]);
      // The identifiers belong to the caller. Each is freed only after its subtree is done, so
      // every level of the recursion holds at most one batch of ten.
      CoTaskMemFree(batch[i]);
    }
  }
  return count;
}

// Looks through the direct children of parent only and returns the identifier of the first one
// whose name matches exactly, or an empty string when none does or the enumeration cannot start.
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
      // Once a match is found, the empty test skips the property calls, but the loops run on so
      // that the remaining identifiers are freed.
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
  auto& registry = wpd::service::ServiceContext::Current().Registry();
  const auto driver = drivers::MakeFolderDevice(argv[2]);
  const std::u16string deviceId = driver->DeviceId();
  // The driver has to be in the registry before Open below, which is given nothing but its
  // identifier.
  registry.Attach(driver);

  ComPtr<IPortableDevice> device;
  ComPtr<IPortableDeviceValues> client;
  ComPtr<IPortableDeviceContent> content;
  // The chain stops at the first failure, so no step uses a pointer that an earlier one did not
  // fill.
  if (!Check(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())),
             "CoCreateInstance") ||
      !Check(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(client.put())),
             "CoCreateInstance") ||
      !Check(client->SetUnsignedIntegerValue(WPD_CLIENT_DESIRED_ACCESS, GENERIC_READ), "SetUnsignedIntegerValue") ||
      !Check(device->Open(deviceId.c_str(), client.get()), "Open") || !Check(device->Content(content.put()), "Content"))
    return 1;

  if (walk) {
    ComPtr<IPortableDeviceProperties> properties;
    // Holding the name key alone, this one collection serves every GetValues call of the walk, so
    // no other property is asked for.
    ComPtr<IPortableDeviceKeyCollection> keys;
    if (!Check(content->Properties(properties.put()), "Properties") ||
        !Check(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(keys.put())),
               "CoCreateInstance") ||
        !Check(keys->Add(WPD_OBJECT_NAME), "Add"))
      return 1;
    // The walk starts at the device object, so the printed count includes it.
    std::printf("objects %lld\n", Walk(content.get(), properties.get(), keys.get(), WPD_DEVICE_OBJECT_ID));
  } else {
    const std::u16string id = ChildNamed(content.get(), u"STORAGE", platform::FromUtf8(argv[3]));
    ComPtr<IPortableDeviceResources> resources;
    ComPtr<IStream> stream;
    DWORD optimal = 0;
    if (id.empty() || !Check(content->Transfer(resources.put()), "Transfer") ||
        !Check(resources->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()), "GetStream"))
      return 1;
    // GetStream sets optimal, so the buffer can only be sized after it; every Read reuses it.
    const platform::PageBuffer buffer(optimal);
    long long bytes = 0;
    for (;;) {
      ULONG got = 0;
      if (!Check(stream->Read(buffer.data(), optimal, &got), "Read")) return 1;
      // The end is told by a count of zero, not by the HRESULT: a short read passes Check and its
      // bytes are added.
      if (got == 0) break;
      bytes += got;
    }
    std::printf("bytes %lld\n", bytes);
  }
  // content is let go before the device closes, and device before CoUninitialize; the pointers
  // declared inside the branches were released when those ended.
  content = nullptr;
  device->Close();
  device = nullptr;
  CoUninitialize();
  return 0;
}
