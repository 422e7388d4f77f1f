// Copying the selected rows into a local folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <QHeaderView>
#include <QLabel>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "copywindow/tests/WindowFixture.h"

namespace ferrant::testing {
namespace {

namespace fs = std::filesystem;

// The seconds since the epoch of a local time, as the zone's rules give it.
std::time_t LocalTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  // The fields count years from 1900 and months from 0, so 2023-07-14 becomes 123, 6 and 14. With
  // tm_isdst at -1, mktime works out for itself whether daylight saving time applies on that date,
  // so the July and December times both come out right in the zone the test runs in.
  std::tm tm{};
  tm.tm_year = AYear - 1900;
  tm.tm_mon = AMonth - 1;
  tm.tm_mday = ADay;
  tm.tm_hour = AHour;
  tm.tm_min = AMinute;
  tm.tm_sec = ASecond;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Whole seconds only. A file that cannot be read gives -1, which matches none of the expected
// dates, so a missing copy fails the comparison.
std::time_t ModificationTime(const fs::path& APath) {
  struct stat info {};
  if (::stat(APath.c_str(), &info) != 0) return -1;
  return info.st_mtim.tv_sec;
}

// How far apart two files' modification times are, in nanoseconds.
long long ModificationTimesApart(const fs::path& A, const fs::path& B) {
  // A result of -1 means that one of the files could not be read; a real distance is never
  // negative, so callers must check for that before they test an upper bound. Times of today,
  // about 1.7e18 nanoseconds, fit in a long long.
  struct stat a {};
  struct stat b {};
  if (::stat(A.c_str(), &a) != 0 || ::stat(B.c_str(), &b) != 0) return -1;
  const auto nanoseconds = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  return std::llabs(nanoseconds(a.st_mtim) - nanoseconds(b.st_mtim));
}

// Three files in one folder; the second one's name and fault come from the test.
std::string ThreeFiles(const std::string& ASecondName, const std::string& ASecondFault) {
  // Both arguments are spliced into the JSON unescaped. ASecondName lands between quotes, while
  // ASecondFault must be a complete JSON object, or nothing for an empty list of faults. The fault
  // refers to the file by its id, b, whatever name the test gives it.
  return R"({
    "id": "virtual:copy", "friendlyName": "Copy Phone",
    "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "dcim", "name": "DCIM", "children": [
        {"id": "a", "name": "a.jpg", "text": "first picture",
         "properties": {"WPD_OBJECT_DATE_MODIFIED": "2023-07-14T09:15:30"}},
        {"id": "b", "name": "b.jpg", "text": "second picture",
         "properties": {"WPD_OBJECT_ORIGINAL_FILE_NAME": ")" +
         ASecondName + R"(", "WPD_OBJECT_DATE_MODIFIED": "2023-07-15T10:00:00"}},
        {"id": "c", "name": "c.jpg", "text": "third picture",
         "properties": {"WPD_OBJECT_DATE_MODIFIED": "2023-12-24T18:45:00"}}]}]}],
    "faults": [)" +
         ASecondFault + R"(]
  })";
}

class CopyFilesTest : public WindowTest {
 protected:
  // Opens the window on the device, lists DCIM and selects the rows by clicks.
  TMainForm& ListAndSelect(const std::string& AManifest, std::initializer_list<int> ARows) {
    Attach(AManifest);
    TMainForm& form = Open();
    Click(form.btnShowDirs);
    QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
    // The node is expanded before DCIM is clicked, because a child of a collapsed node has no
    // visible rectangle to aim at.
    form.tvObjects->expandItem(phone);
    ClickItem(form.tvObjects, ChildNamed(phone, "DCIM"));
    // The first click has no modifier and starts a new selection; the later ones hold Ctrl and add
    // to it. An empty ARows lists the folder and selects nothing.
    Qt::KeyboardModifiers modifiers;
    for (int row : ARows) {
      ClickItem(form.lvFiles, form.lvFiles->topLevelItem(row), modifiers);
      modifiers = Qt::ControlModifier;
    }
    return form;
  }

