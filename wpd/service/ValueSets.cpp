/*
 * Holds the in-memory value sets and collections: an ordered list of key/value pairs, a key list,
 * a PROPVARIANT list and a list of value sets, each guarded by its own mutex. The value set's
 * setters build a variant that owns its data, pass through Setting, which may consult the fault
 * plan, and end in Store; the typed getters go through ReadTyped, which demands the exact type
 * tag. Ownership moves by bitwise copy of a PROPVARIANT, after which the source is emptied, so one
 * side alone clears it. Key and variant lists sit behind shared pointers: Share hands out a
 * snapshot, and a later change copies or replaces the list instead of touching it. Values that may
 * hold nested objects are released after the mutex is let go. Append and its helpers take no lock
 * and need Reserve first.
 */
#include "wpd/service/ValueSets.h"

#include <new>
#include <string>
#include <utility>

#include "platform/SystemServices.h"
#include "wpd/service/ServiceContext.h"

namespace wpd::service {
namespace {

// The answer for a key that is absent, both when reading and when removing: Win32 error 1168 as an
// HRESULT, 0x80070490.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Runs work unless the fault plan answered with a failure; a planned success other than S_OK
// replaces the work's own success.
template <class Work>
HRESULT WithPlanned(HRESULT planned, Work work) {
  // A planned failure returns before work runs, so the object stays as it was.
  if (FAILED(planned)) return planned;
  const HRESULT hr = work();
  // A real failure wins over a planned success. With S_FALSE planned, work returning S_OK gives
  // S_FALSE, while work returning E_OUTOFMEMORY gives E_OUTOFMEMORY.
  return FAILED(hr) || planned == S_OK ? hr : planned;
}

// A new object of class clsid for a client, as CoCreateInstance hands it out.
template <class Class, class... Args>
HRESULT CreateForClient(REFCLSID clsid, REFIID riid, void** ppv, Args... args) {
  // Refused before the plan is asked, so a call with a null ppv doesn't count towards any row.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return WithPlanned(ServiceContext::Current().Faults().ForCreate(clsid), [&] {
    // The temporary pointer drops its reference at the end of the statement. The one
    // QueryInterface put in ppv keeps the object alive; if riid isn't supported, the object goes
    // with the temporary.
    return GuardAllocation([&] { return platform::MakeCom<Class>(args...)->QueryInterface(riid, ppv); });
  });
}

// PROPVARIANT has no destructor, so emptying the vector alone would leak the strings, buffers and
// references its elements own.
void ClearAll(std::vector<PROPVARIANT>& values) {
  for (PROPVARIANT& v : values) PropVariantClear(&v);
  values.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// PortableDeviceValues

PortableDeviceValues::~PortableDeviceValues() {
  // Entries and spare blocks never own the same memory: BlockForNext takes a block out of its slot
  // before a value gets it, and Retire moves it back. Slots without a block hold null, which
  // CoTaskMemFree accepts.
  for (Entry& e : entries_) PropVariantClear(&e.value);
  for (void* block : spareBlocks_) CoTaskMemFree(block);
}

// Empties the set for another use and returns true; a set created for a client is left untouched
// and answers false. The block of entry i is parked in slot i, where BlockForNext finds it when
// the next round reaches entry i.
bool PortableDeviceValues::Retire() {
  if (clientCreated_) return false;
  // Nobody holds the set any more: no lock. The memory of texts and GUIDs stays for the next
  // values; what else the values hold is cleared, which may release nested objects.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    PROPVARIANT& value = entries_[i].value;
    void* block = value.vt == VT_LPWSTR  ? static_cast<void*>(value.pwszVal)
                  : value.vt == VT_CLSID ? static_cast<void*>(value.puuid)
                                         : nullptr;
    // Entries beyond the reserved count have no slot, so their memory is freed with the value.
    if (block && i < spareBlocks_.size()) {
      // The slot may still hold an older block that was too small for this value; that one is
      // freed and the larger one takes its place.
      CoTaskMemFree(std::exchange(spareBlocks_[i], block));
      PropVariantInit(&value);
    } else {
      PropVariantClear(&value);
    }
  }
  // The vector keeps its capacity, so refilling up to the same count needs no new allocation for
  // the entries.
  entries_.clear();
  return true;
}

