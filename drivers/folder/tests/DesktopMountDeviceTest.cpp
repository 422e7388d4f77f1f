// A phone or camera that the desktop mounted: maker and model from its USB device, and no
// power source made up.
#include "drivers/folder/tests/FolderTestSupport.h"

namespace drivers::folder::testing {
namespace {

TEST(DesktopMountDevice, MakerAndModelFromTheUsbDeviceAndNoInventedPower) {
  TempDirectory directory;
  struct Row {
    FolderKind kind;
    std::string vendor, model;
    bool power;
  };
  // Maker and model are always given: the disk below the test's directory is the machine's.
  const Row rows[] = {
      {FolderKind::Phone, "SAMSUNG", "Galaxy S10", false},
      {FolderKind::Camera, "Canon Inc.", "EOS 80D", false},
      {FolderKind::RemovableMedia, "Orvel", "Card Reader", true},  // a card runs on the computer's power
  };
  for (const Row& row : rows) {
    FolderDeviceOptions options{directory.path(), row.kind, u"Desk Camera"};
    options.vendor = row.vendor;
    options.model = row.model;
    FolderDevice device(options);
    ASSERT_EQ(device.Open(false), S_OK);
    const PropertySet values = Values(device, u"DEVICE");
    EXPECT_EQ(ValueOf<std::u16string>(values, WPD_DEVICE_MANUFACTURER), U16(row.vendor));
    EXPECT_EQ(ValueOf<std::u16string>(values, WPD_DEVICE_MODEL), U16(row.model));
    std::u16string manufacturer;
    EXPECT_EQ(device.GetManagerString(wpd::driver::ManagerString::Manufacturer, manufacturer), S_OK);
    EXPECT_EQ(manufacturer, U16(row.vendor));
    EXPECT_EQ(wpd::driver::FindValue(values, WPD_DEVICE_POWER_SOURCE) != nullptr, row.power) << row.vendor;
    EXPECT_EQ(wpd::driver::FindValue(values, WPD_DEVICE_POWER_LEVEL) != nullptr, row.power) << row.vendor;
    device.Close();
  }
}

}  // namespace
}  // namespace drivers::folder::testing
