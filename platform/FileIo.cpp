#include "platform/FileIo.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/UniqueFd.h"

namespace platform {

// The most one write call hands the kernel. The page cache sizes the pages it takes for a write
// by the write: a 1 MiB write asks for a free block of 1 MiB, and on a virtual machine large
// free blocks are mostly memory the system gave back to the host, which is slow to touch again
// (a 1 GiB copy in 1 MiB writes took 0.3 to 1.6 s, in 64 KiB writes 0.33 to 0.41 s). Blocks of
// 64 KiB are at hand, and the calls this adds cost little beside the copying itself.
constexpr std::size_t kLargestWrite = std::size_t{64} << 10;

int WriteAll(int fd, const void* data, std::size_t size, std::size_t& done) {
  done = 0;
  const auto* bytes = static_cast<const char*>(data);
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, std::min(size - done, kLargestWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A step small against the page cache and large against a single write of a copy loop.
constexpr std::size_t kWriteBehindStep = std::size_t{8} << 20;

void WriteBehind::Wrote(int fd, std::size_t size) {
  if (unsupported_) return;
  pending_ += size;
  if (pending_ < kWriteBehindStep) return;
  pending_ = 0;
  // The whole file: pages that are clean or already on their way are passed over, so what goes
  // is what was written since the last step, wherever in the file it was written. Without a
  // wait, the file's record of write errors is left for the fsync to report.
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) unsupported_ = true;
}

int ReadFull(int fd, void* data, std::size_t size, std::size_t& done) {
  done = 0;
  auto* bytes = static_cast<char*>(data);
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// Without openat2 (kernels before 5.6): one component at a time, following no link at all.
int OpenBeneathByComponents(int folderFd, const std::string& relative, int flags) {
  if (relative.empty() || relative.front() == '/') return -EXDEV;
  UniqueFd current(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return -errno;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return -EXDEV;
    if (slash == std::string::npos) {
      const int fd = ::openat(current.get(), part.c_str(), flags | O_NOFOLLOW);
      return fd >= 0 ? fd : -errno;
    }
    if (!part.empty() && part != ".") {
      current.Reset(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current) return -errno;
    }
    start = slash + 1;
  }
}

}  // namespace

int OpenRegularFileBeneath(const std::string& folder, const std::string& relative) {
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return -errno;
  // O_NONBLOCK: a FIFO in the file's place must not wait for a writer before it is refused.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, folderFd.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    fd = OpenBeneathByComponents(folderFd.get(), relative, flags);
    if (fd < 0) return static_cast<int>(fd);
  } else if (fd < 0) {
    return -errno;
  }
  UniqueFd file(static_cast<int>(fd));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return -errno;
  if (!S_ISREG(info.st_mode)) return -EINVAL;
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file.Release();
}

}  // namespace platform
