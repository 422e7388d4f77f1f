/*
 * Translates between the driver's C++ values and COM variants, value sets and collections. Going
 * out, MakeVariant picks a variant type for each kind of value and calls back into the To
 * functions for nested sets and lists. Coming in, FromPropVariantAt switches on the type and sends
 * nested objects to FromUnknown, which returns to it through the collection readers, with a depth
 * that bounds the recursion. Outgoing builders throw std::bad_alloc, while incoming readers return
 * an HRESULT and replace the caller's result only when the whole input converted.
 */
#include "wpd/service/ValueConversion.h"

#include <new>
#include <type_traits>

#include "platform/SystemServices.h"

namespace wpd::service {
namespace {

// Deeper nesting than any device describes; a set that contains itself stops here.
constexpr int kMaxDepth = 32;

// MakeVariant returns a variant and not an HRESULT, so running out of memory has to travel as an
// exception.
void ThrowIfOutOfMemory(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
}

// The caller must pass a reference it gives up, as detach() does; clearing the variant releases
// it.
PROPVARIANT UnknownVariant(IUnknown* object) {
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_UNKNOWN;
  pv.punkVal = object;  // takes over the caller's reference
  return pv;
}

// The variant for value; throws std::bad_alloc when memory runs out.
PROPVARIANT MakeVariant(const Value& value) {
  // Starts as VT_EMPTY, which is already the right answer for a value that holds nothing. The
  // kinds that allocate set the type only after their memory is there, so a throw leaves no
  // half-filled variant.
  PROPVARIANT pv;
  PropVariantInit(&pv);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          // The text's length is known: no scan for its end.
          LPWSTR copy = platform::TaskMemCopy(v);
          if (!copy) throw std::bad_alloc();
          pv.vt = VT_LPWSTR, pv.pwszVal = copy;
        } else if constexpr (std::is_same_v<T, ULONG>) {
          pv.vt = VT_UI4, pv.ulVal = v;
        } else if constexpr (std::is_same_v<T, LONG>) {
          pv.vt = VT_I4, pv.lVal = v;
        } else if constexpr (std::is_same_v<T, ULONGLONG>) {
          pv.vt = VT_UI8, pv.uhVal.QuadPart = v;
        } else if constexpr (std::is_same_v<T, LONGLONG>) {
          pv.vt = VT_I8, pv.hVal.QuadPart = v;
        } else if constexpr (std::is_same_v<T, bool>) {
          // VARIANT_TRUE has all bits set, so a plain 1 would not compare equal to it.
          pv.vt = VT_BOOL, pv.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_same_v<T, Date>) {
          pv.vt = VT_DATE, pv.date = v.value;
        } else if constexpr (std::is_same_v<T, GUID>) {
          ThrowIfOutOfMemory(platform::InitPropVariantFromGuid(v, &pv));
        } else if constexpr (std::is_same_v<T, ErrorCode>) {
          pv.vt = VT_ERROR, pv.scode = v.value;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Task memory, because PropVariantClear frees the elements with CoTaskMemFree.
          auto* data = static_cast<UCHAR*>(CoTaskMemAlloc(v.size()));
          if (!data) throw std::bad_alloc();
          // The data pointer of an empty vector may be null, which memcpy does not allow even for
          // a length of 0.
          if (!v.empty()) std::memcpy(data, v.data(), v.size());
          pv.vt = VT_VECTOR | VT_UI1, pv.caub.cElems = static_cast<ULONG>(v.size()), pv.caub.pElems = data;
        } else if constexpr (std::is_same_v<T, PROPERTYKEY>) {
          auto* data = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(PROPERTYKEY)));
          if (!data) throw std::bad_alloc();
          std::memcpy(data, &v, sizeof(PROPERTYKEY));
          // A property key has no variant type of its own, so it travels as a blob of exactly its
          // size, and FromPropVariantAt recognises it by that size. Byte arrays go out as
          // VT_VECTOR | VT_UI1 instead, so they are not mistaken for keys on the way back.
          pv.vt = VT_BLOB, pv.blob.cbSize = sizeof(PROPERTYKEY), pv.blob.pBlobData = data;
        } else if constexpr (std::is_same_v<T, FLOAT>) {
          pv.vt = VT_R4, pv.fltVal = v;
        } else if constexpr (std::is_same_v<T, DOUBLE>) {
          pv.vt = VT_R8, pv.dblVal = v;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          // The nested kinds become new COM objects, whose single reference moves into the
          // variant.
          pv = UnknownVariant(ToPropVariantCollection(v).detach());
        } else if constexpr (std::is_same_v<T, PropertySet>) {
          pv = UnknownVariant(ToValues(v).detach());
        } else if constexpr (std::is_same_v<T, PropertySetList>) {
          pv = UnknownVariant(ToValuesCollection(v).detach());
        } else if constexpr (std::is_same_v<T, KeyList>) {
          pv = UnknownVariant(ToKeyCollection(v).detach());
        } else {
          // Depends on T, so it fires only when a kind without a branch above is compiled in. A
          // new kind of driver value stops the build here instead of going out as VT_EMPTY.
          static_assert(!sizeof(T), "every kind of driver value needs a variant");
        }
      },
      value.data);
  return pv;
}