  fs::path Target() const { return Scratch / "target"; }

  void SetUp() override {
    // The base class is set up first; the target folder then exists before the copy, so a test
    // that copies nothing still has a folder to look into.
    WindowTest::SetUp();
    fs::create_directories(Target());
  }
};

// One way for the middle file of three to fail. SecondName and SecondFault go into the manifest
// through ThreeFiles, and the failure may come from either of them.
struct TFailureCase {
  const char* Name;
  std::string SecondName;
  std::string SecondFault;
  QString ExpectedMessage;  // the start of it
};

// GoogleTest finds this by its name and argument types and prints the case's name in place of the
// bytes of the structure.
void PrintTo(const TFailureCase& ACase, std::ostream* AStream) { *AStream << ACase.Name; }

class CopyFailureTest : public CopyFilesTest, public ::testing::WithParamInterface<TFailureCase> {};

// The failure sits in the middle row, so a.jpg shows that earlier work is kept and c.jpg that the
// run goes on after the message.
TEST_P(CopyFailureTest, TheFailingRowIsReportedAndTheOthersAreCopiedWithTheirDeviceTimes) {
  TMainForm& form = ListAndSelect(ThreeFiles(GetParam().SecondName, GetParam().SecondFault), {0, 1, 2});
  ASSERT_TRUE(form.btnCopy->isEnabled());
  Dialogs->Folder = QString::fromStdString(Target().string());
  bool panelShownAtMessage = false;
  // The panel is looked at while the message is being reported, because it is hidden again by the
  // time CopyAndWait returns.
  Dialogs->OnMessage = [&] { panelShownAtMessage = form.paCopy->isVisible(); };
  CopyAndWait(form);

  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_TRUE(Dialogs->Messages[0].startsWith(GetParam().ExpectedMessage)) << Dialogs->Messages[0].toStdString();
  EXPECT_TRUE(panelShownAtMessage);
  EXPECT_FALSE(form.paCopy->isVisible());
  // No partial or temporary file of the failed row is left behind.
  EXPECT_EQ(FolderEntries(Target()), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  EXPECT_EQ(Contents(Target() / "a.jpg"), "first picture");
  EXPECT_EQ(Contents(Target() / "c.jpg"), "third picture");
  EXPECT_EQ(ModificationTime(Target() / "a.jpg"), LocalTime(2023, 7, 14, 9, 15, 30));
  EXPECT_EQ(ModificationTime(Target() / "c.jpg"), LocalTime(2023, 12, 24, 18, 45, 0));
  // The path label keeps the last file of the run, and the three rows split into two copies and
  // one failure.
  EXPECT_EQ(form.laPath->text(), "c.jpg");
  EXPECT_EQ(form.laSummary->text(), "2 copied, 1 failed");
}

// Two cases fail on the device's side, one while the data is read and one when the stream is
// opened; the others fail on the name. The lambda makes each case's Name part of the test's name,
// so a Name must be unique and hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    SecondOfThree, CopyFailureTest,
    ::testing::Values(
        TFailureCase{"StreamReadFails", "b.jpg", R"({"call": "IStream.Read", "object": "b", "result": "E_FAIL"})",
                     "Error: Stream read error"},
        TFailureCase{"NoStream", "b.jpg",
                     R"({"call": "IPortableDeviceResources.GetStream", "object": "b", "result": "ERROR_NOT_READY"})",
                     "Error: Cannot read \"b.jpg\" from the device : "},
        TFailureCase{"NameOfTheParentFolder", "..", "", "Error: \"..\" cannot be used as a file name"},
        TFailureCase{"NoName", "", "", "Error: The device gives this file no name"}),
    [](const ::testing::TestParamInfo<TFailureCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(CopyFilesTest, AnExistingTargetIsReplacedAndGetsTheDeviceTime) {
  {
    // The old text has 45 characters and the new one 13, so a copy that wrote over the old file
    // without shortening it would leave a tail behind. The inner block closes the stream before
    // the time is set, since a later flush would change the time again.
    std::ofstream old(Target() / "a.jpg");
    old << "an older and longer picture of something else";
  }
  fs::last_write_time(Target() / "a.jpg", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  TMainForm& form = ListAndSelect(ThreeFiles("b.jpg", ""), {0});
  Dialogs->Folder = QString::fromStdString(Target().string());
  CopyAndWait(form);

  EXPECT_TRUE(Dialogs->Messages.empty());
  EXPECT_EQ(FolderEntries(Target()), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(Contents(Target() / "a.jpg"), "first picture");
  EXPECT_EQ(ModificationTime(Target() / "a.jpg"), LocalTime(2023, 7, 14, 9, 15, 30));
}

TEST_F(CopyFilesTest, NamesWithColonsAndBackslashesKeepThemAndStayApart) {
  const std::string manifest = R"({
    "id": "virtual:calls", "friendlyName": "Recorder",
    "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "dcim", "name": "DCIM", "children": [
        {"id": "a", "name": "Call 11:30.m4a", "text": "the call"},
        {"id": "b", "name": "Meeting 10:30.m4a", "text": "the meeting"},
        {"id": "c", "name": "notes\\draft.txt", "text": "the notes"}]}]}]
  })";
  TMainForm& form = ListAndSelect(manifest, {0, 1, 2});
  Dialogs->Folder = QString::fromStdString(Target().string());
  CopyAndWait(form);

  EXPECT_TRUE(Dialogs->Messages.empty());
  // A name cut at its colon would turn both recordings into 30.m4a, and one would replace the
  // other. The doubled backslash stands for a single one, both here and in the manifest's JSON.
  EXPECT_EQ(FolderEntries(Target()),
            (std::vector<std::string>{"Call 11:30.m4a", "Meeting 10:30.m4a", "notes\\draft.txt"}));
  EXPECT_EQ(Contents(Target() / "Call 11:30.m4a"), "the call");
  EXPECT_EQ(Contents(Target() / "Meeting 10:30.m4a"), "the meeting");
}

