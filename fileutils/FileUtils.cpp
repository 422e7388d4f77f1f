#include "fileutils/FileUtils.h"

#include <cmath>

#include "platform/UniqueHandle.h"

namespace fileutils {

namespace {

// Opens folders as well as files.
constexpr DWORD OpenForBackup = 0x02000000;

constexpr std::int64_t MillisecondsPerDay = 86'400'000;
// Days from 1 January 1970 back to the date-time's day 0, 30 December 1899.
constexpr std::int64_t UnixEpochDay = 25'569;

// The proleptic Gregorian date of a day count since 1 January 1970.
void CivilFromDays(std::int64_t days, SYSTEMTIME& st) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t dayOfEra = days - era * 146'097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
}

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
  FileAttr = faArchive;
  TimeStamps.Reset();
  StreamData.Reset();
}

FILETIME ZeroFileTime() { return FILETIME{0, 0}; }

FILETIME DateTimeToFileTime(TDateTime ADateTime) {
  FILETIME result = ZeroFileTime();
  if (!std::isfinite(ADateTime) || std::fabs(ADateTime) > 3.0e6) return result;
  // The whole part counts days (also below zero); the fraction's size is the time of day.
  std::int64_t day = static_cast<std::int64_t>(std::trunc(ADateTime));
  std::int64_t milliseconds = std::llround(std::fabs(ADateTime - std::trunc(ADateTime)) * MillisecondsPerDay);
  if (milliseconds >= MillisecondsPerDay) {
    milliseconds -= MillisecondsPerDay;
    ++day;
  }
  SYSTEMTIME st{};
  CivilFromDays(day - UnixEpochDay, st);
  st.wHour = static_cast<WORD>(milliseconds / 3'600'000);
  st.wMinute = static_cast<WORD>(milliseconds / 60'000 % 60);
  st.wSecond = static_cast<WORD>(milliseconds / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(milliseconds % 1000);
  if (!SystemTimeToFileTime(&st, &result)) return ZeroFileTime();
  return result;
}

FILETIME LocalDateTimeToUtcFileTime(TDateTime ADateTime) {
  const FILETIME local = DateTimeToFileTime(ADateTime);
  FILETIME utc = ZeroFileTime();
  if (!LocalFileTimeToFileTime(&local, &utc)) return ZeroFileTime();
  return utc;
}

DWORD SetFileTimestamps(const std::u16string& AFileName, TFileTimestamps ATimeStamps, bool SetAll) {
  const platform::UniqueHandle file(
      CreateFileW(AFileName.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, OpenForBackup, nullptr));
  if (!file) return GetLastError();
  const BOOL done = SetAll ? SetFileTime(file.get(), &ATimeStamps.CreationTime, &ATimeStamps.LastAccessTime,
                                         &ATimeStamps.LastWriteTime)
                           : SetFileTime(file.get(), nullptr, nullptr, &ATimeStamps.LastWriteTime);
  return done ? ERROR_SUCCESS : GetLastError();
}

}  // namespace fileutils
