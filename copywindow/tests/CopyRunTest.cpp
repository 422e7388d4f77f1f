// A copy run beside the window: the window answers while data moves, shows the run's progress,
// stops on "Cancel" or a close, and ends with a summary.
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <fstream>

#include "copywindow/tests/GatedDevice.h"
#include "copywindow/tests/WindowFixture.h"

namespace ferrant::testing {
namespace {

namespace fs = std::filesystem;

// Two files of four 4 KiB buffers each and a small one, read in 4 KiB buffers.
const char* const ThreeFiles = R"({
  "id": "virtual:gated", "friendlyName": "Slow Phone", "optimalTransferSize": 4096,
  "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
    {"id": "dcim", "name": "DCIM", "children": [
      {"id": "one", "name": "one.bin", "size": 16384},
      {"id": "two", "name": "two.bin", "size": 16384},
      {"id": "three", "name": "three.txt", "text": "third"}]}]}]
})";

// The window over a device whose reads wait until the test lets them pass.
class CopyRunTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    fs::create_directories(Target());
  }
  // Whatever a test left waiting goes on, so that the window can end.
  void TearDown() override {
    Gate->Open();
    WindowTest::TearDown();
  }

  // Opens the window on the gated device, lists DCIM and selects every row with Ctrl+A, pressed
  // while the tree has the focus.
  TMainForm& ListAll(const std::string& AManifest = ThreeFiles) {
    wpd::service::ServiceContext::Current().Registry().Attach(
        std::make_shared<TGatedDevice>(drivers::MakeVirtualDevice(AManifest, Scratch), Gate));
    TMainForm& form = Open();
    Click(form.btnShowDirs);
    QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
    form.tvObjects->expandItem(phone);
    ClickItem(form.tvObjects, ChildNamed(phone, "DCIM"));
    QTest::keyClick(form.tvObjects, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(form.lvFiles->selectedItems().size(), form.lvFiles->topLevelItemCount());
    EXPECT_TRUE(form.btnCopy->isEnabled());
    Dialogs->Folder = QString::fromStdString(Target().string());
    return form;
  }

  // Waits until the worker stands at the gate after APassed reads.
  void WaitAtGate(int APassed) {
    ASSERT_TRUE(WaitUntil([&] { return Gate->Waiting() && Gate->Passed() == APassed; }))
        << "reads passed: " << Gate->Passed();
  }

  fs::path Target() const { return Scratch / "target"; }

  std::shared_ptr<TReadGate> Gate = std::make_shared<TReadGate>();
};

TEST_F(CopyRunTest, TheWindowPaintsAndAnswersWhileAFileIsCopied) {
  TMainForm& form = ListAll();
  int namePaints = 0;
  struct TPaintWatch : QObject {
    std::function<void()> OnPaint;
    bool eventFilter(QObject*, QEvent* AEvent) override {
      if (AEvent->type() == QEvent::Paint) OnPaint();
      return false;
    }
  } watch;
  watch.OnPaint = [&] { namePaints += form.laPath->text() == "one.bin" ? 1 : 0; };
  form.laPath->installEventFilter(&watch);
  Click(form.btnCopy);
  WaitAtGate(0);

  // "Copying:" and the name are painted before any of the file's data has moved.
  EXPECT_TRUE(form.paCopy->isVisible());
  EXPECT_EQ(form.Label3->text(), "Copying:");
  EXPECT_TRUE(WaitUntil([&] { return namePaints > 0; }));
  EXPECT_EQ(Gate->Passed(), 0);
  EXPECT_EQ(form.laCount->text(), "1 of 3");

  // The window follows a resize while the read waits, and the guards keep their controls.
  const int listWidth = form.lvFiles->width();
  form.resize(form.width() + 120, form.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(form.lvFiles->width(), listWidth + 120);
  for (QWidget* control : std::initializer_list<QWidget*>{form.lbDevices, form.btnShowDirs, form.btnUpdate,
                                                          form.tvObjects, form.lvFiles, form.btnCopy})
    EXPECT_FALSE(control->isEnabled());
  EXPECT_TRUE(form.btnCancel->isEnabled());
  const devicelib::TPortableDevice* device = form.Device();
  Click(form.btnShowDirs);
  Click(form.btnCopy);
  EXPECT_EQ(form.Device(), device);
  EXPECT_EQ(Dialogs->FolderRequests, 1);

  Gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));
  form.laPath->removeEventFilter(&watch);
  EXPECT_EQ(FolderEntries(Target()), (std::vector<std::string>{"one.bin", "three.txt", "two.bin"}));
  EXPECT_EQ(Contents(Target() / "three.txt"), "third");
  EXPECT_EQ(fs::file_size(Target() / "two.bin"), 16384u);
  EXPECT_FALSE(form.paCopy->isVisible());
  EXPECT_TRUE(form.lvFiles->isEnabled());
  EXPECT_TRUE(form.btnCopy->isEnabled());
  EXPECT_TRUE(Dialogs->Messages.empty());

  // The summary stays until the next action.
  EXPECT_TRUE(form.laSummary->isVisible());
  EXPECT_EQ(form.laSummary->text(), "3 copied, 0 failed");
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.laSummary->isVisible());
  ClickItem(form.tvObjects, form.tvObjects->topLevelItem(0));
  EXPECT_FALSE(form.laSummary->isVisible());
}

