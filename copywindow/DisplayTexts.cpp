#include "copywindow/DisplayTexts.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <array>
#include <cmath>

namespace ferrant {

namespace {

constexpr std::array<const char*, 3> SizeUnitNames = {"KiB", "MiB", "GiB"};

// The locale's long time format without its zone name: a file's time comes from the device in
// local time and carries no zone of its own. The zone field ("t" letters outside quotes) goes
// with the brackets around it and the blanks or comma that part it from the time.
QString LongTimeFormat(const QLocale& ALocale) {
  const QString format = ALocale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == u'\'') quoted = !quoted;
    if (quoted || c != u't') {
      result += c;
      continue;
    }
    while (i + 1 < format.size() && format[i + 1] == u't') ++i;
    const bool bracketed = !result.isEmpty() && (result.back() == u'(' || result.back() == u'[');
    if (bracketed) {
      result.chop(1);
      if (i + 1 < format.size() && (format[i + 1] == u')' || format[i + 1] == u']')) ++i;
    }
    while (!result.isEmpty() && (result.back() == u' ' || result.back() == u',')) result.chop(1);
  }
  return result.trimmed();
}

}  // namespace

QString FormatFileSize(std::int64_t ASize, const QLocale& ALocale) {
  if (ASize < 1024) return QString::number(ASize) + QStringLiteral(" B");

  double value = static_cast<double>(ASize) / 1024;
  std::size_t unit = 0;
  while (unit < SizeUnitNames.size() - 1 && value >= 1024) {
    value /= 1024;
    ++unit;
  }
  int decimals = 2;
  if (unit < SizeUnitNames.size() - 1) decimals = value < 10 ? 2 : value < 100 ? 1 : 0;

  QLocale locale = ALocale;
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  return locale.toString(value, 'f', decimals) + u' ' + QLatin1String(SizeUnitNames[unit]);
}

QString FormatDeviceDate(fileutils::TDateTime ADateTime, const QLocale& ALocale) {
  return TDeviceDateFormat(ALocale).Text(ADateTime);
}

TDeviceDateFormat::TDeviceDateFormat(const QLocale& ALocale) : FLocale(ALocale), FTimeFormat(LongTimeFormat(ALocale)) {}

QString TDeviceDateFormat::Text(fileutils::TDateTime ADateTime) const {
  // The whole days count from 30 December 1899; the fraction is the time of day, also for
  // dates before that day (-1.25 is 29 December 1899, 06:00).
  constexpr std::int64_t MillisecondsPerDay = 24 * 60 * 60 * 1000;
  // Dates from a device are outside input: beyond the years 100 to 9999 no calendar date is
  // shown rather than a made-up one.
  constexpr double FirstDay = -657434;  // 1 January 100
  constexpr double LastDay = 2958466;   // 1 January 10000
  if (!(ADateTime >= FirstDay && ADateTime < LastDay)) return {};
  double days = std::trunc(ADateTime);
  auto milliseconds = static_cast<std::int64_t>(std::llround(std::fabs(ADateTime - days) * MillisecondsPerDay));
  if (milliseconds >= MillisecondsPerDay) {
    milliseconds -= MillisecondsPerDay;
    days += ADateTime < 0 ? -1 : 1;
  }
  const auto day = static_cast<std::int64_t>(days);
  if (FDay != day) {
    FDayText = FLocale.toString(QDate(1899, 12, 30).addDays(day), QLocale::ShortFormat);
    FDay = day;
  }
  if (milliseconds == 0) return FDayText;
  const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(milliseconds));
  return FDayText + u' ' + FLocale.toString(time, FTimeFormat);
}

QString DurationText(std::int64_t ASeconds) {
  const qint64 seconds = std::max<std::int64_t>(ASeconds, 0);
  const QString minutesAndSeconds =
      QStringLiteral("%1:%2").arg(seconds / 60 % 60).arg(seconds % 60, 2, 10, QChar(u'0'));
  if (seconds < 3600) return minutesAndSeconds;
  return QStringLiteral("%1:").arg(seconds / 3600) + minutesAndSeconds.rightJustified(5, u'0');
}

namespace {

// Drops the first directory of Directory: "\a\b\" becomes "\...\b\", "...\b\" becomes "...\".
QString CutFirstDirectory(QString ADirectory) {
  if (ADirectory == QStringLiteral("\\")) return {};
  const bool rooted = ADirectory.startsWith(u'\\');
  if (rooted) ADirectory.remove(0, 1);
  if (ADirectory.startsWith(u'.')) ADirectory.remove(0, 4);
  const qsizetype separator = ADirectory.indexOf(u'\\');
  if (separator >= 0)
    ADirectory = QStringLiteral("...\\") + ADirectory.mid(separator + 1);
  else
    ADirectory.clear();
  if (rooted) ADirectory.prepend(u'\\');
  return ADirectory;
}

}  // namespace

QString ShortenPath(const QString& AText, const QFontMetrics& AMetrics, int AWidth) {
  QString result = AText;
  const qsizetype split = std::max(AText.lastIndexOf(u'\\'), AText.lastIndexOf(u':')) + 1;
  QString directory = AText.left(split);
  const QString name = AText.mid(split);
  QString drive;
  if (directory.size() >= 2 && directory[1] == u':') {
    drive = directory.left(2);
    directory.remove(0, 2);
  }
  while ((!directory.isEmpty() || !drive.isEmpty()) && AMetrics.horizontalAdvance(result) > AWidth) {
    if (directory == QStringLiteral("\\...\\")) {
      drive.clear();
      directory = QStringLiteral("...\\");
    } else if (directory.isEmpty()) {
      drive.clear();
    } else {
      directory = CutFirstDirectory(directory);
    }
    result = drive + directory + name;
  }
  return result;
}

std::optional<QString> LocalFileName(const QString& AOriginalName) {
  QString name = AOriginalName.mid(AOriginalName.lastIndexOf(u'/') + 1);
  // A NUL would end the name early once it reaches the file system, naming another file.
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(QChar(0)))
    return std::nullopt;
  return name;
}

QString TargetPath(const QString& AFolder, const QString& AFileName) {
  if (AFolder.endsWith(u'/')) return AFolder + AFileName;
  return AFolder + u'/' + AFileName;
}

}  // namespace ferrant
