// A phone or media player reached over MTP.
//
// The device object "DEVICE", one functional storage object per MTP storage ("s" + storage id),
// and the folders and files of each storage ("o" + object handle), as remembered in an
// ObjectCache (MtpObjects.h).
//
// One MTP session is kept from the first Open to the last Close, and every transaction on it is
// serialised. Handles are only valid in the session that handed them out, so identifiers are
// too; persistent identifiers are storage paths and hold across sessions.
//
// The code is split by concern: MtpDiscovery.cpp finds devices, MtpDevice.cpp is the session
// and the objects' properties, MtpTransfers.cpp reads and sends data, MtpEvents.cpp turns the
// device's notifications into events. Every call to the device goes through an MtpTransport.
//
// Made with std::make_shared: readers and writers keep their device alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/DriverTable.h"
#include "drivers/FileDeviceCapabilities.h"
#include "drivers/mtp/MtpObjects.h"
#include "drivers/mtp/MtpTransport.h"
#include "drivers/mtp/MtpUsb.h"
#include "wpd/driver/DeviceDriver.h"

namespace drivers::mtp {

// The MTP devices attached now, in bus order; the driver of a known device is kept. Nothing when
// WPD_MTP_DISCOVERY is "off".
std::vector<FoundDevice> FindMtpDevices(const std::vector<FoundDevice>& known);
// "mtp:vvvv:pppp:" + the serial number (or the port when there is none).
std::u16string MtpDeviceId(const UsbFacts& facts);

// Names libmtp's table of known devices gives a vendor and product, when it knows them.
struct KnownNames {
  std::string vendor, product;
};

class MtpDevice : public wpd::driver::DeviceDriver, public std::enable_shared_from_this<MtpDevice> {
 public:
  MtpDevice(UsbFacts facts, KnownNames names, std::shared_ptr<MtpLink> link);
  ~MtpDevice() override;

  std::u16string DeviceId() const override { return deviceId_; }
  HRESULT GetManagerString(wpd::driver::ManagerString which, std::u16string& text) override;
  HRESULT Open(bool readWrite) override;
  void Close() override;

