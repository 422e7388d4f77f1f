// The device object (PortableDeviceFTM as IPortableDevice): one client's connection to one device.
#include <map>

#include "wpd/service/EventHub.h"
#include "wpd/service/ServiceClasses.h"
#include "wpd/service/ServiceContext.h"
#include "wpd/service/ServiceObjects.h"
#include "wpd/service/ValueConversion.h"

namespace wpd::service {
namespace {

// The access a client asks for: WPD_CLIENT_DESIRED_ACCESS, read and write when it is absent.
HRESULT DesiredAccess(IPortableDeviceValues* clientInfo, bool& readWrite) {
  platform::PropVariantHolder value;
  const HRESULT hr = clientInfo->GetValue(WPD_CLIENT_DESIRED_ACCESS, value.put());
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    readWrite = true;
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  DWORD access = 0;
  if (value->vt == VT_UI4 || value->vt == VT_UINT)
    access = value->ulVal;
  else if (value->vt == VT_I4 || value->vt == VT_INT)
    access = static_cast<DWORD>(value->lVal);
  else
    return E_INVALIDARG;
  readWrite = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  return S_OK;
}

class PortableDevice final : public platform::ComObject<IPortableDevice> {
 public:
  ~PortableDevice() override { CloseSession(); }

  HRESULT Open(LPCWSTR pszPnPDeviceID, IPortableDeviceValues* pClientInfo) override {
    if (!pszPnPDeviceID || !pClientInfo) return E_POINTER;
    return Guarded("IPortableDevice.Open", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (session_) return E_WPD_DEVICE_ALREADY_OPENED;
      const std::u16string deviceId = pszPnPDeviceID;
      auto& registry = ServiceContext::Current().Registry();
      auto driver = registry.Find(deviceId);
      if (!driver) return HRESULT_FROM_WIN32(registry.Left(deviceId) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_NOT_FOUND);
      bool readWrite = true;
      if (const HRESULT hr = DesiredAccess(pClientInfo, readWrite); FAILED(hr)) return hr;

      auto session = std::make_shared<Session>();
      session->hub = ServiceContext::Current().HubFor(driver);
      session->driver = std::move(driver);
      session->deviceId = deviceId;
      session->readWrite = readWrite;
      session->injectsFaults = session->driver->InjectsFaults();
      session->hub->SessionOpened();
      HRESULT hr = S_OK;
      {
        std::lock_guard driverLock(session->driver->mutex());
        hr = session->driver->InjectedResult("IPortableDevice.Open", {});
        if (SUCCEEDED(hr)) {
          const HRESULT opened = session->driver->Open(readWrite);
          if (FAILED(opened) || hr == S_OK) hr = opened;
        }
      }
      if (FAILED(hr)) {
        session->hub->SessionClosed();
        return hr;
      }
      std::lock_guard registrationsLock(registrationsMutex_);
      session_ = std::move(session);
      return hr;
    });
  }

  HRESULT SendCommand(DWORD dwFlags, IPortableDeviceValues* pParameters, IPortableDeviceValues** ppResults) override {
    (void)dwFlags;  // no flags are defined
    if (!pParameters || !ppResults) return E_POINTER;
    *ppResults = nullptr;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    PropertySet parameters;
    if (const HRESULT hr = FromValues(pParameters, parameters); FAILED(hr)) return hr;
    return DeviceCall(*session, "IPortableDevice.SendCommand", {}, Access::Read, [&] {
      PropertySet results;
      HRESULT hr = session->driver->SendCommand(parameters, results);
      // A command that was delivered and answered succeeds; its own status travels in the
      // results as WPD_PROPERTY_COMMON_HRESULT.
      if (FAILED(hr) && FindValue(results, WPD_PROPERTY_COMMON_HRESULT)) hr = S_OK;
      if (FAILED(hr)) return hr;
      *ppResults = ToValues(results).detach();
      return hr;
    });
  }

  HRESULT Content(IPortableDeviceContent** ppContent) override {
    if (!ppContent) return E_POINTER;
    *ppContent = nullptr;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    return DeviceCall(*session, "IPortableDevice.Content", {}, Access::Read, [&] {
      *ppContent = MakeContent(session).detach();
      return S_OK;
    });
  }

  HRESULT Capabilities(IPortableDeviceCapabilities** ppCapabilities) override {
    if (!ppCapabilities) return E_POINTER;
    *ppCapabilities = nullptr;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    return DeviceCall(*session, "IPortableDevice.Capabilities", {}, Access::Read, [&] {
      *ppCapabilities = MakeCapabilities(session).detach();
      return S_OK;
    });
  }

