// The scan of the chosen device, its folder tree and a folder's file list.
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "copywindow/tests/WindowFixture.h"

namespace ferrant::testing {
namespace {

// A device of the device object, one storage and AFiles files.
std::string FilesOnACard(int AFiles) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 1; i <= AFiles; ++i)
    files.push_back({{"id", std::string("f").append(std::to_string(i))},
                     {"name", std::string("f").append(std::to_string(i)).append(".txt")},
                     {"text", "x"}});
  return nlohmann::json{
      {"id", "virtual:many"},
      {"friendlyName", "Many Files"},
      {"objects",
       {{{"id", "s1"}, {"name", "Card"}, {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"}, {"children", files}}}}}
      .dump();
}

// A device of 25 objects: the device object, one storage and 23 files.
std::string TwentyFiveObjects() { return FilesOnACard(23); }

const char* const TreeManifest = R"({
  "id": "virtual:tree", "friendlyName": "Tree Phone", "properties": {"WPD_OBJECT_NAME": "Tree Phone"},
  "objects": [
    {"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "dcim", "name": "DCIM", "children": [
        {"id": "camera", "name": "Camera", "children": []},
        {"id": "shots", "name": "Screenshots", "children": []},
        {"id": "cover", "name": "cover.jpg", "text": "jpeg"}]},
      {"id": "music", "name": "Music", "children": []},
      {"id": "notes.txt", "name": "notes.txt", "text": "x"}]},
    {"id": "s2", "name": "Card", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "only.txt", "name": "only.txt", "text": "x"}]}
  ]
})";

// Records every text that laStatus paints, dropping repeats of the same text.
class TPaintedTexts : public QObject {
 public:
  explicit TPaintedTexts(QLabel* ALabel) : FLabel(ALabel) { FLabel->installEventFilter(this); }
  ~TPaintedTexts() override { FLabel->removeEventFilter(this); }
  QStringList Texts;
  std::function<void()> OnFirstPaint;

  bool eventFilter(QObject* AObject, QEvent* AEvent) override {
    if (AObject == FLabel && AEvent->type() == QEvent::Paint && (Texts.isEmpty() || Texts.back() != FLabel->text())) {
      Texts << FLabel->text();
      if (Texts.size() == 1 && OnFirstPaint) OnFirstPaint();
    }
    return false;
  }

 private:
  QLabel* FLabel;
};

TEST_F(WindowTest, TheScanPaintsItsProgressEveryTenthObject) {
  Attach(TwentyFiveObjects());
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  TPaintedTexts painted(form.laStatus);
  Click(form.btnShowDirs);
  QCoreApplication::processEvents();
  EXPECT_EQ(painted.Texts,
            QStringList({"0 objects found", "10 objects found", "20 objects found", "25 objects found"}));
}

// Counts the turns of the event loop: an event posted to it is delivered at the next turn, and
// each delivery posts the next one.
class TEventTurns : public QObject {
 public:
  TEventTurns() { Post(); }
  int Count = 0;

  bool event(QEvent* AEvent) override {
    if (AEvent->type() != Turn) return QObject::event(AEvent);
    ++Count;
    Post();
    return true;
  }

 private:
  static constexpr QEvent::Type Turn = QEvent::User;
  void Post() { QCoreApplication::postEvent(this, new QEvent(Turn)); }
};

