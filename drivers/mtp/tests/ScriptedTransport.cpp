/*
 * Answers the MTP driver's requests from an in-memory device that a test fills, breaks and
 * inspects. The state lives in a ScriptedDevice shared by the test, the link and the session under
 * one mutex, so it outlasts a session. Storage, object and transfer requests go through Request,
 * which hands waiting notifications to the queued read, decides whether the call fails, and
 * otherwise returns with the lock held. Callbacks and data sinks run with that lock released, so
 * they can call back into the transport or change the device. A recorded failure stays in the
 * transport until TakeFailure collects it or the next request clears it.
 */
#include "drivers/mtp/tests/ScriptedTransport.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace drivers::mtp::testing {

std::uint32_t ScriptedDevice::Add(std::uint32_t storage, std::uint32_t parent, const std::string& name, bool folder,
                                  std::uint64_t size, bool notify) {
  std::uint32_t handle;
  {
    std::lock_guard lock(mutex);
    // Handles start at 1, which leaves 0 free to mean the storage's top as a parent and "nothing
    // made" as a result.
    handle = nextHandle++;
    MtpObject object;
    object.handle = handle;
    object.parent = parent;
    object.storage = storage;
    object.name = name;
    object.size = folder ? 0 : size;
    object.modified = 1700000000;
    object.type = folder ? LIBMTP_FILETYPE_FOLDER : LIBMTP_FILETYPE_UNKNOWN;
    objects[handle] = object;
    if (!folder) {
      std::string bytes(size, '\0');
      // The bytes depend on the handle just assigned, so files with neighbouring handles differ
      // even when their sizes match.
      for (std::uint64_t i = 0; i < size; ++i) bytes[i] = ByteOf(handle, i);
      data[handle] = std::move(bytes);
    }
  }
  // Sent only after the block above has released the mutex: Notify locks it again, and std::mutex
  // is not recursive.
  if (notify) Notify(LIBMTP_EVENT_OBJECT_ADDED, handle);
  return handle;
}

std::uint32_t ScriptedDevice::AddLarge(std::uint32_t storage, std::uint32_t parent, const std::string& name,
                                       std::uint64_t size) {
  // Size 0 keeps Add from building the contents in memory. The real size is set afterwards, and
  // the empty data entry gives way to a mark in large, which tells the reads to compute bytes.
  const std::uint32_t handle = Add(storage, parent, name, false, 0);
  std::lock_guard lock(mutex);
  objects[handle].size = size;
  data.erase(handle);
  large.insert(handle);
  return handle;
}

// Adding the offset's upper half makes positions 4 GiB apart differ, so a read whose offset was
// cut to 32 bits shows up. For handle 3, offset 5 gives 21 + 5 = 26, while offset 2^32 + 5 gives
// 21 + 5 + 1 = 27.
char ScriptedDevice::ByteOf(std::uint32_t handle, std::uint64_t offset) {
  return static_cast<char>((handle * 7 + offset + (offset >> 32)) & 0xFF);
}

void ScriptedDevice::Remove(std::uint32_t handle, bool notify) {
  {
    std::lock_guard lock(mutex);
    objects.erase(handle);
    data.erase(handle);
  }
  // The object is already gone when the notification goes out, so a Describe made in answer to it
  // finds nothing.
  if (notify) Notify(LIBMTP_EVENT_OBJECT_REMOVED, handle);
}

void ScriptedDevice::Rename(std::uint32_t handle, const std::string& name) {
  std::lock_guard lock(mutex);
  // at() throws for an unknown handle, so a mistake in the test surfaces here instead of creating
  // an object. No notification is sent for the new name.
  objects.at(handle).name = name;
}

void ScriptedDevice::Notify(LIBMTP_event_t event, std::uint32_t parameter) {
  {
    std::lock_guard lock(mutex);
    pending.emplace_back(event, parameter);
  }
  // Wakes a HandleEvents call that is waiting; it goes on only if a read is queued as well.
  changed.notify_all();
}

void ScriptedDevice::NotifyAtClose(LIBMTP_event_t event, std::uint32_t parameter) {
  std::lock_guard lock(mutex);
  atClose.emplace_back(event, parameter);
}

void ScriptedDevice::FailNext(const std::string& operation, MtpFailure failure) {
  std::lock_guard lock(mutex);
  // Failures queue up per operation: two calls for "List" fail the next two List requests, and the
  // third succeeds. The text must equal the name that the method passes to Request, or the failure
  // is never used.
  failures[operation].push_back(failure);
}

void ScriptedDevice::Unplug(int linger, MtpFailure failure) {
  {
    std::lock_guard lock(mutex);
    unplugged = true;
    unpluggedFailure = failure;
    lingerChecks = linger;
  }
  changed.notify_all();
}

