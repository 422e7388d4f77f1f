/*
 * Clears the records that describe a file to be written and puts time stamps on an existing file
 * or folder given by name. Resetting a TFileData also resets its nested stamps and stream data, so
 * a reused record carries nothing over. Zone handling is left to the platform conversions.
 */
#include "fileutils/FileUtils.h"

#include "platform/UniqueHandle.h"

namespace fileutils {

namespace {

// Opens folders as well as files.
constexpr DWORD OpenForBackup = 0x02000000;

}  // namespace

void TFileTimestamps::Reset() {
  Valid = false;
  CreationTime = ZeroFileTime();
  LastAccessTime = ZeroFileTime();
  LastWriteTime = ZeroFileTime();
}

void TFileTimestamps::SetTimeStamps(TDateTime CTime, TDateTime MTime) {
  Valid = true;
  CreationTime = LocalDateTimeToUtcFileTime(CTime);
  LastWriteTime = LocalDateTimeToUtcFileTime(MTime);
  LastAccessTime = LastWriteTime;
}

void TFileStreamData::Reset() {
  FileStream = nullptr;
  BufferSize = 0;
}

void TFileData::Reset() {
  FileName.clear();
  FullPath.clear();
  FileSize = 0;
  // The attribute returns to its default flag, not to zero, so a reset record equals a new one.
  FileAttr = faArchive;
  TimeStamps.Reset();
  StreamData.Reset();
}

FILETIME ZeroFileTime() { return FILETIME{0, 0}; }

FILETIME DateTimeToFileTime(TDateTime ADateTime) { return platform::OleDateToLocalFileTime(ADateTime); }

FILETIME LocalDateTimeToUtcFileTime(TDateTime ADateTime) { return platform::OleDateToFileTime(ADateTime); }

DWORD SetFileTimestamps(const std::u16string& AFileName, TFileTimestamps ATimeStamps, bool SetAll) {
  const platform::UniqueHandle file(
      CreateFileW(AFileName.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, OpenForBackup, nullptr));
  if (!file) return GetLastError();
  // A null pointer tells SetFileTime to leave that stamp unchanged.
  const BOOL done = SetAll ? SetFileTime(file.get(), &ATimeStamps.CreationTime, &ATimeStamps.LastAccessTime,
                                         &ATimeStamps.LastWriteTime)
                           : SetFileTime(file.get(), nullptr, nullptr, &ATimeStamps.LastWriteTime);
  // The error is read before the handle's destructor closes the file.
  return done ? ERROR_SUCCESS : GetLastError();
}

}  // namespace fileutils
