// Basic Windows types, result codes and identifiers, as the programs see them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;  // OLE date: days since 30 December 1899, local time
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using HANDLE = void*;

// WPD strings are UTF-16, as on Windows.
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// All 16 bits are set, so this is not equal to TRUE. Compare a VARIANT_BOOL with VARIANT_FALSE, or
// test it for nonzero, rather than comparing it with TRUE.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Only the 64-bit view exists here; there are no separate low and high parts to assign.
struct LARGE_INTEGER {
  LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
  ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1 January 1601 (UTC unless said otherwise).
struct FILETIME {
  // The two halves form one 64-bit count, (high << 32) | low. Join them before doing arithmetic,
  // or the carry between them is lost.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  // Counts from 1 for January, unlike tm_mon in the C library.
  WORD wMonth;
  // Counts from 0 for Sunday.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// ---------------------------------------------------------------------------
// Result codes

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// Only the sign bit decides, so S_FALSE and other positive codes are not failures.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Lets the constants below be written as unsigned hex. With the top bit set the result is
// negative, which is what FAILED tests: 0x80004005 becomes -2147467259.
constexpr HRESULT MakeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr std::uint32_t FACILITY_WIN32 = 7;
// Zero stays S_OK, and a value that already has the top bit set passes through unchanged, so
// applying this twice does no harm. Other codes keep their low 16 bits and get the facility and
// the failure bit: 5 becomes 0x80070005, which is E_ACCESSDENIED, and ERROR_BUSY (170) becomes
// 0x800700AA.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : MakeHResult((code & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
// Gives the Win32 code back only if the facility is FACILITY_WIN32. E_ACCESSDENIED and
// STG_E_ACCESSDENIED both give 5 here, so check HRESULT_FACILITY as well.
constexpr std::uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<std::uint32_t>(hr) & 0xFFFFu; }
// The mask drops the failure bit along with the other top bits: 0x80070005 shifts to 0x8007 and
// leaves 7.
constexpr std::uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<std::uint32_t>(hr) >> 16) & 0x1FFFu; }

// Win32 error codes the system uses.
constexpr DWORD ERROR_SUCCESS = 0;
// These are plain positive numbers, not HRESULTs: SUCCEEDED would accept each of them as a
// success. Pass them through HRESULT_FROM_WIN32 before returning them as a result.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
// This one maps to E_OUTOFMEMORY (14 is 0x0E). ERROR_NOT_ENOUGH_MEMORY maps to 0x80070008 instead,
// so a check for E_OUTOFMEMORY alone does not match it.
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_SEEK_ON_DEVICE = 132;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_RESOURCE_NOT_PRESENT = 4316;
constexpr DWORD ERROR_INVALID_OPERATION = 4317;

