// Finding folder devices among the mounted file systems, and what the system knows of the
// hardware behind a directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

struct MountedDevice {
  std::filesystem::path directory;
  std::u16string friendlyName;
  FolderKind kind = FolderKind::Directory;
};

// Where desktop mounts live; the defaults are the system's places.
struct MountPlaces {
  std::vector<std::string> mediaRoots{"/media/", "/run/media/"};
  std::string desktopMounts;  // "/run/user/<uid>/gvfs" of this user when empty
};

// Removable media (mount points below the media roots) in mountinfo order, then the phones and
// cameras inside this user's desktop mount ("mtp:host=...", "gphoto2:host=..."), by name.
std::vector<MountedDevice> FindMountedDevices(const std::vector<MountEntry>& mounts, const MountPlaces& places = {});
// The same for this process's mounts; nothing when WPD_MOUNT_DISCOVERY is "off".
std::vector<MountedDevice> FindMountedDevices();

// The name a person knows a desktop mount by, from its directory name: "mtp:host=SAMSUNG_
// SAMSUNG_Android_R58M1234ABC" gives "SAMSUNG Android"; percent escapes are decoded.
std::u16string DesktopMountName(std::string_view directoryName);

// What sysfs and udev tell about the block device of a file system.
struct HardwareFacts {
  std::string vendor, model, revision, serial;
  std::string label;         // the volume label, when the directory is the root of the volume
  std::string uuid;          // of the file system
  bool removable = false;    // the disk says its medium can be removed
  bool blockDevice = false;  // a disk is behind the file system at all
};
HardwareFacts ReadHardwareFacts(const std::filesystem::path& directory);
// The disk's part of those facts, from its sysfs directory (/sys/block/<disk>): blanks around
// the strings trimmed, and a vendor or model that is only a hexadecimal number ("0x1af4", a
// bus vendor number) left empty, since it names no maker.
HardwareFacts ReadDiskFacts(const std::filesystem::path& disk);

// A readable name of the file system type of an open file or directory ("FAT32", "exFAT", ...).
std::string FileSystemName(int fd);

}  // namespace drivers::folder
