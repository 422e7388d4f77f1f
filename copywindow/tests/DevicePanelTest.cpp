// The device list and the panel that describes the chosen device.
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>

#include "copywindow/tests/GatedDevice.h"
#include "copywindow/tests/WindowFixture.h"
#include "platform/ComRuntime.h"
#include "platform/ErrorInfo.h"

namespace ferrant::testing {
namespace {

// Opens the window on virtual devices written as JSON manifests and checks what the device list,
// the panel, the tree and the buttons make of them. Devices are attached before Open, because the
// window lists them while it opens; clicks, keys or a reload then change what is shown. Manifests
// can carry faults that make a named call fail, which covers the messages and the state left
// behind. PanelOf gathers the panel's texts into one value to compare. Further tests measure
// geometry after a resize or with long texts.
const char* const PhoneManifest = R"({
  "id": "virtual:phone", "friendlyName": "Orvel Phone", "manufacturer": "Orvel Devices",
  "description": "A phone for the panel",
  "properties": {"WPD_DEVICE_POWER_LEVEL": 80, "WPD_DEVICE_POWER_SOURCE": 0, "WPD_DEVICE_TYPE": 3,
                 "WPD_DEVICE_FIRMWARE_VERSION": "2.4.1"},
  "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
    {"id": "dcim", "name": "DCIM", "children": [{"id": "p1", "name": "a.jpg", "text": "jpeg"}]}]}]
})";

// WPD_OBJECT_NAME differs from the friendly name on purpose of the checks: the tree's top node is
// expected to read "Player", while the list and the panel's title read "Orvel Player".
const char* const PlayerManifest = R"({
  "id": "virtual:player", "friendlyName": "Orvel Player", "manufacturer": "Orvel Audio",
  "description": "A player on the mains",
  "properties": {"WPD_OBJECT_NAME": "Player", "WPD_DEVICE_POWER_LEVEL": 100, "WPD_DEVICE_POWER_SOURCE": 1, "WPD_DEVICE_TYPE": 2,
                 "WPD_DEVICE_FIRMWARE_VERSION": "7"},
  "objects": [{"id": "m1", "name": "Music", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": []}]
})";

// The panel's texts as one value, so that a single EXPECT_EQ compares them together. A default
// TPanel has empty strings throughout and stands for the panel without a device.
struct TPanel {
  QString Title, Manufacturer, Description, Type, Power, Firmware;
  bool operator==(const TPanel&) const = default;
};

// Filled by position, so the order here must follow TPanel's fields. They are all QStrings, and a
// swapped pair would still compile.
TPanel PanelOf(const TMainForm& AForm) {
  return {AForm.gbDevice->title(), AForm.laManu->text(),  AForm.laDesc->text(),
          AForm.laType->text(),    AForm.laPower->text(), AForm.laFirmware->text()};
}

// GoogleTest finds this function through the namespace of TPanel, so it must stay in the same one.
// Without it a failed comparison would print the raw bytes of the strings.
void PrintTo(const TPanel& APanel, std::ostream* AStream) {
  *AStream << '{' << APanel.Title.toStdString() << " | " << APanel.Manufacturer.toStdString() << " | "
           << APanel.Description.toStdString() << " | " << APanel.Type.toStdString() << " | "
           << APanel.Power.toStdString() << " | " << APanel.Firmware.toStdString() << '}';
}

// The manifest's numbers as the panel words them: type 3 reads "Phone", and power source 0 with
// level 80 reads "Battery (80%)".
const TPanel PhonePanel{"Orvel Phone", "Orvel Devices", "A phone for the panel", "Phone", "Battery (80%)", "2.4.1"};
// Here type 2 reads "Media Player", and power source 1 with level 100 reads "External (100%)".
const TPanel PlayerPanel{"Orvel Player", "Orvel Audio",     "A player on the mains",
                         "Media Player", "External (100%)", "7"};

TEST_F(WindowTest, NoDeviceLeavesTheListEmptyAndThePanelAsDesigned) {
  TMainForm& form = Open();
  EXPECT_EQ(form.lbDevices->count(), 0);
  // Qt reports -1 when a list has no current row.
  EXPECT_EQ(form.lbDevices->currentRow(), -1);
  EXPECT_EQ(PanelOf(form), TPanel{});
  EXPECT_FALSE(form.btnCopy->isEnabled());
  EXPECT_FALSE(form.paCopy->isVisible());

  // With no device to choose, the click must pass quietly: no tree, no status text and no message.
  Click(form.btnShowDirs);
  EXPECT_EQ(form.Device(), nullptr);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_EQ(form.laStatus->text(), "");
  EXPECT_TRUE(Dialogs->Messages.empty());
}

