// A phone or camera that the desktop mounted: maker and model from its USB device, and no
// power source made up.
#include <algorithm>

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

// Each top-level folder of a phone's desktop mount is one of its storages; a folder device or a
// card stays one storage, the directory itself.
TEST(DesktopMountDevice, APhonesTopLevelFoldersAreItsStorages) {
  TempDirectory directory;
  fs::create_directories(directory.path() / "Internal storage" / "DCIM");
  WriteFile(directory.path() / "Internal storage" / "DCIM" / "a.jpg", "jpeg");
  fs::create_directories(directory.path() / "SD card");
  WriteFile(directory.path() / "stray.txt", "not in a storage");

  FolderDevice card(FolderDeviceOptions{directory.path(), FolderKind::RemovableMedia, u"Card"});
  ASSERT_EQ(card.Open(true), S_OK);
  EXPECT_EQ(Children(card, u"DEVICE"), std::vector<std::u16string>{u"STORAGE"});
  card.Close();

  FolderDevice phone(FolderDeviceOptions{directory.path(), FolderKind::Phone, u"Phone"});
  ASSERT_EQ(phone.Open(true), S_OK);
  std::vector<std::u16string> storages = Children(phone, u"DEVICE");
  std::vector<std::u16string> functional;
  ASSERT_EQ(phone.GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_STORAGE, functional), S_OK);
  EXPECT_EQ(functional, storages);
  std::vector<std::string> names;
  for (const std::u16string& storage : storages) {
    const PropertySet values = Values(phone, storage);
    names.push_back(U8(ValueOf<std::u16string>(values, WPD_OBJECT_NAME)));
    EXPECT_EQ(ValueOf<GUID>(values, WPD_FUNCTIONAL_OBJECT_CATEGORY), WPD_FUNCTIONAL_CATEGORY_STORAGE);
    EXPECT_EQ(ValueOf<GUID>(values, WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
    EXPECT_EQ(ValueOf<std::u16string>(values, WPD_OBJECT_PARENT_ID), u"DEVICE");
    EXPECT_GT(ValueOf<ULONGLONG>(values, WPD_STORAGE_CAPACITY), 0u);
    EXPECT_NE(wpd::driver::FindValue(values, WPD_STORAGE_FREE_SPACE_IN_BYTES), nullptr);
    // Asked for one key, a storage answers that key alone.
    PropertySet one;
    const wpd::driver::KeyList keys = {WPD_FUNCTIONAL_OBJECT_CATEGORY};
    ASSERT_EQ(phone.GetValues(storage, &keys, one), S_OK);
    EXPECT_EQ(one.size(), 1u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Internal storage", "SD card"}));

  // The content of a storage names it as its parent and its container.
  const std::u16string internal = ChildNamed(phone, u"DEVICE", "Internal storage");
  const std::u16string dcim = ChildNamed(phone, internal, "DCIM");
  const std::u16string photo = ChildNamed(phone, dcim, "a.jpg");
  ASSERT_FALSE(photo.empty());
  EXPECT_EQ(ValueOf<std::u16string>(Values(phone, dcim), WPD_OBJECT_PARENT_ID), internal);
  EXPECT_EQ(ValueOf<std::u16string>(Values(phone, photo), WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID), internal);

  // A storage is what it is: it cannot be deleted, moved or renamed; its content can.
  EXPECT_EQ(phone.Delete(internal, true), E_ACCESSDENIED);
  EXPECT_EQ(phone.Move(internal, ChildNamed(phone, u"DEVICE", "SD card")), E_ACCESSDENIED);
  PropertySet rename, results;
  rename.emplace_back(WPD_OBJECT_NAME, std::u16string(u"Renamed"));
  EXPECT_EQ(phone.SetValues(internal, rename, results), S_FALSE);
  EXPECT_TRUE(fs::is_directory(directory.path() / "Internal storage" / "DCIM"));
  EXPECT_EQ(phone.Delete(photo, false), S_OK);
  EXPECT_FALSE(fs::exists(directory.path() / "Internal storage" / "DCIM" / "a.jpg"));
  phone.Close();
}

}  // namespace
}  // namespace drivers::folder::testing
