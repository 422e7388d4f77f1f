/*
 * Turns JSON nodes from a manifest into typed driver values, with the shape of the node chosen
 * first and the wanted VARTYPE second. Objects and arrays are walked recursively: a property name
 * gives a key, the key gives a type, and the type picks the conversion of the member. A JSON
 * pointer grows along with the recursion, so a ManifestError can name the exact spot that did not
 * fit. The plain text parsers for results, dates and base64 report bad input as nullopt, and their
 * JSON callers turn that into a ManifestError. Nothing here keeps mutable state between calls.
 */
#include "drivers/virtual/ManifestValues.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>

#include "drivers/FileKinds.h"
#include "platform/SystemServices.h"

namespace drivers::virt {

using nlohmann::json;
using wpd::driver::Bytes;
using wpd::driver::Date;
using wpd::driver::ErrorCode;
using wpd::driver::PropertySet;
using wpd::driver::PropertySetList;
using wpd::driver::Value;
using wpd::driver::ValueList;

// Escapes one character at a time, so the '~' of an escape just written is not escaped again.
// Member "a/b~c" under "/x" gives "/x/a~1b~0c"; without this a slash in a name would read as
// another level.
std::string ChildPointer(const std::string& pointer, std::string_view member) {
  std::string out = pointer + "/";
  for (char c : member) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Digits need no escaping, so the index is appended as it is.
std::string ChildPointer(const std::string& pointer, std::size_t index) {
  return pointer + "/" + std::to_string(index);
}

namespace {

// The name views a string literal made by the macros below, so it stays valid for the whole run.
struct NamedResult {
  std::string_view name;
  HRESULT value;
};

// Stringizing takes the argument before macro expansion, so the table text is the constant's
// spelling and not its number.
#define RESULT(name) \
  { #name, name }
// Stores the Win32 code wrapped as an HRESULT under its plain Win32 name: ERROR_FILE_NOT_FOUND,
// which is 2, is stored as 0x80070002.
#define WIN32_RESULT(name) \
  { #name, HRESULT_FROM_WIN32(name) }
constexpr NamedResult kResults[] = {
    RESULT(S_OK),
    RESULT(S_FALSE),
    RESULT(E_NOTIMPL),
    RESULT(E_NOINTERFACE),
    RESULT(E_POINTER),
    RESULT(E_ABORT),
    RESULT(E_FAIL),
    RESULT(E_UNEXPECTED),
    RESULT(E_ACCESSDENIED),
    RESULT(E_HANDLE),
    RESULT(E_OUTOFMEMORY),
    RESULT(E_INVALIDARG),
    RESULT(RPC_E_CHANGED_MODE),
    RESULT(DISP_E_TYPEMISMATCH),
    RESULT(DISP_E_BADVARTYPE),
    RESULT(STG_E_INVALIDFUNCTION),
    RESULT(STG_E_FILENOTFOUND),
    RESULT(STG_E_PATHNOTFOUND),
    RESULT(STG_E_ACCESSDENIED),
    RESULT(STG_E_INSUFFICIENTMEMORY),
    RESULT(STG_E_INVALIDPOINTER),
    RESULT(STG_E_WRITEFAULT),
    RESULT(STG_E_READFAULT),
    RESULT(STG_E_SHAREVIOLATION),
    RESULT(STG_E_FILEALREADYEXISTS),
    RESULT(STG_E_INVALIDPARAMETER),
    RESULT(STG_E_MEDIUMFULL),
    RESULT(STG_E_INVALIDNAME),
    RESULT(STG_E_UNKNOWN),
    RESULT(STG_E_UNIMPLEMENTEDFUNCTION),
    RESULT(STG_E_INVALIDFLAG),
    RESULT(STG_E_REVERTED),
    RESULT(STG_E_CANTSAVE),
    RESULT(CLASS_E_NOAGGREGATION),
    RESULT(REGDB_E_CLASSNOTREG),
    RESULT(CO_E_NOTINITIALIZED),
    WIN32_RESULT(ERROR_SUCCESS),
    WIN32_RESULT(ERROR_INVALID_FUNCTION),
    WIN32_RESULT(ERROR_FILE_NOT_FOUND),
    WIN32_RESULT(ERROR_PATH_NOT_FOUND),
    WIN32_RESULT(ERROR_TOO_MANY_OPEN_FILES),
    WIN32_RESULT(ERROR_ACCESS_DENIED),
    WIN32_RESULT(ERROR_INVALID_HANDLE),
    WIN32_RESULT(ERROR_NOT_ENOUGH_MEMORY),
    WIN32_RESULT(ERROR_INVALID_DATA),
    WIN32_RESULT(ERROR_OUTOFMEMORY),
    WIN32_RESULT(ERROR_NOT_SAME_DEVICE),
    WIN32_RESULT(ERROR_WRITE_PROTECT),
    WIN32_RESULT(ERROR_NOT_READY),
    WIN32_RESULT(ERROR_WRITE_FAULT),
    WIN32_RESULT(ERROR_READ_FAULT),
    WIN32_RESULT(ERROR_GEN_FAILURE),
    WIN32_RESULT(ERROR_SHARING_VIOLATION),
    WIN32_RESULT(ERROR_LOCK_VIOLATION),
    WIN32_RESULT(ERROR_HANDLE_EOF),
    WIN32_RESULT(ERROR_NOT_SUPPORTED),
    WIN32_RESULT(ERROR_DEV_NOT_EXIST),
    WIN32_RESULT(ERROR_FILE_EXISTS),
    WIN32_RESULT(ERROR_INVALID_PARAMETER),
    WIN32_RESULT(ERROR_BROKEN_PIPE),
    WIN32_RESULT(ERROR_DISK_FULL),
    WIN32_RESULT(ERROR_SEM_TIMEOUT),
    WIN32_RESULT(ERROR_INSUFFICIENT_BUFFER),
    WIN32_RESULT(ERROR_INVALID_NAME),
    WIN32_RESULT(ERROR_SEEK_ON_DEVICE),
    WIN32_RESULT(ERROR_DIR_NOT_EMPTY),
    WIN32_RESULT(ERROR_BUSY),
    WIN32_RESULT(ERROR_ALREADY_EXISTS),
    WIN32_RESULT(ERROR_FILENAME_EXCED_RANGE),
    WIN32_RESULT(ERROR_FILE_TOO_LARGE),
    WIN32_RESULT(ERROR_NO_DATA),
    WIN32_RESULT(ERROR_NO_MORE_ITEMS),
    WIN32_RESULT(ERROR_DIRECTORY),
    WIN32_RESULT(ERROR_OPERATION_ABORTED),
    WIN32_RESULT(ERROR_NO_UNICODE_TRANSLATION),
    WIN32_RESULT(ERROR_IO_DEVICE),
    WIN32_RESULT(ERROR_DEVICE_NOT_CONNECTED),
    WIN32_RESULT(ERROR_NOT_FOUND),
    WIN32_RESULT(ERROR_CANCELLED),
    WIN32_RESULT(ERROR_TIMEOUT),
    WIN32_RESULT(ERROR_DEVICE_REMOVED),
    WIN32_RESULT(ERROR_CANT_RESOLVE_FILENAME),
    WIN32_RESULT(ERROR_NOT_CONNECTED),
    WIN32_RESULT(ERROR_RESOURCE_NOT_PRESENT),
    WIN32_RESULT(ERROR_INVALID_OPERATION),
};
#undef RESULT
#undef WIN32_RESULT

// Words the "found ..." half of a type error. Integers and floats are told apart because 1.0 is
// stored as a float and is refused where an integer is wanted.
std::string_view JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a number with a fraction";
    default:
      return "an unreadable value";
  }
}

// Being noreturn lets callers end a switch branch with this call and no return value after it.
[[noreturn]] void WrongType(const json& j, std::string_view expected, const std::string& pointer) {
  throw ManifestError(pointer, "expected " + std::string(expected) + ", found " + std::string(JsonTypeName(j)));
}

// Converts with a range check against T instead of a silent cast. For ULONG, 4294967296 is too
// large and -1 is out of range.
template <class T>
T IntegerFromJson(const json& j, const std::string& pointer) {
  const bool isInteger = j.is_number_integer();  // true for unsigned as well
  if (!isInteger) WrongType(j, std::is_signed_v<T> ? "an integer" : "an unsigned integer", pointer);
  // Unsigned nodes are compared as 64-bit unsigned, since a value above the int64 maximum would
  // turn negative if read as signed.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      throw ManifestError(pointer, "the number " + std::to_string(v) + " is too large here");
    return static_cast<T>(v);
  }
  auto v = j.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
    throw ManifestError(pointer, "the number " + std::to_string(v) + " is out of range here");
  // The sign test must come first: a negative number cast to unsigned would look huge and be
  // refused even for a signed T.
  if (v >= 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    throw ManifestError(pointer, "the number " + std::to_string(v) + " is too large here");
  return static_cast<T>(v);
}

// Returns a reference into the node itself, so the result must not outlive j. The text in what
// completes the "expected ..." message.
const std::string& StringFromJson(const json& j, std::string_view what, const std::string& pointer) {
  if (!j.is_string()) WrongType(j, what, pointer);
  return j.get_ref<const std::string&>();
}

// Matches the exact spelling, including case and the bar without spaces in the vector name.
// VT_UNKNOWN is not in the table, so a manifest cannot force it by name.
std::optional<VARTYPE> VarTypeFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, VARTYPE> kTypes[] = {
      {"VT_EMPTY", VT_EMPTY},
      {"VT_LPWSTR", VT_LPWSTR},
      {"VT_UI4", VT_UI4},
      {"VT_I4", VT_I4},
      {"VT_UI8", VT_UI8},
      {"VT_I8", VT_I8},
      {"VT_BOOL", VT_BOOL},
      {"VT_DATE", VT_DATE},
      {"VT_CLSID", VT_CLSID},
      {"VT_R4", VT_R4},
      {"VT_R8", VT_R8},
      {"VT_ERROR", VT_ERROR},
      {"VT_UI1", VT_UI1},
      {"VT_UI2", VT_UI2},
      {"VT_I2", VT_I2},
      {"VT_I1", VT_I1},
      {"VT_UINT", VT_UINT},
      {"VT_INT", VT_INT},
      {"VT_VECTOR|VT_UI1", VT_VECTOR | VT_UI1},
  };
  for (const auto& [n, t] : kTypes)
    if (n == name) return t;
  return std::nullopt;
}

// A value whose key has no published type: the JSON form decides.
Value InferredValue(const json& j, const std::string& pointer) {
  // Objects and arrays were already handled by ValueFromJson; null has no value form and ends in
  // the default branch as an error.
  switch (j.type()) {
    case json::value_t::boolean:
      return Value(j.get<bool>());
    case json::value_t::number_unsigned: {
      auto v = j.get<std::uint64_t>();
      // Picks the smallest of two widths: 5 becomes a ULONG, 5000000000 a ULONGLONG.
      if (v <= std::numeric_limits<ULONG>::max()) return Value(static_cast<ULONG>(v));
      return Value(static_cast<ULONGLONG>(v));
    }
    case json::value_t::number_integer: {
      auto v = j.get<std::int64_t>();
      // The JSON parser stores numbers without a minus sign as unsigned, so parsed text gets here
      // only with one and the lower limit decides: -5 becomes a LONG, -3000000000 a LONGLONG.
      if (v >= std::numeric_limits<LONG>::min()) return Value(static_cast<LONG>(v));
      return Value(static_cast<LONGLONG>(v));
    }
    case json::value_t::number_float:
      return Value(j.get<double>());
    case json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      GUID guid{};
      // A leading brace is just a hint. Text such as "{draft}" that does not parse as a GUID stays
      // an ordinary string.
      if (!text.empty() && text.front() == '{' && platform::ParseGuid(text, guid)) return Value(guid);
      return Value(platform::FromUtf8(text));
    }
    default:
      WrongType(j, "a value", pointer);
  }
}

}  // namespace