TEST_F(WindowTest, TwoDevicesListedTheFirstDescribedAndNoTreeUntilChosen) {
  Attach(PhoneManifest);
  Attach(PlayerManifest);
  TMainForm& form = Open();

  ASSERT_EQ(form.lbDevices->count(), 2);
  EXPECT_EQ(form.lbDevices->item(0)->text(), "Orvel Phone");
  EXPECT_EQ(form.lbDevices->item(1)->text(), "Orvel Player");
  EXPECT_EQ(form.lbDevices->currentRow(), 0);
  EXPECT_TRUE(form.lbDevices->item(0)->isSelected());
  EXPECT_EQ(PanelOf(form), PhonePanel);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_FALSE(form.btnCopy->isEnabled());

  // A click on a row describes the device and builds its tree as well, whereas opening the window
  // described the first device and left the tree empty.
  ClickRow(form.lbDevices, 1);
  EXPECT_EQ(PanelOf(form), PlayerPanel);
  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
  EXPECT_EQ(form.tvObjects->topLevelItem(0)->text(0), "Player");
  EXPECT_EQ(ChildTexts(form.tvObjects->topLevelItem(0)), QStringList{"Music"});
  // The count matches the two nodes shown: the device's own, "Player", and "Music" below it.
  EXPECT_EQ(form.laStatus->text(), "2 objects found");
  EXPECT_TRUE(Dialogs->Messages.empty());
}

// The device that refuses is the second of three. The list keeps the phone before it, and the
// player after it is not reached, so one row and one message remain.
TEST_F(WindowTest, ADeviceThatCannotBeOpenedStopsTheListWithTheLibraryMessage) {
  Attach(PhoneManifest);
  Attach(R"({"id": "virtual:broken", "friendlyName": "Broken Phone",
             "faults": [{"call": "IPortableDevice.Open", "result": "E_ACCESSDENIED"}]})");
  Attach(PlayerManifest);
  TMainForm& form = Open();

  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_TRUE(Dialogs->Messages[0].startsWith("Error calling: TPortableDevice.Create:IPortableDevice.Open : "))
      << Dialogs->Messages[0].toStdString();
  // The message ends with the failing call's code in hexadecimal; 0x80070005 is E_ACCESSDENIED,
  // the result named in the fault.
  EXPECT_TRUE(Dialogs->Messages[0].endsWith("(0x80070005)")) << Dialogs->Messages[0].toStdString();
  ASSERT_EQ(form.lbDevices->count(), 1);
  EXPECT_EQ(form.lbDevices->item(0)->text(), "Orvel Phone");
  EXPECT_TRUE(form.lbDevices->selectedItems().isEmpty());
  EXPECT_EQ(form.Device(), nullptr);

  // Nothing is selected, so "Show directories" opens nothing.
  Click(form.btnShowDirs);
  EXPECT_EQ(form.Device(), nullptr);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_EQ(Dialogs->Messages.size(), 1u);
}

TEST_F(WindowTest, ADeviceThatFailsToOpenWhenClickedLeavesNothingToCopy) {
  Attach(PhoneManifest);
  // Opens while the list fills, then refuses.
  Attach(R"({"id": "virtual:flaky", "friendlyName": "Flaky Phone",
             "faults": [{"call": "IPortableDevice.Open", "result": "ERROR_NOT_READY", "after": 1}]})");
  TMainForm& form = Open();
  // Both are listed because the window describes the phone, its first row. The flaky device has
  // been opened once by then, which is the one call that "after": 1 lets through.
  ASSERT_EQ(form.lbDevices->count(), 2);
  Click(form.btnShowDirs);
  QTreeWidgetItem* storage = form.tvObjects->topLevelItem(0)->child(0);
  form.tvObjects->expandItem(storage);
  ClickItem(form.tvObjects, ChildNamed(storage, "DCIM"));
  ClickItem(form.lvFiles, form.lvFiles->topLevelItem(0));
  // The button must be enabled here, or the check that it ends up disabled would prove nothing.
  ASSERT_TRUE(form.btnCopy->isEnabled());

  ClickRow(form.lbDevices, 1);
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_TRUE(Dialogs->Messages[0].startsWith("Error calling: TPortableDevice.Create:IPortableDevice.Open : "))
      << Dialogs->Messages[0].toStdString();
  EXPECT_EQ(form.Device(), nullptr);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 0);
  // With the rows gone there is nothing the button could copy.
  EXPECT_FALSE(form.btnCopy->isEnabled());
}

