// Changes on disk below a folder device's root, seen through inotify on a thread of its own.
//
// The watcher holds no descriptor of the device's file system while it waits: watches do not
// keep a volume busy, and the root is opened again for each batch of notifications, so a card
// can be unmounted while it is watched (the watcher then reports RootGone).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivers/folder/FolderNames.h"
#include "drivers/folder/FolderTree.h"

namespace drivers::folder {

// Unknown: the kernel dropped notifications; anything below the root may have changed.
enum class DiskChange { Added, Removed, Updated, RootGone, Unknown };

class FolderWatcher {
 public:
  // Called on the watcher's thread; path is below the root ("" for RootGone and Unknown).
  using Listener = std::function<void(DiskChange change, const RelativePath& path)>;
  // Opens the device's root anew and makes sure it is still the device's directory: the
  // descriptor, or -errno.
  using RootOpener = std::function<int()>;

  // Watches the root (given open) before it returns, and the rest of the tree on the watcher's
  // thread (only the root when deep is false, for file systems where walking costs a trip to
  // the device). A small tree is watched completely before it returns; of a large one only
  // the first few hundred folders are waited for. directory is the root's path: it names the
  // device in the line said when folders cannot be watched, and the folder it lies in is watched
  // for the root's own removal.
  // Throws std::system_error when inotify is not available.
  FolderWatcher(int rootFd, RootOpener openRoot, bool deep, std::string directory, Listener listener);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Whether every directory of the tree is watched (deep, the first walk done, no watch refused
  // and no notification dropped), so that no change on disk goes unreported.
  bool Complete() const { return deep_ && walked_ && complete_; }
  // Whether every change on disk made before this call has been reported: no notification waits
  // in the kernel's queue and none is being handled. One system call.
  bool UpToDate() const;
  // Whether the root's removal, or its move away, is reported (as RootGone) even while the root
  // is held open, which keeps the kernel from saying so on the root's own watch: the folder it
  // lies in is watched.
  bool ReportsRemoval() const { return parentWatch_ >= 0; }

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
  bool Watch(int directoryFd, const RelativePath& path);
  // Watches the open directory at path and every directory below it; with announce, every
  // object found below it is reported as added.
  void WatchTree(int rootFd, UniqueFd directory, const RelativePath& path, bool announce);
  void UnwatchTree(const RelativePath& path);
  void Handle(int rootFd, int wd, std::uint32_t mask, const std::string& name);
  void Report(DiskChange change, const RelativePath& path);
  // Says once, on standard error, that changes below path will not be seen.
  void CannotWatch(const RelativePath& path, int error);

  RootOpener openRoot_;
  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd that ends the thread
  bool deep_;
  bool countsSubfolderLinks_;  // a folder's link count tells whether it has subfolders
  std::string label_;
  std::atomic<bool> stop_{false};  // ends a walk early
  std::atomic<bool> walked_{false};
  std::atomic<std::size_t> foldersWatched_{0};  // by the first walk, counted until it ends
  std::mutex walkedMutex_;
  std::condition_variable walkedChanged_;
  std::atomic<bool> complete_{true};
  std::atomic<bool> handling_{false};  // notifications read and not yet all reported
  bool told_ = false;
  Listener listener_;
  // Only the watcher's thread touches these once the constructor has returned.
  std::unordered_map<int, RelativePath> watches_;
  int rootWatch_ = -1;
  std::atomic<int> parentWatch_{-1};
  std::string rootName_;  // the root's name in that folder
  // Objects reported while a new folder was walked: the notifications of their own arrival,
  // still queued, are not reported again.
  std::unordered_set<RelativePath> announced_;
  std::mutex expectedMutex_;
  std::vector<Expected> expected_;
  std::thread thread_;
};

}  // namespace drivers::folder
