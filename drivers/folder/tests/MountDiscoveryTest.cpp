#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "drivers/folder/MountDiscovery.h"
#include "platform/SystemServices.h"
#include "tests/support/MountTable.h"

namespace drivers::folder {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

class DesktopMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    gvfs_ = fs::temp_directory_path() / ("gvfs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(gvfs_ / "mtp:host=SAMSUNG_SAMSUNG_Android_R58M1234ABC");
    fs::create_directories(gvfs_ / "gphoto2:host=%5Busb%3A001%2C007%5D");
    fs::create_directories(gvfs_ / "smb-share:server=nas,share=photos");  // not a phone or camera
  }
  void TearDown() override { fs::remove_all(gvfs_); }

  // A mount table as the kernel writes it: optional fields, escaped blanks, lines that cannot
  // be parsed.
  std::string MountInfo() const {
    return "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
           "36 28 8:17 / /media/anna/CARD\\040ONE rw,nosuid,nodev,relatime shared:80 master:1 - vfat /dev/sdb1 rw\n"
           "37 28 8:33 / /run/media/bob/NIKON\\134D90 rw,nosuid shared:81 - exfat /dev/sdc1 rw\n"
           "38 28 8:1 / /media rw - ext4 /dev/sda1 rw\n"
           "39 28 8:2 / /home/anna/media/x rw - ext4 /dev/sda2 rw\n"
           "this line is not a mount\n"
           "\n"
           "45 28 8:x / /media/anna/BAD rw - vfat /dev/sdd1 rw\n"              // no minor number
           "46 28 8:65 / /media/anna/BAD2 rw vfat /dev/sde1 rw\n"              // no separator
           "47 28 8:81 / /media/anna/BAD3 rw shared:9 - vfat\n"                // no source
           "48 28 8:97 / /media/anna/TAB\\011\\012X rw - vfat /dev/sdf1 rw\n"  // a label with odd bytes
           "40 28 0:50 / " +
           testsupport::MountTablePath(gvfs_.string()) +
           " rw,nosuid,nodev,relatime shared:90 - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000\n" +
           "41 36 8:17 / /media/anna/CARD\\040ONE rw - vfat /dev/sdb1 rw\n";  // mounted twice
  }

  fs::path gvfs_;
};

TEST_F(DesktopMounts, MountInfoLinesAreParsedWithTheirEscapes) {
  const std::vector<MountEntry> mounts = ParseMountInfo(MountInfo());
  ASSERT_EQ(mounts.size(), 8u);
  const MountEntry& card = mounts[1];
  EXPECT_EQ(card.major, 8u);
  EXPECT_EQ(card.minor, 17u);
  EXPECT_EQ(card.root, "/");
  EXPECT_EQ(card.mountPoint, "/media/anna/CARD ONE");
  EXPECT_EQ(card.options, "rw,nosuid,nodev,relatime");
  EXPECT_EQ(card.fsType, "vfat");
  EXPECT_EQ(card.source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].mountPoint, "/run/media/bob/NIKON\\D90");
  EXPECT_EQ(mounts[5].mountPoint, "/media/anna/TAB\t\nX");
  EXPECT_EQ(mounts[6].fsType, "fuse.gvfsd-fuse");
}

