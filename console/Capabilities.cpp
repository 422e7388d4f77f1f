// What the device declares about itself (menu entries 15 to 18 and 21), the tables that name
// its GUIDs, and the capability queries other operations use.
#include <functional>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// Asks an opened portable device what it supports and prints the answers as text, or returns them
// as yes or no to callers that need one category or command. A query starts by fetching the
// capabilities interface, then reads a collection and its count, then walks the elements by index.
// Elements arrive as PROPVARIANTs, whose type is checked before the GUID or string in them is
// used. GUIDs are turned into readable names through the constant tables below, which are also
// handed out as spans. Failures are printed where they occur, so a caller that gets a failed
// HRESULT from a helper here just stops.
#define NAMED(constant) \
  { constant, #constant }
// NAMED stores each constant next to its own spelling, so a matching GUID prints as, for instance,
// WPD_FUNCTIONAL_CATEGORY_SMS. A category without a row still works, but prints as a bare GUID.
constexpr NamedGuid kCategoryNames[] = {
    NAMED(WPD_FUNCTIONAL_CATEGORY_STORAGE),
    NAMED(WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE),
    NAMED(WPD_FUNCTIONAL_CATEGORY_AUDIO_CAPTURE),
    NAMED(WPD_FUNCTIONAL_CATEGORY_SMS),
    NAMED(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION),
};
constexpr NamedGuid kEventNames[] = {
    NAMED(WPD_EVENT_OBJECT_ADDED),
    NAMED(WPD_EVENT_OBJECT_REMOVED),
    NAMED(WPD_EVENT_OBJECT_UPDATED),
    NAMED(WPD_EVENT_DEVICE_RESET),
    NAMED(WPD_EVENT_DEVICE_CAPABILITIES_UPDATED),
    NAMED(WPD_EVENT_STORAGE_FORMAT),
};
constexpr NamedGuid kContentTypeNames[] = {
    NAMED(WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT), NAMED(WPD_CONTENT_TYPE_FOLDER),  NAMED(WPD_CONTENT_TYPE_IMAGE),
    NAMED(WPD_CONTENT_TYPE_DOCUMENT),          NAMED(WPD_CONTENT_TYPE_CONTACT), NAMED(WPD_CONTENT_TYPE_AUDIO),
    NAMED(WPD_CONTENT_TYPE_PLAYLIST),          NAMED(WPD_CONTENT_TYPE_VIDEO),   NAMED(WPD_CONTENT_TYPE_TASK),
    NAMED(WPD_CONTENT_TYPE_APPOINTMENT),       NAMED(WPD_CONTENT_TYPE_EMAIL),   NAMED(WPD_CONTENT_TYPE_MEMO),
    NAMED(WPD_CONTENT_TYPE_UNSPECIFIED),
};
#undef NAMED

// Searches the rows in order and returns the first match. A GUID that is not in the table, such as
// one a vendor defined, comes back as its GUID text, so the caller has something to print either
// way.
std::u16string NameIn(std::span<const NamedGuid> table, REFGUID guid) {
  for (const NamedGuid& row : table)
    if (row.guid == guid) return platform::FromUtf8(row.name);
  return GuidText(guid);
}

std::u16string Number(unsigned long long value) { return platform::FromUtf8(std::to_string(value)); }

// Reports the failure itself, so callers only test the result and must not print it a second time.
HRESULT GetCapabilities(IPortableDevice* device, ComPtr<IPortableDeviceCapabilities>& capabilities) {
  HRESULT hr = device->Capabilities(capabilities.put());
  if (FAILED(hr)) PrintHResult(u"Failed to get IPortableDeviceCapabilities from IPortableDevice", hr);
  return hr;
}

// The type tag has to be tested first: PROPVARIANT is a union, and puuid means something only
// under VT_CLSID. The null test then allows callers to dereference the pointer.
bool IsGuid(const PROPVARIANT& value) { return value.vt == VT_CLSID && value.puuid; }
bool IsString(const PROPVARIANT& value) { return value.vt == VT_LPWSTR && value.pwszVal; }

// The elements of a list printed on the current line, separated by commas.
void PrintList(IPortableDevicePropVariantCollection* list, bool (*isValid)(const PROPVARIANT&),
               std::u16string (*text)(const PROPVARIANT&)) {
  DWORD count = 0;
  if (FAILED(list->GetCount(&count))) return;
  if (count == 0) WriteText("<no functional objects found>");
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder element;
    // An element that cannot be read is passed over without a message, and the walk goes on with
    // the next.
    if (FAILED(list->GetAt(i, element.get()))) continue;
    if (!isValid(*element)) {
      PrintError(u"Invalid functional object identifier found");
      continue;
    }
    WriteText(text(*element));
    if (i + 1 < count) WriteText(",");
  }
}