TEST_F(CopyFilesTest, RowsAreCopiedInTheOrderShown) {
  // Two files of one name: the one copied last is the one that stays.
  const std::string manifest = R"({
    "id": "virtual:twins", "friendlyName": "Twins",
    "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "dcim", "name": "DCIM", "children": [
        {"id": "long", "name": "same.txt", "text": "the longer of the two"},
        {"id": "short", "name": "same.txt", "text": "short"}]}]}]
  })";
  // With no header click the rows keep the manifest's order and the short file is copied last. One
  // click on the header of column 2 puts the longer file last, and a second click reverses that.
  // Neighbouring cases expect different survivors, so a same.txt left over from the round before
  // cannot pass for a new copy.
  const struct {
    int HeaderClicks;
    const char* Survivor;
  } cases[] = {{0, "short"}, {1, "the longer of the two"}, {2, "short"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.HeaderClicks);
    // The old window goes before the registry that holds its device is cleared. Each round then
    // starts with a new window, so the header clicks count from an unsorted list.
    Form.reset();
    wpd::service::ServiceContext::Current().Registry().Clear();
    TMainForm& form = ListAndSelect(manifest, {});
    QHeaderView* header = form.lvFiles->header();
    // The click lands 5 pixels inside the left edge of column 2, at a position that takes
    // horizontal scrolling into account.
    for (int i = 0; i < c.HeaderClicks; ++i)
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                        QPoint(header->sectionViewportPosition(2) + 5, header->height() / 2));
    // The key goes to the window and not to the list, so selecting all rows has to work without
    // the list being clicked first. The check below makes sure that both twins are selected,
    // without which the survivor would prove nothing.
    QTest::keyClick(&form, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(form.lvFiles->selectedItems().size(), 2);
    Dialogs->Folder = QString::fromStdString(Target().string());
    CopyAndWait(form);
    EXPECT_EQ(Contents(Target() / "same.txt"), c.Survivor);
  }
}

