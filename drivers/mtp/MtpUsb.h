// What sysfs tells about the USB device behind an MTP device: its strings, where it sits, and
// whether another program holds it. Read without opening the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace drivers::mtp {

struct UsbFacts {
  std::string name;  // the sysfs name, "1-1.2": stays the same for a port
  std::uint16_t vendorId = 0, productId = 0;
  std::string manufacturer, product, serial;
};

// The device at bus/address; false when there is none. root is the sysfs devices folder
// (tests pass their own).
bool ReadUsbFacts(std::uint32_t bus, std::uint32_t address, UsbFacts& facts,
                  const std::filesystem::path& root = "/sys/bus/usb/devices");
// The USB devices attached now, each by its sysfs name, bus address and configuration, as one
// text that changes whenever a device comes, goes or is configured anew; "" when sysfs cannot
// be read.
std::string UsbDevicesNow(const std::filesystem::path& root = "/sys/bus/usb/devices");
// Whether one of the device's interfaces is claimed through usbfs, as a program using the device
// from user space (a desktop's MTP mount, another transfer tool) does.
bool ClaimedFromUserSpace(const std::string& name, const std::filesystem::path& root = "/sys/bus/usb/devices");

// The device node through which programs reach the USB device at bus/address.
std::filesystem::path UsbDeviceNode(std::uint32_t bus, std::uint32_t address);
// The name of a process other than this one that has node open, as its command name ("gvfsd-mtp"),
// with anything but printable ASCII shown as '?'; "" when none is found. proc is the process
// folder (tests pass their own); processes whose descriptors cannot be read are passed over.
std::string ProgramHolding(const std::filesystem::path& node, const std::filesystem::path& proc = "/proc");

}  // namespace drivers::mtp
