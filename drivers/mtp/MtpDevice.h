// A phone or media player reached over MTP through libmtp.
//
// The device object "DEVICE", one functional storage object per MTP storage ("s" + storage id),
// and the folders and files of each storage ("o" + object handle). Folders are listed one at a
// time as clients ask; what a listing brings is remembered for the properties that follow.
//
// One MTP session is kept from the first Open to the last Close, and every transaction on it is
// serialised. Handles are only valid in the session that handed them out, so identifiers are
// too; persistent identifiers are storage paths and hold across sessions.
//
// Data is read a chunk at a time with GetPartialObject, or, for objects it cannot reach (above
// 4 GiB, or a device without it), streamed by a producer thread through a bounded buffer. New
// objects are written to an unlinked temporary file and sent at Commit; a failed send removes
// what reached the device. Device events arrive on a thread of their own.
//
// Made with std::make_shared: readers and writers keep their device alive.
#pragma once

#include <libmtp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivers/DriverTable.h"
#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpUsb.h"
#include "wpd/service/DeviceDriver.h"

namespace drivers::mtp {

// The MTP devices attached now, in bus order; the driver of a known device is kept. Nothing when
// WPD_MTP_DISCOVERY is "off".
std::vector<FoundDevice> FindMtpDevices(const std::vector<FoundDevice>& known);

class MtpDevice : public wpd::service::DeviceDriver, public std::enable_shared_from_this<MtpDevice> {
 public:
  MtpDevice(const LIBMTP_raw_device_t& raw, UsbFacts facts);
  ~MtpDevice() override;

  std::u16string DeviceId() const override { return deviceId_; }
  HRESULT GetManagerString(wpd::service::ManagerString which, std::u16string& text) override;
  HRESULT Open(bool readWrite) override;
  void Close() override;

