// Handle table, event objects and files opened by handle.
#include "platform/Handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

// Both objects and next are guarded by mutex; RegisterHandle, FindHandle and CloseHandle take it
// before touching either.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> objects;
  // Grows by 4 for each handle (0x100, 0x104, 0x108) and does not go back on close, so a stale
  // handle does not come to mean a newer object.
  std::uintptr_t next = 0x100;  // small values, never null or INVALID_HANDLE_VALUE
};

// Built on the first call, so a handle may be made even while other files' static objects are
// still being set up.
HandleTable& Table() {
  static HandleTable table;
  return table;
}

// signaled_ changes only under mutex_, and changed_ tells waiters to look at it again. The state
// is a flag, not a count: two Set calls before a wait release one waiter of an auto-reset event,
// not two.
class EventObject final : public HandleObject {
 public:
  EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

  void Set() {
    {
      // Setting the flag under the lock means a waiter between its check and its sleep cannot miss
      // it. The lock ends before the notify, so the woken thread need not wait for it.
      std::lock_guard lock(mutex_);
      signaled_ = true;
    }
    // An auto-reset event releases one waiter; a manual-reset event all of them.
    if (manualReset_)
      changed_.notify_all();
    else
      changed_.notify_one();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
  }
  // Returns false on timeout. With 0 milliseconds it only polls the current state.
  bool Wait(DWORD milliseconds) {
    std::unique_lock lock(mutex_);
    // Checked before sleeping and after each wake-up, so an event that is already set returns at
    // once and a spurious wake-up goes back to waiting.
    auto signaled = [&] { return signaled_; };
    if (milliseconds == INFINITE)
      changed_.wait(lock, signaled);
    else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), signaled))
      return false;
    // Still under the lock, so of several woken threads only one sees the flag before it is
    // cleared.
    if (!manualReset_) signaled_ = false;
    return true;
  }

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signaled_;
};

// Owns the descriptor. It is closed when the last shared_ptr goes, so a SetFileTime still running
// on another thread keeps it open past CloseHandle.
class FileObject final : public HandleObject {
 public:
  explicit FileObject(int fd) : fd_(fd) {}
  ~FileObject() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A FILETIME for utimensat; zero (and all ones) mean "leave unchanged", as on Windows.
timespec ToTimespec(const FILETIME* ft) {
  if (ft) return FileTimeToTimespec(*ft);
  // UTIME_OMIT makes futimens leave that one time as it is, so a caller can change either time
  // alone.
  timespec omit{};
  omit.tv_nsec = UTIME_OMIT;
  return omit;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto handle = reinterpret_cast<HANDLE>(table.next);
  table.next += 4;
  table.objects.emplace(handle, std::move(object));
  return handle;
}

// The shared_ptr is copied under the lock, so the object outlives a CloseHandle that follows. A
// miss does not set the last error here; FindHandleOf does that.
std::shared_ptr<HandleObject> FindHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(handle);
  if (it == table.objects.end()) return nullptr;
  return it->second;
}

// ENOENT does not say which part of the path is missing, but Windows has a code for each. For
// "/a/b.txt" without a folder /a the result is ERROR_PATH_NOT_FOUND, with it ERROR_FILE_NOT_FOUND.
// A bare "b.txt" has no parent to check.
DWORD Win32FromErrnoForPath(int err, const std::string& utf8Path) {
  if (err == ENOENT) {
    const std::filesystem::path parent = std::filesystem::path(utf8Path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return Win32FromErrno(err);
}

}  // namespace platform

HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  (void)lpEventAttributes;
  if (lpName) {  // named events are shared between processes: not offered
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return platform::RegisterHandle(
      std::make_shared<platform::EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

// A file's handle fails too: the cast in FindHandleOf gives null and sets ERROR_INVALID_HANDLE.
BOOL SetEvent(HANDLE hEvent) {
  auto event = platform::FindHandleOf<platform::EventObject>(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = platform::FindHandleOf<platform::EventObject>(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // The event stays alive while waited on, even if another thread closes its handle.
  auto event = platform::FindHandleOf<platform::EventObject>(hHandle);
  if (!event) return WAIT_FAILED;
  return event->Wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<platform::HandleObject> closed;
  {
    platform::HandleTable& table = platform::Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(hObject);
    if (it == table.objects.end()) return platform::Fail(ERROR_INVALID_HANDLE);
    // Moved out first, so erase destroys only an empty pointer while the lock is held.
    closed = std::move(it->second);
    table.objects.erase(it);
  }
  return TRUE;  // the object goes when its last user lets go, outside the table's lock
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwShareMode;  // Linux has no share modes
  (void)lpSecurityAttributes;
  if (!lpFileName || dwCreationDisposition != OPEN_EXISTING || hTemplateFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = platform::ToUtf8(lpFileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Other access masks open read-only. That is enough for SetFileTime, as futimens with given
  // times goes by the file's owner, not the open mode.
  const bool write = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // O_NONBLOCK: opening a FIFO must not hang; anything but a file or folder is refused below.
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A folder cannot be opened for writing, so a caller that asked for folders gets a read-only
  // descriptor instead.
  if (fd < 0 && errno == EISDIR && (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) {
    SetLastError(platform::Win32FromErrnoForPath(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  // Zeroed because isFile reads st_mode without checking whether fstat succeeded.
  struct stat info {};
  const bool isFolder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  const bool isFile = S_ISREG(info.st_mode);
  if (!(isFile || (isFolder && (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)))) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // From here the FileObject closes fd; the refusal above had to do it by hand.
  return platform::RegisterHandle(std::make_shared<platform::FileObject>(fd));
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
  (void)lpCreationTime;  // Linux keeps no settable creation time
  auto file = platform::FindHandleOf<platform::FileObject>(hFile);
  if (!file) return FALSE;
  // futimens takes the access time first and the modification time second.
  const timespec times[2] = {platform::ToTimespec(lpLastAccessTime), platform::ToTimespec(lpLastWriteTime)};
  if (::futimens(file->fd(), times) != 0) return platform::Fail(platform::Win32FromErrno(errno));
  return TRUE;
}
