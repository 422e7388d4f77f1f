// The main window of the copy program: the attached devices on the left with a panel that
// describes the chosen one, its storages and folders as a tree and a folder's files as a list on
// the right, and the copy of the selected files into a local folder.
//
// Tree nodes and list rows carry catalogue indexes only: the catalogue frees its objects on
// every scan and the manager frees the device on every selection. The device, the tree and the
// list are therefore emptied together whenever the device changes or the tree is rebuilt, and
// while a scan or a copy runs (both let pending events run) the controls that could start
// another one or close the device are disabled.
#pragma once

#include <QTreeWidget>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "copywindow/WindowDialogs.h"
#include "devicelib/PortableDeviceUtils.h"

class QFrame;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace ferrant {

// A tree or report list that reports every click, also one into its empty area.
class TClickTreeWidget : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

class TMainForm : public QWidget {
 public:
  explicit TMainForm(std::unique_ptr<TWindowDialogs> ADialogs = MakeStandardDialogs(), QWidget* AParent = nullptr);
  ~TMainForm() override;

  // The pause after each copied file, which lets the window repaint and the device rest.
  void SetCopyPause(std::chrono::milliseconds APause) { FCopyPause = APause; }
  devicelib::TPortableDeviceManager* DevManager() const { return FDevManager.get(); }
  // The device shown, owned by the manager; none before a device is chosen.
  devicelib::TPortableDevice* Device() const { return FDevice; }
  // True while a scan or a copy runs.
  bool Busy() const { return FBusy; }

  // The controls, in the order the window declares them.
  QListWidget* lbDevices;
  QGroupBox* gbDevice;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* laManu;
  QLabel* laDesc;
  QLabel* Label4;
  QLabel* laPower;
  QLabel* Label7;
  QLabel* laType;
  QLabel* Label8;
  QLabel* laFirmware;
  QPushButton* btnUpdate;
  TClickTreeWidget* tvObjects;
  TClickTreeWidget* lvFiles;
  QPushButton* btnCopy;
  QLabel* laPath;
  QFrame* paCopy;
  QLabel* Label3;
  TFolderDialogSettings FolderDialog;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* btnShowDirs;
  QLabel* laStatus;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  class TBusyScope;

  void CreateControls();
  void ConnectHandlers();

  void FormCreate();
  void FormShow();
  void FormResize();
  void FormDestroy();

  // Handlers, in the order the user meets them.
  void lbDevicesClick();
  void btnUpdateClick();
  void tvObjectsExpanding(QTreeWidgetItem* ANode);
  void tvObjectsClick();
  void lvFilesClick();
  void btnCopyClick();

  void LoadDevices();
  // The selected entry of the device list; -1 when none is (the current row may be set
  // without a selection).
  std::int32_t SelectedDeviceIndex() const;
  void ShowDeviceInfo();
  void BuildFolderTree();
  void ShowScanProgress(std::int32_t AIndex, const std::u16string& AObjectID);
  void AddFolderNodes(QTreeWidgetItem* ANode, const devicelib::TPortableDeviceObject& AObject);
  void ListFolderFiles(std::int32_t AIndex);
  // Copies one row's object into AFolder through AData; raises what the copy raises.
  void CopyObject(const devicelib::TPortableDeviceObject& AObject, const QString& AFolder, fileutils::TFileData& AData);

  // Drops the device and empties the tree and the list, before anything can close the device.
  void ForgetDevice();
  devicelib::TPortableDeviceObject* CatalogueObject(std::int32_t AIndex) const;
  // Runs a handler the way the toolkit runs it: an error ends the handler and its message is
  // shown; the window goes on.
  void RunHandler(const std::function<void()>& AHandler);

  struct TAnchoredControl {
    QWidget* Control;
    QRect DesignRect;
    bool Left, Top, Right, Bottom;
  };
  std::vector<TAnchoredControl> FAnchored;

  std::unique_ptr<TWindowDialogs> FDialogs;
  std::unique_ptr<devicelib::TPortableDeviceManager> FDevManager;
  devicelib::TPortableDevice* FDevice = nullptr;
  std::chrono::milliseconds FCopyPause{1000};
  bool FBusy = false;
  bool FCloseRequested = false;
  bool FShown = false;
};

}  // namespace ferrant