constexpr HRESULT S_OK = 0;
// A success with something to tell, such as a repeated CoInitializeEx on one thread. A comparison
// with S_OK treats it as different; SUCCEEDED does not.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
// This and the next three have the values HRESULT_FROM_WIN32 gives for the codes 5, 6, 14 and 87,
// so one comparison matches both a direct return and a converted Win32 error.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
// CoInitializeEx gives this when the thread already uses the other threading model. Such a call is
// not counted and needs no CoUninitialize.
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);
// The answer of ChangeVariantType both for a pair of types it does not convert and for a value
// that does not fit the target.
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
// The STG_E codes carry facility 3, so they never equal a converted Win32 error even where the low
// word agrees: STG_E_MEDIUMFULL ends in 0x70, which is 112, as does ERROR_DISK_FULL once
// converted.
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002u);
constexpr HRESULT STG_E_PATHNOTFOUND = MakeHResult(0x80030003u);
constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHResult(0x80030008u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009u);
constexpr HRESULT STG_E_WRITEFAULT = MakeHResult(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001Eu);
constexpr HRESULT STG_E_SHAREVIOLATION = MakeHResult(0x80030020u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHResult(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHResult(0x80030057u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070u);
constexpr HRESULT STG_E_INVALIDNAME = MakeHResult(0x800300FCu);
constexpr HRESULT STG_E_UNKNOWN = MakeHResult(0x800300FDu);
constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = MakeHResult(0x800300FEu);
constexpr HRESULT STG_E_INVALIDFLAG = MakeHResult(0x800300FFu);
constexpr HRESULT STG_E_REVERTED = MakeHResult(0x80030102u);
constexpr HRESULT STG_E_CANTSAVE = MakeHResult(0x80030103u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);

// Access rights and security values used in client information.
constexpr DWORD GENERIC_READ = 0x80000000u;
// The access rights and the share flags are single bits within their own sets and are combined
// with |.
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr LONG SECURITY_IMPERSONATION = 0x20000;

// ---------------------------------------------------------------------------
// GUIDs and property keys

struct GUID {
  // The members take 4 + 2 + 2 + 8 bytes with no padding between them, and std::hash<GUID> below
  // relies on this when it reads the raw bytes.
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  // Kept byte by byte in the order of the text, while the three members above are numbers in the
  // byte order of the machine.
  std::uint8_t Data4[8];

  // Compares member by member rather than with memcmp, which could not run in a constant
  // expression.
  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  // The first member that differs decides, which is the order of the hex digits read from left to
  // right.
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    // Equal values are not less than each other, as ordered containers require.
    return false;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A pid has meaning only together with its fmtid; the same number may occur under many of them.
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;

  // The pid goes first because it is the cheaper test, and keys that share a fmtid differ only
  // there.
  friend constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.pid == b.pid && a.fmtid == b.fmtid;
  }
  // Sorts by fmtid first, so the keys of one fmtid stand next to each other in an ordered
  // container.
  friend constexpr bool operator<(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    if (!(a.fmtid == b.fmtid)) return a.fmtid < b.fmtid;
    return a.pid < b.pid;
  }
};
using REFPROPERTYKEY = const PROPERTYKEY&;

namespace platform {

// Parses registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional at run time,
// required in constant tables). Letters may be of either case.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside the range 0 to 15, so the d < 0 test in ParseGuid catches misplaced dashes and
  // non-ASCII bytes alike.
  return -1;
}

// Takes exactly 38 characters with both braces or 36 without; a single brace makes 37 and fails.
// out is written only on success, so the caller's value survives a failed parse.
constexpr bool ParseGuid(std::string_view text, GUID& out) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    // With the braces gone, both forms share the fixed positions used below.
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  // The length test above must come first, since it keeps these indexes inside the text.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  // Reads len digits from pos and stops at the first character that is not one. "2E" gives 2 * 16
  // + 14 = 46. The longest group has eight digits, so value cannot overflow and the casts below
  // lose nothing.
  auto hex = [&](std::size_t pos, std::size_t len, std::uint64_t& value) {
    value = 0;
    for (std::size_t i = 0; i < len; ++i) {
      int d = HexDigit(text[pos + i]);
      if (d < 0) return false;
      value = value * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
  };
  std::uint64_t v = 0;
  GUID g{};
  if (!hex(0, 8, v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!hex(9, 4, v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!hex(14, 4, v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Starts of the digit pairs for Data4. The first two pairs form the fourth group; the step from
  // 21 to 24 passes over the dash at 23.
  const std::size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hex(bytePos[i], 2, v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  out = g;
  return true;
}

// A GUID from a literal in a constant table; a malformed literal stops the build.
consteval GUID GuidLiteral(const char* text) {
  GUID g{};
  // Reaching a throw is not allowed in a constant expression, so the compiler rejects the call and
  // nothing is thrown at run time.
  if (!ParseGuid(std::string_view(text), g)) throw "malformed GUID literal";
  return g;
}

// Registry text, upper case, with braces: "{0AF10CEC-2ECD-4B92-9581-34F6AE0637F3}".
std::string GuidToString(const GUID& guid);
// The same text appended to out.
void AppendGuidText(std::string& out, const GUID& guid);

}  // namespace platform

template <>
struct std::hash<GUID> {
  std::size_t operator()(const GUID& g) const noexcept {
    std::uint64_t a, b;
    // Copies the two 8-byte halves. memcpy is used because a GUID need not be aligned for a 64-bit
    // read.
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    // Multiplying one half first keeps the halves from cancelling when they are equal, as a plain
    // XOR would. The multiplier is odd, so the wrapping product still differs for each a. The
    // result depends on the machine's byte order and should not be stored.
    return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};
template <>
struct std::hash<PROPERTYKEY> {
  std::size_t operator()(const PROPERTYKEY& k) const noexcept {
    // The odd multiplier spreads small pids over many bits, and two keys with the same fmtid but
    // different pids get different hashes. A pid of 0 leaves the hash of the fmtid as it is.
    return std::hash<GUID>{}(k.fmtid) ^ (static_cast<std::size_t>(k.pid) * 0x9E3779B1u);
  }
};
