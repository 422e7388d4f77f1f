#include "copywindow/CopyWorker.h"

#include <utility>

#include "platform/ComRuntime.h"

namespace ferrant {

TCopyWorker::TCopyWorker() : FThread([this] { Run(); }) {}

TCopyWorker::~TCopyWorker() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TCopyWorker::Post(std::function<void()> ATask) {
  {
    std::lock_guard lock(FMutex);
    FTasks.push_back(std::move(ATask));
  }
  FChanged.notify_all();
}

void TCopyWorker::Run() {
  // The streams a task reads are COM objects; this thread joins the apartment for all of them.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(FMutex);
      FChanged.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      if (FTasks.empty()) break;
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    task();
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace ferrant