std::optional<HRESULT> ResultFromText(std::string_view text) {
  // Text with a hex prefix is settled here and never looked up as a name. The prefix is skipped
  // because from_chars does not accept it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint32_t bits = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
    // Requires that all characters were consumed and the number fits 32 bits, so "0x80004005z" and
    // "0x180004005" both give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return MakeHResult(bits);
  }
  for (const auto& r : kResults)
    if (r.name == text) return r.value;
  // Names outside the local table may still be known constants, but one of another kind must not
  // pass as a result code.
  if (const wpd::ConstantInfo* c = wpd::FindConstant(text); c && c->kind == wpd::ConstantKind::HResult)
    return MakeHResult(c->number);
  return std::nullopt;
}

// Accepts a date alone, or one followed by 'T' or a space and HH:MM, then optional seconds and an
// optional fraction. A trailing "Z" or zone offset gives nullopt, as the time is taken as local.
std::optional<DATE> OleDateFromIso(std::string_view text) {
  // Reads exactly len digits at pos and checks the length itself, so callers may pass a position
  // past the end.
  auto number = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double fraction = 0;
  // The length test stands before the direct reads of text[4] and text[7], which would otherwise
  // run past a short text.
  if (!number(0, 4, year) || text.size() < 10 || text[4] != '-' || !number(5, 2, month) || text[7] != '-' ||
      !number(8, 2, day))
    return std::nullopt;
  std::size_t pos = 10;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    if (!number(pos + 1, 2, hour) || pos + 3 >= text.size() || text[pos + 3] != ':' || !number(pos + 4, 2, minute))
      return std::nullopt;
    // Moves past the separator, hour, colon and minute, from 10 to 16, where a seconds part would
    // start.
    pos += 6;
    if (pos < text.size()) {
      if (text[pos] != ':' || !number(pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < text.size()) {
        if (text[pos] != '.' || pos + 1 == text.size()) return std::nullopt;
        double scale = 0.1;
        for (++pos; pos < text.size(); ++pos, scale /= 10) {
          if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
          // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
          fraction += (text[pos] - '0') * scale;
        }
      }
    }
  }
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested before it indexes the table. February is listed with 29 days, so the
  // leap test must refuse 2023-02-29 separately. The year 1900 itself passes.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return platform::OleDateOfLocalTime(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute,
                                      second + fraction);
}

