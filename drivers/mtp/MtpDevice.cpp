#include "drivers/mtp/MtpDevice.h"

#include <algorithm>
#include <chrono>

#include "drivers/FileDeviceCapabilities.h"
#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpResults.h"
#include "platform/ErrorInfo.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {

using wpd::driver::Date;
using wpd::driver::ErrorCode;
using wpd::driver::FindValue;
using wpd::driver::KeyList;
using wpd::driver::PropertySet;
using wpd::driver::Value;

namespace {

std::u16string Text(const std::string& utf8) { return NameFromDevice(utf8.c_str()); }

// How long a device whose transfer failed may still be seen on the bus before it counts as
// there: a second.
constexpr int kDetachLooks = 20;
constexpr auto kDetachLookInterval = std::chrono::milliseconds(50);

// What a person is told about a phone another program holds, and what to do about it.
std::u16string BusyText(const std::string& program) {
  if (program.starts_with("gvfs"))
    return u"The phone is in use by the desktop's file manager (" + Text(program) +
           u"); close its window or unmount the phone";
  if (!program.empty()) return u"The phone is in use by another program (" + Text(program) + u"); close it";
  return u"The phone is in use by another program; close it";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

MtpDevice::MtpDevice(UsbFacts facts, KnownNames names, std::shared_ptr<MtpLink> link)
    : deviceId_(MtpDeviceId(facts)), facts_(std::move(facts)), names_(std::move(names)), link_(std::move(link)) {}

MtpDevice::~MtpDevice() {
  StopEvents();
  std::lock_guard lock(session_);
  ReleaseDevice();
}

void MtpDevice::Relocate(UsbFacts facts, KnownNames names, std::shared_ptr<MtpLink> link) {
  std::lock_guard lock(session_);
  facts_ = std::move(facts);
  names_ = std::move(names);
  link_ = std::move(link);
}

HRESULT MtpDevice::GetManagerString(wpd::driver::ManagerString which, std::u16string& text) {
  using wpd::driver::ManagerString;
  std::lock_guard lock(session_);
  auto first = [](std::initializer_list<const std::string*> candidates) {
    for (const std::string* c : candidates)
      if (!c->empty()) return Text(*c);
    return std::u16string();
  };
  switch (which) {
    case ManagerString::FriendlyName:
      text = first({&info_.friendlyName, &info_.model, &facts_.product, &names_.product});
      if (text.empty()) text = u"MTP device";
      return S_OK;
    case ManagerString::Manufacturer:
      text = first({&info_.manufacturer, &facts_.manufacturer, &names_.vendor});
      return S_OK;
    case ManagerString::Description:
      text = u"Media Transfer Protocol device";
      if (const std::u16string model = first({&info_.model, &facts_.product, &names_.product}); !model.empty())
        text += u" " + model;
      return S_OK;
  }
  return E_INVALIDARG;
}

// Whether the device has left the bus. A transfer that failed on the bus is often seen before
// the system has taken the device off it (a pulled cable), so the device is given a moment;
// so is a failure without a reason, which may be one too.
bool MtpDevice::Detached(const MtpFailure& failure) const {
  if (!link_->StillAttached()) return true;
  if (!failure.transferFailed && !failure.unexplained()) return false;
  for (int look = 0; look < kDetachLooks; ++look) {
    std::this_thread::sleep_for(kDetachLookInterval);
    if (!link_->StillAttached()) return true;
  }
  return false;
}

HRESULT MtpDevice::Failure() {
  const MtpFailure failure = transport_ ? transport_->TakeFailure() : MtpFailure{};
  if (Detached(failure)) {
    lost_ = true;
    return kNotConnected;
  }
  if (failure.storageFull) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  if (failure.cancelled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return failure.ptp ? ResultOfPtpCode(*failure.ptp) : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

HRESULT MtpDevice::Session(std::unique_lock<std::mutex>& lock) {
  if (streaming_) return kBusy;
  lock = std::unique_lock(session_);
  ++calls_;
  if (!transport_) return kNotConnected;
  if (lost_) return kNotConnected;
  return S_OK;
}

void MtpDevice::ReleaseDevice() {
  // Ending the session is a transaction too, which a waiting notification would stall, so
  // reads stay queued until the transport is gone; only this thread, which runs that
  // transaction's USB events, may queue them then.
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    queue_->closer = std::this_thread::get_id();
  }
  transport_.reset();
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    queue_->transport = nullptr;
  }
  storages_.clear();
  objects_.Clear();
  announced_.clear();
}

HRESULT MtpDevice::Open(bool readWrite) {
  (void)readWrite;  // a read-only storage refuses writes itself
  bool lost;
  {
    std::lock_guard lock(session_);
    lost = lost_;
  }
  // A device that went away in the session before is opened anew; its event thread has ended.
  if (lost) StopEvents();
  {
    std::lock_guard lock(session_);
    if (lost_) ReleaseDevice();
    if (!transport_) {
      lost_ = false;
      transport_ = link_->Open();
      if (!transport_) {
        if (!link_->StillAttached()) return kNotConnected;
        // The desktop's MTP mount or another program holds the device.
        if (link_->HeldByAnotherProgram()) {
          platform::SetErrorDescription(kBusy, BusyText(link_->HoldingProgram()));
          return kBusy;
        }
        return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
      }
      info_ = transport_->ReadDeviceInfo();
      partialReadsPast4GiB_.reset();
      capabilities_ = FileDeviceCapabilities({.moves = info_.canMove});
      // A locked phone shows no storage yet; listing the device says so.
      (void)ReadStorages();
      (void)transport_->TakeFailure();
    }
  }
  ++sessions_;
  StartEvents();
  return S_OK;
}

void MtpDevice::Close() {
  if (sessions_ == 0 || --sessions_ > 0) return;
  StopEvents();
  std::lock_guard lock(session_);
  ReleaseDevice();
}

HRESULT MtpDevice::ReadStorages() {
  if (!transport_->ReadStorages(storages_)) {
    const HRESULT hr = Failure();
    return hr == kNotConnected ? hr : S_OK;  // no storage to show
  }
  return S_OK;
}

const MtpStorage* MtpDevice::FindStorage(std::uint32_t id) const {
  for (const MtpStorage& storage : storages_)
    if (storage.id == id) return &storage;
  return nullptr;
}

bool MtpDevice::StorageWritable(std::uint32_t id) const {
  const MtpStorage* storage = FindStorage(id);
  return storage && storage->access == 0;
}

HRESULT MtpDevice::ListFolder(const FolderKey& folder, std::vector<std::uint32_t>* handles) {
  std::vector<MtpObject> listing;
  if (!transport_->List(folder.first, folder.second, listing)) return Failure();
  std::vector<std::uint32_t> now = objects_.SetListing(folder, listing);
  if (handles) *handles = std::move(now);
  return S_OK;
}

HRESULT MtpDevice::Find(std::uint32_t handle, MtpObject& entry) {
  if (const MtpObject* known = objects_.Find(handle)) {
    entry = *known;
    return S_OK;
  }
  if (!transport_->Describe(handle, entry)) {
    const HRESULT hr = transport_->HasFailure() ? Failure() : kNotFound;
    return hr == kNotConnected ? hr : kNotFound;
  }
  if (entry.parent == 0) entry.parent = kRoot;
  objects_.Remember(entry);
  return S_OK;
}

HRESULT MtpDevice::ResolveFolder(const std::u16string& folderId, FolderKey& folder) {
  ObjectRef ref;
  if (!ParseObjectId(folderId, ref)) return kNotFound;
  if (ref.kind == ObjectKind::Device) return E_INVALIDARG;  // objects live in a storage
  if (ref.kind == ObjectKind::Storage) {
    if (!FindStorage(ref.id)) return kNotFound;
    folder = {ref.id, kRoot};
    return S_OK;
  }
  MtpObject entry;
  if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
  if (!entry.folder()) return E_INVALIDARG;
  folder = {entry.storage, entry.handle};
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Properties

PropertySet MtpDevice::DeviceProperties() const {
  PropertySet set;
  const std::u16string friendly = Text(info_.friendlyName.empty() ? info_.model : info_.friendlyName);
  set.emplace_back(WPD_OBJECT_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string());
  set.emplace_back(WPD_OBJECT_NAME, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_DEVICE);
  set.emplace_back(WPD_DEVICE_FRIENDLY_NAME, friendly.empty() ? Text(facts_.product) : friendly);
  set.emplace_back(WPD_DEVICE_MANUFACTURER, Text(info_.manufacturer));
  set.emplace_back(WPD_DEVICE_MODEL, Text(info_.model));
  set.emplace_back(WPD_DEVICE_SERIAL_NUMBER, Text(info_.serial));
  set.emplace_back(WPD_DEVICE_FIRMWARE_VERSION, Text(info_.version));
  set.emplace_back(WPD_DEVICE_PROTOCOL, std::u16string(u"MTP: 1.00"));
  set.emplace_back(WPD_DEVICE_TYPE, ULONG{WPD_DEVICE_TYPE_GENERIC});
  set.emplace_back(WPD_DEVICE_TRANSPORT, ULONG{WPD_DEVICE_TRANSPORT_USB});
  if (info_.batteryPercent) {
    set.emplace_back(WPD_DEVICE_POWER_SOURCE, ULONG{0});  // battery
    set.emplace_back(WPD_DEVICE_POWER_LEVEL, *info_.batteryPercent);
  }
  return set;
}

PropertySet MtpDevice::StorageProperties(const MtpStorage& storage) const {
  PropertySet set;
  const std::u16string id = StorageObjectId(storage.id);
  set.emplace_back(WPD_OBJECT_ID, id);
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_NAME,
                   storage.description.empty() ? std::u16string(u"Storage") : Text(storage.description));
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, id);
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_STORAGE);
  // MTP's storage types and access capabilities use WPD's numbers.
  set.emplace_back(WPD_STORAGE_TYPE, ULONG{storage.type});
  set.emplace_back(WPD_STORAGE_CAPACITY, ULONGLONG{storage.capacity});
  set.emplace_back(WPD_STORAGE_FREE_SPACE_IN_BYTES, ULONGLONG{storage.free});
  set.emplace_back(WPD_STORAGE_DESCRIPTION, Text(storage.description));
  if (!storage.volume.empty()) set.emplace_back(WPD_STORAGE_SERIAL_NUMBER, Text(storage.volume));
  set.emplace_back(WPD_STORAGE_ACCESS_CAPABILITY, ULONG{storage.access});
  return set;
}