TEST_F(DesktopMounts, RemovableMediaThenPhonesAndCamerasWithNamesPeopleKnow) {
  MountPlaces places;
  places.desktopMounts = gvfs_.string();
  const std::vector<UsbDevice> usb = {
      {"2-1.4", 2, 4, "SAMSUNG", "SAMSUNG_Android", "SAMSUNG_SAMSUNG_Android_R58M1234ABC"}};
  const std::vector<MountedDevice> devices = FindMountedDevices(ParseMountInfo(MountInfo()), places, usb);
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[0].directory, "/media/anna/CARD ONE");
  EXPECT_EQ(Utf8(devices[0].friendlyName), "CARD ONE");
  EXPECT_EQ(devices[0].kind, FolderKind::RemovableMedia);
  EXPECT_EQ(Utf8(devices[1].friendlyName), "NIKON\\D90");
  EXPECT_EQ(devices[2].directory, "/media/anna/TAB\t\nX");
  EXPECT_EQ(Utf8(devices[2].friendlyName), "TAB\xEF\xBF\xBD\xEF\xBF\xBDX") << "no control character reaches a name";
  EXPECT_EQ(devices[3].directory, gvfs_ / "gphoto2:host=%5Busb%3A001%2C007%5D");
  EXPECT_EQ(Utf8(devices[3].friendlyName), "Camera at usb:001,007");
  EXPECT_EQ(devices[3].kind, FolderKind::Camera);
  EXPECT_FALSE(devices[3].usb) << "a camera whose USB device is not attached";
  EXPECT_EQ(Utf8(devices[4].friendlyName), "SAMSUNG Android");
  EXPECT_EQ(devices[4].kind, FolderKind::Phone);
  ASSERT_TRUE(devices[4].usb);
  EXPECT_EQ(devices[4].usb->name, "2-1.4");
  EXPECT_FALSE(devices[0].usb);
}

TEST_F(DesktopMounts, PhoneDirectoriesCountOnlyWhileTheDesktopMountIsMounted) {
  MountPlaces places;
  places.desktopMounts = gvfs_.string();
  const std::vector<MountedDevice> devices =
      FindMountedDevices(ParseMountInfo("36 28 8:17 / /media/anna/CARD rw - vfat /dev/sdb1 rw\n"), places);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, FolderKind::RemovableMedia);
}

// The mount table and the media roots are inputs: a table written by the test, roots of its own.
TEST_F(DesktopMounts, TheMountTableIsReadFromWherePlacesSay) {
  const fs::path table = gvfs_ / "mountinfo";
  std::ofstream(table) << "36 28 8:17 / /test-media/anna/CARD rw - vfat /dev/sdb1 rw\n"
                          "37 28 8:18 / /media/anna/ELSEWHERE rw - vfat /dev/sdb2 rw\n";
  MountPlaces places;
  places.mountTable = table;
  places.mediaRoots = {"/test-media/"};
  places.desktopMounts = gvfs_.string();
  const std::vector<MountedDevice> devices = FindMountedDevices(places);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].directory, "/test-media/anna/CARD");

  places.mountTable = gvfs_ / "no-such-table";
  EXPECT_TRUE(FindMountedDevices(places).empty());
}

// One device per volume, however often and wherever below the media roots it is mounted.
TEST(MediaVolumes, AVolumeMountedTwiceIsOneDevice) {
  struct Row {
    const char* name;
    const char* table;
    std::vector<const char*> directories;
  };
  const Row rows[] = {
      {"the same volume at two places",
       "36 28 8:17 / /media/a/CARD rw - vfat /dev/sdb1 rw\n"
       "37 28 8:17 / /media/a/CARD1 rw - vfat /dev/sdb1 rw\n",
       {"/media/a/CARD"}},
      {"a folder of it first, the whole volume later: the whole volume, where the folder was",
       "30 28 8:2 / /media/a/OTHER rw - ext4 /dev/sda2 rw\n"
       "36 28 8:17 /DCIM /media/a/PHOTOS rw - vfat /dev/sdb1 rw\n"
       "37 28 8:33 / /media/a/STICK rw - vfat /dev/sdc1 rw\n"
       "38 28 8:17 / /run/media/a/CARD rw - vfat /dev/sdb1 rw\n",
       {"/media/a/OTHER", "/run/media/a/CARD", "/media/a/STICK"}},
      {"the whole volume first, a folder of it later",
       "36 28 8:17 / /media/a/CARD rw - vfat /dev/sdb1 rw\n"
       "37 28 8:17 /DCIM /media/a/PHOTOS rw - vfat /dev/sdb1 rw\n",
       {"/media/a/CARD"}},
      {"two folders of one file system that do not hold each other (subvolumes)",
       "36 28 0:40 /@photos /media/a/PHOTOS rw - btrfs /dev/sdb1 rw\n"
       "37 28 0:40 /@music /media/a/MUSIC rw - btrfs /dev/sdb1 rw\n",
       {"/media/a/PHOTOS", "/media/a/MUSIC"}},
      {"a folder whose name only begins like the other's",
       "36 28 8:17 /DCIM /media/a/ONE rw - vfat /dev/sdb1 rw\n"
       "37 28 8:17 /DCIM2 /media/a/TWO rw - vfat /dev/sdb1 rw\n",
       {"/media/a/ONE", "/media/a/TWO"}},
  };
  for (const Row& row : rows) {
    MountPlaces places;
    places.desktopMounts = "/nonexistent/gvfs";
    std::vector<std::string> directories;
    for (const MountedDevice& device : FindMountedDevices(ParseMountInfo(row.table), places))
      directories.push_back(device.directory.string());
    EXPECT_EQ(directories, std::vector<std::string>(row.directories.begin(), row.directories.end())) << row.name;
  }
}

