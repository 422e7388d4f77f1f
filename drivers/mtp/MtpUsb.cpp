#include "drivers/mtp/MtpUsb.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/Numbers.h"

namespace drivers::mtp {
namespace {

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
  if (error) return {};
  std::sort(devices.begin(), devices.end());
  std::string all;
  for (const std::string& device : devices) all += device + "\n";
  return all;
}

bool ClaimedFromUserSpace(const std::string& name, const std::filesystem::path& root) {
  std::error_code error;
  const std::string prefix = name + ":";
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code linkError;
    const auto driver = std::filesystem::read_symlink(it->path() / "driver", linkError);
    if (!linkError && driver.filename() == "usbfs") return true;
  }
  return false;
}

}  // namespace drivers::mtp
