// Finding the MTP devices on the bus.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "drivers/mtp/LibmtpTransport.h"
#include "drivers/mtp/MtpDevice.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {
namespace {

std::string HexId(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

bool OnlyThreadOfProcess() {
  std::error_code error;
  int threads = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ++threads;
  return !error && threads == 1;
}

// libmtp announces each device it detects on standard output, which is the program's. For the
// length of a detection its standard output goes to standard error instead, but only while no
// other thread runs: a thread of the program writing meanwhile would land there too.
class DetectionOutputAside {
 public:
  DetectionOutputAside() {
    if (!OnlyThreadOfProcess()) return;
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  ~DetectionOutputAside() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  DetectionOutputAside(const DetectionOutputAside&) = delete;
  DetectionOutputAside& operator=(const DetectionOutputAside&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::u16string MtpDeviceId(const UsbFacts& facts) {
  std::string tail;
  for (const char c : facts.serial) tail += (c > ' ' && c < 0x7F && c != ':') ? c : '_';
  if (tail.empty()) tail = "port-" + facts.name;
  return platform::FromUtf8("mtp:" + HexId(facts.vendorId) + ":" + HexId(facts.productId) + ":" + tail);
}

std::vector<FoundDevice> FindMtpDevices(const std::vector<FoundDevice>& known) {
  std::vector<FoundDevice> found;
  if (const char* mode = std::getenv("WPD_MTP_DISCOVERY"); mode && std::string_view(mode) == "off") return found;
  InitLibmtp();
  // libmtp's detection opens and probes devices and speaks on standard output; while the USB
  // devices stay the same, its last answer stands.
  static std::mutex detection;
  static std::string lastBus;
  static std::vector<LIBMTP_raw_device_t> lastRaw;
  std::lock_guard detectionLock(detection);
  const std::string bus = UsbDevicesNow();
  if (bus.empty() || bus != lastBus) {
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    LIBMTP_error_number_t error;
    {
      DetectionOutputAside aside;
      error = LIBMTP_Detect_Raw_Devices(&raw, &count);
    }
    lastRaw.clear();
    if (error == LIBMTP_ERROR_NONE) lastRaw.assign(raw, raw + count);
    std::free(raw);
    // A failed detection is tried again at the next scan.
    lastBus = error == LIBMTP_ERROR_NONE || error == LIBMTP_ERROR_NO_DEVICE_ATTACHED ? bus : std::string();
    if (error != LIBMTP_ERROR_NONE && error != LIBMTP_ERROR_NO_DEVICE_ATTACHED)
      std::cerr << "MTP devices: detection failed (libmtp error " << error << ")\n";
  }
  for (const LIBMTP_raw_device_t& raw : lastRaw) {
    UsbFacts facts;
    if (!ReadUsbFacts(raw.bus_location, raw.devnum, facts)) {
      facts.name = std::to_string(raw.bus_location) + "." + std::to_string(raw.devnum);
      facts.vendorId = raw.device_entry.vendor_id;
      facts.productId = raw.device_entry.product_id;
    }
    const KnownNames names{raw.device_entry.vendor ? raw.device_entry.vendor : "",
                           raw.device_entry.product ? raw.device_entry.product : ""};
    auto link = std::make_shared<LibmtpLink>(raw, facts);
    const std::u16string id = MtpDeviceId(facts);
    std::shared_ptr<wpd::driver::DeviceDriver> driver;
    for (const auto& device : known)
      if (auto* mtpDevice = dynamic_cast<MtpDevice*>(device.driver.get()); mtpDevice && mtpDevice->DeviceId() == id) {
        mtpDevice->Relocate(facts, names, link);
        driver = device.driver;
      }
    if (!driver) driver = std::make_shared<MtpDevice>(facts, names, link);
    found.push_back({"usb:" + facts.name, std::move(driver)});
  }
  return found;
}

}  // namespace drivers::mtp