  HRESULT EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) override;
  HRESULT GetValues(const std::u16string& objectId, const wpd::driver::KeyList* keys,
                    wpd::driver::PropertySet& values) override;
  HRESULT GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                wpd::driver::PropertySet& attributes) override;
  HRESULT SetValues(const std::u16string& objectId, const wpd::driver::PropertySet& values,
                    wpd::driver::PropertySet& results) override;
  HRESULT GetSupportedResources(const std::u16string& objectId, wpd::driver::KeyList& resources) override;
  HRESULT GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                wpd::driver::PropertySet& attributes) override;
  HRESULT OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                       std::unique_ptr<wpd::driver::DataReader>& reader, DWORD& optimalBufferSize) override;
  HRESULT CreateObject(const wpd::driver::PropertySet& properties, std::u16string& objectId) override;
  HRESULT CreateObjectWithData(const wpd::driver::PropertySet& properties,
                               std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT CreateResource(const wpd::driver::PropertySet& attributes, std::unique_ptr<wpd::driver::DataWriter>& writer,
                         DWORD& optimalBufferSize) override;
  HRESULT UpdateObject(const std::u16string& objectId, const wpd::driver::PropertySet& properties,
                       std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT Delete(const std::u16string& objectId, bool recursive) override;
  HRESULT Move(const std::u16string& objectId, const std::u16string& destinationFolderId) override;
  HRESULT ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) override;

  const wpd::driver::DeviceCapabilities& Capabilities() override;
  HRESULT GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) override;
  HRESULT SendCommand(const wpd::driver::PropertySet& parameters, wpd::driver::PropertySet& results) override;
  bool SupportsBulk() const override { return true; }

  void SetEventSink(wpd::driver::EventSink sink) override;

  // A device found again by a later scan: how to reach it now.
  void Relocate(UsbFacts facts, KnownNames names, std::shared_ptr<MtpLink> link);

  // --- transfers, for the device's readers and writer (MtpTransfers.cpp); each takes the
  // session for one transaction.
  // A new object to send at Commit.
  struct NewObject {
    std::uint32_t storage = 0, parent = 0;
    std::string name;
    LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
    std::time_t modified = 0;
  };
  HRESULT ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length, std::vector<unsigned char>& data);
  // The whole object in one transaction, for a reader that set streaming (OpenResource does);
  // the session is the transfer's until it ends, and streaming is over afterwards.
  HRESULT ReadWhole(std::uint32_t handle, const MtpTransport::DataSink& sink, const std::atomic<bool>& cancelled);
  HRESULT SendStaged(const NewObject& target, int fd, std::uint64_t size, std::u16string& objectId);

 private:
  // Every transport call happens with session_ held, obtained through Session().
  HRESULT Session(std::unique_lock<std::mutex>& lock);
  // The code of the transport's last failure; a device gone from the bus ends the session.
  HRESULT Failure();
  bool Detached(const MtpFailure& failure) const;
  void ReleaseDevice();
  HRESULT ReadStorages();
  HRESULT ListFolder(const FolderKey& folder, std::vector<std::uint32_t>* handles);
  HRESULT Find(std::uint32_t handle, MtpObject& entry);
  HRESULT ResolveFolder(const std::u16string& folderId, FolderKey& folder);
  const MtpStorage* FindStorage(std::uint32_t id) const;
  bool StorageWritable(std::uint32_t id) const;
  wpd::driver::PropertySet DeviceProperties() const;
  wpd::driver::PropertySet StorageProperties(const MtpStorage& storage) const;
  wpd::driver::PropertySet ObjectProperties(const MtpObject& entry, const wpd::driver::KeyList* keys = nullptr) const;
  HRESULT DeleteTree(const MtpObject& entry, std::vector<MtpObject>& removed);

  // An event about a content object: which one, where it is and what it is called.
  wpd::driver::PropertySet ObjectEvent(const GUID& event, const MtpObject& entry) const;
  void Deliver(std::vector<wpd::driver::PropertySet> events);
  void RaiseDeviceRemoved();
  void StartEvents();
  void StopEvents();
  void EventLoop();
  void HandleEvent(LIBMTP_event_t event, std::uint32_t parameter);

  const std::u16string deviceId_;
  int sessions_ = 0;

  std::mutex session_;  // guards everything below up to the event part
  UsbFacts facts_;
  KnownNames names_;
  std::shared_ptr<MtpLink> link_;
  std::unique_ptr<MtpTransport> transport_;  // while a session is open
  bool lost_ = false;                        // the device went away during this session
  // Clients' calls that took the session so far. The event thread compares it between its
  // looks, so that a call reads no clock (a system call per object where the clock has no
  // fast path, as in many virtual machines).
  std::uint64_t calls_ = 0;
  // A producer thread owns the session for a whole transfer; read without session_ by calls
  // that refuse to wait for it.
  std::atomic<bool> streaming_{false};
  MtpDeviceInfo info_;  // what the device said (kept after the session)
  // Whether partial reads reach beyond 4 GiB: found out in a session when an object needs it.
  std::optional<bool> partialReadsPast4GiB_;
  // From info_; written when a session begins, read by the service's calls only.
  wpd::driver::DeviceCapabilities capabilities_ = FileDeviceCapabilities({});
  std::vector<MtpStorage> storages_;
  ObjectCache objects_;
  std::set<std::uint32_t> announced_;  // handles whose addition or removal this driver reported

  // Events. One interrupt read stays queued for as long as the session is open: its callback
  // (run on whichever thread handles USB events, inside another call's transaction too) queues
  // the notification and queues the next read at once, because a device with a notification to
  // send may answer nothing else until it is read. The event thread then looks up what the
  // notifications name, with the next read already waiting.
  struct EventQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<LIBMTP_event_t, std::uint32_t>> events;
    MtpTransport* transport = nullptr;  // cleared when the session has ended: no read after that
    std::thread::id closer;             // the thread ending the session, while it does
    bool armed = false;
    bool failed = false;
    bool stop = false;
    // Queues a read unless one is queued, reads failed or the session ended; mutex held.
    void Arm(const std::shared_ptr<EventQueue>& self);
  };
  std::shared_ptr<EventQueue> queue_;
  std::thread eventThread_;
  std::mutex sinkMutex_;
  wpd::driver::EventSink sink_;
};

}  // namespace drivers::mtp