// Must cover the number of entries to come before TextVariant or GuidVariant is called, because
// BlockForNext indexes the slots without a range check. The slots only grow: a smaller count later
// leaves the parked blocks in place.
void PortableDeviceValues::Reserve(std::size_t count) {
  entries_.reserve(count);
  if (spareBlocks_.size() < count) spareBlocks_.resize(count, nullptr);
}

// Takes over what value owns. No lock is taken, so no other thread may be using the set yet.
void PortableDeviceValues::Append(const PROPERTYKEY& key, PROPVARIANT value) {
  // Duplicates are rare; one replaces the first value under its key.
  if (Entry* e = FindLocked(key)) {
    PropVariantClear(&e->value);
    e->value = value;
    return;
  }
  entries_.push_back({key, value});
}

// Gives memory for the value that Append will add next, which is why the slot index is the current
// entry count. A spare with room for 12 bytes serves a text of 5 characters, (5 + 1) * 2 = 12; one
// of 6 needs 14, so the spare stays in its slot and a new block is allocated. Throws
// std::bad_alloc when that fails.
void* PortableDeviceValues::BlockForNext(std::size_t bytes) {
  void*& spare = spareBlocks_[entries_.size()];
  void* block = spare && platform::TaskMemRoom(spare) >= bytes ? std::exchange(spare, nullptr) : CoTaskMemAlloc(bytes);
  if (!block) throw std::bad_alloc();
  return block;
}

// The result belongs to the caller until it is given to Append. The length comes from the view, so
// text needs no terminator of its own; "abc" takes (3 + 1) * 2 = 8 bytes.
PROPVARIANT PortableDeviceValues::TextVariant(std::u16string_view text) {
  auto* memory = static_cast<LPWSTR>(BlockForNext((text.size() + 1) * sizeof(WCHAR)));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(memory, text.data(), text.size() * sizeof(WCHAR));
  memory[text.size()] = 0;
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_LPWSTR;
  pv.pwszVal = memory;
  return pv;
}

PROPVARIANT PortableDeviceValues::GuidVariant(const GUID& guid) {
  auto* memory = static_cast<GUID*>(BlockForNext(sizeof(GUID)));
  *memory = guid;
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_CLSID;
  pv.puuid = memory;
  return pv;
}

// A linear search in insertion order. The pointer is good only until entries_ changes, so callers
// on a shared set use it while still holding the lock.
PortableDeviceValues::Entry* PortableDeviceValues::FindLocked(REFPROPERTYKEY key) {
  for (Entry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

// Moves value into the set, replacing the one under the same key in its old position or adding it
// at the end. On success value comes back empty, so the PropVariantClear that callers run
// afterwards does nothing; on failure that same call frees it.
HRESULT PortableDeviceValues::Store(REFPROPERTYKEY key, PROPVARIANT& value) {
  PROPVARIANT replaced;
  PropVariantInit(&replaced);
  {
    std::lock_guard lock(mutex_);
    if (Entry* e = FindLocked(key)) {
      replaced = e->value;
      e->value = value;
    } else {
      try {
        entries_.push_back({key, value});
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // value stays with the caller, who clears it
      }
    }
  }
  // The set now owns the data, so this must only forget it. PropVariantClear here would free
  // memory the entry still points to.
  PropVariantInit(&value);
  // Cleared outside the lock: releasing a nested object may run arbitrary code.
  PropVariantClear(&replaced);
  return S_OK;
}

HRESULT PortableDeviceValues::GetCount(DWORD* pcelt) {
  if (!pcelt) return E_POINTER;
  std::lock_guard lock(mutex_);
  *pcelt = static_cast<DWORD>(entries_.size());
  return S_OK;
}

// Either output may be null, but not both. The copy of the value is made first, so pKey is written
// only when the whole call succeeds.
HRESULT PortableDeviceValues::GetAt(DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) {
  if (!pKey && !pValue) return E_POINTER;
  if (pValue) PropVariantInit(pValue);
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) return E_INVALIDARG;
  if (pValue) {
    HRESULT hr = PropVariantCopy(pValue, &entries_[index].value);
    if (FAILED(hr)) return hr;
  }
  if (pKey) *pKey = entries_[index].key;
  return S_OK;
}

template <class Work>
HRESULT PortableDeviceValues::Setting(std::string_view call, REFPROPERTYKEY key, Work work) {
  // Only sets created for a client ask the plan, and they ask before work checks its arguments, so
  // a call with a null value counts too. With a failing row of after = 1 and times = 1, the first
  // matching call works, the second gets the planned result and the third works again.
  return WithPlanned(clientCreated_ ? ServiceContext::Current().Faults().ForSet(call, key) : S_OK, work);
}

HRESULT PortableDeviceValues::SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) {
  return Setting("IPortableDeviceValues.SetValue", key, [&] {
    if (!pValue) return E_POINTER;
    PROPVARIANT copy;
    // A deep copy for strings and buffers; an interface is copied by reference, so the set and the
    // client then share that nested object.
    HRESULT hr = PropVariantCopy(&copy, pValue);
    if (FAILED(hr)) return hr;
    hr = Store(key, copy);
    PropVariantClear(&copy);  // empty unless Store failed
    return hr;
  });
}

