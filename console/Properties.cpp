// Reading and writing the properties of one object (menu entries 12 to 14) and the value
// formatters that every listing of the console shares.
#include <optional>
#include <string_view>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// Reads, lists and changes properties of device objects, and turns property values into the text
// shown for them. The menu operations ask for an identifier, obtain the interfaces they need and
// stop at an empty answer or a failed step. String values pass through StringValue, which the
// other string formatters build on. AddObjectKeySet says what to request and AddObjectProperties
// what to print, so their two lists must name the same properties.
std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

}  // namespace

// The returned view may point into the string that owner holds, so owner must outlive it, and a
// second call with the same owner ends the first view. A missing property gives nullopt and a
// stored empty string the placeholder, so callers can tell them apart.
std::optional<std::u16string_view> StringValue(IPortableDeviceValues* values, REFPROPERTYKEY key,
                                               platform::TaskMemString& owner) {
  LPWSTR value = nullptr;
  const HRESULT hr = values->GetStringValue(key, &value);
  // Taken over before the result is checked, so the string is freed on every path.
  owner.reset(value);
  if (FAILED(hr)) return std::nullopt;
  return value && *value ? std::u16string_view(value) : std::u16string_view(u"<empty string value>");
}

std::u16string GuidText(REFGUID guid) { return platform::FromUtf8(platform::GuidToString(guid)); }

// Copies the text out, so it stays valid after the local owner frees the string. A missing
// property empties text and gives false; an empty value gives true with the placeholder, so test
// the result, not the text.
bool FetchStringProperty(IPortableDeviceValues* values, REFPROPERTYKEY key, std::u16string& text) {
  platform::TaskMemString owner;
  const std::optional<std::u16string_view> value = StringValue(values, key, owner);
  text = value.value_or(std::u16string_view());
  return value.has_value();
}

// An empty label drops the separator too: the value "Song" gives "Song" without a label and "Name:
// Song" with the label "Name".
std::u16string StringPropertyText(IPortableDeviceValues* values, REFPROPERTYKEY key, const std::u16string& label) {
  std::u16string text;
  if (!FetchStringProperty(values, key, text)) text = u"<Not Found>";
  return label.empty() ? text : label + u": " + text;
}

std::u16string GuidPropertyText(IPortableDeviceValues* values, REFPROPERTYKEY key, const std::u16string& label) {
  GUID value = GUID_NULL;
  HRESULT hr = values->GetGuidValue(key, &value);
  return label + u": " + (SUCCEEDED(hr) ? GuidText(value) : u"<Not Found>");
}

// A failure is reported and not returned, so callers go on with the remaining keys.
void AddKeyReported(IPortableDeviceKeyCollection* keys, REFPROPERTYKEY key) {
  HRESULT hr = keys->Add(key);
  if (FAILED(hr))
    PrintHResult(
        u"Failed to add " + platform::FromUtf8(wpd::PropertyKeyName(key)) + u" to IPortableDeviceKeyCollection", hr);
}

// The order need not match the printed one, since the listing looks values up by key; but a key
// left out here is not requested by ShowObjectProperties.
void AddObjectKeySet(IPortableDeviceKeyCollection* keys) {
  for (const PROPERTYKEY& key : {WPD_OBJECT_PARENT_ID, WPD_OBJECT_ID, WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME,
                                 WPD_OBJECT_PERSISTENT_UNIQUE_ID, WPD_OBJECT_FORMAT, WPD_OBJECT_CONTENT_TYPE})
    AddKeyReported(keys, key);
}

