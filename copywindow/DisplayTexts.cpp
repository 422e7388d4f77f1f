#include "copywindow/DisplayTexts.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace ferrant {

namespace {

constexpr std::array<const char*, 3> SizeUnitNames = {"KiB", "MiB", "GiB"};

}  // namespace

QString FormatFileSize(std::int64_t ASize, const QLocale& ALocale) {
  if (ASize < 1024) {
    // The count and " B" written once, as a list of many small files asks for it.
    char text[24];
    char* end = std::to_chars(text, text + sizeof text - 2, ASize).ptr;
    *end++ = ' ';
    *end++ = 'B';
    return QString::fromLatin1(text, end - text);
  }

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

// A file's time comes from the device in local time and carries no zone of its own. The zone
// field ("t" letters outside quotes) goes with the brackets around it and the blanks or comma
// that part it from the time.
QString DeviceTimeFormat(const QLocale& ALocale) {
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

QString FormatDeviceDate(fileutils::TDateTime ADateTime, const QLocale& ALocale) {
  return TDeviceDateFormat(ALocale).Text(ADateTime);
}

TDeviceDateFormat::TDeviceDateFormat(const QLocale& ALocale)
    : FLocale(ALocale), FTimeFormat(DeviceTimeFormat(ALocale)), FTimeParts(SplitTimeFormat(FTimeFormat)) {
  // The pieces must give what the locale gives; times around both ends of the morning and the
  // afternoon show it for every field.
  for (const QTime sample : {QTime(0, 0, 1), QTime(1, 2, 3), QTime(9, 59, 59), QTime(11, 30, 0), QTime(12, 0, 0),
                             QTime(12, 34, 56), QTime(13, 7, 8), QTime(23, 59, 59)}) {
    if (FTimeParts.empty()) break;
    QString text;
    AppendTime(text, sample);
    if (text != FLocale.toString(sample, FTimeFormat)) FTimeParts.clear();
  }
}

// The fields of a time format: quoted text ('' for a quote), h and H for the hour (with a or A
// anywhere the hour counts 1 to 12), m the minute, s the second, each once or twice for a
// leading zero; a or A, alone or with p or P after it, the AM/PM mark. Any other letter makes
// the whole format the locale's to apply.
std::vector<TDeviceDateFormat::TTimePart> TDeviceDateFormat::SplitTimeFormat(const QString& AFormat) {
  bool twelveHours = false;
  bool quoted = false;
  for (const QChar c : AFormat) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && (c == u'a' || c == u'A')) twelveHours = true;
  }
  std::vector<TTimePart> parts;
  auto addText = [&](const QString& AText) {
    if (parts.empty() || parts.back().Field != TTimePart::Literal) parts.push_back({TTimePart::Literal, {}, {}});
    parts.back().Format += AText;
  };
  for (qsizetype i = 0; i < AFormat.size();) {
    const QChar c = AFormat[i];
    if (c == u'\'') {
      // '' outside quotes is a quote; inside them, '' is a quote and ' ends them.
      if (i + 1 < AFormat.size() && AFormat[i + 1] == u'\'') {
        addText(QStringLiteral("'"));
        i += 2;
        continue;
      }
      QString text;
      for (++i; i < AFormat.size(); ++i) {
        if (AFormat[i] != u'\'') {
          text += AFormat[i];
        } else if (i + 1 < AFormat.size() && AFormat[i + 1] == u'\'') {
          text += u'\'';
          ++i;
        } else {
          break;
        }
      }
      ++i;
      addText(text);
      continue;
    }
    if (c == u'h' || c == u'H' || c == u'm' || c == u's') {
      const qsizetype repeat = i + 1 < AFormat.size() && AFormat[i + 1] == c ? 2 : 1;
      TTimePart::TField field = c == u'm' ? TTimePart::Minute : c == u's' ? TTimePart::Second : TTimePart::Hour;
      if (c == u'h' && twelveHours) field = TTimePart::Hour12;
      // An hour is written as H writes it, once it counts 1 to 12.
      parts.push_back({field, QString(repeat, c == u'h' ? QChar(u'H') : c), {}});
      i += repeat;
      continue;
    }
    if (c == u'a' || c == u'A') {
      const qsizetype repeat = i + 1 < AFormat.size() && (AFormat[i + 1] == u'p' || AFormat[i + 1] == u'P') ? 2 : 1;
      parts.push_back({TTimePart::AmPm, AFormat.mid(i, repeat), {}});
      i += repeat;
      continue;
    }
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return {};
    addText(QString(c));
    ++i;
  }
  return parts;
}

const QString& TDeviceDateFormat::PartText(const TTimePart& APart, QTime ATime) const {
  int value = 0;
  QTime shown;
  switch (APart.Field) {
    case TTimePart::Literal:
      return APart.Format;
    case TTimePart::Hour:
      value = ATime.hour();
      shown = QTime(value, 0);
      break;
    case TTimePart::Hour12:
      value = ATime.hour() % 12 == 0 ? 12 : ATime.hour() % 12;
      shown = QTime(value, 0);
      break;
    case TTimePart::Minute:
      value = ATime.minute();
      shown = QTime(0, value);
      break;
    case TTimePart::Second:
      value = ATime.second();
      shown = QTime(0, 0, value);
      break;
    case TTimePart::AmPm:
      value = ATime.hour() < 12 ? 0 : 1;
      shown = QTime(value * 12, 0);
      break;
  }
  if (APart.Texts.size() <= static_cast<std::size_t>(value)) APart.Texts.resize(value + 1);
  QString& text = APart.Texts[value];
  if (text.isNull()) text = FLocale.toString(shown, APart.Format);
  return text;
}

void TDeviceDateFormat::AppendTime(QString& AText, QTime ATime) const {
  if (FTimeParts.empty()) {
    AText += FLocale.toString(ATime, FTimeFormat);
    return;
  }
  for (const TTimePart& part : FTimeParts) AText += PartText(part, ATime);
}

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
    FSecond = -1;
  }
  if (milliseconds == 0) return FDayText;
  const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(milliseconds));
  if (FTimeParts.empty()) {
    QString text = FDayText + u' ';
    AppendTime(text, time);
    return text;
  }
  // The pieces show no fraction of a second: files of one second share one text.
  const int second = time.msecsSinceStartOfDay() / 1000;
  if (second != FSecond) {
    qsizetype length = FDayText.size() + 1;
    for (const TTimePart& part : FTimeParts) length += PartText(part, time).size();
    QString text(length, Qt::Uninitialized);
    QChar* out = std::copy(FDayText.cbegin(), FDayText.cend(), text.data());
    *out++ = u' ';
    for (const TTimePart& part : FTimeParts) {
      const QString& piece = PartText(part, time);
      out = std::copy(piece.cbegin(), piece.cend(), out);
    }
    FSecondText = std::move(text);
    FSecond = second;
  }
  return FSecondText;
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
