#include "platform/StagedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/Numbers.h"

namespace platform {
namespace {

// Temporary names to remove should the process be ended by SIGINT or SIGTERM. The handler may
// run at any moment on any thread, so an entry is filled in completely before it is marked
// ready, and the handler touches nothing but ready entries and async-signal-safe calls.
struct PendingName {
  std::atomic<bool> ready{false};
  int dirFd = -1;
  char name[256] = {};
};
std::array<PendingName, 64> pendingNames;
std::atomic<bool> claimed[64];
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previousInterrupt {
}, previousTerminate{};

void RemovePendingNames(int signal) {
  for (PendingName& pending : pendingNames)
    if (pending.ready.load()) ::unlinkat(pending.dirFd, pending.name, 0);
  // Then the signal ends the process as it would have without us.
  ::sigaction(signal, signal == SIGINT ? &previousInterrupt : &previousTerminate, nullptr);
  ::raise(signal);
}

// Takes over SIGINT and SIGTERM where they still end the process by default; a program that
// handles or ignores them itself keeps its own way.
void InstallSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = RemovePendingNames;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      previousInterrupt = current;
      ::sigaction(SIGINT, &action, nullptr);
    }
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      previousTerminate = current;
      ::sigaction(SIGTERM, &action, nullptr);
    }
  });
}

// An entry for name in dirFd, or -1 when all are taken (the name is then only removed by
// Discard or as a stale name).
int RememberPendingName(int dirFd, const std::string& name) {
  if (name.size() >= sizeof PendingName::name) return -1;
  InstallSignalCleanup();
  for (std::size_t i = 0; i < pendingNames.size(); ++i) {
    bool expected = false;
    if (!claimed[i].compare_exchange_strong(expected, true)) continue;
    PendingName& pending = pendingNames[i];
    pending.dirFd = dirFd;
    std::memcpy(pending.name, name.c_str(), name.size() + 1);
    pending.ready.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetPendingName(int slot) {
  if (slot < 0) return;
  pendingNames[static_cast<std::size_t>(slot)].ready.store(false);
  claimed[slot].store(false);
}

// Whether name can be an entry of the folder at all: not empty, no "/", within the file
// system's length limit, and not the name of a folder there.
int CheckName(int dirFd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return EINVAL;
  const long limit = ::fpathconf(dirFd, _PC_NAME_MAX);
  if (limit > 0 && name.size() > static_cast<std::size_t>(limit)) return ENAMETOOLONG;
  struct stat existing {};
  if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) return EISDIR;
  return 0;
}

std::string NewTemporaryName(const TemporaryNaming& naming) {
  thread_local std::mt19937_64 random((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}());
  char middle[48];
  std::snprintf(middle, sizeof middle, "%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random()));
  return std::string(naming.prefix) + middle + std::string(naming.suffix);
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this == &other) return *this;
  Discard();
  dir_ = std::move(other.dir_);
  name_ = std::move(other.name_);
  fd_ = std::move(other.fd_);
  temporary_ = std::move(other.temporary_);
  naming_ = other.naming_;
  slot_ = std::exchange(other.slot_, -1);
  other.temporary_.clear();
  return *this;
}

int StagedFile::Create(int dirFd, std::string name, mode_t mode, const TemporaryNaming& naming, Staging staging) {
  Discard();
  naming_ = naming;
  // A descriptor of our own for the folder: the file lands where it was created even should the
  // caller's descriptor or the current directory change meanwhile.
  dir_.Reset(dirFd == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir_) return errno;
  if (const int error = CheckName(dir_.get(), name)) {
    dir_.Reset();
    return error;
  }
  name_ = std::move(name);
  if (staging == Staging::UnnamedWherePossible) {
    fd_.Reset(::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) return 0;
    // EOPNOTSUPP, EISDIR or EINVAL: the file system or the kernel has no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      const int error = errno;
      dir_.Reset();
      return error;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = NewTemporaryName(naming);
    fd_.Reset(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      temporary_ = std::move(name);
      slot_ = RememberPendingName(dir_.get(), temporary_);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  dir_.Reset();
  return error;
}

int StagedFile::LinkUnder(const std::string& name) const {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
  if (::linkat(AT_FDCWD, self, dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc the descriptor itself can be linked (this needs a privilege).
  return ::linkat(fd_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int StagedFile::Commit(bool replace) {
  if (!fd_ || !dir_) return EBADF;
  const std::string& name = name_;
  if (temporary_.empty()) {
    if (!replace) {
      if (const int error = LinkUnder(name)) return error;
    } else {
      // A link cannot replace: link under a fresh temporary name, then rename that over the
      // target, which replaces in one step.
      std::string staged;
      int error = EEXIST;
      for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        staged = NewTemporaryName(naming_);
        error = LinkUnder(staged);
      }
      if (error) return error;
      if (::renameat(dir_.get(), staged.c_str(), dir_.get(), name.c_str()) != 0) {
        error = errno;
        ::unlinkat(dir_.get(), staged.c_str(), 0);
        return error;
      }
    }
  } else {
    const int error = replace ? (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name.c_str()) == 0 ? 0 : errno)
                              : RenameNoReplace(dir_.get(), temporary_, dir_.get(), name);
    if (error) return error;
    ForgetPendingName(std::exchange(slot_, -1));
    temporary_.clear();
  }
  fd_.Reset();
  dir_.Reset();
  return 0;
}

void StagedFile::Discard() {
  fd_.Reset();
  if (!temporary_.empty()) {
    if (::unlinkat(dir_.get(), temporary_.c_str(), 0) != 0 && errno != ENOENT)
      std::fprintf(stderr, "cannot remove the unfinished file %s: %s\n", temporary_.c_str(), std::strerror(errno));
    ForgetPendingName(std::exchange(slot_, -1));
    temporary_.clear();
  }
  dir_.Reset();
}

bool IsTemporaryName(std::string_view name, const TemporaryNaming& naming) {
  return name.size() > naming.prefix.size() + naming.suffix.size() && name.starts_with(naming.prefix) &&
         name.ends_with(naming.suffix);
}

bool IsStaleTemporaryName(std::string_view name, const TemporaryNaming& naming) {
  if (!IsTemporaryName(name, naming)) return false;
  const std::string_view middle =
      name.substr(naming.prefix.size(), name.size() - naming.prefix.size() - naming.suffix.size());
  const std::size_t dash = middle.find('-');
  int pid = 0;
  if (dash == std::string_view::npos || !ParseNumber(middle.substr(0, dash), pid) || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat existing {};
  if (::fstatat(toDir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