TEST_F(CopyFilesTest, AFolderEndingInASeparatorGetsNoSecondOne) {
  // A folder where the target name is taken shows the path the copy tried.
  fs::create_directories(Target() / "c.jpg" / "inside");
  // Row 0 shows that a copy into such a folder works, and row 2 runs into the folder named c.jpg
  // and brings up the message that quotes the path.
  TMainForm& form = ListAndSelect(ThreeFiles("b.jpg", ""), {0, 2});
  Dialogs->Folder = QString::fromStdString(Target().string()) + u'/';
  CopyAndWait(form);

  EXPECT_EQ(Contents(Target() / "a.jpg"), "first picture");
  ASSERT_EQ(Dialogs->Messages.size(), 1u);
  const QString expectedPath = QString::fromStdString((Target() / "c.jpg").string());
  EXPECT_TRUE(Dialogs->Messages[0].contains(expectedPath)) << Dialogs->Messages[0].toStdString();
  EXPECT_FALSE(Dialogs->Messages[0].contains("//")) << Dialogs->Messages[0].toStdString();
}

TEST_F(CopyFilesTest, ACancelledPickerCopiesNothingAndTheDialogOpensInTheProgramFolder) {
  TMainForm& form = ListAndSelect(ThreeFiles("b.jpg", ""), {0, 1});
  // Dialogs->Folder is left unset here, and the picker is asked once without a copy starting.
  CopyAndWait(form);

  EXPECT_EQ(Dialogs->FolderRequests, 1);
  EXPECT_EQ(Dialogs->LastSettings.OkButtonText, "Select folder");
  EXPECT_TRUE(Dialogs->LastSettings.FoldersOnly);
  EXPECT_TRUE(Dialogs->LastSettings.ShowHidden);
  EXPECT_EQ(Dialogs->LastSettings.DefaultFolder, QCoreApplication::applicationDirPath() + u'/');
  EXPECT_FALSE(form.paCopy->isVisible());
  EXPECT_TRUE(Dialogs->Messages.empty());
  EXPECT_TRUE(FolderEntries(Target()).empty());
}

TEST_F(CopyFilesTest, ClicksBetweenFilesReachNeitherTheDeviceNorTheRows) {
  TMainForm& form =
      ListAndSelect(ThreeFiles("b.jpg", R"({"call": "IStream.Read", "object": "b", "result": "E_FAIL"})"), {0, 1, 2});
  Dialogs->Folder = QString::fromStdString(Target().string());
  bool disabledDuringCopy = false;
  // The read error of b.jpg gives the test a moment in the middle of the run, after a.jpg and
  // before c.jpg, at which to look at the controls.
  Dialogs->OnMessage = [&] {
    disabledDuringCopy = !form.lbDevices->isEnabled() && !form.btnShowDirs->isEnabled() &&
                         !form.btnUpdate->isEnabled() && !form.tvObjects->isEnabled() && !form.lvFiles->isEnabled() &&
                         !form.btnCopy->isEnabled();
  };
  // Clicks waiting in the queue when the copy starts arrive between the files.
  for (QWidget* control : {static_cast<QWidget*>(form.btnShowDirs), static_cast<QWidget*>(form.btnUpdate),
                           static_cast<QWidget*>(form.btnCopy)}) {
    // The press and release are posted, not sent, so they wait in the queue until the event loop
    // runs. The queue takes ownership of each event and deletes it, which is why they are made
    // with new.
    const QPoint centre = control->rect().center();
    QCoreApplication::postEvent(control, new QMouseEvent(QEvent::MouseButtonPress, centre, control->mapToGlobal(centre),
                                                         Qt::LeftButton, Qt::LeftButton, {}));
    QCoreApplication::postEvent(control, new QMouseEvent(QEvent::MouseButtonRelease, centre,
                                                         control->mapToGlobal(centre), Qt::LeftButton, {}, {}));
  }
  // Kept for comparison by address alone; a new selection or scan during the run could free the
  // device, so it must not be used through this pointer afterwards.
  const devicelib::TPortableDevice* device = form.Device();
  CopyAndWait(form);

  EXPECT_TRUE(disabledDuringCopy);
  // A second request would mean that the queued click on the copy button had started another run.
  // The single message is the one for b.jpg, and the unchanged device and three rows show that the
  // other two clicks had no effect.
  EXPECT_EQ(Dialogs->FolderRequests, 1);
  EXPECT_EQ(Dialogs->Messages.size(), 1u);
  EXPECT_EQ(form.Device(), device);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 3);
  EXPECT_EQ(FolderEntries(Target()), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  // The button keeps its state across the run.
  EXPECT_TRUE(form.btnCopy->isEnabled());
}

