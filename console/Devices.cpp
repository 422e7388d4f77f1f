// The device list (menu entry 0) and the choice of the device to work with (menu entry 1 and
// program start).
#include <cstdint>
#include <vector>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// Identifiers handed out by GetDevices, freed when the list goes.
class DeviceIdList {
 public:
  explicit DeviceIdList(DWORD count) : ids_(count, nullptr) {}
  ~DeviceIdList() {
    for (LPWSTR id : ids_) CoTaskMemFree(id);
  }
  DeviceIdList(const DeviceIdList&) = delete;
  DeviceIdList& operator=(const DeviceIdList&) = delete;

  // Fills the list; afterwards size() is the number of identifiers written.
  HRESULT Fetch(IPortableDeviceManager* manager) {
    DWORD count = static_cast<DWORD>(ids_.size());
    HRESULT hr = manager->GetDevices(ids_.data(), &count);
    if (SUCCEEDED(hr)) written_ = count < ids_.size() ? count : static_cast<DWORD>(ids_.size());
    return hr;
  }
  DWORD size() const { return written_; }
  LPCWSTR operator[](DWORD index) const { return ids_[index]; }

 private:
  std::vector<LPWSTR> ids_;
  DWORD written_ = 0;
};

HRESULT CreateManager(ComPtr<IPortableDeviceManager>& manager) {
  HRESULT hr =
      CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put()));
  if (FAILED(hr)) PrintHResult(u"Failed to CoCreateInstance CLSID_PortableDeviceManager", hr);
  return hr;
}

using ManagerQuery = HRESULT (IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);

struct ManagerText {
  ManagerQuery query;
  const char16_t* lengthFailure;
  const char16_t* readFailure;
  const char16_t* zeroLength;
};

constexpr ManagerText kFriendlyName = {
    &IPortableDeviceManager::GetDeviceFriendlyName, u"Failed to get number of characters for device friendly name",
    u"Failed to get device friendly name", u"The device did not provide a device friendly name"};
constexpr ManagerText kManufacturer = {
    &IPortableDeviceManager::GetDeviceManufacturer, u"Failed to get number of characters for device manufacturer",
    u"Failed to get device manufacturer", u"The device did not provide a manufacturer"};
constexpr ManagerText kDescription = {&IPortableDeviceManager::GetDeviceDescription,
                                      u"Failed to get number of characters for device description",
                                      u"Failed to get device description", u"The device did not provide a description"};

// One of the manager's name queries: the text, or the failure text in its place.
std::u16string ReadManagerText(IPortableDeviceManager* manager, LPCWSTR deviceId, const ManagerText& text) {
  DWORD length = 0;
  HRESULT hr = (manager->*text.query)(deviceId, nullptr, &length);
  if (FAILED(hr)) return HResultText(text.lengthFailure, hr);
  if (length == 0) return text.zeroLength;
  std::u16string buffer(length, u'\0');
  hr = (manager->*text.query)(deviceId, buffer.data(), &length);
  if (FAILED(hr)) return HResultText(text.readFailure, hr);
  return buffer.substr(0, buffer.find(u'\0'));
}

std::u16string ReadDeviceFriendlyName(IPortableDeviceManager* manager, LPCWSTR deviceId) {
  return ReadManagerText(manager, deviceId, kFriendlyName);
}
std::u16string ReadDeviceManufacturer(IPortableDeviceManager* manager, LPCWSTR deviceId) {
  return ReadManagerText(manager, deviceId, kManufacturer);
}
std::u16string ReadDeviceDescription(IPortableDeviceManager* manager, LPCWSTR deviceId) {
  return ReadManagerText(manager, deviceId, kDescription);
}

