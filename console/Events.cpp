// Menu entries that register for device events and end the registration, and the callback that
// prints every event the service delivers while the program is registered.
#include <new>

#include "console/Tolvern.h"

namespace tolvern {

namespace {

// Called on the service's threads at any moment; it touches no program state.
class TPortableDeviceEventsCallback : public platform::ComObject<IPortableDeviceEventCallback> {
 public:
  HRESULT OnEvent(IPortableDeviceValues* eventParameters) override {
    // One write for the whole report, so no other line falls inside it.
    const std::u16string stars(27, u'*');
    WriteLines(
        {u"\"" + stars, u"** Device event received **", stars,
         StringPropertyText(eventParameters, WPD_EVENT_PARAMETER_PNP_DEVICE_ID, u"WPD_EVENT_PARAMETER_PNP_DEVICE_ID"),
         GuidPropertyText(eventParameters, WPD_EVENT_PARAMETER_EVENT_ID, u" WPD_EVENT_PARAMETER_EVENT_ID")});
    return S_OK;
  }
};

}  // namespace

void SubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie) {
  if (!eventCookie.empty()) return WriteLine("This application has already registered to receive device events.");
  ComPtr<TPortableDeviceEventsCallback> callback;
  try {
    callback = platform::MakeCom<TPortableDeviceEventsCallback>();
  } catch (const std::bad_alloc&) {
    return PrintHResult(u"Failed to allocate memory for TPortableDeviceEventsCallback object", E_OUTOFMEMORY);
  }
  LPWSTR cookie = nullptr;
  const HRESULT hr = device->Advise(0, callback.get(), nullptr, &cookie);
  const platform::TaskMemString owned(cookie);
  if (FAILED(hr)) return PrintHResult(u"Failed to register for device events", hr);
  eventCookie = cookie ? cookie : u"";
  WriteLine(
      u"This application has registered for device event notifications and was returned the registration cookie \"" +
      eventCookie + u"\"");
}

void UnsubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie) {
  if (!device) return;
  const HRESULT hr = device->Unadvise(eventCookie.c_str());
  if (FAILED(hr))
    return PrintHResult(u"Failed to unregister for device events using registration cookie \"" + eventCookie + u"\"",
                        hr);
  WriteLine(u"This application used the registration cookie \"" + eventCookie +
            u"\" to unregister from receiving device event notifications");
  eventCookie.clear();
}

}  // namespace tolvern