TEST_F(CopyFilesTest, FilesOfAFolderDeviceArriveWithTheirOwnTimes) {
  const fs::path card = Scratch / "card";
  fs::create_directories(card / "DCIM" / "100");
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the times are set below.
  std::ofstream(card / "DCIM" / "100" / "IMG_0100.JPG") << "a picture on the card";
  std::ofstream(card / "DCIM" / "100" / "notes.txt") << "taken at dawn";
  const fs::file_time_type taken = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
  fs::last_write_time(card / "DCIM" / "100" / "IMG_0100.JPG", taken);
  // Written just before a second ends: its copy's time rounds up into the next one.
  const timespec late[2] = {{0, UTIME_OMIT}, {1'700'000'000, 999'600'000}};
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time to 0.9996 s past second 1,700,000,000. To the nearest millisecond that is
  // 1,700,000,001.000, which is 400,000 nanoseconds later.
  ASSERT_EQ(::utimensat(AT_FDCWD, (card / "DCIM" / "100" / "notes.txt").c_str(), late, 0), 0);
  wpd::service::ServiceContext::Current().Registry().Attach(drivers::MakeFolderDevice(card));
  TMainForm& form = Open();
  Click(form.btnShowDirs);

  QTreeWidgetItem* storage = form.tvObjects->topLevelItem(0)->child(0);
  ASSERT_NE(storage, nullptr);
  form.tvObjects->expandItem(storage);
  QTreeWidgetItem* dcim = ChildNamed(storage, "DCIM");
  ASSERT_NE(dcim, nullptr);
  form.tvObjects->expandItem(dcim);
  ClickItem(form.tvObjects, ChildNamed(dcim, "100"));
  // A directory gives its entries in no fixed order, so the names are sorted for the comparison,
  // and the rows are then clicked by position, whichever file each one holds.
  QStringList names = RowTexts(form.lvFiles, 0);
  names.sort();
  ASSERT_EQ(names, QStringList({"IMG_0100.JPG", "notes.txt"}));
  for (int row = 0; row < form.lvFiles->topLevelItemCount(); ++row)
    ClickItem(form.lvFiles, form.lvFiles->topLevelItem(row), row == 0 ? Qt::NoModifier : Qt::ControlModifier);
  Dialogs->Folder = QString::fromStdString(Target().string());
  CopyAndWait(form);

  EXPECT_TRUE(Dialogs->Messages.empty());
  EXPECT_EQ(Contents(Target() / "IMG_0100.JPG"), "a picture on the card");
  EXPECT_EQ(Contents(Target() / "notes.txt"), "taken at dawn");
  // A device's date carries milliseconds: the copy has its file's time to the nearest one. Its
  // whole second may differ (a file written at .9996 s is copied at the next second's start).
  for (const char* name : {"IMG_0100.JPG", "notes.txt"}) {
    // The lower bound catches the -1 of a file that could not be read. The upper one is a
    // millisecond, which leaves room for the 400,000 nanoseconds that rounding adds to notes.txt.
    const long long apart = ModificationTimesApart(Target() / name, card / "DCIM" / "100" / name);
    EXPECT_GE(apart, 0) << name;
    EXPECT_LE(apart, 1'000'000) << name;
  }
}

}  // namespace
}  // namespace ferrant::testing