// A driver that knows more than the code (which program holds a phone) leaves a description
// for it; the window shows that instead of the code's text.
TEST_F(WindowTest, ABusyDeviceThatSaysWhoHoldsItIsShownWithThatText) {
  Attach(R"({"id": "virtual:held", "friendlyName": "Held Phone",
             "faults": [{"call": "IPortableDevice.Open", "result": "ERROR_BUSY", "after": 1}]})");
  TMainForm& form = Open();  // listed, then refused when the panel is filled
  ASSERT_EQ(form.lbDevices->count(), 1);
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  const std::u16string held =
      u"The phone is in use by the desktop's file manager (gvfsd-mtp); close its window or "
      u"unmount the phone";
  // The description is stored under the HRESULT form of ERROR_BUSY, the code the fault returns,
  // and must be set before the click that is to show it. The first click uses it up.
  platform::SetErrorDescription(HRESULT_FROM_WIN32(ERROR_BUSY), held);
  ClickRow(form.lbDevices, 0);
  ClickRow(form.lbDevices, 0);  // no description this time: the library's message
  // One message came from opening the window and one from each click.
  ASSERT_EQ(Dialogs->Messages.size(), 3u);
  EXPECT_EQ(Dialogs->Messages[1].toStdU16String(), held);
  EXPECT_TRUE(Dialogs->Messages[2].startsWith("Error calling: TPortableDevice.Create:IPortableDevice.Open : "))
      << Dialogs->Messages[2].toStdString();
}

// What the driver said about a busy device at the window's first listing of the devices
// reaches the message.
TEST_F(WindowTest, ADeviceHeldWhenTheWindowStartsNamesItsHolder) {
  // The gate is there because TGatedDevice takes one; nothing is copied in this test, so no read
  // waits at it.
  const auto phone =
      std::make_shared<TGatedDevice>(drivers::MakeVirtualDevice(PhoneManifest, Scratch), std::make_shared<TReadGate>());
  // Set before the driver is attached, so that the window's first attempt to open the phone
  // already meets it.
  phone->HeldBy = u"The phone is in use by another program";
  wpd::service::ServiceContext::Current().Registry().Attach(phone);
  TMainForm& form = Open();
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_EQ(Dialogs->Messages[0].toStdU16String(), *phone->HeldBy);
  // The refusal comes while the list is being filled, so the phone gets no row, unlike a device
  // that opens once and refuses later.
  EXPECT_EQ(form.lbDevices->count(), 0);
  EXPECT_EQ(form.Device(), nullptr);
}

TEST_F(WindowTest, ReloadAfterADeviceWasRemovedDescribesTheFirstRemainingOne) {
  Attach(PhoneManifest);
  Attach(PlayerManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
  QTreeWidgetItem* storage = form.tvObjects->topLevelItem(0)->child(0);
  form.tvObjects->expandItem(storage);
  ClickItem(form.tvObjects, ChildNamed(storage, "DCIM"));
  // The tree and the file list are filled first, so that finding them empty afterwards shows the
  // effect of the reload.
  ASSERT_EQ(form.lvFiles->topLevelItemCount(), 1);

  wpd::service::ServiceContext::Current().Registry().Detach(u"virtual:phone");
  Click(form.btnUpdate);

  ASSERT_EQ(form.lbDevices->count(), 1);
  EXPECT_EQ(form.lbDevices->item(0)->text(), "Orvel Player");
  // The player was in row 1 and moves up to row 0, where the reload selects and describes it.
  EXPECT_EQ(form.lbDevices->currentRow(), 0);
  EXPECT_EQ(PanelOf(form), PlayerPanel);
  // The old device's nodes and rows are gone with it.
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 0);
  EXPECT_TRUE(Dialogs->Messages.empty());
}

