// Driver values (DeviceDriver.h) to PROPVARIANTs, value sets and collections, and back.
//
// Nested driver values travel as VT_UNKNOWN: a ValueList as an
// IPortableDevicePropVariantCollection, a PropertySet as an IPortableDeviceValues, a
// PropertySetList as an IPortableDeviceValuesCollection, a KeyList as an
// IPortableDeviceKeyCollection. Bytes are VT_VECTOR | VT_UI1, a Date VT_DATE, an ErrorCode
// VT_ERROR, bool VT_BOOL, a GUID VT_CLSID, a PROPERTYKEY a VT_BLOB holding it.
#pragma once

#include <string>
#include <vector>

#include "wpd/service/DriverTypes.h"
#include "wpd/service/ValueSets.h"

namespace wpd::service {

// A variant owning a copy of value (the caller clears it).
HRESULT ToPropVariant(const Value& value, PROPVARIANT* out);
// The driver's form of a client's variant: DISP_E_BADVARTYPE for a type without one,
// DISP_E_TYPEMISMATCH for an interface that is none of the collections, E_INVALIDARG for
// collections nested too deep (a set that contains itself).
HRESULT FromPropVariant(const PROPVARIANT& pv, Value& value);

// New COM objects holding copies of the driver's values; throw std::bad_alloc when memory runs
// out.
ComPtr<IPortableDeviceValues> ToValues(const PropertySet& set);
ComPtr<IPortableDeviceKeyCollection> ToKeyCollection(const KeyList& keys);
ComPtr<IPortableDevicePropVariantCollection> ToPropVariantCollection(const ValueList& values);
ComPtr<IPortableDeviceValuesCollection> ToValuesCollection(const PropertySetList& sets);
ComPtr<IPortableDevicePropVariantCollection> ToGuidCollection(const std::vector<GUID>& guids);
ComPtr<IPortableDevicePropVariantCollection> ToStringCollection(const std::vector<std::u16string>& strings);
ComPtr<IPortableDevicePropVariantCollection> ToErrorCollection(const std::vector<HRESULT>& codes);

// A client's values as the driver takes them; E_POINTER for a null object.
HRESULT FromValues(IPortableDeviceValues* values, PropertySet& set);
HRESULT FromKeyCollection(IPortableDeviceKeyCollection* keys, KeyList& list);
HRESULT FromPropVariantCollection(IPortableDevicePropVariantCollection* collection, ValueList& values);
HRESULT FromValuesCollection(IPortableDeviceValuesCollection* collection, PropertySetList& sets);
// Every element must be a string (VT_LPWSTR): E_INVALIDARG otherwise.
HRESULT FromStringCollection(IPortableDevicePropVariantCollection* collection, std::vector<std::u16string>& strings);

}  // namespace wpd::service
