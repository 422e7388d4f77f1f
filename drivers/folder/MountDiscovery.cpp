#include "drivers/folder/MountDiscovery.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/SystemServices.h"

namespace drivers::folder {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// udev's names in /dev/disk/by-label escape blanks and other bytes as "\x20".
std::string DecodeUdevName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int hi = HexValue(name[i + 2]), lo = HexValue(name[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

bool LooksLikeSerial(std::string_view token) {
  if (token.size() < 6) return false;
  bool digit = false;
  for (const char c : token) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      return false;
  }
  return digit;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string ReadSysfsText(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// A vendor or model string that names something, or nothing: some disks (virtio, some NVMe)
// hold a bus vendor number such as "0x1af4" where a maker's name would be.
std::string ReadSysfsName(const fs::path& file) {
  std::string text = ReadSysfsText(file);
  const bool hexNumber = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                         std::all_of(text.begin() + 2, text.end(), [](char c) { return HexValue(c) >= 0; });
  if (hexNumber) text.clear();
  return text;
}

// The name in a /dev/disk/by-* directory whose device node is dev.
std::string UdevNameOf(const fs::path& directory, dev_t dev) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    struct stat node {};
    if (stat(entry.path().c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == dev)
      return DecodeUdevName(entry.path().filename().string());
  }
  return {};
}

}  // namespace

std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> fields = SplitFields(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3)
      continue;
    MountEntry entry;
    const std::string_view numbers = fields[2];
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) continue;
    char* endOfNumber = nullptr;
    const std::string majorText(numbers.substr(0, colon)), minorText(numbers.substr(colon + 1));
    entry.major = static_cast<unsigned>(std::strtoul(majorText.c_str(), &endOfNumber, 10));
    if (*endOfNumber != '\0' || majorText.empty()) continue;
    entry.minor = static_cast<unsigned>(std::strtoul(minorText.c_str(), &endOfNumber, 10));
    if (*endOfNumber != '\0' || minorText.empty()) continue;
    entry.root = DecodeMountField(fields[3]);
    entry.mountPoint = DecodeMountField(fields[4]);
    entry.options = std::string(fields[5]);
    entry.fsType = DecodeMountField(separator[1]);
    entry.source = DecodeMountField(separator[2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::u16string DesktopMountName(std::string_view directoryName) {
  const bool phone = directoryName.starts_with("mtp:");
  const std::size_t host = directoryName.find("host=");
  std::string name = PercentDecode(host == std::string_view::npos ? directoryName : directoryName.substr(host + 5));
  // Older back ends name the device by its bus address only: "[usb:002,004]".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return platform::FromUtf8((phone ? "Phone at " : "Camera at ") + name.substr(1, name.size() - 2));
  // Newer ones join vendor, model and serial number with "_"; the serial means nothing to a
  // person and a vendor is often repeated in the model.
  std::vector<std::string> tokens;
  std::stringstream parts(name);
  for (std::string token; std::getline(parts, token, '_');)
    if (!token.empty()) tokens.push_back(token);
  if (tokens.size() > 1 && LooksLikeSerial(tokens.back())) tokens.pop_back();
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && SameIgnoringAsciiCase(tokens[i], tokens[i - 1])) continue;
    if (!text.empty()) text += ' ';
    text += tokens[i];
  }
  if (text.empty()) text = phone ? "Phone" : "Camera";
  return platform::FromUtf8(text);
}

std::vector<MountedDevice> FindMountedDevices(const std::vector<MountEntry>& mounts, const MountPlaces& places) {
  std::vector<MountedDevice> devices;
  std::vector<std::string> seen;
  for (const MountEntry& mount : mounts) {
    const bool media = std::any_of(places.mediaRoots.begin(), places.mediaRoots.end(), [&](const std::string& r) {
      return mount.mountPoint.size() > r.size() && mount.mountPoint.starts_with(r);
    });
    if (!media || std::find(seen.begin(), seen.end(), mount.mountPoint) != seen.end()) continue;
    seen.push_back(mount.mountPoint);
    // The desktop names the mount point after the volume label (or its UUID without one).
    const std::string name = fs::path(mount.mountPoint).filename().string();
    devices.push_back({mount.mountPoint, platform::FromUtf8(name), FolderKind::RemovableMedia});
  }

  std::string desktop = places.desktopMounts;
  if (desktop.empty()) desktop = "/run/user/" + std::to_string(getuid()) + "/gvfs";
  const bool mounted =
      std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& mount) { return mount.mountPoint == desktop; });
  if (!mounted) return devices;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(desktop, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("mtp:host=") || name.starts_with("gphoto2:host=")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    devices.push_back({fs::path(desktop) / name, DesktopMountName(name),
                       name.starts_with("mtp:") ? FolderKind::Phone : FolderKind::Camera});
  return devices;
}