HRESULT PortableDeviceValues::GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) {
  if (!pValue) return E_POINTER;
  PropVariantInit(pValue);
  std::lock_guard lock(mutex_);
  Entry* e = FindLocked(key);
  if (!e) return kNotFound;
  return PropVariantCopy(pValue, &e->value);
}

// Runs read under the lock, so the variant it gets must not be kept past the call. Types are
// matched exactly, without conversion: a value stored as VT_I4 and read as VT_UI4 gives
// DISP_E_TYPEMISMATCH.
template <class Read>
HRESULT PortableDeviceValues::ReadTyped(REFPROPERTYKEY key, VARTYPE vt, Read read) {
  std::lock_guard lock(mutex_);
  Entry* e = FindLocked(key);
  if (!e) return kNotFound;
  if (e->value.vt != vt) return DISP_E_TYPEMISMATCH;
  return read(e->value);
}

// The string is copied before Store takes the lock, and the clear afterwards frees it only if
// Store failed.
HRESULT PortableDeviceValues::SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) {
  return Setting("IPortableDeviceValues.SetStringValue", key, [&] {
    if (!Value) return E_POINTER;
    PROPVARIANT pv;
    HRESULT hr = platform::InitPropVariantFromString(Value, &pv);
    if (FAILED(hr)) return hr;
    hr = Store(key, pv);
    PropVariantClear(&pv);
    return hr;
  });
}

HRESULT PortableDeviceValues::GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) {
  if (!pValue) return E_POINTER;
  *pValue = nullptr;
  return ReadTyped(key, VT_LPWSTR,
                   [&](const PROPVARIANT& v) { return SHStrDupW(v.pwszVal ? v.pwszVal : u"", pValue); });
}

// Defines a setter and getter pair for a type held directly in the variant. Such a variant owns no
// memory, so a failed Store leaves nothing to clear. Name is also pasted into the call string,
// which has to equal the one in a fault row, such as "IPortableDeviceValues.SetFloatValue".
#define SCALAR_ACCESSORS(Name, Type, Vt, Field)                                      \
  HRESULT PortableDeviceValues::Set##Name##Value(REFPROPERTYKEY key, Type Value) {   \
    return Setting("IPortableDeviceValues.Set" #Name "Value", key, [&] {             \
      PROPVARIANT pv;                                                                \
      PropVariantInit(&pv);                                                          \
      pv.vt = Vt;                                                                    \
      pv.Field = Value;                                                              \
      return Store(key, pv);                                                         \
    });                                                                              \
  }                                                                                  \
  HRESULT PortableDeviceValues::Get##Name##Value(REFPROPERTYKEY key, Type* pValue) { \
    if (!pValue) return E_POINTER;                                                   \
    return ReadTyped(key, Vt, [&](const PROPVARIANT& v) {                            \
      *pValue = v.Field;                                                             \
      return S_OK;                                                                   \
    });                                                                              \
  }

// Vt and Field must name the same union member, since the getter checks only Vt before it reads
// Field.
SCALAR_ACCESSORS(UnsignedInteger, ULONG, VT_UI4, ulVal)
SCALAR_ACCESSORS(SignedInteger, LONG, VT_I4, lVal)
SCALAR_ACCESSORS(UnsignedLargeInteger, ULONGLONG, VT_UI8, uhVal.QuadPart)
SCALAR_ACCESSORS(SignedLargeInteger, LONGLONG, VT_I8, hVal.QuadPart)
SCALAR_ACCESSORS(Float, FLOAT, VT_R4, fltVal)
SCALAR_ACCESSORS(Error, HRESULT, VT_ERROR, scode)
#undef SCALAR_ACCESSORS