void AddObjectProperties(LineBuffer& lines, IPortableDeviceValues* values) {
  struct Row {
    PROPERTYKEY key;
    std::string_view label;
    bool isGuid;
  };
// The # operator turns the key's own spelling into the label: LISTED(WPD_OBJECT_ID, false) gives
// {WPD_OBJECT_ID, "WPD_OBJECT_ID: ", false}. isGuid must fit the property's type, as it picks the
// getter below.
#define LISTED(key, isGuid) \
  { key, #key ": ", isGuid }
  static constexpr Row kListing[] = {
      LISTED(WPD_OBJECT_PARENT_ID, false),
      LISTED(WPD_OBJECT_ID, false),
      LISTED(WPD_OBJECT_NAME, false),
      LISTED(WPD_OBJECT_ORIGINAL_FILE_NAME, false),
      LISTED(WPD_OBJECT_PERSISTENT_UNIQUE_ID, false),
      LISTED(WPD_OBJECT_CONTENT_TYPE, true),
      LISTED(WPD_OBJECT_FORMAT, true),
  };
#undef LISTED
  static constexpr std::string_view kNotFound = "<Not Found>";
  for (const Row& row : kListing) {
    lines << row.label;
    if (row.isGuid) {
      GUID value = GUID_NULL;
      if (SUCCEEDED(values->GetGuidValue(row.key, &value)))
        lines << value;
      else
        lines << kNotFound;
    } else {
      platform::TaskMemString owner;
      if (const std::optional<std::u16string_view> value = StringValue(values, row.key, owner))
        lines << *value;
      else
        lines << kNotFound;
    }
    lines.EndLine();
  }
}

void PrintObjectProperties(IPortableDeviceValues* values) {
  LineBuffer lines;
  AddObjectProperties(lines, values);
  lines.Write();
}

void ShowObjectProperties(IPortableDevice* device) {
  std::u16string objectId;
  if (!Ask("Enter the identifier of the object you wish to read properties from: ", objectId) || objectId.empty())
    return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(GetProperties(content.get(), properties))) return;
  ComPtr<IPortableDeviceKeyCollection> keys;
  if (FAILED(CreateInProcess(CLSID_PortableDeviceKeyCollection, keys))) return;
  AddObjectKeySet(keys.get());

  ComPtr<IPortableDeviceValues> values;
  // S_FALSE passes the check below, so a partly answered request is still listed, with "<Not
  // Found>" for what is missing.
  HRESULT hr = properties->GetValues(objectId.c_str(), keys.get(), values.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get all properties for object " + Quoted(objectId), hr);
    return;
  }
  PrintObjectProperties(values.get());
}

// Checks that the name is writable before asking for the new one, then sends a values set holding
// that single property, so the object's other properties are not part of the request.
void ChangeObjectName(IPortableDevice* device) {
  std::u16string objectId;
  if (!Ask("Enter the identifier of the object you wish to write properties on: ", objectId) || objectId.empty())
    return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;

  // Starts as FALSE so that a failure to get the interface or the attributes also ends at the
  // !canWrite check.
  BOOL canWrite = FALSE;
  ComPtr<IPortableDeviceProperties> properties;
  ComPtr<IPortableDeviceValues> attributes;
  if (SUCCEEDED(GetProperties(content.get(), properties)) &&
      SUCCEEDED(properties->GetPropertyAttributes(objectId.c_str(), WPD_OBJECT_NAME, attributes.put()))) {
    HRESULT hr = attributes->GetBoolValue(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, &canWrite);
    if (FAILED(hr)) {
      PrintHResult(u"Failed to get the WPD_PROPERTY_ATTRIBUTE_CAN_WRITE value from WPD_OBJECT_NAME on object " +
                       Quoted(objectId),
                   hr);
      return;
    }
    if (canWrite) {
      WriteLine("The attribute WPD_PROPERTY_ATTRIBUTE_CAN_WRITE for the WPD_OBJECT_NAME reports TRUE");
      WriteLine("This means that the property can be changed/updated");
    } else {
      WriteLine("The attribute WPD_PROPERTY_ATTRIBUTE_CAN_WRITE for the WPD_OBJECT_NAME reports FALSE");
      WriteLine("This means that the property cannot be changed/updated");
    }
  }
  if (!canWrite) return;

  std::u16string newName;
  if (!Ask("Enter the new WPD_OBJECT_NAME for the object " + platform::ToUtf8(Quoted(objectId)) + ": ", newName) ||
      newName.empty())
    return;
  ComPtr<IPortableDeviceValues> values;
  if (FAILED(CreateInProcess(CLSID_PortableDeviceValues, values))) return;
  HRESULT hr = values->SetStringValue(WPD_OBJECT_NAME, newName.c_str());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to add WPD_OBJECT_NAME to IPortableDeviceValues", hr);
    return;
  }
  // S_FALSE says that some property was refused: the name's own result tells whether it was.
  ComPtr<IPortableDeviceValues> results;
  hr = properties->SetValues(objectId.c_str(), values.get(), results.put());
  // For example, S_FALSE with a name result of E_ACCESSDENIED makes hr E_ACCESSDENIED, which is
  // then reported; without this step S_FALSE would pass the FAILED check.
  if (hr == S_FALSE && results) {
    HRESULT nameResult = S_OK;
    if (SUCCEEDED(results->GetErrorValue(WPD_OBJECT_NAME, &nameResult)) && FAILED(nameResult)) hr = nameResult;
  }
  if (FAILED(hr)) {
    PrintHResult(u"Failed to set properties for object " + Quoted(objectId), hr);
    return;
  }
  WriteLine(u"The WPD_OBJECT_NAME property on object " + Quoted(objectId) +
            u" was written successfully (Read the properties again to see the updated value)");
}

