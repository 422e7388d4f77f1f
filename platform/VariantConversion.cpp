// Changing the type of a variant: between numeric types when the value fits, numbers and GUIDs
// to text, text to a GUID.
#include <cstdint>
#include <string>

#include "platform/PropVariant.h"
#include "platform/SystemServices.h"

namespace platform {
namespace {

// A numeric variant as a wide integer or a double, whichever keeps it exact.
struct Number {
  // Tells which member holds the value: real when true, bits when false.
  bool isFloat = false;
  // Set only for integers below zero; a negative real leaves it false, so test isFloat first.
  bool isNegative = false;
  ULONGLONG bits = 0;  // the value, two's complement when negative
  double real = 0;
};

// A type without a case here reads as the integer 0, which looks like a real zero, so the caller
// checks IsNumericType first.
Number ReadNumber(const PROPVARIANT& v) {
  Number n;
  // A VT_I1 of -1 gives bits 0xFFFFFFFFFFFFFFFF, the same as the largest VT_UI8; isNegative is
  // what tells the two apart.
  auto fromSigned = [&](LONGLONG x) {
    n.bits = static_cast<ULONGLONG>(x);
    n.isNegative = x < 0;
  };
  switch (v.vt) {
    case VT_I1:
      fromSigned(v.cVal);
      break;
    case VT_UI1:
      n.bits = v.bVal;
      break;
    case VT_I2:
      fromSigned(v.iVal);
      break;
    case VT_UI2:
      n.bits = v.uiVal;
      break;
    case VT_I4:
    case VT_INT:
      fromSigned(v.lVal);
      break;
    case VT_ERROR:
      fromSigned(v.scode);
      break;
    case VT_UI4:
    case VT_UINT:
      n.bits = v.ulVal;
      break;
    case VT_I8:
      fromSigned(v.hVal.QuadPart);
      break;
    case VT_UI8:
      n.bits = v.uhVal.QuadPart;
      break;
    case VT_BOOL:
      // Any nonzero boolVal counts as 1, so VARIANT_TRUE, which is -1, turns into 1 as a number or
      // as text.
      n.bits = v.boolVal ? 1 : 0;
      break;
    case VT_R4:
      n.isFloat = true;
      n.real = v.fltVal;
      break;
    case VT_R8:
      n.isFloat = true;
      n.real = v.dblVal;
      break;
    default:
      break;
  }
  return n;
}

// Converts a number into vt when the value fits; false otherwise.
bool WriteNumber(const Number& n, VARTYPE vt, PROPVARIANT& out) {
  PropVariantInit(&out);
  out.vt = vt;
  if (vt == VT_R4 || vt == VT_R8) {
    // Real targets are not refused but may round: 16777217 becomes 16777216 as VT_R4. A negative
    // integer goes back through LONGLONG first, or -1 would come out as about 1.8e19.
    double d = n.isFloat
                   ? n.real
                   : (n.isNegative ? static_cast<double>(static_cast<LONGLONG>(n.bits)) : static_cast<double>(n.bits));
    if (vt == VT_R4)
      out.fltVal = static_cast<FLOAT>(d);
    else
      out.dblVal = d;
    return true;
  }
  if (vt == VT_BOOL) {
    out.boolVal = (n.isFloat ? n.real != 0 : n.bits != 0) ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
  }
  // This holds for whole values too: 2.0 is refused as VT_I4. Below this line the number is an
  // integer.
  if (n.isFloat) return false;  // no silent truncation of fractions
  const LONGLONG s = static_cast<LONGLONG>(n.bits);
  // A non-negative value is compared unsigned, because a VT_UI8 above INT64_MAX shows up in s as a
  // negative number. For VT_I1, 200 fails against 127 and -129 fails against -128.
  auto fitsSigned = [&](LONGLONG lo, LONGLONG hi) {
    return n.isNegative ? s >= lo : n.bits <= static_cast<ULONGLONG>(hi);
  };
  auto fitsUnsigned = [&](ULONGLONG hi) { return !n.isNegative && n.bits <= hi; };
  switch (vt) {
    case VT_I1:
      if (!fitsSigned(-128, 127)) return false;
      out.cVal = static_cast<CHAR>(s);
      return true;
    case VT_UI1:
      if (!fitsUnsigned(0xFF)) return false;
      out.bVal = static_cast<UCHAR>(n.bits);
      return true;
    case VT_I2:
      if (!fitsSigned(-32768, 32767)) return false;
      out.iVal = static_cast<SHORT>(s);
      return true;
    case VT_UI2:
      if (!fitsUnsigned(0xFFFF)) return false;
      out.uiVal = static_cast<USHORT>(n.bits);
      return true;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      if (!fitsSigned(INT32_MIN, INT32_MAX)) return false;
      out.lVal = static_cast<LONG>(s);
      return true;
    case VT_UI4:
    case VT_UINT:
      if (!fitsUnsigned(0xFFFFFFFFu)) return false;
      out.ulVal = static_cast<ULONG>(n.bits);
      return true;
    case VT_I8:
      // The lower bound holds for every value here; the test turns away unsigned values above
      // INT64_MAX.
      if (!fitsSigned(INT64_MIN, INT64_MAX)) return false;
      out.hVal.QuadPart = s;
      return true;
    case VT_UI8:
      if (!fitsUnsigned(UINT64_MAX)) return false;
      out.uhVal.QuadPart = n.bits;
      return true;
    default:
      return false;
  }
}

}  // namespace

// in and out must be different variants, because out is initialised before in is read.
HRESULT ChangeVariantType(const PROPVARIANT& in, VARTYPE vt, PROPVARIANT& out) {
  PropVariantInit(&out);
  if (in.vt == vt) return PropVariantCopy(&out, &in);
  if (IsNumericType(in.vt) && IsNumericType(vt))
    return WriteNumber(ReadNumber(in), vt, out) ? S_OK : DISP_E_TYPEMISMATCH;
  if (vt == VT_LPWSTR) {
    std::u16string text;
    if (in.vt == VT_CLSID && in.puuid) {
      text = FromUtf8(GuidToString(*in.puuid));
    } else if (IsNumericType(in.vt)) {
      Number n = ReadNumber(in);
      // std::to_string writes a real with six decimals, so 0.5 gives "0.500000". A negative
      // integer is cast back to signed, or -5 would print as 18446744073709551611.
      std::string t = n.isFloat
                          ? std::to_string(n.real)
                          : (n.isNegative ? std::to_string(static_cast<LONGLONG>(n.bits)) : std::to_string(n.bits));
      text = FromUtf8(t);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return InitPropVariantFromString(text.c_str(), &out);
  }
  // A null string skips this branch and ends as a type mismatch.
  if (vt == VT_CLSID && in.vt == VT_LPWSTR && in.pwszVal) {
    GUID guid{};
    // Braces may be present or absent, but surrounding spaces change the length and make the parse
    // fail.
    if (!ParseGuid(ToUtf8(in.pwszVal), guid)) return DISP_E_TYPEMISMATCH;
    return InitPropVariantFromGuid(guid, &out);
  }
  return DISP_E_TYPEMISMATCH;
}

}  // namespace platform