HRESULT PortableDeviceValues::SetBoolValue(REFPROPERTYKEY key, BOOL Value) {
  return Setting("IPortableDeviceValues.SetBoolValue", key, [&] {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1. A client's 2 is stored as -1 and read back as TRUE, so any
    // nonzero input comes back as 1.
    pv.boolVal = Value ? VARIANT_TRUE : VARIANT_FALSE;
    return Store(key, pv);
  });
}

HRESULT PortableDeviceValues::GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) {
  if (!pValue) return E_POINTER;
  return ReadTyped(key, VT_BOOL, [&](const PROPVARIANT& v) {
    *pValue = v.boolVal ? TRUE : FALSE;
    return S_OK;
  });
}

// No variant type exists for a property key, so its bytes are kept in a blob the set owns.
HRESULT PortableDeviceValues::SetKeyValue(REFPROPERTYKEY key, REFPROPERTYKEY Value) {
  return Setting("IPortableDeviceValues.SetKeyValue", key, [&] {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_BLOB;
    pv.blob.cbSize = sizeof(PROPERTYKEY);
    pv.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(PROPERTYKEY)));
    if (!pv.blob.pBlobData) return E_OUTOFMEMORY;
    std::memcpy(pv.blob.pBlobData, &Value, sizeof(PROPERTYKEY));
    HRESULT hr = Store(key, pv);
    PropVariantClear(&pv);
    return hr;
  });
}

HRESULT PortableDeviceValues::GetKeyValue(REFPROPERTYKEY key, PROPERTYKEY* pValue) {
  if (!pValue) return E_POINTER;
  return ReadTyped(key, VT_BLOB, [&](const PROPVARIANT& v) {
    // SetValue can store a blob of any size under the key, so the size is checked before copying.
    // A key is 20 bytes: a 16-byte GUID and a 4-byte id.
    if (v.blob.cbSize != sizeof(PROPERTYKEY) || !v.blob.pBlobData) return DISP_E_TYPEMISMATCH;
    std::memcpy(pValue, v.blob.pBlobData, sizeof(PROPERTYKEY));
    return S_OK;
  });
}

// Every kind of nested object is stored with the same VT_UNKNOWN tag. Which kind it is comes out
// only in GetInterface, when the object is asked for the interface wanted.
HRESULT PortableDeviceValues::StoreInterface(REFPROPERTYKEY key, IUnknown* pValue) {
  if (!pValue) return E_POINTER;
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_UNKNOWN;
  pv.punkVal = pValue;
  pValue->AddRef();  // the set's own reference, released by PropVariantClear
  HRESULT hr = Store(key, pv);
  PropVariantClear(&pv);
  return hr;
}

HRESULT PortableDeviceValues::SetIUnknownValue(REFPROPERTYKEY key, IUnknown* pValue) {
  return Setting("IPortableDeviceValues.SetIUnknownValue", key, [&] { return StoreInterface(key, pValue); });
}

HRESULT PortableDeviceValues::GetIUnknownValue(REFPROPERTYKEY key, IUnknown** ppValue) {
  return GetInterface(key, ppValue);
}

template <class I>
HRESULT PortableDeviceValues::GetInterface(REFPROPERTYKEY key, I** ppValue) {
  if (!ppValue) return E_POINTER;
  *ppValue = nullptr;
  ComPtr<IUnknown> held;
  HRESULT hr = ReadTyped(key, VT_UNKNOWN, [&](const PROPVARIANT& v) {
    // Takes a reference while the lock is held. Without it, another thread could replace or remove
    // the value and destroy the object before QueryInterface runs below.
    held = ComPtr<IUnknown>(v.punkVal);
    return v.punkVal ? S_OK : DISP_E_TYPEMISMATCH;
  });
  if (FAILED(hr)) return hr;
  // Asked outside the lock; a nested object of another kind is a type mismatch.
  if (FAILED(held->QueryInterface(IidOf<I>(), reinterpret_cast<void**>(ppValue)))) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

HRESULT PortableDeviceValues::SetGuidValue(REFPROPERTYKEY key, REFGUID Value) {
  return Setting("IPortableDeviceValues.SetGuidValue", key, [&] {
    PROPVARIANT pv;
    HRESULT hr = platform::InitPropVariantFromGuid(Value, &pv);
    if (FAILED(hr)) return hr;
    hr = Store(key, pv);
    PropVariantClear(&pv);
    return hr;
  });
}

HRESULT PortableDeviceValues::GetGuidValue(REFPROPERTYKEY key, GUID* pValue) {
  if (!pValue) return E_POINTER;
  return ReadTyped(key, VT_CLSID, [&](const PROPVARIANT& v) {
    // SetValue takes variants as the client built them, so the tag alone doesn't prove there is a
    // GUID behind the pointer.
    if (!v.puuid) return DISP_E_TYPEMISMATCH;
    *pValue = *v.puuid;
    return S_OK;
  });
}

HRESULT PortableDeviceValues::SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) {
  return Setting("IPortableDeviceValues.SetBufferValue", key, [&] {
    // A null pointer with length 0 is accepted and stores an empty buffer, whose pElems stays
    // null.
    if (!pValue && cbValue > 0) return E_POINTER;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_VECTOR | VT_UI1;
    pv.caub.cElems = cbValue;
    if (cbValue > 0) {
      pv.caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(cbValue));
      if (!pv.caub.pElems) return E_OUTOFMEMORY;
      std::memcpy(pv.caub.pElems, pValue, cbValue);
    }
    HRESULT hr = Store(key, pv);
    PropVariantClear(&pv);
    return hr;
  });
}

