// System times, file times, local times by the zone rules, OLE dates and file time stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "platform/SystemServices.h"

namespace {

// Checks the conversions between FILETIME, SYSTEMTIME, OLE dates and timespec, then stamps a real
// file through a handle. UnixToTicks turns POSIX seconds into the expected tick counts. Tests that
// depend on local time hold an InZone for their whole body, because the conversions follow the
// process-wide TZ. The file tests share a fixture that makes a directory with one file before each
// test and removes it afterwards.
constexpr ULONGLONG kTicksPerSecond = 10'000'000;
// The 11,644,473,600 seconds from 1601 to 1970 in 100 ns ticks; the PosixTime row for 1 January
// 1601 uses the same number of seconds, negated.
constexpr ULONGLONG kUnixEpoch = 116'444'736'000'000'000ull;

// Seconds before 1970 work through unsigned wraparound: -86400 becomes a huge ULONGLONG, and the
// sum wraps back to 864,000,000,000 ticks below kUnixEpoch.
ULONGLONG UnixToTicks(long long seconds) { return kUnixEpoch + static_cast<ULONGLONG>(seconds) * kTicksPerSecond; }

// Runs the test in one time zone and puts the previous one back.
class InZone {
 public:
  explicit InZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Also runs when an ASSERT leaves the test early, so a failed test does not pass its zone on to
  // the next.
  ~InZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor answers with unsetenv; TZ set to an
  // empty text is a different state.
  std::optional<std::string> previous_;
};

TEST(SystemTime, ToFileTimeAndBack) {
  struct Row {
    const char* name;
    // The third number is the day of week, counted from Sunday as 0, and the day of the month
    // follows it: {2024, 2, 4, 29, ...} is Thursday 29 February. Its 789 ms are 7,890,000 ticks.
    SYSTEMTIME st;
    ULONGLONG ticks;
  } rows[] = {
      {"start of the count", {1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {"POSIX epoch", {1970, 1, 4, 1, 0, 0, 0, 0}, kUnixEpoch},
      {"leap day with milliseconds", {2024, 2, 4, 29, 12, 34, 56, 789}, UnixToTicks(1709210096) + 7'890'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&row.st, &ft));
    EXPECT_EQ(platform::FileTimeToUInt64(ft), row.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(std::memcmp(&back, &row.st, sizeof back), 0) << "day of week included";
  }
}

TEST(SystemTime, InvalidFieldsAreRefused) {
  // After the leap day the rows break the month, the hour, the milliseconds, the start of the
  // count in 1601 and the length of April.
  const SYSTEMTIME bad[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
      {2024, 13, 0, 1, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2024, 4, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft{};
    // Reset so that the code read below has to come from this call and not from an earlier row.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The low half comes first, so this is 0x80000000FFFFFFFF: the top bit is set and the count no
  // longer fits a signed 64-bit number.
  const FILETIME tooLarge{0xFFFFFFFFu, 0x80000000u};
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
}

struct LocalRow {
  const char* name;
  long long localSeconds;  // the wall clock, counted as if it were UTC
  // The same moment in real UTC. localSeconds minus this is the zone's offset, 32400 for Tokyo.
  long long utcSeconds;
};

void ExpectLocalConversions(const LocalRow& row) {
  SCOPED_TRACE(row.name);
  const ULONGLONG fraction = 1'234'567;  // keeps 100 ns exactness
  const FILETIME local = platform::UInt64ToFileTime(UnixToTicks(row.localSeconds) + fraction);
  FILETIME utc{};
  // A failed ASSERT leaves only this helper, so the caller's remaining rows still run.
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  EXPECT_EQ(platform::FileTimeToUInt64(utc), UnixToTicks(row.utcSeconds) + fraction);
  FILETIME back{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &back));
  EXPECT_EQ(platform::FileTimeToUInt64(back), platform::FileTimeToUInt64(local));
}

TEST(LocalTime, FixedOffsetZone) {
  InZone zone("Asia/Tokyo");
  // 2024-06-01 09:00 in Tokyo is 00:00 UTC.
  ExpectLocalConversions({"Tokyo", 1717232400, 1717200000});
}

// The two rows around the change lie one hour apart in UTC and two on the wall clock, so the
// offset must switch from 3600 to 7200 between them. A wall clock time from 02:00 to 03:00 that
// night names no moment and could not survive the round trip.
TEST(LocalTime, DaylightSavingTimeByTheDateOfTheTime) {
  InZone zone("Europe/Berlin");
  // Clocks went from 02:00 CET to 03:00 CEST on 2024-03-31 (01:00 UTC).
  const LocalRow rows[] = {
      {"winter", 1705320000, 1705316400},                          // 2024-01-15 12:00 CET = 11:00 UTC
      {"summer", 1719835200, 1719828000},                          // 2024-07-01 12:00 CEST = 10:00 UTC
      {"half an hour before the change", 1711848600, 1711845000},  // 01:30 CET = 00:30 UTC
      {"half an hour after the change", 1711855800, 1711848600},   // 03:30 CEST = 01:30 UTC
  };
  for (const LocalRow& row : rows) ExpectLocalConversions(row);
}

// The hour of the local wall clock at a UTC time, as FileTimeToLocalFileTime gives it.
int LocalHourAt(long long utcSeconds) {
  const FILETIME utc = platform::UInt64ToFileTime(UnixToTicks(utcSeconds));
  FILETIME local{};
  // No row expects hour -1, so a failed conversion shows up as a mismatch.
  if (!FileTimeToLocalFileTime(&utc, &local)) return -1;
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&local, &st)) return -1;
  return st.wHour;
}

// Gives the same time point on every call, so the elapsed time between two checks is zero.
std::chrono::steady_clock::time_point StoppedClock() { return std::chrono::steady_clock::time_point(); }

TEST(LocalTime, ANewValueOfTzIsFollowedAtOnce) {
  InZone zone("Asia/Tokyo");
  // The zone is read again for a new TZ even while the check clock says no time has passed.
  platform::SetZoneCheckClock(StoppedClock);
  constexpr long long noonUtc = 1704110400;  // 2024-01-01 12:00 UTC
  // This first conversion puts Tokyo in use, so the first row of the loop is already a change of
  // zone.
  EXPECT_EQ(LocalHourAt(noonUtc), 21);
  const struct {
    const char* tz;
    int hour;
  } rows[] = {{"America/New_York", 7}, {"Europe/Berlin", 13}, {"Asia/Tokyo", 21}, {"UTC", 12}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tz);
    ::setenv("TZ", row.tz, 1);  // no tzset here: the conversion has to notice by itself
    EXPECT_EQ(LocalHourAt(noonUtc), row.hour);
    EXPECT_EQ(LocalHourAt(noonUtc), row.hour) << "a second conversion in the same zone";
  }
  // InZone restores only TZ, so the clock is taken out by hand. The checks above are EXPECTs,
  // which let a failed row still reach this line.
  platform::SetZoneCheckClock(nullptr);
}

TEST(OleDate, LocalDatesToUtcFileTimes) {
  InZone zone("Europe/Berlin");
  // 2024-07-01 12:00 local is serial 45474.5; in summer that is 10:00 UTC.
  const FILETIME summer = platform::OleDateToFileTime(45474.5);
  EXPECT_EQ(platform::FileTimeToUInt64(summer), UnixToTicks(1719828000));
  EXPECT_DOUBLE_EQ(platform::FileTimeToOleDate(summer), 45474.5);
  // Before the epoch the fraction still counts forward within its day: -1.25 is 29 December
  // 1899, 06:00 local (Berlin kept CET then: 05:00 UTC).
  const FILETIME early = platform::OleDateToFileTime(-1.25);
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&early, &st));
  EXPECT_EQ(st.wYear, 1899);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 5);
  // The way back has to subtract the fraction from a negative day: -1 - 0.25, where plain addition
  // would give -0.75.
  EXPECT_DOUBLE_EQ(platform::FileTimeToOleDate(early), -1.25);
}

