/*
 * Turns the kernel's mount table and udev's device data into a list of removable media, phones and
 * cameras with readable names, and into hardware facts and file system names. Discovery reads the
 * table as text, parses it into entries, picks the media mounts, then lists the desktop's mount
 * directory and matches its entries to USB devices. Hardware facts come from a chain of udev nodes
 * that starts at a block device and climbs through its parents, so the order of the chain carries
 * meaning. Missing data shows up as empty strings or lists. Nothing is cached between calls.
 */
#include "drivers/folder/MountDiscovery.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/Numbers.h"
#include "platform/SystemServices.h"

namespace drivers::folder {
namespace {

namespace fs = std::filesystem;

// The fields are views into line and live no longer than its text. Runs of blanks give no empty
// fields, so "a  b" yields two.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    // Without a further blank, find gives npos; min turns that into the end of the line, so the
    // last field is kept and the loop then ends.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Gives -1 for anything that is not a hex digit; callers test for that before they combine two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%5B" becomes "[", since 5 * 16 + 11 = 91. A "%" without two hex digits after it is copied as it
// stands.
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

// udev's encoded values (ID_FS_LABEL_ENC, ID_VENDOR_ENC, ...) escape blanks and other bytes as
// "\x20".
std::string DecodeUdevText(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The whole escape must lie inside the text: its last digit is at i + 3. A cut-off or
    // malformed one is copied through unchanged.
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

// Tells a serial number by its shape: at least six characters, only ASCII letters and digits, and
// at least one digit. "AB12345" passes; "Camera" has no digit and "X100" is too short.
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
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  // Bytes outside ASCII must match exactly, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

// A vendor or model string that names something, or nothing: some disks (virtio, some NVMe)
// hold a bus vendor number such as "0x1af4" where a maker's name would be.
std::string NameOrNothing(std::string_view raw) {
  std::string text = PrintableText(raw);
  // The size test keeps a bare "0x" from counting as a number, because all_of is true for an empty
  // range.
  const bool hexNumber = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                         std::all_of(text.begin() + 2, text.end(), [](char c) { return HexValue(c) >= 0; });
  if (hexNumber) text.clear();
  return text;
}

// An absent key and an empty value look the same to the caller, which lets the fallbacks below
// test for empty() alone.
std::string Lookup(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// A property that udev keeps both encoded ("<KEY>_ENC", blanks kept) and plain (blanks made
// "_"): the encoded one when it is there.
std::string EncodedProperty(const UdevNode& node, const std::string& key) {
  const std::string encoded = Lookup(node.properties, key + "_ENC");
  // The plain value is not decoded, so its "_" stay in the result.
  return encoded.empty() ? Lookup(node.properties, key) : DecodeUdevText(encoded);
}

// The first of the candidates that names something.
std::string FirstName(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates)
    if (std::string name = NameOrNothing(candidate); !name.empty()) return name;
  return {};
}

// Whether path is ancestor itself or lies below it, by whole components.
bool IsSameOrBelowPath(std::string_view path, std::string_view ancestor) {
  // "/" needs its own case: in "/photos" the character after the leading slash is "p", so the test
  // below would say no.
  if (ancestor == "/") return true;
  // The prefix alone is not enough: "/a/bc" starts with "/a/b", but the character at index 4 is
  // "c" and not "/". starts_with also guarantees that the index is in range once the sizes differ.
  return path.starts_with(ancestor) && (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

// The first match is the one nearest the block device, so a USB disk is found before the hub it is
// plugged into. The pointer leads into chain and is valid only as long as chain is.
const UdevNode* FindNode(const UdevChain& chain, std::string_view subsystem, std::string_view devtype) {
  for (const UdevNode& node : chain)
    if (node.subsystem == subsystem && node.devtype == devtype) return &node;
  return nullptr;
}

// The sysfs attributes the facts are made of: of the disk, of the device the disk belongs to
// (inquiry data), of a USB device.
const char* const kAttributes[] = {"removable",    "vendor",  "model",  "rev",    "idVendor", "idProduct",
                                   "manufacturer", "product", "serial", "busnum", "devnum"};

// Serves both kinds of libudev handle; unique_ptr calls it only for a pointer that is not null.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Copies all texts, because libudev keeps them inside the device and they go when it is released.
// Values that are absent are left out of the maps, and Lookup then gives "" for them.
UdevNode NodeOf(udev_device* device) {
  UdevNode node;
  if (const char* text = udev_device_get_subsystem(device)) node.subsystem = text;
  if (const char* text = udev_device_get_devtype(device)) node.devtype = text;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device)) {
    const char* name = udev_list_entry_get_name(entry);
    const char* value = udev_list_entry_get_value(entry);
    if (name && value) node.properties[name] = value;
  }
  for (const char* attribute : kAttributes)
    if (const char* value = udev_device_get_sysattr_value(device, attribute)) node.attributes[attribute] = value;
  return node;
}

}  // namespace

// Blanks inside a field are written as octal escapes, so a line has to be split before its fields
// are decoded. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 so that the value fits in a byte: "\377" is 3 * 64 + 7 * 8 + 7
      // = 255.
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

// A line that does not have the expected form is skipped and the rest of the table is still used.
// Entries keep the order of the table.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> fields = SplitFields(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are found by their distance from
    // the "-". Six fields before it and two after it are required, which keeps every index below
    // in range.
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3)
      continue;
    MountEntry entry;
    const std::string_view numbers = fields[2];
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) continue;
    if (!platform::ParseNumber(numbers.substr(0, colon), entry.major) ||
        !platform::ParseNumber(numbers.substr(colon + 1), entry.minor))
      continue;
    entry.root = DecodeMountField(fields[3]);
    entry.mountPoint = DecodeMountField(fields[4]);
    entry.options = std::string(fields[5]);
    entry.fsType = DecodeMountField(separator[1]);
    entry.source = DecodeMountField(separator[2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

// "mtp:host=Acme_Acme_Phone_AB12345" becomes "Acme Phone": the last token looks like a serial
// number and is dropped, and the repeated vendor is skipped.
std::u16string DesktopMountName(std::string_view directoryName) {
  const bool phone = directoryName.starts_with("mtp:");
  const std::size_t host = directoryName.find("host=");
  // Decoding comes before the bracket test, since the brackets of a bus address may themselves be
  // percent-encoded. Without "host=" the whole directory name is used.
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
  // A lone token stays even when it looks like a serial number, as nothing else would be left to
  // show.
  if (tokens.size() > 1 && LooksLikeSerial(tokens.back())) tokens.pop_back();
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && SameIgnoringAsciiCase(tokens[i], tokens[i - 1])) continue;
    if (!text.empty()) text += ' ';
    text += tokens[i];
  }
  // Reached when nothing but "_", or nothing at all, follows "host=".
  if (text.empty()) text = phone ? "Phone" : "Camera";
  return platform::FromUtf8(text);
}

