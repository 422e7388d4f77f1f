// Records that describe a file about to be written from a device, and the time conversions
// and time-stamp setter they need.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SystemServices.h"

namespace fileutils {

// Days since 30 December 1899, the fraction being the time of day, in local time.
using TDateTime = double;

// Windows file attribute flags used in TFileData::FileAttr.
constexpr std::uint32_t faDirectory = 0x10;
constexpr std::uint32_t faArchive = 0x20;
constexpr std::uint32_t faNormal = 0x80;

// The three times of a file, as UTC file times.
struct TFileTimestamps {
  bool Valid = false;
  FILETIME CreationTime{};
  FILETIME LastAccessTime{};
  FILETIME LastWriteTime{};

  void Reset();
  // Marks the stamps valid and stores both local date-times as UTC file times; the last-access
  // time takes the modification time.
  void SetTimeStamps(TDateTime CTime, TDateTime MTime);
};

// An object's data stream and the transfer size its source recommends (0 = none given).
struct TFileStreamData {
  ComPtr<IStream> FileStream;
  std::uint32_t BufferSize = 0;

  // Releases the stream.
  void Reset();
};

struct TFileData {
  std::u16string FileName;
  std::u16string FullPath;
  TFileStreamData StreamData;
  std::int64_t FileSize = 0;
  std::uint32_t FileAttr = faArchive;
  TFileTimestamps TimeStamps;

  // Empties every field and releases a stream still held.
  void Reset();
};

FILETIME ZeroFileTime();
// The date-time's calendar fields as a file time, without a change of zone.
FILETIME DateTimeToFileTime(TDateTime ADateTime);
// A local date-time as a UTC file time, by the zone rules for that date.
FILETIME LocalDateTimeToUtcFileTime(TDateTime ADateTime);

// Applies the stamps to an existing file or folder: the last-write time only, or with SetAll all
// three. Returns 0 or the Win32 error code of the failing step.
DWORD SetFileTimestamps(const std::u16string& AFileName, TFileTimestamps ATimeStamps, bool SetAll);

}  // namespace fileutils