// Declared ahead because these readers and FromUnknown call each other.
HRESULT FromValuesAt(IPortableDeviceValues* values, PropertySet& set, int depth);
HRESULT FromPropVariantCollectionAt(IPortableDevicePropVariantCollection* collection, ValueList& list, int depth);
HRESULT FromValuesCollectionAt(IPortableDeviceValuesCollection* collection, PropertySetList& sets, int depth);

// Finds out what a nested object is by asking for the four known interfaces in turn; the first it
// supports decides the kind of value. An object with none of them, or a null one, is a type
// mismatch.
HRESULT FromUnknown(IUnknown* object, Value& value, int depth) {
  if (!object) return DISP_E_TYPEMISMATCH;
  // A set that contains itself comes back here with depth 0, 1, 2 and so on. At 32 the call fails,
  // and the failure ends the whole conversion instead of overflowing the stack.
  if (depth >= kMaxDepth) return E_INVALIDARG;
  if (ComPtr<IPortableDeviceValues> values; SUCCEEDED(ComPtr<IUnknown>(object).As(&values))) {
    PropertySet set;
    HRESULT hr = FromValuesAt(values.get(), set, depth + 1);
    // Assigned only on success, so a failure deep inside leaves the caller's value alone.
    if (SUCCEEDED(hr)) value = std::move(set);
    return hr;
  }
  if (ComPtr<IPortableDevicePropVariantCollection> items; SUCCEEDED(ComPtr<IUnknown>(object).As(&items))) {
    ValueList list;
    HRESULT hr = FromPropVariantCollectionAt(items.get(), list, depth + 1);
    if (SUCCEEDED(hr)) value = std::move(list);
    return hr;
  }
  if (ComPtr<IPortableDeviceValuesCollection> sets; SUCCEEDED(ComPtr<IUnknown>(object).As(&sets))) {
    PropertySetList list;
    HRESULT hr = FromValuesCollectionAt(sets.get(), list, depth + 1);
    if (SUCCEEDED(hr)) value = std::move(list);
    return hr;
  }
  // Keys cannot nest, so this reader takes no depth.
  if (ComPtr<IPortableDeviceKeyCollection> keys; SUCCEEDED(ComPtr<IUnknown>(object).As(&keys))) {
    KeyList list;
    HRESULT hr = FromKeyCollection(keys.get(), list);
    if (SUCCEEDED(hr)) value = std::move(list);
    return hr;
  }
  return DISP_E_TYPEMISMATCH;
}