// Only the keys asked for are worked out (all when keys is null): a listing asks every object
// for its name alone, and the path and date cost more than the rest of the call.
PropertySet MtpDevice::ObjectProperties(const MtpObject& entry, const KeyList* keys) const {
  PropertySet set;
  const auto want = [keys](const PROPERTYKEY& key) {
    return !keys || std::find(keys->begin(), keys->end(), key) != keys->end();
  };
  const bool file = !entry.folder();
  if (want(WPD_OBJECT_ID)) set.emplace_back(WPD_OBJECT_ID, ObjectIdOfHandle(entry.handle));
  if (want(WPD_OBJECT_PARENT_ID)) set.emplace_back(WPD_OBJECT_PARENT_ID, objects_.ParentIdOf(entry));
  if (want(WPD_OBJECT_NAME)) set.emplace_back(WPD_OBJECT_NAME, NameFromDevice(entry.name.c_str()));
  if (file && want(WPD_OBJECT_ORIGINAL_FILE_NAME))
    set.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, NameFromDevice(entry.name.c_str()));
  if (want(WPD_OBJECT_PERSISTENT_UNIQUE_ID))
    set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, objects_.PersistentIdOf(entry));
  if (want(WPD_OBJECT_CONTENT_TYPE)) set.emplace_back(WPD_OBJECT_CONTENT_TYPE, ContentTypeOf(entry.type, entry.name));
  if (want(WPD_OBJECT_FORMAT)) set.emplace_back(WPD_OBJECT_FORMAT, FormatOfFileType(entry.type));
  if (file && want(WPD_OBJECT_SIZE)) set.emplace_back(WPD_OBJECT_SIZE, ULONGLONG{entry.size});
  if (entry.modified > 0 && want(WPD_OBJECT_DATE_MODIFIED))
    set.emplace_back(WPD_OBJECT_DATE_MODIFIED, Date{OleDateOfTime(entry.modified)});
  if (want(WPD_OBJECT_ISHIDDEN)) set.emplace_back(WPD_OBJECT_ISHIDDEN, false);
  if (want(WPD_OBJECT_ISSYSTEM)) set.emplace_back(WPD_OBJECT_ISSYSTEM, false);
  if (want(WPD_OBJECT_CAN_DELETE)) {
    const MtpStorage* storage = FindStorage(entry.storage);
    set.emplace_back(WPD_OBJECT_CAN_DELETE, storage && storage->access != 1);
  }
  if (want(WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID))
    set.emplace_back(WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID, StorageObjectId(entry.storage));
  return set;
}