TEST(DesktopMountNames, HostPartsBecomeReadableNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"mtp:host=Google_Pixel_7_2A211FDH2000TK", "Google Pixel 7"},
      {"mtp:host=SAMSUNG_SAMSUNG_Android_R58M1234ABC", "SAMSUNG Android"},
      {"mtp:host=%5Busb%3A002%2C004%5D", "Phone at usb:002,004"},
      {"gphoto2:host=Canon_Inc._Canon_Digital_Camera", "Canon Inc. Canon Digital Camera"},
      {"mtp:host=Xiaomi_Mi_9_SE_%C3%A9t%C3%A9", "Xiaomi Mi 9 SE \xC3\xA9t\xC3\xA9"},
      {"mtp:host=", "Phone"},
  };
  for (const auto& [directory, name] : rows) EXPECT_EQ(Utf8(DesktopMountName(directory)), name) << directory;
}

TEST(UsbDevices, ADesktopMountNamesItsUsbDevice) {
  const std::vector<UsbDevice> usb = {
      {"1-1", 1, 3, "Logitech", "USB Receiver", "Logitech_USB_Receiver"},
      {"2-1.4", 2, 4, "SAMSUNG", "SAMSUNG_Android", "SAMSUNG_SAMSUNG_Android_R58M1234ABC"},
      {"2-2", 2, 7, "Google", "Pixel 7", "Google_Pixel_7_2A211FDH2000TK"},
  };
  const std::pair<const char*, const char*> rows[] = {
      {"mtp:host=SAMSUNG_SAMSUNG_Android_R58M1234ABC", "2-1.4"},
      {"mtp:host=%5Busb%3A002%2C007%5D", "2-2"},
      {"gphoto2:host=%5Busb%3A001%2C003%5D", "1-1"},
      {"gphoto2:host=%5Busb%3A002%2C009%5D", nullptr},  // no device at that address
      {"mtp:host=Google_Pixel_7", nullptr},             // the start of a serial is not the serial
      {"mtp:host=%5Busb%3A002%2C007", nullptr},         // a broken bus address
      {"mtp:host=", nullptr},
      {"smb-share:server=nas", nullptr},
  };
  for (const auto& [directory, name] : rows) {
    const UsbDevice* device = UsbDeviceOfHost(directory, usb);
    if (name)
      EXPECT_EQ(device ? device->name : "none", name) << directory;
    else
      EXPECT_EQ(device, nullptr) << directory;
  }
}

