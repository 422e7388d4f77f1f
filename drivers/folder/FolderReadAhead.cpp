#include "drivers/folder/FolderReadAhead.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace drivers::folder {
namespace {

// Enough for the thread to stay ahead of a walk, little enough to hold few descriptors and
// little memory. A folder is read when fewer are waiting, however large it is.
constexpr std::size_t kWindowListings = 8;
constexpr std::size_t kWindowEntries = 64 * 1024;
// A full window lets the thread go on once the walk has taken half of it: woken once for a few
// folders, not for every one.
constexpr std::size_t kResumeListings = kWindowListings / 2;
constexpr std::size_t kResumeEntries = kWindowEntries / 2;
// The folders the thread reads on from keep their descriptors this far above the deepest one;
// the first one keeps its own, and those in between are opened again from the nearest open one.
constexpr std::size_t kHeldFrames = 16;
// A walk that asks for the folder being read waits this long awake for it before it sleeps:
// going to sleep and being woken costs more than what is left of most reads.
constexpr auto kAwake = std::chrono::microseconds(200);

}  // namespace

bool FolderReadAhead::Start(const std::vector<const FolderListing*>& walk, int rootFd) {
  // The device's directory first, to open again from what is no longer open, then the folders
  // of the walk that have subfolders still to come.
  std::vector<Frame> frames(1);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const FolderListing& listing = *walk[i];
    Frame frame{listing.folder, {}, {}, 0};
    for (std::size_t at = i + 1 < walk.size() ? listing.next : 0; at < listing.entries.size(); ++at)
      if (listing.entries[at].type == EntryType::Directory) frame.subfolders.push_back(listing.entries[at].name);
    if (frame.subfolders.empty()) continue;
    if (listing.fd) frame.fd.Reset(::fcntl(listing.fd.get(), F_DUPFD_CLOEXEC, 0));
    frames.push_back(std::move(frame));
  }
  if (frames.size() > 1) frames.front().fd.Reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!frames.front().fd) {
    Drop();
    return false;
  }
  std::vector<Frame> oldStart;
  std::deque<std::unique_ptr<Ready>> oldReady;  // let go of outside the lock
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    oldStart = std::exchange(start_, std::move(frames));
    oldReady.swap(ready_);
    readyEntries_ = 0;
    working_ = true;
    full_ = false;
  }
  active_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
  return true;
}

std::unique_ptr<FolderReadAhead::Ready> FolderReadAhead::Take(std::u16string_view folderId) {
  if (!active_) return nullptr;
  std::deque<std::unique_ptr<Ready>> passed;  // let go of outside the lock
  std::unique_ptr<Ready> taken;
  bool room = false;
  bool awake = true;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto found = std::find_if(ready_.begin(), ready_.end(),
                                      [&](const std::unique_ptr<Ready>& r) { return r->listing.folderId == folderId; });
      if (found != ready_.end()) {
        for (auto before = ready_.begin(); before != found; ++before) passed.push_back(std::move(*before));
        taken = std::move(*found);
        ready_.erase(ready_.begin(), found + 1);
        for (const auto& r : passed) readyEntries_ -= r->entries.size();
        readyEntries_ -= taken->entries.size();
        room = full_ && ready_.size() <= kResumeListings && readyEntries_ <= kResumeEntries;
        break;
      }
      // With nothing read yet, the next folder the thread reads is the one a walk that goes
      // depth first asks for.
      const bool coming = reading_ ? *reading_ == folderId : ready_.empty() && working_;
      if (!coming) break;
      if (std::exchange(awake, false)) {
        const unsigned handed = handed_.load(std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kAwake;
        // Yielding, so that on a machine with few cores the thread being waited for gets one.
        while (handed_.load(std::memory_order_acquire) == handed && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
        if (handed_.load(std::memory_order_relaxed) != handed) continue;
      }
      added_.wait(lock);
    }
  }
  if (room) wake_.notify_one();
  return taken;
}

