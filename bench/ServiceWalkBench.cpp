// Walks a generated virtual device of 1,000,000 files in 1,000 folders through the service, the
// way the programs do (EnumObjects, Next(10), GetValues of WPD_OBJECT_NAME for each object),
// and prints objects per second and bytes of memory per object. The reference is the same
// walk over the driver directly in the same process: the ratio is the cost of the service.
//
// Usage: ServiceWalkBench [folders [filesPerFolder]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "drivers/DriverTable.h"
#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/DeviceRegistry.h"

namespace {

// Resident memory of the process in bytes.
long long ResidentBytes() {
  // Opened anew on each call so that the figures are current. If the file can't be read or has no
  // such line, the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  // rfind with position 0 can match only at the start of the line. atoll skips the padding after
  // the label and stops at the unit: "VmRSS:   5120 kB" gives 5120 * 1024 = 5,242,880.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// std::exit runs no destructors of locals, so a failure deep in the recursion ends the process
// without releasing the interfaces held at each level.
[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  std::exit(1);
}

// The three pointers are borrowed: the caller's ComPtrs must outlive the walk.
struct Walk {
  IPortableDeviceContent* content;
  IPortableDeviceProperties* properties;
  IPortableDeviceKeyCollection* nameKey;
  unsigned long long objects = 0;
  unsigned long long nameCharacters = 0;

  // Depth first, the object before its children. Each level keeps its enumerator and current batch
  // alive while a child's subtree is visited, so their number grows with the depth of the tree,
  // not with its size.
  void Visit(LPCWSTR objectId) {
    ++objects;
    ComPtr<IPortableDeviceValues> values;
    if (HRESULT hr = properties->GetValues(objectId, nameKey, values.put()); FAILED(hr)) Fail("GetValues", hr);
    LPWSTR name = nullptr;
    // An object without a name is still counted and walked; only a failed GetValues ends the run.
    if (SUCCEEDED(values->GetStringValue(WPD_OBJECT_NAME, &name))) {
      nameCharacters += std::char_traits<char16_t>::length(name);
      CoTaskMemFree(name);
    }
    ComPtr<IEnumPortableDeviceObjectIDs> children;
    if (HRESULT hr = content->EnumObjects(0, objectId, nullptr, children.put()); FAILED(hr)) Fail("EnumObjects", hr);
    HRESULT hr = S_OK;
    // Next gives S_OK for a full batch and S_FALSE for a short one, whose entries are still
    // visited before the loop ends. 25 children take three calls (10, 10, 5); 20 take three as
    // well, the last one fetching nothing.
    while (hr == S_OK) {
      LPWSTR batch[10] = {};
      ULONG fetched = 0;
      hr = children->Next(10, batch, &fetched);
      if (FAILED(hr)) Fail("Next", hr);
      for (ULONG i = 0; i < fetched; ++i) {
        Visit(batch[i]);
        // Freed only after the visit, which uses the ID for the whole subtree.
        CoTaskMemFree(batch[i]);
      }
    }
  }
};

// The same walk over the driver, without the service.
unsigned long long DriverWalk(wpd::service::DeviceDriver& driver, const std::u16string& id,
                              const wpd::service::KeyList& keys) {
  wpd::service::PropertySet values;
  driver.GetValues(id, &keys, values);
  std::vector<std::u16string> children;
  driver.EnumChildren(id, children);
  // Counts the object itself plus its subtrees: a folder of 1,000 files gives 1,001.
  unsigned long long count = 1;
  for (const auto& child : children) count += DriverWalk(driver, child, keys);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned folders = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
  const unsigned files = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1000;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  wpd::service::DeviceRegistry::Instance().Reset(false);

  const std::string manifest = R"({"id": "virtual:walk-bench", "friendlyName": "Walk Bench",
    "objects": [{"id": "storage", "name": "Storage", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}],
    "generate": {"parent": "storage", "folders": )" +
                               std::to_string(folders) + R"(, "filesPerFolder": )" + std::to_string(files) + "}}";
  // Taken before the driver exists, as the base of both memory figures.
  const long long before = ResidentBytes();
  auto driver = drivers::MakeVirtualDevice(manifest, ".");
  const long long afterDriver = ResidentBytes();
  wpd::service::DeviceRegistry::Instance().Attach(driver);

  ComPtr<IPortableDeviceValues> clientInfo;
  ComPtr<IPortableDevice> device;
  ComPtr<IPortableDeviceContent> content;
  ComPtr<IPortableDeviceProperties> properties;
  ComPtr<IPortableDeviceKeyCollection> nameKey;
  CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(clientInfo.put()));
  CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put()));
  CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(nameKey.put()));
  nameKey->Add(WPD_OBJECT_NAME);
  if (HRESULT hr = device->Open(driver->DeviceId().c_str(), clientInfo.get()); FAILED(hr)) Fail("Open", hr);
  device->Content(content.put());
  content->Properties(properties.put());

  // The clock starts after opening the device, so setup is not part of the service's time.
  const auto start = std::chrono::steady_clock::now();
  Walk walk{content.get(), properties.get(), nameKey.get()};
  walk.Visit(WPD_DEVICE_OBJECT_ID);
  const double serviceSeconds = Seconds(start);
  // Read before the reference walk, whose own allocations would otherwise be counted.
  const long long afterWalk = ResidentBytes();

  const auto referenceStart = std::chrono::steady_clock::now();
  unsigned long long referenceObjects = 0;
  {
    // Locked once around the whole recursion, so the reference time holds no locking per object.
    std::lock_guard lock(driver->mutex());
    referenceObjects = DriverWalk(*driver, WPD_DEVICE_OBJECT_ID, {WPD_OBJECT_NAME});
  }
  const double driverSeconds = Seconds(referenceStart);

  // The service walk's count divides both times, so the rates compare only while the two printed
  // counts agree.
  const double objects = static_cast<double>(walk.objects);
  std::printf("objects walked:            %llu (driver walk: %llu)\n", walk.objects, referenceObjects);
  std::printf("service walk:              %.2f s, %.0f objects/s\n", serviceSeconds, objects / serviceSeconds);
  std::printf("driver walk (reference):   %.2f s, %.0f objects/s\n", driverSeconds, objects / driverSeconds);
  // Above 1 when the service is slower: 3.0 s against 1.5 s prints 2.00.
  std::printf("ratio service/driver:      %.2f\n", serviceSeconds / driverSeconds);
  std::printf("memory, driver:            %.1f bytes/object\n", static_cast<double>(afterDriver - before) / objects);
  std::printf("memory, driver + walk:     %.1f bytes/object (RSS delta)\n",
              static_cast<double>(afterWalk - before) / objects);
  device->Close();
  // A walk that read no name characters at all exits with 1.
  return walk.nameCharacters > 0 ? 0 : 1;
}