HRESULT MtpDevice::EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) {
  children.clear();
  ObjectRef ref;
  if (!ParseObjectId(parentId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  std::vector<std::uint32_t> handles;
  switch (ref.kind) {
    case ObjectKind::Device:
      if (const HRESULT hr = ReadStorages(); FAILED(hr)) return hr;
      // A locked phone answers with no storage at all until it is unlocked.
      if (storages_.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
      for (const MtpStorage& storage : storages_) children.push_back(StorageObjectId(storage.id));
      return S_OK;
    case ObjectKind::Storage:
      if (!FindStorage(ref.id)) return kNotFound;
      if (const HRESULT hr = ListFolder({ref.id, kRoot}, &handles); FAILED(hr)) return hr;
      break;
    case ObjectKind::Object: {
      MtpObject entry;
      if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
      if (!entry.folder()) return S_OK;
      if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &handles); FAILED(hr)) return hr;
      break;
    }
  }
  children.reserve(handles.size());
  for (const std::uint32_t handle : handles) children.push_back(ObjectIdOfHandle(handle));
  return S_OK;
}

HRESULT MtpDevice::GetValues(const std::u16string& objectId, const KeyList* keys, PropertySet& values) {
  values.clear();
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  PropertySet all;
  if (ref.kind == ObjectKind::Device) {
    all = DeviceProperties();
  } else if (ref.kind == ObjectKind::Storage) {
    const MtpStorage* storage = FindStorage(ref.id);
    if (!storage) return kNotFound;
    all = StorageProperties(*storage);
  } else {
    MtpObject entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    all = ObjectProperties(entry, keys);
  }
  if (!keys) {
    values = std::move(all);
    return S_OK;
  }
  for (const PROPERTYKEY& key : *keys)
    if (const Value* value = FindValue(all, key)) values.emplace_back(key, *value);
  return S_OK;
}

HRESULT MtpDevice::GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                         PropertySet& attributes) {
  attributes.clear();
  PropertySet all;
  if (const HRESULT hr = GetValues(objectId, nullptr, all); FAILED(hr)) return hr;
  if (!FindValue(all, key)) return kNotFound;
  ObjectRef ref;
  ParseObjectId(objectId, ref);
  bool canWrite = false;
  if (ref.kind == ObjectKind::Object && (key == WPD_OBJECT_NAME || key == WPD_OBJECT_ORIGINAL_FILE_NAME)) {
    std::lock_guard lock(session_);
    const MtpObject* object = objects_.Find(ref.id);
    canWrite = object && StorageWritable(object->storage);
  }
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FORM, ULONG{WPD_PROPERTY_ATTRIBUTE_FORM_UNSPECIFIED});
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, canWrite);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FAST_PROPERTY, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_VARTYPE, ULONG{wpd::PropertyKeyType(key)});
  return S_OK;
}

