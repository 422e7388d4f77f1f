// The state of a copy run, shared by the window's handlers and the run itself.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "copywindow/FerrantMain.h"

namespace ferrant {

// One selected row of a run, as it was when the run started.
struct TCopyFile {
  std::int32_t Index;
  QString OriginalName;
  std::int64_t Size;
};

// What the worker and the window share while one file's data moves.
struct TCopyShared {
  std::atomic<std::int64_t> FileBytes{0};
  std::atomic<bool> Stop{false};
};

struct TMainForm::TCopyOutcome {
  enum TKind { okCopied, okFailed, okStopped } Kind = okCopied;
  QString Message;
  HRESULT Code = S_OK;
};

struct TMainForm::TCopyRun {
  explicit TCopyRun(TMainForm& AForm) : Busy(AForm) {}

  TBusyScope Busy;
  QString Folder;
  QString DeviceName;
  std::vector<TCopyFile> Files;
  std::size_t Next = 0;   // the file being copied, or the next one during the pause
  std::size_t Shown = 0;  // the file whose name the panel shows
  int Copied = 0;
  int Failed = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;  // of the files before Next
  std::shared_ptr<TCopyShared> Shared = std::make_shared<TCopyShared>();
  bool InFlight = false;   // the worker has the file
  bool InMessage = false;  // a failure's message is open
  bool DeviceLost = false;
  // The time data was moving: the rate leaves out pauses and open messages.
  qint64 ActiveMilliseconds = 0;
  QElapsedTimer FileClock;
};

}  // namespace ferrant
