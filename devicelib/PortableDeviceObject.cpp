// One object of a device's content: cached names and types, display name and path, children,
// and its data as a stream, a file record or a local file.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>

#include "devicelib/PortableDeviceUtils.h"
#include "fileutils/ExtFileUtils.h"
#include "platform/PageBuffer.h"
#include "platform/SystemServices.h"

namespace devicelib {

namespace {

// The current local date and time as a date-time.
TDateTime Now() { return platform::CurrentOleDate(); }

}  // namespace

// Keeps AObjectID as a view rather than a copy, so the text behind it must outlive the object.
// FIndex stays 0 here; the catalogue's EnumerateObject sets it once the entry is in the list.
// AParentIndex is -1 and ALevel 0 for the object the walk starts from.
TPortableDeviceObject::TPortableDeviceObject(TPortableDeviceContent* AContent, std::u16string_view AObjectID,
                                             std::int32_t AParentIndex, std::int32_t ALevel)
    : FObjectID(AObjectID), FContent(AContent), FParentIndex(AParentIndex), FLevel(ALevel) {}

namespace {

// The properties an object caches, read together when the first of them is asked for.
constexpr PROPERTYKEY kCachedKeys[] = {WPD_OBJECT_PARENT_ID, WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME,
                                       WPD_OBJECT_CONTENT_TYPE, WPD_OBJECT_FORMAT};
// The times and the size, read afresh at every request.
constexpr PROPERTYKEY kDetailKeys[] = {WPD_OBJECT_DATE_CREATED, WPD_OBJECT_DATE_MODIFIED, WPD_OBJECT_SIZE};
// Both, for an object whose cached properties have not been read yet.
constexpr PROPERTYKEY kCachedAndDetailKeys[] = {
    WPD_OBJECT_PARENT_ID, WPD_OBJECT_NAME,         WPD_OBJECT_ORIGINAL_FILE_NAME, WPD_OBJECT_CONTENT_TYPE,
    WPD_OBJECT_FORMAT,    WPD_OBJECT_DATE_CREATED, WPD_OBJECT_DATE_MODIFIED,      WPD_OBJECT_SIZE};
// What a file list reads: the modification time and size, with the type and the original name
// while those are not cached.
constexpr PROPERTYKEY kListedKeys[] = {WPD_OBJECT_DATE_MODIFIED, WPD_OBJECT_SIZE};
// Holds two of the five cached keys, which is why ListedDetails leaves FCachedKeysRead alone:
// setting it after this request would make the parent, name and format be fetched one by one
// instead of together.
constexpr PROPERTYKEY kListedAndCachedKeys[] = {WPD_OBJECT_CONTENT_TYPE, WPD_OBJECT_ORIGINAL_FILE_NAME,
                                                WPD_OBJECT_DATE_MODIFIED, WPD_OBJECT_SIZE};

}  // namespace

HRESULT TPortableDeviceObject::ReadValues(std::span<const PROPERTYKEY> AKeys,
                                          ComPtr<IPortableDeviceValues>& AValues) const {
  // The identifier goes out as a bare pointer without its length, so the service depends on the
  // NUL that the catalogue's text store puts after it.
  return FContent->ReadValues(FObjectID.data(), AKeys, AValues);
}

// Asks the device at each call and caches no value. The result is either the failure of the
// request or, when the request went through, the code of this one value, so a caller has to test
// it before reading pv.
HRESULT TPortableDeviceObject::GetProperty(const PROPERTYKEY& PropertyKey, PROPVARIANT* pv) const {
  ComPtr<IPortableDeviceValues> values;
  if (const HRESULT hr = ReadValues({&PropertyKey, 1}, values); FAILED(hr)) return hr;
  return values->GetValue(PropertyKey, pv);
}

// The first read of a cached property reads all of them in one request and fills the other
// caches with what it got, as their own first reads would have; a property that request
// could not give is read on its own when it is asked for, as before.
HRESULT TPortableDeviceObject::GetCachedProperty(const PROPERTYKEY& AKey, PROPVARIANT* pv) const {
  if (FCachedKeysRead) return GetProperty(AKey, pv);
  // Set before the request, so a joint read that fails is not repeated: later calls go through
  // GetProperty for their own key.
  FCachedKeysRead = true;
  ComPtr<IPortableDeviceValues> values;
  if (const HRESULT hr = ReadValues(kCachedKeys, values); FAILED(hr)) return hr;
  // AKey is skipped because the caller receives it through pv and fills that cache itself; storing
  // it here too would do the work twice.
  StoreCachedValues(*values.get(), kCachedKeys, &AKey);
  return values->GetValue(AKey, pv);
}

void TPortableDeviceObject::StoreCachedValues(IPortableDeviceValues& AValues, std::span<const PROPERTYKEY> AKeys,
                                              const PROPERTYKEY* ASkipped) const {
  for (const PROPERTYKEY& key : AKeys) {
    if (ASkipped && key == *ASkipped) continue;
    // The detail requests also carry dates and the size. Without this filter they would reach the
    // last else below, which takes any key left over to be the original name.
    if (std::find(std::begin(kCachedKeys), std::end(kCachedKeys), key) == std::end(kCachedKeys)) continue;
    if (key == WPD_OBJECT_CONTENT_TYPE || key == WPD_OBJECT_FORMAT) {
      // Read in place: a GUID needs no copy in task memory.
      const bool type = key == WPD_OBJECT_CONTENT_TYPE;
      GUID& cache = type ? FContentType : FObjectFormat;
      // A cache that is already filled wins over the newly read value, so a type or format once
      // reported does not change during the object's life.
      if (!(cache == GUID_NULL)) continue;
      GUID value{};
      const HRESULT hr = AValues.GetGuidValue(key, &value);
      // A value that is present but is no GUID becomes "unspecified", the same answer
      // GuidOrUnspecified gives for a single read. Other failures leave the cache at GUID_NULL,
      // and the property is then read on its own when asked for.
      if (hr == DISP_E_TYPEMISMATCH)
        cache = type ? WPD_CONTENT_TYPE_UNSPECIFIED : WPD_OBJECT_FORMAT_UNSPECIFIED;
      else if (SUCCEEDED(hr))
        cache = value;
      continue;
    }
    platform::PropVariantHolder value;
    if (FAILED(AValues.GetValue(key, value.get()))) continue;
    if (key == WPD_OBJECT_PARENT_ID)
      StoreString(FParentID, *value.get());
    else if (key == WPD_OBJECT_NAME)
      StoreString(FObjectName, *value.get());
    else
      StoreString(FOriginalName, *value.get());
  }
}

// An empty cache doubles as "not read yet". A missing, empty or non-string value therefore leaves
// it empty, and CachedString asks the device again at the next call.
void TPortableDeviceObject::StoreString(std::u16string& ACache, const PROPVARIANT& AValue) {
  if (ACache.empty() && AValue.vt == VT_LPWSTR && AValue.pwszVal)
    ACache.assign(AValue.pwszVal, platform::TextLength(AValue.pwszVal));
}

GUID TPortableDeviceObject::GuidOrUnspecified(const PROPVARIANT& AValue, const GUID& AUnspecified) {
  return AValue.vt == VT_CLSID && AValue.puuid ? *AValue.puuid : AUnspecified;
}

// On the first miss GetCachedProperty may fill the sibling caches as a side effect, but not ACache
// itself, which is stored here. A failed read gives an empty text and is tried again next time.
std::u16string TPortableDeviceObject::CachedString(std::u16string& ACache, const PROPERTYKEY& AKey) const {
  if (!ACache.empty()) return ACache;
  platform::PropVariantHolder value;
  if (FAILED(GetCachedProperty(AKey, value.get()))) return {};
  StoreString(ACache, *value.get());
  return ACache;
}

std::u16string TPortableDeviceObject::ParentID() const { return CachedString(FParentID, WPD_OBJECT_PARENT_ID); }

std::u16string TPortableDeviceObject::ObjectName() const { return CachedString(FObjectName, WPD_OBJECT_NAME); }

std::u16string TPortableDeviceObject::OriginalName() const {
  return CachedString(FOriginalName, WPD_OBJECT_ORIGINAL_FILE_NAME);
}

GUID TPortableDeviceObject::ContentType() const {
  if (!(FContentType == GUID_NULL)) return FContentType;
  platform::PropVariantHolder value;
  // A failed read answers "unspecified" without caching it, so a later call can still obtain the
  // real type. ObjectFormat differs: it keeps "unspecified" after a failure and does not ask
  // again.
  if (FAILED(GetCachedProperty(WPD_OBJECT_CONTENT_TYPE, value.get()))) return WPD_CONTENT_TYPE_UNSPECIFIED;
  FContentType = GuidOrUnspecified(*value.get(), WPD_CONTENT_TYPE_UNSPECIFIED);
  return FContentType;
}

TObjectFormat TPortableDeviceObject::ObjectFormat() const {
  if (FObjectFormat == GUID_NULL) {
    platform::PropVariantHolder value;
    const HRESULT hr = GetCachedProperty(WPD_OBJECT_FORMAT, value.get());
    FObjectFormat =
        SUCCEEDED(hr) ? GuidOrUnspecified(*value.get(), WPD_OBJECT_FORMAT_UNSPECIFIED) : WPD_OBJECT_FORMAT_UNSPECIFIED;
  }
  return ObjectFormatOf(FObjectFormat);
}

TObjectType TPortableDeviceObject::ObjectType() const {
  const GUID contentType = ContentType();
  // The device and its storages are both functional objects, and the parent tells them apart: a
  // storage whose parent is "DEVICE" is otRoot, while an object without a parent is otDevice. A
  // parent that could not be read also comes back empty and counts as none.
  if (contentType == WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT) return ParentID().empty() ? otDevice : otRoot;
  if (contentType == WPD_CONTENT_TYPE_FOLDER) return otFolder;
  // ContentTypePosition gives 0 for a type the table does not hold, so the first row's flag
  // decides for unknown types.
  return IsFileContentType(ContentTypePosition(contentType)) ? otFile : otUnknown;
}

// Files prefer the original file name, other objects the object name, and each falls back to the
// other one. With neither, a file with the identifier "o12" shows as "o12.data" and a folder as
// plain "o12". The result is empty only if the identifier is.
std::u16string TPortableDeviceObject::DisplayName() const {
  if (ObjectType() == otFile) {
    if (std::u16string name = OriginalName(); !name.empty()) return name;
    if (std::u16string name = ObjectName(); !name.empty()) return name;
    return std::u16string(FObjectID) + u".data";
  }
  if (std::u16string name = ObjectName(); !name.empty()) return name;
  if (std::u16string name = OriginalName(); !name.empty()) return name;
  return std::u16string(FObjectID);
}

std::u16string TPortableDeviceObject::ObjectExtension() const { return ObjectFormatExtension(ObjectFormat()); }

std::u16string TPortableDeviceObject::AddNameExtension(const std::u16string& AFilename) const {
  const std::u16string extension = ObjectExtension();
  // Without this return, a name such as "photo" would come out as "photo." for a format that has
  // no extension.
  if (extension.empty()) return AFilename;
  const std::size_t separator = AFilename.rfind(u'/');
  const std::size_t dot = AFilename.rfind(u'.');
  const bool hasExtension = dot != std::u16string::npos && (separator == std::u16string::npos || dot > separator);
  return hasExtension ? AFilename : AFilename + u"." + extension;
}

// Builds the path from the object upwards, putting each ancestor's display name in front. A file
// "a.jpg" in folder "DCIM" on storage "Internal" grows from "a.jpg" to "DCIM\a.jpg" to
// "Internal\DCIM\a.jpg"; the walk then meets "DEVICE" as the parent and stops, so the device's own
// name is not part of the path.
std::u16string TPortableDeviceObject::Path() const {
  std::u16string path = DisplayName();
  std::u16string parentID = ParentID();
  // Each step moves to an ancestor; the bound stops a device whose parent links form a cycle.
  for (std::int32_t steps = 0;
       !parentID.empty() && !SameText(parentID, WPD_DEVICE_OBJECT_ID) && steps <= FContent->ObjectCount(); ++steps) {
    const TPortableDeviceObject* parent = FContent->GetObjectByID(parentID);
    // A parent identifier that the catalogue does not hold ends the walk, and the path built so
    // far is returned without an error.
    if (!parent) break;
    std::u16string prefix = parent->DisplayName();
    // A parent name that already ends in a backslash gets no second one.
    if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
    path.insert(0, prefix);
    parentID = parent->ParentID();
  }
  return path;
}

std::int32_t TPortableDeviceObject::ChildCount() const {
  // The -1 marks "not counted yet". GetChildByName and GetChildByOriginalName loop up to this
  // number, so it should first be asked for after the catalogue walk has added the children.
  if (FChildCount < 0) FChildCount = static_cast<std::int32_t>(FChildObjects.size());
  return FChildCount;
}

void TPortableDeviceObject::AddChild(std::int32_t AIndex) { FChildObjects.push_back(AIndex); }

TPortableDeviceObject* TPortableDeviceObject::GetChild(std::int32_t Index) const {
  if (Index < 0 || Index >= static_cast<std::int32_t>(FChildObjects.size())) return nullptr;
  // FChildObjects holds catalogue indexes, not child positions: with the children {3, 7},
  // GetChild(1) returns the catalogue's object 7. The indexes belong to the refresh that created
  // this object.
  return FContent->GetObject(FChildObjects[Index]);
}

// Compares the object name, not the display name, which for a file may be the original name
// instead. With several matches the first child in the walk's order wins. Names not cached yet are
// read from the device along the way, so the first search of a large folder can be slow.
TPortableDeviceObject* TPortableDeviceObject::GetChildByName(std::u16string_view AName) const {
  for (std::int32_t i = 0; i < ChildCount(); ++i)
    if (TPortableDeviceObject* child = GetChild(i); child && SameText(child->ObjectName(), AName)) return child;
  return nullptr;
}

TPortableDeviceObject* TPortableDeviceObject::GetChildByOriginalName(std::u16string_view AName) const {
  for (std::int32_t i = 0; i < ChildCount(); ++i)
    if (TPortableDeviceObject* child = GetChild(i); child && SameText(child->OriginalName(), AName)) return child;
  return nullptr;
}

// Any variant that is not VT_DATE, including one left empty by a failed read, gives the current
// time. Two calls for an object without a date can therefore return different times.
TDateTime TPortableDeviceObject::DateOrNow(const PROPVARIANT& AValue) {
  return AValue.vt == VT_DATE ? AValue.date : Now();
}

// A size counts only when it arrives as VT_UI8. A result of 0 can thus mean an empty object as
// well as a size that is missing or has another variant type.
std::int64_t TPortableDeviceObject::SizeOrZero(const PROPVARIANT& AValue) {
  return AValue.vt == VT_UI8 ? static_cast<std::int64_t>(AValue.uhVal.QuadPart) : 0;
}

TDateTime TPortableDeviceObject::DateProperty(const PROPERTYKEY& AKey) const {
  platform::PropVariantHolder value;
  return SUCCEEDED(GetProperty(AKey, value.get())) ? DateOrNow(*value.get()) : Now();
}

TDateTime TPortableDeviceObject::CreationTime() const { return DateProperty(WPD_OBJECT_DATE_CREATED); }

TDateTime TPortableDeviceObject::LastWriteTime() const { return DateProperty(WPD_OBJECT_DATE_MODIFIED); }

std::int64_t TPortableDeviceObject::Size() const {
  platform::PropVariantHolder value;
  return SUCCEEDED(GetProperty(WPD_OBJECT_SIZE, value.get())) ? SizeOrZero(*value.get()) : 0;
}

TPortableDeviceObject::TDetails TPortableDeviceObject::Details() const {
  platform::PropVariantHolder created;
  platform::PropVariantHolder modified;
  platform::PropVariantHolder size;
  // An object whose cached properties were not read yet gets them in the same request: a
  // folder's file list asks each file for both.
  const bool withCached = !FCachedKeysRead;
  ComPtr<IPortableDeviceValues> values;
  if (SUCCEEDED(ReadValues(withCached ? std::span<const PROPERTYKEY>(kCachedAndDetailKeys) : kDetailKeys, values))) {
    if (withCached) {
      // Set only after a successful request, unlike in GetCachedProperty: when this read fails,
      // the first cached getter still tries the joint read.
      FCachedKeysRead = true;
      // Nothing is skipped here, since no caller is waiting for one of the cached properties.
      StoreCachedValues(*values.get(), kCachedAndDetailKeys, nullptr);
    }
    // A value the device did not give stays empty and falls back below.
    (void)values->GetValue(WPD_OBJECT_DATE_CREATED, created.get());
    (void)values->GetValue(WPD_OBJECT_DATE_MODIFIED, modified.get());
    (void)values->GetValue(WPD_OBJECT_SIZE, size.get());
  }
  return {DateOrNow(*created.get()), DateOrNow(*modified.get()), SizeOrZero(*size.get())};
}

TPortableDeviceObject::TListedDetails TPortableDeviceObject::ListedDetails() const {
  platform::PropVariantHolder modified;
  platform::PropVariantHolder size;
  // One missing cache is enough to ask for both again: with the type known and the original name
  // empty, the request carries both, and StoreCachedValues keeps the known type. Once the joint
  // read has happened, the short key list is used even if the name is still empty.
  const bool withCached = !FCachedKeysRead && (FContentType == GUID_NULL || FOriginalName.empty());
  ComPtr<IPortableDeviceValues> values;
  if (SUCCEEDED(ReadValues(withCached ? std::span<const PROPERTYKEY>(kListedAndCachedKeys) : kListedKeys, values))) {
    // Only the cached properties the request asked for are filled; the others stay to be read.
    if (withCached) StoreCachedValues(*values.get(), kListedAndCachedKeys, nullptr);
    (void)values->GetValue(WPD_OBJECT_DATE_MODIFIED, modified.get());
    (void)values->GetValue(WPD_OBJECT_SIZE, size.get());
  }
  return {DateOrNow(*modified.get()), SizeOrZero(*size.get())};
}

// Each failure on the way, from obtaining the property reader to a missing attribute, answers
// false, so false does not prove that the device forbids writing.
bool TPortableDeviceObject::CanWriteProperty(TObjectProperty ObjectProperty) const {
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(FContent->Content()->Properties(properties.put()))) return false;
  ComPtr<IPortableDeviceValues> attributes;
  if (FAILED(properties->GetPropertyAttributes(FObjectID.data(), ObjectPropertyKey(ObjectProperty), attributes.put())))
    return false;
  BOOL canWrite = FALSE;
  if (FAILED(attributes->GetBoolValue(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, &canWrite))) return false;
  return canWrite != FALSE;
}