HRESULT MtpDevice::SetValues(const std::u16string& objectId, const PropertySet& values, PropertySet& results) {
  results.clear();
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::vector<PropertySet> events;
  bool anyFailed = false;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    MtpObject entry;
    if (ref.kind == ObjectKind::Object)
      if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    for (const auto& [key, value] : values) {
      HRESULT hr = S_OK;
      if (ref.kind != ObjectKind::Object) {
        hr = E_ACCESSDENIED;  // the device and its storages are what they are
      } else if (key == WPD_OBJECT_NAME || (key == WPD_OBJECT_ORIGINAL_FILE_NAME && !entry.folder())) {
        const std::u16string* text = value.get<std::u16string>();
        std::string name;
        if (!text || !NameToDevice(*text, name)) {
          hr = E_INVALIDARG;
        } else if (name != entry.name) {
          if (!transport_->Rename(entry.handle, name)) {
            hr = Failure();
          } else {
            entry.name = name;
            objects_.Remember(entry);
            PropertySet event = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
            events.push_back(std::move(event));
          }
        }
      } else {
        hr = FindValue(ObjectProperties(entry), key) ? E_ACCESSDENIED : kNotSupported;
      }
      anyFailed |= FAILED(hr);
      results.emplace_back(key, ErrorCode{hr});
    }
  }
  Deliver(std::move(events));
  return anyFailed ? S_FALSE : S_OK;
}