void PrintContentTypeList(IPortableDevicePropVariantCollection* contentTypes) {
  if (!contentTypes) {
    PrintError(u"A nullptr IPortableDevicePropVariantCollection interface pointer was received");
    return;
  }
  // The lambda can dereference puuid without a test of its own, because PrintList calls it only
  // for elements that IsGuid accepted. It captures nothing, which is what lets it convert to the
  // plain function pointer PrintList takes.
  PrintList(contentTypes, IsGuid, [](const PROPVARIANT& value) { return ContentTypeName(*value.puuid); });
}

void PrintObjectIdList(IPortableDevicePropVariantCollection* objectIds) {
  // Builds a string of its own from pwszVal, so the text does not depend on the element, which
  // lasts for one turn of the loop in PrintList.
  PrintList(objectIds, IsString, [](const PROPVARIANT& value) { return std::u16string(value.pwszVal); });
}

// Reads the functional categories and their count, reporting failures with the given texts.
HRESULT GetCategories(IPortableDeviceCapabilities* capabilities, ComPtr<IPortableDevicePropVariantCollection>& list,
                      DWORD& count, const char16_t* countFailure) {
  // Set before the first call that can fail, so count is 0 when the categories themselves cannot
  // be fetched.
  count = 0;
  HRESULT hr = capabilities->GetFunctionalCategories(list.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get functional categories from the device", hr);
    return hr;
  }
  hr = list->GetCount(&count);
  if (FAILED(hr)) PrintHResult(countFailure, hr);
  return hr;
}

// The walk shared by menus 15 to 17: the count line, then each valid category handed to
// handle; invalid ones to invalid.
void ForEachCategory(IPortableDevice* device, const std::function<void(IPortableDeviceCapabilities*, REFGUID)>& handle,
                     const std::function<void()>& invalid) {
  ComPtr<IPortableDeviceCapabilities> capabilities;
  if (FAILED(GetCapabilities(device, capabilities))) return;
  ComPtr<IPortableDevicePropVariantCollection> categories;
  DWORD count = 0;
  if (FAILED(GetCategories(capabilities.get(), categories, count, u"Failed to get number of functional categories")))
    return;
  // Printed for an empty list too, as "0 Functional Categories found on the device". It is missing
  // only when one of the queries above failed, and then an error has been printed instead.
  WriteLine(std::to_string(count) + " Functional Categories found on the device");
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder element;
    // A category that cannot be read reaches neither callback, so fewer categories may follow than
    // the count line announced.
    if (FAILED(categories->GetAt(i, element.get()))) continue;
    if (IsGuid(*element))
      handle(capabilities.get(), *element->puuid);
    else
      invalid();
  }
}

void InvalidCategory() { PrintError(u"Invalid functional category found"); }

using CategoryListGetter = HRESULT (IPortableDeviceCapabilities::*)(REFGUID, IPortableDevicePropVariantCollection**);

// Menus 16 and 17: for each category its line, then label and the list that get gives for it.
void ShowListPerCategory(IPortableDevice* device, CategoryListGetter get, const char* label,
                         void (*print)(IPortableDevicePropVariantCollection*)) {
  // Capturing by reference works here because ForEachCategory calls the lambda only while it runs
  // and keeps no copy after it returns.
  ForEachCategory(
      device,
      [&](IPortableDeviceCapabilities* capabilities, REFGUID category) {
        WriteLine(u"Functional Category: " + CategoryName(category));
        ComPtr<IPortableDevicePropVariantCollection> list;
        // get is a pointer to a member function, so the same walk serves both menus; the
        // parentheses are needed because the call binds tighter than ->*.
        const HRESULT hr = (capabilities->*get)(category, list.put());
        if (FAILED(hr)) {
          PrintHResult(u"Failed to get functional objects", hr);
          // Leaves only the lambda: the walk continues with the next category, so one failing
          // category does not hide the others.
          return;
        }
        WriteText(label);
        print(list.get());
        // WriteText only collects text for the calling thread's current line. This call ends that
        // line and sends the label and the elements out together.
        WriteLine();
      },
      InvalidCategory);
}

