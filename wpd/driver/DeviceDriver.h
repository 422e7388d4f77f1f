// The one small interface between the portable-device service and a kind of device.
//
// A driver knows its device and nothing of COM: it lists children, reads and writes
// properties, opens data streams, creates, deletes and moves objects, and describes its
// capabilities. The service's COM classes are written once over this interface; adding a kind
// of device means adding one driver folder and its device source (DeviceSource.h).
//
// Every call answers an HRESULT with the code Windows would give. The service serialises all
// calls into one driver (readers and writers included) under the driver's mutex(), so a
// driver needs no locking of its own except for what its own threads touch.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wpd/PortableDeviceDefs.h"
#include "wpd/driver/ValueSetFault.h"

namespace wpd::driver {

struct Value;
using PropertySet = std::vector<std::pair<PROPERTYKEY, Value>>;

struct Date {
  DATE value;  // OLE date, local time
};
struct ErrorCode {
  HRESULT value;
};
using Bytes = std::vector<BYTE>;
using ValueList = std::vector<Value>;              // becomes an IPortableDevicePropVariantCollection
using PropertySetList = std::vector<PropertySet>;  // becomes an IPortableDeviceValuesCollection
using KeyList = std::vector<PROPERTYKEY>;          // becomes an IPortableDeviceKeyCollection

// A property value as a driver sees it; the service turns it into a PROPVARIANT or a nested
// collection. Empty is VT_EMPTY.
struct Value {
  std::variant<std::monostate, std::u16string, ULONG, LONG, ULONGLONG, LONGLONG, bool, Date, GUID, ErrorCode, Bytes,
               PROPERTYKEY, FLOAT, DOUBLE, ValueList, PropertySet, PropertySetList, KeyList>
      data;

  Value() = default;
  template <class T>
  Value(T v) : data(std::move(v)) {}
  Value(const char16_t* s) : data(std::u16string(s)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&data);
  }
  bool empty() const { return std::holds_alternative<std::monostate>(data); }
};

// The value of key in set, or nullptr.
inline const Value* FindValue(const PropertySet& set, const PROPERTYKEY& key) {
  for (const auto& [k, v] : set)
    if (k == key) return &v;
  return nullptr;
}
// Replaces or appends.
inline void SetValue(PropertySet& set, const PROPERTYKEY& key, Value value) {
  for (auto& [k, v] : set)
    if (k == key) {
      v = std::move(value);
      return;
    }
  set.emplace_back(key, std::move(value));
}

// Data of one resource, read front to back, and from elsewhere where the reader can seek.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // Fills up to size bytes; read == 0 with S_OK is the end of the data.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG& read) = 0;
  // Total size in bytes, when known.
  virtual ULONGLONG Size() const = 0;
  // Makes the next Read start at offset bytes from the start; an offset past the end is
  // allowed, and reads there give nothing. E_NOTIMPL: this reader reads front to back only.
  virtual HRESULT Seek(ULONGLONG offset) {
    (void)offset;
    return E_NOTIMPL;
  }
};

// Data being written for a new object, a new resource or an update. Nothing is visible on the
// device until Commit succeeds; a writer destroyed without Commit leaves nothing behind.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG& written) = 0;
  // Makes the object, resource or update real; objectId names the object afterwards.
  virtual HRESULT Commit(std::u16string& objectId) = 0;
};

// Names the operation of a service call, for fault injection: "Interface.Method", for example
// "IPortableDeviceContent.EnumObjects", "IEnumPortableDeviceObjectIDs.Next", "IStream.Read",
// "IPortableDeviceManager.GetDeviceFriendlyName".
using OperationName = std::string_view;

