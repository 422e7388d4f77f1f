#include "drivers/folder/FolderWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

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
// A walk keeps the folders nearest to where it is open; those further up are opened again
// from the root when the walk comes back to them. This bounds the descriptors a deep tree takes.
constexpr std::size_t kHeldFolders = 16;
// Opening a device waits until the first walk has watched this many folders or the whole tree:
// a small tree is then watched completely when the device opens, however busy the machine is,
// and a large one goes on being walked while the device is used.
constexpr std::size_t kFoldersAwaited = 64;
// A walk that stalls on a folder (a slow network file system) does not hold the opening longer.
constexpr auto kWalkStalled = std::chrono::seconds(5);

// File systems whose folders count a link from each subfolder: a link count of two is a folder
// without subfolders. Elsewhere (a count of one, or nothing known) a folder is read to know.
bool CountsSubfolderLinks(int fd) {
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return false;
  switch (static_cast<unsigned long>(volume.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // XFS
      return true;
    default:
      return false;
  }
}

// Failures that say nothing about the folder itself but that the system ran out of something.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC; }

}  // namespace

FolderWatcher::FolderWatcher(int rootFd, RootOpener openRoot, bool deep, std::string directory, Listener listener)
    : openRoot_(std::move(openRoot)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      deep_(deep),
      countsSubfolderLinks_(CountsSubfolderLinks(rootFd)),
      label_(std::move(directory)),
      listener_(std::move(listener)) {
  if (!inotify_ || !wake_) throw std::system_error(errno, std::generic_category(), "inotify");
  // The root is watched before the device is used; the folders below it follow on the thread.
  if (!Watch(rootFd, "")) throw std::system_error(errno, std::generic_category(), "inotify watch of the root");
  rootWatch_ = watches_.begin()->first;
  // Removing or moving the root queues a notification in the folder it lies in before the call
  // returns. Without that watch the device looks at the root itself at every check.
  const std::size_t slash = label_.rfind('/');
  if (slash != std::string::npos && slash + 1 < label_.size()) {
    rootName_ = label_.substr(slash + 1);
    const std::string parent = slash == 0 ? "/" : label_.substr(0, slash);
    parentWatch_ = ::inotify_add_watch(inotify_.get(), parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(walkedMutex_);
  walkedChanged_.wait_for(lock, kWalkStalled, [this] { return walked_ || foldersWatched_ >= kFoldersAwaited; });
}

FolderWatcher::~FolderWatcher() {
  stop_ = true;
  const std::uint64_t one = 1;
  // The thread polls this descriptor; a failed write would leave it running, so it cannot fail
  // short of a broken descriptor, which the constructor ruled out.
  if (::write(wake_.get(), &one, sizeof one) < 0) std::perror("folder device watcher: wake");
  thread_.join();
}

bool FolderWatcher::UpToDate() const {
  // The queue first: notifications the thread took from it were marked as being handled before.
  int pending = 0;
  if (::ioctl(inotify_.get(), FIONREAD, &pending) != 0 || pending > 0) return false;
  return !handling_;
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

void FolderWatcher::CannotWatch(const RelativePath& path, int error) {
  complete_ = false;
  if (std::exchange(told_, true)) return;  // one line, not one per folder of a large tree
  std::fprintf(stderr, "folder device %s: cannot watch for changes in %s: %s; changes there are not reported\n",
               label_.c_str(), path.empty() ? "the top folder" : path.c_str(), std::strerror(error));
}

bool FolderWatcher::Watch(int directoryFd, const RelativePath& path) {
  // Through the descriptor, so the watch lands on exactly the directory that was opened safely.
  const std::string procPath = "/proc/self/fd/" + std::to_string(directoryFd);
  const int wd = ::inotify_add_watch(inotify_.get(), procPath.c_str(), kDirectoryMask);
  if (wd < 0) {
    CannotWatch(path, errno);
    return false;
  }
  watches_[wd] = path;
  if (!walked_ && ++foldersWatched_ == kFoldersAwaited) {
    std::lock_guard lock(walkedMutex_);
    walkedChanged_.notify_all();
  }
  return true;
}

void FolderWatcher::WatchTree(int rootFd, UniqueFd directory, const RelativePath& path, bool announce) {
  struct Folder {
    RelativePath path;
    UniqueFd fd;  // closed once the walk is far enough below
    std::vector<std::string> subfolders;
    std::size_t next = 0;
  };
  std::vector<Folder> open;
  // Watches before reading, so that whatever arrives in between is either read or notified.
  auto enter = [&](UniqueFd fd, RelativePath at) {
    if (!Watch(fd.get(), at)) return;
    // Only subfolders are wanted from a folder that announces nothing; one without them needs
    // no read. A subfolder made after the watch is notified.
    struct stat info {};
    if (!announce && countsSubfolderLinks_ && ::fstat(fd.get(), &info) == 0 && info.st_nlink == 2) return;
    std::vector<DirectoryEntry> entries;
    if (const int error = ReadDirectory(fd.get(), entries); error != 0) {
      if (OutOfResources(-error)) CannotWatch(at, -error);
      return;
    }
    Folder folder{std::move(at), std::move(fd), {}};
    for (DirectoryEntry& entry : entries) {
      if (announce) {
        RelativePath child = JoinPath(folder.path, entry.name);
        Report(DiskChange::Added, child);
        announced_.insert(std::move(child));
      }
      if (entry.type == EntryType::Directory) folder.subfolders.push_back(std::move(entry.name));
    }
    open.push_back(std::move(folder));
    if (open.size() > kHeldFolders) open[open.size() - 1 - kHeldFolders].fd.Reset();
  };
  enter(std::move(directory), path);
  while (!open.empty() && !stop_) {
    Folder& top = open.back();
    if (top.next == top.subfolders.size()) {
      open.pop_back();
      continue;
    }
    const std::string& name = top.subfolders[top.next++];
    if (!top.fd) {
      const int reopened = OpenDirectoryBelow(rootFd, top.path);
      if (reopened < 0) {
        if (OutOfResources(-reopened)) CannotWatch(top.path, -reopened);
        open.pop_back();  // gone meanwhile: its removal is notified
        continue;
      }
      top.fd.Reset(reopened);
    }
    const int child = OpenDirectoryAt(top.fd.get(), name);
    if (child < 0) {
      // Gone again or no directory any more: nothing to watch. Out of descriptors: say so.
      if (OutOfResources(-child) || child == -EACCES) CannotWatch(JoinPath(top.path, name), -child);
      continue;
    }
    enter(UniqueFd(child), JoinPath(top.path, name));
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
  if (deep_) {
    // The root twice: once to walk from, once to open folders again when the walk comes back.
    UniqueFd root(openRoot_());
    const int again = root ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0) : root.get();
    if (again >= 0)
      WatchTree(root.get(), UniqueFd(again), "", false);
    else if (const int error = root ? errno : -again; OutOfResources(error))
      CannotWatch("", error);  // a root that is gone is notified as such
  }
  {
    std::lock_guard lock(walkedMutex_);
    walked_ = true;
  }
  walkedChanged_.notify_all();

  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("folder device watcher: poll");
      return;
    }
    if (fds[1].revents) return;
    handling_ = true;
    // The root is opened for this batch of notifications only, and only when one needs it.
    UniqueFd root;
    bool rootTried = false;
    auto rootFd = [&] {
      if (!rootTried) root.Reset(openRoot_()), rootTried = true;
      return root ? root.get() : -1;
    };
    for (;;) {
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      if (length <= 0) break;  // drained (EAGAIN)
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? std::string(event->name) : std::string();
        // Creations need the root to look at what arrived; other notifications do not.
        const bool needsRoot = (event->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty();
        Handle(needsRoot ? rootFd() : -1, event->wd, event->mask, name);
      }
    }
    // Every notification caused before the walks of new folders has been read by now.
    announced_.clear();
    handling_ = false;
  }
}

void FolderWatcher::Handle(int rootFd, int wd, std::uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    // Changes were dropped by the kernel: nothing is known about them but that they happened,
    // and folders made meanwhile are not watched.
    complete_ = false;
    listener_(DiskChange::Unknown, "");
    return;
  }
  if (wd == parentWatch_) {
    if (mask & IN_IGNORED)
      parentWatch_ = -1;
    else if ((mask & (IN_DELETE | IN_MOVED_FROM)) && name == rootName_)
      Report(DiskChange::RootGone, "");
    return;
  }
  if (mask & IN_IGNORED) {
    if (wd == rootWatch_) Report(DiskChange::RootGone, "");
    watches_.erase(wd);
    return;
  }
  if (wd == rootWatch_ && (mask & IN_UNMOUNT)) {
    Report(DiskChange::RootGone, "");
    return;
  }
  const auto watch = watches_.find(wd);
  if (watch == watches_.end()) return;
  if (name.empty()) {
    // Events of the directory itself: only the root's end matters.
    if (wd == rootWatch_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) Report(DiskChange::RootGone, "");
    return;
  }
  if (IsTemporaryName(name)) return;
  const RelativePath path = JoinPath(watch->second, name);
  const bool directory = (mask & IN_ISDIR) != 0;

  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    if (announced_.erase(path)) return;  // reported by the walk of the folder that brought it
    if (rootFd < 0) return;              // the root is gone: its end is notified
    // Links, FIFOs and the like are no objects.
    const int parentFd = OpenDirectoryBelow(rootFd, watch->second);
    if (parentFd < 0) return;
    UniqueFd parent(parentFd);
    struct stat info {};
    if (StatEntry(parent.get(), name, info) != 0 || TypeOf(info.st_mode) == EntryType::Other) return;
    Report(DiskChange::Added, path);
    if (!directory) return;
    // A folder can arrive with content (made with its parents, or moved in): all of it is new.
    const int child = OpenDirectoryAt(parent.get(), name);
    if (child < 0) return;
    if (deep_)
      WatchTree(rootFd, UniqueFd(child), path, true);
    else
      Watch(child, path), ::close(child);
  } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    announced_.erase(path);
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
