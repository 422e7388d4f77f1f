// What the MTP driver asks of a device, as a handful of calls: the driver's logic (object
// cache, identifiers, events) never speaks to libmtp itself. LibmtpTransport.h has the one that
// reaches real devices; unit tests give a scripted one.
#pragma once

#include <libmtp.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drivers::mtp {

// MTP's parent handle of the objects at the top of a storage.
constexpr std::uint32_t kRoot = 0xFFFFFFFF;

struct MtpObject {
  std::uint32_t handle = 0, parent = 0, storage = 0;  // parent kRoot: the storage's top
  std::string name;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  LIBMTP_filetype_t type = LIBMTP_FILETYPE_UNKNOWN;
  bool folder() const { return type == LIBMTP_FILETYPE_FOLDER; }
};

struct MtpStorage {
  std::uint32_t id = 0;
  std::uint16_t type = 0, access = 0;
  std::uint64_t capacity = 0, free = 0;
  std::string description, volume;
};

struct MtpDeviceInfo {
  std::string friendlyName, manufacturer, model, serial, version;
  std::optional<unsigned long> batteryPercent;
  bool canMove = false, canReadPartially = false;
};

// What the last failed call left behind.
struct MtpFailure {
  bool storageFull = false, cancelled = false;
  // The request or its answer did not get through at all, as when the cable is pulled.
  bool transferFailed = false;
  std::optional<std::uint16_t> ptp;  // the device's response code, or a PTP layer code

  // Nothing is known of why the call failed: libmtp leaves some failures off its error stack,
  // and a pulled cable may be behind one.
  bool unexplained() const { return !storageFull && !cancelled && !transferFailed && !ptp; }
};

// The PTP layer's code for a transfer that failed on the bus.
constexpr std::uint16_t kPtpIoError = 0x02FF;

// A device notification as libmtp reports it: result 0 with the event and its parameter, or a
// failed read. Called on whichever thread handles USB events at the time.
using MtpEventCallback = void (*)(int result, LIBMTP_event_t event, std::uint32_t parameter, void* data);

// One open session. Not thread-safe: the driver makes its calls one at a time, except
// ReadEventAsync, which only queues a read and may come from inside another call's event
// handling. Calls answer false (or 0) on failure; TakeFailure then says why.
class MtpTransport {
 public:
  virtual ~MtpTransport() = default;

  virtual MtpDeviceInfo ReadDeviceInfo() = 0;
  virtual bool ReadStorages(std::vector<MtpStorage>& storages) = 0;
  // The objects of a folder (parent kRoot: the storage's top). An empty folder is no failure.
  virtual bool List(std::uint32_t storage, std::uint32_t parent, std::vector<MtpObject>& objects) = 0;
  // One object by handle; parent 0 means the storage's top. False for a failure or an unknown
  // handle: HasFailure tells them apart.
  virtual bool Describe(std::uint32_t handle, MtpObject& object) = 0;
  virtual bool ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                        std::vector<unsigned char>& data) = 0;
  // The whole object in one transaction, handed to sink as it arrives; sink answers how much it
  // took and false to cancel.
  using DataSink = std::function<bool(const unsigned char* data, std::uint32_t length, std::uint32_t& taken)>;
  virtual bool ReadWhole(std::uint32_t handle, const DataSink& sink) = 0;
  // Sends the data of fd (from its start) as a new object; handle is what the device assigned,
  // also when the send failed part way (0 when it assigned nothing).
  virtual bool Send(int fd, const MtpObject& object, std::uint32_t& handle) = 0;
  virtual bool Delete(std::uint32_t handle) = 0;
  virtual bool Move(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent) = 0;
  virtual bool Rename(std::uint32_t handle, const std::string& name) = 0;
  // The new folder's handle, or 0.
  virtual std::uint32_t CreateFolder(const std::string& name, std::uint32_t parent, std::uint32_t storage) = 0;

  virtual bool HasFailure() const = 0;
  virtual MtpFailure TakeFailure() = 0;

  // Queues one interrupt read; callback runs once when it completes.
  virtual bool ReadEventAsync(MtpEventCallback callback, void* data) = 0;
  // Runs completed USB transfers (and their callbacks) for up to milliseconds.
  virtual void HandleEvents(int milliseconds) = 0;
};

// The way to one device on the bus: opens sessions and tells whether it is still there.
class MtpLink {
 public:
  virtual ~MtpLink() = default;
  // Nothing when the device cannot be opened now.
  virtual std::unique_ptr<MtpTransport> Open() = 0;
  virtual bool StillAttached() const = 0;
  // Whether another program holds the device (the desktop's MTP mount, a transfer tool).
  virtual bool HeldByAnotherProgram() const = 0;
  // That program's command name, "" when it cannot be found.
  virtual std::string HoldingProgram() const = 0;
};

}  // namespace drivers::mtp