TEST_F(CopyRunTest, ProgressCountsTheRunsBytesAndFiles) {
  TMainForm& form = ListAll();
  Click(form.btnCopy);
  // Two buffers of the first file are through; the third read waits.
  Gate->Allow(2);
  WaitAtGate(2);
  const std::int64_t total = 16384 + 16384 + 5;
  ASSERT_TRUE(WaitUntil([&] { return form.laBytes->text() == "8.00 KiB of 32.0 KiB"; }))
      << form.laBytes->text().toStdString();
  EXPECT_EQ(form.laCount->text(), "1 of 3");
  EXPECT_EQ(form.pbCopy->value(), 8192 * 1000 / total);
  // The rate and the time left show once data has moved for a while.
  ASSERT_TRUE(WaitUntil([&] { return !form.laRate->text().isEmpty(); }, 3000));
  EXPECT_TRUE(form.laRate->text().endsWith("/s")) << form.laRate->text().toStdString();
  EXPECT_TRUE(form.laTimeLeft->text().endsWith(" left")) << form.laTimeLeft->text().toStdString();

  // The first file's remaining reads and its end; the second file waits at its first read.
  Gate->Allow(3);
  WaitAtGate(5);
  ASSERT_TRUE(WaitUntil([&] { return form.laCount->text() == "2 of 3"; }));
  EXPECT_EQ(form.laBytes->text(), "16.0 KiB of 32.0 KiB");
  EXPECT_EQ(form.pbCopy->value(), 16384 * 1000 / total);
  Gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));
  EXPECT_EQ(form.laSummary->text(), "3 copied, 0 failed");
}

TEST_F(CopyRunTest, CancelStopsWithinOneBufferAndLeavesNothingOfThatFile) {
  std::ofstream(Target() / "one.bin") << "an earlier one.bin";
  TMainForm& form = ListAll();
  Click(form.btnCopy);
  Gate->Allow(1);
  WaitAtGate(1);
  Click(form.btnCancel);
  // The read under way finishes; the copy stops before the next one.
  Gate->Allow(1);
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));
  EXPECT_EQ(Gate->Passed(), 2);
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{"one.bin"});
  EXPECT_EQ(Contents(Target() / "one.bin"), "an earlier one.bin");
  EXPECT_TRUE(Dialogs->Messages.empty());
  EXPECT_FALSE(form.paCopy->isVisible());
  EXPECT_EQ(form.laSummary->text(), "0 copied, 0 failed, 3 not copied");
  EXPECT_TRUE(form.btnCopy->isEnabled());
}

