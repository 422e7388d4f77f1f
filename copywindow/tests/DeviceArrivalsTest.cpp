// The device list follows devices that arrive and leave while the window is open.
#include <QGroupBox>

#include "copywindow/tests/GatedDevice.h"
#include "copywindow/tests/WindowFixture.h"

namespace ferrant::testing {
namespace {

// Runs the window against a device source whose contents the test swaps while the window is open.
// Plug replaces what the shared source returns, and DevicesArrivedOrLeft then has the window look
// again, so the two must be called in that order. The tests compare the list texts, the current
// row, the shown device and the file rows before and after such news. One test also holds a copy
// at the read gate, so that the news arrives in the middle of a run.
const char* const PhoneManifest = R"({
  "id": "virtual:phone", "friendlyName": "Orvel Phone",
  "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
    {"id": "dcim", "name": "DCIM", "children": [
      {"id": "p1", "name": "a.jpg", "size": 8192}, {"id": "p2", "name": "b.jpg", "size": 8192}]}]}]
})";
const char* const PlayerManifest = R"({
  "id": "virtual:player", "friendlyName": "Orvel Player",
  "objects": [{"id": "m1", "name": "Music", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": []}]
})";
const char* const CardManifest = R"({
  "id": "virtual:card", "friendlyName": "Orvel Card",
  "objects": [{"id": "c1", "name": "Card", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": []}]
})";

// Devices as a machine's discovery finds them: the test plugs them in and out.
class TPluggedDevices final : public wpd::driver::DeviceSource {
 public:
  // Refilled by Plug between calls. List returns a copy, so a result handed out earlier does not
  // change with it.
  std::vector<wpd::driver::FoundDevice> Devices;
  std::vector<wpd::driver::FoundDevice> List(const std::vector<wpd::driver::FoundDevice>&) override { return Devices; }
};

class DeviceArrivalsTest : public WindowTest {
 protected:
  // The source is registered once; later calls of Plug change what it returns without registering
  // it again.
  void SetUp() override {
    WindowTest::SetUp();
    wpd::service::ServiceContext::Current().Registry().SetSources({Plugged});
  }
  // The gate opens before the base class ends the window: a test that stopped at a failed ASSERT
  // may have left a read waiting there.
  void TearDown() override {
    Gate->Open();
    WindowTest::TearDown();
  }

  std::shared_ptr<wpd::driver::DeviceDriver> Make(const char* AManifest) {
    return drivers::MakeVirtualDevice(AManifest, Scratch);
  }
  // Replaces the whole set: a device missing from ADevices has left, and an empty vector unplugs
  // them all. The order given is the order of the source's list. ADevices is taken by value, so
  // moving out of it leaves the caller's own pointers usable for a second Plug.
  void Plug(std::vector<std::shared_ptr<wpd::driver::DeviceDriver>> ADevices) {
    Plugged->Devices.clear();
    for (auto& device : ADevices) Plugged->Devices.push_back({"usb", std::move(device)});
  }
  static QStringList ListTexts(const TMainForm& AForm) {
    QStringList texts;
    for (int i = 0; i < AForm.lbDevices->count(); ++i) texts << AForm.lbDevices->item(i)->text();
    return texts;
  }
  // Shows the phone's DCIM folder with its two files.
  void ShowPhoneFiles(TMainForm& AForm) {
    Click(AForm.btnShowDirs);
    QTreeWidgetItem* storage = ChildNamed(AForm.tvObjects->topLevelItem(0), "Phone");
    AForm.tvObjects->expandItem(storage);
    ClickItem(AForm.tvObjects, ChildNamed(storage, "DCIM"));
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(AForm.lvFiles->topLevelItemCount(), 2);
  }

  std::shared_ptr<TPluggedDevices> Plugged = std::make_shared<TPluggedDevices>();
  std::shared_ptr<TReadGate> Gate = std::make_shared<TReadGate>();
};

