#include "drivers/mtp/MtpMapping.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "drivers/FileKinds.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {
namespace {

// The tail every WPD format GUID built from an MTP code shares.
constexpr GUID kFormatPattern = {0x00000000, 0xAE6C, 0x4804, {0x98, 0xBA, 0xC5, 0x7B, 0x46, 0x96, 0x5F, 0xE7}};

constexpr std::uint16_t kUndefined = 0x3000;

struct FileTypeRow {
  LIBMTP_filetype_t type;
  std::uint16_t code;
  GUID contentType;  // WPD_CONTENT_TYPE_UNSPECIFIED: judged by the name
  GUID format;       // the WPD format of its objects
};

constexpr FileTypeRow kFileTypes[] = {
#define MTP_FILE_TYPE(type, code, contentType, format) {type, code, contentType, format},
#define MTP_FORMAT_SENT_AS(format, code)
#include "drivers/mtp/MtpFormats.inc"
#undef MTP_FILE_TYPE
#undef MTP_FORMAT_SENT_AS
};

const FileTypeRow* RowOfType(LIBMTP_filetype_t type) {
  for (const FileTypeRow& row : kFileTypes)
    if (row.type == type) return &row;
  return nullptr;
}

// The file type whose objects are of this WPD format.
const FileTypeRow* RowOfFormat(const GUID& format) {
  for (const FileTypeRow& row : kFileTypes)
    if (row.format == format) return &row;
  return nullptr;
}

// WPD formats whose GUID does not carry an MTP code, and the MTP format each is sent as.
struct FormatRow {
  GUID format;
  std::uint16_t code;
};
constexpr FormatRow kFormatsOutsidePattern[] = {
#define MTP_FILE_TYPE(type, code, contentType, format)
#define MTP_FORMAT_SENT_AS(format, code) {format, code},
#include "drivers/mtp/MtpFormats.inc"
#undef MTP_FILE_TYPE
#undef MTP_FORMAT_SENT_AS
};

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

GUID FormatGuidOfCode(std::uint16_t code) {
  GUID format = kFormatPattern;
  format.Data1 = static_cast<std::uint32_t>(code) << 16;
  return format;
}

std::optional<std::uint16_t> FormatCodeOfGuid(const GUID& format) {
  GUID tail = format;
  tail.Data1 = 0;
  if (tail == kFormatPattern && (format.Data1 & 0xFFFF) == 0) return static_cast<std::uint16_t>(format.Data1 >> 16);
  for (const FormatRow& row : kFormatsOutsidePattern)
    if (row.format == format) return row.code;
  return std::nullopt;
}

std::uint16_t FormatCodeOfFileType(LIBMTP_filetype_t type) {
  const FileTypeRow* row = RowOfType(type);
  return row ? row->code : kUndefined;
}

// Where several file types share a code (MP4 and M4A), the one whose format carries the code.
LIBMTP_filetype_t FileTypeOfFormatCode(std::uint16_t code) {
  const FileTypeRow* row = RowOfFormat(FormatGuidOfCode(code));
  return row ? row->type : LIBMTP_FILETYPE_UNKNOWN;
}

GUID FormatOfFileType(LIBMTP_filetype_t type) {
  const FileTypeRow* row = RowOfType(type);
  return row ? row->format : WPD_OBJECT_FORMAT_UNSPECIFIED;
}

LIBMTP_filetype_t FileTypeForNewObject(const GUID* format, std::string_view name) {
  auto typeOf = [](const GUID& wpdFormat) {
    if (const FileTypeRow* row = RowOfFormat(wpdFormat)) return row->type;
    const std::optional<std::uint16_t> code = FormatCodeOfGuid(wpdFormat);
    return code ? FileTypeOfFormatCode(*code) : LIBMTP_FILETYPE_UNKNOWN;
  };
  if (format) {
    const LIBMTP_filetype_t type = typeOf(*format);
    if (type != LIBMTP_FILETYPE_UNKNOWN && type != LIBMTP_FILETYPE_FOLDER) return type;
  }
  const LIBMTP_filetype_t byName = typeOf(FileKindOf(name).format);
  return byName == LIBMTP_FILETYPE_FOLDER ? LIBMTP_FILETYPE_UNKNOWN : byName;
}

GUID ContentTypeOf(LIBMTP_filetype_t type, std::string_view name) {
  const FileTypeRow* row = RowOfType(type);
  if (row && !(row->contentType == WPD_CONTENT_TYPE_UNSPECIFIED)) return row->contentType;
  return FileKindOf(name).contentType;
}

DATE OleDateOfTime(std::time_t time) { return platform::FileTimeToOleDate(platform::TimespecToFileTime({time, 0})); }

std::time_t TimeOfOleDate(DATE date) {
  const timespec exact = platform::FileTimeToTimespec(platform::OleDateToFileTime(date));
  // To the nearest second: an OLE date carries the time of day as a fraction.
  return exact.tv_nsec == UTIME_OMIT ? 0 : exact.tv_sec + (exact.tv_nsec >= 500'000'000 ? 1 : 0);
}

std::u16string NameFromDevice(const char* utf8) { return utf8 ? platform::FromUtf8(utf8) : std::u16string(); }

bool NameToDevice(std::u16string_view name, std::string& utf8) {
  utf8.clear();
  if (name.empty() || name == u"." || name == u".." || name.size() > 254) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u'/' || c == u'\0' || IsLowSurrogate(c)) return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 == name.size() || !IsLowSurrogate(name[i + 1])) return false;
      ++i;
    }
  }
  utf8 = platform::ToUtf8(name);
  return true;
}

