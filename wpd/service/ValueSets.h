// The value sets and collections of the service: property values by key, key collections,
// variant collections and collections of value sets.
//
// Each object guards its contents with its own mutex: bulk operations and events hand value
// sets to callbacks on service threads while the client may still hold them. Values are kept
// as owned PROPVARIANTs; whatever a getter hands out is the caller's copy (task memory, or a
// new reference for interfaces).
//
// A property-key value (SetKeyValue) is kept as VT_BLOB holding the PROPERTYKEY.
//
// The objects a client creates with CoCreateInstance follow the fault plan of ValueSetFaults.h
// (their creation, and the Set methods of a value set); the service's own never do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "platform/RecycledComObject.h"
#include "wpd/PortableDeviceApi.h"

namespace wpd::service {

// The service's own sets are recycled on the thread that releases them: the service hands out one
// per object read (ten at a time to a bulk callback), and the next one reuses its room, the
// memory of its texts and GUIDs included.
class PortableDeviceValues final : public platform::RecycledComObject<PortableDeviceValues, 16, IPortableDeviceValues> {
 public:
  struct Entry {
    PROPERTYKEY key;
    PROPVARIANT value;
  };

  // clientCreated: made by CoCreateInstance, so the Set methods follow the fault plan.
  explicit PortableDeviceValues(bool clientCreated = false) : clientCreated_(clientCreated) {}
  ~PortableDeviceValues() override;

  // For the service filling a set of its own that nobody else holds yet (no lock), with room for
  // count values.
  void Reserve(std::size_t count);
  // Takes over value under key. A key given twice keeps its place and its last value, as a
  // second SetValue would leave it. Needs the room of Reserve.
  void Append(const PROPERTYKEY& key, PROPVARIANT value);
  // A VT_LPWSTR variant holding a copy of text, or a VT_CLSID variant of guid, for the next
  // Append: in the memory the text or GUID of the same place held before the set was recycled,
  // when it is large enough. Throw std::bad_alloc when memory runs out.
  PROPVARIANT TextVariant(std::u16string_view text);
  PROPVARIANT GuidVariant(const GUID& guid);

  // The recycling (RecycledComObject): only the service's own sets are kept.
  bool Retire();
  void Renew() {}

  HRESULT GetCount(DWORD* pcelt) override;
  HRESULT GetAt(DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) override;
  HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) override;
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) override;
  HRESULT SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) override;
  HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) override;
  HRESULT SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG Value) override;
  HRESULT GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) override;
  HRESULT SetSignedIntegerValue(REFPROPERTYKEY key, LONG Value) override;
  HRESULT GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) override;
  HRESULT SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG Value) override;
  HRESULT GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* pValue) override;
  HRESULT SetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG Value) override;
  HRESULT GetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG* pValue) override;
  HRESULT SetFloatValue(REFPROPERTYKEY key, FLOAT Value) override;
  HRESULT GetFloatValue(REFPROPERTYKEY key, FLOAT* pValue) override;
  HRESULT SetErrorValue(REFPROPERTYKEY key, HRESULT Value) override;
  HRESULT GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) override;
  HRESULT SetKeyValue(REFPROPERTYKEY key, REFPROPERTYKEY Value) override;
  HRESULT GetKeyValue(REFPROPERTYKEY key, PROPERTYKEY* pValue) override;
  HRESULT SetBoolValue(REFPROPERTYKEY key, BOOL Value) override;
  HRESULT GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) override;
  HRESULT SetIUnknownValue(REFPROPERTYKEY key, IUnknown* pValue) override;
  HRESULT GetIUnknownValue(REFPROPERTYKEY key, IUnknown** ppValue) override;
  HRESULT SetGuidValue(REFPROPERTYKEY key, REFGUID Value) override;
  HRESULT GetGuidValue(REFPROPERTYKEY key, GUID* pValue) override;
  HRESULT SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) override;
  HRESULT GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) override;
  HRESULT SetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues* pValue) override;
  HRESULT GetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues** ppValue) override;
  HRESULT SetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                       IPortableDevicePropVariantCollection* pValue) override;
  HRESULT GetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                       IPortableDevicePropVariantCollection** ppValue) override;
  HRESULT SetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key, IPortableDeviceKeyCollection* pValue) override;
  HRESULT GetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key, IPortableDeviceKeyCollection** ppValue) override;
  HRESULT SetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key, IPortableDeviceValuesCollection* pValue) override;
  HRESULT GetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                  IPortableDeviceValuesCollection** ppValue) override;
  HRESULT RemoveValue(REFPROPERTYKEY key) override;
  HRESULT Clear() override;

 private:
  Entry* FindLocked(REFPROPERTYKEY key);
  // Stores value (owned) under key, replacing an existing one; the replaced variant is cleared
  // after the lock is released.
  HRESULT Store(REFPROPERTYKEY key, PROPVARIANT& value);
  HRESULT StoreInterface(REFPROPERTYKEY key, IUnknown* value);
  // Runs the work of the Set method call, unless the fault plan answers for it.
  template <class Work>
  HRESULT Setting(std::string_view call, REFPROPERTYKEY key, Work work);
  // Reads a variant of type vt under key through read(const PROPVARIANT&).
  template <class Read>
  HRESULT ReadTyped(REFPROPERTYKEY key, VARTYPE vt, Read read);
  template <class I>
  HRESULT GetInterface(REFPROPERTYKEY key, I** ppValue);

  const bool clientCreated_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  // Task memory for the value of the next Append: the spare block of its place, or a new one.
  void* BlockForNext(std::size_t bytes);

  // The task memory of the texts and GUIDs a recycled set held, by place; nullptr where there
  // was none.
  std::vector<void*> spareBlocks_;
};