// Past the first hundred objects the count is shown, and pending events run, only when the
// window's clock says a screen could have shown the last count.
TEST_F(WindowTest, TheScanShowsItsCountAndServesEventsNoFasterThanAScreenCanShowThem) {
  struct TCase {
    const char* Name;
    std::chrono::milliseconds Step;  // how far the clock moves at each reading
    int LastCountShown;              // the last count painted before the final one
  };
  const TCase cases[] = {
      {"a stopped clock shows only the first hundred", std::chrono::milliseconds(0), 90},
      {"a clock a frame ahead at each reading shows every tenth", std::chrono::milliseconds(16), 240},
      {"a clock short of a frame shows every second tenth", std::chrono::milliseconds(8), 230},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    wpd::service::ServiceContext::Current().Registry().Clear();
    Attach(FilesOnACard(248));
    TMainForm& form = Open();
    auto now = std::chrono::steady_clock::now();
    int readings = 0;
    form.SetClock([&] {
      ++readings;
      return now += c.Step;
    });
    QCoreApplication::processEvents();
    TPaintedTexts painted(form.laStatus);
    std::optional<TEventTurns> turns;
    painted.OnFirstPaint = [&] { turns.emplace(); };
    Click(form.btnShowDirs);
    ASSERT_TRUE(turns);
    const int turnsDuringScan = turns->Count;
    QCoreApplication::processEvents();

    QStringList expected;
    for (int count = 0; count <= c.LastCountShown; count += 10) {
      const bool shown = count < 100 || c.Step >= std::chrono::milliseconds(16) || (count - 100) % 20 == 10;
      if (shown) expected << QStringLiteral("%1 objects found").arg(count);
    }
    // The first count was painted in the first turn; every later count shown had a turn of its own.
    EXPECT_EQ(turnsDuringScan, expected.size() - 1);
    expected << "250 objects found";
    EXPECT_EQ(painted.Texts, expected);
    // One reading at every tenth object, 0 to 240.
    EXPECT_EQ(readings, 25);
  }
}

// Counts the paint events a widget receives.
class TPaintCount : public QObject {
 public:
  explicit TPaintCount(QWidget* AWidget) : FWidget(AWidget) { FWidget->installEventFilter(this); }
  ~TPaintCount() override { FWidget->removeEventFilter(this); }
  int Count = 0;

  bool eventFilter(QObject* AObject, QEvent* AEvent) override {
    if (AObject == FWidget && AEvent->type() == QEvent::Paint) ++Count;
    return false;
  }

 private:
  QWidget* FWidget;
};

TEST_F(WindowTest, TheTreeIsStillDrawnWhenTheWindowRepaintsDuringAScan) {
  Attach(TwentyFiveObjects());
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  TPaintedTexts painted(form.laStatus);
  TPaintCount treePaints(form.tvObjects->viewport());
  int paintsBefore = 0;
  painted.OnFirstPaint = [&] {
    // The window uncovered while the scan runs: every control draws itself again the next
    // time the scan lets events run.
    paintsBefore = treePaints.Count;
    form.update();
  };
  Click(form.btnShowDirs);
  ASSERT_EQ(painted.Texts.size(), 3);  // 0, 10 and 20 objects found
  EXPECT_GE(treePaints.Count - paintsBefore, 1);
  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
}

TEST_F(WindowTest, TheCountLooksTheSameDuringAScanAsAfterItAndTheLabelIsOrdinaryAgain) {
  Attach(TwentyFiveObjects());
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  const QSize minimum = form.laStatus->minimumSize();
  const QSize maximum = form.laStatus->maximumSize();
  TPaintedTexts painted(form.laStatus);
  QImage during;
  QString duringText;
  // The panel drawn as the scan shows it, at the next time the scan lets events run.
  painted.OnFirstPaint = [&] {
    QTimer::singleShot(0, &form, [&] {
      during = form.gbDevice->grab().toImage();
      duringText = form.laStatus->text();
    });
  };
  Click(form.btnShowDirs);
  ASSERT_FALSE(during.isNull());

  EXPECT_EQ(form.laStatus->minimumSize(), minimum);
  EXPECT_EQ(form.laStatus->maximumSize(), maximum);
  EXPECT_FALSE(form.laStatus->autoFillBackground());
  EXPECT_FALSE(form.laStatus->testAttribute(Qt::WA_SetPalette)) << "the label takes its panel's palette again";
  form.laStatus->setText(duringText);
  QCoreApplication::processEvents();
  EXPECT_EQ(form.gbDevice->grab().toImage(), during);
}

