// Walks of the device's object tree: the content listing (menu entry 2), the hint folders
// (menu entry 22) and the collection of all object identifiers used by the bulk entries.
#include <algorithm>
#include <optional>
#include <string_view>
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

std::u16string Quoted(std::u16string_view text) {
  std::u16string quoted;
  quoted.reserve(text.size() + 2);
  quoted += u'"';
  quoted += text;
  quoted += u'"';
  return quoted;
}

// Characters as the console shows them: UTF-16 surrogate pairs count once.
std::size_t DisplayLength(std::u16string_view text) {
  std::size_t length = 0;
  for (char16_t unit : text)
    if (unit < 0xDC00 || unit > 0xDFFF) ++length;
  return length;
}

// What a walk carries from level to level: the content it walks, the identifiers from its start
// down to the object whose children are being walked, and the lines gathered for output. Each
// identifier views the text its level holds for as long as the walk is below it, and ends in a
// NUL, so that it can be handed to the device as it is.
struct Walk {
  explicit Walk(IPortableDeviceContent* walked) : content(walked) {}
  IPortableDeviceContent* content;
  std::vector<std::u16string_view> ancestors;
  // Written after each batch of children and before any report, so that the reports keep their
  // place among the lines.
  LineBuffer lines;
};

// Calls visit for each direct child of objectId, in the device's order, ten identifiers per
// request. A failed enumeration is reported; any other result than S_OK skips the children.
// A device may list an object below itself; such a child is reported and not visited, so the
// walk ends instead of running until the stack overflows.
template <class Visit>
void ForEachChild(Walk& walk, std::u16string_view objectId, const Visit& visit) {
  ComPtr<IEnumPortableDeviceObjectIDs> children;
  HRESULT hr = walk.content->EnumObjects(0, objectId.data(), nullptr, children.put());
  if (FAILED(hr)) {
    walk.lines.Write();
    PrintHResult(u"Failed to get IEnumPortableDeviceObjectIDs from IPortableDeviceContent", hr);
  }
  if (hr != S_OK) return;

  walk.ancestors.push_back(objectId);
  do {
    LPWSTR batch[kBatchSize] = {};
    ULONG fetched = 0;
    hr = children->Next(kBatchSize, batch, &fetched);
    if (SUCCEEDED(hr)) {
      for (ULONG i = 0; i < fetched && i < kBatchSize; ++i) {
        platform::TaskMemString owned(batch[i]);
        if (!owned) continue;
        const std::u16string_view child(owned.get());
        // Lengths first: most ancestors differ in length, and comparing the text of each one
        // would make a deep tree cost the cube of its depth.
        if (std::any_of(walk.ancestors.begin(), walk.ancestors.end(),
                        [&](std::u16string_view a) { return a.size() == child.size() && a == child; })) {
          walk.lines.Write();
          PrintError(u"Object " + Quoted(child) + u" is listed below itself; it is not walked again");
        } else {
          visit(child);
        }
      }
      if (fetched > 0) walk.lines.Write();
    }
  } while (hr == S_OK);
  walk.ancestors.pop_back();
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

// Adds the object's label: its name, else its original file name, else what failed.
void AddObjectLabel(LineBuffer& lines, std::u16string_view objectId, const LabelReader& reader) {
  if (FAILED(reader.propertiesResult)) {
    lines << HResultText(u"Failed to get IPortableDeviceProperties from IPortableDevice", reader.propertiesResult);
    return;
  }
  if (!reader.keys) return;

  ComPtr<IPortableDeviceValues> values;
  const HRESULT hr = reader.properties->GetValues(objectId.data(), reader.keys.get(), values.put());
  if (FAILED(hr)) {
    lines << HResultText(u"Failed to get properties for object " + Quoted(objectId), hr);
    return;
  }
  platform::TaskMemString owner;
  if (const std::optional<std::u16string_view> name = StringValue(values.get(), WPD_OBJECT_NAME, owner)) {
    lines << *name;
    return;
  }
  lines << std::string_view("<No Object Name> - Original name: ");
  lines << StringValue(values.get(), WPD_OBJECT_ORIGINAL_FILE_NAME, owner).value_or(u"<Not Found>");
}

void PrintObjectTree(Walk& walk, std::u16string_view objectId, const LabelReader& labels, int level) {
  // Labels line up per level: the separator is right-aligned in a field that grows by two
  // columns with each level.
  const std::size_t field = static_cast<std::size_t>(2 * level + 7);
  const std::size_t length = DisplayLength(objectId);
  walk.lines << std::string_view("Object ID: ") << objectId;
  walk.lines.AddSpaces(length < field ? field - length : 0);
  walk.lines << std::string_view(" - ");
  AddObjectLabel(walk.lines, objectId, labels);
  walk.lines.EndLine();
  ForEachChild(walk, objectId, [&](std::u16string_view child) { PrintObjectTree(walk, child, labels, level + 1); });
}

void AddObjectIdsBelow(Walk& walk, std::u16string_view objectId, IPortableDevicePropVariantCollection* collection) {
  platform::PropVariantHolder entry;
  HRESULT hr = SHStrDupW(objectId.data(), &entry.get()->pwszVal);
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
  ForEachChild(walk, objectId, [&](std::u16string_view child) { AddObjectIdsBelow(walk, child, collection); });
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
  Walk walk(content.get());
  PrintObjectTree(walk, WPD_DEVICE_OBJECT_ID, labels, 0);
  walk.lines.Write();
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
  Walk walk(content);
  if (SUCCEEDED(hr)) AddObjectIdsBelow(walk, WPD_DEVICE_OBJECT_ID, collection.get());
  return hr;
}

}  // namespace tolvern