TEST_F(DeviceArrivalsTest, ADeviceThatArrivesJoinsTheListAndTheShownDeviceStaysAsItWas) {
  const auto phone = Make(PhoneManifest);
  const auto player = Make(PlayerManifest);
  Plug({phone});
  TMainForm& form = Open();
  ShowPhoneFiles(form);
  form.lvFiles->topLevelItem(1)->setSelected(true);
  // Kept to compare after the news: the form must still hold the same device object, with its rows
  // and the selected second one untouched.
  const devicelib::TPortableDevice* shown = form.Device();

  // The new device comes before the shown one: the choice moves with the shown device.
  Plug({player, phone});
  form.DevicesArrivedOrLeft();
  EXPECT_EQ(ListTexts(form), (QStringList{"Orvel Player", "Orvel Phone"}));
  EXPECT_EQ(form.lbDevices->currentRow(), 1);
  EXPECT_EQ(form.Device(), shown);
  EXPECT_EQ(form.gbDevice->title(), "Orvel Phone");
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 2);
  EXPECT_TRUE(form.lvFiles->topLevelItem(1)->isSelected());
  EXPECT_TRUE(form.btnCopy->isEnabled());
  EXPECT_TRUE(Dialogs->Messages.empty());
}

// The second Plug holds a new driver with the player's id and no phone. The phone's tree and rows
// must go with it, and the player, now in row 0, fills the panel without a click.
TEST_F(DeviceArrivalsTest, WhenTheShownDeviceLeavesTheListReloadsAsReloadDevicesDoes) {
  Plug({Make(PhoneManifest), Make(PlayerManifest)});
  TMainForm& form = Open();
  ShowPhoneFiles(form);

  Plug({Make(PlayerManifest)});
  form.DevicesArrivedOrLeft();
  EXPECT_EQ(ListTexts(form), QStringList{"Orvel Player"});
  EXPECT_EQ(form.lbDevices->currentRow(), 0);
  EXPECT_EQ(form.gbDevice->title(), "Orvel Player");
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 0);
  EXPECT_FALSE(form.btnCopy->isEnabled());

  // The last device leaves, and one arrives in an empty list: it is described at once.
  Plug({});
  form.DevicesArrivedOrLeft();
  EXPECT_TRUE(ListTexts(form).isEmpty());
  Plug({Make(CardManifest)});
  form.DevicesArrivedOrLeft();
  EXPECT_EQ(ListTexts(form), QStringList{"Orvel Card"});
  EXPECT_EQ(form.gbDevice->title(), "Orvel Card");
  EXPECT_TRUE(Dialogs->Messages.empty());
}

// News during a copy waits for its end: the rows being copied stay, and the list follows after.
TEST_F(DeviceArrivalsTest, NewsDuringACopyIsFollowedWhenTheCopyEnds) {
  // The gate holds the copy's first read, so the run cannot finish before the news arrives. The
  // same gated object is plugged again below, as the phone stays while the card joins it.
  const auto phone = std::make_shared<TGatedDevice>(Make(PhoneManifest), Gate);
  Plug({phone});
  TMainForm& form = Open();
  ShowPhoneFiles(form);
  form.lvFiles->selectAll();
  const std::filesystem::path target = Scratch / "target";
  std::filesystem::create_directories(target);
  Dialogs->Folder = QString::fromStdString(target.string());
  Click(form.btnCopy);
  ASSERT_TRUE(WaitUntil([&] { return Gate->Waiting(); }));

  Plug({phone, Make(CardManifest)});
  form.DevicesArrivedOrLeft();
  EXPECT_EQ(ListTexts(form), QStringList{"Orvel Phone"});
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 2);

  Gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));
  // Waited for separately, since the list may follow in a later turn of the event loop than the
  // end of the run.
  ASSERT_TRUE(WaitUntil([&] { return form.lbDevices->count() == 2; }));
  EXPECT_EQ(ListTexts(form), (QStringList{"Orvel Phone", "Orvel Card"}));
  EXPECT_EQ(form.lbDevices->currentRow(), 0);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 2);
  // The second of the two files: the news did not cut the run short.
  EXPECT_TRUE(std::filesystem::exists(target / "b.jpg"));
}

}  // namespace
}  // namespace ferrant::testing