void FolderReadAhead::Drop() {
  active_ = false;
  std::vector<Frame> oldStart;
  std::deque<std::unique_ptr<Ready>> oldReady;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    oldStart = std::exchange(start_, {});
    oldReady.swap(ready_);
    readyEntries_ = 0;
    working_ = false;
    full_ = false;
  }
  wake_.notify_one();
}

void FolderReadAhead::Stop() {
  Drop();
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  stop_ = false;
}

void FolderReadAhead::Run() {
  std::vector<Frame> frames;  // the thread's alone
  unsigned generation = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (generation != generation_) {
      generation = generation_;
      std::vector<Frame> old = std::exchange(frames, std::exchange(start_, {}));
      lock.unlock();
      old.clear();
      lock.lock();
      continue;
    }
    const bool room = full_ ? ready_.size() <= kResumeListings && readyEntries_ <= kResumeEntries
                            : ready_.size() < kWindowListings && readyEntries_ < kWindowEntries;
    if (frames.empty() || !room) {
      full_ = !room;
      working_ = false;
      added_.notify_all();
      wake_.wait(lock);
      continue;
    }
    full_ = false;
    working_ = true;
    lock.unlock();
    // Depth first: the next subfolder of the deepest folder that has one left.
    while (!frames.empty() && frames.back().next == frames.back().subfolders.size()) frames.pop_back();
    if (frames.empty()) {
      lock.lock();
      continue;
    }
    const std::size_t at = frames.size() - 1;
    const std::string& name = frames[at].subfolders[frames[at].next++];
    auto ready = std::make_unique<Ready>(JoinPath(frames[at].path, name));
    lock.lock();
    if (generation != generation_ || stop_) continue;
    reading_ = &ready->listing.folderId;
    lock.unlock();

    Frame below{ready->listing.folder, {}, {}, 0};
    below.fd = ReadFolder(frames, at, name, *ready, below.subfolders);

    lock.lock();
    reading_ = nullptr;
    handed_.fetch_add(1, std::memory_order_release);
    added_.notify_all();
    if (generation != generation_) {
      // Dropped meanwhile: let go of it outside the lock.
      lock.unlock();
      ready.reset();
      below.fd.Reset();
      lock.lock();
      continue;
    }
    readyEntries_ += ready->entries.size();
    ready_.push_back(std::move(ready));
    if (below.fd) {
      frames.push_back(std::move(below));
      if (frames.size() - 1 > kHeldFrames) frames[frames.size() - 1 - kHeldFrames].fd.Reset();
    }
  }
  lock.unlock();
}

UniqueFd FolderReadAhead::ReadFolder(std::vector<Frame>& frames, std::size_t at, const std::string& name, Ready& ready,
                                     std::vector<std::string>& subfolders) {
  Frame& parent = frames[at];
  if (!parent.fd) {
    // Opened again from the nearest folder above that is open; the first, the device's
    // directory, always is.
    std::size_t open = at;
    while (open > 0 && !frames[open].fd) --open;
    const std::string_view below =
        std::string_view(parent.path).substr(frames[open].path.empty() ? 0 : frames[open].path.size() + 1);
    const int reopened = frames[open].fd ? OpenDirectoryBelow(frames[open].fd.get(), below) : -1;
    if (reopened >= 0) parent.fd.Reset(reopened);
  }
  const int fd = parent.fd ? OpenDirectoryAt(parent.fd.get(), name) : -1;
  std::vector<DirectoryEntry> entries;
  if (fd < 0 || (ready.listing.fd.Reset(fd), ReadDirectory(fd, entries) != 0)) {
    ready.listing.fd.Reset();
    ready.failed = true;
    return {};
  }
  for (const DirectoryEntry& entry : entries)
    if (entry.type == EntryType::Directory) subfolders.push_back(entry.name);
  ready.entries = std::move(entries);
  if (subfolders.empty()) return {};
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace drivers::folder
