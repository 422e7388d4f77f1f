// The thread that moves a copy's data, so that the window keeps painting and answering while
// a file is written.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrant {

// One thread, inside the multithreaded apartment for its whole life, running the tasks given to
// it one after another in the order given.
class TCopyWorker {
 public:
  TCopyWorker();
  // Runs the tasks still queued, then ends the thread and waits for it.
  ~TCopyWorker();
  TCopyWorker(const TCopyWorker&) = delete;
  TCopyWorker& operator=(const TCopyWorker&) = delete;

  void Post(std::function<void()> ATask);

 private:
  void Run();

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FTasks;
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace ferrant
