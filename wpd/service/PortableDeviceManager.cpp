// The device manager: the list of attached devices and their names, as of its creation or its
// last RefreshDeviceList.
#include <algorithm>

#include "wpd/service/ServiceClasses.h"
#include "wpd/service/ServiceContext.h"
#include "wpd/service/ServiceSupport.h"

namespace wpd::service {
namespace {

// Answers questions about devices from a list of drivers copied out of the registry at
// construction, so a device that arrives later stays unlisted until RefreshDeviceList replaces the
// list. GetDevices and the name queries work on a copy of that list taken under mutex_. The three
// name getters share NameQuery, which finds the driver in the copy and then reads the text under
// the driver's own mutex.
class PortableDeviceManager final : public platform::ComObject<IPortableDeviceManager> {
 public:
  PortableDeviceManager() : devices_(ServiceContext::Current().Registry().Devices()) {}

  HRESULT GetDevices(LPWSTR* pPnPDeviceIDs, DWORD* pcPnPDeviceIDs) override {
    if (!pcPnPDeviceIDs) return E_POINTER;
    return Guarded("IPortableDeviceManager.GetDevices", [&]() -> HRESULT {
      const auto devices = Snapshot();
      // Without an array the incoming count is ignored. A refresh may come between this call and
      // the one that fetches, which takes its own snapshot, so the two counts can differ.
      if (!pPnPDeviceIDs) {
        *pcPnPDeviceIDs = static_cast<DWORD>(devices.size());
        return S_OK;
      }
      // With room for 5 and 3 devices listed, 3 identifiers are returned; with room for 2, the
      // first 2 are, still with S_OK.
      const DWORD count = std::min<DWORD>(*pcPnPDeviceIDs, static_cast<DWORD>(devices.size()));
      // Every string is made before the first is handed out, so a failure partway leaves the
      // caller's array untouched and the strings still owned here.
      std::vector<platform::TaskMemString> ids;
      ids.reserve(count);
      for (DWORD i = 0; i < count; ++i) ids.emplace_back(TaskString(devices[i]->DeviceId()));
      for (DWORD i = 0; i < count; ++i) pPnPDeviceIDs[i] = ids[i].release();
      *pcPnPDeviceIDs = count;
      return S_OK;
    });
  }

  HRESULT RefreshDeviceList() override {
    return Guarded("IPortableDeviceManager.RefreshDeviceList", [&] {
      // The registry is asked before mutex_ is taken, so the lock covers only the replacement of
      // the list.
      auto devices = ServiceContext::Current().Registry().Devices();
      std::lock_guard lock(mutex_);
      devices_ = std::move(devices);
      return S_OK;
    });
  }

  HRESULT GetDeviceFriendlyName(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceFriendlyName,
                                DWORD* pcchDeviceFriendlyName) override {
    return NameQuery("IPortableDeviceManager.GetDeviceFriendlyName", ManagerString::FriendlyName, pszPnPDeviceID,
                     pDeviceFriendlyName, pcchDeviceFriendlyName);
  }
  HRESULT GetDeviceDescription(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceDescription,
                               DWORD* pcchDeviceDescription) override {
    return NameQuery("IPortableDeviceManager.GetDeviceDescription", ManagerString::Description, pszPnPDeviceID,
                     pDeviceDescription, pcchDeviceDescription);
  }
  HRESULT GetDeviceManufacturer(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceManufacturer,
                                DWORD* pcchDeviceManufacturer) override {
    return NameQuery("IPortableDeviceManager.GetDeviceManufacturer", ManagerString::Manufacturer, pszPnPDeviceID,
                     pDeviceManufacturer, pcchDeviceManufacturer);
  }

  // No device of this service publishes further device properties: every name is not found.
  HRESULT GetDeviceProperty(LPCWSTR pszPnPDeviceID, LPCWSTR pszDevicePropertyName, BYTE* pData, DWORD* pcbData,
                            DWORD* pdwType) override {
    (void)pData;
    // pData is ignored and may be null; the other pointers are checked before the name is refused.
    if (!pszPnPDeviceID || !pszDevicePropertyName || !pcbData || !pdwType) return E_POINTER;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }

  // The service has no private devices.
  HRESULT GetPrivateDevices(LPWSTR* pPnPDeviceIDs, DWORD* pcPnPDeviceIDs) override {
    (void)pPnPDeviceIDs;
    if (!pcPnPDeviceIDs) return E_POINTER;
    *pcPnPDeviceIDs = 0;
    return S_OK;
  }

 private:
  // The copied shared pointers keep the drivers alive for the caller even if a refresh replaces
  // devices_ meanwhile.
  std::vector<std::shared_ptr<DeviceDriver>> Snapshot() {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  std::shared_ptr<DeviceDriver> Find(std::u16string_view deviceId) {
    for (auto& driver : Snapshot())
      if (driver->DeviceId() == deviceId) return driver;
    return nullptr;
  }

  // The two-call pattern: without a buffer the length in characters with the final NUL (0 for
  // an empty text, which callers take as "no name"); with one that is too small
  // ERROR_INSUFFICIENT_BUFFER and the length needed. An identifier the manager does not list
  // answers ERROR_DEVICE_NOT_CONNECTED when its device has left, else ERROR_NOT_FOUND.
  HRESULT NameQuery(OperationName operation, ManagerString which, LPCWSTR deviceId, WCHAR* buffer, DWORD* length) {
    if (!deviceId || !length) return E_POINTER;
    return Guarded(operation, [&]() -> HRESULT {
      auto driver = Find(deviceId);
      if (!driver)
        return HRESULT_FROM_WIN32(ServiceContext::Current().Registry().Left(deviceId) ? ERROR_DEVICE_NOT_CONNECTED
                                                                                      : ERROR_NOT_FOUND);
      std::u16string text;
      HRESULT injected = S_OK;
      {
        std::lock_guard lock(driver->mutex());
        // A failure ends the query before the driver is asked for the text; a success code other
        // than S_OK is kept and becomes the final result.
        injected = driver->InjectedResult(operation, {});
        if (FAILED(injected)) return injected;
        if (const HRESULT hr = driver->GetManagerString(which, text); FAILED(hr)) return hr;
      }
      // "Phone" needs 6: five characters and the NUL.
      const DWORD needed = text.empty() ? 0 : static_cast<DWORD>(text.size() + 1);
      if (buffer) {
        // A length of 5 for "Phone" fails here with the buffer unwritten. An empty text needs 0,
        // so it passes with any length.
        if (*length < needed) {
          *length = needed;
          return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::copy(text.begin(), text.end(), buffer);
        // The test matters only for an empty text: with length 0 nothing is written, otherwise a
        // lone NUL. It must read *length before the assignment below.
        if (*length > text.size()) buffer[text.size()] = u'\0';
      }
      *length = needed;
      return injected;
    });
  }

  // Guards devices_; released before any driver's mutex is taken.
  std::mutex mutex_;
  std::vector<std::shared_ptr<DeviceDriver>> devices_;
};

}  // namespace

HRESULT CreatePortableDeviceManager(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The reference QueryInterface adds is the one the caller receives; if it refuses riid, the new
  // object goes away with the temporary.
  return Guarded("CoCreateInstance(PortableDeviceManager)",
                 [&] { return platform::MakeCom<PortableDeviceManager>()->QueryInterface(riid, ppv); });
}

}  // namespace wpd::service
