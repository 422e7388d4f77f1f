// Reads ahead of a walk that goes depth first, on a thread of its own: once a folder has been
// listed, the folders the walk comes to next (its subfolders in listed order, each before its
// own subfolders) are opened and read, their entries sorted, so that the walk finds each of
// them ready instead of waiting for the disk. The walk makes their identifiers itself (Hold):
// that keeps the two threads about as busy as each other.
//
// Only a small window of listings is read ahead; each holds its folder open, and the thread
// holds the folders it reads on from (the deepest few: those further up are opened again from
// the nearest open one). Whoever takes a listing decides whether it may still be believed:
// everything handed out was read after the Start it came from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/folder/FolderListing.h"

namespace drivers::folder {

class FolderReadAhead {
 public:
  // A folder read ahead.
  struct Ready {
    explicit Ready(const RelativePath& path) : listing(path) {}
    FolderListing listing;                // with the folder open, unless failed; nothing held yet
    std::vector<DirectoryEntry> entries;  // sorted, for the listing to hold
    bool failed = false;                  // it could not be opened or read: the walk reads it itself
  };

  FolderReadAhead() = default;
  // Ends the thread: a read going on is waited for, nothing more.
  ~FolderReadAhead() { Stop(); }
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // Drops what was read ahead and reads on where a walk that goes depth first goes after the
  // last listing of walk: its subfolders, then those of each listing before it that follow the
  // entry the walk is at (its `next`), the nearest first. Each listing of walk is the folder
  // right above the next one. Folders are opened from the listings' descriptors, or again from
  // rootFd, the device's directory. False when there is nothing to read.
  bool Start(const std::vector<const FolderListing*>& walk, int rootFd);
  // The folder with this identifier when it is among those read ahead: those before it are
  // dropped, as a walk passed them. While the thread is reading that folder, waits for it.
  // Null otherwise: the walk went elsewhere.
  std::unique_ptr<Ready> Take(std::u16string_view folderId);
  // Drops everything read ahead; the thread lets go of the folders it holds.
  void Drop();
  // Drop, and ends the thread; the next Start begins another.
  void Stop();
  // Something was started and not dropped since.
  bool Active() const { return active_; }

 private:
  // A folder whose subfolders are being read.
  struct Frame {
    RelativePath path;
    UniqueFd fd;  // closed once the reading is far enough below
    std::vector<std::string> subfolders;
    std::size_t next = 0;
  };

  void Run();
  // Reads the subfolder name of frames[at] into ready, and gathers its subfolders: its
  // descriptor, to read on below it, when it has any.
  static UniqueFd ReadFolder(std::vector<Frame>& frames, std::size_t at, const std::string& name, Ready& ready,
                             std::vector<std::string>& subfolders);

  std::mutex mutex_;
  std::condition_variable wake_;   // for the thread: something to do
  std::condition_variable added_;  // for Take: a folder was read
  unsigned generation_ = 0;        // counts Starts and Drops
  std::vector<Frame> start_;       // where the thread reads on from, not yet taken up by it
  std::deque<std::unique_ptr<Ready>> ready_;
  std::size_t readyEntries_ = 0;
  const std::u16string* reading_ = nullptr;  // the identifier of the folder being read
  std::atomic<unsigned> handed_{0};          // counts the folders read (a walk waits for the next)
  bool working_ = false;                     // the thread has more to read and room for it
  bool full_ = false;                        // the thread waits for the walk to take half the window
  bool stop_ = false;
  bool active_ = false;  // only the caller's side uses it
  std::thread thread_;
};

}  // namespace drivers::folder