// Trims the text and puts the UTF-8 replacement character in place of each control byte, so a
// label cannot break a line of output. Bytes from 0x80 up pass unchanged, which keeps multi-byte
// characters whole but does not check them.
std::string PrintableText(std::string_view raw) {
  const std::string text = Trimmed(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// Media come first, in the order of the mount table, then cameras and phones sorted by directory
// name. The function opens no udev context; the USB devices are the caller's to supply.
std::vector<MountedDevice> FindMountedDevices(const std::vector<MountEntry>& mounts, const MountPlaces& places,
                                              const std::vector<UsbDevice>& usb) {
  // The media mounts, one per volume: a mount whose root lies inside the root of an earlier
  // mount of the same file system shows nothing new; one that shows more takes the earlier
  // one's place in the list.
  std::vector<const MountEntry*> media;
  for (const MountEntry& mount : mounts) {
    const bool below = std::any_of(places.mediaRoots.begin(), places.mediaRoots.end(), [&](const std::string& r) {
      return mount.mountPoint.size() > r.size() && mount.mountPoint.starts_with(r);
    });
    if (!below) continue;
    // Mounts of one volume whose roots do not contain each other, such as "/a" and "/b", stay
    // separate devices, because each shows files the other lacks.
    const auto sameVolume = std::find_if(media.begin(), media.end(), [&](const MountEntry* earlier) {
      return earlier->major == mount.major && earlier->minor == mount.minor &&
             (IsSameOrBelowPath(mount.root, earlier->root) || IsSameOrBelowPath(earlier->root, mount.root));
    });
    if (sameVolume == media.end())
      media.push_back(&mount);
    else if (!IsSameOrBelowPath(mount.root, (*sameVolume)->root))
      *sameVolume = &mount;
  }
  std::vector<MountedDevice> devices;
  for (const MountEntry* mount : media) {
    // The desktop names the mount point after the volume label (or its UUID without one).
    const std::string name = PrintableText(fs::path(mount->mountPoint).filename().string());
    devices.push_back({mount->mountPoint, platform::FromUtf8(name), FolderKind::RemovableMedia});
  }

  std::string desktop = places.desktopMounts;
  // For user id 1000 this is "/run/user/1000/gvfs".
  if (desktop.empty()) desktop = "/run/user/" + std::to_string(getuid()) + "/gvfs";
  // The directory is listed only when the table shows a mount exactly there, so an ordinary
  // directory of that name is not searched.
  const bool mounted =
      std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& mount) { return mount.mountPoint == desktop; });
  if (!mounted) return devices;
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep a failing directory from throwing; an error ends the loop and
  // the names read so far are still used.
  for (fs::directory_iterator entry(desktop, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with("mtp:host=") || name.starts_with("gphoto2:host=")) names.push_back(name);
  }
  // Directory order is unspecified; sorting gives the same list for the same devices each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    MountedDevice device{fs::path(desktop) / name, DesktopMountName(name),
                         name.starts_with("mtp:") ? FolderKind::Phone : FolderKind::Camera, std::nullopt};
    // Without a match the device is still listed, only without its USB details.
    if (const UsbDevice* found = UsbDeviceOfHost(name, usb)) device.usb = *found;
    devices.push_back(std::move(device));
  }
  return devices;
}

