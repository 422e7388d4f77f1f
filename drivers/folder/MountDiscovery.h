// Finding folder devices among the mounted file systems, and what the system knows of the
// hardware behind a directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drivers::folder {

// One line of /proc/self/mountinfo, with its escapes ("\040" and the like) decoded.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;        // the directory of the file system that is mounted
  std::string mountPoint;  // where
  std::string options;     // per-mount options ("rw,nosuid,...")
  std::string fsType;
  std::string source;  // "/dev/sdb1", "gvfsd-fuse", ...
};

// Lines that do not have the expected fields are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// Decodes the octal escapes the kernel writes for blanks, tabs, new lines and backslashes.
std::string DecodeMountField(std::string_view field);

enum class FolderKind {
  Directory,       // a directory named by the user
  RemovableMedia,  // a card, stick or camera in mass-storage mode mounted by the desktop
  Phone,           // a phone mounted by the desktop's MTP back end
  Camera,          // a camera mounted by the desktop's picture-transfer back end
};

// A USB device as udev knows it.
struct UsbDevice {
  std::string name;  // the sysfs name, "1-1.2"
  unsigned bus = 0, address = 0;
  std::string vendor, model;  // names of the maker and the product, if it gives any
  std::string udevSerial;     // udev's ID_SERIAL: maker, product and serial number joined by "_"
};

struct MountedDevice {
  std::filesystem::path directory;
  std::u16string friendlyName;
  FolderKind kind = FolderKind::Directory;
  std::optional<UsbDevice> usb;  // of a phone or camera, when it is found
};

// Where discovery looks: the mount table and the places desktop mounts live. The defaults are
// the system's; tests and tools give their own.
struct MountPlaces {
  std::filesystem::path mountTable = "/proc/self/mountinfo";
  std::vector<std::string> mediaRoots{"/media/", "/run/media/"};
  std::string desktopMounts;  // "/run/user/<uid>/gvfs" of this user when empty
};

// Removable media (mount points below the media roots) in mountinfo order, one per volume, then
// the phones and cameras inside this user's desktop mount ("mtp:host=...", "gphoto2:host=..."),
// by name. A volume mounted more than once (bind mounts) is listed at its first mount point
// that shows the whole of what the others show.
// A phone or camera comes with the USB device its directory's host part names (see
// UsbDeviceOfHost), if usb holds it.
std::vector<MountedDevice> FindMountedDevices(const std::vector<MountEntry>& mounts, const MountPlaces& places = {},
                                              const std::vector<UsbDevice>& usb = {});
// The same for the mount table of places and the USB devices attached now; nothing when the
// table cannot be read.
std::vector<MountedDevice> FindMountedDevices(const MountPlaces& places);

// The USB devices attached now (not their interfaces or hubs' ports), from udev.
std::vector<UsbDevice> ListUsbDevices();
// The USB device a desktop mount's directory name names: "mtp:host=%5Busb%3A002%2C004%5D" by
// bus and address, "mtp:host=SAMSUNG_SAMSUNG_Android_R58M1234ABC" by udev's serial; nullptr when
// none of devices is the one.
const UsbDevice* UsbDeviceOfHost(std::string_view directoryName, const std::vector<UsbDevice>& devices);
// udev's ID_SERIAL of a USB device from its strings: each trimmed, blanks made "_", bytes that
// udev does not keep made "_", joined by "_" (the serial number only when there is one).
std::string UdevSerial(std::string_view manufacturer, std::string_view product, std::string_view serial);

// The mount table file as text; empty when it cannot be read.
std::string ReadMountTable(const std::filesystem::path& file);

// The name a person knows a desktop mount by, from its directory name: "mtp:host=SAMSUNG_
// SAMSUNG_Android_R58M1234ABC" gives "SAMSUNG Android"; percent escapes are decoded.
std::u16string DesktopMountName(std::string_view directoryName);

// Text from a device (a volume label, a mount point's name) made safe to show: control
// characters become U+FFFD, blanks around it are dropped. Bytes that are not UTF-8 are left for
// the conversion to UTF-16, which turns them into U+FFFD as well.
std::string PrintableText(std::string_view text);

// One device as udev knows it: the properties of its database entry (only those of the kernel's
// event where no udev database exists, as in containers) and the sysfs attributes read below.
struct UdevNode {
  std::string subsystem, devtype;
  std::map<std::string, std::string> properties;
  std::map<std::string, std::string> attributes;
};
// A device and its ancestors, the device first.
using UdevChain = std::vector<UdevNode>;

// The block device with this number and its ancestors; empty when udev does not know it.
UdevChain LookUpBlockDevice(dev_t device);

// What udev tells about the block device of a file system.
struct HardwareFacts {
  std::string vendor, model, revision, serial;
  std::string label;         // the volume label, when the directory is the root of the volume
  std::string uuid;          // of the file system
  std::string fsType;        // udev's name of the file system type ("vfat", "ntfs"), if known
  std::string fsVersion;     // "FAT32", "FAT16", ... if known
  bool removable = false;    // the disk says its medium can be removed
  bool blockDevice = false;  // a disk is behind the file system at all
};
// The facts of a chain from LookUpBlockDevice. Vendor and model come from udev's identifiers,
// else from the disk's inquiry data, else from the USB device above it; blanks around them are
// trimmed and one that is only a hexadecimal number ("0x1af4", a bus vendor number) is left
// empty, since it names no maker. volumeRoot: label and UUID belong to the volume, not to a
// directory inside it.
HardwareFacts FactsFromUdev(const UdevChain& chain, bool volumeRoot);
HardwareFacts ReadHardwareFacts(const std::filesystem::path& directory);

// The name for people of the file system of a mount ("FAT32", "exFAT", "NTFS", ...), from the
// mount table's type, made precise by udev where the table only says "vfat" or "fuseblk".
// "FUSE" for a file system that a user-space daemon serves without a disk (a desktop mount of
// a phone, a network share): walking each of its folders means a trip to the far side.
std::string FileSystemName(const MountEntry& mount, const HardwareFacts& facts);

// The same for an open file or directory, found in this process's mount table by its device
// number; "Unknown" when no mount has that number.
std::string FileSystemName(int fd);

}  // namespace drivers::folder