// ---------------------------------------------------------------------------------------------
// Data

HRESULT MtpDevice::GetSupportedResources(const std::u16string& objectId, KeyList& resources) {
  resources.clear();
  PropertySet values;
  if (const HRESULT hr = GetValues(objectId, nullptr, values); FAILED(hr)) return hr;
  if (FindValue(values, WPD_OBJECT_SIZE)) resources.push_back(WPD_RESOURCE_DEFAULT);
  return S_OK;
}

HRESULT MtpDevice::GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                         PropertySet& attributes) {
  attributes.clear();
  PropertySet values;
  if (const HRESULT hr = GetValues(objectId, nullptr, values); FAILED(hr)) return hr;
  const Value* size = FindValue(values, WPD_OBJECT_SIZE);
  if (!size || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, *size);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_WRITE, false);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_READ_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_WRITE_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_FORMAT, *FindValue(values, WPD_OBJECT_FORMAT));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_DEFAULT);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Creating

HRESULT MtpDevice::CreateObject(const PropertySet& properties, std::u16string& objectId) {
  objectId.clear();
  const std::u16string* parentId = StringValue(properties, WPD_OBJECT_PARENT_ID);
  const Value* typeValue = FindValue(properties, WPD_OBJECT_CONTENT_TYPE);
  const GUID* type = typeValue ? typeValue->get<GUID>() : nullptr;
  if (!parentId) return E_INVALIDARG;
  // Only folders exist without data on an MTP device.
  if (!type || !(*type == WPD_CONTENT_TYPE_FOLDER)) return kNotSupported;
  const std::u16string* name = StringValue(properties, WPD_OBJECT_NAME);
  if (!name || name->empty()) name = StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME);
  std::string bytes;
  if (!name || !NameToDevice(*name, bytes)) return E_INVALIDARG;
  PropertySet event;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    FolderKey folder;
    if (const HRESULT hr = ResolveFolder(*parentId, folder); FAILED(hr)) return hr;
    if (!StorageWritable(folder.first)) return E_ACCESSDENIED;
    if (!objects_.Listing(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    if (objects_.ChildNamed(folder, bytes)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    const std::uint32_t handle = transport_->CreateFolder(bytes, folder.second, folder.first);
    if (handle == 0) return Failure();
    MtpObject entry;
    entry.handle = handle;
    entry.parent = folder.second;
    entry.storage = folder.first;
    entry.name = bytes;
    entry.type = LIBMTP_FILETYPE_FOLDER;
    entry.modified = std::time(nullptr);
    objects_.Remember(entry);
    objects_.AddToListing(folder, handle);
    objects_.SetEmpty({folder.first, handle});
    announced_.insert(handle);
    objectId = ObjectIdOfHandle(handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Deleting and moving

HRESULT MtpDevice::DeleteTree(const MtpObject& entry, std::vector<MtpObject>& removed) {
  if (entry.folder()) {
    std::vector<std::uint32_t> children;
    if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &children); FAILED(hr)) return hr;
    for (const std::uint32_t handle : children) {
      const MtpObject child = *objects_.Find(handle);
      if (const HRESULT hr = DeleteTree(child, removed); FAILED(hr)) return hr;
    }
  }
  if (!transport_->Delete(entry.handle)) return Failure();
  removed.push_back(entry);
  objects_.Forget(entry.handle);
  announced_.insert(entry.handle);
  return S_OK;
}

HRESULT MtpDevice::Delete(const std::u16string& objectId, bool recursive) {
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::vector<PropertySet> events;
  HRESULT result;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    if (ref.kind != ObjectKind::Object) return E_ACCESSDENIED;
    MtpObject entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    if (entry.folder() && !recursive) {
      std::vector<std::uint32_t> children;
      if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &children); FAILED(hr)) return hr;
      if (!children.empty()) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
    }
    std::vector<MtpObject> removed;
    result = DeleteTree(entry, removed);
    for (const MtpObject& gone : removed)
      events.push_back({{WPD_EVENT_PARAMETER_EVENT_ID, WPD_EVENT_OBJECT_REMOVED},
                        {WPD_OBJECT_ID, ObjectIdOfHandle(gone.handle)},
                        {WPD_OBJECT_PARENT_ID, objects_.ParentIdOf(gone)},
                        {WPD_OBJECT_NAME, NameFromDevice(gone.name.c_str())}});
  }
  Deliver(std::move(events));
  return result;
}