HRESULT PortableDeviceValues::GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) {
  if (!ppValue || !pcbValue) return E_POINTER;
  *ppValue = nullptr;
  *pcbValue = 0;
  return ReadTyped(key, VT_VECTOR | VT_UI1, [&](const PROPVARIANT& v) {
    // Always a task-memory block, also for an empty buffer, so the caller frees one way.
    BYTE* copy = static_cast<BYTE*>(CoTaskMemAlloc(v.caub.cElems > 0 ? v.caub.cElems : 1));
    if (!copy) return E_OUTOFMEMORY;
    // An empty buffer has no source to copy from; the caller then gets a one-byte block and a
    // length of 0.
    if (v.caub.cElems > 0) std::memcpy(copy, v.caub.pElems, v.caub.cElems);
    *ppValue = copy;
    *pcbValue = v.caub.cElems;
    return S_OK;
  });
}

HRESULT PortableDeviceValues::SetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues* pValue) {
  return Setting("IPortableDeviceValues.SetIPortableDeviceValuesValue", key,
                 [&] { return StoreInterface(key, pValue); });
}
HRESULT PortableDeviceValues::GetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues** ppValue) {
  return GetInterface(key, ppValue);
}
HRESULT PortableDeviceValues::SetIPortableDevicePropVariantCollectionValue(
    REFPROPERTYKEY key, IPortableDevicePropVariantCollection* pValue) {
  return Setting("IPortableDeviceValues.SetIPortableDevicePropVariantCollectionValue", key,
                 [&] { return StoreInterface(key, pValue); });
}
HRESULT PortableDeviceValues::GetIPortableDevicePropVariantCollectionValue(
    REFPROPERTYKEY key, IPortableDevicePropVariantCollection** ppValue) {
  return GetInterface(key, ppValue);
}
HRESULT PortableDeviceValues::SetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key,
                                                                   IPortableDeviceKeyCollection* pValue) {
  return Setting("IPortableDeviceValues.SetIPortableDeviceKeyCollectionValue", key,
                 [&] { return StoreInterface(key, pValue); });
}
HRESULT PortableDeviceValues::GetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key,
                                                                   IPortableDeviceKeyCollection** ppValue) {
  return GetInterface(key, ppValue);
}
HRESULT PortableDeviceValues::SetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                                      IPortableDeviceValuesCollection* pValue) {
  return Setting("IPortableDeviceValues.SetIPortableDeviceValuesCollectionValue", key,
                 [&] { return StoreInterface(key, pValue); });
}
HRESULT PortableDeviceValues::GetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                                      IPortableDeviceValuesCollection** ppValue) {
  return GetInterface(key, ppValue);
}

HRESULT PortableDeviceValues::RemoveValue(REFPROPERTYKEY key) {
  PROPVARIANT removed;
  {
    std::lock_guard lock(mutex_);
    Entry* e = FindLocked(key);
    if (!e) return kNotFound;
    removed = e->value;
    // The pointer difference gives the index of the entry. Later entries move down by one, so
    // indexes a client got from GetAt before this no longer fit.
    entries_.erase(entries_.begin() + (e - entries_.data()));
  }
  PropVariantClear(&removed);
  return S_OK;
}