// Copies the content, so the result does not depend on the variant's memory. Small integers widen
// to 32 bits: a VT_UI1 of 7 becomes a ULONG and would go out again as VT_UI4.
HRESULT FromPropVariantAt(const PROPVARIANT& pv, Value& value, int depth) {
  switch (pv.vt) {
    // Both become the empty value, so the difference between them is not kept.
    case VT_EMPTY:
    case VT_NULL:
      value = Value();
      return S_OK;
    case VT_LPWSTR:
      // A null text counts as an empty one and is no error.
      value = std::u16string(pv.pwszVal ? pv.pwszVal : u"");
      return S_OK;
    case VT_LPSTR:
      value = platform::FromUtf8(pv.pszVal ? pv.pszVal : "");
      return S_OK;
    case VT_UI1:
      value = ULONG{pv.bVal};
      return S_OK;
    case VT_UI2:
      value = ULONG{pv.uiVal};
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      value = ULONG{pv.ulVal};
      return S_OK;
    case VT_I1:
      value = LONG{pv.cVal};
      return S_OK;
    case VT_I2:
      value = LONG{pv.iVal};
      return S_OK;
    case VT_I4:
    case VT_INT:
      value = LONG{pv.lVal};
      return S_OK;
    case VT_UI8:
      value = ULONGLONG{pv.uhVal.QuadPart};
      return S_OK;
    case VT_I8:
      value = LONGLONG{pv.hVal.QuadPart};
      return S_OK;
    case VT_BOOL:
      // Anything but zero is true, so a client that stores 1 instead of VARIANT_TRUE is
      // understood.
      value = pv.boolVal != VARIANT_FALSE;
      return S_OK;
    case VT_DATE:
      value = Date{pv.date};
      return S_OK;
    case VT_FILETIME:
      // Brought to the same kind as VT_DATE, so the driver sees one form of date.
      value = Date{platform::FileTimeToOleDate(pv.filetime)};
      return S_OK;
    case VT_ERROR:
      value = ErrorCode{pv.scode};
      return S_OK;
    case VT_R4:
      value = FLOAT{pv.fltVal};
      return S_OK;
    case VT_R8:
      value = DOUBLE{pv.dblVal};
      return S_OK;
    case VT_CLSID:
      // Unlike a text, an identifier has no empty form to fall back on, so a null pointer is
      // refused.
      if (!pv.puuid) return E_INVALIDARG;
      value = *pv.puuid;
      return S_OK;
    case VT_VECTOR | VT_UI1:
      // A null pointer gives an empty array whatever the count says, so no memory is read through
      // it.
      value = Bytes(pv.caub.pElems, pv.caub.pElems + (pv.caub.pElems ? pv.caub.cElems : 0));
      return S_OK;
    case VT_BLOB:
      // Size alone decides: a blob of 20 bytes, a GUID and a 32-bit number, is read as a property
      // key, and one of 19 or 21 bytes stays plain bytes.
      if (pv.blob.cbSize == sizeof(PROPERTYKEY) && pv.blob.pBlobData) {
        PROPERTYKEY key;
        std::memcpy(&key, pv.blob.pBlobData, sizeof key);
        value = key;
      } else {
        value = Bytes(pv.blob.pBlobData, pv.blob.pBlobData + (pv.blob.pBlobData ? pv.blob.cbSize : 0));
      }
      return S_OK;
    case VT_UNKNOWN:
      return FromUnknown(pv.punkVal, value, depth);
    default:
      // Types without a case above are refused, not skipped, so a set holding one fails as a
      // whole.
      return DISP_E_BADVARTYPE;
  }
}

// Reads the entries by index in the set's own order. The first entry that cannot be read or
// converted ends the call, and set then keeps its old content.
HRESULT FromValuesAt(IPortableDeviceValues* values, PropertySet& set, int depth) {
  if (!values) return E_POINTER;
  DWORD count = 0;
  if (HRESULT hr = values->GetCount(&count); FAILED(hr)) return hr;
  PropertySet result;
  result.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key{};
    platform::PropVariantHolder pv;
    if (HRESULT hr = values->GetAt(i, &key, pv.put()); FAILED(hr)) return hr;
    Value value;
    // Depth is passed on unchanged; it grows where a nested object is entered.
    if (HRESULT hr = FromPropVariantAt(*pv, value, depth); FAILED(hr)) return hr;
    result.emplace_back(key, std::move(value));
  }
  set = std::move(result);
  return S_OK;
}

