// Draws the window into a PNG file the way a user sees it during a copy: the first device
// scanned, a folder opened, all its files selected and on their way into a scratch folder, with
// the progress about half through. Used to make the picture in the documentation.
//
//   ferrant-screenshot OUTPUT.png "Storage/Folder/Folder"
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <functional>

#include "copywindow/FerrantMain.h"
#include "drivers/DriverTable.h"
#include "platform/ComRuntime.h"
#include "wpd/service/ServiceContext.h"

namespace {

// Answers the folder picker with the scratch folder; messages go to standard error.
class TScratchDialogs final : public ferrant::TWindowDialogs {
 public:
  explicit TScratchDialogs(QString AFolder) : FFolder(std::move(AFolder)) {}
  bool PickFolder(QWidget*, const ferrant::TFolderDialogSettings&, QString& AFolder) override {
    AFolder = FFolder;
    return true;
  }
  void ShowMessage(QWidget*, const QString& AText) override {
    std::fprintf(stderr, "message: %s\n", AText.toLocal8Bit().constData());
  }
  bool Confirm(QWidget*, const QString&) override { return true; }

 private:
  QString FFolder;
};

QTreeWidgetItem* ChildNamed(QTreeWidgetItem* ANode, const QString& AText) {
  for (int i = 0; i < ANode->childCount(); ++i)
    if (ANode->child(i)->text(0) == AText) return ANode->child(i);
  return nullptr;
}

void ClickItem(QTreeWidget* AView, QTreeWidgetItem* AItem) {
  AView->scrollToItem(AItem);
  QTest::mouseClick(AView->viewport(), Qt::LeftButton, {}, AView->visualItemRect(AItem).center());
}

// Lets the window run until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  QDeadlineTimer deadline(ATimeoutMs);
  while (!ACondition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(1);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png \"Storage/Folder\"\n", argv[0]);
    return 2;
  }
  QTemporaryDir scratch;
  if (!scratch.isValid()) {
    std::fprintf(stderr, "%s: no scratch folder for the copy\n", argv[0]);
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  int result = 0;
  {
    ferrant::TMainForm form(std::make_unique<TScratchDialogs>(scratch.path()));
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) std::fprintf(stderr, "%s: the window was not shown in time\n", argv[0]);
    QTest::mouseClick(form.btnShowDirs, Qt::LeftButton);

    QTreeWidgetItem* node = form.tvObjects->topLevelItem(0);
    for (const QString& name : QString::fromLocal8Bit(argv[2]).split(u'/', Qt::SkipEmptyParts)) {
      if (!node) break;
      form.tvObjects->expandItem(node);
      node = ChildNamed(node, name);
    }
    if (!node) {
      std::fprintf(stderr, "%s: the first device has no folder \"%s\"\n", argv[0], argv[2]);
      result = 1;
    } else {
      ClickItem(form.tvObjects, node);
      form.lvFiles->selectAll();
      QTest::mouseClick(form.btnCopy, Qt::LeftButton);
      // About half of the run's bytes, with a rate measured.
      const bool midway = WaitUntil(
          [&] { return !form.CopyRunning() || (form.pbCopy->value() >= 400 && !form.laRate->text().isEmpty()); },
          60000);
      if (!midway || !form.CopyRunning()) {
        std::fprintf(stderr, "%s: the copy ended before it was half through; take a folder with larger files\n",
                     argv[0]);
        result = 1;
      } else if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        result = 1;
      }
      QTest::mouseClick(form.btnCancel, Qt::LeftButton);
      WaitUntil([&] { return !form.CopyRunning(); }, 60000);
    }
  }
  CoUninitialize();
  return result;
}