// The entries are swapped out under the lock and cleared after it, because releasing nested
// objects may call back into this set.
HRESULT PortableDeviceValues::Clear() {
  std::vector<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(entries_);
  }
  for (Entry& e : removed) PropVariantClear(&e.value);
  return S_OK;
}

// ---------------------------------------------------------------------------
// PortableDeviceKeyCollection

namespace {
// The counter is shared by all key collections, so two of them never carry the same stamp, and one
// that changes never returns to an earlier stamp. The first is 1, which leaves 0 free. Only
// uniqueness matters here, so relaxed order is enough.
std::uint64_t NewKeysStamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

PortableDeviceKeyCollection::PortableDeviceKeyCollection() : stamp_(NewKeysStamp()) {}

// Called under the lock once the keys have changed, so that Share returns a list and a stamp that
// belong together.
void PortableDeviceKeyCollection::Changed() { stamp_.store(NewKeysStamp(), std::memory_order_release); }

HRESULT PortableDeviceKeyCollection::GetCount(DWORD* pcElems) {
  if (!pcElems) return E_POINTER;
  std::lock_guard lock(mutex_);
  *pcElems = static_cast<DWORD>(keys_->size());
  return S_OK;
}

HRESULT PortableDeviceKeyCollection::GetAt(DWORD dwIndex, PROPERTYKEY* pKey) {
  if (!pKey) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (dwIndex >= keys_->size()) return E_INVALIDARG;
  *pKey = (*keys_)[dwIndex];
  return S_OK;
}

HRESULT PortableDeviceKeyCollection::Add(REFPROPERTYKEY Key) {
  return GuardAllocation([&] {
    std::lock_guard lock(mutex_);
    // Duplicates are kept. If the allocation throws, the keys are the same as before, and the
    // stamp is rightly left alone.
    Own().push_back(Key);
    Changed();
    return S_OK;
  });
}

HRESULT PortableDeviceKeyCollection::Clear() {
  return GuardAllocation([&] {
    std::lock_guard lock(mutex_);
    // A list that a snapshot still holds must not be emptied. It is left to its holders and a new
    // one put in place, which also saves the copy Own would make.
    if (keys_.use_count() == 1)
      keys_->clear();
    else
      keys_ = std::make_shared<std::vector<PROPERTYKEY>>();
    Changed();
    return S_OK;
  });
}

HRESULT PortableDeviceKeyCollection::RemoveAt(DWORD dwIndex) {
  return GuardAllocation([&] {
    std::lock_guard lock(mutex_);
    // Checked before Own, so a bad index neither copies the list nor changes the stamp.
    if (dwIndex >= keys_->size()) return E_INVALIDARG;
    std::vector<PROPERTYKEY>& keys = Own();
    keys.erase(keys.begin() + dwIndex);
    Changed();
    return S_OK;
  });
}

// The returned list stays as it is for as long as the caller holds it, since changes go through
// Own or replace the pointer. The lock already orders the stamp, so a relaxed load will do.
std::shared_ptr<const std::vector<PROPERTYKEY>> PortableDeviceKeyCollection::Share(std::uint64_t* stamp) {
  std::lock_guard lock(mutex_);
  if (stamp) *stamp = stamp_.load(std::memory_order_relaxed);
  return keys_;
}

// Needs the lock. With one snapshot out the count is 2, so the next Add copies the list and leaves
// the old one to the snapshot; the Add after that finds a count of 1 and changes the list in
// place.
std::vector<PROPERTYKEY>& PortableDeviceKeyCollection::Own() {
  // Shares are handed out under the lock this runs under: a count of one stays one.
  if (keys_.use_count() != 1) keys_ = std::make_shared<std::vector<PROPERTYKEY>>(*keys_);
  return *keys_;
}

// ---------------------------------------------------------------------------
// PortableDevicePropVariantCollection

PropVariantItems::~PropVariantItems() { ClearAll(values); }

HRESULT PortableDevicePropVariantCollection::GetCount(DWORD* pcElems) {
  if (!pcElems) return E_POINTER;
  std::lock_guard lock(mutex_);
  *pcElems = static_cast<DWORD>(items_->values.size());
  return S_OK;
}

HRESULT PortableDevicePropVariantCollection::GetAt(DWORD dwIndex, PROPVARIANT* pValue) {
  if (!pValue) return E_POINTER;
  PropVariantInit(pValue);
  std::lock_guard lock(mutex_);
  if (dwIndex >= items_->values.size()) return E_INVALIDARG;
  return PropVariantCopy(pValue, &items_->values[dwIndex]);
}

std::shared_ptr<const PropVariantItems> PortableDevicePropVariantCollection::Share() {
  std::lock_guard lock(mutex_);
  return items_;
}

HRESULT PortableDevicePropVariantCollection::Own() {
  // Shares are handed out under the lock this runs under: a count of one stays one.
  if (items_.use_count() == 1) return S_OK;
  auto copy = std::make_shared<PropVariantItems>();
  // Reserved up front so that push_back can't throw while value owns data that no list holds yet.
  copy->values.reserve(items_->values.size());
  for (const PROPVARIANT& item : items_->values) {
    PROPVARIANT value;
    // On failure the partial copy clears what it has so far as it goes out of scope, and items_ is
    // still the old list.
    if (const HRESULT hr = PropVariantCopy(&value, &item); FAILED(hr)) return hr;
    copy->values.push_back(value);
  }
  items_ = std::move(copy);
  return S_OK;
}

// Moves the value in without copying its data. On success the caller's variant is emptied; on
// failure it is unchanged and still the caller's to clear.
HRESULT PortableDevicePropVariantCollection::AdoptValue(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  HRESULT hr = GuardAllocation([&] {
    std::lock_guard lock(mutex_);
    if (const HRESULT owned = Own(); FAILED(owned)) return owned;
    items_->values.push_back(*value);
    return S_OK;
  });
  if (SUCCEEDED(hr)) PropVariantInit(value);
  return hr;
}

HRESULT PortableDevicePropVariantCollection::Add(const PROPVARIANT* pValue) {
  if (!pValue) return E_POINTER;
  PROPVARIANT copy;
  HRESULT hr = PropVariantCopy(&copy, pValue);
  if (FAILED(hr)) return hr;
  hr = AdoptValue(&copy);
  // Does nothing after a successful adoption, which emptied copy, and frees the copy after a
  // failed one.
  PropVariantClear(&copy);
  return hr;
}

// An empty collection gives VT_EMPTY, and elements of a single type give that type. VT_UI4,
// VT_UI4, VT_LPWSTR gives VT_VARIANT, decided at the third element.
HRESULT PortableDevicePropVariantCollection::GetType(VARTYPE* pvt) {
  if (!pvt) return E_POINTER;
  std::lock_guard lock(mutex_);
  const std::vector<PROPVARIANT>& items = items_->values;
  *pvt = items.empty() ? VARTYPE(VT_EMPTY) : items.front().vt;
  for (const PROPVARIANT& v : items)
    if (v.vt != *pvt) {
      *pvt = VT_VARIANT;
      break;
    }
  return S_OK;
}

// Converts every element into a new list and swaps it in only if all succeed; the first failure
// returns its error and leaves the collection as it was. Snapshots from Share keep the old types.
HRESULT PortableDevicePropVariantCollection::ChangeType(VARTYPE vt) {
  // Either the old items or the partial conversion go when these leave scope, after the lock.
  std::shared_ptr<PropVariantItems> converted;
  std::shared_ptr<PropVariantItems> replaced;
  return GuardAllocation([&] {
    converted = std::make_shared<PropVariantItems>();
    std::lock_guard lock(mutex_);
    // With the room reserved, push_back can't throw and lose the converted value in out.
    converted->values.reserve(items_->values.size());
    for (const PROPVARIANT& item : items_->values) {
      PROPVARIANT out;
      HRESULT itemHr = platform::ChangeVariantType(item, vt, out);
      if (FAILED(itemHr)) return itemHr;
      converted->values.push_back(out);
    }
    replaced = std::exchange(items_, std::move(converted));  // all or nothing
    return S_OK;
  });
}

HRESULT PortableDevicePropVariantCollection::Clear() {
  // The old items go when this leaves scope, after the lock.
  std::shared_ptr<PropVariantItems> removed;
  return GuardAllocation([&] {
    // Allocated before anything is touched, so running out of memory leaves the items in place.
    // Swapping the pointer also leaves snapshots whole, without the copy Own would make.
    auto empty = std::make_shared<PropVariantItems>();
    std::lock_guard lock(mutex_);
    removed = std::exchange(items_, std::move(empty));
    return S_OK;
  });
}

HRESULT PortableDevicePropVariantCollection::RemoveAt(DWORD dwIndex) {
  // Set only when the lambda succeeds, so it must not be read on any other path.
  PROPVARIANT removed;
  HRESULT hr = GuardAllocation([&] {
    std::lock_guard lock(mutex_);
    if (dwIndex >= items_->values.size()) return E_INVALIDARG;
    if (const HRESULT owned = Own(); FAILED(owned)) return owned;
    // A bitwise move: erase only shifts the elements and frees nothing, so the data now belongs to
    // removed alone and is cleared after the lock.
    removed = items_->values[dwIndex];
    items_->values.erase(items_->values.begin() + dwIndex);
    return S_OK;
  });
  if (SUCCEEDED(hr)) PropVariantClear(&removed);
  return hr;
}

// ---------------------------------------------------------------------------
// PortableDeviceValuesCollection

HRESULT PortableDeviceValuesCollection::GetCount(DWORD* pcElems) {
  if (!pcElems) return E_POINTER;
  std::lock_guard lock(mutex_);
  *pcElems = static_cast<DWORD>(items_.size());
  return S_OK;
}

HRESULT PortableDeviceValuesCollection::GetAt(DWORD dwIndex, IPortableDeviceValues** ppValues) {
  if (!ppValues) return E_POINTER;
  *ppValues = nullptr;
  std::lock_guard lock(mutex_);
  if (dwIndex >= items_.size()) return E_INVALIDARG;
  // Hands out the stored object itself with a reference for the caller, so changes made through it
  // show in the collection.
  return items_[dwIndex].CopyTo(ppValues);
}

HRESULT PortableDeviceValuesCollection::Add(IPortableDeviceValues* pValues) {
  if (!pValues) return E_POINTER;
  return GuardAllocation([&] {
    // Keeps a reference to the client's set, not a copy of its values. Declared before the lock,
    // so if push_back throws, the reference is dropped after the mutex is released.
    ComPtr<IPortableDeviceValues> held(pValues);
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(held));
    return S_OK;
  });
}