// Works as FromValuesAt does, for a list without keys.
HRESULT FromPropVariantCollectionAt(IPortableDevicePropVariantCollection* collection, ValueList& list, int depth) {
  if (!collection) return E_POINTER;
  DWORD count = 0;
  if (HRESULT hr = collection->GetCount(&count); FAILED(hr)) return hr;
  ValueList result;
  result.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder pv;
    if (HRESULT hr = collection->GetAt(i, pv.put()); FAILED(hr)) return hr;
    Value value;
    if (HRESULT hr = FromPropVariantAt(*pv, value, depth); FAILED(hr)) return hr;
    result.push_back(std::move(value));
  }
  list = std::move(result);
  return S_OK;
}

HRESULT FromValuesCollectionAt(IPortableDeviceValuesCollection* collection, PropertySetList& sets, int depth) {
  if (!collection) return E_POINTER;
  DWORD count = 0;
  if (HRESULT hr = collection->GetCount(&count); FAILED(hr)) return hr;
  PropertySetList result;
  result.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IPortableDeviceValues> values;
    if (HRESULT hr = collection->GetAt(i, values.put()); FAILED(hr)) return hr;
    PropertySet set;
    // Adds a level for each set in the collection, on top of the one FromUnknown added, so a
    // nested collection of sets uses up two of the allowed levels. A null element is answered with
    // E_POINTER by the callee.
    if (HRESULT hr = FromValuesAt(values.get(), set, depth + 1); FAILED(hr)) return hr;
    result.push_back(std::move(set));
  }
  sets = std::move(result);
  return S_OK;
}

// Builds a collection from items, with make turning each into a variant. Order and duplicates are
// kept, and no items give an empty collection.
template <class Item, class MakeItem>
ComPtr<IPortableDevicePropVariantCollection> CollectionOf(const std::vector<Item>& items, MakeItem make) {
  ComPtr<PortableDevicePropVariantCollection> collection = NewPropVariantCollection();
  for (const Item& item : items) {
    PROPVARIANT pv = make(item);
    // On success the collection owns the variant's memory, so it must not be cleared here. On
    // failure it is still ours and has to be cleared before the throw.
    if (FAILED(collection->AdoptValue(&pv))) {
      PropVariantClear(&pv);
      throw std::bad_alloc();
    }
  }
  return collection;
}

}  // namespace

HRESULT ToPropVariant(const Value& value, PROPVARIANT* out) {
  if (!out) return E_POINTER;
  // Set to VT_EMPTY before the conversion, so the caller can clear out even when memory runs out.
  PropVariantInit(out);
  return GuardAllocation([&] {
    *out = MakeVariant(value);
    return S_OK;
  });
}

// Starts at depth 0. When a type is refused, value keeps what it held.
HRESULT FromPropVariant(const PROPVARIANT& pv, Value& value) {
  return GuardAllocation([&] { return FromPropVariantAt(pv, value, 0); });
}

ComPtr<IPortableDeviceValues> ToValues(const PropertySet& set) {
  // A set made before on this thread is filled again: its room and its texts' memory serve.
  ComPtr<PortableDeviceValues> values = NewValues();
  values->Reserve(set.size());
  for (const auto& [key, value] : set) {
    // Texts and GUIDs get their variants from the set itself, so that memory it already has can be
    // used. Other kinds are built by MakeVariant, which comes back here for a nested set.
    if (const std::u16string* text = value.get<std::u16string>())
      values->Append(key, values->TextVariant(*text));
    else if (const GUID* guid = value.get<GUID>())
      values->Append(key, values->GuidVariant(*guid));
    else
      values->Append(key, MakeVariant(value));
  }
  return values;
}

