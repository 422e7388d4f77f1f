// The device manager and the open device: the list, selection, the device's properties and
// the failures of opening and closing.
#include "devicelib/tests/DeviceTestSupport.h"

namespace devicelib {
namespace {

using nlohmann::json;
using testing_support::DeviceTest;

// Takes the friendly name as JSON, not as a string, so that a test can pass either plain text or
// an object such as {"fail": "E_FAIL"} or {"length": 0}, which changes how the name query answers.
// The other two texts are fixed; tests that need other values overwrite them in the returned
// manifest before attaching it.
json Device(const std::string& id, json friendlyName) {
  return json{{"id", id},
              {"friendlyName", std::move(friendlyName)},
              {"manufacturer", "Orvel Labs"},
              {"description", "Test device"}};
}

// The base fixture empties the registry before and after each test, so the devices a test attaches
// take the indexes 0, 1, 2 in the order of its Attach calls.
class DeviceManagerTest : public DeviceTest {};

// With a count of 0 even index 0 is out of range. All three ways of selecting report this by
// returning nullptr instead of raising, so callers must check the pointer.
TEST_F(DeviceManagerTest, WithoutDevicesNothingCanBeOpened) {
  TPortableDeviceManager manager;
  EXPECT_EQ(manager.DeviceCount(), 0u);
  EXPECT_EQ(manager.DeviceList().Count(), 0);
  EXPECT_EQ(manager.GetDevice(0), nullptr);
  EXPECT_EQ(manager.GetDeviceByName(u""), nullptr);
  EXPECT_EQ(manager.GetDeviceByID(u"virtual:any"), nullptr);
  EXPECT_EQ(manager.SelectedDevice(), nullptr);
}

// A name query that fails does not drop the device: three are attached and three are listed, the
// broken one under a placeholder. A query that succeeds with length 0 is no failure, so that name
// stays empty and gets no placeholder.
TEST_F(DeviceManagerTest, ListsDevicesInServiceOrderWithTheirFriendlyNames) {
  Attach(Device("virtual:first", "First Phone"));
  Attach(Device("virtual:broken", json{{"fail", "E_FAIL"}}));
  Attach(Device("virtual:silent", json{{"length", 0}}));
  TPortableDeviceManager manager;
  ASSERT_EQ(manager.DeviceCount(), 3u);
  const TDeviceList& list = manager.DeviceList();
  EXPECT_EQ(list.Strings(0), u"virtual:first");
  EXPECT_EQ(list.Objects(0).FriendlyName, u"First Phone");
  EXPECT_EQ(list.Objects(1).FriendlyName, u"<Unknown device>");
  EXPECT_EQ(list.Objects(2).FriendlyName, u"");
}

// Two devices share the name "Trail Camera", so a search by name can only reach the first of them;
// the twin is found by its identifier. Valid indexes here are 0 to 2, which makes -1 and 3 the
// nearest values outside the range.
TEST_F(DeviceManagerTest, SelectsByIndexNameOrIdentifierIgnoringCase) {
  Attach(Device("virtual:camera", "Trail Camera"));
  Attach(Device("virtual:фото", "Фотоаппарат"));
  Attach(Device("virtual:twin", "Trail Camera"));
  TPortableDeviceManager manager;

  struct Case {
    const char* name;
    // The selection is stored as a callable because it must run inside the loop, after the reset
    // to device 0. Calling it while the table is built would leave pointers to devices that later
    // selections close.
    std::function<TPortableDevice*()> select;
    const char16_t* expected;  // nullptr: no device
  } const cases[] = {
      {"index 1", [&] { return manager.GetDevice(1); }, u"virtual:фото"},
      {"index -1", [&] { return manager.GetDevice(-1); }, nullptr},
      {"index DeviceCount", [&] { return manager.GetDevice(3); }, nullptr},
      {"name in another case, first of two", [&] { return manager.GetDeviceByName(u"TRAIL camera"); },
       u"virtual:camera"},
      {"non-ASCII name in another case", [&] { return manager.GetDeviceByName(u"ФОТОАППАРАТ"); }, u"virtual:фото"},
      {"unknown name", [&] { return manager.GetDeviceByName(u"Trail"); }, nullptr},
      {"identifier in another case", [&] { return manager.GetDeviceByID(u"VIRTUAL:TWIN"); }, u"virtual:twin"},
      {"unknown identifier", [&] { return manager.GetDeviceByID(u"virtual:none"); }, nullptr},
  };
  for (const Case& c : cases) {
    // Every selection starts from an open device, which it closes whatever it finds.
    ASSERT_NE(manager.GetDevice(0), nullptr);
    // The result must be the selected device even when it is nullptr. A search without a match
    // therefore does not fall back to device 0, which was open just before.
    TPortableDevice* device = c.select();
    EXPECT_EQ(manager.SelectedDevice(), device) << c.name;
    if (c.expected) {
      ASSERT_NE(device, nullptr) << c.name;
      EXPECT_EQ(device->DeviceID(), c.expected) << c.name;
      EXPECT_TRUE(device->IsOpen());
    } else {
      EXPECT_EQ(device, nullptr) << c.name;
    }
  }
}

// The name, manufacturer and description come from the top level of the manifest through the
// manager, while the remaining values come from its "properties" through the device object. Each
// value differs from the others, so a getter that reads the wrong key shows up.
TEST_F(DeviceManagerTest, DeviceGettersReadTheManagerAndTheDeviceObject) {
  json manifest = Device("virtual:recorder", "Pocket Recorder");
  manifest["properties"] = {{"WPD_DEVICE_FIRMWARE_VERSION", "2.1.7"},
                            {"WPD_DEVICE_MODEL", "PR-1"},
                            {"WPD_DEVICE_PROTOCOL", "MTP: 1.00"},
                            {"WPD_DEVICE_SERIAL_NUMBER", "SN-99"},
                            {"WPD_DEVICE_POWER_LEVEL", 80},
                            {"WPD_DEVICE_POWER_SOURCE", 1},
                            {"WPD_DEVICE_TYPE", 6}};
  Attach(manifest);
  TPortableDeviceManager manager;
  TPortableDevice* device = manager.GetDevice(0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceName(), u"Pocket Recorder");
  EXPECT_EQ(device->Manufacturer(), u"Orvel Labs");
  EXPECT_EQ(device->Description(), u"Test device");
  EXPECT_EQ(device->Firmware(), u"2.1.7");
  EXPECT_EQ(device->Model(), u"PR-1");
  EXPECT_EQ(device->Protocol(), u"MTP: 1.00");
  EXPECT_EQ(device->SerialNumber(), u"SN-99");
  EXPECT_EQ(device->PowerLevel(), 80u);
  EXPECT_EQ(device->PowerSource(), 1u);
  EXPECT_EQ(device->PowerSourceAsString(), u"External");
  EXPECT_EQ(device->DeviceType(), 6u);
  EXPECT_EQ(device->DeviceTypeAsString(), u"Audio Recorder");
  ASSERT_NE(device->Content(), nullptr);
  EXPECT_EQ(device->Content()->ObjectCount(), 0) << "opening does not scan";
}

// Unlike the manager's texts, device properties never raise here: a null or wrongly typed value
// turns into empty text or 0. A missing power source thus reads as 0 and cannot be told from a
// real "Battery". Type 7 is kept as a number, but it lies one past the last known text, so its
// text is empty.
TEST_F(DeviceManagerTest, MissingOrMistypedDevicePropertiesGiveDefaults) {
  json manifest = Device("virtual:bare", "Bare");
  manifest["properties"] = {{"WPD_DEVICE_FIRMWARE_VERSION", nullptr},
                            {"WPD_DEVICE_POWER_SOURCE", nullptr},
                            {"WPD_DEVICE_POWER_LEVEL", {{"vt", "VT_I4"}, {"value", 50}}},
                            {"WPD_DEVICE_TYPE", 7},
                            {"WPD_DEVICE_MODEL", {{"vt", "VT_UI4"}, {"value", 3}}}};
  Attach(manifest);
  TPortableDeviceManager manager;
  TPortableDevice* device = manager.GetDevice(0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Firmware(), u"");
  EXPECT_EQ(device->Model(), u"") << "a number where a text belongs";
  EXPECT_EQ(device->PowerSource(), 0u);
  EXPECT_EQ(device->PowerSourceAsString(), u"Battery");
  EXPECT_EQ(device->PowerLevel(), 0u) << "a signed number where an unsigned one belongs";
  EXPECT_EQ(device->DeviceType(), 7u);
  EXPECT_EQ(device->DeviceTypeAsString(), u"");
}

// The manufacturer query fails and must raise, whereas the description has length 0, which counts
// as success and gives empty text.
TEST_F(DeviceManagerTest, ManagerGettersRaiseOnAFailure) {
  json manifest = Device("virtual:odd", "Odd");
  manifest["manufacturer"] = json{{"fail", "E_ACCESSDENIED"}};
  manifest["description"] = json{{"length", 0}};
  Attach(manifest);
  TPortableDeviceManager manager;
  TPortableDevice* device = manager.GetDevice(0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Description(), u"");
  try {
    (void)device->Manufacturer();
    FAIL() << "no error raised";
  } catch (const EDeviceError& error) {
    EXPECT_EQ(error.Message(),
              u"Error calling: TPortableDevice.GetDeviceName:IDeviceManager.GetDeviceManufacturer : Access is denied "
              u"(0x80070005)");
  }
  EXPECT_EQ(device->DeviceName(), u"Odd") << "the device stays usable";
}

TEST_F(DeviceManagerTest, AFailedOpenRaisesAndLeavesNoDevice) {
  // The empty object argument leaves "object" out of the fault. The device can still be listed;
  // only opening it fails.
  Attach(WithFault(Device("virtual:locked", "Locked"), "IPortableDevice.Open", "", "E_ACCESSDENIED"));
  TPortableDeviceManager manager;
  try {
    manager.GetDevice(0);
    FAIL() << "no error raised";
  } catch (const EDeviceError& error) {
    EXPECT_EQ(error.Message(),
              u"Error calling: TPortableDevice.Create:IPortableDevice.Open : Access is denied (0x80070005)");
    EXPECT_EQ(error.ErrorCode(), E_ACCESSDENIED);
  }
  // The exception leaves GetDevice before any pointer is returned, so the manager itself must end
  // up without a selection and not with a half-opened device.
  EXPECT_EQ(manager.SelectedDevice(), nullptr);
}

TEST_F(DeviceManagerTest, AFailedCloseRaisesFromTheNextSelectionAndOnlyLogsInTheDestructor) {
  Attach(WithFault(Device("virtual:sticky", "Sticky"), "IPortableDevice.Close", "", "E_FAIL"));
  Attach(Device("virtual:other", "Other"));
  {
    TPortableDeviceManager manager;
    ASSERT_NE(manager.GetDevice(0), nullptr);
    try {
      // Selecting device 1 first closes device 0, and that close raises. The call therefore ends
      // with neither device selected, and the caller has to select again.
      manager.GetDevice(1);
      FAIL() << "no error raised";
    } catch (const EDeviceError& error) {
      EXPECT_EQ(error.Message(),
                u"Error calling: TPortableDevice.Destroy:pDevice.Close : Unspecified error (0x80004005)");
    }
    EXPECT_EQ(manager.SelectedDevice(), nullptr) << "the failed device is gone all the same";
    // This second attempt succeeds because nothing is left to close. The next line closes the
    // other device without a fault and reopens the sticky one, so that it is the open device when
    // the block ends.
    ASSERT_NE(manager.GetDevice(1), nullptr);
    ASSERT_NE(manager.GetDevice(0), nullptr);
    // Capturing starts just before the closing brace, where the manager is destroyed. An exception
    // leaving a destructor would normally end the program, so the failed close is written to
    // stderr instead.
    testing::internal::CaptureStderr();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error calling: TPortableDevice.Destroy:pDevice.Close : Unspecified error (0x80004005)\n");
}

TEST_F(DeviceManagerTest, RefreshKeepsTheOpenDeviceUsable) {
  Attach(testing_support::Manifest("catalogue.json"));
  TPortableDeviceManager manager;
  TPortableDevice* device = manager.GetDevice(0);
  ASSERT_NE(device, nullptr);
  // Attached after the manager has built its list, so the device appears only once Refresh runs
  // and the count goes from 1 to 2.
  Attach(Device("virtual:late", "Late Arrival"));
  manager.Refresh();
  EXPECT_EQ(manager.DeviceCount(), 2u);
  EXPECT_EQ(manager.DeviceList().Objects(1).FriendlyName, u"Late Arrival");
  // The pointer obtained before the refresh must stay valid, since callers may hold it while the
  // list is rebuilt. The calls below use it for a manager text and for a content scan.
  EXPECT_EQ(manager.SelectedDevice(), device);
  EXPECT_EQ(device->DeviceName(), u"Catalogue Phone");
  EXPECT_TRUE(device->Content()->Refresh());
  EXPECT_GT(device->Content()->ObjectCount(), 1);
}

TEST_F(DeviceManagerTest, ReleasesEveryServiceObjectItObtained) {
  Attach(testing_support::Manifest("catalogue.json"));
  // Counted after Attach, so that anything attaching creates is in both numbers. The inner block
  // then destroys the file data first and the manager after it, before the second count; a
  // reference still held would make that count higher.
  const long before = platform::LiveComObjects();
  {
    TPortableDeviceManager manager;
    TPortableDevice* device = manager.GetDevice(0);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->Content()->Refresh());
    fileutils::TFileData data;
    TPortableDeviceObject* file = device->Content()->GetObjectByID(u"img1");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetFileData(data, true), S_OK);
    EXPECT_TRUE(data.StreamData.FileStream);
    (void)file->Path();
    (void)file->CanWriteProperty(opLastWriteTime);
    (void)device->Firmware();
  }
  EXPECT_EQ(platform::LiveComObjects(), before);
}

}  // namespace
}  // namespace devicelib