std::optional<std::uint64_t> AnnouncedSize(const wpd::driver::Value* value) {
  if (!value) return std::nullopt;
  if (const ULONGLONG* v = value->get<ULONGLONG>()) return *v;
  if (const ULONG* v = value->get<ULONG>()) return *v;
  if (const LONGLONG* v = value->get<LONGLONG>(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
  if (const LONG* v = value->get<LONG>(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
  return std::nullopt;
}

std::optional<std::uint16_t> PtpCodeOfErrorText(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view all(text);
  constexpr std::string_view kPrefix = "PTP Layer error ";
  const std::size_t at = all.find(kPrefix);
  if (at == std::string_view::npos) {
    // libmtp refuses a request the device lists no operation for without sending it (a partial
    // read at an offset beyond 32 bits, say): the answer the device would have given.
    const bool refused = all.find(" not supported") != std::string_view::npos ||
                         all.find("only supports 32bit offsets") != std::string_view::npos;
    return refused ? std::optional<std::uint16_t>(0x2005) : std::nullopt;
  }
  std::uint16_t code = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + kPrefix.size(); i < all.size() && digits < 4; ++i, ++digits) {
    const char c = all[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    code = static_cast<std::uint16_t>(code << 4 | digit);
  }
  if (digits != 4) return std::nullopt;
  return code;
}

HRESULT ResultOfPtpCode(std::uint16_t code) {
  switch (code) {
    case 0x2005:  // operation not supported
    case 0x2006:  // parameter not supported
    case 0x200A:  // device property not supported
    case 0x2014:  // selecting objects by format unsupported
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    case 0x2008:  // invalid storage id
    case 0x2009:  // invalid object handle
    case 0x201A:  // invalid parent object
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    case 0x200C:  // store full
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case 0x200D:  // object write-protected
    case 0x200E:  // store read-only
    case 0x200F:  // access denied
      return E_ACCESSDENIED;
    case 0x2013:  // store not available: a locked phone
      return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    case 0x2019:  // device busy
      return HRESULT_FROM_WIN32(ERROR_BUSY);
    case 0x201F:  // transaction cancelled
    case 0x02FB:  // cancelled on this side
      return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    default:
      return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  }
}

namespace {
std::u16string Tagged(char16_t tag, std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", id);
  std::u16string out(1, tag);
  for (const char* c = text; *c; ++c) out += static_cast<char16_t>(*c);
  return out;
}
}  // namespace

std::u16string StorageObjectId(std::uint32_t storageId) { return Tagged(u's', storageId); }
std::u16string ObjectIdOfHandle(std::uint32_t handle) { return Tagged(u'o', handle); }

bool ParseObjectId(std::u16string_view id, ObjectRef& ref) {
  if (id == u"DEVICE") {
    ref = {ObjectKind::Device, 0};
    return true;
  }
  if (id.size() != 9 || (id[0] != u's' && id[0] != u'o')) return false;
  std::uint32_t value = 0;
  for (const char16_t c : id.substr(1)) {
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  ref = {id[0] == u's' ? ObjectKind::Storage : ObjectKind::Object, value};
  return true;
}

}  // namespace drivers::mtp