TEST_F(WindowTest, ClicksDuringAScanStartNothingAndADeclinedCloseLetsItFinish) {
  Attach(TwentyFiveObjects());
  Attach(TreeManifest);
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  TPaintedTexts painted(form.laStatus);
  bool disabledDuringScan = false;
  painted.OnFirstPaint = [&] {
    disabledDuringScan = !form.lbDevices->isEnabled() && !form.btnShowDirs->isEnabled() &&
                         !form.btnUpdate->isEnabled() && !form.tvObjects->isEnabled() && !form.lvFiles->isEnabled();
    // A user clicking around while the scan runs: another device, the same again, a reload.
    ClickRow(form.lbDevices, 1);
    Click(form.btnShowDirs);
    Click(form.btnUpdate);
    form.close();
  };
  Dialogs->Answer = false;
  Click(form.btnShowDirs);

  EXPECT_TRUE(disabledDuringScan);
  // One scan only: the clicks started no second one.
  EXPECT_EQ(painted.Texts, QStringList({"0 objects found", "10 objects found", "20 objects found"}));
  EXPECT_EQ(form.laStatus->text(), "25 objects found");
  ASSERT_NE(form.Device(), nullptr);
  EXPECT_EQ(form.Device()->DeviceName(), u"Many Files");
  EXPECT_EQ(form.lbDevices->currentRow(), 0);
  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
  EXPECT_EQ(form.tvObjects->topLevelItem(0)->child(0)->text(0), "Card");
  EXPECT_TRUE(form.lbDevices->isEnabled());
  EXPECT_TRUE(form.btnShowDirs->isEnabled());
  EXPECT_TRUE(Dialogs->Messages.empty());
  // The close was asked about once and declined.
  EXPECT_EQ(Dialogs->Questions.size(), 1u);
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.isVisible());
}

