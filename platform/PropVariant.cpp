/*
 * Clears, copies and builds PROPVARIANT values, where vt decides which union member counts and
 * what it owns. Clearing and copying sort types alike: plain values own nothing, pointer types own
 * one task-memory block, and VT_UNKNOWN owns one reference. The two must stay in step, since what
 * a copy duplicates a clear has to free. The builders set vt only once their block exists, so a
 * failed build leaves an empty variant.
 */
#include "platform/PropVariant.h"

#include <string_view>

#include "platform/ComRuntime.h"

namespace {

// Types whose value lives entirely inside the variant.
bool IsPlainValue(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_DATE:
    case VT_FILETIME:
      return true;
    default:
      return platform::IsNumericType(vt);
  }
}

// A task-memory copy of size bytes (one byte for an empty block, so every copy is freeable).
void* CopyBlock(const void* data, std::size_t size) {
  void* copy = CoTaskMemAlloc(size);
  if (copy && size > 0) std::memcpy(copy, data, size);
  return copy;
}

}  // namespace

HRESULT PropVariantClear(PROPVARIANT* pvar) {
  if (!pvar) return S_OK;
  const VARTYPE vt = pvar->vt;
  if (IsPlainValue(vt)) {
    // nothing owned
  } else if (vt == VT_LPWSTR) {
    CoTaskMemFree(pvar->pwszVal);
  } else if (vt == VT_LPSTR) {
    CoTaskMemFree(pvar->pszVal);
  } else if (vt == VT_CLSID) {
    CoTaskMemFree(pvar->puuid);
  } else if (vt == VT_BLOB) {
    CoTaskMemFree(pvar->blob.pBlobData);
  } else if (vt == (VT_VECTOR | VT_UI1)) {
    CoTaskMemFree(pvar->caub.pElems);
  } else if (vt == VT_UNKNOWN) {
    // A VT_UNKNOWN variant may hold a null pointer, which has no reference to give back.
    if (pvar->punkVal) pvar->punkVal->Release();
  } else {
    return DISP_E_BADVARTYPE;  // left as it was: we do not know what it owns
  }
  // Back to VT_EMPTY, so a second clear frees nothing.
  PropVariantInit(pvar);
  return S_OK;
}

// The old value of pvarDest is overwritten, not freed, so a caller must clear it first if it owns
// anything.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
  if (!pvarDest || !pvarSrc) return E_INVALIDARG;
  PROPVARIANT copy = *pvarSrc;  // also right when source and destination are the same
  const VARTYPE vt = copy.vt;
  bool outOfMemory = false;
  if (IsPlainValue(vt)) {
    // a bitwise copy is the copy
  } else if (vt == VT_LPWSTR) {
    // A null pointer is copied as null and is not taken for a failed allocation.
    if (copy.pwszVal) {
      copy.pwszVal = platform::TaskMemCopy(std::u16string_view(copy.pwszVal));
      outOfMemory = !copy.pwszVal;
    }
  } else if (vt == VT_LPSTR) {
    if (copy.pszVal) {
      copy.pszVal = static_cast<LPSTR>(CopyBlock(copy.pszVal, std::strlen(copy.pszVal) + 1));
      outOfMemory = !copy.pszVal;
    }
  } else if (vt == VT_CLSID) {
    if (copy.puuid) {
      copy.puuid = static_cast<CLSID*>(CopyBlock(copy.puuid, sizeof(CLSID)));
      outOfMemory = !copy.puuid;
    }
  } else if (vt == VT_BLOB) {
    if (copy.blob.pBlobData) {
      copy.blob.pBlobData = static_cast<BYTE*>(CopyBlock(copy.blob.pBlobData, copy.blob.cbSize));
      outOfMemory = !copy.blob.pBlobData;
    }
  } else if (vt == (VT_VECTOR | VT_UI1)) {
    if (copy.caub.pElems) {
      copy.caub.pElems = static_cast<UCHAR*>(CopyBlock(copy.caub.pElems, copy.caub.cElems));
      outOfMemory = !copy.caub.pElems;
    }
  } else if (vt == VT_UNKNOWN) {
    if (copy.punkVal) copy.punkVal->AddRef();
  } else {
    PropVariantInit(pvarDest);
    return DISP_E_BADVARTYPE;
  }
  // Each type makes at most one allocation, so when it fails there is no other block to free.
  if (outOfMemory) {
    PropVariantInit(pvarDest);
    return E_OUTOFMEMORY;
  }
  *pvarDest = copy;
  return S_OK;
}

namespace platform {

HRESULT InitPropVariantFromString(const WCHAR* text, PROPVARIANT* pv) {
  if (!pv) return E_INVALIDARG;
  PropVariantInit(pv);
  if (!text) return E_INVALIDARG;
  LPWSTR copy = TaskMemCopy(std::u16string_view(text));
  if (!copy) return E_OUTOFMEMORY;
  pv->vt = VT_LPWSTR;
  pv->pwszVal = copy;
  return S_OK;
}

HRESULT InitPropVariantFromGuid(const GUID& guid, PROPVARIANT* pv) {
  if (!pv) return E_INVALIDARG;
  PropVariantInit(pv);
  auto* copy = static_cast<CLSID*>(CopyBlock(&guid, sizeof guid));
  if (!copy) return E_OUTOFMEMORY;
  pv->vt = VT_CLSID;
  pv->puuid = copy;
  return S_OK;
}

// Also decides ownership: IsPlainValue counts these types as owning nothing, so a type that holds
// a pointer must not be added here. VT_DATE and VT_FILETIME are plain values too, but not numbers.
bool IsNumericType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
