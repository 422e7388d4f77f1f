// System times, file times and OLE dates. File times count 100 ns since 1 January 1601 UTC;
// local file times are the local wall clock in the same unit, converted by the zone rules of TZ
// that hold at that date (daylight saving time included).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemServices.h"

namespace {

namespace chrono = std::chrono;

// File time ticks, and the points of time they count from.
using Ticks = chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;
constexpr chrono::sys_days kFileTimeEpoch = chrono::year{1601} / chrono::January / 1;
constexpr chrono::sys_days kOleDateEpoch = chrono::year{1899} / chrono::December / 30;
constexpr chrono::sys_days kUnixEpoch = chrono::year{1970} / chrono::January / 1;

constexpr LONGLONG kTicksPerSecond = Ticks(chrono::seconds(1)).count();
constexpr LONGLONG kTicksPerDay = Ticks(chrono::days(1)).count();
constexpr LONGLONG kDaysFrom1601To1970 = (kUnixEpoch - kFileTimeEpoch).count();
constexpr LONGLONG kDaysFrom1601To1899Dec30 = (kOleDateEpoch - kFileTimeEpoch).count();
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1 January 1970 of a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  const chrono::year_month_day date{chrono::year{static_cast<int>(y)}, chrono::month{m}, chrono::day{d}};
  return chrono::sys_days(date).time_since_epoch().count();
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
  const chrono::year_month_day date{chrono::sys_days(chrono::days(z))};
  y = static_cast<int>(date.year());
  m = static_cast<unsigned>(date.month());
  d = static_cast<unsigned>(date.day());
}

unsigned DaysInMonth(LONGLONG y, unsigned m) {
  const chrono::year_month_day_last last{chrono::year{static_cast<int>(y)} / chrono::month{m} / chrono::last};
  return static_cast<unsigned>(last.day());
}