// The client information every open sends. A failing set is reported and the others are still
// set; false only when the values could not be created.
bool BuildClientInformation(ComPtr<IPortableDeviceValues>& values) {
  values = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put()));
  if (FAILED(hr)) {
    PrintHResult(u"Failed to CoCreateInstance CLSID_PortableDeviceValues", hr);
    return false;
  }
  auto report = [](HRESULT result, const char16_t* message) {
    if (FAILED(result)) PrintHResult(message, result);
  };
  report(values->SetStringValue(WPD_CLIENT_NAME, u"Orvel Tolvern Application"), u"Failed to set WPD_CLIENT_NAME");
  report(values->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1), u"Failed to set WPD_CLIENT_MAJOR_VERSION");
  report(values->SetUnsignedIntegerValue(WPD_CLIENT_MINOR_VERSION, 0), u"Failed to set WPD_CLIENT_MINOR_VERSION");
  report(values->SetUnsignedIntegerValue(WPD_CLIENT_REVISION, 0), u"Failed to set WPD_CLIENT_REVISION");
  report(values->SetSignedIntegerValue(WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, SECURITY_IMPERSONATION),
         u"Failed to set WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE");
  return true;
}

}  // namespace

unsigned EnumerateAllDevices() {
  ComPtr<IPortableDeviceManager> manager;
  if (FAILED(CreateManager(manager))) return 0;

  DWORD count = 0;
  HRESULT hr = manager->GetDevices(nullptr, &count);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get number of devices on the system", hr);
    count = 0;
  }
  WriteLine(std::to_string(count) + " Windows Portable Device(s) found on the system");
  if (count == 0) return 0;

  DeviceIdList ids(count);
  hr = ids.Fetch(manager.get());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get the device list from the system", hr);
    return count;
  }
  for (DWORD i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    const std::u16string index = platform::FromUtf8(std::to_string(i));
    WriteLine(u"[" + index + u"] Friendly Name: " + ReadDeviceFriendlyName(manager.get(), ids[i]));
    WriteLine(u"    Manufacturer:  " + ReadDeviceManufacturer(manager.get(), ids[i]));
    WriteLine(u"    Description:   " + ReadDeviceDescription(manager.get(), ids[i]));
  }
  return count;
}

void ChooseDevice(ComPtr<IPortableDevice>& device) {
  // Without client information no device may be opened, so the choice stops here.
  ComPtr<IPortableDeviceValues> clientInformation;
  if (!BuildClientInformation(clientInformation)) return;

  const unsigned count = EnumerateAllDevices();
  if (count == 0) return;

  WriteLine();
  WritePrompt("Enter the index of the device you wish to use: ");
  long long number = 0;
  bool valid = false;
  if (!ReadNumber(number, valid)) return;
  // Read as an unsigned 32-bit index: a negative entry wraps to a large value; a token that is
  // not such a number counts as an invalid index.
  std::uint32_t index = UINT32_MAX;
  if (valid && number >= INT32_MIN && number <= static_cast<long long>(UINT32_MAX))
    index = static_cast<std::uint32_t>(number);
  if (index >= count) {
    WriteLine("An invalid device index was specified, defaulting to the first device in the list.");
    index = 0;
  }

  ComPtr<IPortableDeviceManager> manager;
  if (FAILED(CreateManager(manager))) return;
  DeviceIdList ids(count);
  HRESULT hr = ids.Fetch(manager.get());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get the device list from the system", hr);
    return;
  }

  hr = CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put()));
  if (FAILED(hr)) {
    PrintHResult(u"Failed to CoCreateInstance CLSID_PortableDeviceFTM", hr);
    return;
  }

  // The list may have shrunk since it was printed; a device that is gone cannot be opened.
  LPCWSTR deviceId = index < ids.size() ? ids[index] : nullptr;
  hr = deviceId ? device->Open(deviceId, clientInformation.get()) : HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST);
  if (hr == E_ACCESSDENIED) {
    PrintHResult(u"Failed to Open the device for Read Write access, will open it for Read-only access instead", hr);
    // Should this set fail, the second open is refused as well and reported below.
    clientInformation->SetUnsignedIntegerValue(WPD_CLIENT_DESIRED_ACCESS, GENERIC_READ);
    hr = device->Open(deviceId, clientInformation.get());
  }
  if (FAILED(hr)) {
    PrintHResult(u"Failed to Open the device", hr);
    device = nullptr;
  }
}

}  // namespace tolvern