TEST_F(WindowTest, AManagerThatCannotBeCreatedLeavesTheWindowUsable) {
  Attach(PhoneManifest);
  // Without the apartment the service cannot be reached.
  CoUninitialize();
  // Opened between the two COM calls, so that just the window's start runs without an apartment.
  TMainForm& form = Open();
  // Comes before the first ASSERT, which on failure would leave the test with the thread still
  // outside an apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_TRUE(Dialogs->Messages[0].startsWith(
      "Error calling: TPortableDeviceManager.Refresh: CoCreateInstance CLSID_PortableDeviceManager : "))
      << Dialogs->Messages[0].toStdString();
  EXPECT_EQ(form.DevManager(), nullptr);
  // Without a manager the button must do nothing, and the message count at the end shows that it
  // did not complain either.
  Click(form.btnShowDirs);
  EXPECT_EQ(form.Device(), nullptr);

  // With the service reachable again, "Reload devices" creates the manager.
  Click(form.btnUpdate);
  ASSERT_NE(form.DevManager(), nullptr);
  ASSERT_EQ(form.lbDevices->count(), 1);
  EXPECT_EQ(PanelOf(form), PhonePanel);
  EXPECT_EQ(Dialogs->Messages.size(), 1u);
}

// The controls a user sees; none may cover another.
std::vector<QWidget*> MainControls(const TMainForm& AForm) {
  return {AForm.lbDevices, AForm.gbDevice, AForm.btnUpdate, AForm.btnShowDirs, AForm.tvObjects,
          AForm.lvFiles,   AForm.btnCopy,  AForm.Label5,    AForm.Label6};
}

// geometry() is relative to a widget's parent, so these comparisons hold for controls that sit
// directly on the form. A control added to MainControls must do so too.
void ExpectNoOverlapInside(const TMainForm& AForm) {
  const std::vector<QWidget*> controls = MainControls(AForm);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_TRUE(AForm.rect().contains(controls[i]->geometry())) << i;
    // Starting at i + 1 compares each pair once and no control with itself: nine controls give 9 *
    // 8 / 2 = 36 pairs.
    for (std::size_t j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry())) << i << " and " << j;
  }
}

TEST_F(WindowTest, ResizingGrowsTheListAndTheTreeAndSetsTheColumnWidths) {
  TMainForm& form = Open();
  // Lower bounds, not exact sizes: the window may open larger. The later checks therefore start
  // from the geometry measured here.
  EXPECT_GE(form.width(), 889);
  EXPECT_GE(form.height(), 336);
  ExpectNoOverlapInside(form);
  const QRect list = form.lvFiles->geometry();
  const QRect tree = form.tvObjects->geometry();
  const QRect copy = form.btnCopy->geometry();
  const QRect reload = form.btnUpdate->geometry();
  const QRect devices = form.lbDevices->geometry();

  // The growth of 209 by 40 is shared out by anchoring. adjusted() moves the right and bottom
  // edges, so the file list gains both amounts and the tree just the height. translated() moves a
  // control without resizing it: "Copy" follows the lower right corner, "Reload devices" moves
  // down by 40, and the device list stays put.
  form.resize(form.width() + 209, form.height() + 40);
  EXPECT_EQ(form.lvFiles->geometry(), list.adjusted(0, 0, 209, 40));
  EXPECT_EQ(form.tvObjects->geometry(), tree.adjusted(0, 0, 0, 40));
  EXPECT_EQ(form.btnCopy->geometry(), copy.translated(209, 40));
  EXPECT_EQ(form.btnUpdate->geometry(), reload.translated(0, 40));
  EXPECT_EQ(form.lbDevices->geometry(), devices);
  // "Date" and "Size" keep at least their design widths; "Filename" takes the rest.
  const QHeaderView* header = form.lvFiles->header();
  EXPECT_GE(header->sectionSize(1), 120);
  EXPECT_GE(header->sectionSize(2), 70);
  // Computed from the actual widths of the other two columns, which may exceed their minimum. A
  // list 600 wide with columns of 120 and 70 would leave 600 - 120 - 70 - 25 = 385 for "Filename".
  EXPECT_EQ(header->sectionSize(0), form.lvFiles->width() - header->sectionSize(1) - header->sectionSize(2) - 25);
}

