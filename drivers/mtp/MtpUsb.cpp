/*
 * Walks sysfs and the process folder afresh on each call and keeps nothing between calls.
 * Directory errors go to error codes, so an unreadable folder ends a walk with a negative or empty
 * answer instead of an exception. ReadUsbFacts turns a bus and address into a sysfs name, the form
 * ClaimedFromUserSpace takes to check the interfaces; UsbDeviceNode turns the same pair into the
 * path ProgramHolding looks for among other processes' open descriptors.
 */
#include "drivers/mtp/MtpUsb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/Numbers.h"

namespace drivers::mtp {
namespace {

// Gives the first line without trailing blanks; a file that cannot be opened leaves the line
// empty, so a missing attribute reads as an empty string.
std::string ReadAttribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

unsigned long Number(const std::string& text, int base) {
  unsigned long number = 0;
  return platform::ParseNumber(text, number, base) ? number : 0;
}

}  // namespace

bool ReadUsbFacts(std::uint32_t bus, std::uint32_t address, UsbFacts& facts, const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    if (Number(ReadAttribute(it->path() / "busnum"), 10) != bus ||
        Number(ReadAttribute(it->path() / "devnum"), 10) != address)
      continue;
    facts.name = name;
    // sysfs writes these two in hexadecimal without a prefix, unlike busnum and devnum: "0100" is
    // 256 here, not 100.
    facts.vendorId = static_cast<std::uint16_t>(Number(ReadAttribute(it->path() / "idVendor"), 16));
    facts.productId = static_cast<std::uint16_t>(Number(ReadAttribute(it->path() / "idProduct"), 16));
    facts.manufacturer = ReadAttribute(it->path() / "manufacturer");
    facts.product = ReadAttribute(it->path() / "product");
    facts.serial = ReadAttribute(it->path() / "serial");
    return true;
  }
  return false;
}

std::string UsbDevicesNow(const std::filesystem::path& root) {
  std::error_code error;
  std::vector<std::string> devices;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;
    devices.push_back(name + " " + ReadAttribute(it->path() / "busnum") + "." + ReadAttribute(it->path() / "devnum") +
                      " " + ReadAttribute(it->path() / "bConfigurationValue"));
  }
  // A walk that broke off is dropped whole, or its short list would look like devices having left.
  if (error) return {};
  // Directory order is unspecified; unsorted, the same devices could give a different text.
  std::sort(devices.begin(), devices.end());
  std::string all;
  for (const std::string& device : devices) all += device + "\n";
  return all;
}

bool ClaimedFromUserSpace(const std::string& name, const std::filesystem::path& root) {
  std::error_code error;
  // The colon keeps "1-1" from matching "1-1.2:1.0", an interface of another device.
  const std::string prefix = name + ":";
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code linkError;
    const auto driver = std::filesystem::read_symlink(it->path() / "driver", linkError);
    if (!linkError && driver.filename() == "usbfs") return true;
  }
  return false;
}

std::filesystem::path UsbDeviceNode(std::uint32_t bus, std::uint32_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
  return text;
}

std::string ProgramHolding(const std::filesystem::path& node, const std::filesystem::path& proc) {
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid == self || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code fdError;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      std::error_code linkError;
      // The link's text is compared as it stands, so node must be spelled as the kernel reports
      // it, as in /dev/bus/usb/001/007.
      if (std::filesystem::read_symlink(fd->path(), linkError) != node || linkError) continue;
      std::string name = ReadAttribute(it->path() / "comm");
      // Where char is signed, bytes above 127 are negative and meet the first test; where it is
      // unsigned, they meet the second.
      for (char& c : name)
        if (c < ' ' || c > '~') c = '?';
      return name.empty() ? "process " + pid : name;
    }
  }
  return {};
}

}  // namespace drivers::mtp
