#include "fileutils/ExtFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/FileIo.h"
#include "platform/PageBuffer.h"

namespace fileutils {

namespace {

namespace fs = std::filesystem;

fs::path LocalPath(const std::u16string& name) { return fs::path(platform::ToUtf8(name)); }

std::u16string SystemErrorText(DWORD code) {
  std::u16string text = platform::SystemMessageText(HRESULT_FROM_WIN32(code));
  if (text.empty()) text = platform::FromUtf8("Unknown error " + std::to_string(code));
  return text;
}

[[noreturn]] void RaiseCannotCreate(const std::u16string& fileName, DWORD code) {
  std::error_code ignored;
  fs::path full = fs::absolute(LocalPath(fileName), ignored).lexically_normal();
  throw EFileCopyError(u"Cannot create file \"" + platform::FromUtf8(full.string()) + u"\". " + SystemErrorText(code),
                       code);
}

constexpr platform::TemporaryNaming kCopyNaming{".ferrant-", ".part"};

}  // namespace

EFileCopyCancelled::EFileCopyCancelled() : EFileCopyError(u"The copy was stopped", ERROR_CANCELLED) {}

// ---------------------------------------------------------------------------
// TReplacingFile

DWORD TReplacingFile::Create(const std::u16string& ATargetName) {
  Discard();
  const fs::path target = LocalPath(ATargetName);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return ERROR_INVALID_NAME;
  const fs::path parent = target.parent_path();
  const platform::UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that is not there is a path not found, as the system reports it for a file below it.
  if (!folder) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno);
  const int error = FFile.Create(folder.get(), name, 0666, kCopyNaming);
  FWriteBehind = {};
  return error ? platform::Win32FromErrno(error) : ERROR_SUCCESS;
}

DWORD TReplacingFile::Write(const void* ABuffer, std::uint32_t ASize, std::uint32_t& AWritten) {
  AWritten = 0;
  if (FFile.fd() < 0) return ERROR_INVALID_HANDLE;
  std::size_t done = 0;
  const int error = platform::WriteAll(FFile.fd(), ABuffer, ASize, done);
  FWriteBehind.Wrote(FFile.fd(), done);
  AWritten = static_cast<std::uint32_t>(done);
  return error ? platform::Win32FromErrno(error) : ERROR_SUCCESS;
}

DWORD TReplacingFile::Flush() {
  if (FFile.fd() < 0) return ERROR_INVALID_HANDLE;
  return ::fsync(FFile.fd()) == 0 ? ERROR_SUCCESS : platform::Win32FromErrno(errno);
}

DWORD TReplacingFile::SetTimestamps(const TFileTimestamps& ATimeStamps, bool SetAll) {
  if (FFile.fd() < 0) return ERROR_INVALID_HANDLE;
  timespec times[2] = {{0, UTIME_OMIT}, platform::FileTimeToTimespec(ATimeStamps.LastWriteTime)};
  if (SetAll) times[0] = platform::FileTimeToTimespec(ATimeStamps.LastAccessTime);
  return ::futimens(FFile.fd(), times) == 0 ? ERROR_SUCCESS : platform::Win32FromErrno(errno);
}

DWORD TReplacingFile::Commit() {
  if (DWORD error = Flush()) return error;
  const int error = FFile.Commit(true);
  return error ? platform::Win32FromErrno(error) : ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// CopyStreamToFile

void CopyStreamToFile(TFileData& AFileData, const std::u16string& AFileName, const TCopyProgress& AProgress) {
  IStream* stream = AFileData.StreamData.FileStream.get();
  if (!stream) throw EFileCopyError(u"Stream read error", 0);

  TReplacingFile file;
  if (DWORD error = file.Create(AFileName)) RaiseCannotCreate(AFileName, error);

  const std::uint32_t bufferSize = CopyBufferSize(AFileData.StreamData.BufferSize);
  {
    const platform::PageBuffer buffer(bufferSize);
    std::int64_t copied = 0;
    for (;;) {
      ULONG delivered = 0;
      const HRESULT hr = stream->Read(buffer.data(), bufferSize, &delivered);
      if (FAILED(hr) || delivered > bufferSize) throw EFileCopyError(u"Stream read error", static_cast<DWORD>(hr));
      if (delivered == 0) {
        // A stream that ends before the recorded size lost data on the way.
        if (copied < AFileData.FileSize) throw EFileCopyError(u"Stream read error", 0);
        break;
      }
      std::uint32_t written = 0;
      const DWORD writeError = file.Write(buffer.data(), delivered, written);
      if (written < delivered) throw EFileCopyError(u"Stream write error", writeError);
      copied += delivered;
      if (AProgress && !AProgress(copied)) throw EFileCopyCancelled();
      // A short read marks the end of the data; once the recorded size is reached no further
      // read is needed to learn that. A full read always asks again, so a recorded size that is
      // too small never cuts the copy short.
      if (delivered < bufferSize && copied >= AFileData.FileSize) break;
    }
  }
  // A read stream has nothing to commit; the call only tells the source the transfer is over.
  (void)stream->Commit(STGC_DEFAULT);

  if (DWORD error = file.Flush()) throw EFileCopyError(u"Stream write error", error);
  if (AFileData.TimeStamps.Valid) {
    if (DWORD error = file.SetTimestamps(AFileData.TimeStamps, false))
      throw EFileCopyError(SystemErrorText(error), error);
  }
  if (DWORD error = file.Commit()) RaiseCannotCreate(AFileName, error);
}

}  // namespace fileutils
