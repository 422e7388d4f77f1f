/*
 * Tells what a file is from its name alone; the file itself is never opened. The knowledge sits in
 * one compile-time table whose rows tie an extension to a content type and an object format.
 * FileKindOf cuts the extension off a name, lowers its case and takes the first row that matches,
 * while KnownFileKinds hands the same rows to callers that want to go through them. Nothing
 * changes at run time, so calls need no lock and no particular order.
 */
#include "drivers/folder/FileKinds.h"

#include <algorithm>
#include <array>
#include <string>

namespace drivers::folder {
namespace {

// The first row of an extension and the first row of a format win.
constexpr std::array kKinds = {
    // Pictures
    FileKind{"jpg", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
    FileKind{"jpeg", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
    FileKind{"jpe", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
    FileKind{"jfif", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_JFIF},
    FileKind{"tiffep", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_TIFFEP},
    FileKind{"flashpix", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_FLASHPIX},
    FileKind{"bmp", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_BMP},
    FileKind{"ciff", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_CIFF},
    FileKind{"gif", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_GIF},
    FileKind{"pcd", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_PCD},
    FileKind{"pict", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_PICT},
    FileKind{"png", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_PNG},
    FileKind{"tiff", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_TIFF},
    FileKind{"tif", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_TIFF},
    FileKind{"tiffit", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_TIFFIT},
    FileKind{"jp2", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_JP2},
    FileKind{"jpx", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_JPX},
    FileKind{"wim", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_WINDOWSIMAGEFORMAT},
    FileKind{"ico", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_ICON},
    FileKind{"heic", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_UNSPECIFIED},
    FileKind{"heif", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_UNSPECIFIED},
    FileKind{"webp", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_UNSPECIFIED},
    // Sound
    FileKind{"aiff", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_AIFF},
    FileKind{"wav", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_WAVE},
    FileKind{"mp3", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_MP3},
    FileKind{"wma", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_WMA},
    FileKind{"aac", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_AAC},
    FileKind{"aax", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_AUDIBLE},
    FileKind{"flac", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_FLAC},
    FileKind{"ogg", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_OGG},
    FileKind{"opus", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_OGG},
    FileKind{"m4a", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_M4A},
    FileKind{"gpa", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_3GPA},
    // Video
    FileKind{"avi", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_AVI},
    FileKind{"mpeg", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MPEG},
    FileKind{"mpg", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MPEG},
    FileKind{"asf", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_ASF},
    FileKind{"wmv", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_WMV},
    FileKind{"mp4", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MP4},
    FileKind{"m4v", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MP4},
    FileKind{"mp2", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MP2},
    FileKind{"3gp", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_3GP},
    FileKind{"mkv", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MKV},
    FileKind{"mov", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_UNSPECIFIED},
    // Playlists
    FileKind{"wpl", WPD_CONTENT_TYPE_PLAYLIST, WPD_OBJECT_FORMAT_WPLPLAYLIST},
    FileKind{"m3u", WPD_CONTENT_TYPE_PLAYLIST, WPD_OBJECT_FORMAT_M3UPLAYLIST},
    FileKind{"mpl", WPD_CONTENT_TYPE_PLAYLIST, WPD_OBJECT_FORMAT_MPLPLAYLIST},
    FileKind{"asx", WPD_CONTENT_TYPE_PLAYLIST, WPD_OBJECT_FORMAT_ASXPLAYLIST},
    FileKind{"pls", WPD_CONTENT_TYPE_PLAYLIST, WPD_OBJECT_FORMAT_PLSPLAYLIST},
    // Contacts and calendars
    FileKind{"vcf", WPD_CONTENT_TYPE_CONTACT, WPD_OBJECT_FORMAT_VCARD2},
    FileKind{"vcs", WPD_CONTENT_TYPE_CALENDAR, WPD_OBJECT_FORMAT_VCALENDAR1},
    FileKind{"ics", WPD_CONTENT_TYPE_CALENDAR, WPD_OBJECT_FORMAT_ICALENDAR},
    // Documents ("txt" is plain text, not a script)
    FileKind{"txt", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_TEXT},
    FileKind{"html", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_HTML},
    FileKind{"htm", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_HTML},
    FileKind{"xml", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_XML},
    FileKind{"doc", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_MICROSOFT_WORD},
    FileKind{"chm", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_MHT_COMPILED_HTML},
    FileKind{"xls", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_MICROSOFT_EXCEL},
    FileKind{"pps", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_MICROSOFT_POWERPOINT},
    // Other files with a format of their own
    FileKind{"dpof", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_DPOF},
    FileKind{"x509", WPD_CONTENT_TYPE_CERTIFICATE, WPD_OBJECT_FORMAT_X509V3CERTIFICATE},
    FileKind{"wfc", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_MICROSOFT_WFC},
};

// The answer when no row fits. Only its empty extension sets it apart: "heic" also has the
// unspecified format, and "dpof" is also a generic file, so neither the format nor the content
// type alone shows that the lookup failed.
constexpr FileKind kGenericFile{"", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED};

}  // namespace

// The span points at the constant table, so it stays valid for the whole run and its order is the
// order of the rows.
std::span<const FileKind> KnownFileKinds() { return kKinds; }

// Never fails: a name that cannot be judged gives kGenericFile. The extension in the result is the
// table's own text, not a piece of fileName, so the result may outlive the name passed in.
FileKind FileKindOf(std::string_view fileName) {
  // The last dot counts: "holiday.jpg.txt" is a text document. A leading dot counts too, so a file
  // named just ".mp3" is taken for audio.
  const std::size_t dot = fileName.rfind('.');
  // The second test catches a name that ends in its dot, such as "photo.", whose extension would
  // be empty.
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return kGenericFile;
  const std::string_view extension = fileName.substr(dot + 1);
  // Eight is the length of the longest extension in the table, "flashpix". A longer one cannot
  // match, so it is turned away before a copy is made; whoever adds a longer row has to raise this
  // limit as well.
  if (extension.size() > 8) return kGenericFile;
  std::string lower(extension);
  // Only A to Z are changed, whatever the locale: "JPG" becomes "jpg", while the bytes of a UTF-8
  // letter stay as they are. As the name is lowered and the rows are not, a row written with a
  // capital letter would never be found.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The search goes from the top and stops at the first match, so a second row for the same
  // extension would have no effect here. "tif" and "tiff" are separate rows because the whole
  // extension has to be equal.
  for (const FileKind& kind : kKinds)
    if (kind.extension == lower) return kind;
  // A well-formed extension that the table does not know ends here, as "gz" of "backup.tar.gz"
  // does.
  return kGenericFile;
}

}  // namespace drivers::folder