TEST(OleDate, DatesNoFileTimeHoldsGiveNoTime) {
  InZone zone("Europe/Berlin");
  // -200000 days reach back to the fourteenth century, before the first file time; the other
  // values are not finite or far beyond any calendar.
  for (const double date :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, -1e300, -200000.0}) {
    EXPECT_EQ(platform::FileTimeToUInt64(platform::OleDateToLocalFileTime(date)), 0u) << date;
    EXPECT_EQ(platform::FileTimeToUInt64(platform::OleDateToFileTime(date)), 0u) << date;
  }
}

TEST(PosixTime, ToFileTimeAndBack) {
  const struct {
    const char* name;
    // tv_nsec counts forward even before 1970, so {-86400, 500000000} is half a second after
    // midnight on 31 December 1969.
    timespec posix;
    ULONGLONG ticks;
  } rows[] = {
      {"the epoch", {0, 0}, UnixToTicks(0)},
      {"nanoseconds to 100 ns", {1719828000, 123456789}, UnixToTicks(1719828000) + 1234567},
      {"before 1970", {-86400, 500000000}, UnixToTicks(-86400) + 5000000},
      {"1 January 1601", {-11644473600LL, 0}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FILETIME ft = platform::TimespecToFileTime(row.posix);
    EXPECT_EQ(platform::FileTimeToUInt64(ft), row.ticks);
    if (row.ticks == 0) continue;  // a zero file time means "no time"
    const timespec back = platform::FileTimeToTimespec(ft);
    EXPECT_EQ(back.tv_sec, row.posix.tv_sec);
    // A tick is 100 ns, so the last two digits are cut off: 123456789 comes back as 123456700.
    EXPECT_EQ(back.tv_nsec, row.posix.tv_nsec / 100 * 100);
  }
  // Before 1601 there is no file time; no time at all leaves a stamp alone.
  EXPECT_EQ(platform::FileTimeToUInt64(platform::TimespecToFileTime({-11644473601LL, 0})), 0u);
  // UTIME_OMIT in tv_nsec tells futimens and utimensat to keep the stamp a file has.
  EXPECT_EQ(platform::FileTimeToTimespec(FILETIME{0, 0}).tv_nsec, UTIME_OMIT);
  EXPECT_EQ(platform::FileTimeToTimespec(platform::UInt64ToFileTime(~0ull)).tv_nsec, UTIME_OMIT);
}

TEST(OleDate, LocalWallClockDatesAreCountedWithoutAZone) {
  InZone zone("Europe/Berlin");
  EXPECT_DOUBLE_EQ(platform::OleDateOfLocalTime(1899, 12, 30, 0, 0, 0), 0.0);
  // Day 0 is 30 December 1899, so 1 January 1900 is 2 and 1 March is 2 + 31 + 28 = 61; six hours
  // add 0.25.
  EXPECT_DOUBLE_EQ(platform::OleDateOfLocalTime(1900, 3, 1, 6, 0, 0), 61.25);
  EXPECT_DOUBLE_EQ(platform::OleDateOfLocalTime(2024, 7, 1, 12, 0, 0), 45474.5);
  EXPECT_DOUBLE_EQ(platform::OleDateOfLocalTime(2024, 2, 29, 0, 0, 0.5), 45351.0 + 0.5 / 86400);
  // Now is the local wall clock: a second either way of what the C library says.
  const std::time_t before = std::time(nullptr);
  const DATE now = platform::CurrentOleDate();
  // localtime_r need not read TZ itself; it relies on the tzset call in InZone.
  tm local{};
  localtime_r(&before, &local);
  const DATE expected =
      platform::OleDateOfLocalTime(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                   static_cast<unsigned>(local.tm_mday), local.tm_hour, local.tm_min, local.tm_sec);
  // The tolerance covers the part of a second that std::time drops and the clock ticking on
  // between the two readings.
  EXPECT_NEAR(now, expected, 2.0 / 86400);
}

// The process id keeps parallel test processes apart; within one process the tests run in turn and
// can reuse the name.
class FileTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("file-times-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test looks at it.
    std::ofstream(dir_ / "Фото.jpg") << "data";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // An empty name gives the directory itself, which OpenFailures uses to open a folder.
  std::u16string Path(const std::string& name) const { return platform::FromUtf8((dir_ / name).string()); }
  std::filesystem::path dir_;
};

TEST_F(FileTimes, LastWriteTimeIsSetExactlyAndNothingElse) {
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "Фото.jpg").c_str(), &before), 0);
  HANDLE file = CreateFileW(Path("Фото.jpg").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const ULONGLONG ticks = UnixToTicks(1719828000) + 1'234'567;  // ...:00.1234567
  const FILETIME lastWrite = platform::UInt64ToFileTime(ticks);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &lastWrite));
  EXPECT_TRUE(CloseHandle(file));
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "Фото.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1719828000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123'456'700);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "a null time stays unchanged";
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

TEST_F(FileTimes, OpenFailures) {
  // POSIX open reports ENOENT for a missing file and a missing parent folder alike, yet the first
  // two rows expect different codes.
  struct Case {
    const char* name;
    std::string file;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"missing file", "missing.jpg", FILE_FLAG_BACKUP_SEMANTICS, ERROR_FILE_NOT_FOUND},
      {"missing folder", "gone/missing.jpg", FILE_FLAG_BACKUP_SEMANTICS, ERROR_PATH_NOT_FOUND},
      {"folder without backup semantics", "", 0, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateFileW(Path(c.file).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, c.flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE folder = CreateFileW(Path("").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(folder, INVALID_HANDLE_VALUE) << "a folder opens with backup semantics";
  CloseHandle(folder);
  const FILETIME t = platform::UInt64ToFileTime(kUnixEpoch);
  // The variable still holds the old handle value after CloseHandle, which is what this call is
  // meant to refuse.
  EXPECT_FALSE(SetFileTime(folder, nullptr, nullptr, &t)) << "a closed handle";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
