// The published WPD property keys, GUIDs, class and interface identifiers, enum values and
// result codes, each under its WPD name. The values come from one table (WpdConstants.inc).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/PropVariant.h"

#define WPD_KEY(name, guid, pid, vartype) inline constexpr PROPERTYKEY name = {platform::GuidLiteral(guid), pid};
#define WPD_GUID(name, kind, guid) inline constexpr GUID name = platform::GuidLiteral(guid);
#define WPD_HRESULT(name, bits) inline constexpr HRESULT name = MakeHResult(bits);
#define WPD_ENUM(name, value) inline constexpr DWORD name = value;
#include "wpd/WpdConstants.inc"
#undef WPD_KEY
#undef WPD_GUID
#undef WPD_HRESULT
#undef WPD_ENUM

// The identifier of every device's root object.
inline constexpr const WCHAR* WPD_DEVICE_OBJECT_ID = u"DEVICE";

// Flags and modes used with the WPD interfaces.
constexpr DWORD PORTABLE_DEVICE_DELETE_OPTIONS_DEFAULT = 0;
constexpr DWORD SEND_COMMAND_FLAGS_DEFAULT = 0;

namespace wpd {

enum class ConstantKind { PropertyKey, Guid, Clsid, Iid, HResult, Enum };

struct ConstantInfo {
  std::string_view name;
  ConstantKind kind;
  GUID guid;        // the key's fmtid, or the GUID itself; GUID_NULL for numbers
  DWORD number;     // the key's pid, or the enum value, or the HRESULT's bits
  VARTYPE vartype;  // the type a property key holds; VT_EMPTY where the table gives none
};

// Every row of the constant table, in table order.
std::span<const ConstantInfo> AllConstants();
const ConstantInfo* FindConstant(std::string_view name);

// WPD name of a property key or GUID (GUID, CLSID or IID rows); empty when unknown.
std::string_view PropertyKeyName(const PROPERTYKEY& key);
std::string_view GuidName(const GUID& guid);

// From a WPD name; GuidFromText also accepts registry text "{...}".
std::optional<PROPERTYKEY> PropertyKeyFromName(std::string_view name);
std::optional<GUID> GuidFromText(std::string_view nameOrRegistryText);

// The value type a known property key holds (VT_EMPTY when unknown).
VARTYPE PropertyKeyType(const PROPERTYKEY& key);

}  // namespace wpd
