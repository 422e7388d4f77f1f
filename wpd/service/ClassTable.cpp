// CoCreateInstance over the one table of the classes the service offers.
#include <iterator>

#include "wpd/service/ServiceClasses.h"
#include "wpd/service/ValueSets.h"

namespace wpd::service {
namespace {

// Creates a new object of the class and asks it for riid.
using ClassFactory = HRESULT (*)(REFIID riid, void** ppv);

struct ClassRow {
  CLSID clsid;
  ClassFactory create;
};

const ClassRow kClasses[] = {
    // Device access.
    {CLSID_PortableDeviceManager, CreatePortableDeviceManager},
    {CLSID_PortableDeviceFTM, CreatePortableDeviceFTM},

    // Value sets and collections.
    {CLSID_PortableDeviceValues, CreatePortableDeviceValues},
    {CLSID_PortableDeviceKeyCollection, CreatePortableDeviceKeyCollection},
    {CLSID_PortableDevicePropVariantCollection, CreatePortableDevicePropVariantCollection},
    {CLSID_PortableDeviceValuesCollection, CreatePortableDeviceValuesCollection},
};

}  // namespace
}  // namespace wpd::service

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  (void)dwClsContext;  // every class is in-process
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  if (!platform::IsComInitialized()) return CO_E_NOTINITIALIZED;
  for (const auto& row : wpd::service::kClasses)
    if (row.clsid == rclsid) return row.create(riid, ppv);
  return REGDB_E_CLASSNOTREG;
}
