// The texts the copy window shows: file sizes, device dates, shortened paths, and the local
// names that copies are written under.
#pragma once

#include <QFontMetrics>
#include <QLocale>
#include <QString>
#include <QTime>
#include <cstdint>
#include <optional>
#include <vector>

#include "fileutils/FileUtils.h"

namespace ferrant {

// "512 B", "1.50 KiB", "10.0 KiB", "1024 KiB", "1.00 MiB", "1024.00 GiB": below 1024 bytes the
// plain count, above it the value in the largest of KiB, MiB, GiB that keeps it under 1024
// (GiB without limit), with 2 decimals below 10, 1 below 100 and none above (GiB always 2),
// written with the locale's decimal separator and no grouping.
QString FormatFileSize(std::int64_t ASize, const QLocale& ALocale = QLocale());

// A local date-time as the locale's short date, a blank and its long time (without a zone
// name); exactly midnight gives the date alone, and a value outside the years 100 to 9999 (or
// not a number) an empty text.
QString FormatDeviceDate(fileutils::TDateTime ADateTime, const QLocale& ALocale = QLocale());

// The locale's long time format without its zone name, as FormatDeviceDate shows times.
QString DeviceTimeFormat(const QLocale& ALocale);

// FormatDeviceDate for many dates in one locale: the locale's time format is looked up once, a
// day's date text is made once for a run of dates on that day, the texts of hours, minutes,
// seconds and the AM/PM mark are each made once by the locale and then put together, and a run
// of dates in one second shares one text.
class TDeviceDateFormat {
 public:
  explicit TDeviceDateFormat(const QLocale& ALocale = QLocale());
  QString Text(fileutils::TDateTime ADateTime) const;

 private:
  // A piece of the time format: text as it stands, or a field whose text for each value the
  // locale makes on first use from the field's own letters.
  struct TTimePart {
    enum TField : std::uint8_t { Literal, Hour, Hour12, Minute, Second, AmPm };
    TField Field;
    QString Format;  // the text, or the field's letters
    mutable std::vector<QString> Texts;
  };
  // The pieces of the format, or none when it holds anything the pieces cannot give exactly as
  // the locale does; the locale then makes every time's text itself.
  static std::vector<TTimePart> SplitTimeFormat(const QString& AFormat);
  void AppendTime(QString& AText, QTime ATime) const;
  const QString& PartText(const TTimePart& APart, QTime ATime) const;

  QLocale FLocale;
  QString FTimeFormat;
  std::vector<TTimePart> FTimeParts;
  mutable std::optional<std::int64_t> FDay;
  mutable QString FDayText;
  mutable int FSecond = -1;  // the second of the day FSecondText shows
  mutable QString FSecondText;
};

// A time span in whole seconds as "0:05", "12:40" or "1:02:03".
QString DurationText(std::int64_t ASeconds);

// Shortens a path of the form "C:\dir\dir\name" until it fits AWidth pixels in the font:
// directories give way to "...\" from the left, then the drive goes; the name always stays.
QString ShortenPath(const QString& AText, const QFontMetrics& AMetrics, int AWidth);

// The text after the last "/" of a name given by a device ("\" and ":" are ordinary characters
// of a file name here), or nothing when that is empty, "." or ".." or holds a NUL, none of which
// can name a file of its own.
std::optional<QString> LocalFileName(const QString& AOriginalName);

// The folder with one separator and the name; a folder that ends in a separator (such as "/")
// gets no second one.
QString TargetPath(const QString& AFolder, const QString& AFileName);

}  // namespace ferrant
