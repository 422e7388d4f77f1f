// IStream over a POSIX file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/ComRuntime.h"
#include "platform/FileIo.h"
#include "platform/PageBuffer.h"
#include "platform/SystemServices.h"

namespace platform {
namespace {

// Caps the buffer of CopyTo at 1 MiB, however much is to be copied.
constexpr ULONG kCopyToChunk = 1 << 20;

// A stream that owns one descriptor. Read, Write and Seek share the file position the kernel keeps
// for it, so each holds mutex_ for its whole transfer or move, and calls from several threads do
// not interleave.
class FileStream final : public ComObject<IStream> {
 public:
  FileStream(int fd, DWORD mode, std::u16string name) : fd_(fd), mode_(mode), name_(std::move(name)) {}
  ~FileStream() override { ::close(fd_); }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb > 0) return STG_E_INVALIDPOINTER;
    // The low two bits of the mode hold the access: 0 read, 1 write, 2 both.
    if ((mode_ & 3) == STGM_WRITE) return STG_E_ACCESSDENIED;
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    const int error = ReadFull(fd_, pv, cb, done);
    // Set on failure too, so the caller learns how far the position moved. At the end of the file
    // the result is S_OK with a count below cb.
    if (pcbRead) *pcbRead = static_cast<ULONG>(done);
    return error ? HResultFromErrno(error) : S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb > 0) return STG_E_INVALIDPOINTER;
    if ((mode_ & 3) == STGM_READ) return STG_E_ACCESSDENIED;
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    const int error = WriteAll(fd_, pv, cb, done);
    // Gets the bytes really written, also after a failure. An error in sending them ahead is not
    // reported here but left to the fsync in Commit.
    writeBehind_.Wrote(fd_, done);
    if (pcbWritten) *pcbWritten = static_cast<ULONG>(done);
    return error ? HResultFromErrno(error) : S_OK;
  }

  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    int whence = 0;
    switch (dwOrigin) {
      case STREAM_SEEK_SET:
        whence = SEEK_SET;
        break;
      case STREAM_SEEK_CUR:
        whence = SEEK_CUR;
        break;
      case STREAM_SEEK_END:
        whence = SEEK_END;
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    std::lock_guard lock(mutex_);
    // Offsets may be negative: -4 from the end of a 10-byte file gives position 6. A position past
    // the end is accepted and does not change the size by itself.
    const off_t position = ::lseek(fd_, static_cast<off_t>(dlibMove.QuadPart), whence);
    if (position < 0) return errno == EINVAL ? STG_E_INVALIDFUNCTION : HResultFromErrno(errno);
    if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(position);
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
    if ((mode_ & 3) == STGM_READ) return STG_E_ACCESSDENIED;
    std::lock_guard lock(mutex_);
    // Leaves the file position where it was, even when the file becomes shorter than that. Bytes
    // added by growing read as zeros.
    if (::ftruncate(fd_, static_cast<off_t>(libNewSize.QuadPart)) != 0) return HResultFromErrno(errno);
    return S_OK;
  }

  // Copies from the current position of this stream to that of pstm. It takes no lock itself: Read
  // locks mutex_ for each chunk, and as the mutex is not recursive, holding it here would
  // deadlock.
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pstm) return STG_E_INVALIDPOINTER;
    // A small copy takes a small buffer: 100 bytes for cb = 100.
    const PageBuffer buffer =
        PageBuffer::TryAllocate(static_cast<std::size_t>(std::min<ULONGLONG>(cb.QuadPart, kCopyToChunk)));
    if (!buffer) return E_OUTOFMEMORY;
    ULONGLONG left = cb.QuadPart;
    while (left > 0) {
      ULONG got = 0;
      // A copy of 2.5 MiB runs in chunks of 1, 1 and 0.5 MiB.
      const ULONG want = static_cast<ULONG>(left < kCopyToChunk ? left : kCopyToChunk);
      if (HRESULT hr = Read(buffer.data(), want, &got); FAILED(hr)) return hr;
      // The file ended before cb bytes, which counts as success, so a caller may pass a cb larger
      // than the file.
      if (got == 0) break;
      if (pcbRead) pcbRead->QuadPart += got;
      ULONG put = 0;
      HRESULT hr = pstm->Write(buffer.data(), got, &put);
      // Added before the result is checked, so a failed write still reports the part it managed.
      if (pcbWritten) pcbWritten->QuadPart += put;
      if (FAILED(hr)) return hr;
      left -= got;
    }
    return S_OK;
  }

  // Puts the data on the disk: the point after which a copy may be trusted.
  HRESULT Commit(DWORD grfCommitFlags) override {
    (void)grfCommitFlags;
    std::lock_guard lock(mutex_);
    // A stream opened only for reading has written nothing, so it skips the fsync.
    if ((mode_ & 3) != STGM_READ && ::fsync(fd_) != 0) return HResultFromErrno(errno);
    return S_OK;
  }

  HRESULT Revert() override { return S_OK; }  // nothing is held back: writes go straight to the file
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    // Fields that are not filled in below stay zero.
    std::memset(pstatstg, 0, sizeof *pstatstg);
    struct stat info {};
    {
      std::lock_guard lock(mutex_);
      if (::fstat(fd_, &info) != 0) return HResultFromErrno(errno);
    }
    if (!(grfStatFlag & STATFLAG_NONAME)) {
      // Task memory that passes to the caller, who frees it with CoTaskMemFree. STATFLAG_NONAME
      // spares both sides that.
      pstatstg->pwcsName = TaskMemCopy(name_);
      if (!pstatstg->pwcsName) return STG_E_INSUFFICIENTMEMORY;
    }
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(info.st_size);
    pstatstg->mtime = TimespecToFileTime(info.st_mtim);
    pstatstg->ctime = TimespecToFileTime(info.st_ctim);
    pstatstg->atime = TimespecToFileTime(info.st_atim);
    pstatstg->grfMode = mode_;
    return S_OK;
  }

  HRESULT Clone(IStream** ppstm) override {
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
  }

 private:
  const int fd_;
  // The full mode as passed in: the methods test its low two bits, and Stat returns it whole.
  const DWORD mode_;
  const std::u16string name_;
  // Guards the file position as well as writeBehind_.
  std::mutex mutex_;
  WriteBehind writeBehind_;  // guarded by mutex_
};

}  // namespace
}  // namespace platform

