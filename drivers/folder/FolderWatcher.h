// Changes on disk below a folder device's root, seen through inotify on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drivers/folder/FolderNames.h"
#include "drivers/folder/FolderTree.h"

namespace drivers::folder {

// Unknown: the kernel dropped notifications; anything below the root may have changed.
enum class DiskChange { Added, Removed, Updated, RootGone, Unknown };

class FolderWatcher {
 public:
  // Called on the watcher's thread; path is below the root ("" for RootGone).
  using Listener = std::function<void(DiskChange change, const RelativePath& path)>;

  // Watches every directory of the tree (only the root when deep is false, for file systems
  // where walking costs a trip to the device) before it returns. Throws std::system_error when
  // inotify is not available.
  FolderWatcher(int rootFd, bool deep, Listener listener);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Whether every directory of the tree is watched (deep, and no watch was refused), so that
  // no change on disk goes unreported.
  bool Complete() const { return deep_ && complete_; }

  // The device is about to make this change itself and reports it on its own: the notification
  // it causes is dropped. Forget undoes the expectation when the change did not happen.
  void Expect(DiskChange change, const RelativePath& path);
  void Forget(DiskChange change, const RelativePath& path);

 private:
  struct Expected {
    DiskChange change;
    RelativePath path;
    std::chrono::steady_clock::time_point until;
  };

  void Run();
  void WatchTree(const RelativePath& path);
  void WatchOpenTree(UniqueFd directory, const RelativePath& path);
  void UnwatchTree(const RelativePath& path);
  void Handle(int wd, std::uint32_t mask, const std::string& name);
  void Report(DiskChange change, const RelativePath& path);

  UniqueFd rootFd_;
  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd that ends the thread
  bool deep_;
  std::atomic<bool> complete_{true};
  Listener listener_;
  // Only the watcher's thread touches the watch table once the constructor has returned.
  std::unordered_map<int, RelativePath> watches_;
  int rootWatch_ = -1;
  std::mutex expectedMutex_;
  std::vector<Expected> expected_;
  std::thread thread_;
};

}  // namespace drivers::folder