HRESULT PortableDeviceValuesCollection::Clear() {
  std::vector<ComPtr<IPortableDeviceValues>> removed;
  std::lock_guard lock(mutex_);
  removed.swap(items_);
  return S_OK;  // the references go when removed leaves scope, after the lock
}

HRESULT PortableDeviceValuesCollection::RemoveAt(DWORD dwIndex) {
  // Must be declared before the lock: locals are destroyed in reverse order, so the set is
  // released only after the mutex is free.
  ComPtr<IPortableDeviceValues> removed;
  std::lock_guard lock(mutex_);
  if (dwIndex >= items_.size()) return E_INVALIDARG;
  removed = std::move(items_[dwIndex]);
  items_.erase(items_.begin() + dwIndex);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Factories

HRESULT CreatePortableDeviceValues(REFIID riid, void** ppv) {
  // The true marks the set as created for a client: its setters consult the fault plan and Retire
  // refuses it.
  return CreateForClient<PortableDeviceValues>(CLSID_PortableDeviceValues, riid, ppv, true);
}
// For the three collections the plan is asked only at creation; their own methods don't consult
// it.
HRESULT CreatePortableDeviceKeyCollection(REFIID riid, void** ppv) {
  return CreateForClient<PortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection, riid, ppv);
}
HRESULT CreatePortableDevicePropVariantCollection(REFIID riid, void** ppv) {
  return CreateForClient<PortableDevicePropVariantCollection>(CLSID_PortableDevicePropVariantCollection, riid, ppv);
}
HRESULT CreatePortableDeviceValuesCollection(REFIID riid, void** ppv) {
  return CreateForClient<PortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection, riid, ppv);
}

// The New functions bypass CreateForClient, so no planned creation failure applies, and they
// return the class itself instead of a requested interface.
ComPtr<PortableDeviceValues> NewValues() { return PortableDeviceValues::Make(); }
ComPtr<PortableDeviceKeyCollection> NewKeyCollection() { return platform::MakeCom<PortableDeviceKeyCollection>(); }
ComPtr<PortableDevicePropVariantCollection> NewPropVariantCollection() {
  return platform::MakeCom<PortableDevicePropVariantCollection>();
}
ComPtr<PortableDeviceValuesCollection> NewValuesCollection() {
  return platform::MakeCom<PortableDeviceValuesCollection>();
}

}  // namespace wpd::service