TEST_F(CopyRunTest, CancelDuringThePauseEndsTheRunAtOnceAndKeepsTheCopiedFiles) {
  TMainForm& form = ListAll();
  form.SetCopyPause(std::chrono::minutes(10));
  Gate->Open();
  Click(form.btnCopy);
  // The first file is done and the second waits for the end of the pause. The byte count
  // reaches the first file's size before that file is finished.
  ASSERT_TRUE(WaitUntil([&] { return form.CopyPausing(); }));
  EXPECT_EQ(form.laBytes->text(), "16.0 KiB of 32.0 KiB");
  EXPECT_EQ(form.laCount->text(), "1 of 3");
  Click(form.btnCancel);
  EXPECT_FALSE(form.CopyRunning());
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{"one.bin"});
  EXPECT_EQ(fs::file_size(Target() / "one.bin"), 16384u);
  EXPECT_EQ(form.laSummary->text(), "1 copied, 0 failed, 2 not copied");
}

TEST_F(CopyRunTest, ClosingDuringACopyAsksAndAYesStopsItPromptly) {
  TMainForm& form = ListAll();
  form.SetCopyPause(std::chrono::minutes(10));
  Click(form.btnCopy);
  WaitAtGate(0);

  // Declined: the copy goes on.
  Dialogs->Answer = false;
  form.close();
  ASSERT_EQ(Dialogs->Questions.size(), 1u);
  EXPECT_EQ(Dialogs->Questions[0], "Files are still being copied. Stop copying and close the window?");
  Gate->Allow(1);
  WaitAtGate(1);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.CopyRunning());

  // Accepted: the read under way ends the copy and the window closes, long before the pause.
  Dialogs->Answer = true;
  form.close();
  EXPECT_EQ(Dialogs->Questions.size(), 2u);
  Gate->Allow(1);
  ASSERT_TRUE(WaitUntil([&] { return !form.isVisible(); }, 5000));
  EXPECT_FALSE(form.CopyRunning());
  EXPECT_EQ(Gate->Passed(), 2);
  EXPECT_TRUE(FolderEntries(Target()).empty());
}

TEST_F(CopyRunTest, TheFolderDialogOpensWhereTheLastCopyWent) {
  TMainForm& form = ListAll();
  Gate->Open();
  const QString first = QString::fromStdString(Target().string());
  CopyAndWait(form);
  EXPECT_EQ(Dialogs->LastSettings.DefaultFolder, QCoreApplication::applicationDirPath() + u'/');
  // A cancelled dialog keeps the folder remembered.
  Dialogs->Folder.reset();
  CopyAndWait(form);
  EXPECT_EQ(Dialogs->LastSettings.DefaultFolder, first);
}

TEST_F(CopyRunTest, ADeviceThatGoesAwayStopsTheRunWithOneMessageAndTheListRefreshes) {
  const std::string manifest = R"({
    "id": "virtual:leaving", "friendlyName": "Leaving Phone",
    "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "dcim", "name": "DCIM", "children": [
        {"id": "a", "name": "a.jpg", "text": "first"},
        {"id": "b", "name": "b.jpg", "text": "second"},
        {"id": "c", "name": "c.jpg", "text": "third"},
        {"id": "d", "name": "d.jpg", "text": "fourth"}]}]}]
    , "faults": [{"call": "IStream.Read", "object": "b", "result": "ERROR_DEVICE_NOT_CONNECTED"}]
  })";
  TMainForm& form = ListAll(manifest);
  Gate->Open();
  wpd::service::ServiceContext::Current().Registry().Detach(u"virtual:leaving");
  CopyAndWait(form);

  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_EQ(Dialogs->Messages[0], "\"Leaving Phone\" is no longer connected: 3 files were not copied.");
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(form.laSummary->text(), "1 copied, 0 failed, 3 not copied");
  EXPECT_EQ(form.lbDevices->count(), 0);
  EXPECT_EQ(form.Device(), nullptr);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
}

