// The interfaces most operations start from, each obtained with its failure report.
#include "console/Tolvern.h"

namespace tolvern {

// Each function asks a WPD object for one interface, prints a report if the call fails and hands
// the HRESULT back, so callers can return on FAILED without reporting it again.
HRESULT GetContent(IPortableDevice* device, ComPtr<IPortableDeviceContent>& content) {
  const HRESULT hr = device->Content(content.put());
  if (FAILED(hr)) PrintHResult(u"Failed to get IPortableDeviceContent from IPortableDevice", hr);
  return hr;
}

HRESULT GetProperties(IPortableDeviceContent* content, ComPtr<IPortableDeviceProperties>& properties,
                      const char16_t* failure) {
  const HRESULT hr = content->Properties(properties.put());
  if (FAILED(hr)) PrintHResult(failure, hr);
  return hr;
}

HRESULT GetResources(IPortableDeviceContent* content, ComPtr<IPortableDeviceResources>& resources) {
  // Transfer is the WPD call that yields the resources interface, despite its name.
  const HRESULT hr = content->Transfer(resources.put());
  if (FAILED(hr)) PrintHResult(u"Failed to get IPortableDeviceResources from IPortableDeviceContent", hr);
  return hr;
}

}  // namespace tolvern