void ScriptedDevice::SetParent(std::uint32_t handle, std::uint32_t parent) {
  std::lock_guard lock(mutex);
  // This changes the stored object itself, so List also finds it under the new parent.
  objects.at(handle).parent = parent;
}

int ScriptedDevice::Stalls() {
  std::lock_guard lock(mutex);
  return stalls;
}

bool ScriptedDevice::ClosedCleanly() {
  std::lock_guard lock(mutex);
  return closedCleanly;
}

int ScriptedDevice::Sessions() {
  std::lock_guard lock(mutex);
  return sessions;
}

std::vector<MtpObject> ScriptedDevice::Objects() {
  std::lock_guard lock(mutex);
  std::vector<MtpObject> all;
  // The map is ordered by handle, so the copies come out in the order in which the handles were
  // given.
  for (const auto& [handle, object] : objects) all.push_back(object);
  return all;
}

std::string ScriptedDevice::DataOf(std::uint32_t handle) {
  std::lock_guard lock(mutex);
  const auto it = data.find(handle);
  // Empty for folders, unknown handles and files made by AddLarge, as none of these has an entry
  // in data.
  return it == data.end() ? std::string() : it->second;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> ScriptedDevice::PartReads() {
  std::lock_guard lock(mutex);
  return partReads;
}

namespace {

class ScriptedTransport : public MtpTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptedDevice> device) : device_(std::move(device)) {}

  // Ending the session is a request too; a read still queued then completes as cancelled.
  ~ScriptedTransport() override {
    {
      std::lock_guard lock(device_->mutex);
      device_->pending.insert(device_->pending.end(), device_->atClose.begin(), device_->atClose.end());
      device_->atClose.clear();
    }
    // Gives a queued read the closing notifications too. A callback that queues another read each
    // time drains them all; one that stops leaves the rest pending.
    DeliverNotifications();
    MtpEventCallback read;
    void* readData;
    {
      std::lock_guard lock(device_->mutex);
      // Judged after delivery: what is still pending with no read queued would block the request
      // that ends the session, so it counts as a stall.
      device_->closedCleanly = device_->pending.empty() || device_->read;
      if (!device_->closedCleanly) ++device_->stalls;
      read = std::exchange(device_->read, nullptr);
      readData = std::exchange(device_->readData, nullptr);
      device_->pending.clear();
    }
    if (read) read(-1, LIBMTP_EVENT_NONE, 0, readData);
  }

  MtpDeviceInfo ReadDeviceInfo() override {
    // Does not go through Request, so it answers even when unplugged or stalled, uses up no
    // scripted failure and leaves a recorded one in place.
    std::lock_guard lock(device_->mutex);
    return device_->info;
  }

  bool ReadStorages(std::vector<MtpStorage>& storages) override {
    storages.clear();
    std::unique_lock lock(Request("Storages"));
    if (!lock) return false;
    storages = device_->storages;
    return true;
  }

  bool List(std::uint32_t storage, std::uint32_t parent, std::vector<MtpObject>& objects) override {
    objects.clear();
    std::unique_lock lock(Request("List"));
    if (!lock) return false;
    // Top-level objects are stored with parent 0, while callers may ask with kRoot; both forms
    // find the same objects.
    for (const auto& [handle, object] : device_->objects)
      if (object.storage == storage && object.parent == (parent == kRoot ? 0 : parent)) objects.push_back(object);
    return true;
  }

  bool Describe(std::uint32_t handle, MtpObject& object) override {
    std::unique_lock lock(Request("Describe"));
    if (!lock) return false;
    const auto it = device_->objects.find(handle);
    if (it == device_->objects.end()) return false;  // no failure: the device knows no such object
    object = it->second;
    return true;
  }

  bool ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                std::vector<unsigned char>& data) override {
    data.clear();
    {
      std::lock_guard lock(device_->mutex);
      // Refused before Request, so such a read neither delivers notifications nor counts as a
      // stall, and it is missing from partReads. Offset 0xFFFFFFFF is still accepted; the next one
      // is not.
      if (offset > 0xFFFFFFFFull && !device_->partialReadsPast4GiB) return Fail({.ptp = 0x2005});
    }
    std::unique_lock lock(Request("ReadPart"));
    if (!lock) return false;
    // Noted once the device has taken the request, even if the handle then turns out to be
    // unknown.
    device_->partReads.emplace_back(offset, length);
    if (device_->large.count(handle)) {
      const std::uint64_t size = device_->objects.at(handle).size;
      for (std::uint64_t at = offset; at < size && at < offset + length; ++at)
        data.push_back(static_cast<unsigned char>(ScriptedDevice::ByteOf(handle, at)));
      return true;
    }
    const auto it = device_->data.find(handle);
    if (it == device_->data.end()) return Fail({.ptp = 0x2009});
    if (offset < it->second.size()) {
      // A read across the end is cut short: 5 bytes from offset 8 of a 10-byte file return 2. At
      // or past the end the call succeeds with no data.
      const std::size_t n = std::min<std::uint64_t>(length, it->second.size() - offset);
      data.assign(it->second.begin() + offset, it->second.begin() + offset + n);
    }
    return true;
  }

  bool ReadWhole(std::uint32_t handle, const DataSink& sink) override {
    std::string bytes;
    std::uint64_t size = 0;
    bool large = false;
    {
      std::unique_lock lock(Request("ReadWhole"));
      if (!lock) return false;
      large = device_->large.count(handle) > 0;
      if (large) {
        size = device_->objects.at(handle).size;
      } else {
        const auto it = device_->data.find(handle);
        if (it == device_->data.end()) return Fail({.ptp = 0x2009});
        // Copied so that the sink below can run without the lock; a change to the device during
        // the transfer does not alter these bytes.
        bytes = it->second;
        size = bytes.size();
      }
    }
    std::string piece;
    for (std::uint64_t at = 0; at < size;) {
      // Checked before each piece, so a sink or another thread that pulls the cable ends the
      // transfer partway.
      if (const auto pulled = Unplugged()) return Fail(*pulled);
      std::uint32_t taken = 0;
      // Pieces hold at most 64 KiB: a 100,000-byte file arrives as 65,536 and then 34,464 bytes.
      // An empty file succeeds without calling the sink.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(64 * 1024, size - at));
      if (large) {
        piece.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) piece[i] = ScriptedDevice::ByteOf(handle, at + i);
      }
      const char* from = large ? piece.data() : bytes.data() + at;
      if (!sink(reinterpret_cast<const unsigned char*>(from), n, taken)) return Fail({.cancelled = true});
      // Advances by what the sink took, not by what was offered; the remainder is offered again in
      // the next piece.
      at += taken;
    }
    return true;
  }

  bool Send(int fd, const MtpObject& object, std::uint32_t& handle) override {
    handle = 0;
    std::string bytes;
    char buffer[65536];
    // The descriptor is read before Request, so it has been consumed even when the send then
    // fails.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    std::unique_lock lock(Request("Send"));
    if (!lock) return false;
    MtpObject sent = object;
    sent.handle = handle = device_->nextHandle++;
    if (sent.parent == kRoot) sent.parent = 0;
    device_->objects[sent.handle] = sent;
    device_->data[sent.handle] = bytes;
    return true;
  }

  bool Delete(std::uint32_t handle) override {
    std::unique_lock lock(Request("Delete"));
    if (!lock) return false;
    if (!device_->objects.erase(handle)) return Fail({.ptp = 0x2009});
    device_->data.erase(handle);
    return true;
  }

  bool Move(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent) override {
    std::unique_lock lock(Request("Move"));
    if (!lock) return false;
    const auto it = device_->objects.find(handle);
    if (it == device_->objects.end()) return Fail({.ptp = 0x2009});
    it->second.storage = storage;
    it->second.parent = parent == kRoot ? 0 : parent;
    return true;
  }

  bool Rename(std::uint32_t handle, const std::string& name) override {
    std::unique_lock lock(Request("Rename"));
    if (!lock) return false;
    const auto it = device_->objects.find(handle);
    if (it == device_->objects.end()) return Fail({.ptp = 0x2009});
    it->second.name = name;
    return true;
  }

  std::uint32_t CreateFolder(const std::string& name, std::uint32_t parent, std::uint32_t storage) override {
    std::unique_lock lock(Request("CreateFolder"));
    // 0 is never a valid handle here, so it reports the failure, whose reason Request has
    // recorded.
    if (!lock) return 0;
    MtpObject folder;
    folder.handle = device_->nextHandle++;
    folder.parent = parent == kRoot ? 0 : parent;
    folder.storage = storage;
    folder.name = name;
    folder.type = LIBMTP_FILETYPE_FOLDER;
    device_->objects[folder.handle] = folder;
    return folder.handle;
  }

  bool HasFailure() const override { return failure_.has_value(); }
  MtpFailure TakeFailure() override {
    // Collecting a failure also clears it; with none recorded the caller gets a default
    // MtpFailure.
    const MtpFailure failure = failure_.value_or(MtpFailure{});
    failure_.reset();
    return failure;
  }

  bool ReadEventAsync(MtpEventCallback callback, void* data) override {
    std::lock_guard lock(device_->mutex);
    // One read can be queued at a time. Refusing it on an unplugged device also ends the loop in
    // DeliverNotifications, whose callbacks could otherwise queue reads forever.
    if (device_->read || device_->unplugged) return false;
    device_->read = callback;
    device_->readData = data;
    device_->changed.notify_all();
    return true;
  }

  void HandleEvents(int milliseconds) override {
    {
      std::unique_lock lock(device_->mutex);
      // A notification alone does not end the wait, because without a read there is nobody to give
      // it to. After a timeout the delivery below simply finds nothing to do.
      device_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return device_->read && (!device_->pending.empty() || device_->unplugged); });
    }
    DeliverNotifications();
  }

 private:
  // Runs a queued read's callback for each waiting notification, without the device's lock:
  // the callback may queue the next read. An unplugged device fails its read.
  void DeliverNotifications() {
    for (;;) {
      MtpEventCallback read;
      void* readData;
      int result = 0;
      std::pair<LIBMTP_event_t, std::uint32_t> notification{LIBMTP_EVENT_NONE, 0};
      {
        std::lock_guard lock(device_->mutex);
        if (!device_->read || (device_->pending.empty() && !device_->unplugged)) return;
        if (device_->unplugged) {
          result = -1;
        } else {
          notification = device_->pending.front();
          device_->pending.pop_front();
        }
        // The read is taken out before its callback runs, so the callback finds the slot free, and
        // each queued read completes once.
        read = std::exchange(device_->read, nullptr);
        readData = std::exchange(device_->readData, nullptr);
      }
      read(result, notification.first, notification.second, readData);
    }
  }

  // The device's lock for one request, or an empty lock when the request fails (the failure
  // recorded): the device was unplugged, a failure was asked for, or the device stalls.
  std::unique_lock<std::mutex> Request(const std::string& operation) {
    failure_.reset();
    // Must come before the lock is taken, since delivery locks the same mutex. It also gives a
    // queued read the chance to clear notifications that would stall this request.
    DeliverNotifications();
    std::unique_lock lock(device_->mutex);
    if (device_->unplugged) {
      failure_ = device_->unpluggedFailure;
      return {};
    }
    // Reached with something pending only if the last callback queued no further read. The
    // notification stays, so later requests stall as well until a read is queued.
    if (!device_->pending.empty() && !device_->read) {
      ++device_->stalls;
      failure_ = MtpFailure{.transferFailed = true, .ptp = kPtpIoError};
      return {};
    }
    // Looked up last, so a call that fails from unplugging or a stall leaves the scripted failure
    // for a later call.
    if (auto it = device_->failures.find(operation); it != device_->failures.end() && !it->second.empty()) {
      failure_ = it->second.front();
      it->second.pop_front();
      return {};
    }
    return lock;
  }

  // How calls fail once the cable is pulled; nothing while it is in.
  std::optional<MtpFailure> Unplugged() {
    std::lock_guard lock(device_->mutex);
    if (!device_->unplugged) return std::nullopt;
    return device_->unpluggedFailure;
  }

  bool Fail(MtpFailure failure) {
    failure_ = failure;
    return false;
  }

  std::shared_ptr<ScriptedDevice> device_;
  std::optional<MtpFailure> failure_;
};

}  // namespace