ComPtr<IPortableDeviceKeyCollection> ToKeyCollection(const KeyList& keys) {
  ComPtr<IPortableDeviceKeyCollection> collection = NewKeyCollection();
  for (const PROPERTYKEY& key : keys)
    if (FAILED(collection->Add(key))) throw std::bad_alloc();
  return collection;
}

ComPtr<IPortableDevicePropVariantCollection> ToPropVariantCollection(const ValueList& values) {
  return CollectionOf(values, [](const Value& v) { return MakeVariant(v); });
}

ComPtr<IPortableDeviceValuesCollection> ToValuesCollection(const PropertySetList& sets) {
  // The set made for each element is a temporary that lives until Add returns; after that the
  // collection's own hold on it counts.
  ComPtr<IPortableDeviceValuesCollection> collection = NewValuesCollection();
  for (const PropertySet& set : sets)
    if (FAILED(collection->Add(ToValues(set).get()))) throw std::bad_alloc();
  return collection;
}

ComPtr<IPortableDevicePropVariantCollection> ToGuidCollection(const std::vector<GUID>& guids) {
  return CollectionOf(guids, [](const GUID& g) { return MakeVariant(Value(g)); });
}

ComPtr<IPortableDevicePropVariantCollection> ToStringCollection(const std::vector<std::u16string>& strings) {
  return CollectionOf(strings, [](const std::u16string& s) { return MakeVariant(Value(s)); });
}

// The ErrorCode wrapper matters: an HRESULT is a LONG, so without it the codes would go out as
// VT_I4 instead of VT_ERROR.
ComPtr<IPortableDevicePropVariantCollection> ToErrorCollection(const std::vector<HRESULT>& codes) {
  return CollectionOf(codes, [](HRESULT code) { return MakeVariant(Value(ErrorCode{code})); });
}

HRESULT FromValues(IPortableDeviceValues* values, PropertySet& set) {
  return GuardAllocation([&] { return FromValuesAt(values, set, 0); });
}

HRESULT FromKeyCollection(IPortableDeviceKeyCollection* keys, KeyList& list) {
  if (!keys) return E_POINTER;
  return GuardAllocation([&] {
    DWORD count = 0;
    if (HRESULT hr = keys->GetCount(&count); FAILED(hr)) return hr;
    // Sized in advance, so GetAt writes straight into the elements. A failure part way throws the
    // local list away and leaves the caller's alone.
    KeyList result(count);
    for (DWORD i = 0; i < count; ++i)
      if (HRESULT hr = keys->GetAt(i, &result[i]); FAILED(hr)) return hr;
    list = std::move(result);
    return S_OK;
  });
}

HRESULT FromPropVariantCollection(IPortableDevicePropVariantCollection* collection, ValueList& values) {
  return GuardAllocation([&] { return FromPropVariantCollectionAt(collection, values, 0); });
}

HRESULT FromValuesCollection(IPortableDeviceValuesCollection* collection, PropertySetList& sets) {
  return GuardAllocation([&] { return FromValuesCollectionAt(collection, sets, 0); });
}

HRESULT FromStringCollection(IPortableDevicePropVariantCollection* collection, std::vector<std::u16string>& strings) {
  if (!collection) return E_POINTER;
  return GuardAllocation([&] {
    DWORD count = 0;
    if (HRESULT hr = collection->GetCount(&count); FAILED(hr)) return hr;
    std::vector<std::u16string> result;
    result.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      platform::PropVariantHolder pv;
      if (HRESULT hr = collection->GetAt(i, pv.put()); FAILED(hr)) return hr;
      // Stricter than FromPropVariantAt: VT_LPSTR and a null text are refused too. One such
      // element rejects the whole collection, and strings stays unchanged.
      if (pv->vt != VT_LPWSTR || !pv->pwszVal) return E_INVALIDARG;
      result.emplace_back(pv->pwszVal);
    }
    strings = std::move(result);
    return S_OK;
  });
}

}  // namespace wpd::service