HRESULT MtpDevice::Move(const std::u16string& objectId, const std::u16string& destinationFolderId) {
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  PropertySet event;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    if (ref.kind != ObjectKind::Object) return E_ACCESSDENIED;
    if (!info_.canMove) return kNotSupported;
    MtpObject entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    FolderKey destination;
    if (const HRESULT hr = ResolveFolder(destinationFolderId, destination); FAILED(hr)) return hr;
    if (destination == FolderKey{entry.storage, entry.parent}) return S_OK;
    // A folder cannot go into itself or below itself.
    if (objects_.IsWithin(destination.second, entry.handle)) return E_INVALIDARG;
    if (!transport_->Move(entry.handle, destination.first, destination.second)) return Failure();
    objects_.Forget(entry.handle);
    entry.storage = destination.first;
    entry.parent = destination.second;
    objects_.Remember(entry);
    objects_.AddToListing(destination, entry.handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

HRESULT MtpDevice::ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) {
  objectId.clear();
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  ObjectRef ref;
  if (ParseObjectId(persistentId, ref) && ref.kind == ObjectKind::Device) {
    objectId = persistentId;
    return S_OK;
  }
  const std::u16string head = persistentId.substr(0, std::min<std::size_t>(9, persistentId.size()));
  if (!ParseObjectId(head, ref) || ref.kind != ObjectKind::Storage) return kNotFound;
  if (!FindStorage(ref.id)) return kNotFound;
  if (persistentId.size() == head.size()) {
    objectId = head;
    return S_OK;
  }
  if (persistentId[head.size()] != u'/') return kNotFound;
  // Walk the path one folder at a time, listing only the folders on it.
  FolderKey folder{ref.id, kRoot};
  std::size_t at = head.size() + 1;
  std::uint32_t found = 0;
  while (at <= persistentId.size()) {
    const std::size_t slash = std::min(persistentId.find(u'/', at), persistentId.size());
    const std::string name = platform::ToUtf8(std::u16string_view(persistentId).substr(at, slash - at));
    if (!objects_.Listing(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    found = objects_.ChildNamed(folder, name);
    if (!found) return kNotFound;
    folder = {ref.id, found};
    at = slash + 1;
  }
  objectId = ObjectIdOfHandle(found);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

const wpd::driver::DeviceCapabilities& MtpDevice::Capabilities() { return capabilities_; }

HRESULT MtpDevice::GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) {
  objectIds.clear();
  const bool all = category == WPD_FUNCTIONAL_CATEGORY_ALL;
  if (all || category == WPD_FUNCTIONAL_CATEGORY_DEVICE) objectIds.emplace_back(u"DEVICE");
  if (all || category == WPD_FUNCTIONAL_CATEGORY_STORAGE) {
    std::lock_guard lock(session_);
    for (const MtpStorage& storage : storages_) objectIds.push_back(StorageObjectId(storage.id));
  }
  return S_OK;
}

HRESULT MtpDevice::SendCommand(const PropertySet& parameters, PropertySet& results) {
  (void)parameters;
  results.clear();
  results.emplace_back(WPD_PROPERTY_COMMON_HRESULT, ErrorCode{kNotSupported});
  return kNotSupported;
}

}  // namespace drivers::mtp