PROPERTYKEY PropertyKeyFromJsonName(std::string_view name, const std::string& pointer) {
  if (auto key = wpd::PropertyKeyFromName(name)) return *key;
  throw ManifestError(pointer, "unknown property name \"" + std::string(name) + "\"");
}

GUID GuidFromJson(const json& j, const std::string& pointer) {
  const std::string& text = StringFromJson(j, "a GUID name or registry text", pointer);
  if (auto guid = wpd::GuidFromText(text)) return *guid;
  throw ManifestError(pointer, "unknown GUID \"" + text + "\" (expected a WPD name or registry text {...})");
}

// Takes text only; a bare JSON number is refused even if it equals a valid code.
HRESULT ResultFromJson(const json& j, const std::string& pointer) {
  const std::string& text = StringFromJson(j, "a result name or hex code", pointer);
  if (auto hr = ResultFromText(text)) return *hr;
  throw ManifestError(pointer, "unknown result code \"" + text + "\"");
}

// Shape beats type: an object or array is converted by its own structure and the type argument is
// used only for scalars. It recurses directly for wrappers and array elements, and through
// PropertyValueFromJson for object members.
Value ValueFromJson(const json& j, VARTYPE type, const std::string& pointer) {
  if (j.is_object()) {
    // Exactly these two members make a type wrapper, not a property set. It lets a manifest
    // override the type: {"vt": "VT_UI8", "value": 5} gives a ULONGLONG where a bare 5 of unknown
    // type would be a ULONG.
    if (j.size() == 2 && j.contains("vt") && j.contains("value")) {
      const std::string& name = StringFromJson(j["vt"], "a type name", ChildPointer(pointer, "vt"));
      auto forced = VarTypeFromName(name);
      if (!forced) throw ManifestError(ChildPointer(pointer, "vt"), "unknown type \"" + name + "\"");
      return ValueFromJson(j["value"], *forced, ChildPointer(pointer, "value"));
    }
    PropertySet set;
    for (const auto& [name, member] : j.items()) {
      const std::string at = ChildPointer(pointer, name);
      PROPERTYKEY key = PropertyKeyFromJsonName(name, at);
      // Each member is converted by the type of its own key; the type passed in for the enclosing
      // object plays no part.
      wpd::driver::SetValue(set, key, PropertyValueFromJson(member, key, at));
    }
    return Value(std::move(set));
  }
  if (j.is_array()) {
    // The first element decides for the whole array. An empty array or one starting with a scalar
    // or a type wrapper becomes a ValueList.
    if (!j.empty() && j.front().is_object() && !j.front().contains("vt")) {
      PropertySetList list;
      for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string at = ChildPointer(pointer, i);
        if (!j[i].is_object()) WrongType(j[i], "an object like the first element", at);
        list.push_back(std::move(*ValueFromJson(j[i], VT_EMPTY, at).get<PropertySet>()));
      }
      return Value(std::move(list));
    }
    ValueList list;
    // VT_EMPTY has no case in the switch below, so scalar elements get their type from their JSON
    // form.
    for (std::size_t i = 0; i < j.size(); ++i) list.push_back(ValueFromJson(j[i], VT_EMPTY, ChildPointer(pointer, i)));
    return Value(std::move(list));
  }
  switch (type) {
    case VT_LPWSTR:
      return Value(platform::FromUtf8(StringFromJson(j, "a string", pointer)));
    // The narrower unsigned types share ULONG, and the range check is that of ULONG.
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
      return Value(IntegerFromJson<ULONG>(j, pointer));
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
      return Value(IntegerFromJson<LONG>(j, pointer));
    case VT_UI8:
      return Value(IntegerFromJson<ULONGLONG>(j, pointer));
    case VT_I8:
      return Value(IntegerFromJson<LONGLONG>(j, pointer));
    case VT_BOOL:
      if (!j.is_boolean()) WrongType(j, "true or false", pointer);
      return Value(j.get<bool>());
    case VT_DATE: {
      const std::string& text = StringFromJson(j, "a date \"YYYY-MM-DDTHH:MM:SS\"", pointer);
      auto date = OleDateFromIso(text);
      if (!date)
        throw ManifestError(pointer, "\"" + text + "\" is not a local date \"YYYY-MM-DDTHH:MM:SS\" after 1900");
      return Value(Date{*date});
    }
    case VT_CLSID:
      return Value(GuidFromJson(j, pointer));
    case VT_R4:
      // Any JSON number will do, so a whole number like 2 needs no decimal point.
      if (!j.is_number()) WrongType(j, "a number", pointer);
      return Value(j.get<FLOAT>());
    case VT_R8:
      if (!j.is_number()) WrongType(j, "a number", pointer);
      return Value(j.get<DOUBLE>());
    case VT_ERROR:
      return Value(ErrorCode{ResultFromJson(j, pointer)});
    // Bytes come as base64 text because a JSON array has already been turned into a list above.
    case VT_VECTOR | VT_UI1: {
      auto bytes = DecodeBase64(StringFromJson(j, "base64 text", pointer));
      if (!bytes) throw ManifestError(pointer, "malformed base64 text");
      return Value(std::move(*bytes));
    }
    // Objects and arrays have returned by now, so whatever arrives here is a scalar and cannot
    // stand for an interface value.
    case VT_UNKNOWN:
      WrongType(j, "an object or an array", pointer);
    default:
      return InferredValue(j, pointer);
  }
}