TEST_F(WindowTest, ClosingDuringAScanAsksThenStopsTheScanAtOnce) {
  Attach(TwentyFiveObjects());
  TMainForm& form = Open();
  QCoreApplication::processEvents();
  TPaintedTexts painted(form.laStatus);
  painted.OnFirstPaint = [&] { form.close(); };
  Click(form.btnShowDirs);

  ASSERT_EQ(Dialogs->Questions.size(), 1u);
  EXPECT_EQ(Dialogs->Questions[0], "The device is still being read. Stop reading and close the window?");
  // The scan ended at the next object: no further progress, no tree of a part-read device.
  EXPECT_EQ(painted.Texts, QStringList({"0 objects found"}));
  EXPECT_EQ(form.tvObjects->topLevelItemCount(), 0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(WindowTest, TheTreeShowsStoragesAndFoldersOneLevelAtATime) {
  Attach(TreeManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);

  ASSERT_EQ(form.tvObjects->topLevelItemCount(), 1);
  QTreeWidgetItem* top = form.tvObjects->topLevelItem(0);
  EXPECT_EQ(top->text(0), "Tree Phone");
  EXPECT_TRUE(top->isExpanded());
  EXPECT_EQ(ChildTexts(top), QStringList({"Phone", "Card"}));
  QTreeWidgetItem* phone = ChildNamed(top, "Phone");
  // Not expanded yet: one placeholder for the expand button.
  ASSERT_EQ(phone->childCount(), 1);
  EXPECT_EQ(phone->child(0)->text(0), "");

  form.tvObjects->expandItem(phone);
  EXPECT_EQ(ChildTexts(phone), QStringList({"DCIM", "Music"}));

  // A storage with files only loses its expand button.
  QTreeWidgetItem* card = ChildNamed(top, "Card");
  EXPECT_EQ(card->childCount(), 1);
  form.tvObjects->expandItem(card);
  EXPECT_EQ(card->childCount(), 0);
  EXPECT_EQ(form.laStatus->text(), "10 objects found");
}

TEST_F(WindowTest, ExpandingAgainRebuildsTheSameChildren) {
  Attach(TreeManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
  form.tvObjects->expandItem(phone);
  QTreeWidgetItem* dcim = ChildNamed(phone, "DCIM");
  form.tvObjects->expandItem(dcim);
  const QStringList first = ChildTexts(dcim);
  std::vector<int> firstIndexes;
  for (int i = 0; i < dcim->childCount(); ++i) firstIndexes.push_back(dcim->child(i)->data(0, Qt::UserRole).toInt());

  form.tvObjects->collapseItem(dcim);
  form.tvObjects->expandItem(dcim);
  EXPECT_EQ(first, QStringList({"Camera", "Screenshots"}));
  EXPECT_EQ(ChildTexts(dcim), first);
  std::vector<int> indexes;
  for (int i = 0; i < dcim->childCount(); ++i) indexes.push_back(dcim->child(i)->data(0, Qt::UserRole).toInt());
  EXPECT_EQ(indexes, firstIndexes);
}

TEST_F(WindowTest, ListRowsTakeTheirNameFromTheIdentifierWhenTheFileHasNone) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  Attach(R"({
    "id": "virtual:unnamed", "friendlyName": "Unnamed",
    "objects": [{"id": "s1", "name": "Phone", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
      {"id": "pics", "name": "Pictures", "children": [
        {"id": "s1\\Pictures\\IMG_0002.JPG", "contentType": "WPD_CONTENT_TYPE_IMAGE", "size": 1536,
         "properties": {"WPD_OBJECT_DATE_MODIFIED": "2024-05-01T12:30:05"}},
        {"id": "card:clip.mp4", "contentType": "WPD_CONTENT_TYPE_VIDEO", "size": 10240,
         "properties": {"WPD_OBJECT_DATE_MODIFIED": "2024-05-02T00:00:00"}},
        {"id": "plain", "contentType": "WPD_CONTENT_TYPE_DOCUMENT", "size": 1048576,
         "properties": {"WPD_OBJECT_ORIGINAL_FILE_NAME": "", "WPD_OBJECT_DATE_MODIFIED": "2024-05-03T08:00:00"}},
        {"id": "named", "name": "Named.txt", "text": "abc",
         "properties": {"WPD_OBJECT_DATE_MODIFIED": "2024-05-04T23:59:59"}},
        {"id": "sub", "name": "Sub", "children": []}]}]}]
  })");
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
  form.tvObjects->expandItem(phone);
  ClickItem(form.tvObjects, ChildNamed(phone, "Pictures"));

  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList({"IMG_0002.JPG", "clip.mp4", "plain", "Named.txt"}));
  EXPECT_EQ(RowTexts(form.lvFiles, 1),
            QStringList({"01.05.24 12:30:05", "02.05.24", "03.05.24 08:00:00", "04.05.24 23:59:59"}));
  EXPECT_EQ(RowTexts(form.lvFiles, 2), QStringList({"1,50 KiB", "10,0 KiB", "1,00 MiB", "3 B"}));
  // Dates and sizes fit their columns.
  for (int column : {1, 2})
    for (const QString& text : RowTexts(form.lvFiles, column))
      EXPECT_GT(form.lvFiles->header()->sectionSize(column), form.lvFiles->fontMetrics().horizontalAdvance(text))
          << text.toStdString();

  // A header click sorts by the column's value, not its text; a second click turns the order.
  QHeaderView* header = form.lvFiles->header();
  const auto clickHeader = [&](int AColumn) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(AColumn) + 5, header->height() / 2));
  };
  clickHeader(2);
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList({"Named.txt", "IMG_0002.JPG", "clip.mp4", "plain"}));
  clickHeader(2);
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList({"plain", "clip.mp4", "IMG_0002.JPG", "Named.txt"}));
  clickHeader(1);
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList({"IMG_0002.JPG", "clip.mp4", "plain", "Named.txt"}));
  clickHeader(0);
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList({"clip.mp4", "IMG_0002.JPG", "Named.txt", "plain"}));
}

TEST_F(WindowTest, CopyFilesFollowsTheSelectedRows) {
  Attach(TreeManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
  form.tvObjects->expandItem(phone);
  ClickItem(form.tvObjects, ChildNamed(phone, "DCIM"));
  ASSERT_EQ(RowTexts(form.lvFiles, 0), QStringList{"cover.jpg"});
  EXPECT_FALSE(form.btnCopy->isEnabled());

  ClickItem(form.lvFiles, form.lvFiles->topLevelItem(0));
  EXPECT_TRUE(form.btnCopy->isEnabled());
  ClickEmptyArea(form.lvFiles);
  EXPECT_TRUE(form.lvFiles->selectedItems().isEmpty());
  EXPECT_FALSE(form.btnCopy->isEnabled());

  // A click on another folder lists its files and disables the button again.
  ClickItem(form.lvFiles, form.lvFiles->topLevelItem(0));
  ClickItem(form.tvObjects, phone);
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList{"notes.txt"});
  EXPECT_FALSE(form.btnCopy->isEnabled());

  // A new scan empties the list, whose rows named objects of the old catalogue.
  Click(form.btnShowDirs);
  EXPECT_EQ(form.lvFiles->topLevelItemCount(), 0);
  EXPECT_FALSE(form.btnCopy->isEnabled());
}