// A file that cannot be opened gives an empty text, which parses to no mounts at all.
std::string ReadMountTable(const fs::path& file) {
  // The kernel makes the table as it is read; a stream reads it whole.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string() : text.str();
}

// Runs the search once without USB devices and repeats it with them only if a phone or camera
// turned up, which spares the udev scan otherwise. Both passes use the same parsed table.
std::vector<MountedDevice> FindMountedDevices(const MountPlaces& places) {
  const std::vector<MountEntry> mounts = ParseMountInfo(ReadMountTable(places.mountTable));
  std::vector<MountedDevice> devices = FindMountedDevices(mounts, places);
  // Only phones and cameras need the USB devices.
  const auto desktop = [](const MountedDevice& d) { return d.kind != FolderKind::RemovableMedia; };
  if (std::any_of(devices.begin(), devices.end(), desktop))
    devices = FindMountedDevices(mounts, places, ListUsbDevices());
  return devices;
}

// Joins the parts with "_": "Acme", "Cam  2" and "12/3" give "Acme_Cam_2_12_3". UsbDeviceOfHost
// compares the result for equality, so a change to these rules loses matches.
std::string UdevSerial(std::string_view manufacturer, std::string_view product, std::string_view serial) {
  const auto part = [](std::string_view raw) {
    const std::string text = Trimmed(raw);
    std::string out;
    bool blank = false;
    for (const char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        blank = true;
        continue;
      }
      // A run of blanks becomes a single "_", written only once the next character arrives.
      if (blank) out += '_';
      blank = false;
      const auto byte = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are kept, so multi-byte characters are not torn apart; other characters
      // outside the list become "_" one by one.
      const bool kept = byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        std::string_view("#+-.:=@_").find(c) != std::string_view::npos;
      out += kept ? c : '_';
    }
    return out;
  };
  std::string joined = part(manufacturer) + "_" + part(product);
  if (const std::string number = part(serial); !number.empty()) joined += "_" + number;
  return joined;
}

// Returns an empty list when udev cannot be reached, in which case phones and cameras merely lack
// their USB details.
std::vector<UsbDevice> ListUsbDevices() {
  std::vector<UsbDevice> devices;
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return devices;
  udev_enumerate* enumerate = udev_enumerate_new(context.get());
  if (!enumerate) return devices;
  udev_enumerate_add_match_subsystem(enumerate, "usb");
  // Interfaces belong to the "usb" subsystem too; this match leaves only whole devices.
  udev_enumerate_add_match_property(enumerate, "DEVTYPE", "usb_device");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    std::unique_ptr<udev_device, UdevDeleter> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // A device unplugged between the scan and this call can no longer be opened and is passed
    // over.
    if (!device) continue;
    const UdevNode node = NodeOf(device.get());
    UsbDevice usb;
    if (const char* name = udev_device_get_sysname(device.get())) usb.name = name;
    // A missing attribute reads as "", which strtoul turns into 0.
    usb.bus = static_cast<unsigned>(std::strtoul(Lookup(node.attributes, "busnum").c_str(), nullptr, 10));
    usb.address = static_cast<unsigned>(std::strtoul(Lookup(node.attributes, "devnum").c_str(), nullptr, 10));
    // What the device says of itself goes before the name in udev's hardware database.
    usb.vendor =
        FirstName({Lookup(node.attributes, "manufacturer"), Lookup(node.properties, "ID_VENDOR_FROM_DATABASE")});
    usb.model = FirstName({Lookup(node.attributes, "product"), Lookup(node.properties, "ID_MODEL_FROM_DATABASE")});
    usb.udevSerial = Lookup(node.properties, "ID_SERIAL");
    if (usb.udevSerial.empty()) {
      // Without a database udev's serial is made as udev makes it; a device without strings is
      // named by its vendor and product numbers.
      const std::string maker = Lookup(node.attributes, "manufacturer");
      const std::string product = Lookup(node.attributes, "product");
      usb.udevSerial = UdevSerial(maker.empty() ? Lookup(node.attributes, "idVendor") : maker,
                                  product.empty() ? Lookup(node.attributes, "idProduct") : product,
                                  Lookup(node.attributes, "serial"));
    }
    devices.push_back(std::move(usb));
  }
  udev_enumerate_unref(enumerate);
  return devices;
}

