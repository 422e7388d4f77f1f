// PROPVARIANT, the value type of every property the service hands out.
#pragma once

#include "platform/Unknown.h"

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,  // only as the type of a collection whose items differ
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_FILETIME = 64,
  VT_BLOB = 65,
  VT_CLSID = 72,
  VT_VECTOR = 0x1000,
};

struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};
// A counted array of bytes (VT_VECTOR | VT_UI1).
struct CAUB {
  ULONG cElems;
  UCHAR* pElems;
};

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    FILETIME filetime;
    CLSID* puuid;
    BLOB blob;
    LPSTR pszVal;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    CAUB caub;
  };
};
using REFPROPVARIANT = const PROPVARIANT&;

inline void PropVariantInit(PROPVARIANT* pv) { std::memset(pv, 0, sizeof(PROPVARIANT)); }

// Frees what the variant owns (task-memory strings, GUIDs and arrays; a reference for
// VT_UNKNOWN) and leaves it VT_EMPTY. DISP_E_BADVARTYPE for a type it does not know.
HRESULT PropVariantClear(PROPVARIANT* pvar);

// Deep copy: strings, GUIDs and arrays are duplicated in task memory; VT_UNKNOWN is AddRef'd.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

namespace platform {

// A variant that clears itself: the RAII holder for every PROPVARIANT a caller receives.
class PropVariantHolder {
 public:
  PropVariantHolder() { PropVariantInit(&value_); }
  ~PropVariantHolder() { PropVariantClear(&value_); }
  PropVariantHolder(const PropVariantHolder&) = delete;
  PropVariantHolder& operator=(const PropVariantHolder&) = delete;

  PROPVARIANT* operator&() { return &value_; }
  PROPVARIANT* get() { return &value_; }
  const PROPVARIANT& operator*() const { return value_; }
  const PROPVARIANT* operator->() const { return &value_; }
  // Clears the held value and returns its address for an out-parameter.
  PROPVARIANT* put() {
    PropVariantClear(&value_);
    return &value_;
  }

 private:
  PROPVARIANT value_;
};

// Builders for variants that own task-memory copies (clear them with PropVariantClear).
HRESULT InitPropVariantFromString(const WCHAR* text, PROPVARIANT* pv);
HRESULT InitPropVariantFromGuid(const GUID& guid, PROPVARIANT* pv);

// Types that hold one number in the variant: the integers, the reals, VT_BOOL and VT_ERROR.
bool IsNumericType(VARTYPE vt);

// out receives in as type vt: a copy for the same type; a number in another numeric type when
// it fits there (a fraction fits only the reals and VT_BOOL); a number or a GUID as text; text
// that is a GUID as VT_CLSID. DISP_E_TYPEMISMATCH for anything else.
HRESULT ChangeVariantType(const PROPVARIANT& in, VARTYPE vt, PROPVARIANT& out);

}  // namespace platform
