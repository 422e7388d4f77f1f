// The file records, the date-time conversions and SetFileTimestamps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "fileutils/FileUtils.h"
#include "tests/support/TemporaryFolder.h"

namespace fileutils {
namespace {

namespace fs = std::filesystem;

ULONGLONG Ticks(const FILETIME& ft) { return platform::FileTimeToUInt64(ft); }

// Pins the time zone for one test and restores the previous one afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer getenv gave. The comma
    // joins both assignments under the one if.
    if (const char* old = std::getenv("TZ")) previous_ = old, hadPrevious_ = true;
    setenv("TZ", zone, 1);
    // The C library's zone state follows TZ once tzset has read it, here and again after the
    // restore.
    tzset();
  }
  ~ZoneGuard() {
    if (hadPrevious_)
      setenv("TZ", previous_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string previous_;
  // Tells an unset TZ from one set to an empty string, so the destructor knows whether to set or
  // to unset it.
  bool hadPrevious_ = false;
};

// Central European time with daylight saving time from the last Sunday of March to the last
// Sunday of October, written out so that no zone database is needed.
constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(DateTimeToFileTime, BreaksTheDateTimeIntoCalendarFieldsWithoutZoneChange) {
  // Berlin is an hour or two off UTC, so a conversion that applied the zone would miss the
  // expected ticks: 10:00 must stay 10:00.
  ZoneGuard zone(Berlin);
  struct Case {
    const char* name;
    TDateTime value;
    // Steps of 100 ns since 1601. Day zero is 109205 days after that, times 864,000,000,000 steps
    // a day.
    ULONGLONG ticks;
  } const cases[] = {
      {"day zero", 0.0, 94353120000000000ull},
      {"1 March 2020 10:00", 43891.0 + 10.0 / 24, 132275304000000000ull},
      {"1 January 1900 noon", 2.5, 94355280000000000ull},
      // Below zero the whole part counts days back and the fraction's size is the time of day.
      {"29 December 1899 06:00", -1.25, 94352472000000000ull},
      {"milliseconds kept", 44013.0 + (12 * 3600 + 30 * 60 + 15.25) / 86400, 132380802152500000ull},
      // A fraction that rounds to a whole day becomes midnight of the next day.
      {"rounds up to midnight", 43891.0 + 0.99999999999, 132275808000000000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(Ticks(DateTimeToFileTime(c.value)), c.ticks) << c.name;
}

TEST(DateTimeToFileTime, GivesZeroForValuesNoFileTimeCanHold) {
  // Day zero lies 109205 days after the start of 1601, so -200000 falls 90795 days too early.
  EXPECT_EQ(Ticks(DateTimeToFileTime(-200000.0)), 0u);  // before 1601
  // NaN compares false with every bound, so a plain range comparison would not catch it.
  EXPECT_EQ(Ticks(DateTimeToFileTime(std::numeric_limits<double>::quiet_NaN())), 0u);
}

TEST(LocalDateTimeToUtcFileTime, UsesTheZoneRulesOfTheDateInADaylightSavingZone) {
  ZoneGuard zone(Berlin);
  const ULONGLONG hour = 36'000'000'000ull;
  const TDateTime winter = 43891.0 + 10.0 / 24;  // 1 March 2020 10:00, UTC+1
  const TDateTime summer = 43983.0 + 12.5 / 24;  // 1 June 2020 12:30, UTC+2
  // 10:00 local becomes 09:00 UTC. The two dates need different offsets, so using one fixed offset
  // for both would fail here or in the next check.
  EXPECT_EQ(Ticks(LocalDateTimeToUtcFileTime(winter)), Ticks(DateTimeToFileTime(winter)) - hour);
  EXPECT_EQ(Ticks(LocalDateTimeToUtcFileTime(summer)), Ticks(DateTimeToFileTime(summer)) - 2 * hour);
}

TEST(TFileTimestamps, SetTimeStampsUsesTheModificationTimeForTheLastAccessToo) {
  ZoneGuard zone(Berlin);
  TFileTimestamps stamps;
  const TDateTime created = 43891.0 + 10.0 / 24;   // 1 March 2020 10:00 local
  const TDateTime modified = 43892.0 + 12.5 / 24;  // 2 March 2020 12:30 local
  stamps.SetTimeStamps(created, modified);
  EXPECT_TRUE(stamps.Valid);
  EXPECT_EQ(Ticks(stamps.CreationTime), Ticks(LocalDateTimeToUtcFileTime(created)));
  // Worked out without the local conversion: 12:30 at UTC+1 is 11:30 UTC.
  EXPECT_EQ(Ticks(stamps.LastWriteTime), Ticks(DateTimeToFileTime(43892.0 + 11.5 / 24)));
  EXPECT_EQ(Ticks(stamps.LastAccessTime), Ticks(stamps.LastWriteTime));

  stamps.Reset();
  EXPECT_FALSE(stamps.Valid);
  EXPECT_EQ(Ticks(stamps.CreationTime) + Ticks(stamps.LastAccessTime) + Ticks(stamps.LastWriteTime), 0u);
}

TEST(TFileData, ResetEmptiesEveryFieldAndReleasesTheStream) {
  const testsupport::TemporaryFolder folder;
  const fs::path file = folder / "data.bin";
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is opened below.
  std::ofstream(file) << "data";
  TFileData data;
  ASSERT_EQ(SHCreateStreamOnFileEx(platform::FromUtf8(file.string()).c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE,
                                   nullptr, data.StreamData.FileStream.put()),
            S_OK);
  // Counted while the stream is alive, so its release must show as exactly one object fewer.
  const long liveWithStream = platform::LiveComObjects();
  data.StreamData.BufferSize = 4096;
  data.FileName = u"a.jpg";
  data.FullPath = u"x";
  data.FileSize = 10;
  // Differs from the value Reset gives, faArchive, so the check below proves that the field was
  // written.
  data.FileAttr = faNormal;
  data.TimeStamps.SetTimeStamps(1.0, 2.0);

  data.Reset();
  EXPECT_EQ(data.FileName, u"");
  EXPECT_EQ(data.FullPath, u"");
  EXPECT_EQ(data.FileSize, 0);
  EXPECT_EQ(data.FileAttr, faArchive);
  EXPECT_FALSE(data.TimeStamps.Valid);
  EXPECT_FALSE(data.StreamData.FileStream);
  EXPECT_EQ(data.StreamData.BufferSize, 0u);
  EXPECT_EQ(platform::LiveComObjects(), liveWithStream - 1);
}

class SetFileTimestampsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file.txt") << "x";
    stamps_.Valid = true;
    // The three times differ from one another, the access time by one second, so that a mix-up of
    // fields shows.
    stamps_.CreationTime = platform::UInt64ToFileTime(132275304000000000ull);
    stamps_.LastAccessTime = platform::UInt64ToFileTime(132275304000000000ull + 10'000'000ull);
    // Ends in a quarter of a second, which lets the test check the nanoseconds too.
    stamps_.LastWriteTime = platform::UInt64ToFileTime(132380802152500000ull);
  }
  static struct stat Stat(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
  // The POSIX form of a file time: seconds and nanoseconds since 1970.
  static timespec Posix(const FILETIME& ft) {
    // Takes off the ticks from 1601 to 1970. The result is unsigned, so a time before 1970 would
    // wrap.
    const ULONGLONG ticks = Ticks(ft) - 116444736000000000ull;
    // For the write time above, 15936066152500000 ticks give 1593606615 s and a rest of 2500000
    // ticks, which is 250000000 ns.
    return timespec{static_cast<time_t>(ticks / 10'000'000), static_cast<long>(ticks % 10'000'000 * 100)};
  }

  const testsupport::TemporaryFolder folder_;
  // Initialised from folder_, which must therefore stay declared before it.
  const fs::path dir_ = folder_.path();
  TFileTimestamps stamps_;
};

TEST_F(SetFileTimestampsTest, SetsTheLastWriteTimeOnlyUnlessAskedForAll) {
  const fs::path file = dir_ / "file.txt";
  // Taken before the first call, as the access time must come through that call unchanged.
  const struct stat before = Stat(file);
  ASSERT_EQ(SetFileTimestamps(platform::FromUtf8(file.string()), stamps_, false), 0u);
  struct stat after = Stat(file);
  EXPECT_EQ(after.st_mtim.tv_sec, Posix(stamps_.LastWriteTime).tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, Posix(stamps_.LastWriteTime).tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);

  ASSERT_EQ(SetFileTimestamps(platform::FromUtf8(file.string()), stamps_, true), 0u);
  after = Stat(file);
  EXPECT_EQ(after.st_atim.tv_sec, Posix(stamps_.LastAccessTime).tv_sec);
  EXPECT_EQ(after.st_mtim.tv_sec, Posix(stamps_.LastWriteTime).tv_sec);
}

TEST_F(SetFileTimestampsTest, WorksOnFolders) {
  ASSERT_EQ(SetFileTimestamps(platform::FromUtf8((dir_ / "folder").string()), stamps_, false), 0u);
  EXPECT_EQ(Stat(dir_ / "folder").st_mtim.tv_sec, Posix(stamps_.LastWriteTime).tv_sec);
}

TEST_F(SetFileTimestampsTest, AMissingFileGivesTheMissingFileCode) {
  EXPECT_EQ(SetFileTimestamps(platform::FromUtf8((dir_ / "absent.txt").string()), stamps_, false),
            ERROR_FILE_NOT_FOUND);
  // The failed call must not have created the file either.
  EXPECT_FALSE(fs::exists(dir_ / "absent.txt"));
}

}  // namespace
}  // namespace fileutils