// Prints the limits of a property that is described by a set of allowed values instead of one
// number. The caller has already begun the line with a label, and the text written here completes
// it.
void DisplayExpectedValues(IPortableDeviceValues* expected) {
  DWORD form = 0;
  HRESULT hr = expected->GetUnsignedIntegerValue(WPD_PROPERTY_ATTRIBUTE_FORM, &form);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get WPD_PROPERTY_ATTRIBUTE_FORM from expected value set", hr);
    return;
  }
  // Only a range has the minimum, maximum and step read below. For another form the number of that
  // form is printed and no values are read.
  if (form != WPD_PROPERTY_ATTRIBUTE_FORM_RANGE) {
    WriteLine("DisplayExpectedValues helper function did not display attributes for form " + std::to_string(form));
    return;
  }
  struct Bound {
    PROPERTYKEY key;
    const char16_t* failure;
    DWORD value;
  };
  // The order matters: the output line below takes the minimum, maximum and step by the indexes 0,
  // 1 and 2.
  Bound bounds[] = {
      {WPD_PROPERTY_ATTRIBUTE_RANGE_MIN,
       u"Failed to get WPD_PROPERTY_ATTRIBUTE_RANGE_MIN from expected values collection"},
      {WPD_PROPERTY_ATTRIBUTE_RANGE_MAX,
       u"Failed to get WPD_PROPERTY_ATTRIBUTE_RANGE_MAX from expected values collection"},
      {WPD_PROPERTY_ATTRIBUTE_RANGE_STEP,
       u"Failed to get WPD_PROPERTY_ATTRIBUTE_RANGE_STEP from expected values collection"},
  };
  // The bounds are read independently, and one that fails is reported and shown as 0. With a
  // minimum of 8000, a maximum of 320000 and no readable step, the last line is "MIN: 8000, MAX:
  // 320000, STEP: 0".
  for (Bound& bound : bounds) {
    bound.value = 0;
    hr = expected->GetUnsignedIntegerValue(bound.key, &bound.value);
    if (FAILED(hr)) {
      bound.value = 0;
      PrintHResult(bound.failure, hr);
    }
  }
  WriteLine("MIN: " + std::to_string(bounds[0].value) + ", MAX: " + std::to_string(bounds[1].value) +
            ", STEP: " + std::to_string(bounds[2].value));
}

void PrintRenderingProfile(IPortableDeviceValues* profile) {
  DWORD value = 0;
  // The bitrate can be held in two ways: as a plain number, or as a nested value set that
  // describes a range. A type mismatch on the number is therefore not reported as an error but
  // leads to a second read of the same key as a value set.
  HRESULT hr = profile->GetUnsignedIntegerValue(WPD_MEDIA_TOTAL_BITRATE, &value);
  if (SUCCEEDED(hr)) {
    WriteLine("Total Bitrate: " + std::to_string(value));
  } else if (hr == DISP_E_TYPEMISMATCH) {
    ComPtr<IPortableDeviceValues> expected;
    hr = profile->GetIPortableDeviceValuesValue(WPD_MEDIA_TOTAL_BITRATE, expected.put());
    if (SUCCEEDED(hr)) {
      WriteText("Total Bitrate: ");
      DisplayExpectedValues(expected.get());
    } else {
      PrintHResult(u"Failed to get WPD_MEDIA_TOTAL_BITRATE from rendering profile", hr);
    }
  }

  // From here on each property stands alone: a failed read is reported and the next one is still
  // tried. value is reused, but printed only after a read that succeeded.
  hr = profile->GetUnsignedIntegerValue(WPD_AUDIO_CHANNEL_COUNT, &value);
  if (SUCCEEDED(hr))
    WriteLine("Channel Count: " + std::to_string(value));
  else
    PrintHResult(u"Failed to get WPD_AUDIO_CHANNEL_COUNT from rendering profile", hr);

  hr = profile->GetUnsignedIntegerValue(WPD_AUDIO_FORMAT_CODE, &value);
  if (SUCCEEDED(hr))
    WriteLine("Audio Format Code: " + std::to_string(value));
  else
    PrintHResult(u"Failed to get WPD_AUDIO_FORMAT_CODE from rendering profile", hr);

  GUID format = WPD_OBJECT_FORMAT_UNSPECIFIED;
  hr = profile->GetGuidValue(WPD_OBJECT_FORMAT, &format);
  if (SUCCEEDED(hr))
    WriteLine(u"Object Format: " + GuidText(format));
  else
    PrintHResult(u"Failed to get WPD_OBJECT_FORMAT from rendering profile", hr);
}