LONGLONG FloorDiv(LONGLONG a, LONGLONG b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Signed ticks since 1970 of a file time, and back.
LONGLONG UnixTicks(const FILETIME& ft) {
  return static_cast<LONGLONG>(platform::FileTimeToUInt64(ft)) - kDaysFrom1601To1970 * kTicksPerDay;
}

bool FromUnixTicks(LONGLONG ticks, FILETIME& out) {
  const LONGLONG value = ticks + kDaysFrom1601To1970 * kTicksPerDay;
  if (value < 0) return false;
  out = platform::UInt64ToFileTime(static_cast<ULONGLONG>(value));
  return true;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// localtime_r reads the zone rules once; tzset reads them again, at the cost of a look at the
// zone file each time. It runs when TZ's value differs from the one seen last, or when a second
// has passed on the check clock since it last ran.
std::atomic<platform::ZoneCheckClock> zoneCheckClock{nullptr};

void FollowZoneChanges() {
  static std::mutex mutex;
  static std::optional<std::string> lastTz;
  static std::optional<chrono::steady_clock::time_point> lastRead;
  const platform::ZoneCheckClock clock = zoneCheckClock.load();
  const chrono::steady_clock::time_point now = clock ? clock() : chrono::steady_clock::now();
  const std::lock_guard lock(mutex);
  const char* tz = std::getenv("TZ");
  const bool sameTz = tz ? lastTz && *lastTz == tz : !lastTz;
  if (sameTz && lastRead && now - *lastRead < chrono::seconds(1)) return;
  tzset();
  lastTz = tz ? std::optional<std::string>(tz) : std::nullopt;
  lastRead = now;
}

}  // namespace

namespace platform {

ULONGLONG FileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

FILETIME OleDateToLocalFileTime(DATE date) {
  // Beyond some 8,000 years either way no file time holds the date (and NaN is none).
  if (!std::isfinite(date) || std::fabs(date) > 3.0e6) return FILETIME{0, 0};
  // Whole days count from the epoch; the fraction is the time of that day, also before the
  // epoch (-1.25 is 29 December 1899, 06:00).
  const double whole = std::trunc(date);
  const double fraction = std::fabs(date - whole);
  const auto milliseconds = static_cast<LONGLONG>(std::llround(fraction * 86'400'000.0));
  const LONGLONG localTicks =
      (kDaysFrom1601To1899Dec30 + static_cast<LONGLONG>(whole)) * kTicksPerDay + milliseconds * 10'000;
  return UInt64ToFileTime(static_cast<ULONGLONG>(localTicks < 0 ? 0 : localTicks));
}

FILETIME OleDateToFileTime(DATE date) {
  const FILETIME local = OleDateToLocalFileTime(date);
  FILETIME utc{};
  if (!LocalFileTimeToFileTime(&local, &utc)) return FILETIME{0, 0};
  return utc;
}

DATE FileTimeToOleDate(const FILETIME& utc) {
  FILETIME local{};
  if (!FileTimeToLocalFileTime(&utc, &local)) return 0;
  const LONGLONG ticks = static_cast<LONGLONG>(FileTimeToUInt64(local)) - kDaysFrom1601To1899Dec30 * kTicksPerDay;
  const LONGLONG days = FloorDiv(ticks, kTicksPerDay);
  const double fraction = static_cast<double>(ticks - days * kTicksPerDay) / static_cast<double>(kTicksPerDay);
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

FILETIME TimespecToFileTime(const timespec& ts) {
  const LONGLONG ticks = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  FILETIME ft{0, 0};
  FromUnixTicks(ticks, ft);
  return ft;
}

timespec FileTimeToTimespec(const FILETIME& ft) {
  timespec ts{};
  const ULONGLONG value = FileTimeToUInt64(ft);
  if (value == 0 || value == ~0ull) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const LONGLONG ticks = UnixTicks(ft);
  const LONGLONG seconds = FloorDiv(ticks, kTicksPerSecond);
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((ticks - seconds * kTicksPerSecond) * 100);
  return ts;
}

DATE OleDateOfLocalTime(int year, unsigned month, unsigned day, int hour, int minute, double seconds) {
  const LONGLONG days = DaysFromCivil(year, month, day) - (kOleDateEpoch - kUnixEpoch).count();
  return static_cast<double>(days) + (hour * 3600 + minute * 60 + seconds) / 86'400.0;
}

void SetZoneCheckClock(ZoneCheckClock clock) { zoneCheckClock.store(clock); }

DATE CurrentOleDate() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeToOleDate(TimespecToFileTime(now));
}

}  // namespace platform

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return Fail(ERROR_INVALID_PARAMETER);
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  const LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
  const LONGLONG seconds = days * 86'400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  if (!FromUnixTicks(seconds * kTicksPerSecond + st->wMilliseconds * 10'000LL, *ft))
    return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG value = platform::FileTimeToUInt64(*ft);
  if (value > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  const auto ticks = static_cast<LONGLONG>(value);
  const LONGLONG daysFrom1601 = ticks / kTicksPerDay;
  LONGLONG rest = ticks % kTicksPerDay;
  LONGLONG year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(daysFrom1601 - kDaysFrom1601To1970, year, month, day);
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wDayOfWeek = static_cast<WORD>((daysFrom1601 + 1) % 7);  // 1 January 1601 was a Monday
  st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  st->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  st->wMilliseconds = static_cast<WORD>((rest % kTicksPerSecond) / 10'000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
  const LONGLONG ticks = UnixTicks(*utc);
  const time_t seconds = static_cast<time_t>(FloorDiv(ticks, kTicksPerSecond));
  tm parts{};
  FollowZoneChanges();  // localtime_r need not notice a changed zone by itself
  if (!localtime_r(&seconds, &parts)) return Fail(ERROR_INVALID_PARAMETER);
  if (!FromUnixTicks(ticks + static_cast<LONGLONG>(parts.tm_gmtoff) * kTicksPerSecond, *local))
    return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  if (!local || !utc) return Fail(ERROR_INVALID_PARAMETER);
  const LONGLONG ticks = UnixTicks(*local);
  const LONGLONG seconds = FloorDiv(ticks, kTicksPerSecond);
  const LONGLONG fraction = ticks - seconds * kTicksPerSecond;
  const LONGLONG days = FloorDiv(seconds, 86'400);
  const LONGLONG secondOfDay = seconds - days * 86'400;
  LONGLONG year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  tm parts{};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = static_cast<int>(month) - 1;
  parts.tm_mday = static_cast<int>(day);
  parts.tm_hour = static_cast<int>(secondOfDay / 3600);
  parts.tm_min = static_cast<int>(secondOfDay % 3600 / 60);
  parts.tm_sec = static_cast<int>(secondOfDay % 60);
  parts.tm_isdst = -1;  // let the zone rules decide for that date
  const time_t utcSeconds = mktime(&parts);
  if (utcSeconds == static_cast<time_t>(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11 && parts.tm_mday == 31))
    return Fail(ERROR_INVALID_PARAMETER);
  if (!FromUnixTicks(static_cast<LONGLONG>(utcSeconds) * kTicksPerSecond + fraction, *utc))
    return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}