// Matches by bus address when the host has that form, else by udev's serial. The result points
// into devices and is null when nothing fits.
const UsbDevice* UsbDeviceOfHost(std::string_view directoryName, const std::vector<UsbDevice>& devices) {
  const std::size_t at = directoryName.find("host=");
  if (at == std::string_view::npos) return nullptr;
  const std::string host = PercentDecode(directoryName.substr(at + 5));
  // "[usb:002,004]" reads as bus 2, address 4: %u takes decimal digits and ignores leading zeros.
  // The third conversion makes sure that a "]" follows the address.
  unsigned bus = 0, address = 0;
  char end = 0;
  // Older back ends name the device by its bus address only: "[usb:002,004]".
  if (std::sscanf(host.c_str(), "[usb:%u,%u%c", &bus, &address, &end) == 3 && end == ']') {
    for (const UsbDevice& device : devices)
      if (device.bus == bus && device.address == address) return &device;
    return nullptr;
  }
  // Devices with an empty serial are passed over, so an empty host matches none of them.
  for (const UsbDevice& device : devices)
    if (!device.udevSerial.empty() && device.udevSerial == host) return &device;
  return nullptr;
}

// The first node is the block device itself, each later one the parent of the node before. The
// chain is empty when udev does not know the number, as for a file system without a disk.
UdevChain LookUpBlockDevice(dev_t device) {
  UdevChain chain;
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return chain;
  std::unique_ptr<udev_device, UdevDeleter> block(udev_device_new_from_devnum(context.get(), 'b', device));
  // Parents belong to their child and are not released on their own.
  for (udev_device* node = block.get(); node; node = udev_device_get_parent(node)) chain.push_back(NodeOf(node));
  return chain;
}

// An empty chain leaves blockDevice unset and all other facts at their defaults. Label and UUID
// are filled in only for a volume's root.
HardwareFacts FactsFromUdev(const UdevChain& chain, bool volumeRoot) {
  HardwareFacts facts;
  if (chain.empty()) return facts;
  facts.blockDevice = true;
  const UdevNode& volume = chain.front();
  if (volumeRoot) {
    facts.label = PrintableText(EncodedProperty(volume, "ID_FS_LABEL"));
    facts.uuid = PrintableText(EncodedProperty(volume, "ID_FS_UUID"));
  }
  facts.fsType = PrintableText(Lookup(volume.properties, "ID_FS_TYPE"));
  facts.fsVersion = PrintableText(Lookup(volume.properties, "ID_FS_VERSION"));

  // The disk (the volume itself when it is not a partition), the device it belongs to, and
  // the USB device above, where there is one.
  const auto disk = std::find_if(chain.begin(), chain.end(), [](const UdevNode& node) {
    return node.subsystem == "block" && node.devtype == "disk";
  });
  // Stands in for a node that is not in the chain: lookups in it give "", so the code below needs
  // no null checks.
  static const UdevNode none;
  const UdevNode& diskNode = disk == chain.end() ? none : *disk;
  // The node right after the disk is its parent, which holds the inquiry data; a disk that ends
  // the chain has none.
  const UdevNode& inquiry = disk == chain.end() || disk + 1 == chain.end() ? none : disk[1];
  const UdevNode* usbFound = FindNode(chain, "usb", "usb_device");
  const UdevNode& usb = usbFound ? *usbFound : none;

  // Goes from the volume's own properties to the inquiry data and then to the USB device;
  // FirstName skips candidates that are empty or only a hex number.
  facts.vendor = FirstName({EncodedProperty(volume, "ID_VENDOR"), Lookup(inquiry.attributes, "vendor"),
                            Lookup(usb.attributes, "manufacturer")});
  facts.model = FirstName(
      {EncodedProperty(volume, "ID_MODEL"), Lookup(inquiry.attributes, "model"), Lookup(usb.attributes, "product")});
  facts.revision = PrintableText(Lookup(volume.properties, "ID_REVISION"));
  if (facts.revision.empty()) facts.revision = PrintableText(Lookup(inquiry.attributes, "rev"));
  facts.serial = PrintableText(Lookup(volume.properties, "ID_SERIAL_SHORT"));
  if (facts.serial.empty()) facts.serial = PrintableText(Lookup(usb.attributes, "serial"));
  facts.removable = Trimmed(Lookup(diskNode.attributes, "removable")) == "1";
  return facts;
}

