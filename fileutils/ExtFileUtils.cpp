#include "fileutils/ExtFileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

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

// The temporary name keeps the start of the target's name, so a file left behind by a crash
// says what it was; the random part keeps concurrent copies apart.
std::string TemporaryFileName(const std::string& targetName, std::mt19937_64& random) {
  std::size_t keep = std::min<std::size_t>(targetName.size(), 180);
  while (keep > 0 && (static_cast<unsigned char>(targetName[keep]) & 0xC0) == 0x80) --keep;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return "." + targetName.substr(0, keep) + "." + suffix + ".part";
}

}  // namespace

EFileCopyError::EFileCopyError(std::u16string AMessage, DWORD AErrorCode)
    : std::runtime_error(platform::ToUtf8(AMessage)), FMessage(std::move(AMessage)), FErrorCode(AErrorCode) {}

EFileCopyCancelled::EFileCopyCancelled() : EFileCopyError(u"The copy was stopped", ERROR_CANCELLED) {}

// ---------------------------------------------------------------------------
// TReplacingFile

TReplacingFile::~TReplacingFile() { Discard(); }

DWORD TReplacingFile::Create(const std::u16string& ATargetName) {
  Discard();
  const fs::path target = LocalPath(ATargetName);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return ERROR_INVALID_NAME;
  const fs::path folder = target.parent_path();
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path temporary = folder / TemporaryFileName(name, random);
    const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (handle >= 0) {
      FHandle = handle;
      FTargetName = ATargetName;
      FTemporaryName = platform::FromUtf8(temporary.string());
      FCommitted = false;
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return platform::Win32FromErrno(errno);
  }
  return ERROR_FILE_EXISTS;
}

DWORD TReplacingFile::Write(const void* ABuffer, std::uint32_t ASize, std::uint32_t& AWritten) {
  AWritten = 0;
  if (FHandle < 0) return ERROR_INVALID_HANDLE;
  const char* data = static_cast<const char*>(ABuffer);
  while (AWritten < ASize) {
    const ssize_t n = ::write(FHandle, data + AWritten, ASize - AWritten);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Win32FromErrno(errno);
    }
    if (n == 0) return ERROR_WRITE_FAULT;
    AWritten += static_cast<std::uint32_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD TReplacingFile::Close() {
  if (FHandle < 0) return FTemporaryName.empty() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  const int handle = std::exchange(FHandle, -1);
  // Data must be on disk before the new file can take the target's place.
  const int synced = ::fsync(handle);
  const int syncError = errno;
  const int closed = ::close(handle);
  if (synced != 0) return platform::Win32FromErrno(syncError);
  if (closed != 0) return platform::Win32FromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD TReplacingFile::Commit() {
  if (FTemporaryName.empty() || FCommitted) return ERROR_INVALID_HANDLE;
  if (DWORD error = Close()) return error;
  if (::rename(LocalPath(FTemporaryName).c_str(), LocalPath(FTargetName).c_str()) != 0)
    return platform::Win32FromErrno(errno);
  FCommitted = true;
  return ERROR_SUCCESS;
}

void TReplacingFile::Discard() {
  if (FHandle >= 0) ::close(std::exchange(FHandle, -1));
  if (!FTemporaryName.empty() && !FCommitted) ::unlink(LocalPath(FTemporaryName).c_str());
  FTemporaryName.clear();
  FTargetName.clear();
  FCommitted = false;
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

  if (DWORD error = file.Close()) throw EFileCopyError(u"Stream write error", error);
  if (AFileData.TimeStamps.Valid) {
    if (DWORD error = SetFileTimestamps(file.TemporaryName(), AFileData.TimeStamps, false))
      throw EFileCopyError(SystemErrorText(error), error);
  }
  if (DWORD error = file.Commit()) RaiseCannotCreate(AFileName, error);
}

}  // namespace fileutils
