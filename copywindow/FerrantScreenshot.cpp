// Draws the window into a PNG file the way a user would leave it: the first device scanned, a
// folder opened and its first file selected. Used to make the picture in the documentation.
//
//   ferrant-screenshot OUTPUT.png "Storage/Folder/Folder"
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <cstdio>

#include "copywindow/FerrantMain.h"
#include "drivers/DriverTable.h"
#include "platform/ComRuntime.h"
#include "wpd/service/ServiceContext.h"

namespace {

QTreeWidgetItem* ChildNamed(QTreeWidgetItem* ANode, const QString& AText) {
  for (int i = 0; i < ANode->childCount(); ++i)
    if (ANode->child(i)->text(0) == AText) return ANode->child(i);
  return nullptr;
}

void ClickItem(QTreeWidget* AView, QTreeWidgetItem* AItem) {
  AView->scrollToItem(AItem);
  QTest::mouseClick(AView->viewport(), Qt::LeftButton, {}, AView->visualItemRect(AItem).center());
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png \"Storage/Folder\"\n", argv[0]);
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  int result = 0;
  {
    ferrant::TMainForm form;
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
      if (form.lvFiles->topLevelItemCount() > 0) ClickItem(form.lvFiles, form.lvFiles->topLevelItem(0));
      QTest::qWait(200);
      if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        result = 1;
      }
    }
  }
  CoUninitialize();
  return result;
}
