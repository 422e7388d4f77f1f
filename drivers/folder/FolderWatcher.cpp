#include "drivers/folder/FolderWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace drivers::folder {
namespace {

constexpr std::uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// How long a change the device announced waits for the notification it causes.
constexpr auto kExpectationLifetime = std::chrono::seconds(10);

}  // namespace

FolderWatcher::FolderWatcher(int rootFd, bool deep, Listener listener)
    : rootFd_(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      deep_(deep),
      listener_(std::move(listener)) {
  if (!rootFd_ || !inotify_ || !wake_) throw std::system_error(errno, std::generic_category(), "inotify");
  WatchTree("");
  const auto root = std::find_if(watches_.begin(), watches_.end(), [](const auto& w) { return w.second.empty(); });
  if (root == watches_.end()) throw std::system_error(ENOENT, std::generic_category(), "inotify watch of the root");
  rootWatch_ = root->first;
  thread_ = std::thread([this] { Run(); });
}

FolderWatcher::~FolderWatcher() {
  const std::uint64_t one = 1;
  // The thread polls this descriptor; a failed write would leave it running, so it cannot fail
  // short of a broken descriptor, which the constructor ruled out.
  if (::write(wake_.get(), &one, sizeof one) < 0) std::perror("folder device watcher: wake");
  thread_.join();
}

void FolderWatcher::Expect(DiskChange change, const RelativePath& path) {
  std::lock_guard lock(expectedMutex_);
  expected_.push_back({change, path, std::chrono::steady_clock::now() + kExpectationLifetime});
}

void FolderWatcher::Forget(DiskChange change, const RelativePath& path) {
  std::lock_guard lock(expectedMutex_);
  const auto found = std::find_if(expected_.begin(), expected_.end(),
                                  [&](const Expected& e) { return e.change == change && e.path == path; });
  if (found != expected_.end()) expected_.erase(found);
}

void FolderWatcher::WatchTree(const RelativePath& path) {
  const int fd = OpenDirectoryBelow(rootFd_.get(), path);
  if (fd >= 0) WatchOpenTree(UniqueFd(fd), path);  // else gone again or no directory: nothing to watch
}

void FolderWatcher::WatchOpenTree(UniqueFd directory, const RelativePath& path) {
  // Through the descriptor, so the watch lands on exactly the directory that was opened safely.
  const std::string procPath = "/proc/self/fd/" + std::to_string(directory.get());
  const int wd = ::inotify_add_watch(inotify_.get(), procPath.c_str(), kDirectoryMask);
  if (wd < 0) {
    complete_ = false;
    static std::atomic<bool> told{false};  // one line, not one per directory of a large tree
    if (!told.exchange(true))
      std::fprintf(stderr, "folder device: cannot watch for changes: %s\n", std::strerror(errno));
    return;
  }
  watches_[wd] = path;
  if (!deep_) return;
  std::vector<DirectoryEntry> entries;
  if (ReadDirectory(directory.get(), entries) != 0) return;
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != EntryType::Directory) continue;
    // One step from the open parent rather than the whole path from the root.
    const int child = OpenDirectoryAt(directory.get(), entry.name);
    if (child >= 0) WatchOpenTree(UniqueFd(child), JoinPath(path, entry.name));
  }
}

void FolderWatcher::UnwatchTree(const RelativePath& path) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->first != rootWatch_ && IsSameOrBelow(it->second, path)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatcher::Run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("folder device watcher: poll");
      return;
    }
    if (fds[1].revents) return;
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length <= 0) continue;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      Handle(event->wd, event->mask, event->len ? std::string(event->name) : std::string());
    }
  }
}

void FolderWatcher::Handle(int wd, std::uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    // Changes were dropped by the kernel: nothing is known about them but that they happened.
    listener_(DiskChange::Unknown, "");
    return;
  }
  if (mask & IN_IGNORED) {
    if (wd == rootWatch_) Report(DiskChange::RootGone, "");
    watches_.erase(wd);
    return;
  }
  const auto watch = watches_.find(wd);
  if (watch == watches_.end()) return;
  if (name.empty()) {
    // Events of the directory itself: only the root's end matters.
    if (wd == rootWatch_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) Report(DiskChange::RootGone, "");
    return;
  }
  if (IsTemporaryName(name)) return;
  const RelativePath path = JoinPath(watch->second, name);
  const bool directory = (mask & IN_ISDIR) != 0;

  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    // Links, FIFOs and the like are no objects.
    const int parentFd = OpenDirectoryBelow(rootFd_.get(), watch->second);
    if (parentFd < 0) return;
    UniqueFd parent(parentFd);
    struct stat info {};
    if (StatEntry(parent.get(), name, info) != 0 || TypeOf(info.st_mode) == EntryType::Other) return;
    if (directory) WatchTree(path);
    Report(DiskChange::Added, path);
  } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (directory) UnwatchTree(path);
    Report(DiskChange::Removed, path);
  } else if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
    Report(DiskChange::Updated, path);
  }
}

void FolderWatcher::Report(DiskChange change, const RelativePath& path) {
  {
    std::lock_guard lock(expectedMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(expected_, [&](const Expected& e) { return e.until < now; });
    const auto found = std::find_if(expected_.begin(), expected_.end(),
                                    [&](const Expected& e) { return e.change == change && e.path == path; });
    if (found != expected_.end()) {
      expected_.erase(found);
      return;
    }
  }
  listener_(change, path);
}

}  // namespace drivers::folder
