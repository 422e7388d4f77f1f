// Walks of the device's object tree: the content listing (menu entry 2), the hint folders
// (menu entry 22) and the collection of all object identifiers used by the bulk entries.
#include <algorithm>
#include <functional>
#include <vector>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

constexpr ULONG kBatchSize = 10;

struct HintFolderContentType {
  GUID contentType;
  const char* text;
};
constexpr HintFolderContentType kHintFolderContentTypes[] = {
    {WPD_CONTENT_TYPE_IMAGE, "WPD_CONTENT_TYPE_IMAGE"},
    {WPD_CONTENT_TYPE_VIDEO, "WPD_CONTENT_TYPE_VIDEO"},
};

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// Characters as the console shows them: UTF-16 surrogate pairs count once.
std::size_t DisplayLength(const std::u16string& text) {
  std::size_t length = 0;
  for (char16_t unit : text)
    if (unit < 0xDC00 || unit > 0xDFFF) ++length;
  return length;
}

// The identifiers from the walk's start down to the object whose children are being walked.
using AncestorPath = std::vector<std::u16string>;

// Calls visit for each direct child of objectId, in the device's order, ten identifiers per
// request. A failed enumeration is reported; any other result than S_OK skips the children.
// A device may list an object below itself; such a child is reported and not visited, so the
// walk ends instead of running until the stack overflows.
void ForEachChild(IPortableDeviceContent* content, const std::u16string& objectId, AncestorPath& ancestors,
                  const std::function<void(const std::u16string&)>& visit) {
  ComPtr<IEnumPortableDeviceObjectIDs> children;
  HRESULT hr = content->EnumObjects(0, objectId.c_str(), nullptr, children.put());
  if (FAILED(hr)) PrintHResult(u"Failed to get IEnumPortableDeviceObjectIDs from IPortableDeviceContent", hr);
  if (hr != S_OK) return;

  ancestors.push_back(objectId);
  do {
    LPWSTR batch[kBatchSize] = {};
    ULONG fetched = 0;
    hr = children->Next(kBatchSize, batch, &fetched);
    if (SUCCEEDED(hr)) {
      for (ULONG i = 0; i < fetched && i < kBatchSize; ++i) {
        platform::TaskMemString owned(batch[i]);
        if (!owned) continue;
        const std::u16string child(owned.get());
        // Lengths first: most ancestors differ in length, and comparing the text of each one
        // would make a deep tree cost the cube of its depth.
        if (std::any_of(ancestors.begin(), ancestors.end(),
                        [&](const std::u16string& a) { return a.size() == child.size() && a == child; }))
          PrintError(u"Object " + Quoted(child) + u" is listed below itself; it is not walked again");
        else
          visit(child);
      }
    }
  } while (hr == S_OK);
  ancestors.pop_back();
}

// What the listing reads labels with, obtained once for the whole walk: the content's properties
// (or the code of the failure to get them) and a key collection of the two name keys (none when
// it could not be created).
struct LabelReader {
  HRESULT propertiesResult = S_OK;
  ComPtr<IPortableDeviceProperties> properties;
  ComPtr<IPortableDeviceKeyCollection> keys;
};

LabelReader PrepareLabels(IPortableDeviceContent* content) {
  LabelReader reader;
  reader.propertiesResult = content->Properties(reader.properties.put());
  if (FAILED(reader.propertiesResult)) return reader;
  if (FAILED(CreateInProcess(CLSID_PortableDeviceKeyCollection, reader.keys))) {
    reader.keys = nullptr;
    return reader;
  }
  // A key that cannot be added reads as missing below.
  reader.keys->Add(WPD_OBJECT_NAME);
  reader.keys->Add(WPD_OBJECT_ORIGINAL_FILE_NAME);
  return reader;
}

std::u16string GetObjectLabel(const std::u16string& objectId, const LabelReader& reader) {
  if (FAILED(reader.propertiesResult))
    return HResultText(u"Failed to get IPortableDeviceProperties from IPortableDevice", reader.propertiesResult);
  if (!reader.keys) return {};

  ComPtr<IPortableDeviceValues> values;
  const HRESULT hr = reader.properties->GetValues(objectId.c_str(), reader.keys.get(), values.put());
  if (FAILED(hr)) return HResultText(u"Failed to get properties for object " + Quoted(objectId), hr);

  std::u16string label;
  if (FetchStringProperty(values.get(), WPD_OBJECT_NAME, label)) return label;
  std::u16string originalName;
  if (!FetchStringProperty(values.get(), WPD_OBJECT_ORIGINAL_FILE_NAME, originalName)) originalName = u"<Not Found>";
  return u"<No Object Name> - Original name: " + originalName;
}