TEST_F(CopyRunTest, ADevicePulledOutDuringAReadStopsTheRunWithOneMessage) {
  std::ofstream(Target() / "one.bin") << "an earlier one.bin";
  TMainForm& form = ListAll();
  Click(form.btnCopy);
  Gate->Allow(1);
  WaitAtGate(1);
  // The next read fails with an input/output error, not with a code that names the device gone.
  Gate->Unplug();
  wpd::service::ServiceContext::Current().Registry().Detach(u"virtual:gated");
  Gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));

  // No "Error: " box for the file under way: it is one of the three not copied.
  EXPECT_EQ(Dialogs->Messages, std::vector<QString>{"\"Slow Phone\" is no longer connected: 3 files were not copied."});
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{"one.bin"});
  EXPECT_EQ(Contents(Target() / "one.bin"), "an earlier one.bin");
  EXPECT_EQ(form.laSummary->text(), "0 copied, 0 failed, 3 not copied");
  EXPECT_EQ(form.lbDevices->count(), 0);
}

TEST_F(CopyRunTest, ACardPulledBetweenFilesStopsTheRunWithOneMessage) {
  const fs::path card = Scratch / "card";
  fs::create_directories(card / "DCIM");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(card / "DCIM" / name) << name;
  auto driver = drivers::MakeFolderDevice(card);
  const std::u16string id = driver->DeviceId();
  wpd::service::ServiceContext::Current().Registry().Attach(driver);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* storage = form.tvObjects->topLevelItem(0)->child(0);
  form.tvObjects->expandItem(storage);
  ClickItem(form.tvObjects, ChildNamed(storage, "DCIM"));
  ASSERT_EQ(form.lvFiles->topLevelItemCount(), 3);
  form.lvFiles->selectAll();
  const QString deviceName = form.gbDevice->title();
  Dialogs->Folder = QString::fromStdString(Target().string());
  form.SetCopyPause(std::chrono::seconds(2));
  Click(form.btnCopy);
  // The pause after the first file: that file is complete, and the pause cannot end before the
  // card has gone, as its timer runs only while the test waits for events.
  ASSERT_TRUE(WaitUntil([&] { return form.CopyPausing(); }));
  ASSERT_EQ(FolderEntries(Target()).size(), 1u);
  const std::string first = FolderEntries(Target())[0];
  fs::remove_all(card);
  // The card's mount is gone from the device sources with it.
  wpd::service::ServiceContext::Current().Registry().Detach(id);
  ASSERT_TRUE(WaitUntil([&] { return !form.CopyRunning(); }));

  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_EQ(Dialogs->Messages[0], "\"" + deviceName + "\" is no longer connected: 2 files were not copied.");
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{first});
  EXPECT_EQ(Contents(Target() / first), first);
  EXPECT_EQ(form.laSummary->text(), "1 copied, 0 failed, 2 not copied");
  EXPECT_EQ(form.lbDevices->count(), 0);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
}

TEST_F(WindowTest, AFolderDeviceThatVanishedGivesOneMessageOnAFolderClick) {
  const fs::path card = Scratch / "card";
  fs::create_directories(card / "DCIM" / "100");
  std::ofstream(card / "DCIM" / "100" / "IMG_0100.JPG") << "a picture";
  wpd::service::ServiceContext::Current().Registry().Attach(drivers::MakeFolderDevice(card));
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* storage = form.tvObjects->topLevelItem(0)->child(0);
  form.tvObjects->expandItem(storage);
  QTreeWidgetItem* dcim = ChildNamed(storage, "DCIM");
  ASSERT_NE(dcim, nullptr);
  const QString deviceName = form.gbDevice->title();

  fs::remove_all(card);
  ClickItem(form.tvObjects, dcim);
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_EQ(Dialogs->Messages[0], "\"" + deviceName + "\" is no longer connected.");
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 0);
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  EXPECT_FALSE(form.btnCopy->isEnabled());
}

}  // namespace
}  // namespace ferrant::testing