// Goes from the device to its content, then to the properties, and asks for a single key of the
// object, so the device need not deliver its other properties. The profiles come back as a
// collection nested in the returned values. On failure the result is a failed HRESULT and profiles
// must not be used.
HRESULT FetchRenderingProfiles(IPortableDevice* device, const std::u16string& objectId,
                               ComPtr<IPortableDeviceValuesCollection>& profiles) {
  ComPtr<IPortableDeviceContent> content;
  HRESULT hr = GetContent(device, content);
  if (FAILED(hr)) return hr;
  ComPtr<IPortableDeviceProperties> properties;
  hr = GetProperties(content.get(), properties);
  if (FAILED(hr)) return hr;
  ComPtr<IPortableDeviceKeyCollection> keys;
  hr = CreateInProcess(CLSID_PortableDeviceKeyCollection, keys);
  if (FAILED(hr)) return hr;
  AddKeyReported(keys.get(), WPD_RENDERING_INFORMATION_PROFILES);

  ComPtr<IPortableDeviceValues> values;
  hr = properties->GetValues(objectId.c_str(), keys.get(), values.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get all properties for object \"" + objectId + u"\"", hr);
    return hr;
  }
  hr = values->GetIPortableDeviceValuesCollectionValue(WPD_RENDERING_INFORMATION_PROFILES, profiles.put());
  if (FAILED(hr)) PrintHResult(u"Failed to get WPD_RENDERING_INFORMATION_PROFILES from rendering information", hr);
  return hr;
}

// Returns a text in every case, the failure report taking the place of the options, so the caller
// prints one result per event and needs no error path.
std::u16string EventOptionsText(IPortableDeviceCapabilities* capabilities, REFGUID event) {
  ComPtr<IPortableDeviceValues> options;
  HRESULT hr = capabilities->GetEventOptions(event, options.put());
  if (FAILED(hr)) return HResultText(u"Failed to get event options", hr);
  BOOL broadcast = FALSE;
  hr = options->GetBoolValue(WPD_EVENT_OPTION_IS_BROADCAST_EVENT, &broadcast);
  if (FAILED(hr))
    return u"Event Options: " + HResultText(u"Failed to get WPD_EVENT_OPTION_IS_BROADCAST_EVENT (assuming FALSE)", hr);
  return std::u16string(u"Event Options: WPD_EVENT_OPTION_IS_BROADCAST_EVENT = ") + (broadcast ? u"True" : u"False");
}

}  // namespace

// The spans in these three functions point at constant arrays that live as long as the program, so
// callers may keep them.
std::span<const NamedGuid> CategoryNames() { return kCategoryNames; }
std::span<const NamedGuid> EventNames() { return kEventNames; }
std::span<const NamedGuid> ContentTypeNames() { return kContentTypeNames; }
std::u16string CategoryName(REFGUID guid) { return NameIn(kCategoryNames, guid); }
std::u16string EventName(REFGUID guid) { return NameIn(kEventNames, guid); }
std::u16string ContentTypeName(REFGUID guid) { return NameIn(kContentTypeNames, guid); }

void ShowFunctionalCategories(IPortableDevice* device) {
  // The empty second callback means that an invalid category gets no line here, although it is
  // included in the count line.
  ForEachCategory(
      device, [](IPortableDeviceCapabilities*, REFGUID category) { WriteLine(u"  " + CategoryName(category)); }, [] {});
}

void ShowFunctionalObjects(IPortableDevice* device) {
  ShowListPerCategory(device, &IPortableDeviceCapabilities::GetFunctionalObjects,
                      "Functional Objects: ", PrintObjectIdList);
}

void ShowContentTypesByCategory(IPortableDevice* device) {
  ShowListPerCategory(device, &IPortableDeviceCapabilities::GetSupportedContentTypes,
                      "Supported Content Types: ", PrintContentTypeList);
}

// False means either that the category is absent or that the device could not be asked; in the
// second case the failure has been printed. The search stops at the first match, so invalid
// entries after it are not reported.
bool HasFunctionalCategory(IPortableDevice* device, REFGUID category) {
  ComPtr<IPortableDeviceCapabilities> capabilities;
  if (FAILED(GetCapabilities(device, capabilities))) return false;
  ComPtr<IPortableDevicePropVariantCollection> categories;
  DWORD count = 0;
  if (FAILED(GetCategories(capabilities.get(), categories, count, u"Failed to get umber of functional categories")))
    return false;
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder element;
    if (FAILED(categories->GetAt(i, element.get()))) continue;
    if (!IsGuid(*element))
      InvalidCategory();
    else if (*element->puuid == category)
      return true;
  }
  return false;
}