  HRESULT EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) override;
  HRESULT GetValues(const std::u16string& objectId, const wpd::service::KeyList* keys,
                    wpd::service::PropertySet& values) override;
  HRESULT GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                wpd::service::PropertySet& attributes) override;
  HRESULT SetValues(const std::u16string& objectId, const wpd::service::PropertySet& values,
                    wpd::service::PropertySet& results) override;
  HRESULT GetSupportedResources(const std::u16string& objectId, wpd::service::KeyList& resources) override;
  HRESULT GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                wpd::service::PropertySet& attributes) override;
  HRESULT OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                       std::unique_ptr<wpd::service::DataReader>& reader, DWORD& optimalBufferSize) override;
  HRESULT CreateObject(const wpd::service::PropertySet& properties, std::u16string& objectId) override;
  HRESULT CreateObjectWithData(const wpd::service::PropertySet& properties,
                               std::unique_ptr<wpd::service::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT CreateResource(const wpd::service::PropertySet& attributes, std::unique_ptr<wpd::service::DataWriter>& writer,
                         DWORD& optimalBufferSize) override;
  HRESULT UpdateObject(const std::u16string& objectId, const wpd::service::PropertySet& properties,
                       std::unique_ptr<wpd::service::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT Delete(const std::u16string& objectId, bool recursive) override;
  HRESULT Move(const std::u16string& objectId, const std::u16string& destinationFolderId) override;
  HRESULT ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) override;

  HRESULT GetSupportedCommands(wpd::service::KeyList& commands) override;
  HRESULT GetCommandOptions(const PROPERTYKEY& command, wpd::service::PropertySet& options) override;
  HRESULT GetFunctionalCategories(std::vector<GUID>& categories) override;
  HRESULT GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) override;
  HRESULT GetSupportedContentTypes(const GUID& category, std::vector<GUID>& contentTypes) override;
  HRESULT GetSupportedFormats(const GUID& contentType, std::vector<GUID>& formats) override;
  HRESULT GetSupportedEvents(std::vector<GUID>& events) override;
  HRESULT GetEventOptions(const GUID& event, wpd::service::PropertySet& options) override;
  HRESULT SendCommand(const wpd::service::PropertySet& parameters, wpd::service::PropertySet& results) override;
  bool SupportsBulk() const override { return true; }

  void SetEventSink(wpd::service::EventSink sink) override;

  // A device found again by a later scan: where it sits on the bus now.
  void Relocate(const LIBMTP_raw_device_t& raw, const UsbFacts& facts);

 private:
  friend class MtpPartialReader;
  friend class MtpStreamReader;
  friend class MtpWriter;

  struct Entry {
    std::uint32_t handle = 0, parent = 0, storage = 0;  // parent kRoot: the storage's top
    std::string name;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
    bool folder() const { return type == LIBMTP_FILETYPE_FOLDER; }
  };
  struct Storage {
    std::uint32_t id = 0;
    std::uint16_t type = 0, access = 0;
    std::uint64_t capacity = 0, free = 0;
    std::string description, volume;
  };
  struct DeviceInfo {
    std::string friendlyName, manufacturer, model, serial, version;
    std::optional<ULONG> batteryPercent;
    bool canMove = false, canReadPartially = false;
  };
  // A new object to send at Commit.
  struct NewObject {
    std::uint32_t storage = 0, parent = 0;
    std::string name;
    LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
    std::time_t modified = 0;
  };
  // The folder a listing is for: storage and parent handle.
  using FolderKey = std::pair<std::uint32_t, std::uint32_t>;

  // Every libmtp call happens with session_ held, obtained through Session().
  HRESULT Session(std::unique_lock<std::mutex>& lock);
  HRESULT Failure();
  bool StillAttached() const;
  void ReleaseDevice();
  HRESULT ReadStorages();
  HRESULT ListFolder(const FolderKey& folder, std::vector<std::uint32_t>* handles);
  HRESULT Find(std::uint32_t handle, Entry& entry);
  HRESULT ResolveFolder(const std::u16string& folderId, FolderKey& folder);
  const Storage* FindStorage(std::uint32_t id) const;
  bool StorageWritable(std::uint32_t id) const;
  std::u16string ParentIdOf(const Entry& entry) const;
  std::u16string PersistentIdOf(const Entry& entry) const;
  void Remember(const Entry& entry);
  void Forget(std::uint32_t handle);
  wpd::service::PropertySet DeviceProperties() const;
  wpd::service::PropertySet StorageProperties(const Storage& storage) const;
  wpd::service::PropertySet ObjectProperties(const Entry& entry, const wpd::service::KeyList* keys = nullptr) const;
  HRESULT DeleteTree(const Entry& entry, std::vector<Entry>& removed);
  HRESULT SendStaged(const NewObject& target, int fd, std::uint64_t size, std::u16string& objectId);
  HRESULT ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length, std::vector<unsigned char>& data);

  // An event about a content object: which one, where it is and what it is called.
  wpd::service::PropertySet ObjectEvent(const GUID& event, const Entry& entry) const;
  void Deliver(std::vector<wpd::service::PropertySet> events);
  void RaiseDeviceRemoved();
  void StartEvents();
  void StopEvents();
  void EventLoop();
  void HandleEvent(LIBMTP_event_t event, std::uint32_t parameter);

  std::u16string deviceId_;
  LIBMTP_raw_device_t raw_{};
  UsbFacts facts_;
  int sessions_ = 0;
  bool readWrite_ = false;

  std::mutex session_;  // guards everything below up to the event part
  LIBMTP_mtpdevice_t* device_ = nullptr;
  bool lost_ = false;  // the device went away during this session
  // A producer thread owns the session for a whole transfer; read without session_ by calls
  // that refuse to wait for it.
  std::atomic<bool> streaming_{false};
  DeviceInfo info_;
  bool infoRead_ = false;  // info_ holds what the device said (kept after the session)
  std::vector<Storage> storages_;
  std::unordered_map<std::uint32_t, Entry> objects_;
  std::map<FolderKey, std::vector<std::uint32_t>> listed_;
  std::set<std::uint32_t> announced_;  // handles whose addition or removal this driver reported

  // Events: the device's notifications, queued by libmtp's callback (which may run on any
  // thread that handles USB events) and handled on the event thread.
  struct EventQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<LIBMTP_event_t, std::uint32_t>> events;
    bool armed = false;
    bool failed = false;
  };
  std::shared_ptr<EventQueue> queue_;
  std::atomic<bool> stopEvents_{false};
  std::thread eventThread_;
  std::mutex sinkMutex_;
  wpd::service::EventSink sink_;
};

}  // namespace drivers::mtp