void PrintObjectTree(const std::u16string& objectId, IPortableDeviceContent* content, const LabelReader& labels,
                     int level, AncestorPath& ancestors) {
  // Labels line up per level: the separator is right-aligned in a field that grows by two
  // columns with each level.
  const std::size_t field = static_cast<std::size_t>(2 * level + 7);
  const std::size_t length = DisplayLength(objectId);
  const std::u16string padding(length < field ? field - length : 0, u' ');
  WriteLine(u"Object ID: " + objectId + padding + u" - " + GetObjectLabel(objectId, labels));
  ForEachChild(content, objectId, ancestors,
               [&](const std::u16string& child) { PrintObjectTree(child, content, labels, level + 1, ancestors); });
}

void AddObjectIdsBelow(const std::u16string& objectId, IPortableDeviceContent* content,
                       IPortableDevicePropVariantCollection* collection, AncestorPath& ancestors) {
  platform::PropVariantHolder entry;
  HRESULT hr = SHStrDupW(objectId.c_str(), &entry.get()->pwszVal);
  if (FAILED(hr)) {
    PropVariantInit(entry.get());
    PrintHResult(u"Failed to copy object identifier " + Quoted(objectId), hr);
    return;
  }
  entry.get()->vt = VT_LPWSTR;
  hr = collection->Add(entry.get());
  if (FAILED(hr)) {
    PrintHResult(
        u"Failed to add object identifier " + Quoted(objectId) + u" to the IPortableDevicePropVariantCollection", hr);
    return;
  }
  ForEachChild(content, objectId, ancestors,
               [&](const std::u16string& child) { AddObjectIdsBelow(child, content, collection, ancestors); });
}

// Sends the hints command for one content type; results holds the device's answer.
bool QueryHintFolders(IPortableDevice* device, REFGUID contentType, ComPtr<IPortableDeviceValues>& results) {
  ComPtr<IPortableDeviceValues> parameters;
  if (FAILED(
          CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(parameters.put()))))
    return false;
  if (FAILED(parameters->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY,
                                      WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.fmtid)) ||
      FAILED(parameters->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID,
                                                 WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.pid)) ||
      FAILED(parameters->SetGuidValue(WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE, contentType)))
    return false;
  return SUCCEEDED(device->SendCommand(0, parameters.get(), results.put()));
}

void PrintHintFolders(IPortableDeviceProperties* properties, IPortableDeviceValues* results) {
  ComPtr<IPortableDevicePropVariantCollection> folders;
  if (results->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_DEVICE_HINTS_CONTENT_LOCATIONS,
                                                            folders.put()) != S_OK ||
      !folders)
    return;
  DWORD count = 0;
  if (FAILED(folders->GetCount(&count))) return;
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder folder;
    if (FAILED(folders->GetAt(i, folder.get()))) continue;
    if (folder->vt != VT_LPWSTR) {
      PrintError(u"Driver returned unexpected PROVARIANT Type: " + platform::FromUtf8(std::to_string(folder->vt)));
      continue;
    }
    if (!folder->pwszVal) continue;
    ComPtr<IPortableDeviceValues> values;
    if (FAILED(properties->GetValues(folder->pwszVal, nullptr, values.put()))) continue;
    LPWSTR persistentId = nullptr;
    HRESULT hr = values->GetStringValue(WPD_OBJECT_PERSISTENT_UNIQUE_ID, &persistentId);
    platform::TaskMemString owner(persistentId);
    if (FAILED(hr)) continue;
    WriteLine(Quoted(folder->pwszVal) + u" (" + std::u16string(persistentId ? persistentId : u"") + u")");
  }
}

}  // namespace

void ListDeviceContent(IPortableDevice* device) {
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  WriteLine();
  const LabelReader labels = PrepareLabels(content.get());
  AncestorPath ancestors;
  PrintObjectTree(WPD_DEVICE_OBJECT_ID, content.get(), labels, 0, ancestors);
}

void ListContentHintFolders(IPortableDevice* device) {
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(content->Properties(properties.put()))) return;
  for (const HintFolderContentType& entry : kHintFolderContentTypes) {
    WriteLine(std::string("Folders for content type \"") + entry.text + "\": ");
    ComPtr<IPortableDeviceValues> results;
    if (QueryHintFolders(device, entry.contentType, results) && results)
      PrintHintFolders(properties.get(), results.get());
  }
}

HRESULT CollectAllObjectIds(IPortableDeviceContent* content, ComPtr<IPortableDevicePropVariantCollection>& collection) {
  HRESULT hr = CoCreateInstance(CLSID_PortableDevicePropVariantCollection, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(collection.put()));
  AncestorPath ancestors;
  if (SUCCEEDED(hr)) AddObjectIdsBelow(WPD_DEVICE_OBJECT_ID, content, collection.get(), ancestors);
  return hr;
}

}  // namespace tolvern