// Checks the arguments, opens the path, makes sure it is a regular file and hands the descriptor
// to CreateStreamOnDescriptor. STGM_CREATE takes precedence over fCreate.
HRESULT SHCreateStreamOnFileEx(LPCWSTR pszFile, DWORD grfMode, DWORD dwAttributes, BOOL fCreate, IStream* pstmTemplate,
                               IStream** ppstm) {
  (void)dwAttributes;
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (!pszFile || pstmTemplate) return E_INVALIDARG;
  const DWORD access = grfMode & 3;
  if (access > STGM_READWRITE || (grfMode & STGM_TRANSACTED)) return STG_E_INVALIDFLAG;
  const bool create = (grfMode & STGM_CREATE) != 0;
  // Creating also truncates, which makes no sense for a stream that cannot write.
  if (create && access == STGM_READ) return STG_E_INVALIDFLAG;

  // O_NONBLOCK keeps the open from waiting on a FIFO. It is taken off again once the file is known
  // to be regular.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= access == STGM_READ ? O_RDONLY : access == STGM_WRITE ? O_WRONLY : O_RDWR;
  if (create)
    flags |= O_CREAT | O_TRUNC;  // create, or replace what is there
  else if (fCreate)
    flags |= O_CREAT | O_EXCL;  // create only a new file
  const std::string path = platform::ToUtf8(pszFile);
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == EEXIST && (flags & O_EXCL)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    return HRESULT_FROM_WIN32(platform::Win32FromErrnoForPath(errno, path));
  }
  // Only regular files: a folder, FIFO or device node is not a file stream.
  struct stat info {};
  // Asks the open descriptor and not the path, so the answer holds for the very file that was
  // opened.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here on the callee owns fd and closes it on failure. The stream's name is the last path
  // component, "a.txt" for "/tmp/a.txt".
  return platform::CreateStreamOnDescriptor(fd, grfMode,
                                            platform::FromUtf8(std::filesystem::path(path).filename().string()), ppstm);
}

// Takes over fd in every case: the failure paths close it, and on success the stream does so when
// it is destroyed.
HRESULT platform::CreateStreamOnDescriptor(int fd, DWORD grfMode, std::u16string name, IStream** ppstm) {
  if (!ppstm) {
    ::close(fd);
    return E_INVALIDARG;
  }
  *ppstm = nullptr;
  // A failed allocation becomes a result code here, because callers of this interface expect an
  // HRESULT.
  try {
    *ppstm = MakeCom<FileStream>(fd, grfMode, std::move(name)).detach();
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
