// A device in memory behind the MTP driver's transport interface, for unit tests: storages and
// an object tree, handles handed out in order, data made from the handle, failures on request,
// and notifications that behave like a real responder's: while one waits to be read and no
// interrupt read is queued, the device answers no other request (the request fails as a
// timed-out transfer would). Every transaction first delivers waiting notifications to a queued
// read, as libusb does on the thread that runs it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/mtp/MtpDevice.h"
#include "drivers/mtp/MtpTransport.h"

namespace drivers::mtp::testing {

struct ScriptedDevice {
  // --- set up by the test before the session, or changed "on the device" while it runs
  MtpDeviceInfo info{.friendlyName = "Test Phone",
                     .manufacturer = "Maker",
                     .model = "T1",
                     .serial = "SN1",
                     .version = "1.0",
                     .batteryPercent = 80,
                     .canMove = true,
                     .canReadPartially = true};
  std::vector<MtpStorage> storages;

  // A new object on the device (parent 0: the storage's top); notify sends ObjectAdded for it.
  std::uint32_t Add(std::uint32_t storage, std::uint32_t parent, const std::string& name, bool folder = false,
                    std::uint64_t size = 0, bool notify = false);
  // A file whose bytes are made as they are read (ByteOf), for sizes beyond memory.
  std::uint32_t AddLarge(std::uint32_t storage, std::uint32_t parent, const std::string& name, std::uint64_t size);
  // The byte at offset of a file made by Add or AddLarge.
  static char ByteOf(std::uint32_t handle, std::uint64_t offset);
  void Remove(std::uint32_t handle, bool notify = false);
  void Rename(std::uint32_t handle, const std::string& name);
  // A notification waiting to be read.
  void Notify(LIBMTP_event_t event, std::uint32_t parameter);
  // A notification the device sends when it is asked to end the session.
  void NotifyAtClose(LIBMTP_event_t event, std::uint32_t parameter);
  // The next call of operation ("List", "Describe", "ReadPart", "Send", "Delete", ...) fails so.
  void FailNext(const std::string& operation, MtpFailure failure);
  // The cable is pulled: every call fails so (by default as an I/O error on the bus), and the
  // device is still seen on the bus for the next lingerChecks looks.
  void Unplug(int lingerChecks = 0, MtpFailure failure = {.transferFailed = true, .ptp = kPtpIoError});
  // Makes Describe name parent as the object's parent, whatever the tree says.
  void SetParent(std::uint32_t handle, std::uint32_t parent);

  // --- what happened
  int Stalls();          // requests made while a notification waited unread
  bool ClosedCleanly();  // the last session ended without a stall
  int Sessions();        // sessions opened so far
  std::vector<MtpObject> Objects();
  std::string DataOf(std::uint32_t handle);
  // The partial reads the device was asked for, as offset and length.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> PartReads();

  // --- used by the transport
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint32_t, MtpObject> objects;
  std::map<std::uint32_t, std::string> data;
  std::set<std::uint32_t> large;  // files made by AddLarge
  // Whether partial reads take 64-bit offsets; without, one beyond 32 bits is refused as libmtp
  // refuses it, before asking the device.
  bool partialReadsPast4GiB = true;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> partReads;
  std::uint32_t nextHandle = 1;
  std::map<std::string, std::deque<MtpFailure>> failures;
  std::deque<std::pair<LIBMTP_event_t, std::uint32_t>> pending, atClose;
  MtpEventCallback read = nullptr;  // the queued interrupt read
  void* readData = nullptr;
  bool unplugged = false;
  MtpFailure unpluggedFailure;
  int lingerChecks = 0;
  int stalls = 0, sessions = 0;
  bool closedCleanly = true;
  bool openable = true, held = false;
  std::string holder;  // the program that holds it, when held
};

class ScriptedLink : public MtpLink {
 public:
  explicit ScriptedLink(std::shared_ptr<ScriptedDevice> device) : device_(std::move(device)) {}
  std::unique_ptr<MtpTransport> Open() override;
  bool StillAttached() const override;
  bool HeldByAnotherProgram() const override;
  std::string HoldingProgram() const override;

 private:
  std::shared_ptr<ScriptedDevice> device_;
};

// A driver over device, as discovery would make one.
std::shared_ptr<MtpDevice> MakeScriptedDevice(const std::shared_ptr<ScriptedDevice>& device);

}  // namespace drivers::mtp::testing
