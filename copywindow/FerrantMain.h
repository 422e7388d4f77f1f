// The main window of the copy program: the attached devices on the left with a panel that
// describes the chosen one, its storages and folders as a tree and a folder's files as a list on
// the right, and the copy of the selected files into a local folder.
//
// Tree nodes and list rows carry catalogue indexes only: the catalogue frees its objects on
// every scan and the manager frees the device on every selection. The device, the tree and the
// list are therefore emptied together whenever the device changes or the tree is rebuilt, and
// while a scan or a copy runs (the scan lets pending events run, the copy runs beside the event
// loop) the controls that could start another one or close the device are disabled.
//
// A copy moves each file's data on a worker thread; the window opens the device's stream for the
// file on its own thread, shows its progress a few times a second and reports every failure
// before the next file starts.
#pragma once

#include <QListWidget>
#include <QTreeWidget>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "copywindow/WindowDialogs.h"
#include "devicelib/PortableDeviceUtils.h"

class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace ferrant {

class TCopyWorker;

// A tree or report list that reports every click on a row or into its empty area, though not a
// click on a node's expand button, and every move of the current row by the keyboard.
class TClickTreeWidget : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  std::function<void()> OnClick;
  std::function<void()> OnKeyMove;

 protected:
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;

 private:
  bool FPressOnBranch = false;
};

// The device list, which reports a move of the current entry by the keyboard.
class TKeyListWidget : public QListWidget {
 public:
  using QListWidget::QListWidget;
  std::function<void()> OnKeyMove;

 protected:
  void keyPressEvent(QKeyEvent* AEvent) override;
};

class TMainForm : public QWidget {
 public:
  explicit TMainForm(std::unique_ptr<TWindowDialogs> ADialogs = MakeStandardDialogs(), QWidget* AParent = nullptr);
  ~TMainForm() override;

  // The pause after each copied file, which lets the device rest.
  void SetCopyPause(std::chrono::milliseconds APause) { FCopyPause = APause; }
  // The clock that paces the scan's count.
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClock(TClock AClock) { FClock = std::move(AClock); }
  devicelib::TPortableDeviceManager* DevManager() const { return FDevManager.get(); }
  // The device shown, owned by the manager; none before a device is chosen.
  devicelib::TPortableDevice* Device() const { return FDevice; }
  // True while a scan or a copy runs.
  bool Busy() const { return FBusy; }
  // True from the chosen folder until the copy's end.
  bool CopyRunning() const { return FRun != nullptr; }
  // True while a copy waits out the pause after a file it has finished.
  bool CopyPausing() const;
  // Devices arrived or left: the list shows them anew and keeps the device shown, with its
  // tree and files, when it is still there; when it has left, the list reloads as "Reload
  // devices" does. News that comes during a scan or a copy is followed at its end.
  void DevicesArrivedOrLeft();

  // The controls, in the order the window declares them.
  TKeyListWidget* lbDevices;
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
  // The copy's progress in paCopy: "3 of 12", a bar over the run's bytes, the bytes done, the
  // rate and the time left, and the button that stops the run.
  QLabel* laCount;
  QProgressBar* pbCopy;
  QLabel* laBytes;
  QLabel* laRate;
  QLabel* laTimeLeft;
  QPushButton* btnCancel;
  // The end of the last run ("12 copied, 1 failed"), shown until the next action.
  QLabel* laSummary;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  // While a scan or a copy runs, the controls that could start another one, close the device or
  // change the rows being copied are disabled; each gets its state back, and a close asked for
  // meanwhile happens at the end.
  class TBusyScope {
   public:
    explicit TBusyScope(TMainForm& AForm);
    ~TBusyScope();
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

   private:
    std::vector<QWidget*> Controls() const;

    TMainForm& FForm;
    std::vector<bool> FEnabled;
  };
  struct TCopyRun;
  struct TCopyOutcome;

  // The steps of the progress bar over a run's bytes.
  static constexpr int ProgressSteps = 1000;
  // A scan shows the count and lets pending events run at every tenth object among the first
  // ScanCountsAlwaysShown; after that, at every tenth object once a ScanCountInterval has passed
  // since the last time: no screen shows a count faster, and no user notices a click served a
  // frame later, while a turn of the event loop at every tenth object would cost a scan of a
  // large folder device a tenth of its time.
  static constexpr std::int32_t ScanCountsAlwaysShown = 100;
  static constexpr std::chrono::milliseconds ScanCountInterval{16};
  // The codes with which a device that was unplugged, or a folder device whose directory went
  // away, answers every further call.
  static bool IsLostDevice(HRESULT AResult);
  // The catalogue index a tree node or list row carries.
  static std::int32_t NodeIndex(const QTreeWidgetItem* AItem);

  void CreateControls();
  void LayOutControls();
  void ConnectHandlers();

  void FormCreate();
  void FormShow();
  void FormResize();
  void FormDestroy();

  // Handlers, in the order the user meets them.
  void lbDevicesClick();
  void lbDevicesKeyMove();
  void btnUpdateClick();
  void tvObjectsExpanding(QTreeWidgetItem* ANode);
  void tvObjectsClick();
  void lvFilesClick();
  void lvFilesSelectAll();
  void btnCopyClick();
  void btnCancelClick();

  void LoadDevices();
  // The selected entry of the device list; -1 when none is (the current row may be set
  // without a selection).
  std::int32_t SelectedDeviceIndex() const;
  void ShowDeviceInfo();
  void BuildFolderTree();
  void ShowScanProgress(std::int32_t AIndex, std::u16string_view AObjectID);
  void AddFolderNodes(QTreeWidgetItem* ANode, const devicelib::TPortableDeviceObject& AObject);
  void ListFolderFiles(std::int32_t AIndex);
  // Enables "Copy files" when the first selected row names a file of the catalogue.
  void UpdateCopyButton();

  // The copy run: each file is opened here, copied on the worker, reported here, then the
  // pause; the run ends after the last file, a stop, or a device that went away.
  void StartNextFile();
  void OpenAndCopyFile();
  void FileDone(const TCopyOutcome& AOutcome);
  void StopRun();
  void FinishRun();
  void ShowCopyProgress();
  void ShowSummary(const QString& AText);

  // Drops the device and empties the tree and the list, before anything can close the device.
  void ForgetDevice();
  // A device that went away (unplugged, or a folder device whose directory is gone): one
  // message, and the views are emptied.
  bool ReportLostDevice(HRESULT AResult);
  // Asks the shown device for its device object: the result tells whether it is still there.
  HRESULT ProbeDevice() const;
  devicelib::TPortableDeviceObject* CatalogueObject(std::int32_t AIndex) const;
  // Runs a handler the way the toolkit runs it: an error ends the handler and its message is
  // shown; the window goes on.
  void RunHandler(const std::function<void()>& AHandler);

  std::unique_ptr<TWindowDialogs> FDialogs;
  std::unique_ptr<devicelib::TPortableDeviceManager> FDevManager;
  devicelib::TPortableDevice* FDevice = nullptr;
  std::unique_ptr<TCopyWorker> FWorker;
  std::unique_ptr<TCopyRun> FRun;
  QTimer* FPauseTimer = nullptr;
  QTimer* FProgressTimer = nullptr;
  std::chrono::milliseconds FCopyPause{1000};
  TClock FClock = std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point FCountShownAt;
  bool FBusy = false;
  bool FCloseRequested = false;
  bool FDevicesChanged = false;  // devices came or went during a scan or a copy
  bool FStopScan = false;
  bool FShown = false;
};

}  // namespace ferrant