TEST_F(WindowTest, TheWindowCannotShrinkUntilControlsOverlap) {
  TMainForm& form = Open();
  // Asks for far less than the controls need; the window must stop at its minimum size instead of
  // following.
  form.resize(200, 100);
  // Lets pending layout work finish, so that the sizes read next are the settled ones.
  QCoreApplication::processEvents();
  EXPECT_GT(form.width(), 200);
  EXPECT_GT(form.height(), 100);
  ExpectNoOverlapInside(form);
}

TEST_F(WindowTest, LongPanelTextsWidenThePanelInsteadOfBeingCut) {
  Attach(R"({
    "id": "virtual:long", "friendlyName": "Long Phone", "manufacturer": "A manufacturer with a remarkably long name",
    "description": "A description long enough to run well past the panel's design width",
    "objects": []
  })");
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  for (const QLabel* value : {form.laManu, form.laDesc}) {
    // horizontalAdvance measures the text in the label's own font; a label narrower than that
    // would cut it.
    EXPECT_GE(value->width(), value->fontMetrics().horizontalAdvance(value->text())) << value->text().toStdString();
    // A wide label is not enough: it must also lie within the group box, or the box's edge would
    // clip it.
    EXPECT_TRUE(form.gbDevice->contentsRect().contains(value->geometry())) << value->text().toStdString();
  }
  // The widened panel must push its neighbours aside, not cover them.
  ExpectNoOverlapInside(form);
}

TEST_F(WindowTest, DeviceTextsThatLookLikeMarkupAreShownAsWritten) {
  Attach(R"({
    "id": "virtual:markup", "friendlyName": "<i>Markup</i> Phone", "manufacturer": "<b>Orvel</b> &amp; Co",
    "description": "<h1>Big</h1><img src='x.png'>", "objects": []
  })");
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  // text() returns the string as it was set even when a label renders it as markup, so the sizes
  // below decide how it is shown.
  EXPECT_EQ(form.laManu->text(), "<b>Orvel</b> &amp; Co");
  for (const QLabel* value : {form.laManu, form.laDesc}) {
    // Rendered as markup, the tags would vanish and the heading would take more than one line.
    const QFontMetrics metrics = value->fontMetrics();
    // Shown as written, the label needs room for the tags' characters as well.
    EXPECT_GE(value->sizeHint().width(), metrics.horizontalAdvance(value->text())) << value->text().toStdString();
    // Two line heights leave some slack around a single line of text.
    EXPECT_LE(value->sizeHint().height(), 2 * metrics.height()) << value->text().toStdString();
  }
}

TEST_F(WindowTest, TheWindowHasTheProgramsIcon) {
  TMainForm& form = Open();
  // An icon without an image yields a null pixmap. windowIcon() falls back to the application's
  // icon when the form has none of its own, so either satisfies this.
  EXPECT_FALSE(form.windowIcon().pixmap(32, 32).isNull());
}

TEST_F(WindowTest, ArrowKeysDescribeTheDeviceAndF5ReloadsTheList) {
  Attach(PhoneManifest);
  Attach(PlayerManifest);
  TMainForm& form = Open();
  // Builds the phone's tree first, so that the arrow key has something to clear.
  Click(form.btnShowDirs);
  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
  form.lbDevices->setFocus();

  // Moves the current row without a click: the panel follows and the device is opened, but unlike
  // a click this builds no tree.
  QTest::keyClick(form.lbDevices, Qt::Key_Down);
  EXPECT_EQ(PanelOf(form), PlayerPanel);
  ASSERT_NE(form.Device(), nullptr);
  EXPECT_EQ(form.Device()->DeviceName(), u"Orvel Player");
  // The tree of the device left behind is gone; "Show directories" builds the new one.
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  QTest::keyClick(form.lbDevices, Qt::Key_Up);
  EXPECT_EQ(PanelOf(form), PhonePanel);

  // After Key_Up the phone is the shown device again, so the reload has to drop it and describe
  // the player.
  wpd::service::ServiceContext::Current().Registry().Detach(u"virtual:phone");
  // Sent to the form and not to the list, as the key belongs to the window as a whole.
  QTest::keyClick(&form, Qt::Key_F5);
  ASSERT_EQ(form.lbDevices->count(), 1);
  EXPECT_EQ(PanelOf(form), PlayerPanel);
  EXPECT_TRUE(Dialogs->Messages.empty());
}

}  // namespace
}  // namespace ferrant::testing
