/*
 * Checks the functions that turn sizes, dates, durations and paths into display text, and the one
 * that reduces a device's file name to a local one. Most tests run a table of inputs and expected
 * texts. Sizes and dates are formatted with explicitly passed locales, so the machine's own
 * setting does not matter. Dates are day numbers counted from 30 December 1899 with the time of
 * day as the fraction. TDeviceDateFormat, which serves many dates, is held against the one-shot
 * FormatDeviceDate and against QLocale itself.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QFont>
#include <QTime>
#include <cmath>
#include <utility>
#include <vector>

#include "copywindow/DisplayTexts.h"
#include "copywindow/tests/QtPrinting.h"

namespace ferrant {
namespace {

// The unit follows from the raw byte count and the decimals from the unrounded value: two below
// 10, one below 100, none from 100 on. So 1048575 bytes stay "1024 KiB" instead of moving up to
// MiB. GiB is the last unit and keeps two decimals even at 1024 and above.
TEST(FormatFileSizeTest, UnitsAndDecimalsInPointAndCommaLocales) {
  struct Case {
    std::int64_t Size;
    const char* Point;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10239, "10.00 KiB"},  // 9.999 KiB: two decimals, decided before rounding
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.00 MiB"},
      {1073741823, "1024 MiB"},
      {1073741824, "1.00 GiB"},
      {1099511627776LL, "1024.00 GiB"},
      {1099511627776LL * 1024, "1048576.00 GiB"},
  };
  const QLocale point(QLocale::English, QLocale::UnitedStates);
  const QLocale comma(QLocale::German, QLocale::Germany);
  for (const Case& c : cases) {
    const QString expected = QString::fromLatin1(c.Point);
    EXPECT_EQ(FormatFileSize(c.Size, point), expected) << c.Size;
    // Swapping the point for a comma is enough because no digit grouping is expected: the largest
    // case must read "1048576,00 GiB" in German. The copy is needed since replace() changes the
    // string in place.
    EXPECT_EQ(FormatFileSize(c.Size, comma), QString(expected).replace(u'.', u',')) << c.Size;
  }
}

TEST(FormatDeviceDateTest, ShortDateAndLongTimeWithoutZone) {
  const QLocale german(QLocale::German, QLocale::Germany);
  const fileutils::TDateTime mayFirst = 45413.0;  // 1 May 2024
  // 12:30:05 is 45005 seconds, about 0.5209 of a day. The divisor must be floating point; integer
  // division would give 0 and so midnight.
  EXPECT_EQ(FormatDeviceDate(mayFirst + (12 * 3600 + 30 * 60 + 5) / 86400.0, german), "01.05.24 12:30:05");
  // Exact midnight counts as a date without a time, so the time is left out; one second later it
  // is shown.
  EXPECT_EQ(FormatDeviceDate(mayFirst, german), "01.05.24");
  EXPECT_EQ(FormatDeviceDate(mayFirst + 1.0 / 86400, german), "01.05.24 00:00:01");
  // Before 30 December 1899 the fraction still counts forward from the day's midnight.
  EXPECT_EQ(FormatDeviceDate(-1.25, german), "29.12.99 06:00:00");
  EXPECT_EQ(FormatDeviceDate(2958465.5, german), "31.12.99 12:00:00");  // 31 December 9999
  // The first two values lie just outside the accepted days: 2958466 would be 1 January 10000.
  // Out-of-range values and NaN give an empty text.
  for (double outside : {2958466.0, -657435.0, 1e300, std::nan("")}) EXPECT_EQ(FormatDeviceDate(outside, german), "");

  const QString american = FormatDeviceDate(mayFirst + 0.75, QLocale(QLocale::English, QLocale::UnitedStates));
  // Only the start is compared, which leaves open how the locale separates and writes the AM/PM
  // mark. The two checks below make sure no zone name follows it.
  EXPECT_TRUE(american.startsWith("5/1/24 6:00:00")) << american.toStdString();
  EXPECT_FALSE(american.contains("Time")) << american.toStdString();
  EXPECT_FALSE(american.contains("UTC")) << american.toStdString();
}

// One format for a whole listing gives each date the text FormatDeviceDate gives it, also when
// the days change back and forth, a midnight comes between times of its day, and dates in one
// second (or in the same second of another day) follow each other.
TEST(FormatDeviceDateTest, OneFormatForManyDatesGivesEachItsOwnText) {
  const QLocale german(QLocale::German, QLocale::Germany);
  const fileutils::TDateTime mayFirst = 45413.0;  // 1 May 2024
  const double second = 1.0 / 86400;
  const double dates[] = {mayFirst + 0.5,
                          mayFirst + 0.75,
                          mayFirst,
                          mayFirst + 1.25,
                          mayFirst + 0.5,
                          mayFirst + 0.5 + 0.4 * second,
                          mayFirst + 0.5 + second,
                          mayFirst + 1.5 + second,
                          mayFirst + 0.6 * second,
                          mayFirst,
                          mayFirst + 0.0004 * second,
                          -1.25,
                          -1.75,
                          1e300,
                          mayFirst + 0.25,
                          mayFirst - 1};
  // One object formats the whole list, so anything it carried over wrongly from one date to the
  // next would show up as a difference from FormatDeviceDate.
  const TDeviceDateFormat format(german);
  for (double date : dates) EXPECT_EQ(format.Text(date), FormatDeviceDate(date, german)) << date;
  // Literal texts catch an error that both ways of formatting share. In -1.75 the day is -1, 29
  // December 1899, and the fraction 0.75 gives 18:00.
  EXPECT_EQ(format.Text(mayFirst + 1.25), "02.05.24 06:00:00");
  EXPECT_EQ(format.Text(-1.75), "29.12.99 18:00:00");
  // Parts of a second are cut off, yet 0.6 s after midnight still shows a time. At 0.4 ms after
  // midnight, the next check, the date counts as midnight and stands alone.
  EXPECT_EQ(format.Text(mayFirst + 0.6 * second), "01.05.24 00:00:00");
  EXPECT_EQ(format.Text(mayFirst + 0.0004 * second), "01.05.24");
}

// The texts put together from hours, minutes, seconds and the AM/PM mark are the locale's own,
// in every locale and around every hour.
TEST(FormatDeviceDateTest, EveryLocaleGivesTheTimeAsItsOwnFormatDoes) {
  const QDate day(2024, 5, 1);
  const double dayNumber = QDate(1899, 12, 30).daysTo(day);
  std::vector<QTime> times;
  // The 72 times start at 00:00:01, so none is midnight and the expected text can include a time
  // in every case.
  for (int hour = 0; hour < 24; ++hour)
    for (const auto& [minute, second] : {std::pair{0, 1}, std::pair{7, 8}, std::pair{59, 59}})
      times.emplace_back(hour, minute, second);
  const QList<QLocale> locales =
      QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
  // With an empty locale list the loop below would pass without checking anything.
  ASSERT_GT(locales.size(), 100);
  for (const QLocale& locale : locales) {
    const TDeviceDateFormat format(locale);
    const QString timeFormat = DeviceTimeFormat(locale);
    const QString dayText = locale.toString(day, QLocale::ShortFormat);
    for (const QTime time : times) {
      // The expected text comes from QLocale with the complete format string, independent of how
      // TDeviceDateFormat puts its parts together.
      const QString expected = dayText + u' ' + locale.toString(time, timeFormat);
      const QString text = format.Text(dayNumber + time.msecsSinceStartOfDay() / 86'400'000.0);
      if (text != expected) {
        ADD_FAILURE() << locale.name().toStdString() << " " << time.toString().toStdString() << ": "
                      << text.toStdString() << " instead of " << expected.toStdString();
        // One failure per locale is enough; the remaining locales are still checked.
        break;
      }
    }
  }
}

TEST(FormatDeviceDateTest, TheZoneGoesWithItsBracketsAndSeparator) {
  // Long time formats that put the zone in brackets, after a comma or in front.
  struct Case {
    const char* Locale;
    const char* Expected;
  };
  const Case cases[] = {
      {"es_ES", "1/5/24 18:00:00"},          // H:mm:ss (t)
      {"hr_HR", "01. 05. 2024. 18:00:00"},   // HH:mm:ss (t)
      {"be_BY", "1.05.24 18:00:00"},         // HH:mm:ss, t
      {"nds_DE", "1.05.24 Klock 18.00:00"},  // 'Klock' H.mm:ss (t)
      {"zh_CN", "2024/5/1 18:00:00"},        // t HH:mm:ss
      {"zh_HK", "1/5/2024 下午6:00:00"},     // APh:mm:ss [t]
  };
  const fileutils::TDateTime mayFirstEvening = 45413.75;
  for (const Case& c : cases)
    EXPECT_EQ(FormatDeviceDate(mayFirstEvening, QLocale(QString::fromLatin1(c.Locale))), QString::fromUtf8(c.Expected))
        << c.Locale;
}

TEST(ShortenPathTest, DirectoriesGiveWayThenTheDriveThenAllButTheName) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  const QFontMetrics metrics(font);
  // Each entry is the next shorter form of the first, in the order in which ShortenPath gives
  // parts up.
  const QStringList stages = {"C:\\Documents\\Pictures\\file.txt", "C:\\...\\Pictures\\file.txt", "C:\\...\\file.txt",
                              "...\\file.txt", "file.txt"};
  for (qsizetype i = 0; i < stages.size(); ++i) {
    // Widths are measured with the same metrics that ShortenPath gets, so the test holds whichever
    // font stands in for Tahoma.
    const int width = metrics.horizontalAdvance(stages[i]);
    EXPECT_EQ(ShortenPath(stages[0], metrics, width), stages[i]) << "fits exactly at stage " << i;
    if (i + 1 < stages.size()) {
      // One pixel less than a form needs must give exactly the next form, with none skipped.
      EXPECT_EQ(ShortenPath(stages[0], metrics, width - 1), stages[i + 1]) << "one pixel short of stage " << i;
    }
  }
  // The bare name is the last form and is returned even when it does not fit.
  EXPECT_EQ(ShortenPath(stages[0], metrics, 0), "file.txt");
  // A name without directories stays whole, however narrow the label.
  EXPECT_EQ(ShortenPath("a-rather-long-name.jpg", metrics, 1), "a-rather-long-name.jpg");
  EXPECT_EQ(ShortenPath("\\DCIM\\100\\IMG.JPG", metrics, 0), "IMG.JPG");
}

TEST(LocalFileNameTest, LastComponentOrRefused) {
  struct Case {
    QString OriginalName;
    // No value means the name is refused: its last component is empty, "." or "..", or it contains
    // a null character. Since a backslash does not separate, "photos\\.." is an ordinary name and
    // is kept.
    std::optional<QString> Expected;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"DCIM/100/IMG.JPG", "IMG.JPG"},
      {"../../etc/passwd", "passwd"},
      // Only "/" separates: two names that differ before a colon stay two files.
      {"Call 11:30.m4a", "Call 11:30.m4a"},
      {"Meeting 10:30.m4a", "Meeting 10:30.m4a"},
      {"DCIM\\100\\IMG.JPG", "DCIM\\100\\IMG.JPG"},
      {"C:evil.txt", "C:evil.txt"},
      {"...", "..."},
      {QString::fromUtf8("Фото 😀.jpg"), QString::fromUtf8("Фото 😀.jpg")},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"photos\\..", "photos\\.."},
      {"photos/..", std::nullopt},
      {"photos/", std::nullopt},
      {QString("a") + QChar(0) + "b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalFileName(c.OriginalName), c.Expected) << c.OriginalName.toStdString();
}

// Minutes are padded to two digits only after an hour: 760 s is 12:40, while 3723 s is 1:02:03.
// Negative durations show as 0:00.
TEST(DurationTextTest, MinutesAndSecondsWithHoursWhenThereAreAny) {
  const std::pair<std::int64_t, QString> cases[] = {
      {0, "0:00"}, {5, "0:05"}, {760, "12:40"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {-3, "0:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

// A separator already ending the folder is not doubled, which also covers the root folder.
TEST(TargetPathTest, OneSeparatorBetweenFolderAndName) {
  EXPECT_EQ(TargetPath("/home/ann/Pictures", "a.jpg"), "/home/ann/Pictures/a.jpg");
  EXPECT_EQ(TargetPath("/home/ann/Pictures/", "a.jpg"), "/home/ann/Pictures/a.jpg");
  EXPECT_EQ(TargetPath("/", "a.jpg"), "/a.jpg");
}

}  // namespace
}  // namespace ferrant