bool HasCommand(IPortableDevice* device, REFPROPERTYKEY command) {
  ComPtr<IPortableDeviceCapabilities> capabilities;
  if (FAILED(GetCapabilities(device, capabilities))) return false;
  ComPtr<IPortableDeviceKeyCollection> commands;
  HRESULT hr = capabilities->GetSupportedCommands(commands.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get supported commands from the device", hr);
    return false;
  }
  DWORD count = 0;
  hr = commands->GetCount(&count);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get number of supported commands", hr);
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key{};
    // A property key is the pair of fmtid and pid. The same pid can occur under different fmtids,
    // so both must match; an entry that cannot be read counts as no match.
    if (SUCCEEDED(commands->GetAt(i, &key)) && key.pid == command.pid && key.fmtid == command.fmtid) return true;
  }
  return false;
}

void ShowRenderingProfiles(IPortableDevice* device) {
  // Asked first so that a device without this category gets a plain sentence and none of the
  // queries below are made.
  if (!HasFunctionalCategory(device, WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION)) {
    WriteLine("This device does not support device rendering information to display");
    return;
  }
  ComPtr<IPortableDeviceCapabilities> capabilities;
  if (FAILED(GetCapabilities(device, capabilities))) return;
  ComPtr<IPortableDevicePropVariantCollection> objects;
  HRESULT hr = capabilities->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION, objects.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get functional objects", hr);
    return;
  }
  platform::PropVariantHolder first;
  hr = objects->GetAt(0, first.get());
  if (FAILED(hr) || !IsString(*first)) {
    PrintHResult(u"Failed to get first rendering object's identifier", hr);
    return;
  }

  ComPtr<IPortableDeviceValuesCollection> profiles;
  // Dereferencing first is allowed only after the IsString test above, which guarantees a string
  // that is not null.
  if (FAILED(FetchRenderingProfiles(device, first->pwszVal, profiles))) return;
  DWORD count = 0;
  hr = profiles->GetCount(&count);
  if (FAILED(hr)) {
    // The count line below is printed after a failure as well, and has to say 0 then. hr is left
    // untouched, since the test after that line still needs it.
    count = 0;
    PrintHResult(u"Failed to get number of profiles supported by the device", hr);
  }
  WriteLine(std::to_string(count) + " Rendering Profiles are supported by this device");
  if (FAILED(hr)) return;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IPortableDeviceValues> profile;
    hr = profiles->GetAt(i, profile.put());
    if (FAILED(hr)) {
      PrintHResult(u"Failed to get rendering profile at index \"" + Number(i) + u"\"", hr);
      // One unreadable profile does not end the listing. Indexes start at 0 and are kept, so if
      // the first of three profiles fails, the headings are "Profile #1:" and "Profile #2:".
      continue;
    }
    WriteLine("Profile #" + std::to_string(i) + ":");
    PrintRenderingProfile(profile.get());
    WriteLine();
  }
}

void ShowSupportedEvents(IPortableDevice* device) {
  ComPtr<IPortableDeviceCapabilities> capabilities;
  if (FAILED(GetCapabilities(device, capabilities))) return;
  ComPtr<IPortableDevicePropVariantCollection> events;
  DWORD count = 0;
  // hr carries the failure of either query past the count line. Both failures thus print their
  // report, then "0 Supported Events found on the device", and return before the loop touches
  // events.
  HRESULT hr = capabilities->GetSupportedEvents(events.put());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get supported events from the device", hr);
  } else if (FAILED(hr = events->GetCount(&count))) {
    count = 0;
    PrintHResult(u"Failed to get number of supported events", hr);
  }
  WriteLine(std::to_string(count) + " Supported Events found on the device");
  if (FAILED(hr)) return;
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder element;
    // The read must succeed before the type is tested. Entries that fail either test are skipped
    // without a message, so the list can be shorter than the count.
    if (FAILED(events->GetAt(i, element.get())) || !IsGuid(*element)) continue;
    WriteLine(EventName(*element->puuid));
    WriteLine(EventOptionsText(capabilities.get(), *element->puuid));
  }
}

}  // namespace tolvern