HRESULT TPortableDeviceObject::OpenStream(IPortableDeviceResources* AResources,
                                          fileutils::TFileStreamData& AStreamData) const {
  DWORD optimalSize = 0;
  const HRESULT hr = AResources->GetStream(FObjectID.data(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimalSize,
                                           AStreamData.FileStream.put());
  // The size the device recommends is recorded whatever the result; CopyToFile passes it to
  // CopyBufferSize to choose its buffer.
  AStreamData.BufferSize = optimalSize;
  return hr;
}

HRESULT TPortableDeviceObject::GetFileStream(fileutils::TFileStreamData& AStreamData) const {
  AStreamData.Reset();
  ComPtr<IPortableDeviceResources> resources;
  const HRESULT hr = FContent->Content()->Transfer(resources.put());
  if (FAILED(hr)) return hr;
  return OpenStream(resources.get(), AStreamData);
}

HRESULT TPortableDeviceObject::GetFileData(fileutils::TFileData& AFileData, bool AGetStream) const {
  AFileData.Reset();
  ComPtr<IPortableDeviceResources> resources;
  // Obtained before any field is filled, and for folders and requests without a stream too, so a
  // device that refuses the transfer interface yields no record at all.
  const HRESULT hr = FContent->Content()->Transfer(resources.put());
  if (FAILED(hr)) return hr;
  AFileData.FileName = DisplayName();
  const TDetails details = Details();
  AFileData.FileSize = details.Size;
  AFileData.TimeStamps.SetTimeStamps(details.Created, details.Modified);
  if (ObjectType() == otFile) {
    AFileData.FileAttr = fileutils::faNormal;
    // The stream's result becomes the method's result. On a failure here the name, size, times and
    // attributes are already filled in.
    if (AGetStream) return OpenStream(resources.get(), AFileData.StreamData);
  } else {
    // Everything that is not otFile is reported as a directory: folders, storages, the device and
    // objects of unknown type.
    AFileData.FileAttr = fileutils::faDirectory;
  }
  return hr;
}

HRESULT TPortableDeviceObject::CopyToFile(const std::u16string& AFilename) const {
  ComPtr<IPortableDeviceResources> resources;
  CheckDeviceResult(FContent->Content()->Transfer(resources.put()),
                    u"TPortableDeviceObject.GetProperty:IPortableDeviceContent.Transfer");
  fileutils::TFileStreamData source;
  CheckDeviceResult(OpenStream(resources.get(), source),
                    u"TPortableDeviceObject.GetProperty:IPortableDeviceResources.GetStream");

  // Created only after the source stream is open, so a device that refuses the stream raises
  // before the local file is touched.
  fileutils::TReplacingFile target;
  if (DWORD error = target.Create(AFilename)) return HRESULT_FROM_WIN32(error);
  // A device that recommends no transfer size gets the same buffer as the window's copy.
  const ULONG bufferSize = fileutils::CopyBufferSize(source.BufferSize);
  const platform::PageBuffer buffer(bufferSize);
  HRESULT hr = S_OK;
  for (;;) {
    ULONG delivered = 0;
    hr = source.FileStream->Read(buffer.data(), bufferSize, &delivered);
    // The end of the data is a read that delivers nothing, not one that delivers less than the
    // buffer: 4096 bytes read into a larger buffer are written and the loop goes on. An object
    // without data stops at the first read, and an empty file is committed.
    if (FAILED(hr) || delivered == 0) break;
    // Guards the write below, which would otherwise read past the end of the buffer when a device
    // reports more bytes than were asked for.
    if (delivered > bufferSize) {
      hr = STG_E_READFAULT;
      break;
    }
    std::uint32_t written = 0;
    if (DWORD error = target.Write(buffer.data(), delivered, written)) {
      hr = HRESULT_FROM_WIN32(error);
      break;
    }
  }
  // Leaving before Commit is what keeps an existing file of that name from being replaced by a
  // partial copy.
  if (FAILED(hr)) return hr;
  if (DWORD error = target.Commit()) return HRESULT_FROM_WIN32(error);
  return S_OK;
}

}  // namespace devicelib
