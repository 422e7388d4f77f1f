// Reading the scalar vocabulary of device manifests: result codes, dates, GUIDs, property
// values and the content type and format that a file name's extension implies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wpd/driver/DeviceDriver.h"

namespace drivers::virt {

// A manifest mistake at one place (a JSON pointer such as /objects/2/name).
class ManifestError : public std::runtime_error {
 public:
  ManifestError(std::string pointer, const std::string& what)
      : std::runtime_error(what), pointer_(std::move(pointer)) {}
  const std::string& pointer() const { return pointer_; }

 private:
  std::string pointer_;
};

// "/a/b" + "c~d" -> "/a/b/c~0d".
std::string ChildPointer(const std::string& pointer, std::string_view member);
std::string ChildPointer(const std::string& pointer, std::size_t index);

// S_OK, S_FALSE, E_*, the WPD result names, "ERROR_xxx" (as HRESULT_FROM_WIN32) or hex "0x80070005".
std::optional<HRESULT> ResultFromText(std::string_view text);

// Local ISO 8601 "2024-05-01T12:30:00" (seconds and fractions optional, or a date alone) as an
// OLE date. Years before 1900 are refused.
std::optional<DATE> OleDateFromIso(std::string_view text);

// A property value for key from its manifest form: scalars take the key's published type;
// an object is a property set (a range or enumeration form, a profile), an array of objects a
// set list, another array a value list; {"vt": "VT_UI4", "value": 5} forces a type.
wpd::driver::Value PropertyValueFromJson(const nlohmann::json& json, const PROPERTYKEY& key,
                                         const std::string& pointer);
// The same with the type given.
wpd::driver::Value ValueFromJson(const nlohmann::json& json, VARTYPE type, const std::string& pointer);

PROPERTYKEY PropertyKeyFromJsonName(std::string_view name, const std::string& pointer);
GUID GuidFromJson(const nlohmann::json& json, const std::string& pointer);
HRESULT ResultFromJson(const nlohmann::json& json, const std::string& pointer);

// The content type and object format a file name's extension stands for (case-insensitive);
// WPD_CONTENT_TYPE_GENERIC_FILE and WPD_OBJECT_FORMAT_UNSPECIFIED when unknown.
struct FileKind {
  GUID contentType;
  GUID format;
  bool known;
};
FileKind FileKindFromName(std::u16string_view name);

// Base64 (standard alphabet, padding optional, whitespace ignored); nullopt when malformed.
std::optional<wpd::driver::Bytes> DecodeBase64(std::string_view text);

}  // namespace drivers::virt