Value PropertyValueFromJson(const json& j, const PROPERTYKEY& key, const std::string& pointer) {
  return ValueFromJson(j, wpd::PropertyKeyType(key), pointer);
}

FileKind FileKindFromName(std::u16string_view name) {
  const drivers::FileKind kind = drivers::FileKindOf(platform::ToUtf8(name));
  // The members are filled by position; the last one records whether the kind found has an
  // extension.
  return {kind.contentType, kind.format, !kind.extension.empty()};
}

// Collects six bits per character and emits a byte once eight are ready. "TWE=" carries 19, 22 and
// 4: the first two give 0x4D with four bits left, the third completes 0x61. Whitespace is skipped,
// padding may be left out, and empty text gives empty bytes.
std::optional<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      // Padding adds no bits; it marks the end, after which just whitespace or more padding may
      // follow.
      padding = true;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    else
      return std::nullopt;
    if (padding) return std::nullopt;  // data after padding
    // Old bits shifted out at the top were already emitted, as at most six bits are pending
    // between characters.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<BYTE>((buffer >> bits) & 0xFF));
    }
  }
  // Leftovers of two or four bits are normal after a partial group. Six mean a final character
  // with no partner, as in "T", which cannot form a byte.
  if (bits >= 6) return std::nullopt;  // a lone sixth of a byte
  return out;
}

}  // namespace drivers::virt
