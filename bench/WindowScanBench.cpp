// The copy window as a whole process, timed from outside by bench/ProcessBench: the window is
// started offscreen on the first device the service finds and does one thing a user waits for.
//
//   WPD_DEVICE_PATH=DIRECTORY WindowScanBench scan          "Show directories": scan and tree
//   WPD_DEVICE_PATH=DIRECTORY WindowScanBench list FOLDER   the scan, then a click on FOLDER of
//                                                           the first storage: its file list
//
// Prints the number of objects scanned and of files listed. The click is a mouse press and
// release sent to the tree's viewport, without the test library, so that the process loads
// nothing a user's window would not.
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copywindow/FerrantMain.h"
#include "drivers/DriverTable.h"
#include "wpd/service/ServiceContext.h"

namespace {

QTreeWidgetItem* ChildNamed(QTreeWidgetItem* ANode, const QString& AText) {
  for (int i = 0; i < ANode->childCount(); ++i)
    if (ANode->child(i)->text(0) == AText) return ANode->child(i);
  return nullptr;
}

// A left click at APosition of AWidget: the press and the release.
void Click(QWidget* AWidget, QPoint APosition) {
  const QPointF global = AWidget->mapToGlobal(QPointF(APosition));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(APosition), global, Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(AWidget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(APosition), global, Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(AWidget, &release);
}

}  // namespace

int main(int argc, char** argv) {
  const bool list = argc == 3 && std::strcmp(argv[1], "list") == 0;
  if (!list && !(argc == 2 && std::strcmp(argv[1], "scan") == 0)) {
    std::fprintf(stderr, "usage: WindowScanBench scan | list FOLDER\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  int status = 0;
  {
    ferrant::TMainForm form;
    form.show();
    QCoreApplication::processEvents();
    form.btnShowDirs->click();
    QCoreApplication::processEvents();
    const int objects = form.Device() ? form.Device()->Content()->ObjectCount() : 0;
    std::printf("%d objects\n", objects);
    if (list) {
      // The top node is the device, its first child the storage.
      QTreeWidgetItem* top = form.tvObjects->topLevelItem(0);
      QTreeWidgetItem* storage = top && top->childCount() > 0 ? top->child(0) : nullptr;
      if (storage) form.tvObjects->expandItem(top);
      if (storage) form.tvObjects->expandItem(storage);
      QTreeWidgetItem* folder = storage ? ChildNamed(storage, QString::fromUtf8(argv[2])) : nullptr;
      if (!folder) {
        std::fprintf(stderr, "no folder %s\n", argv[2]);
        status = 1;
      } else {
        form.tvObjects->scrollToItem(folder);
        Click(form.tvObjects->viewport(), form.tvObjects->visualItemRect(folder).center());
        QCoreApplication::processEvents();
        std::printf("%d files\n", form.lvFiles->topLevelItemCount());
      }
    }
  }
  CoUninitialize();
  return status;
}
