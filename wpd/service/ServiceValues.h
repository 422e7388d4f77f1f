// Driver values to the service's COM value sets and collections and back.
#pragma once

#include <string>
#include <vector>

#include "wpd/service/ServiceSupport.h"
#include "wpd/service/ValueSets.h"

namespace wpd::service {

// New COM objects holding copies of the driver's values; throw std::bad_alloc when memory runs
// out.
ComPtr<IPortableDeviceValues> ToValues(const PropertySet& set);
ComPtr<IPortableDeviceKeyCollection> ToKeyCollection(const KeyList& keys);
ComPtr<IPortableDevicePropVariantCollection> ToGuidCollection(const std::vector<GUID>& guids);
ComPtr<IPortableDevicePropVariantCollection> ToStringCollection(const std::vector<std::u16string>& strings);
ComPtr<IPortableDevicePropVariantCollection> ToErrorCollection(const std::vector<HRESULT>& codes);

// A client's values as the driver takes them.
HRESULT FromValues(IPortableDeviceValues* values, PropertySet& set);
HRESULT FromKeyCollection(IPortableDeviceKeyCollection* keys, KeyList& list);
// Every element must be a string (VT_LPWSTR): E_INVALIDARG otherwise.
HRESULT FromStringCollection(IPortableDevicePropVariantCollection* collection, std::vector<std::u16string>& strings);

}  // namespace wpd::service
