// The copy run of the main window: the selected rows in the order shown, one file after another.
// Each file is opened on the window's thread and its data moved on the worker; progress is
// painted a few times a second; a failure is shown before the next file, and a pause follows
// every file. The run ends after the last file, on "Cancel", on a close, or when the device goes
// away.
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "copywindow/CopyRun.h"
#include "copywindow/CopyWorker.h"
#include "copywindow/DisplayTexts.h"
#include "fileutils/ExtFileUtils.h"

namespace ferrant {

using devicelib::TPortableDeviceObject;

namespace {

QString ToQString(const std::u16string& AText) { return QString::fromStdU16String(AText); }

}  // namespace

void TMainForm::btnCopyClick() {
  ShowSummary({});
  QString folder;
  if (!FDialogs->PickFolder(this, FolderDialog, folder)) {
    paCopy->hide();
    return;
  }
  // The next copy starts where this one went.
  FolderDialog.DefaultFolder = folder;

  auto run = std::make_unique<TCopyRun>(*this);
  run->Folder = folder;
  run->DeviceName = gbDevice->title();
  // The rows in the order shown, as they are now.
  for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvFiles->topLevelItem(i);
    if (!row->isSelected()) continue;
    const TPortableDeviceObject* object = CatalogueObject(NodeIndex(row));
    TCopyFile file{NodeIndex(row), object ? ToQString(object->OriginalName()) : QString(), object ? object->Size() : 0};
    run->TotalBytes += std::max<std::int64_t>(file.Size, 0);
    run->Files.push_back(std::move(file));
  }
  FRun = std::move(run);
  if (!FWorker) FWorker = std::make_unique<TCopyWorker>();

  laPath->clear();
  btnCancel->setEnabled(true);
  paCopy->show();
  FProgressTimer->start();
  StartNextFile();
}

bool TMainForm::CopyPausing() const { return FRun && FPauseTimer->isActive(); }

void TMainForm::btnCancelClick() {
  if (FRun) StopRun();
}

void TMainForm::StartNextFile() {
  if (!FRun) return;
  TCopyRun& run = *FRun;
  if (run.Shared->Stop || run.Next >= run.Files.size()) {
    FinishRun();
    return;
  }
  run.Shown = run.Next;
  const QString& name = run.Files[run.Next].OriginalName;
  layout()->activate();
  paCopy->layout()->activate();
  laPath->setText(ShortenPath(name, laPath->fontMetrics(), laPath->contentsRect().width()));
  ShowCopyProgress();
  // The name is painted before the file is opened and its data moves.
  QMetaObject::invokeMethod(
      this, [this] { OpenAndCopyFile(); }, Qt::QueuedConnection);
}