// The conversion works on collections, so the one identifier goes in as a single entry and its
// answer is read back at index 0.
void LookUpObjectByPuid(IPortableDevice* device) {
  std::u16string puid;
  if (!Ask("Enter the Persistant Unique Identifier of the object you wish to convert into an object identifier: ",
           puid) ||
      puid.empty())
    return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDevicePropVariantCollection> persistentIds;
  if (FAILED(CreateInProcess(CLSID_PortableDevicePropVariantCollection, persistentIds))) return;

  platform::PropVariantHolder persistentId;
  persistentId.get()->vt = VT_LPWSTR;
  if (FAILED(SHStrDupW(puid.c_str(), &persistentId.get()->pwszVal))) {
    // Resets the type to VT_EMPTY, so that the holder does not keep a string variant without a
    // string.
    PropVariantInit(persistentId.get());
    PrintHResult(
        u"Failed to get the object identifier because we could no allocate memory for the persistent object "
        u"identifier string",
        E_OUTOFMEMORY);
    return;
  }
  HRESULT hr = persistentIds->Add(persistentId.get());
  if (FAILED(hr)) {
    PrintHResult(
        u"Failed to get the object identifier from persistent object idenifier because we could no add the "
        u"persistent object identifier string to the IPortableDevicePropVariantCollection",
        hr);
    return;
  }
  ComPtr<IPortableDevicePropVariantCollection> objectIds;
  hr = content->GetObjectIDsFromPersistentUniqueIDs(persistentIds.get(), objectIds.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get the object identifier from persistent object identifier " + Quoted(puid), hr);
    return;
  }
  platform::PropVariantHolder objectId;
  hr = objectIds->GetAt(0, objectId.get());
  if (FAILED(hr)) {
    PrintHResult(
        u"Failed to get the object identifier for " + Quoted(puid) + u" from the IPortableDevicePropVariantCollection",
        hr);
    return;
  }
  // pwszVal is a member of a union and holds a string only when vt says VT_LPWSTR, so the type
  // test comes first.
  std::u16string id = objectId->vt == VT_LPWSTR && objectId->pwszVal ? objectId->pwszVal : u"";
  WriteLine(u"The persistent unique identifier " + Quoted(puid) + u" relates to object identifier " + Quoted(id) +
            u" on the device");
}

}  // namespace tolvern