TEST_F(WindowTest, ExpandingByTheArrowKeepsTheFileListAndItsSelection) {
  Attach(TreeManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* phone = ChildNamed(form.tvObjects->topLevelItem(0), "Phone");
  form.tvObjects->expandItem(phone);
  ClickItem(form.tvObjects, ChildNamed(phone, "DCIM"));
  ClickItem(form.lvFiles, form.lvFiles->topLevelItem(0));
  ASSERT_TRUE(form.btnCopy->isEnabled());

  QTreeWidgetItem* card = ChildNamed(form.tvObjects->topLevelItem(0), "Card");
  const QRect node = form.tvObjects->visualItemRect(card);
  QTest::mouseClick(form.tvObjects->viewport(), Qt::LeftButton, {},
                    QPoint(node.left() - form.tvObjects->indentation() / 2, node.center().y()));
  EXPECT_TRUE(card->isExpanded() || card->childCount() == 0) << "the arrow did not expand the node";
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList{"cover.jpg"});
  EXPECT_TRUE(form.lvFiles->topLevelItem(0)->isSelected());
  EXPECT_TRUE(form.btnCopy->isEnabled());
}

TEST_F(WindowTest, TheTreeAndTheListWorkByKeyboard) {
  Attach(TreeManifest);
  TMainForm& form = Open();
  Click(form.btnShowDirs);
  QTreeWidgetItem* top = form.tvObjects->topLevelItem(0);
  form.tvObjects->setFocus();
  form.tvObjects->setCurrentItem(top);

  // Down to "Phone", open it, down to "DCIM": each current folder is listed.
  QTest::keyClick(form.tvObjects, Qt::Key_Down);
  EXPECT_EQ(form.tvObjects->currentItem()->text(0), "Phone");
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList{"notes.txt"});
  QTest::keyClick(form.tvObjects, Qt::Key_Right);
  EXPECT_EQ(ChildTexts(ChildNamed(top, "Phone")), QStringList({"DCIM", "Music"}));
  QTest::keyClick(form.tvObjects, Qt::Key_Down);
  EXPECT_EQ(form.tvObjects->currentItem()->text(0), "DCIM");
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList{"cover.jpg"});
  EXPECT_FALSE(form.btnCopy->isEnabled());

  // A row chosen by keyboard enables "Copy files"; Ctrl+A selects every file.
  form.lvFiles->setFocus();
  form.lvFiles->setCurrentItem(form.lvFiles->topLevelItem(0), 0, QItemSelectionModel::NoUpdate);
  QTest::keyClick(form.lvFiles, Qt::Key_Space);
  EXPECT_TRUE(form.lvFiles->topLevelItem(0)->isSelected());
  EXPECT_TRUE(form.btnCopy->isEnabled());

  QTest::keyClick(form.tvObjects, Qt::Key_Up);
  QTest::keyClick(form.tvObjects, Qt::Key_Up);
  ASSERT_EQ(form.tvObjects->currentItem()->text(0), "Tree Phone");
  QTest::keyClick(form.tvObjects, Qt::Key_End);
  EXPECT_EQ(form.tvObjects->currentItem()->text(0), "Card");
  EXPECT_EQ(RowTexts(form.lvFiles, 0), QStringList{"only.txt"});
  EXPECT_FALSE(form.btnCopy->isEnabled());
  QTest::keyClick(form.tvObjects, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(form.lvFiles->selectedItems().size(), 1);
  EXPECT_TRUE(form.btnCopy->isEnabled());
}

}  // namespace
}  // namespace ferrant::testing
