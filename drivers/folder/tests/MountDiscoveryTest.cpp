#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drivers/folder/MountDiscovery.h"
#include "platform/SystemServices.h"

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

  // A mount table as the kernel writes it: optional fields, escaped blanks, a broken line.
  std::string MountInfo() const {
    return "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
           "36 28 8:17 / /media/anna/CARD\\040ONE rw,nosuid,nodev,relatime shared:80 master:1 - vfat /dev/sdb1 rw\n"
           "37 28 8:33 / /run/media/bob/NIKON\\134D90 rw,nosuid shared:81 - exfat /dev/sdc1 rw\n"
           "38 28 8:1 / /media rw - ext4 /dev/sda1 rw\n"
           "39 28 8:2 / /home/anna/media/x rw - ext4 /dev/sda2 rw\n"
           "this line is not a mount\n"
           "40 28 0:50 / " +
           gvfs_.string() + " rw,nosuid,nodev,relatime shared:90 - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000\n" +
           "41 36 8:17 / /media/anna/CARD\\040ONE rw - vfat /dev/sdb1 rw\n";  // mounted twice
  }

  fs::path gvfs_;
};

TEST_F(DesktopMounts, MountInfoLinesAreParsedWithTheirEscapes) {
  const std::vector<MountEntry> mounts = ParseMountInfo(MountInfo());
  ASSERT_EQ(mounts.size(), 7u);
  const MountEntry& card = mounts[1];
  EXPECT_EQ(card.major, 8u);
  EXPECT_EQ(card.minor, 17u);
  EXPECT_EQ(card.root, "/");
  EXPECT_EQ(card.mountPoint, "/media/anna/CARD ONE");
  EXPECT_EQ(card.options, "rw,nosuid,nodev,relatime");
  EXPECT_EQ(card.fsType, "vfat");
  EXPECT_EQ(card.source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].mountPoint, "/run/media/bob/NIKON\\D90");
  EXPECT_EQ(mounts[5].fsType, "fuse.gvfsd-fuse");
}

TEST_F(DesktopMounts, RemovableMediaThenPhonesAndCamerasWithNamesPeopleKnow) {
  MountPlaces places;
  places.desktopMounts = gvfs_.string();
  const std::vector<MountedDevice> devices = FindMountedDevices(ParseMountInfo(MountInfo()), places);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].directory, "/media/anna/CARD ONE");
  EXPECT_EQ(Utf8(devices[0].friendlyName), "CARD ONE");
  EXPECT_EQ(devices[0].kind, FolderKind::RemovableMedia);
  EXPECT_EQ(Utf8(devices[1].friendlyName), "NIKON\\D90");
  EXPECT_EQ(devices[2].directory, gvfs_ / "gphoto2:host=%5Busb%3A001%2C007%5D");
  EXPECT_EQ(Utf8(devices[2].friendlyName), "Camera at usb:001,007");
  EXPECT_EQ(devices[2].kind, FolderKind::Camera);
  EXPECT_EQ(Utf8(devices[3].friendlyName), "SAMSUNG Android");
  EXPECT_EQ(devices[3].kind, FolderKind::Phone);
}

TEST_F(DesktopMounts, PhoneDirectoriesCountOnlyWhileTheDesktopMountIsMounted) {
  MountPlaces places;
  places.desktopMounts = gvfs_.string();
  const std::vector<MountedDevice> devices =
      FindMountedDevices(ParseMountInfo("36 28 8:17 / /media/anna/CARD rw - vfat /dev/sdb1 rw\n"), places);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, FolderKind::RemovableMedia);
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

// The disk facts read from a tree shaped like sysfs: block/<disk>/device links to the disk's
// device directory, which may sit below a USB device directory.
TEST(DiskFacts, VendorAndModelAreNamesOrNothing) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> disk;  // files of the disk's device directory
    std::vector<std::pair<const char*, const char*>> usb;   // files of the USB device above; none when empty
    const char* vendor;
    const char* model;
    const char* serial;
  };
  const Row rows[] = {
      {"virtio disk: a bus vendor number and no model", {{"vendor", "0x1af4\n"}}, {}, "", "", ""},
      {"SCSI strings padded with blanks",
       {{"vendor", "ATA     \n"}, {"model", "  Samsung SSD 860 \n"}},
       {},
       "ATA",
       "Samsung SSD 860",
       ""},
      {"blank inquiry data: the USB device names maker and product",
       {{"vendor", "        \n"}, {"model", "0x0001\n"}},
       {{"idVendor", "0951\n"},
        {"serial", "60A44C413A8F\n"},
        {"manufacturer", " Kingston \n"},
        {"product", "DataTraveler 3.0\n"}},
       "Kingston",
       "DataTraveler 3.0",
       "60A44C413A8F"},
      {"a USB maker given as a number is no name either",
       {{"vendor", "\n"}},
       {{"idVendor", "090c\n"},
        {"serial", "AA00000000000489\n"},
        {"manufacturer", "0X090C\n"},
        {"product", "Flash Disk\n"}},
       "",
       "Flash Disk",
       "AA00000000000489"},
      {"a name that begins like a number stays",
       {{"vendor", "0x1F Labs\n"}, {"model", "0xCAFE-2\n"}},
       {},
       "0x1F Labs",
       "0xCAFE-2",
       ""},
  };
  const fs::path base = fs::temp_directory_path() / ("sysfs-" + std::to_string(::getpid()));
  for (const Row& row : rows) {
    fs::remove_all(base);
    const fs::path usb = base / "devices" / "pci0000:00" / "usb1" / "1-1";
    const fs::path device = usb / "1-1:1.0" / "host0" / "target0:0:0" / "0:0:0:0";
    fs::create_directories(device);
    fs::create_directories(base / "block" / "sdb");
    fs::create_directory_symlink(device, base / "block" / "sdb" / "device");
    std::ofstream(base / "block" / "sdb" / "removable") << "1\n";
    for (const auto& [file, text] : row.disk) std::ofstream(device / file) << text;
    for (const auto& [file, text] : row.usb) std::ofstream(usb / file) << text;

    const HardwareFacts facts = ReadDiskFacts(base / "block" / "sdb");
    EXPECT_EQ(facts.vendor, row.vendor) << row.name;
    EXPECT_EQ(facts.model, row.model) << row.name;
    EXPECT_EQ(facts.serial, row.serial) << row.name;
    EXPECT_TRUE(facts.removable) << row.name;
    EXPECT_TRUE(facts.blockDevice) << row.name;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace drivers::folder