std::vector<MountedDevice> FindMountedDevices() {
  const char* setting = std::getenv("WPD_MOUNT_DISCOVERY");
  if (setting && std::string_view(setting) == "off") return {};
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return FindMountedDevices(ParseMountInfo(text.str()));
}

HardwareFacts ReadDiskFacts(const fs::path& disk) {
  HardwareFacts facts;
  facts.blockDevice = true;
  facts.vendor = ReadSysfsName(disk / "device" / "vendor");
  facts.model = ReadSysfsName(disk / "device" / "model");
  facts.revision = ReadSysfsText(disk / "device" / "rev");
  facts.removable = ReadSysfsText(disk / "removable") == "1";
  // The USB device the disk hangs off knows its serial number (and names the maker when the
  // disk's own inquiry data is blank).
  std::error_code error;
  for (fs::path up = fs::canonical(disk / "device", error); !error && up.has_relative_path() && up != "/sys/devices";
       up = up.parent_path()) {
    if (fs::exists(up / "idVendor", error) && fs::exists(up / "serial", error)) {
      facts.serial = ReadSysfsText(up / "serial");
      if (facts.vendor.empty()) facts.vendor = ReadSysfsName(up / "manufacturer");
      if (facts.model.empty()) facts.model = ReadSysfsName(up / "product");
      break;
    }
  }
  return facts;
}

HardwareFacts ReadHardwareFacts(const fs::path& directory) {
  HardwareFacts facts;
  struct stat self {
  }, parent{};
  if (stat(directory.c_str(), &self) != 0) return facts;
  const fs::path block =
      "/sys/dev/block/" + std::to_string(major(self.st_dev)) + ":" + std::to_string(minor(self.st_dev));
  std::error_code error;
  fs::path disk = fs::canonical(block, error);
  if (error) return facts;
  if (fs::exists(disk / "partition", error)) disk = disk.parent_path();
  facts = ReadDiskFacts(disk);
  // Label and UUID belong to the volume; a directory inside it is not the volume.
  const fs::path above = directory / "..";
  if (stat(above.c_str(), &parent) == 0 && (parent.st_dev != self.st_dev || parent.st_ino == self.st_ino)) {
    facts.label = UdevNameOf("/dev/disk/by-label", self.st_dev);
    facts.uuid = UdevNameOf("/dev/disk/by-uuid", self.st_dev);
  }
  return facts;
}

std::string FileSystemName(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return {};
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x4d44:
      return "FAT";
    case 0x2011BAB0:
      return "exFAT";
    case 0x5346544e:
      return "NTFS";
    case 0x7366746e:
      return "NTFS";
    case 0xEF53:
      return "ext4";
    case 0x9123683E:
      return "Btrfs";
    case 0x58465342:
      return "XFS";
    case 0xF2F52010:
      return "F2FS";
    case 0x01021994:
      return "tmpfs";
    case 0x794c7630:
      return "overlay";
    case 0x65735546:
      return "FUSE";
    case 0x9660:
      return "ISO 9660";
    case 0x15013346:
      return "UDF";
    default:
      return "Unknown";
  }
}

}  // namespace drivers::folder
