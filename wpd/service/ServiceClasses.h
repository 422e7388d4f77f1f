// Class factories of the service's top-level classes, for the class table of CoCreateInstance.
#pragma once

#include "wpd/PortableDeviceApi.h"

namespace wpd::service {

// A new object asked for by interface: E_POINTER for a null ppv, E_NOINTERFACE for an
// interface the class lacks.
HRESULT CreatePortableDeviceManager(REFIID riid, void** ppv);
HRESULT CreatePortableDeviceFTM(REFIID riid, void** ppv);

}  // namespace wpd::service