void TMainForm::OpenAndCopyFile() {
  if (!FRun) return;
  TCopyRun& run = *FRun;
  if (run.Shared->Stop) {
    FinishRun();
    return;
  }
  const TCopyFile& file = run.Files[run.Next];
  const std::u16string quotedName = (u'"' + file.OriginalName + u'"').toStdU16String();
  const auto fail = [this](const std::u16string& AMessage, HRESULT ACode) {
    FileDone({TCopyOutcome::okFailed, ToQString(AMessage), ACode});
  };

  const TPortableDeviceObject* object = CatalogueObject(file.Index);
  if (!object) return fail(u"The file is no longer on the device", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::optional<QString> name = LocalFileName(file.OriginalName);
  if (!name)
    return fail(file.OriginalName.isEmpty() ? u"The device gives this file no name"
                                            : quotedName + u" cannot be used as a file name",
                HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  auto data = std::make_shared<fileutils::TFileData>();
  const HRESULT opened = object->GetFileData(*data, true);
  if (FAILED(opened))
    return fail(devicelib::DeviceErrorMessage(opened, u"Cannot read " + quotedName + u" from the device"), opened);
  if (!data->StreamData.FileStream) return fail(u"The device gives no data for " + quotedName, S_OK);

  run.Shared->FileBytes = 0;
  run.InFlight = true;
  run.FileClock.start();
  FWorker->Post([this, data, shared = run.Shared, target = TargetPath(run.Folder, *name).toStdU16String()] {
    TCopyOutcome outcome;
    try {
      fileutils::CopyStreamToFile(*data, target, [&shared](std::int64_t AWritten) {
        shared->FileBytes = AWritten;
        return !shared->Stop;
      });
    } catch (const fileutils::EFileCopyCancelled&) {
      outcome.Kind = TCopyOutcome::okStopped;
    } catch (const fileutils::EFileCopyError& error) {
      outcome = {TCopyOutcome::okFailed, ToQString(error.Message()), static_cast<HRESULT>(error.ErrorCode())};
    } catch (const std::exception& error) {
      outcome = {TCopyOutcome::okFailed, QString::fromUtf8(error.what()), E_FAIL};
    }
    // The stream goes here, with the file done: a device may hold its session until then.
    data->Reset();
    QMetaObject::invokeMethod(
        this, [this, outcome] { FileDone(outcome); }, Qt::QueuedConnection);
  });
}

void TMainForm::FileDone(const TCopyOutcome& AOutcome) {
  if (!FRun) return;
  TCopyRun& run = *FRun;
  if (run.InFlight) run.ActiveMilliseconds += run.FileClock.elapsed();
  run.InFlight = false;
  run.Shared->FileBytes = 0;
  if (AOutcome.Kind == TCopyOutcome::okStopped) {
    FinishRun();
    return;
  }
  // A file that failed because its device went away (a read error of a pulled card, say) is
  // one of the files not copied; the run ends with one message for all of them.
  if (AOutcome.Kind == TCopyOutcome::okFailed && (IsLostDevice(AOutcome.Code) || IsLostDevice(ProbeDevice()))) {
    run.DeviceLost = true;
    FinishRun();
    return;
  }
  run.DoneBytes += std::max<std::int64_t>(run.Files[run.Next].Size, 0);
  ++run.Next;
  if (AOutcome.Kind == TCopyOutcome::okCopied) {
    ++run.Copied;
  } else {
    ++run.Failed;
    ShowCopyProgress();
    run.InMessage = true;
    FDialogs->ShowMessage(this, QStringLiteral("Error: ") + AOutcome.Message);
    run.InMessage = false;
  }
  ShowCopyProgress();
  if (run.Shared->Stop) {
    FinishRun();
    return;
  }
  FPauseTimer->start(FCopyPause);
}

void TMainForm::StopRun() {
  if (!FRun) return;
  FRun->Shared->Stop = true;
  btnCancel->setEnabled(false);
  // A file on the worker or an open message ends the run when it is done; a pause ends now.
  if (!FRun->InFlight && !FRun->InMessage) FinishRun();
}

void TMainForm::FinishRun() {
  std::unique_ptr<TCopyRun> run = std::move(FRun);
  FPauseTimer->stop();
  FProgressTimer->stop();
  paCopy->hide();
  const int notCopied = static_cast<int>(run->Files.size()) - run->Copied - run->Failed;
  QString summary = QStringLiteral("%1 copied, %2 failed").arg(run->Copied).arg(run->Failed);
  if (notCopied > 0) summary += QStringLiteral(", %1 not copied").arg(notCopied);
  ShowSummary(summary);
  const bool closing = FCloseRequested;
  const bool deviceLost = run->DeviceLost;
  const QString deviceName = run->DeviceName;
  // The controls come back, or the window closes now that nothing uses the device.
  run.reset();
  if (!deviceLost || closing) return;
  FDialogs->ShowMessage(
      this,
      notCopied == 1
          ? QStringLiteral("\"%1\" is no longer connected: 1 file was not copied.").arg(deviceName)
          : QStringLiteral("\"%1\" is no longer connected: %2 files were not copied.").arg(deviceName).arg(notCopied));
  RunHandler([this] { LoadDevices(); });
}

void TMainForm::ShowCopyProgress() {
  if (!FRun) return;
  const TCopyRun& run = *FRun;
  const std::size_t count = run.Files.size();
  laCount->setText(QStringLiteral("%1 of %2").arg(std::min(run.Shown + 1, count)).arg(count));
  std::int64_t current = run.InFlight ? run.Shared->FileBytes.load() : 0;
  if (run.Next < count && run.Files[run.Next].Size > 0) current = std::min(current, run.Files[run.Next].Size);
  const std::int64_t done = run.DoneBytes + current;
  const std::int64_t total = std::max(run.TotalBytes, done);
  pbCopy->setValue(total > 0 ? static_cast<int>(done * ProgressSteps / total)
                             : static_cast<int>(count ? run.Next * ProgressSteps / count : 0));
  laBytes->setText(FormatFileSize(done) + QStringLiteral(" of ") + FormatFileSize(total));
  const qint64 active = run.ActiveMilliseconds + (run.InFlight ? run.FileClock.elapsed() : 0);
  if (active < 200 || done <= 0) {
    laRate->clear();
    laTimeLeft->clear();
    return;
  }
  const double rate = static_cast<double>(done) * 1000 / static_cast<double>(active);
  laRate->setText(FormatFileSize(static_cast<std::int64_t>(rate)) + QStringLiteral("/s"));
  laTimeLeft->setText(DurationText(static_cast<qint64>(static_cast<double>(total - done) / rate + 0.5)) +
                      QStringLiteral(" left"));
}

void TMainForm::ShowSummary(const QString& AText) {
  laSummary->setText(AText);
  laSummary->setVisible(!AText.isEmpty());
}

}  // namespace ferrant
