#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace drivers::folder