// Events a driver raises: WPD_EVENT_PARAMETER_EVENT_ID and the event's other parameters
// (WPD_OBJECT_ID, WPD_OBJECT_PARENT_ID, WPD_OBJECT_PERSISTENT_UNIQUE_ID, WPD_OBJECT_NAME ...).
// The service adds WPD_EVENT_PARAMETER_PNP_DEVICE_ID and delivers it on its own thread to every
// registered client; the sink may be called from any thread, with or without mutex() held.
using EventSink = std::function<void(PropertySet event)>;

enum class ManagerString { FriendlyName, Manufacturer, Description };

// What a device can do, as one value. The service answers the capability queries from it, the
// same way for every driver; a driver fills it once, when it knows its device.
struct DeviceCapabilities {
  std::vector<std::pair<PROPERTYKEY, PropertySet>> commands;   // each supported command, with its options
  std::vector<std::pair<GUID, std::vector<GUID>>> categories;  // each functional category, with its content types
  std::vector<std::pair<GUID, std::vector<GUID>>> formats;     // each content type, with its formats
  std::vector<std::pair<GUID, PropertySet>> events;            // each event the driver raises, with its options

  KeyList Commands() const {
    KeyList keys;
    for (const auto& [key, options] : commands) keys.push_back(key);
    return keys;
  }
  // nullptr for a command the device does not support.
  const PropertySet* CommandOptions(const PROPERTYKEY& command) const { return Find(commands, command); }
  std::vector<GUID> Categories() const { return Keys(categories); }
  // The content types of one category, or of all of them for WPD_FUNCTIONAL_CATEGORY_ALL.
  std::vector<GUID> ContentTypes(const GUID& category) const {
    return Union(categories, category, WPD_FUNCTIONAL_CATEGORY_ALL);
  }
  // The formats of one content type, or of all of them for WPD_CONTENT_TYPE_ALL.
  std::vector<GUID> Formats(const GUID& contentType) const { return Union(formats, contentType, WPD_CONTENT_TYPE_ALL); }
  std::vector<GUID> Events() const { return Keys(events); }
  // nullptr for an event the device does not raise.
  const PropertySet* EventOptions(const GUID& event) const { return Find(events, event); }

 private:
  template <class Key, class Item>
  static const Item* Find(const std::vector<std::pair<Key, Item>>& list, const Key& key) {
    for (const auto& [k, item] : list)
      if (k == key) return &item;
    return nullptr;
  }
  template <class Item>
  static std::vector<GUID> Keys(const std::vector<std::pair<GUID, Item>>& list) {
    std::vector<GUID> keys;
    for (const auto& [key, item] : list) keys.push_back(key);
    return keys;
  }
  // The lists under key (or under every key for all), each entry once, in the order given.
  static std::vector<GUID> Union(const std::vector<std::pair<GUID, std::vector<GUID>>>& lists, const GUID& key,
                                 const GUID& all) {
    std::vector<GUID> out;
    for (const auto& [k, list] : lists)
      if (key == all || k == key)
        for (const GUID& item : list)
          if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    return out;
  }
};