  HRESULT Cancel() override {
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    return DeviceCall(*session, "IPortableDevice.Cancel", {}, Access::Read, [] { return S_OK; });
  }

  // Closing a device that is not open does nothing: there is nothing to release.
  HRESULT Close() override {
    return Guarded("IPortableDevice.Close", [&]() -> HRESULT {
      auto session = Current();
      if (!session) return S_OK;
      HRESULT injected = S_OK;
      {
        std::lock_guard driverLock(session->driver->mutex());
        injected = session->driver->InjectedResult("IPortableDevice.Close", {});
      }
      if (FAILED(injected)) return injected;
      CloseSession();
      return injected;
    });
  }

  HRESULT Advise(DWORD dwFlags, IPortableDeviceEventCallback* pCallback, IPortableDeviceValues* pParameters,
                 LPWSTR* ppszCookie) override {
    (void)dwFlags;
    (void)pParameters;  // no registration parameters are defined
    if (!pCallback || !ppszCookie) return E_POINTER;
    *ppszCookie = nullptr;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    return DeviceCall(*session, "IPortableDevice.Advise", {}, Access::Read, [&]() -> HRESULT {
      std::lock_guard lock(registrationsMutex_);
      // Close may have ended the session since it was looked up and taken its registrations: one
      // made now would outlive it and hear the next session's events.
      if (session_ != session) return E_WPD_DEVICE_NOT_OPEN;
      const std::u16string cookie = platform::FromUtf8(platform::GuidToString(ServiceContext::Current().NewGuid()));
      LPWSTR handedOut = TaskString(cookie);
      registrations_[cookie] = session->hub->Register(ComPtr<IPortableDeviceEventCallback>(pCallback));
      *ppszCookie = handedOut;
      return S_OK;
    });
  }

  HRESULT Unadvise(LPCWSTR pszCookie) override {
    if (!pszCookie) return E_POINTER;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    std::shared_ptr<EventRegistration> registration;
    const HRESULT hr = DeviceCall(*session, "IPortableDevice.Unadvise", {}, Access::Read, [&] {
      std::lock_guard lock(registrationsMutex_);
      auto it = registrations_.find(pszCookie);
      if (it == registrations_.end()) return E_INVALIDARG;
      registration = std::move(it->second);
      registrations_.erase(it);
      return S_OK;
    });
    // Waiting for a running callback happens outside the driver's lock: the callback may call
    // the device.
    if (registration) session->hub->Unregister(registration);
    return hr;
  }

  HRESULT GetPnPDeviceID(LPWSTR* ppszPnPDeviceID) override {
    if (!ppszPnPDeviceID) return E_POINTER;
    *ppszPnPDeviceID = nullptr;
    auto session = Current();
    if (!session) return E_WPD_DEVICE_NOT_OPEN;
    return DeviceCall(*session, "IPortableDevice.GetPnPDeviceID", {}, Access::Read, [&] {
      *ppszPnPDeviceID = TaskString(session->deviceId);
      return S_OK;
    });
  }

 private:
  SessionPtr Current() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Ends the session: registrations first (waiting for running callbacks), then bulk work, then
  // the driver. Objects handed out keep the session but answer E_WPD_DEVICE_NOT_OPEN.
  void CloseSession() {
    SessionPtr session;
    std::map<std::u16string, std::shared_ptr<EventRegistration>> registrations;
    {
      // One step: an Advise either registered before it (its registration is ended here) or
      // finds the session gone.
      std::lock_guard lock(mutex_);
      std::lock_guard registrationsLock(registrationsMutex_);
      session = std::exchange(session_, nullptr);
      registrations.swap(registrations_);
    }
    if (!session) return;
    for (const auto& [cookie, registration] : registrations) session->hub->Unregister(registration);
    session->open = false;
    session->JoinWorkers();
    {
      std::lock_guard driverLock(session->driver->mutex());
      session->driver->Close();
    }
    session->hub->SessionClosed();
  }

  // Lock order: mutex_, the driver's mutex, registrationsMutex_, the hub's mutex.
  std::mutex mutex_;  // guards session_
  // session_ changes with both mutexes held, so either one is enough to read it.
  SessionPtr session_;
  std::mutex registrationsMutex_;  // guards registrations_
  std::map<std::u16string, std::shared_ptr<EventRegistration>> registrations_;
};

}  // namespace

HRESULT CreatePortableDeviceFTM(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return Guarded("CoCreateInstance(PortableDeviceFTM)",
                 [&] { return platform::MakeCom<PortableDevice>()->QueryInterface(riid, ppv); });
}

}  // namespace wpd::service