TEST(UsbDevices, TheSerialIsMadeAsUdevMakesIt) {
  struct Row {
    const char *manufacturer, *product, *serial, *joined;
  };
  const Row rows[] = {
      {"Google", "Pixel 7", "2A211FDH2000TK", "Google_Pixel_7_2A211FDH2000TK"},
      {" SAMSUNG ", "SAMSUNG_Android", "R58M1234ABC", "SAMSUNG_SAMSUNG_Android_R58M1234ABC"},
      {"Canon Inc.", "Canon  Digital Camera", "", "Canon_Inc._Canon_Digital_Camera"},
      {"A/B", "x(y)", "1 2", "A_B_x_y__1_2"},
      {"Xiaomi", "Mi 9 \xC3\xA9t\xC3\xA9", "", "Xiaomi_Mi_9_\xC3\xA9t\xC3\xA9"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(UdevSerial(row.manufacturer, row.product, row.serial), row.joined) << row.joined;
}

TEST(PrintableTexts, ControlCharactersBecomeReplacementCharacters) {
  const std::pair<const char*, const char*> rows[] = {
      {"CARD", "CARD"},
      {"  MY CARD \n", "MY CARD"},
      {"A\x1b[31mB", "A\xEF\xBF\xBD[31mB"},
      {"DEL\x7f", "DEL\xEF\xBF\xBD"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xff\xfe", "\xff\xfe"},  // left to the UTF-16 conversion
  };
  for (const auto& [raw, shown] : rows) EXPECT_EQ(PrintableText(raw), shown) << raw;
  EXPECT_EQ(Utf8(platform::FromUtf8(PrintableText("\xff"))), "\xEF\xBF\xBD");
}

// Chains as libudev gives them: the partition, its disk, the device the disk belongs to, and
// the USB device above it; with or without udev's database.
TEST(UdevFacts, LabelVendorModelAndSerialComeFromUdev) {
  using Values = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Values partition;  // properties of the partition
    Values disk;       // attributes of the disk
    Values inquiry;    // attributes of the device the disk belongs to
    Values usb;        // attributes of the USB device above; none when empty
    bool volumeRoot;
    HardwareFacts facts;
  };
  const Row rows[] = {
      {"udev's database: encoded values win, blanks kept",
       {{"ID_FS_LABEL", "MY_CARD"},
        {"ID_FS_LABEL_ENC", "MY\\x20CARD"},
        {"ID_FS_UUID", "1234-ABCD"},
        {"ID_FS_TYPE", "vfat"},
        {"ID_FS_VERSION", "FAT32"},
        {"ID_VENDOR", "SanDisk"},
        {"ID_VENDOR_ENC", "SanDisk\\x20"},
        {"ID_MODEL", "Ultra_Fit"},
        {"ID_MODEL_ENC", "Ultra\\x20Fit\\x20\\x20"},
        {"ID_REVISION", "1.00"},
        {"ID_SERIAL_SHORT", "4C530001"}},
       {{"removable", "1\n"}},
       {{"vendor", "ATA"}},
       {{"serial", "other"}},
       true,
       {"SanDisk", "Ultra Fit", "1.00", "4C530001", "MY CARD", "1234-ABCD", "vfat", "FAT32", true, true}},
      {"a label with odd bytes is shown, not obeyed",
       {{"ID_FS_LABEL_ENC", "A\\x1b[2JB\\x0a"}},
       {},
       {},
       {},
       true,
       {"", "", "", "", "A\xEF\xBF\xBD[2JB", "", "", "", false, true}},
      {"a folder inside the volume has no label or UUID",
       {{"ID_FS_LABEL_ENC", "CARD"}, {"ID_FS_UUID", "1234-ABCD"}},
       {},
       {},
       {},
       false,
       {"", "", "", "", "", "", "", "", false, true}},
      {"no database, virtio disk: a bus vendor number and no model",
       {},
       {{"removable", "0\n"}},
       {{"vendor", "0x1af4\n"}},
       {},
       true,
       {"", "", "", "", "", "", "", "", false, true}},
      {"no database: SCSI strings padded with blanks",
       {},
       {},
       {{"vendor", "ATA     \n"}, {"model", "  Samsung SSD 860 \n"}, {"rev", "RVT04B6Q\n"}},
       {},
       true,
       {"ATA", "Samsung SSD 860", "RVT04B6Q", "", "", "", "", "", false, true}},
      {"no database, blank inquiry data: the USB device names maker and product",
       {},
       {{"removable", "1\n"}},
       {{"vendor", "        \n"}, {"model", "0x0001\n"}},
       {{"serial", "60A44C413A8F\n"}, {"manufacturer", " Kingston \n"}, {"product", "DataTraveler 3.0\n"}},
       true,
       {"Kingston", "DataTraveler 3.0", "", "60A44C413A8F", "", "", "", "", true, true}},
      {"a USB maker given as a number is no name either",
       {},
       {},
       {{"vendor", "\n"}},
       {{"serial", "AA00000000000489\n"}, {"manufacturer", "0X090C\n"}, {"product", "Flash Disk\n"}},
       true,
       {"", "Flash Disk", "", "AA00000000000489", "", "", "", "", false, true}},
      {"a name that begins like a number stays",
       {},
       {},
       {{"vendor", "0x1F Labs\n"}, {"model", "0xCAFE-2\n"}},
       {},
       true,
       {"0x1F Labs", "0xCAFE-2", "", "", "", "", "", "", false, true}},
  };
  for (const Row& row : rows) {
    UdevChain chain;
    chain.push_back({"block", "partition", row.partition, {}});
    chain.push_back({"block", "disk", {}, row.disk});
    chain.push_back({"scsi", "scsi_device", {}, row.inquiry});
    chain.push_back({"scsi", "scsi_target", {}, {}});
    if (!row.usb.empty()) {
      chain.push_back({"usb", "usb_interface", {}, {}});
      chain.push_back({"usb", "usb_device", {}, row.usb});
    }
    const HardwareFacts facts = FactsFromUdev(chain, row.volumeRoot);
    EXPECT_EQ(facts.vendor, row.facts.vendor) << row.name;
    EXPECT_EQ(facts.model, row.facts.model) << row.name;
    EXPECT_EQ(facts.revision, row.facts.revision) << row.name;
    EXPECT_EQ(facts.serial, row.facts.serial) << row.name;
    EXPECT_EQ(facts.label, row.facts.label) << row.name;
    EXPECT_EQ(facts.uuid, row.facts.uuid) << row.name;
    EXPECT_EQ(facts.fsType, row.facts.fsType) << row.name;
    EXPECT_EQ(facts.fsVersion, row.facts.fsVersion) << row.name;
    EXPECT_EQ(facts.removable, row.facts.removable) << row.name;
    EXPECT_TRUE(facts.blockDevice) << row.name;
  }
  EXPECT_FALSE(FactsFromUdev({}, true).blockDevice) << "no disk behind a directory of a tmpfs";
}

TEST(FileSystemNames, FromTheMountTableMadePreciseByUdev) {
  struct Row {
    const char* type;
    const char* udevType;
    const char* udevVersion;
    const char* name;
  };
  const Row rows[] = {
      {"vfat", "vfat", "FAT32", "FAT32"},
      {"vfat", "vfat", "FAT16", "FAT16"},
      {"vfat", "", "", "FAT"},  // no udev database
      {"exfat", "exfat", "1.0", "exFAT"},
      {"ntfs3", "ntfs", "", "NTFS"},
      {"fuseblk", "ntfs", "", "NTFS"},  // NTFS through a user-space driver is still a disk
      {"fuseblk", "", "", "fuseblk"},
      {"fuse.gvfsd-fuse", "", "", "FUSE"},
      {"fuse.sshfs", "", "", "FUSE"},
      {"ext4", "ext4", "1.0", "ext4"},
      {"iso9660", "", "", "ISO 9660"},
      {"tmpfs", "", "", "tmpfs"},
      {"", "", "", "Unknown"},
  };
  for (const Row& row : rows) {
    MountEntry mount;
    mount.fsType = row.type;
    HardwareFacts facts;
    facts.fsType = row.udevType;
    facts.fsVersion = row.udevVersion;
    EXPECT_EQ(FileSystemName(mount, facts), row.name) << row.type << " " << row.udevType;
  }
}

// libudev answers for a number no block device has: no chain, no crash.
TEST(UdevLookup, AnUnknownBlockDeviceHasNoChain) { EXPECT_TRUE(LookUpBlockDevice(makedev(4095, 1048575)).empty()); }

}  // namespace
}  // namespace drivers::folder