class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;

  // --- identity, answered without opening
  // The device identifier: stable, unique, naming its back end ("virtual:...", "folder:...").
  virtual std::u16string DeviceId() const = 0;
  // The manager's name queries; a driver may fail them or answer an empty text.
  virtual HRESULT GetManagerString(ManagerString which, std::u16string& text) = 0;

  // --- sessions
  // readWrite false: GENERIC_READ was asked for. A device that cannot be written refuses
  // readWrite with E_ACCESSDENIED. Open/Close pair up per client; the driver keeps its state
  // across sessions for the life of the process.
  virtual HRESULT Open(bool readWrite) = 0;
  virtual void Close() = 0;

  // --- content
  // Identifiers of the direct children of parentId, in the device's order.
  virtual HRESULT EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) = 0;
  // keys null: every property the object has. Otherwise the listed ones; a key the object lacks
  // is left out (the service reports it as not found).
  virtual HRESULT GetValues(const std::u16string& objectId, const KeyList* keys, PropertySet& values) = 0;
  // Attributes of one property: at least WPD_PROPERTY_ATTRIBUTE_CAN_WRITE (and CAN_READ,
  // CAN_DELETE, FORM where known).
  virtual HRESULT GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                        PropertySet& attributes) = 0;
  // One ErrorCode per key in results; S_FALSE when any failed.
  virtual HRESULT SetValues(const std::u16string& objectId, const PropertySet& values, PropertySet& results) = 0;
  virtual HRESULT GetSupportedResources(const std::u16string& objectId, KeyList& resources) = 0;
  virtual HRESULT GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                        PropertySet& attributes) = 0;
  virtual HRESULT OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                               std::unique_ptr<DataReader>& reader, DWORD& optimalBufferSize) = 0;
  // properties holds WPD_OBJECT_PARENT_ID, WPD_OBJECT_NAME, WPD_OBJECT_CONTENT_TYPE ... as the
  // client gave them.
  virtual HRESULT CreateObject(const PropertySet& properties, std::u16string& objectId) = 0;
  virtual HRESULT CreateObjectWithData(const PropertySet& properties, std::unique_ptr<DataWriter>& writer,
                                       DWORD& optimalBufferSize) = 0;
  // attributes holds WPD_OBJECT_ID, WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY and the resource's others.
  virtual HRESULT CreateResource(const PropertySet& attributes, std::unique_ptr<DataWriter>& writer,
                                 DWORD& optimalBufferSize) = 0;
  virtual HRESULT UpdateObject(const std::u16string& objectId, const PropertySet& properties,
                               std::unique_ptr<DataWriter>& writer, DWORD& optimalBufferSize) = 0;
  // Without recursion an object with children is refused with
  // HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY).
  virtual HRESULT Delete(const std::u16string& objectId, bool recursive) = 0;
  virtual HRESULT Move(const std::u16string& objectId, const std::u16string& destinationFolderId) = 0;
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown persistent identifier.
  virtual HRESULT ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) = 0;

  // --- capabilities
  // Read under mutex(); a driver that learns its abilities from the device fills it in Open.
  virtual const DeviceCapabilities& Capabilities() = 0;
  // The objects of a functional category (WPD_FUNCTIONAL_CATEGORY_ALL: of every category) as
  // they are now; a storage comes and goes with its card.
  virtual HRESULT GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) = 0;
  // parameters holds WPD_PROPERTY_COMMON_COMMAND_CATEGORY / _ID and the command's own
  // parameters; results receives WPD_PROPERTY_COMMON_HRESULT and the command's results.
  virtual HRESULT SendCommand(const PropertySet& parameters, PropertySet& results) = 0;
  // Whether the device offers IPortableDevicePropertiesBulk.
  virtual bool SupportsBulk() const = 0;
  // The client goes on to a batch of objects (the identifiers one Next handed out, one batch of
  // a bulk operation): a driver may check once here that its device is still there, rather
  // than on each call for each object.
  virtual void BatchStarts() {}

  // --- events and faults
  // The service installs its sink once, before the first Open; nullptr removes it.
  virtual void SetEventSink(EventSink sink) = 0;
  // Consulted at the start of every service call on this device. A failure code is returned
  // to the client instead of doing the work; a success code other than S_OK is returned after
  // doing it. objectId is empty for calls without an object.
  virtual HRESULT InjectedResult(OperationName operation, std::u16string_view objectId) {
    (void)operation;
    (void)objectId;
    return S_OK;
  }
  // False for a driver whose InjectedResult always answers S_OK: the service may then answer
  // calls that need nothing of the device without consulting it.
  virtual bool InjectsFaults() const { return true; }
  // Faults for the value sets clients create (ValueSetFault.h); the service plans them while
  // it lists the device.
  virtual std::vector<ValueSetFault> PlannedValueSetFaults() const { return {}; }

  std::recursive_mutex& mutex() { return mutex_; }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace wpd::driver