std::unique_ptr<MtpTransport> ScriptedLink::Open() {
  std::lock_guard lock(device_->mutex);
  if (device_->unplugged || !device_->openable) return nullptr;
  ++device_->sessions;
  // Holds until the session's destructor records how it ended. Notifications already pending are
  // kept, so the first request of a new session stalls unless a read is queued first.
  device_->closedCleanly = true;
  return std::make_unique<ScriptedTransport>(device_);
}

bool ScriptedLink::StillAttached() const {
  std::lock_guard lock(device_->mutex);
  if (!device_->unplugged) return true;
  // Each look uses up one check: after Unplug(2) this returns true twice and then false.
  if (device_->lingerChecks > 0) {
    --device_->lingerChecks;
    return true;
  }
  return false;
}

bool ScriptedLink::HeldByAnotherProgram() const {
  std::lock_guard lock(device_->mutex);
  return device_->held;
}

std::string ScriptedLink::HoldingProgram() const {
  std::lock_guard lock(device_->mutex);
  return device_->holder;
}

std::shared_ptr<MtpDevice> MakeScriptedDevice(const std::shared_ptr<ScriptedDevice>& device) {
  UsbFacts facts;
  facts.name = "1-1";
  facts.vendorId = 0x1234;
  facts.productId = 0x5678;
  facts.serial = device->info.serial;
  // The link shares ownership of the device, so the test can go on scripting and inspecting it
  // while the driver runs.
  return std::make_shared<MtpDevice>(facts, KnownNames{}, std::make_shared<ScriptedLink>(device));
}

}  // namespace drivers::mtp::testing