// Gives default facts when the directory cannot be examined, for instance because it is gone.
HardwareFacts ReadHardwareFacts(const fs::path& directory) {
  struct stat self {
  }, parent{};
  if (stat(directory.c_str(), &self) != 0) return {};
  // Label and UUID belong to the volume; a directory inside it is not the volume.
  const fs::path above = directory / "..";
  // At a mount's root ".." lies on another device. For "/" it is the same directory, so there the
  // equal inode number tells. If ".." cannot be examined, the directory counts as not being the
  // root.
  const bool volumeRoot =
      stat(above.c_str(), &parent) == 0 && (parent.st_dev != self.st_dev || parent.st_ino == self.st_ino);
  return FactsFromUdev(LookUpBlockDevice(self.st_dev), volumeRoot);
}

// "fuseblk.ntfs-3g" without facts loses its first 8 characters and becomes "ntfs-3g", shown as
// "NTFS"; a bare "fuseblk" has no subtype and stays as it is.
std::string FileSystemName(const MountEntry& mount, const HardwareFacts& facts) {
  std::string type = mount.fsType;
  // A file system on a disk served through FUSE (NTFS or exFAT by a user-space driver) is named
  // by what udev found on the disk, or by its subtype.
  if (type == "fuseblk" || type.starts_with("fuseblk."))
    type = !facts.fsType.empty() ? facts.fsType : type.size() > 8 ? type.substr(8) : type;
  else if (type == "fuse" || type.starts_with("fuse."))
    return "FUSE";
  // Tested after the FUSE step, so a FAT disk served by a user-space driver is named here too. A
  // version such as "FAT32" is more exact and is preferred to "FAT".
  if (type == "vfat" || type == "msdos")
    return facts.fsVersion.starts_with("FAT") ? facts.fsVersion : std::string("FAT");
  static const std::pair<const char*, const char*> names[] = {
      {"exfat", "exFAT"},  {"ntfs", "NTFS"}, {"ntfs3", "NTFS"}, {"ntfs-3g", "NTFS"},
      {"btrfs", "Btrfs"},  {"xfs", "XFS"},   {"f2fs", "F2FS"},  {"udf", "UDF"},
      {"hfsplus", "HFS+"}, {"hfs", "HFS"},   {"apfs", "APFS"},  {"iso9660", "ISO 9660"},
  };
  for (const auto& [kernel, name] : names)
    if (type == kernel) return name;
  // Types not in the table, such as "ext4", appear under the kernel's own name.
  return type.empty() ? std::string("Unknown") : PrintableText(type);
}

// Starts from an open descriptor, so no path is needed: its device number is looked up in this
// process's mount table. Failure at either step gives "Unknown".
std::string FileSystemName(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return "Unknown";
  const std::vector<MountEntry> mounts = ParseMountInfo(ReadMountTable("/proc/self/mountinfo"));
  const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& m) {
    return m.major == major(info.st_dev) && m.minor == minor(info.st_dev);
  });
  if (mount == mounts.end()) return "Unknown";
  // Only a disk's file system needs udev to be told apart.
  const bool needsUdev = mount->fsType == "vfat" || mount->fsType.starts_with("fuseblk");
  // The volume root flag is false because label and UUID play no part in the name.
  return FileSystemName(*mount, needsUdev ? FactsFromUdev(LookUpBlockDevice(info.st_dev), false) : HardwareFacts{});
}

}  // namespace drivers::folder