class PortableDeviceKeyCollection final : public platform::ComObject<IPortableDeviceKeyCollection> {
 public:
  PortableDeviceKeyCollection();
  HRESULT GetCount(DWORD* pcElems) override;
  HRESULT GetAt(DWORD dwIndex, PROPERTYKEY* pKey) override;
  HRESULT Add(REFPROPERTYKEY Key) override;
  HRESULT Clear() override;
  HRESULT RemoveAt(DWORD dwIndex) override;

  // The keys as they are now, without a copy: a collection that changes while they are held
  // changes a copy of its own, so the holder keeps what it was given. With them their stamp:
  // no other keys of any collection of the process ever have the same.
  std::shared_ptr<const std::vector<PROPERTYKEY>> Share(std::uint64_t* stamp = nullptr);
  // The stamp of the keys as they are now, read without the lock.
  std::uint64_t Stamp() const { return stamp_.load(std::memory_order_acquire); }

 private:
  // Makes the keys this collection's alone before a change: copies them while they are shared.
  std::vector<PROPERTYKEY>& Own();
  // After a change, under the lock.
  void Changed();

  std::mutex mutex_;
  std::shared_ptr<std::vector<PROPERTYKEY>> keys_ = std::make_shared<std::vector<PROPERTYKEY>>();
  std::atomic<std::uint64_t> stamp_;
};

// The items of a collection, cleared when the last holder lets them go.
struct PropVariantItems {
  PropVariantItems() = default;
  PropVariantItems(const PropVariantItems&) = delete;
  PropVariantItems& operator=(const PropVariantItems&) = delete;
  ~PropVariantItems();
  std::vector<PROPVARIANT> values;
};

// GetType answers the items' common type: VT_EMPTY while empty, VT_VARIANT when they differ.
// ChangeType converts every item or, when one cannot be converted, none.
class PortableDevicePropVariantCollection final : public platform::ComObject<IPortableDevicePropVariantCollection> {
 public:
  HRESULT GetCount(DWORD* pcElems) override;
  HRESULT GetAt(DWORD dwIndex, PROPVARIANT* pValue) override;
  HRESULT Add(const PROPVARIANT* pValue) override;
  HRESULT GetType(VARTYPE* pvt) override;
  HRESULT ChangeType(VARTYPE vt) override;
  HRESULT Clear() override;
  HRESULT RemoveAt(DWORD dwIndex) override;

  // Takes over a variant the caller owns; on success *value is left VT_EMPTY.
  HRESULT AdoptValue(PROPVARIANT* value);

  // The items as they are now, without a copy: a collection that changes while they are held
  // changes a copy of its own, so the holder keeps what it was given.
  std::shared_ptr<const PropVariantItems> Share();

 private:
  // Makes the items this collection's alone before a change: copies them while they are shared.
  HRESULT Own();

  std::mutex mutex_;
  std::shared_ptr<PropVariantItems> items_ = std::make_shared<PropVariantItems>();
};

class PortableDeviceValuesCollection final : public platform::ComObject<IPortableDeviceValuesCollection> {
 public:
  HRESULT GetCount(DWORD* pcElems) override;
  HRESULT GetAt(DWORD dwIndex, IPortableDeviceValues** ppValues) override;
  HRESULT Add(IPortableDeviceValues* pValues) override;
  HRESULT Clear() override;
  HRESULT RemoveAt(DWORD dwIndex) override;

 private:
  std::mutex mutex_;
  std::vector<ComPtr<IPortableDeviceValues>> items_;
};

// Class factories of the class table: a new object asked for by interface. E_POINTER for a
// null ppv, E_NOINTERFACE for an interface the class lacks.
HRESULT CreatePortableDeviceValues(REFIID riid, void** ppv);
HRESULT CreatePortableDeviceKeyCollection(REFIID riid, void** ppv);
HRESULT CreatePortableDevicePropVariantCollection(REFIID riid, void** ppv);
HRESULT CreatePortableDeviceValuesCollection(REFIID riid, void** ppv);

// New empty objects for the service's own use (no CoInitializeEx needed).
ComPtr<PortableDeviceValues> NewValues();
ComPtr<PortableDeviceKeyCollection> NewKeyCollection();
ComPtr<PortableDevicePropVariantCollection> NewPropVariantCollection();
ComPtr<PortableDeviceValuesCollection> NewValuesCollection();

// Runs work and turns a failed allocation into E_OUTOFMEMORY at the COM boundary of the value
// sets and conversions.
template <class Work>
HRESULT GuardAllocation(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace wpd::service
